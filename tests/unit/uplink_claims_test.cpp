// Who holds an interface, as the uplink guard and the restore judge it; what an uplink change
// spares of a join; and what a successful add shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmds/bond/bond_building.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "cmds/config/restore.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/host_calls.hpp"
#include "utils/links.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;
using ::testing::HasSubstr;
using ::testing::Not;
using Argv = std::vector<std::string>;

constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";

Argv ip_show(const std::string& link) { return {"ip", "link", "show", link}; }
std::string ip_answer(const std::string& link, const std::string& mac, const std::string& permanent = "") {
    return "4: " + link + ": <BROADCAST,MULTICAST,SLAVE,UP> mtu 1500 master bond0 state UP\n    link/ether " + mac +
           " brd ff:ff:ff:ff:ff:ff" + (permanent.empty() ? "" : " permaddr " + permanent) + "\n";
}

TEST(PermanentMac, PermaddrWhereIpShowsItElseTheCurrentAddress) {
    EXPECT_EQ(link_permanent_mac(ip_answer("eth9", "52:54:00:00:00:b0", "52:54:00:00:00:09")), "52:54:00:00:00:09");
    EXPECT_EQ(link_permanent_mac(ip_answer("eth9", "52:54:00:00:00:09")), "52:54:00:00:00:09");
    EXPECT_EQ(link_permanent_mac("4: lo: <LOOPBACK> mtu 65536\n    link/loopback 00:00:00:00:00:00\n"), std::nullopt);
    EXPECT_EQ(link_permanent_mac("4: eth9: <UP>\n    link/ether\n"), std::nullopt);
}

// A port of another bridge bound to the NIC by MAC address, with no interface name, holds the
// NIC as one bound by name does: NetworkManager matches the address against the NIC's permanent
// one (a bond member shows the bond's as its current address), whatever the case of its digits.
TEST(UplinkGuard, AProfileBoundByMacAddressHoldsTheNic) {
    struct Case {
        std::string what;
        std::string bound_mac;  // the profile's 802-3-ethernet.mac-address
        std::string interface;  // its connection.interface-name
        std::string autoconnect;
        std::string ip;         // what `ip link show eth9` prints
        bool held;
    };
    const std::string permanent = ip_answer("eth9", "52:54:00:00:00:b0", "52:54:00:0a:bc:09");
    const std::string plain = ip_answer("eth9", "52:54:00:0a:bc:09");
    const Case cases[] = {
        {"permanent address, other case", "52:54:00:0A:BC:09", "", "yes", permanent, true},
        {"current address where ip shows no permaddr", "52:54:00:0a:bc:09", "", "yes", plain, true},
        {"autoconnect unset", "52:54:00:0A:BC:09", "", "", permanent, true},
        {"the bond's address is not the NIC's", "52:54:00:00:00:B0", "", "yes", permanent, false},
        {"another address", "52:54:00:0A:BC:10", "", "yes", permanent, false},
        {"waits for a hand", "52:54:00:0A:BC:09", "", "no", permanent, false},
        {"bound by name to another NIC", "52:54:00:0A:BC:09", "eth3", "yes", permanent, false},
        {"no such link", "52:54:00:0A:BC:09", "", "yes", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        std::filesystem::create_directories(host.file("/sys/class/net"));
        test::FakeNm nm(host.runner);
        nm.add({.name = "Storage", .uuid = "u-st", .type = "bridge", .device = "vswitch1"});
        nm.add({.name = "br-lab", .uuid = "u-lab", .type = "bridge", .device = "br-lab"});
        std::map<std::string, std::string> settings{{"802-3-ethernet.mac-address", c.bound_mac}};
        if (!c.autoconnect.empty()) settings["connection.autoconnect"] = c.autoconnect;
        nm.add({.name = "lab-port", .uuid = "u-lp", .interface = c.interface, .master = "u-lab", .settings = settings});
        host.runner.on(ip_show("eth9"), c.ip.empty() ? Answer::exit(1) : Answer::ok(c.ip));
        auto table = HostProfiles::take(host.ctx);
        ASSERT_TRUE(table);
        const bool accepted = accept_uplinks(host.ctx, *table, "Storage", "vswitch1", {"eth9"});
        EXPECT_EQ(accepted, !c.held);
        EXPECT_EQ(host.err.str(), c.held ? "Error: Cannot add interface 'eth9' to bridge 'Storage'. Already member of "
                                           "'br-lab'. Aborting.\n"
                                         : "");
        // The NIC's address is asked only for a profile bound by address alone that comes up by
        // itself: one that waits for a hand holds nothing whatever its address.
        const auto asked = host.runner.argvs_of("ip");
        EXPECT_EQ(asked.size(), c.interface.empty() && c.autoconnect != "no" ? 1u : 0u);
    }
}

// `vswitch create --uplink` refuses such a NIC before anything is made or tracked.
TEST(UplinkGuard, CreateRefusesANicAnotherBridgesPortClaimsByMacAddress) {
    FakeHost host;
    std::filesystem::create_directories(host.file("/sys/class/net/vswitch0"));
    test::FakeNm nm(host.runner);
    nm.add({.name = "br-lab", .uuid = "u-lab", .type = "bridge", .device = "br-lab"});
    nm.add({.name = "lab-port", .uuid = "u-lp", .master = "br-lab",
            .settings = {{"802-3-ethernet.mac-address", "52:54:00:0A:BC:09"}}});
    host.runner.on(ip_show("eth9"), Answer::ok(ip_answer("eth9", "52:54:00:0a:bc:09")));
    create_vswitch(host.ctx, "Thief", "eth9", false);
    EXPECT_EQ(host.err.str(),
              "Error: Cannot add interface 'eth9' to bridge 'Thief'. Already member of 'br-lab'. Aborting.\n");
    EXPECT_EQ(host.out.str(), "");
    for (const auto& argv : host.runner.argvs())
        EXPECT_TRUE(std::find(argv.begin(), argv.end(), "show") != argv.end()) << testing::PrintToString(argv);
    EXPECT_FALSE(host.read_file(kLedger));
}

// A join's end keeps every profile bound to it through an uplink change: the one NetworkManager
// made up under the end's name, and the one a restore stored under "veth-<bridge>-<peer>",
// active or not.
TEST(UplinkChange, EveryProfileBoundToAJoinsEndStays) {
    for (const bool active : {true, false}) {
        for (const std::string uplinks : {"eno3", "none"}) {
            SCOPED_TRACE(uplinks + (active ? " active" : " inactive"));
            FakeHost host;
            std::filesystem::create_directories(host.file("/var/lib/quillmar"));
            std::filesystem::create_directories(host.file("/var/log"));
            test::FakeNm nm(host.runner);
            nm.add({.name = "Alpha", .uuid = "u-a", .type = "bridge", .device = "vswitch2"});
            nm.add({.name = "Alpha Uplink", .uuid = "u-up", .device = "eth2", .master = "vswitch2"});
            nm.add({.name = "veth-vswitch2-vswitch1", .uuid = "u-stored", .device = active ? "vvs2_vs1" : "",
                    .interface = "vvs2_vs1", .master = "vswitch2", .slave_type = "bridge"});
            nm.add({.name = "Other Port", .uuid = "u-other", .interface = "eth5", .master = "u-a"});
            host.write_file("/var/lib/quillmar/bridge_connections.json", R"({"vswitch1": ["vswitch2"]})");
            host.add_link("vvs2_vs1", "vswitch2");
            ASSERT_TRUE(configure_bridge_uplink(host.ctx, "Alpha", uplinks, false));
            EXPECT_TRUE(nm.has("u-stored"));
            EXPECT_FALSE(nm.has("u-up"));
            EXPECT_FALSE(nm.has("u-other"));
        }
    }
}

// A successful add that runs silent keeps nmcli's standard error to itself; a refused one shows
// it with the refusal, and a shown add (the bridge of `vswitch create` with an uplink) shows it.
TEST(AddOrReport, NmcliStandardErrorOnlyWithTheRefusalOrWhereTheAddIsShown) {
    struct Case {
        bool shown;
        int exit_code;
        std::string err;
    };
    const Argv add = {"nmcli", "connection", "add", "type", "bridge", "ifname", "vswitch1", "con-name", "Lab"};
    const Case cases[] = {
        {false, 0, ""},
        {true, 0, "Warning: There is another connection with the name 'Lab'.\n"},
        {false, 2, "[-] Failed to create bridge 'Lab': Error: bad.\n"},
        {true, 2, "[-] Failed to create bridge 'Lab': Error: bad.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.shown) + " " + std::to_string(c.exit_code));
        FakeHost host;
        Answer a = Answer::exit(c.exit_code, "out\n");
        a.err = c.exit_code == 0 ? "Warning: There is another connection with the name 'Lab'.\n" : "Error: bad.\n";
        host.runner.on(add, a);
        EXPECT_EQ(add_or_report(host.ctx, add, "bridge", "Lab", c.shown), c.exit_code == 0);
        EXPECT_EQ(host.err.str(), c.err);
        EXPECT_EQ(host.out.str(), c.shown ? "out\n" : "");
    }
}

// The commands' silent adds: the isolated bridge, the uplink and the bond's members.
TEST(AddOrReport, TheSilentAddsOfTheCommandsShowNoWarning) {
    const std::string warning = "Warning: There is another connection with the name 'x'.\n";
    auto warn_on_adds = [&](FakeHost& host) {
        Answer a = Answer::ok();
        a.err = warning;
        host.runner.on_prefix({"nmcli", "connection", "add"}, a);
    };
    {
        SCOPED_TRACE("isolated bridge");
        FakeHost host;
        std::filesystem::create_directories(host.file("/sys/class/net/vswitch0"));
        warn_on_adds(host);
        create_vswitch(host.ctx, "Storage", "none", false);
        EXPECT_THAT(host.out.str(), HasSubstr("Successfully created bridge connection"));
        EXPECT_EQ(host.err.str(), "");
    }
    {
        SCOPED_TRACE("direct uplink");
        FakeHost host;
        std::filesystem::create_directories(host.file("/var/lib/quillmar"));
        std::filesystem::create_directories(host.file("/var/log"));
        test::FakeNm nm(host.runner);
        nm.add({.name = "Alpha", .uuid = "u-a", .type = "bridge", .device = "vswitch2"});
        warn_on_adds(host);
        ASSERT_TRUE(configure_bridge_uplink(host.ctx, "Alpha", "eno3", false));
        EXPECT_THAT(host.out.str(), HasSubstr("as direct bridge uplink"));
        EXPECT_THAT(host.err.str(), Not(HasSubstr("Warning: There is another")));
    }
    {
        SCOPED_TRACE("bond and its members");
        FakeHost host;
        test::FakeNm nm(host.runner);
        warn_on_adds(host);
        auto table = HostProfiles::take(host.ctx);
        ASSERT_TRUE(table);
        EXPECT_TRUE(build_active_backup_bond(host.ctx, *table, {"u-a", "vswitch2", "Alpha"},
                                             {"bond0", "Alpha Uplink", "disabled", {"eno3", "eno4"}}));
        EXPECT_EQ(host.err.str(), "");
    }
}

// The restore does not add a backed-up port whose NIC another bridge or bond holds, by the
// rule of the uplink guard, judged after its removal: a holder the removal deleted holds
// nothing, even while the NIC is still on its device and NetworkManager has made a profile up
// for that device.
TEST(RestoreGuard, APortWhoseNicAnotherBridgeHoldsIsNotAdded) {
    struct Case {
        std::string what;
        std::string master;  // the backed-up port's master
        std::function<void(FakeHost&, test::FakeNm&)> host;
        std::string refusal;  // empty: the port is added
    };
    const Case cases[] = {
        {"the NIC is another bridge's uplink", "vswitch1",
         [](FakeHost& h, test::FakeNm& nm) {
             nm.add({.name = "Hl Uplink", .uuid = "u-hlu", .device = "eth2", .master = "vswitch2"});
             h.add_link("eth2", "vswitch2");
         },
         "eth2 is already a member of 'Hl'"},
        {"an inactive port of another bridge comes up on it", "u-hs",
         [](FakeHost&, test::FakeNm& nm) {
             nm.add({.name = "Hl Uplink", .uuid = "u-hlu", .interface = "eth2", .master = "u-hl"});
         },
         "eth2 is already a member of 'Hl'"},
        {"the NIC is on this bridge already", "u-hs",
         [](FakeHost& h, test::FakeNm& nm) {
             nm.add({.name = "eth2", .uuid = "u-e2", .device = "eth2", .master = "vswitch1"});
             h.add_link("eth2", "vswitch1");
         },
         ""},
        {"the holder is one the removal deleted", "vswitch1",
         [](FakeHost& h, test::FakeNm& nm) {
             nm.add({.name = "Hx", .uuid = "u-hx", .type = "bridge", .device = "vswitch3"});
             nm.add({.name = "Hx Uplink", .uuid = "u-hxu", .device = "eth2", .master = "vswitch3"});
             h.add_link("eth2", "vswitch3");
             ManagedResources tracked;
             tracked.vswitches = {"Hs", "Hl", "Hx"};
             tracked.created_at = "2024-01-01T00:00:00+00:00";
             h.write_file(kLedger, managed_resources_to_json(tracked));
             // NetworkManager lets eth2 go later, and meanwhile shows the bridge device it found.
             h.runner.while_running = [&nm](const Argv& argv) {
                 if (argv == Argv{"nmcli", "connection", "delete", "uuid", "u-hx"})
                     nm.add({.name = "vswitch3", .uuid = "u-gen", .type = "bridge", .device = "vswitch3",
                             .in_memory = true});
             };
         },
         ""},
        {"a master that names nothing there", "vswitch1",
         [](FakeHost&, test::FakeNm& nm) {
             nm.add({.name = "stale", .uuid = "u-s", .interface = "eth2", .master = "vswitch9"});
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        std::filesystem::create_directories(host.file("/sys/class/net"));
        test::FakeNm nm(host.runner);
        nm.add({.name = "Hs", .uuid = "u-hs", .type = "bridge", .device = "vswitch1"});
        nm.add({.name = "Hl", .uuid = "u-hl", .type = "bridge", .device = "vswitch2"});
        host.add_link("vswitch1");
        host.add_link("vswitch2");
        c.host(host, nm);

        ConnectionInfo port;
        port.name = "Hs Uplink";
        port.uuid = "u-old";
        port.type_ = "802-3-ethernet";
        port.interface_name = "eth2";
        port.master = c.master;
        port.slave_type = "bridge";
        port.autoconnect = true;
        NetworkConfig backup;
        backup.network_manager.connections = {port};
        ManagedResources ledger;
        ledger.vswitches = {"Hs", "Hl"};
        backup.managed_resources = ledger;

        auto done = restore_nm_connections(host.ctx, backup.network_manager.connections, BackupHolds::of(backup));
        ASSERT_TRUE(done) << done.error().message;
        const bool added = std::find(done->added.begin(), done->added.end(), "Hs Uplink") != done->added.end();
        bool add_ran = false;
        for (const auto& argv : host.runner.argvs())
            if (argv.size() > 2 && argv[1] == "connection" && argv[2] == "add") add_ran = true;
        if (c.refusal.empty()) {
            EXPECT_TRUE(added) << host.out.str();
            EXPECT_TRUE(add_ran);
            EXPECT_TRUE(done->held.empty());
            continue;
        }
        EXPECT_FALSE(added);
        EXPECT_FALSE(add_ran);
        EXPECT_THAT(host.out.str(), HasSubstr("  - Skipping 'Hs Uplink': " + c.refusal + "\n"));
        EXPECT_EQ(done->held, (std::map<std::string, std::string>{{"Hs Uplink", c.refusal}}));
        // The verdict names the port and its holder, and not as a profile that did not come back.
        const auto verdict = check_restored(host.ctx, backup, *done);
        EXPECT_THAT(verdict, testing::Contains("Port 'Hs Uplink' was not restored: " + c.refusal));
        EXPECT_THAT(verdict, Not(testing::Contains(HasSubstr("did not come back"))));
    }
}

}  // namespace
}  // namespace qm
