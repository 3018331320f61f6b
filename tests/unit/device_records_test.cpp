// What a bridge leaves under its device number (joins, master mark, stored MAC, network identity)
// and who removes it: `vswitch create` on a new number, and the forced reset of the baseline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cmds/baseline/baseline.hpp"
#include "cmds/bridge/topology.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/paths.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;
using test::FakeNm;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOldMac = "52:54:00:00:00:aa";
constexpr const char* kEth3Mac = "52:54:00:00:00:bb";

std::string mac_file(const std::string& device) { return "/var/lib/quillmar/" + device + "_original_mac"; }
std::string identity_file(const std::string& device) {
    return "/var/lib/quillmar/" + device + "_network_identity.json";
}

// A host on which vswitch1 was Hub, a master with Joined (vswitch2) joined to it, and itself joined
// to vswitch3; vswitch1 had eth2's MAC. Only vswitch0 is a device now.
struct LeftBehind {
    FakeHost host;
    FakeNm nm{host.runner};

    LeftBehind() {
        std::filesystem::create_directories(host.file("/sys/class/net/vswitch0"));
        host.write_file(kBridgeConnectionsPath, R"({"vswitch1": ["vswitch2"], "vswitch3": ["vswitch1"]})");
        host.write_file(kMasterBridgesPath, R"(["vswitch1", "vswitch3"])");
        for (const auto* device : {"vswitch0", "vswitch1"}) {
            host.write_file(mac_file(device), kOldMac);
            host.write_file(identity_file(device), std::string(R"({"bridge_name": ")") + device +
                                                       R"(", "original_mac": ")" + kOldMac +
                                                       R"(", "dhcp_enabled": false, "last_uplink": "eth2",
                                                         "creation_timestamp": 1, "last_update": 1})");
        }
        host.write_file(kManagedResourcesPath,
                        R"({"vswitches": ["Joined"], "vlan_bridges": [], "bonds": [], "created_at": "x",
                            "veth_pairs": ["vvs2_vs1", "vvs1_vs2", "vvs1_vs3", "vvs3_vs1"]})");
        nm.add({.name = "Joined", .uuid = "u-joined", .type = "bridge", .device = "vswitch2"});
        nm.add({.name = "Management Network", .uuid = "u-mgmt", .type = "bridge", .device = "vswitch0"});
        host.runner.on({"ip", "link", "show", "eth3"},
                       Answer::ok("4: eth3: <UP> mtu 1500\n    link/ether " + std::string(kEth3Mac) + " brd x\n"));
    }
    BridgeConnectionMap joins() const { return load_bridge_connections(host.ctx); }
    std::vector<std::string> veths() const { return load_managed_resources(host.ctx).value.veth_pairs; }
    bool has(const std::string& file) const { return host.read_file(file).has_value(); }
};

const BridgeConnectionMap kAllJoins = {{"vswitch1", {"vswitch2"}}, {"vswitch3", {"vswitch1"}}};

// A new number: every join naming it goes the way `vswitch delete` removes one, then its master
// mark, its stored MAC and its identity record; with or without an uplink. No end is put back.
TEST(CreateOnANewNumber, InheritsNoJoinMasterMarkStoredMacOrIdentity) {
    for (const std::string uplink : {"none", "eth3"}) {
        SCOPED_TRACE(uplink);
        LeftBehind t;
        create_vswitch(t.host.ctx, "Guest", uplink, false);

        EXPECT_EQ(t.joins(), BridgeConnectionMap{});
        EXPECT_EQ(load_master_bridges(t.host.ctx), MasterBridgeList{"vswitch3"});
        EXPECT_EQ(t.veths(), std::vector<std::string>{});
        const auto argvs = t.host.runner.argvs();
        for (const auto* end : {"vvs2_vs1", "vvs1_vs3"})
            EXPECT_EQ(std::count(argvs.begin(), argvs.end(), std::vector<std::string>{"ip", "link", "delete", end}), 1)
                << end;
        const std::string out = t.host.out.str();
        EXPECT_THAT(out, HasSubstr("[+] Deleting veth pair: vswitch2 <-> vswitch1 (interfaces: vvs2_vs1 <-> vvs1_vs2)\n"
                                   "  - Successfully deleted veth pair: vvs2_vs1 <-> vvs1_vs2\n"
                                   "[+] Deleting veth pair: vswitch1 <-> vswitch3 (interfaces: vvs1_vs3 <-> vvs3_vs1)\n"
                                   "  - Successfully deleted veth pair: vvs1_vs3 <-> vvs3_vs1\n"));
        EXPECT_THAT(out, Not(HasSubstr("Put veth end")));
        EXPECT_THAT(out, Not(HasSubstr(kOldMac)));
        if (uplink == "none") {
            EXPECT_EQ(t.host.err.str(), "");
            EXPECT_FALSE(t.has(mac_file("vswitch1")));
            EXPECT_FALSE(t.has(identity_file("vswitch1")));
        } else {
            // Made afresh from the new uplink's own MAC.
            EXPECT_THAT(out, HasSubstr(std::string("[+] Using uplink MAC for new bridge: ") + kEth3Mac + "\n"));
            EXPECT_EQ(t.host.read_file(mac_file("vswitch1")), kEth3Mac);
            EXPECT_THAT(t.host.read_file(identity_file("vswitch1")).value_or(""), Not(HasSubstr(kOldMac)));
        }
        // vswitch0's records are another bridge's.
        EXPECT_EQ(t.host.read_file(mac_file("vswitch0")), kOldMac);
        EXPECT_TRUE(t.has(identity_file("vswitch0")));
    }
}

// A bridge profile still bound to the number, even one that is only down, keeps all of it: the
// create then only adds beside it, as before.
TEST(CreateOnANewNumber, ABridgeThatIsOnlyDownKeepsItsNumbersRecords) {
    LeftBehind t;
    t.nm.add({.name = "Hub", .uuid = "u-hub", .type = "bridge", .interface = "vswitch1"});
    create_vswitch(t.host.ctx, "Guest", "none", false);
    EXPECT_EQ(t.joins(), kAllJoins);
    EXPECT_EQ(load_master_bridges(t.host.ctx), (MasterBridgeList{"vswitch1", "vswitch3"}));
    EXPECT_EQ(t.veths().size(), 4u);
    EXPECT_EQ(t.host.read_file(mac_file("vswitch1")), kOldMac);
    EXPECT_TRUE(t.has(identity_file("vswitch1")));
    EXPECT_THAT(t.host.out.str(), Not(HasSubstr("Deleting veth pair")));
}

// On vswitch0 the joins and the master mark go like any other number's, but the stored MAC and the
// identity stay: the baseline keeps the management network's address through them.
TEST(CreateOnANewNumber, Vswitch0KeepsItsStoredMacAndIdentity) {
    LeftBehind t;
    t.host.write_file(kBridgeConnectionsPath, R"({"vswitch0": ["vswitch2"]})");
    t.host.write_file(kMasterBridgesPath, R"(["vswitch0"])");
    std::erase_if(t.nm.profiles, [](const test::NmProfile& p) { return p.uuid == "u-mgmt"; });
    std::filesystem::remove(t.host.file("/sys/class/net/vswitch0"));
    create_vswitch(t.host.ctx, "Management Network", "none", false);
    EXPECT_EQ(t.joins(), BridgeConnectionMap{});
    EXPECT_EQ(load_master_bridges(t.host.ctx), MasterBridgeList{});
    EXPECT_EQ(t.host.read_file(mac_file("vswitch0")), kOldMac);
    EXPECT_TRUE(t.has(identity_file("vswitch0")));
}

// ------------------------------------------------------------------ the forced reset

const std::vector<std::string_view> kTopology = {kBridgeConnectionsPath, kMasterBridgesPath};

void lay_topology(FakeHost& host) {
    host.write_file(kBridgeConnectionsPath, R"({"vswitch1": ["vswitch2"]})");
    host.write_file(kMasterBridgesPath, R"(["vswitch1"])");
}

TEST(ForcedResetTopology, GoesWithTheLedgerAndWithTheComprehensiveCleanupAlone) {
    for (const bool with_ledger : {true, false}) {
        SCOPED_TRACE(with_ledger);
        FakeHost host;
        lay_topology(host);
        if (with_ledger)
            host.write_file(kManagedResourcesPath,
                            R"({"vswitches": ["Lab"], "vlan_bridges": [], "veth_pairs": [], "bonds": [],
                                "created_at": "x"})");
        ASSERT_TRUE(reset_managed_resources(host.ctx));
        for (const auto& file : kTopology) EXPECT_FALSE(host.read_file(file)) << file;
    }
}

TEST(ForcedResetTopology, StaysWhenTheResetStopsOrIsDeclined) {
    struct Case {
        const char* what;
        void (*arrange)(FakeHost&);
        bool declined;
    };
    const Case cases[] = {
        {"the control file cannot be removed",
         [](FakeHost& h) { h.write_file(std::string(kControlFilePath) + "/inside", ""); }, false},
        {"the comprehensive cleanup fails, with a ledger",
         [](FakeHost& h) {
             h.write_file(kManagedResourcesPath, R"({"vswitches": [], "vlan_bridges": [], "veth_pairs": [],
                                                    "bonds": [], "created_at": "x"})");
             h.runner.missing("ip");
         },
         false},
        {"the comprehensive cleanup fails, without a ledger", [](FakeHost& h) { h.runner.missing("ip"); }, false},
        {"the administrator declines", [](FakeHost& h) { h.in.str("n\n"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        lay_topology(host);
        c.arrange(host);
        if (c.declined)
            EXPECT_TRUE(run_baseline(host.ctx, BaselineMode::Force));
        else
            EXPECT_FALSE(reset_managed_resources(host.ctx));
        EXPECT_EQ(host.read_file(kBridgeConnectionsPath), R"({"vswitch1": ["vswitch2"]})");
        EXPECT_EQ(host.read_file(kMasterBridgesPath), R"(["vswitch1"])");
    }
}

}  // namespace
}  // namespace qm
