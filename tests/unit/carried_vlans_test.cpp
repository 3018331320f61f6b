// The VLANs a removed bridge carries: only this program's go ("Vlan N" on its bridge "vlanNbr"),
// each with the libvirt network bound to that bridge; the machines are read once per command
// however many networks go; and the removal keeps its caller's quiet and hands the sweep every
// controller it removed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmds/bridge/vswitch.hpp"
#include "cmds/config/maintenance.hpp"
#include "cmds/vlan/vlan.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;
using test::FakeNm;
using testing::HasSubstr;
using testing::Not;
using Argv = std::vector<std::string>;

constexpr const char* kJoins = "/var/lib/quillmar/bridge_connections.json";

std::size_t count_prefix(const FakeHost& host, const Argv& prefix) {
    return static_cast<std::size_t>(std::count_if(host.runner.calls.begin(), host.runner.calls.end(), [&](const auto& c) {
        return c.argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.argv.begin());
    }));
}

std::string network_xml(const std::string& name, const std::string& bridge) {
    return "<network>\n  <name>" + name + "</name>\n  <bridge name='" + bridge + "' stp='on' delay='0'/>\n</network>\n";
}

struct Host {
    FakeHost host;
    FakeNm nm{host.runner};

    // A vswitch of this program's.
    void vswitch(const std::string& name, const std::string& device) {
        nm.add({.name = name, .uuid = "u-" + name, .type = "bridge", .device = device});
        track_managed_resource(host.ctx, "vswitch", name);
    }
    // VLAN `id` as `vlan create` makes it on `parent`, with a libvirt network "VLAN id" on its bridge.
    void own_vlan(int id, const std::string& parent, bool tracked = true) {
        const std::string n = std::to_string(id), bridge = "vlan" + n + "br";
        nm.add({.name = bridge, .uuid = "u-" + bridge, .type = "bridge", .device = bridge});
        nm.add({.name = "Vlan " + n, .uuid = "u-v" + n, .type = "vlan", .device = parent + "." + n,
                .master = "u-" + bridge, .slave_type = "bridge",
                .settings = {{"vlan.parent", parent}, {"vlan.id", n}}});
        if (tracked) track_managed_resource(host.ctx, "vlan_bridge", bridge);
        network("VLAN " + n, bridge);
    }
    void network(const std::string& name, const std::string& bridge) {
        host.runner.on({"virsh", "net-info", name}, Answer::ok());
        host.runner.on({"virsh", "net-dumpxml", name}, Answer::ok(network_xml(name, bridge)));
    }
    // `count` machines, none on a network that goes.
    void machines(int count) {
        std::string names;
        for (int i = 0; i < count; ++i) {
            const std::string vm = "vm" + std::to_string(i);
            names += vm + "\n";
            host.runner.on({"virsh", "dumpxml", vm}, Answer::ok("  <source network='default'/>\n"));
        }
        host.runner.on({"virsh", "list", "--all", "--name"}, Answer::ok(names));
    }
};

// The administrator's bridge Guest (br-guest) with its port, and a VLAN of his on vswitch1 whose
// master is br-guest, stay when vswitch1 goes; so do a "Vlan N" on another master, and a network
// "VLAN N" bound elsewhere. This program's VLAN 100 goes with its bridge and its network.
TEST(CarriedVlans, OnlyTheProgramsOwnGoAndEachOtherIsNamed) {
    Host h;
    h.vswitch("Storage", "vswitch1");
    h.nm.add({.name = "Guest", .uuid = "u-guest", .type = "bridge", .device = "br-guest"});
    h.nm.add({.name = "guest-port", .uuid = "u-gp", .device = "eth5", .master = "br-guest", .slave_type = "bridge"});
    h.nm.add({.name = "lab.200", .uuid = "u-lab200", .type = "vlan", .master = "br-guest", .slave_type = "bridge",
              .settings = {{"vlan.parent", "vswitch1"}, {"vlan.id", "200"}}});
    // Named as this program names a VLAN, but a port of the administrator's bridge, and by UUID.
    h.nm.add({.name = "Vlan 300", .uuid = "u-v300", .type = "vlan", .master = "u-guest", .slave_type = "bridge",
              .settings = {{"vlan.parent", "u-Storage"}, {"vlan.id", "300"}}});
    h.network("VLAN 300", "br-guest");
    h.own_vlan(100, "vswitch1");
    // Named as VLAN 101's network, bound to another bridge: not this VLAN's.
    h.own_vlan(101, "vswitch1");
    h.network("VLAN 101", "vswitch7");
    h.machines(1);

    delete_vswitch(h.host.ctx, "Storage");

    EXPECT_EQ(h.nm.deleted, (Argv{"Vlan 100", "vlan100br", "Vlan 101", "vlan101br", "Storage"}));
    EXPECT_EQ(h.host.err.str(),
              "[!] Warning: VLAN 'lab.200' on vswitch1 is not this program's and stays: it will come up on the "
              "next bridge made on vswitch1\n"
              "[!] Warning: VLAN 'Vlan 300' on vswitch1 is not this program's and stays, without the parent it "
              "names\n");
    EXPECT_THAT(h.host.out.str(), HasSubstr("[+] Removing VLAN 100 carried by vswitch1\n"));
    EXPECT_THAT(h.host.out.str(), Not(HasSubstr("VLAN 200")));
    EXPECT_THAT(h.host.out.str(), Not(HasSubstr("VLAN 300")));
    EXPECT_EQ(count_prefix(h.host, {"virsh", "net-undefine", "VLAN 100"}), 1u);
    EXPECT_EQ(count_prefix(h.host, {"virsh", "net-undefine", "VLAN 101"}), 0u);
    EXPECT_EQ(count_prefix(h.host, {"virsh", "net-undefine", "VLAN 300"}), 0u);
    EXPECT_EQ(count_prefix(h.host, {"virsh", "net-destroy"}), 1u);
    const auto ledger = load_managed_resources(h.host.ctx).value;
    EXPECT_EQ(ledger.vlan_bridges, Argv{});
    EXPECT_EQ(ledger.vswitches, Argv{});
}

// `vlan delete` keeps its own choice of profiles, but takes the network "VLAN N" only when its
// definition binds it to the VLAN's bridge.
TEST(CarriedVlans, VlanDeleteLeavesANetworkOfItsNameBoundElsewhere) {
    for (const std::string bridge : {"vlan100br", "vswitch3"}) {
        SCOPED_TRACE(bridge);
        Host h;
        h.vswitch("Trunk", "vswitch1");
        h.own_vlan(100, "vswitch1");
        h.network("VLAN 100", bridge);
        h.machines(0);

        ASSERT_TRUE(delete_vlan(h.host.ctx, 100, false));

        const bool ours = bridge == "vlan100br";
        EXPECT_EQ(count_prefix(h.host, {"virsh", "net-undefine", "VLAN 100"}), ours ? 1u : 0u);
        EXPECT_EQ(count_prefix(h.host, {"virsh", "net-destroy", "VLAN 100"}), ours ? 1u : 0u);
        EXPECT_EQ(h.host.out.str().find("libvirt network") != std::string::npos, ours) << h.host.out.str();
        EXPECT_EQ(h.nm.deleted, (Argv{"Vlan 100", "vlan100br"}));
    }
}

// K carried VLANs, each with its network, and V machines: the machines are listed and read once
// per command, and each network is asked `net-info` once, so the calls grow as K + V.
struct Counted {
    std::size_t calls, listings, definitions, net_infos;
};

Counted count_vswitch_delete(int vlans, int machines) {
    Host h;
    h.vswitch("Trunk", "vswitch1");
    for (int id = 1; id <= vlans; ++id) h.own_vlan(id, "vswitch1");
    h.machines(machines);
    delete_vswitch(h.host.ctx, "Trunk");
    EXPECT_EQ(h.nm.names(), Argv{});
    EXPECT_EQ(h.host.err.str(), "");
    return {h.host.runner.calls.size(), count_prefix(h.host, {"virsh", "list"}),
            count_prefix(h.host, {"virsh", "dumpxml"}), count_prefix(h.host, {"virsh", "net-info"})};
}

// Two vswitches, each carrying K/2 VLANs, removed by one smart-cleanup. The VLAN bridges are not
// tracked, so that each VLAN goes as one the vswitch carries.
Counted count_smart_cleanup(int vlans, int machines) {
    Host h;
    h.vswitch("Left", "vswitch1");
    h.vswitch("Right", "vswitch2");
    for (int id = 1; id <= vlans; ++id) h.own_vlan(id, id % 2 ? "vswitch1" : "vswitch2", false);
    h.machines(machines);
    smart_cleanup(h.host.ctx);
    EXPECT_EQ(h.nm.names(), Argv{});
    return {h.host.runner.calls.size(), count_prefix(h.host, {"virsh", "list"}),
            count_prefix(h.host, {"virsh", "dumpxml"}), count_prefix(h.host, {"virsh", "net-info"})};
}

TEST(CarriedVlans, OneReadingOfTheMachinesServesEveryNetworkTheCommandRemoves) {
    for (auto* count : {&count_vswitch_delete, &count_smart_cleanup}) {
        SCOPED_TRACE(count == &count_vswitch_delete ? "vswitch delete" : "config smart-cleanup");
        for (const auto& [k, v] : {std::pair{2, 3}, std::pair{6, 3}, std::pair{2, 9}, std::pair{6, 9}}) {
            SCOPED_TRACE("K = " + std::to_string(k) + ", V = " + std::to_string(v));
            const Counted c = count(k, v);
            EXPECT_EQ(c.listings, 1u);
            EXPECT_EQ(c.definitions, static_cast<std::size_t>(v));
            EXPECT_EQ(c.net_infos, static_cast<std::size_t>(k));
        }
        // No term in K times V: adding VLANs costs the same however many machines there are.
        const auto base = count(2, 3).calls, more_vlans = count(6, 3).calls, more_vms = count(2, 9).calls,
                   both = count(6, 9).calls;
        EXPECT_EQ(both - more_vms, more_vlans - base);
        EXPECT_EQ(more_vms - base, 6u);  // one definition per machine
    }
}

// `vlan delete` keeps its own questions: both `net-info`s and its own readings of the machines.
TEST(CarriedVlans, VlanDeleteKeepsItsOwnCalls) {
    Host h;
    h.own_vlan(100, "vswitch1");
    h.machines(3);
    ASSERT_TRUE(delete_vlan(h.host.ctx, 100, false));
    EXPECT_EQ(count_prefix(h.host, {"virsh", "net-info", "VLAN 100"}), 2u);
    EXPECT_EQ(count_prefix(h.host, {"virsh", "list"}), 2u);
    EXPECT_EQ(count_prefix(h.host, {"virsh", "dumpxml"}), 6u);
}

// A VLAN bridge that itself carries a VLAN of this program's: `vlan delete` prints only its own
// lines, the joined VLAN's network and join included.
TEST(CarriedVlans, TheCarriedRemovalKeepsTheCallersQuiet) {
    Host h;
    h.own_vlan(100, "vswitch1");
    h.own_vlan(5, "vlan100br");
    h.host.write_file(kJoins, R"({"vswitch2": ["vlan5br"]})");
    h.host.runner.on({"virsh", "net-info", "VLAN 100"}, Answer::exit(1));
    h.machines(0);

    ASSERT_TRUE(delete_vlan(h.host.ctx, 100, false));

    EXPECT_EQ(h.host.out.str(), "[+] Deleting VLAN 100\n[+] VLAN 100 deleted successfully\n");
    EXPECT_EQ(h.nm.deleted, (Argv{"Vlan 100", "Vlan 5", "vlan5br", "vlan100br"}));
    EXPECT_EQ(count_prefix(h.host, {"virsh", "net-undefine", "VLAN 5"}), 1u);
    EXPECT_EQ(count_prefix(h.host, {"ip", "link", "delete", "vvlan5br_vs2"}), 1u);
}

// What the carried VLAN's bridge leaves behind reaches the sweep after `vswitch delete`.
TEST(CarriedVlans, TheSweepTakesWhatTheCarriedVlansBridgeLeft) {
    Host h;
    h.vswitch("Trunk", "vswitch1");
    h.own_vlan(100, "vswitch1");
    h.nm.add({.name = "left-bond", .uuid = "u-lb", .type = "bond", .master = "vlan100br", .slave_type = "bridge"});
    h.machines(0);

    delete_vswitch(h.host.ctx, "Trunk");

    EXPECT_THAT(h.host.out.str(), HasSubstr("  - Removing stale connection: left-bond\n"));
    EXPECT_EQ(h.nm.names(), Argv{});
}

}  // namespace
}  // namespace qm
