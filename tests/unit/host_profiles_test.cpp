#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmds/bridge/bridge_removal.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"

namespace qm {
namespace {

using test::Answer;
using test::batched_read;
using test::kBatchFields;
using test::FakeHost;
using test::FakeNm;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

const Argv kListing{"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};



std::vector<std::string> names(const std::vector<ListedProfile>& profiles) {
    std::vector<std::string> v;
    for (const auto& p : profiles) v.push_back(p.name);
    return v;
}

bool any(const ListedProfile&) { return true; }

// "Lab" is a bridge profile on vswitch5. Its ports may name it only by that interface or by its
// UUID; a master that merely equals its profile name, or another profile's name, names nothing.
TEST(HostProfiles, AMasterNamesAControllerOnlyByItsInterfaceOrItsUuid) {
    FakeHost host;
    FakeNm nm(host.runner);
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch5"});
    nm.add({.name = "Other", .uuid = "u-oth", .type = "bridge", .device = "vswitch6"});
    nm.add({.name = "by-device", .uuid = "u1", .device = "eth1", .master = "vswitch5"});
    nm.add({.name = "by-uuid", .uuid = "u2", .master = "u-lab"});
    nm.add({.name = "by-name", .uuid = "u3", .master = "Lab"});
    nm.add({.name = "elsewhere", .uuid = "u4", .master = "u-oth"});
    nm.add({.name = "u-lab", .uuid = "u5", .master = "Lab"});  // named like the bridge's UUID
    nm.add({.name = "none", .uuid = "u6"});
    auto profiles = HostProfiles::take(host.ctx);
    ASSERT_TRUE(profiles);
    const auto lab = profiles->controller(*profiles->with_uuid("u-lab"));
    EXPECT_EQ(lab, (ControllerRef{"u-lab", "vswitch5", "Lab"}));
    EXPECT_EQ(names(profiles->ports_of(lab, any)), (Argv{"by-device", "by-uuid"}));
}

// An inactive controller stands for the interface its profile names; a second bridge profile
// bound to the same interface makes the ports that name the interface its own too, so only
// those naming the profile's UUID are this profile's alone.
TEST(HostProfiles, PortsNamingASharedInterfaceAreNotOneProfilesAlone) {
    FakeHost host;
    FakeNm nm(host.runner);
    nm.add({.name = "lab", .uuid = "u-lab", .type = "bridge", .interface = "vswitch3"});
    nm.add({.name = "by-interface", .uuid = "u1", .master = "vswitch3"});
    nm.add({.name = "by-uuid", .uuid = "u2", .master = "u-lab"});
    auto profiles = HostProfiles::take(host.ctx);
    ASSERT_TRUE(profiles);
    auto lab = profiles->controller(*profiles->with_uuid("u-lab"));
    EXPECT_EQ(lab.interface, "vswitch3");
    EXPECT_FALSE(profiles->interface_shared(lab));
    EXPECT_EQ(names(profiles->ports_of(lab, any)), (Argv{"by-interface", "by-uuid"}));

    nm.add({.name = "Lab net", .uuid = "u-net", .type = "bridge", .device = "vswitch3"});
    ASSERT_TRUE(profiles->refresh());
    EXPECT_TRUE(profiles->interface_shared(lab));
    EXPECT_EQ(names(profiles->ports_of(lab, any)), Argv{"by-uuid"});
    EXPECT_EQ(names(profiles->ports_of(lab, any, HostProfiles::SharedInterface::Take)),
              (Argv{"by-interface", "by-uuid"}));
}

// The settings of every row are read once per command, together and by UUID, since a name may be
// carried by several profiles; a deletion by UUID takes exactly the one profile and it leaves the
// table.
TEST(HostProfiles, ReadsTheSettingsOfAllRowsOnceByUuidAndDeletesByUuid) {
    FakeHost host;
    FakeNm nm(host.runner);
    nm.add({.name = "eth2", .uuid = "u-a", .device = "eth2"});
    nm.add({.name = "eth2", .uuid = "u-b", .master = "br9"});
    auto profiles = HostProfiles::take(host.ctx);
    ASSERT_TRUE(profiles);
    ASSERT_EQ(profiles->named("eth2").size(), 2u);
    const ListedProfile port = profiles->named("eth2").back();
    EXPECT_EQ(profiles->master(port), "br9");
    EXPECT_EQ(profiles->master(port), "br9");
    EXPECT_EQ(profiles->master(profiles->named("eth2").front()), std::nullopt);

    ASSERT_TRUE(profiles->remove(port));
    EXPECT_EQ(names(profiles->all()), Argv{"eth2"});
    EXPECT_EQ(nm.names(), Argv{"eth2"});
    EXPECT_TRUE(nm.has("u-a"));
    EXPECT_EQ(host.runner.argvs(), (Argvs{kListing, batched_read({"u-a", "u-b"}),
                                          {"nmcli", "connection", "delete", "uuid", "u-b"}}));

    // A deletion nmcli refuses, or cannot start, keeps the profile and says which.
    host.runner.on({"nmcli", "connection", "delete", "uuid", "u-a"}, Answer::exit(1));
    EXPECT_EQ(profiles->remove(profiles->all().front()).error().message, "Failed to delete connection 'eth2'");
    host.runner.on({"nmcli", "connection", "delete", "uuid", "u-a"}, Answer::missing());
    EXPECT_EQ(profiles->remove(profiles->all().front()).error().message,
              "Failed to delete connection 'eth2': No such file or directory (os error 2)");
    EXPECT_EQ(profiles->all().size(), 1u);
}

TEST(HostProfiles, TheMasterOfAnInterfacesEthernetProfileTellsWhoHoldsIt) {
    FakeHost host;
    FakeNm nm(host.runner);
    nm.add({.name = "wifi", .uuid = "u0", .type = "802-11-wireless", .device = "eth1", .master = "x"});
    nm.add({.name = "loose", .uuid = "u1", .device = "eth1"});
    nm.add({.name = "held", .uuid = "u2", .device = "eth1", .master = "u-br"});
    nm.add({.name = "other", .uuid = "u3", .device = "eth2", .master = "bond0"});
    auto profiles = HostProfiles::take(host.ctx);
    ASSERT_TRUE(profiles);
    EXPECT_EQ(find_enslaved_profile(*profiles, "eth1"), "u-br");
    EXPECT_EQ(find_enslaved_profile(*profiles, "eth2"), "bond0");
    EXPECT_EQ(find_enslaved_profile(*profiles, "eth3"), std::nullopt);
}

// A bond goes with the members that name it by interface or UUID, each deleted by UUID, then its
// ledger entry. A member of another bond, and a profile that names the bond by its profile name
// (which NetworkManager never resolves), stay.
TEST(HostProfiles, ABondGoesWithItsOwnMembersOnly) {
    FakeHost host;
    FakeNm nm(host.runner);
    track_managed_resource(host.ctx, "bond", "bond7");
    nm.add({.name = "bond7", .uuid = "u-b7", .type = "bond", .interface = "bond7"});
    nm.add({.name = "bond8", .uuid = "u-b8", .type = "bond", .device = "bond8"});
    nm.add({.name = "bond7-m", .uuid = "u1", .master = "bond7", .slave_type = "bond"});
    nm.add({.name = "by-uuid", .uuid = "u2", .master = "u-b7", .slave_type = "bond"});
    nm.add({.name = "adm-eth", .uuid = "u3", .device = "eth4", .master = "bond8", .slave_type = "bond"});
    nm.add({.name = "by-name", .uuid = "u4", .master = "bond7 profile", .slave_type = "bond"});
    auto profiles = HostProfiles::take(host.ctx);
    ASSERT_TRUE(profiles);
    std::vector<std::string> said;
    auto removed = remove_bond(host.ctx, *profiles, *profiles->with_uuid("u-b7"),
                               {.accept = any,
                                .delete_mode = RunMode::ChangeShowingStderr,
                                .ledger_name = "bond7",
                                .on_found = [&](std::size_t n) { said.push_back(std::to_string(n)); },
                                .on_member = [&](const ListedProfile& m) { said.push_back(m.name); },
                                .on_bond = [&] { said.push_back("bond"); }});
    EXPECT_TRUE(removed.gone);
    EXPECT_EQ(removed.bond, (ControllerRef{"u-b7", "bond7", "bond7"}));
    EXPECT_TRUE(removed.failures.empty());
    EXPECT_EQ(said, (Argv{"2", "bond7-m", "by-uuid", "bond"}));
    EXPECT_EQ(nm.deleted, (Argv{"bond7-m", "by-uuid", "bond7"}));
    EXPECT_EQ(load_managed_resources(host.ctx).value.bonds, Argv{});
    for (const auto& c : host.runner.calls)
        if (c.argv.size() > 2 && c.argv[1] == "connection" && c.argv[2] == "delete")
            EXPECT_EQ(c.mode, RunMode::ChangeShowingStderr);
}

}  // namespace
}  // namespace qm
