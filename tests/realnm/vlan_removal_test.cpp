// VLANs on the removals' roads, on a real NetworkManager (this kernel has no 802.1Q: the VLAN
// interface never comes up, so its profiles and the ledger are what counts). `vlan delete` takes
// a joined VLAN bridge whole, join and records included; `vswitch delete` takes the VLANs its
// bridge carries, so that a later vswitch on the same number carries none; and a restore keeps a
// VLAN the backup holds even where it removes the bridge that carries it.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr const char* kJoins = "/var/lib/quillmar/bridge_connections.json";

class VlanRemoval : public realnm::ApplianceTest {
protected:
    // The baseline's entries and then the given ones.
    static std::string ledger_with(std::vector<std::string> vswitches,
                                   const std::vector<std::string>& vlan_bridges = {},
                                   std::vector<std::string> veth_ends = {}) {
        vswitches.insert(vswitches.begin(), {"Management Network", "Management Uplink"});
        veth_ends.insert(veth_ends.begin(), {"veth0", "veth1"});
        return realnm::ledger_json(vswitches, vlan_bridges, veth_ends);
    }
    // The links whose names contain `part`.
    std::vector<std::string> links_with(const std::string& part) {
        std::vector<std::string> out;
        for (const auto& l : nm.picture().links)
            if (l.name.find(part) != std::string::npos) out.push_back(l.name);
        return out;
    }
};

TEST_F(VlanRemoval, DeletingAJoinedVlanTakesItsJoinItsRecordsAndItsLedgerEntries) {
    run({"vswitch", "create", "--name", "Lab", "--uplink", "none"});
    ASSERT_EQ(device_of("Lab"), "vswitch1");
    // VLAN 300's bridge joined to Lab, and Lab joined to VLAN 301's bridge: a join in each role.
    run({"vlan", "create", "--vlan-id", "300", "--vswitch", "Lab"});
    run({"vswitch", "connect", "--bridge", "vlan300br", "--to", "Lab"});
    run({"vlan", "create", "--vlan-id", "301", "--vswitch", "Lab"});
    run({"vswitch", "connect", "--bridge", "Lab", "--to", "vlan301br"});
    ASSERT_TRUE(nm.wait_for([&] {
        return nm.link_master("vvlan300br_vs1") == "vlan300br" && nm.link_master("vvs1_vlan300br") == "vswitch1" &&
               nm.link_master("vvs1_vlan301br") == "vswitch1" && nm.link_master("vvlan301br_vs1") == "vlan301br";
    })) << nm.diagnostics();
    ASSERT_THAT(nm.read(kJoins).value_or(""), HasSubstr("vlan300br"));
    ASSERT_EQ(nm.ledger(), ledger_with({"Lab"}, {"vlan300br", "vlan301br"},
                                       {"vvlan300br_vs1", "vvs1_vlan300br", "vvs1_vlan301br", "vvlan301br_vs1"}));

    for (const std::string id : {"300", "301"}) {
        SCOPED_TRACE("vlan delete --vlan-id " + id);
        const std::string bridge = "vlan" + id + "br", on_vlan = "v" + bridge + "_vs1", on_lab = "vvs1_" + bridge;
        const auto before = nm.picture();
        auto r = run({"vlan", "delete", "--vlan-id", id});
        EXPECT_EQ(r.out, "[+] Deleting VLAN " + id + "\n[+] VLAN " + id + " deleted successfully\n") << r;

        EXPECT_THAT(links_with(bridge), IsEmpty()) << nm.diagnostics();
        EXPECT_THAT(nm.read(kJoins).value_or(""), Not(HasSubstr(bridge)));
        EXPECT_FALSE(nm.profile("Vlan " + id).has_value()) << nm.diagnostics();
        EXPECT_FALSE(nm.profile(bridge).has_value()) << nm.diagnostics();
        // The VLAN, its bridge and the join's ends went (the ends' profiles are NetworkManager's,
        // in memory); Lab, the other VLAN and its join are as they were.
        EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Vlan " + id, bridge, on_vlan, on_lab},
                                                   .changed_links = {bridge, "vswitch1." + id, on_vlan, on_lab}}),
                    IsEmpty());
    }
    EXPECT_EQ(nm.ledger(), ledger_with({"Lab"})) << nm.diagnostics();

    // The timer's run finds nothing to put back, and the listing no join.
    const auto after = nm.picture();
    auto restored = run({"vswitch", "veth", "restore"});
    EXPECT_THAT(restored.out, Not(HasSubstr("not found, skipping"))) << restored;
    EXPECT_THAT(restored.out, Not(HasSubstr("vlan30"))) << restored;
    EXPECT_THAT(nm.bystanders_changed(after), IsEmpty());
    auto listed = run({"vswitch", "list"});
    EXPECT_THAT(listed.out, Not(HasSubstr("Connected: vlan30"))) << listed;
}

TEST_F(VlanRemoval, DeletingAVswitchTakesTheVlanItCarriesSoALaterVswitchOnItsNumberCarriesNone) {
    run({"vswitch", "create", "--name", "Trunk", "--uplink", "none"});
    ASSERT_EQ(device_of("Trunk"), "vswitch1");
    run({"vlan", "create", "--vlan-id", "100", "--vswitch", "Trunk"});
    ASSERT_EQ(nm.field("Vlan 100", "vlan.parent"), "vswitch1");
    ASSERT_EQ(nm.ledger(), ledger_with({"Trunk"}, {"vlan100br"}));
    const auto before = nm.picture();

    auto r = run({"vswitch", "delete", "--name", "Trunk"});
    EXPECT_THAT(r.out, HasSubstr("[+] Removing VLAN 100 carried by vswitch1\n")) << r;
    EXPECT_FALSE(nm.profile("Vlan 100").has_value()) << nm.diagnostics();
    EXPECT_FALSE(nm.profile("vlan100br").has_value()) << nm.diagnostics();
    EXPECT_FALSE(nm.profile("Trunk").has_value()) << nm.diagnostics();
    EXPECT_EQ(nm.ledger(), ledger_with({})) << nm.diagnostics();
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Trunk", "Vlan 100", "vlan100br"},
                                               .changed_links = {"vswitch1", "vlan100br", "vswitch1.100"}}),
                IsEmpty());

    run({"vswitch", "create", "--name", "Next", "--uplink", "none"});
    ASSERT_EQ(device_of("Next"), "vswitch1");
    ASSERT_TRUE(nm.wait_for([&] { return nm.active("Next"); })) << nm.diagnostics();
    // Nothing of the VLAN comes up with it, given the time an autoconnect takes.
    EXPECT_FALSE(nm.wait_for([&] { return nm.profile("Vlan 100") || nm.link_exists("vlan100br"); }, 5s))
        << nm.diagnostics();
    EXPECT_EQ(nm.ip({"-o", "link", "show", "master", "vswitch1"}), "") << nm.diagnostics();
}

// The restore takes a bridge made after the backup, also where it carries a VLAN that the backup
// holds; the VLAN stays. The road: the backup holds vswitch "Old" on vswitch1 with VLAN 100 on it;
// the administrator then deletes Old's profile by hand (nmcli, so the VLAN stays) and makes a new
// vswitch "Trunk", which takes the free number vswitch1 and so carries the VLAN. The restore
// removes Trunk (made after the backup), keeps the VLAN and its bridge as they are, and makes Old
// again on vswitch1, where the VLAN's parent is.
TEST_F(VlanRemoval, ARestoreRemovingABridgeKeepsTheVlanOnItThatTheBackupHolds) {
    run({"vswitch", "create", "--name", "Old", "--uplink", "none"});
    ASSERT_EQ(device_of("Old"), "vswitch1");
    run({"vlan", "create", "--vlan-id", "100", "--vswitch", "Old"});
    run({"config", "backup", "-n", "withvlan"});
    const auto ledger_of_backup = nm.ledger();

    nm.nmcli({"connection", "delete", "Old"});
    ASSERT_TRUE(nm.wait_for([&] { return !nm.link_exists("vswitch1"); })) << nm.diagnostics();
    run({"vswitch", "create", "--name", "Trunk", "--uplink", "none"});
    ASSERT_EQ(device_of("Trunk"), "vswitch1");
    ASSERT_TRUE(nm.wait_for([&] { return nm.active("Trunk"); })) << nm.diagnostics();
    const auto vlan_uuid = nm.profile("Vlan 100")->uuid, bridge_uuid = nm.profile("vlan100br")->uuid;
    const auto before = nm.picture();

    auto r = nm.run_quillmar({"config", "restore", "--name", "withvlan"});
    EXPECT_EQ(r.status, 0) << r;
    expect_only_harmless_refusals(r);
    EXPECT_THAT(r.out, HasSubstr("[-] Removing managed connection 'Trunk' (not in backup)\n")) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("Removing VLAN"))) << r;
    EXPECT_THAT(r.out, HasSubstr("  + Restored bridge connection 'Old'\n")) << r;
    // The VLAN's interface is all this kernel cannot make, and all the verdict names.
    EXPECT_EQ(r.err,
              "[!] Warning: Port 'Vlan 100' is not on its master: vswitch1.100 has no master, not on vlan100br\n")
        << r;
    EXPECT_THAT(r.out, HasSubstr("[!] Configuration restore incomplete: 1 item did not come back (see the warnings "
                                 "above)\n"))
        << r;

    EXPECT_EQ(nm.profile("Vlan 100").value_or(realnm::Profile{}).uuid, vlan_uuid) << nm.diagnostics();
    EXPECT_EQ(nm.profile("vlan100br").value_or(realnm::Profile{}).uuid, bridge_uuid) << nm.diagnostics();
    EXPECT_EQ(nm.field("Vlan 100", "vlan.parent"), "vswitch1");
    EXPECT_EQ(device_of("Old"), "vswitch1");
    EXPECT_FALSE(nm.profile("Trunk").has_value()) << nm.diagnostics();
    EXPECT_EQ(nm.ledger(), ledger_of_backup);
    // Trunk went and Old came back on the same bridge device; the VLAN's profiles are untouched.
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Trunk", "Old"}, .changed_links = {"vswitch1"}}),
                IsEmpty());
}

}  // namespace
