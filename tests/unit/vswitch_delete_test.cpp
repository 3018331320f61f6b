#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmds/bridge/topology.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;
using test::FakeNm;
using testing::HasSubstr;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

constexpr const char* kJoins = "/var/lib/quillmar/bridge_connections.json";
constexpr const char* kMasters = "/var/lib/quillmar/master_bridges.json";

// The calls that change something, in order (queries left out).
Argvs changes(const FakeHost& host) {
    Argvs v;
    for (const auto& c : host.runner.calls)
        if (c.mode == RunMode::Change) v.push_back(c.argv);
    return v;
}

Argv del(const std::string& uuid) { return {"nmcli", "connection", "delete", "uuid", uuid}; }

struct Delete : ::testing::Test {
    FakeHost host;
    FakeNm nm{host.runner};
};

// The bridge's ports go by UUID whether they name it by its device or its UUID, then its joins in
// either role, then the bridge itself; being a master outlives it.
TEST_F(Delete, AMasterTakesItsPortsAndTheJoinsOfItsBridgesWithIt) {
    nm.add({.name = "Hub", .uuid = "u-hub", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "eth1", .uuid = "u-e1", .device = "eth1", .master = "u-hub"});
    nm.add({.name = "eth2", .uuid = "u-e2", .master = "vswitch1"});
    nm.add({.name = "lan", .uuid = "u-lan", .device = "eno1"});
    host.write_file(kJoins, R"({"vswitch5": ["vswitch6"], "vswitch1": ["vswitch2", "vswitch3"]})");
    host.write_file(kMasters, R"(["vswitch1"])");
    track_managed_resource(host.ctx, "vswitch", "Hub");
    track_managed_resource(host.ctx, "vswitch", "Lab");
    for (const char* veth : {"vvs2_vs1", "vvs1_vs2", "vvs3_vs1", "vvs1_vs3", "vvs6_vs5", "vvs5_vs6"})
        track_managed_resource(host.ctx, "veth_pair", veth);

    delete_vswitch(host.ctx, "Hub");

    EXPECT_EQ(host.err.str(), "");
    EXPECT_EQ(host.out.str(),
              "[+] Cleaning up veth pairs associated with bridge 'Hub'\n"
              "[+] Found connection: vswitch1 -> vswitch2 (master relationship)\n"
              "[+] Deleting veth pair: vswitch2 <-> vswitch1 (interfaces: vvs2_vs1 <-> vvs1_vs2)\n"
              "  - Successfully deleted veth pair: vvs2_vs1 <-> vvs1_vs2\n"
              "[+] Found connection: vswitch1 -> vswitch3 (master relationship)\n"
              "[+] Deleting veth pair: vswitch3 <-> vswitch1 (interfaces: vvs3_vs1 <-> vvs1_vs3)\n"
              "  - Successfully deleted veth pair: vvs3_vs1 <-> vvs1_vs3\n"
              "[+] Cleaned up 2 veth pairs associated with bridge 'vswitch1'\n"
              "[+] Cleaning up stale NetworkManager connections...\n"
              "[+] No stale connections found\n");
    EXPECT_EQ(changes(host), (Argvs{del("u-e1"), del("u-e2"),
                                    {"nmcli", "connection", "delete", "veth-vswitch2-vswitch1"},
                                    {"nmcli", "connection", "delete", "veth-vswitch1-vswitch2"},
                                    {"ip", "link", "delete", "vvs2_vs1"},
                                    {"nmcli", "connection", "delete", "veth-vswitch3-vswitch1"},
                                    {"nmcli", "connection", "delete", "veth-vswitch1-vswitch3"},
                                    {"ip", "link", "delete", "vvs3_vs1"},
                                    del("u-hub")}));
    EXPECT_EQ(nm.names(), Argv{"lan"});
    EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch5", {"vswitch6"}}}));
    EXPECT_EQ(host.read_file(kMasters), R"(["vswitch1"])");
    auto ledger = load_managed_resources(host.ctx).value;
    EXPECT_EQ(ledger.vswitches, Argv{"Lab"});
    EXPECT_EQ(ledger.veth_pairs, (Argv{"vvs6_vs5", "vvs5_vs6"}));
}

// NetworkManager never resolves a master given as a profile name, so a port that merely names
// "lab" belongs to no bridge called so; and ports that name an interface another bridge profile
// stands for are that profile's, which stays.
TEST_F(Delete, TakesOnlyThePortsThatNameThisBridgeProfile) {
    nm.add({.name = "lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch2"});
    nm.add({.name = "Lab net", .uuid = "u-net", .type = "bridge", .device = "lab"});
    nm.add({.name = "lab-port", .uuid = "u-p1", .device = "eth3", .master = "lab"});
    nm.add({.name = "lab-port-down", .uuid = "u-p2", .master = "u-net"});
    nm.add({.name = "by-name", .uuid = "u-p3", .master = "lab"});
    // A second profile of vswitch2, kept: its port names the shared interface.
    nm.add({.name = "lab copy", .uuid = "u-copy", .type = "bridge", .interface = "vswitch2"});
    nm.add({.name = "shared", .uuid = "u-p4", .master = "vswitch2"});
    nm.add({.name = "own", .uuid = "u-p5", .master = "u-lab"});
    track_managed_resource(host.ctx, "vswitch", "lab");

    delete_vswitch(host.ctx, "lab");

    EXPECT_EQ(host.err.str(), "");
    EXPECT_EQ(nm.deleted, (Argv{"own", "lab"}));
    EXPECT_EQ(load_managed_resources(host.ctx).value.vswitches, Argv{});
}

// The uplink that `vswitch change` gave the bridge goes however it names it; the management
// bridge's is "Management Uplink". A bond uplink goes with its members, and what they leave
// without a device is swept.
TEST_F(Delete, TheBridgesUplinkGoesByTheNameItWasGiven) {
    nm.add({.name = "Management Network", .uuid = "u-mn", .type = "bridge", .device = "vswitch0"});
    nm.add({.name = "Management Uplink", .uuid = "u-mu", .type = "bond", .device = "bond0", .master = "vswitch0"});
    nm.add({.name = "eth1", .uuid = "u-e1", .device = "eth1", .master = "bond0", .slave_type = "bond"});
    nm.add({.name = "Management Network Uplink", .uuid = "u-x", .device = "eth9", .master = "br-x"});

    delete_vswitch(host.ctx, "Management Network");

    EXPECT_EQ(host.err.str(), "");
    EXPECT_EQ(nm.deleted, (Argv{"eth1", "Management Uplink", "Management Network"}));
}

TEST_F(Delete, AVlanTheBridgeCarriesGoesWithItsOwnBridge) {
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "vlan100br", .uuid = "u-vbr", .type = "bridge", .device = "vlan100br"});
    nm.add({.name = "Vlan 100", .uuid = "u-v", .type = "vlan", .device = "vswitch1.100", .master = "u-vbr",
            .slave_type = "bridge", .settings = {{"vlan.parent", "vswitch1"}, {"vlan.id", "100"}}});
    nm.add({.name = "Vlan 7", .uuid = "u-v7", .type = "vlan", .device = "eth1.7",
            .settings = {{"vlan.parent", "eth1"}, {"vlan.id", "7"}}});
    track_managed_resource(host.ctx, "vswitch", "Lab");
    track_managed_resource(host.ctx, "vlan_bridge", "vlan100br");
    host.runner.on_prefix({"virsh", "net-info"}, Answer::exit(1));

    delete_vswitch(host.ctx, "Lab");

    EXPECT_EQ(host.err.str(), "");
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Removing VLAN 100 carried by vswitch1\n"));
    EXPECT_EQ(nm.deleted, (Argv{"Vlan 100", "vlan100br", "Lab"}));
    const auto ledger = load_managed_resources(host.ctx).value;
    EXPECT_EQ(ledger.vswitches, Argv{});
    EXPECT_EQ(ledger.vlan_bridges, Argv{});
}

// A pair that cannot be deleted is reported, and its join forgotten all the same: the next
// bridge made on vswitch2 must not be joined to vswitch7 by `vswitch veth restore`.
TEST_F(Delete, AJoinedBridgeLeavesEachMastersListOnceAndCountsOnlyDeletedPairs) {
    nm.add({.name = "vswitch2", .uuid = "u-2", .type = "bridge", .device = "vswitch2"});
    host.add_link("vvs2_vs7");
    host.write_file(kJoins, R"({"vswitch1": ["vswitch2", "vswitch4", "vswitch2"], "vswitch7": ["vswitch2"]})");
    host.runner.on({"ip", "link", "delete", "vvs2_vs7"}, Answer::exit(1));

    delete_vswitch(host.ctx, "vswitch2");

    EXPECT_EQ(host.out.str(),
              "[+] Cleaning up veth pairs associated with bridge 'vswitch2'\n"
              "[+] Found connection: vswitch2 -> vswitch1 (connected to master)\n"
              "[+] Deleting veth pair: vswitch2 <-> vswitch1 (interfaces: vvs2_vs1 <-> vvs1_vs2)\n"
              "  - Successfully deleted veth pair: vvs2_vs1 <-> vvs1_vs2\n"
              "[+] Found connection: vswitch2 -> vswitch7 (connected to master)\n"
              "[+] Deleting veth pair: vswitch2 <-> vswitch7 (interfaces: vvs2_vs7 <-> vvs7_vs2)\n"
              "  - Failed to delete veth pair: vvs2_vs7 <-> vvs7_vs2 (exit code: exit status: 1)\n"
              "[+] Cleaned up 1 veth pairs associated with bridge 'vswitch2'\n"
              "[+] Cleaning up stale NetworkManager connections...\n"
              "[+] No stale connections found\n");
    EXPECT_EQ(host.err.str(), "Failed to delete veth pair 'vvs2_vs7' <-> 'vvs7_vs2'\n");
    EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch1", {"vswitch4"}}}));
}

TEST_F(Delete, ABridgeWithoutADeviceOrJoinsStillGoes) {
    nm.add({.name = "Parked", .uuid = "u-p", .type = "bridge"});
    host.write_file(kJoins, R"({"vswitch0": ["vswitch1"]})");
    delete_vswitch(host.ctx, "Parked");
    EXPECT_EQ(host.out.str(),
              "[+] Cleaning up veth pairs associated with bridge 'Parked'\n"
              "[-] Could not resolve bridge device name for 'Parked', skipping veth cleanup\n"
              "[+] Cleaning up stale NetworkManager connections...\n"
              "[+] No stale connections found\n");
    EXPECT_EQ(changes(host), (Argvs{del("u-p")}));
    EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch0", {"vswitch1"}}}));
}

// The sweep takes what the deletion left without a device: untracked profiles naming the removed
// bridge or bond uplink. It counts what it deleted, warns of what it could not, and says nothing
// more when it cannot list the host.
TEST_F(Delete, TheSweepCountsOnlyItsDeletionsAndStopsWithoutAListing) {
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "tap", .uuid = "u-t", .type = "tun", .master = "vswitch1"});
    nm.add({.name = "stuck", .uuid = "u-s", .type = "tun", .master = "u-lab"});
    nm.add({.name = "Parked", .uuid = "u-pk", .type = "tun", .master = "u-lab"});
    nm.add({.name = "busy", .uuid = "u-b", .type = "tun", .device = "vnet0", .master = "u-lab"});
    track_managed_resource(host.ctx, "vswitch", "Parked");
    host.runner.on(del("u-s"), Answer::exit(1));

    delete_vswitch(host.ctx, "Lab");

    EXPECT_THAT(host.out.str(), testing::EndsWith("[+] Cleaning up stale NetworkManager connections...\n"
                                                  "  - Removing stale connection: tap\n"
                                                  "  - Removing stale connection: stuck\n"
                                                  "[+] Cleaned up 1 stale connections\n"));
    EXPECT_EQ(host.err.str(), "[!] Warning: Failed to delete connection 'stuck'\n");
    EXPECT_EQ(nm.names(), (Argv{"stuck", "Parked", "busy"}));

    FakeHost again;
    FakeNm nm2(again.runner);
    nm2.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch1"});
    const Argv listing{"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};
    again.runner.on(listing, {Answer::ok("Lab:u-lab:bridge:vswitch1\n"), Answer::missing()});
    delete_vswitch(again.ctx, "Lab");
    EXPECT_THAT(again.out.str(), testing::EndsWith("[+] Cleaning up stale NetworkManager connections...\n"));
}

// Nothing is deleted when the bridge cannot be told for certain: no profile of that name, a
// listing that cannot be had, or two bridge profiles of one name. A bridge that could not be
// deleted keeps its ports from the sweep.
TEST_F(Delete, StopsBeforeDeletingAnythingUnlessTheBridgeIsCertain) {
    delete_vswitch(host.ctx, "Lab");
    EXPECT_EQ(host.err.str(), "Could not find UUID for bridge 'Lab'.\n");

    FakeHost none;
    none.runner.missing("nmcli");
    delete_vswitch(none.ctx, "Lab");
    EXPECT_EQ(none.err.str(), "Failed to list connections: No such file or directory (os error 2)\n");

    FakeHost twins;
    FakeNm nm2(twins.runner);
    nm2.add({.name = "Lab", .uuid = "u-1", .type = "bridge", .device = "vswitch1"});
    nm2.add({.name = "Lab", .uuid = "u-2", .type = "bridge", .interface = "vswitch2"});
    nm2.add({.name = "Lab", .uuid = "u-3", .device = "eth1"});
    delete_vswitch(twins.ctx, "Lab");
    EXPECT_EQ(twins.err.str(),
              "[-] More than one bridge profile is named 'Lab'; nothing was deleted (delete the one meant by its "
              "UUID)\n");
    EXPECT_EQ(changes(twins), Argvs{});

    // Of a bridge and an ethernet profile of one name, the bridge is meant.
    FakeHost mixed;
    FakeNm nm3(mixed.runner);
    nm3.add({.name = "Lab", .uuid = "u-e", .device = "eth1"});
    nm3.add({.name = "Lab", .uuid = "u-b", .type = "bridge", .device = "vswitch1"});
    nm3.add({.name = "port", .uuid = "u-p", .type = "tun", .master = "u-b"});
    mixed.runner.on(del("u-b"), Answer::exit(1));
    delete_vswitch(mixed.ctx, "Lab");
    EXPECT_EQ(mixed.err.str(), "Failed to delete connection 'Lab'\n");
    EXPECT_EQ(changes(mixed), (Argvs{del("u-b")}));
    EXPECT_THAT(mixed.out.str(), testing::Not(HasSubstr("stale")));
}

TEST(VswitchSetMaster, MarksTheResolvedDeviceOnceAndOnlyWhenItIsListed) {
    FakeHost host;
    host.runner.on({"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"}, Answer::ok("Storage:bridge\n"));
    host.runner.on({"nmcli", "-g", "connection.interface-name", "connection", "show", "Storage"},
                   Answer::ok("vswitch4\n"));
    host.runner.on({"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"},
                   Answer::ok("vswitch4:bridge\nvirbr0:bridge\n"));
    host.runner.on({"nmcli", "device", "status"},
                   Answer::ok("DEVICE    TYPE    STATE      CONNECTION\n"
                              "vswitch4  bridge  connected  Storage\n"
                              "virbr0    bridge  connected  (externally)\n"
                              "vswitch9\xff  bridge  connected  --\n"));

    set_master_bridge(host.ctx, "Storage");
    set_master_bridge(host.ctx, "Storage");
    set_master_bridge(host.ctx, "virbr0");
    set_master_bridge(host.ctx, "vswitch9");
    set_master_bridge(host.ctx, "vswitch9\xff");

    EXPECT_EQ(host.out.str(),
              "[+] Marking bridge 'vswitch4' as master (metadata only)\n"
              "[+] Marking bridge 'vswitch4' as master (metadata only)\n"
              "[+] Marking bridge 'virbr0' as master (metadata only)\n");
    // A listing line that is not valid UTF-8 never matches.
    EXPECT_EQ(host.err.str(), "[-] Bridge 'vswitch9' not found\n[-] Bridge 'vswitch9\xff' not found\n");
    EXPECT_EQ(load_master_bridges(host.ctx), (MasterBridgeList{"vswitch4", "virbr0"}));
    EXPECT_EQ(changes(host), Argvs{});
}

}  // namespace
}  // namespace qm
