// A profile listing that failed is not a host without profiles. NetworkManager stopped makes nmcli
// exit 8 with nothing on standard output; each command that decides from the table what is
// there stops, says why with nmcli's own message, and changes nothing it could not look at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmds/bond/bond.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "cmds/config/maintenance.hpp"
#include "cmds/config/restore.hpp"
#include "cmds/vlan/vlan.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;
using test::FakeNm;
using testing::EndsWith;
using testing::HasSubstr;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
constexpr const char* kNotRunning = "Error: NetworkManager is not running.";

// The calls that would change the host: deletions, additions, modifications, activations.
Argvs host_changes(const FakeHost& host) {
    Argvs v;
    for (const auto& a : host.runner.argvs()) {
        if (a.size() < 3) continue;
        const bool nmcli_change = a[0] == "nmcli" && a[1] == "connection" && a[2] != "show";
        const bool nmcli_short = a[0] == "nmcli" && a[1] == "con";
        const bool ip_change = a[0] == "ip" && a[1] == "link" && a[2] != "show";
        if (nmcli_change || nmcli_short || ip_change) v.push_back(a);
    }
    return v;
}

struct FailedListing : ::testing::Test {
    FakeHost host;
    FakeNm nm{host.runner};
};

// The table's listing and its refresh: exit 8 is a failure with nmcli's message, an nmcli that
// cannot start one with the system's, and a refresh that fails leaves the table as it was.
TEST_F(FailedListing, TheTableFailsWithNmclisOwnMessage) {
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch1"});
    nm.stopped = true;
    auto none = HostProfiles::take(host.ctx);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, kNotRunning);

    nm.stopped = false;
    auto table = HostProfiles::take(host.ctx);
    ASSERT_TRUE(table);
    nm.stopped = true;
    auto again = table->refresh();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, kNotRunning);
    EXPECT_EQ(table->all().size(), 1u);

    // Non-zero with nothing said: the exit status stands for the message.
    FakeHost quiet;
    quiet.runner.on({"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"}, Answer::exit(1));
    auto silent = HostProfiles::take(quiet.ctx);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "nmcli failed (exit status: 1)");

    FakeHost without;
    without.runner.missing("nmcli");
    auto missing = HostProfiles::take(without.ctx);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// A profile listed and gone since: nmcli exits 10 for its setting, which reads as unset and
// fails nothing.
TEST_F(FailedListing, ASettingOfAProfileGoneSinceReadsAsUnset) {
    nm.add({.name = "port", .uuid = "u-p", .master = "vswitch1"});
    auto table = HostProfiles::take(host.ctx);
    ASSERT_TRUE(table);
    const ListedProfile port = table->all().front();
    nm.profiles.clear();
    EXPECT_EQ(table->master(port), std::nullopt);
    EXPECT_TRUE(table->state());
    const Argv read = host.runner.argvs().back();
    EXPECT_EQ(Argv(read.end() - 2, read.end()), (Argv{"uuid", "u-p"}));
}

// NetworkManager goes away between the removal's listing and the sweep's: the sweep prints only
// its first line, for `vswitch delete` and `bond delete` alike.
TEST_F(FailedListing, TheSweepPrintsOnlyItsFirstLineWhenItsListingFails) {
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "tap", .uuid = "u-t", .type = "tun", .master = "vswitch1"});
    nm.stop_at_listing = 2;
    delete_vswitch(host.ctx, "Lab");
    EXPECT_THAT(host.out.str(), EndsWith("[+] No veth pairs found associated with bridge 'vswitch1'\n"
                                         "[+] Cleaning up stale NetworkManager connections...\n"));
    EXPECT_EQ(host.err.str(), "");
    EXPECT_EQ(nm.listings, 2);
    EXPECT_EQ(nm.deleted, Argv{"Lab"});

    FakeHost bond_host;
    FakeNm bonds(bond_host.runner);
    bonds.add({.name = "bond0", .uuid = "u-b0", .type = "bond", .device = "bond0"});
    bonds.add({.name = "bond0.5", .uuid = "u-v5", .type = "vlan", .master = "u-b0"});
    bonds.stop_at_listing = 2;
    delete_bond(bond_host.ctx, "bond0");
    EXPECT_EQ(bond_host.out.str(),
              "Deleting bond 'bond0' and its members...\n"
              "[+] Cleaning up stale NetworkManager connections...\n"
              "Bond 'bond0' deleted.\n");
    EXPECT_EQ(bonds.deleted, Argv{"bond0"});
}

// smart-cleanup with NetworkManager stopped: the tracked veth ends go (they need only `ip`),
// every profile entry stays tracked, standard error says why, and the last line says how many
// entries stay. The same when nmcli cannot be started.
TEST_F(FailedListing, SmartCleanupKeepsWhatItCouldNotLookAt) {
    struct Case {
        const char* what;
        bool missing;
        std::string said;
    };
    for (const auto& c : {Case{"stopped", false, kNotRunning},
                          Case{"no nmcli", true, "No such file or directory (os error 2)"}}) {
        FakeHost h;
        FakeNm stopped(h.runner);
        stopped.add({.name = "Lab1", .uuid = "u-1", .type = "bridge", .device = "vswitch1"});
        stopped.stopped = true;
        if (c.missing) h.runner.missing("nmcli");
        ManagedResources m;
        m.vswitches = {"Lab1"};
        m.vlan_bridges = {"vlan5br"};
        m.veth_pairs = {"veth0", "veth1"};
        m.bonds = {"bond0"};
        m.created_at = "c";
        h.write_file(kLedger, managed_resources_to_json(m));
        h.add_link("veth0");  // with its peer veth1, which goes with it

        smart_cleanup(h.ctx);

        EXPECT_EQ(h.out.str(),
                  "[+] Smart cleanup: Cleaning up only our managed resources...\n"
                  "  - Cleaned up veth pair: veth0\n"
                  "[!] Smart cleanup incomplete: 3 entries stay tracked\n")
            << c.what;
        EXPECT_EQ(h.err.str(), "[!] Warning: Failed to list connections: " + c.said + "\n") << c.what;
        EXPECT_EQ(host_changes(h), (Argvs{{"ip", "link", "delete", "veth0"}})) << c.what;
        const auto left = load_managed_resources(h.ctx).value;
        EXPECT_EQ(left.vswitches, Argv{"Lab1"}) << c.what;
        EXPECT_EQ(left.vlan_bridges, Argv{"vlan5br"}) << c.what;
        EXPECT_EQ(left.bonds, Argv{"bond0"}) << c.what;
        EXPECT_EQ(left.veth_pairs, Argv{}) << c.what;
        EXPECT_EQ(stopped.profiles.size(), 1u) << c.what;
    }
}

// An entry that stays for another reason (a deletion refused) makes the run incomplete too; only
// a run that leaves nothing tracked clears the file.
TEST_F(FailedListing, SmartCleanupSaysTheFileIsClearedOnlyWhenItIs) {
    nm.add({.name = "Lab1", .uuid = "u-1", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "Lab2", .uuid = "u-2", .type = "bridge", .device = "vswitch2"});
    track_managed_resource(host.ctx, "vswitch", "Lab1");
    track_managed_resource(host.ctx, "vswitch", "Lab2");
    host.runner.on({"nmcli", "connection", "delete", "uuid", "u-1"}, Answer::exit(1));
    smart_cleanup(host.ctx);
    EXPECT_EQ(host.out.str(),
              "[+] Smart cleanup: Cleaning up only our managed resources...\n"
              "  - Cleaned up vswitch: Lab2\n"
              "[!] Smart cleanup incomplete: 1 entries stay tracked\n");
    EXPECT_EQ(load_managed_resources(host.ctx).value.vswitches, Argv{"Lab1"});

    host.runner.on({"nmcli", "connection", "delete", "uuid", "u-1"}, std::vector<Answer>{});
    FakeHost clean;
    FakeNm all_go(clean.runner);
    all_go.add({.name = "Lab1", .uuid = "u-1", .type = "bridge", .device = "vswitch1"});
    track_managed_resource(clean.ctx, "vswitch", "Lab1");
    smart_cleanup(clean.ctx);
    EXPECT_THAT(clean.out.str(), EndsWith("[+] Smart cleanup completed. Tracking file cleared.\n"));
    EXPECT_FALSE(clean.read_file(kLedger));
}

// The restore's removal stops the restore before it changes anything when its table cannot be
// had (NetworkManager went away after the first listing).
TEST_F(FailedListing, TheRestoresRemovalStopsBeforeChangingAnything) {
    nm.add({.name = "Old", .uuid = "u-old", .type = "bridge", .device = "vswitch7"});
    track_managed_resource(host.ctx, "vswitch", "Old");
    nm.stop_at_listing = 2;
    auto done = restore_nm_connections(host.ctx, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, std::string("Failed to list connections: ") + kNotRunning);
    EXPECT_EQ(host_changes(host), Argvs{});
    EXPECT_EQ(load_managed_resources(host.ctx).value.vswitches, Argv{"Old"});
}

// `vlan delete` with NetworkManager stopped: nothing is removed, and the error says why rather
// than that the VLAN is not there.
TEST_F(FailedListing, VlanDeleteStopsAndSaysWhy) {
    nm.add({.name = "Vlan 100", .uuid = "u-v", .type = "vlan", .device = "vswitch0.100"});
    nm.stopped = true;
    auto deleted = delete_vlan(host.ctx, 100, true);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().display(), std::string("Command failed: Failed to list connections: ") + kNotRunning);
    EXPECT_EQ(host.out.str(), "[+] Deleting VLAN 100\n");
    EXPECT_EQ(host_changes(host), Argvs{});
    EXPECT_EQ(host.runner.argvs_of("virsh"), Argvs{});
}

// The uplink guard and the bond commands judge from the table: without it they refuse before
// anything is made or removed, and say why.
TEST_F(FailedListing, TheGuardsAndBondCommandsStopAndSayWhy) {
    nm.add({.name = "bond0", .uuid = "u-b0", .type = "bond", .device = "bond0"});
    nm.stopped = true;

    create_vswitch(host.ctx, "vswitch5", "eth2", false);
    EXPECT_THAT(host.err.str(), HasSubstr(std::string("Failed to list connections: ") + kNotRunning + "\n"));
    EXPECT_EQ(host_changes(host), Argvs{});

    FakeHost bond_host;
    FakeNm bonds(bond_host.runner);
    bonds.stopped = true;
    create_bond(bond_host.ctx, "bond1", "eth3", "active-backup");
    EXPECT_EQ(bond_host.err.str(), std::string("Failed to list connections: ") + kNotRunning + "\n");
    EXPECT_EQ(bond_host.out.str(), "");
    auto changed = change_bond(bond_host.ctx, "bond0", std::string("eth3"), std::nullopt);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, std::string("Failed to check if bond 'bond0' exists: ") + kNotRunning);
    delete_bond(bond_host.ctx, "bond0");
    EXPECT_THAT(bond_host.err.str(), EndsWith(std::string("Failed to get bond UUID: ") + kNotRunning + "\n"));
    EXPECT_EQ(host_changes(bond_host), Argvs{});
}

}  // namespace
}  // namespace qm
