// The VLANs a removed vswitch carries, on a real NetworkManager (this kernel has no 802.1Q: the
// VLAN interfaces never come up, so the profiles and the ledger are what counts). Only this
// program's own VLAN ("Vlan N" on its bridge "vlanNbr") goes, whether `vswitch delete`,
// smart-cleanup or a restore removes the vswitch; a VLAN of the administrator's on it stays, named
// in a warning, and so do the bridge it is a port of and that bridge's other port.

#include <ostream>
#include <string>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"

namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

enum class Removal { VswitchDelete, SmartCleanup, Restore };

struct Road {
    const char* name;
    Removal removal;
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class CarriedVlans : public qm::realnm::ApplianceTest, public testing::WithParamInterface<Road> {};

TEST_P(CarriedVlans, TheRemovalTakesItsOwnVlanAndLeavesTheAdministratorsBridgeItsPortAndItsVlan) {
    const Removal removal = GetParam().removal;
    // The backup the restore goes back to: the baselined host, before any of the below.
    if (removal == Removal::Restore) run({"config", "backup", "-n", "nostorage"});
    run({"vswitch", "create", "--name", "Storage", "--uplink", "none"});
    ASSERT_EQ(device_of("Storage"), "vswitch1");
    run({"vlan", "create", "--vlan-id", "100", "--vswitch", "Storage"});
    ASSERT_EQ(nm.field("Vlan 100", "vlan.parent"), "vswitch1");

    // The administrator's bridge Guest with a port, and his VLAN on vswitch1, a port of Guest.
    nm.nmcli({"connection", "add", "type", "bridge", "con-name", "Guest", "ifname", "br-guest", "ipv4.method",
              "disabled", "ipv6.method", "ignore"});
    nm.nmcli({"connection", "add", "type", "ethernet", "con-name", "guest-port", "ifname", "eth2", "master",
              "br-guest"});
    nm.nmcli({"connection", "add", "type", "vlan", "con-name", "lab.200", "ifname", "vswitch1.200", "vlan.parent",
              "vswitch1", "vlan.id", "200", "connection.master", "br-guest", "connection.slave-type", "bridge",
              "connection.autoconnect", "no"});
    ASSERT_EQ(nm.field("lab.200", "connection.master"), "br-guest");
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "br-guest"; })) << nm.diagnostics();
    const auto guest = nm.profile("Guest")->uuid, port = nm.profile("guest-port")->uuid,
               vlan = nm.profile("lab.200")->uuid;
    const auto before = nm.picture();

    qm::realnm::Allowances removed{.changed_profiles = {"Storage", "Vlan 100", "vlan100br"},
                                   .changed_links = {"vswitch1", "vlan100br", "vswitch1.100"}};
    qm::realnm::Result r;
    switch (removal) {
    case Removal::VswitchDelete:
        r = nm.run_quillmar({"vswitch", "delete", "--name", "Storage"});
        EXPECT_THAT(r.out, HasSubstr("[+] Removing VLAN 100 carried by vswitch1\n")) << r;
        break;
    case Removal::SmartCleanup:
        r = nm.run_quillmar({"config", "smart-cleanup"});
        // It takes everything the ledger tracks: the baseline's bridge, uplink and pair too.
        removed.changed_profiles.insert(removed.changed_profiles.end(), {"Management Network", "Management Uplink"});
        removed.changed_links.insert(removed.changed_links.end(), {"vswitch0", "eth1", "veth0", "veth1"});
        break;
    case Removal::Restore:
        r = nm.run_quillmar({"config", "restore", "--name", "nostorage"});
        EXPECT_THAT(r.out, HasSubstr("[-] Removing managed connection 'Storage' (not in backup)\n")) << r;
        EXPECT_THAT(r.out, HasSubstr("[+] Configuration restore completed successfully\n")) << r;
        break;
    }
    EXPECT_EQ(r.status, 0) << r;
    expect_only_harmless_refusals(r);
    EXPECT_EQ(r.err,
              "[!] Warning: VLAN 'lab.200' on vswitch1 is not this program's and stays: it will come up on the next "
              "bridge made on vswitch1\n")
        << r;
    EXPECT_THAT(r.out, Not(HasSubstr("VLAN 200"))) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("guest"))) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("Guest"))) << r;

    // The program's VLAN went with its bridge and its ledger entry.
    EXPECT_FALSE(nm.profile("Vlan 100").has_value()) << nm.diagnostics();
    EXPECT_FALSE(nm.profile("vlan100br").has_value()) << nm.diagnostics();
    EXPECT_FALSE(nm.profile("Storage").has_value()) << nm.diagnostics();
    EXPECT_THAT(nm.ledger().value_or(""), Not(HasSubstr("vlan100br")));
    EXPECT_THAT(nm.ledger().value_or(""), Not(HasSubstr("Storage")));
    // The administrator's three profiles are the ones he made.
    EXPECT_EQ(nm.profile("Guest").value_or(qm::realnm::Profile{}).uuid, guest) << nm.diagnostics();
    EXPECT_EQ(nm.profile("guest-port").value_or(qm::realnm::Profile{}).uuid, port) << nm.diagnostics();
    EXPECT_EQ(nm.profile("lab.200").value_or(qm::realnm::Profile{}).uuid, vlan) << nm.diagnostics();
    EXPECT_EQ(nm.link_master("eth2"), "br-guest") << nm.diagnostics();
    EXPECT_THAT(nm.bystanders_changed(before, removed), IsEmpty());

    if (removal != Removal::VswitchDelete) return;
    // The VLAN's network was looked for once (the test hypervisor has none of that name), and no
    // machine was read for a network that is not there.
    int net_infos = 0, listings = 0;
    for (const auto& call : r.calls_of("virsh")) {
        if (call.argv.size() > 1 && call.argv[1] == "net-info") ++net_infos;
        if (call.argv.size() > 1 && call.argv[1] == "list") ++listings;
    }
    EXPECT_EQ(net_infos, 1) << r;
    EXPECT_EQ(listings, 0) << r;
}

INSTANTIATE_TEST_SUITE_P(Removals, CarriedVlans,
                         testing::Values(Road{"VswitchDelete", Removal::VswitchDelete},
                                         Road{"SmartCleanup", Removal::SmartCleanup},
                                         Road{"Restore", Removal::Restore}),
                         [](const testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
