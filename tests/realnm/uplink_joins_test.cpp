// An uplink change of a joined virtual switch on a real NetworkManager: the join's end on the
// bridge is a port NetworkManager did not make, and the profile it made up in memory for it is
// the end's only hold on the bridge. No uplink change deletes that profile, and after every one,
// from a direct uplink, from none and from a bond, the join's ends are on their bridges.

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;

class UplinkOfAJoinedSwitch : public realnm::ApplianceTest {
protected:
    // The UUID of the profile NetworkManager keeps in memory for the link, or "" without one.
    std::string in_memory_uuid(const realnm::HostPicture& h, const std::string& link) {
        for (const auto* p : h.profiles_named(link))
            if (p->in_memory && p->device == link) return p->uuid;
        return "";
    }
    // Changes the bridge's uplink; the join stays as it was, with the same in-memory profiles of
    // its ends, and nothing but the bridge's uplink and the NICs it takes or lets go changes.
    realnm::Result change(const std::string& bridge, const std::string& uplinks, const realnm::Allowances& allowed) {
        SCOPED_TRACE("vswitch change --name " + bridge + " --uplink " + uplinks);
        const auto before = nm.picture();
        const std::string alpha_end = in_memory_uuid(before, "vvs2_vs1"), hub_end = in_memory_uuid(before, "vvs1_vs2");
        EXPECT_NE(alpha_end, "") << before;
        EXPECT_NE(hub_end, "") << before;
        auto r = nm.run_quillmar({"vswitch", "change", "--name", bridge, "--uplink", uplinks});
        EXPECT_EQ(r.status, 0) << r;
        expect_only_harmless_refusals(r);
        for (const auto& argv : r.argvs_of("nmcli")) {
            if (argv.size() < 3 || argv[1] != "connection" || argv[2] != "delete") continue;
            for (const auto& doomed : {std::string("vvs2_vs1"), std::string("vvs1_vs2"), alpha_end, hub_end})
                EXPECT_THAT(argv, testing::Not(testing::Contains(doomed))) << r;
        }
        EXPECT_THAT(nm.bystanders_changed(before, allowed, 20s), IsEmpty());
        // Both ends on their bridges, held there by the same in-memory profiles as before.
        const auto after = nm.picture();
        EXPECT_EQ(nm.link_master("vvs2_vs1").value_or("(no link)"), "vswitch2") << nm.diagnostics();
        EXPECT_EQ(nm.link_master("vvs1_vs2").value_or("(no link)"), "vswitch1") << nm.diagnostics();
        EXPECT_EQ(in_memory_uuid(after, "vvs2_vs1"), alpha_end) << after;
        EXPECT_EQ(in_memory_uuid(after, "vvs1_vs2"), hub_end) << after;
        return r;
    }
};

TEST_F(UplinkOfAJoinedSwitch, EveryUplinkChangeKeepsTheJoinsEndsOnTheirBridges) {
    run({"vswitch", "create", "--name", "Hub", "--uplink", "none", "--master"});
    run({"vswitch", "create", "--name", "Alpha", "--uplink", "eth2"});
    run({"vswitch", "connect", "--bridge", "Alpha", "--to", "Hub"});
    ASSERT_EQ(device_of("Hub"), "vswitch1");
    ASSERT_EQ(device_of("Alpha"), "vswitch2");
    ASSERT_TRUE(nm.wait_for([&] {
        return nm.link_master("vvs2_vs1") == "vswitch2" && nm.link_master("vvs1_vs2") == "vswitch1" &&
               nm.link_master("eth2") == "vswitch2";
    })) << nm.diagnostics();
    // What an uplink change of Alpha may change: the bridge's own profile (its ports' autoconnect),
    // the uplink profile, the members of a bond uplink (named after their NICs) and the bond, and
    // which NIC is a port of the bridge.
    const realnm::Allowances uplink{.changed_profiles = {"Alpha", "Alpha Uplink", "eth2", "eth3"},
                                    .changed_links = {"vswitch2", "eth2", "eth3", "bond0"}};

    {
        auto r = change("Alpha", "none", uplink);
        EXPECT_EQ(r.err, "") << r;
        EXPECT_THAT(r.out, HasSubstr("[+] Removing the uplink of 'vswitch2': no uplink\n")) << r;
        EXPECT_FALSE(nm.profile("Alpha Uplink").has_value()) << nm.diagnostics();
    }
    change("Alpha", "eth3", uplink);
    {
        // The plain change, one NIC for another.
        auto r = change("Alpha", "eth2", uplink);
        EXPECT_EQ(r.err, "") << r;
        std::cout << "[ measure  ] vswitch change --uplink eth3 -> eth2 of a joined bridge: " << r.calls.size()
                  << " host-tool calls\n";
        RecordProperty("plain_uplink_change_calls", static_cast<int>(r.calls.size()));
        EXPECT_EQ(nm.field("Alpha Uplink", "connection.interface-name"), "eth2");
    }
    // A bond of two NICs: this kernel has no bonding, so the bond never comes up; its profiles
    // are made all the same, and the join must not suffer for it.
    change("Alpha", "eth2,eth3", uplink);
    EXPECT_EQ(nm.field("Alpha Uplink", "connection.type"), "bond") << nm.diagnostics();
    EXPECT_EQ(nm.field("Alpha Uplink", "connection.master"), "vswitch2") << nm.diagnostics();
    change("Alpha", "none", uplink);
    EXPECT_FALSE(nm.profile("Alpha Uplink").has_value()) << nm.diagnostics();

    // The master's side of the join likewise.
    const realnm::Allowances hub{.changed_profiles = {"Hub", "Hub Uplink"}, .changed_links = {"vswitch1", "eth3"}};
    change("Hub", "eth3", hub);
    EXPECT_EQ(nm.link_master("eth3").value_or("(no link)"), "vswitch1") << nm.diagnostics();
    change("Hub", "none", hub);
}

}  // namespace
