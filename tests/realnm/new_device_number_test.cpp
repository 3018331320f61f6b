// What a virtual switch leaves under its device number once it is gone (its joins, its master
// mark, its stored MAC and network identity) on a real NetworkManager, from the appliance
// baseline: the forced reset removes the joins and marks, and a bridge made on a number no bridge
// profile holds any more inherits none of it, neither at once nor through the veth restore that
// the boot and timer units run.

#include <optional>
#include <string>

#include <gmock/gmock.h>

#include "cmds/baseline/baseline.hpp"
#include "realnm/appliance.hpp"

namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr const char* kJoins = "/var/lib/quillmar/bridge_connections.json";
constexpr const char* kMasters = "/var/lib/quillmar/master_bridges.json";

class NewDeviceNumber : public realnm::ApplianceTest {
protected:
    // Hub (vswitch1, a master) and Joined (vswitch2, with `uplink`) joined by a veth pair.
    void joined_pair(const std::string& hub, const std::string& joined, const std::string& uplink) {
        run({"vswitch", "create", "--name", hub, "--uplink", "none", "--master"});
        run({"vswitch", "create", "--name", joined, "--uplink", uplink});
        run({"vswitch", "connect", "--bridge", joined, "--to", hub});
        ASSERT_EQ(device_of(hub), "vswitch1");
        ASSERT_EQ(device_of(joined), "vswitch2");
        ASSERT_TRUE(nm.wait_for([&] {
            return nm.link_master("vvs2_vs1") == "vswitch2" && nm.link_master("vvs1_vs2") == "vswitch1";
        })) << nm.diagnostics();
        ASSERT_EQ(nm.read(kJoins), "{\n  \"vswitch1\": [\n    \"vswitch2\"\n  ]\n}");
        ASSERT_EQ(nm.read(kMasters), "[\n  \"vswitch1\"\n]");
    }

    // What the boot and timer units run: no recorded join is left to bridge anything.
    void veth_restore_finds_nothing() {
        auto restored = run({"vswitch", "veth", "restore"});
        EXPECT_THAT(restored.out, HasSubstr("[+] No bridge connections found to restore\n")) << restored;
        EXPECT_THAT(restored.out, Not(HasSubstr("Successfully restored"))) << restored;
        EXPECT_FALSE(nm.link_exists("vvs1_vs2")) << nm.diagnostics();
        EXPECT_FALSE(nm.link_exists("vvs2_vs1")) << nm.diagnostics();
    }

    // Nothing in the ledger names a join's end.
    void no_end_tracked() {
        const std::string ledger = nm.ledger().value_or("");
        EXPECT_THAT(ledger, Not(HasSubstr("vvs1_vs2"))) << ledger;
        EXPECT_THAT(ledger, Not(HasSubstr("vvs2_vs1"))) << ledger;
    }
};

// Road A: the forced reset takes the joins and the master marks with the bridges; the next two
// vswitches on the same numbers are not joined to each other, at once or by the veth restore.
TEST_F(NewDeviceNumber, TheForcedResetTakesTheJoinsAndMasterMarksWithItsBridges) {
    joined_pair("Lab", "Storage", "eth2");

    {
        realnm::InProcess host(nm, realnm::InProcess::Files::World);
        host.physical_nic("eth1", "0000:01:00.0");
        host.set_input("y\n");
        auto reset = qm::run_baseline(host.ctx(), qm::BaselineMode::Force);
        ASSERT_TRUE(reset) << reset.error().message << "\n" << host.out() << host.err();
        EXPECT_THAT(host.out(), HasSubstr("[+] All managed resources reset\n")) << host.out();
        EXPECT_THAT(host.out(), HasSubstr("[+] Baseline configuration completed successfully\n")) << host.out();
    }
    EXPECT_FALSE(nm.exists(kJoins));
    EXPECT_FALSE(nm.exists(kMasters));
    ASSERT_TRUE(nm.wait_for([&] { return internal_networks_up() && nm.link_master("eth1") == "vswitch0"; }))
        << nm.diagnostics();

    const auto before = nm.picture();
    auto guest = run({"vswitch", "create", "--name", "Guest", "--uplink", "none"});
    EXPECT_THAT(guest.out, HasSubstr("[+] Creating isolated bridge 'vswitch1' with label 'Guest' (no uplink)\n"))
        << guest;
    auto dmz = run({"vswitch", "create", "--name", "DMZ", "--uplink", "eth3"});
    EXPECT_THAT(dmz.out, HasSubstr("[+] Creating bridge 'vswitch2' with label 'DMZ' and uplink 'eth3'\n")) << dmz;
    for (const auto* r : {&guest, &dmz}) EXPECT_THAT(r->out, Not(HasSubstr("veth"))) << *r;
    veth_restore_finds_nothing();
    EXPECT_FALSE(nm.exists(kMasters));
    no_end_tracked();
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Guest", "DMZ", "DMZ Uplink"},
                                               .changed_links = {"vswitch1", "vswitch2", "eth3"}}),
                IsEmpty());
}

// Road B: Hub deleted by hand, the ledger synced; the next vswitch made on Hub's number removes
// the join its record still names (the pair, the record, the ledger entries) and Hub's master
// mark, and is not joined to Joined, at once or by the veth restore. Joined stays as it was.
TEST_F(NewDeviceNumber, ABridgeOnTheNumberOfOneDeletedByHandIsNotJoinedThroughItsRecord) {
    joined_pair("Hub", "Joined", "none");
    nm.nmcli({"connection", "delete", "Hub"});
    ASSERT_TRUE(nm.wait_for([&] { return !nm.link_exists("vswitch1"); })) << nm.diagnostics();
    run({"config", "sync"});
    ASSERT_EQ(nm.read(kJoins), "{\n  \"vswitch1\": [\n    \"vswitch2\"\n  ]\n}");

    const auto before = nm.picture();
    auto guest = run({"vswitch", "create", "--name", "Guest", "--uplink", "none"});
    EXPECT_THAT(guest.out, HasSubstr("[+] Creating isolated bridge 'vswitch1' with label 'Guest' (no uplink)\n"
                                     "[+] Deleting veth pair: vswitch2 <-> vswitch1 (interfaces: vvs2_vs1 <-> "
                                     "vvs1_vs2)\n"
                                     "  - Successfully deleted veth pair: vvs2_vs1 <-> vvs1_vs2\n"))
        << guest;
    EXPECT_THAT(guest.out, Not(HasSubstr("Put veth end"))) << guest;
    EXPECT_EQ(nm.read(kJoins), "{}");
    EXPECT_EQ(nm.read(kMasters), "[]");
    no_end_tracked();
    veth_restore_finds_nothing();
    EXPECT_TRUE(nm.active("Joined")) << nm.diagnostics();
    // The pair goes with the profiles NetworkManager made up in memory for its ends; Joined loses
    // the port it had through it.
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Guest", "vvs1_vs2", "vvs2_vs1"},
                                               .changed_links = {"vswitch1", "vvs1_vs2", "vvs2_vs1"}}),
                IsEmpty());

    // The next boot: the baseline, then the veth restore its unit runs; Guest and Joined come back
    // on their own, still apart.
    nm.simulate_reboot();
    boot();
    veth_restore_finds_nothing();
    EXPECT_TRUE(nm.wait_for([&] { return nm.active("Guest") && nm.active("Joined"); })) << nm.diagnostics();
}

// A bridge deleted and another made on its number with another uplink takes that
// uplink's MAC, not the deleted one's; a third on the old uplink then has a MAC of its own.
TEST_F(NewDeviceNumber, ANewBridgeOnAFreedNumberTakesItsOwnUplinksMac) {
    const std::string eth2 = nm.link_mac("eth2").value_or("(no eth2)");
    const std::string eth3 = nm.link_mac("eth3").value_or("(no eth3)");
    ASSERT_NE(eth2, eth3);
    run({"vswitch", "create", "--name", "Extra", "--uplink", "eth2"});
    ASSERT_EQ(device_of("Extra"), "vswitch1");
    run({"vswitch", "delete", "--name", "Extra"});
    ASSERT_TRUE(nm.wait_for([&] { return !nm.link_exists("vswitch1") && nm.link_master("eth2") == ""; }))
        << nm.diagnostics();

    auto before = nm.picture();
    auto made = run({"vswitch", "create", "--name", "New", "--uplink", "eth3"});
    ASSERT_EQ(device_of("New"), "vswitch1");
    EXPECT_THAT(made.out, Not(HasSubstr(eth2))) << made;
    EXPECT_THAT(made.out, HasSubstr("[+] Applying MAC preservation strategy: " + eth3 + "\n")) << made;
    EXPECT_EQ(nm.read("/var/lib/quillmar/vswitch1_original_mac"), eth3);
    EXPECT_THAT(nm.read("/var/lib/quillmar/vswitch1_network_identity.json").value_or(""), Not(HasSubstr(eth2)));
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"New", "New Uplink"},
                                               .changed_links = {"vswitch1", "eth3"}}),
                IsEmpty());

    before = nm.picture();
    run({"vswitch", "create", "--name", "Other", "--uplink", "eth2"});
    ASSERT_EQ(device_of("Other"), "vswitch2");
    EXPECT_TRUE(nm.wait_for([&] { return nm.link_mac("vswitch1") == eth3 && nm.link_mac("vswitch2") == eth2; }))
        << "vswitch1 " << nm.link_mac("vswitch1").value_or("-") << ", vswitch2 "
        << nm.link_mac("vswitch2").value_or("-") << "\n"
        << nm.diagnostics();
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Other", "Other Uplink"},
                                               .changed_links = {"vswitch2", "eth2"}}),
                IsEmpty());
}

}  // namespace
