/*
 * Unit tests for creating a virtual switch: choosing a vswitchN device, adding or reusing a
 * NetworkManager bridge profile, bringing it up and, with an uplink, pinning the uplink's MAC on
 * the bridge and adding the uplink as an ethernet profile enslaved to it. Each test runs
 * create_vswitch against a FakeHost whose runner answers scripted nmcli and ip argvs; CreateHost
 * adds a fake sysfs net directory and helpers that script answers and filter recorded calls down
 * to changes. Results are judged from the recorded argvs and modes, printed output, the
 * managed-resources ledger, the master bridge list and stored MAC files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/parser.hpp"
#include "cmds/bridge/topology.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"

namespace qm {
namespace {

using std::chrono::milliseconds;
using test::Answer;
using test::Call;
using test::FakeHost;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Argv = std::vector<std::string>;

// Both eno1 and the new bridge report this MAC in the scripted answers, so each expected pin and
// live address change below uses it.
constexpr const char* kEno1Mac = "52:54:00:00:00:e1";

// Exact listing argvs the code issues: profile names with their devices, profiles with their type,
// and the device status table used for the existing-device checks.
const Argv kProfileLookup = {"nmcli", "-g", "NAME,DEVICE", "connection", "show"};
const Argv kBridgeProfiles = {"nmcli", "-t", "-f", "NAME,TYPE,DEVICE", "connection", "show"};
const Argv kDeviceStatus = {"nmcli", "device", "status"};
// The listing behind the lookup of the bridge's profile.
const Argv kBridgeProfileLookup = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};

// Expected argv for adding a bridge profile. The tests expect ipv4 'auto' only for device vswitch0
// and 'disabled' otherwise; this helper always sets IPv6 to ignore, forward delay 2 and
// autoconnect priority 600.
Argv add_bridge(const std::string& device, const std::string& name, const std::string& method) {
    return {"nmcli", "connection", "add", "type", "bridge", "ifname", device, "con-name", name,
            "forward-delay", "2", "ipv4.method", method, "ipv6.method", "ignore", "connection.autoconnect",
            "yes", "connection.autoconnect-priority", "600"};
}
// Expected argv that stores a MAC in a profile, which the tests name by label, device name or UUID
// depending on what the listing shows.
Argv pin(const std::string& profile, const std::string& mac) {
    return {"nmcli", "connection", "modify", profile, "bridge.mac-address", mac};
}
// The pinned MAC put on the running bridge right after the profile's (once a run).
Argv live(const std::string& device, const std::string& mac) { return {"ip", "link", "set", device, "address", mac}; }

// Treats any argv containing show, status or list as read-only, so 'ip link show' and 'nmcli
// connection show X' are filtered out while 'ip link set' stays among the changes.
bool is_listing(const Argv& argv) {
    for (const auto& word : argv)
        if (word == "show" || word == "status" || word == "list") return true;
    return false;
}

// Fresh fake host with an empty /sys/class/net, where the lowest free vswitch number is 1; tests
// that need isolated state per case build one of these instead of using the fixture.
struct CreateHost {
    FakeHost host;
    CreateHost() { std::filesystem::create_directories(host.file("/sys/class/net")); }

    // Each name becomes a directory in the fake sysfs, which is what the free-name search scans.
    void net_entries(const std::vector<std::string>& names) {
        for (const auto& n : names) std::filesystem::create_directories(host.file("/sys/class/net/" + n));
    }
    // Scripts nmcli device status with each name as a connected bridge; the device-name checks
    // read this table, not sysfs.
    void devices(const std::vector<std::string>& names) {
        std::string status = "DEVICE  TYPE  STATE  CONNECTION\n";
        for (const auto& n : names) status += n + "  bridge  connected  " + n + "\n";
        host.runner.on(kDeviceStatus, Answer::ok(status));
    }
    // Scripts 'ip link show' for one device with the given link/ether address, so MAC reads of
    // that device return it.
    void mac(const std::string& dev, const std::string& mac) {
        host.runner.on({"ip", "link", "show", dev},
                       Answer::ok("2: " + dev + ": <UP> mtu 1500\n    link/ether " + mac + " brd ff:ff:ff:ff:ff:ff\n"));
    }
    // The profile as the uplink change finds it once added.
    void bridge_profile(const std::string& name, const std::string& device) {
        host.runner.on({"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"}, Answer::ok(name + ":bridge\n"));
        host.runner.on({"nmcli", "-g", "connection.interface-name", "connection", "show", name},
                       Answer::ok(device + "\n"));
        // Exit 10 for the uplink profile's lookup makes it read as absent, so the uplink profile
        // gets added.
        host.runner.on({"nmcli", "connection", "show", name + " Uplink"}, Answer::exit(10));
    }
    // Each recorded argv that is not a listing, in call order.
    std::vector<Argv> changes() const {
        std::vector<Argv> v;
        for (const auto& argv : host.runner.argvs())
            if (!is_listing(argv)) v.push_back(argv);
        return v;
    }
    // Ledger text, or empty when the file was never written.
    std::string ledger() const { return host.read_file(kManagedResourcesPath).value_or(""); }
    // How often the bridge's profile was looked up.
    long lookups() const {
        const auto all = host.runner.argvs();
        return std::count(all.begin(), all.end(), kBridgeProfileLookup);
    }
};

// Fixture that is itself a CreateHost, for tests that need only one host.
struct Create : ::testing::Test, CreateHost {};

TEST_F(Create, IsolatedBridgeForEveryWayOfSayingNoUplink) {
    // Empty, None in either case and whitespace-only all mean no uplink. With vswitch0 and
    // vswitch1 present the new device is vswitch2; the ledger records the label, and no master
    // bridge file is written for a non-master.
    for (const std::string uplink : {"", "None", "NONE", " \t "}) {
        CreateHost t;
        t.net_entries({"vswitch0", "vswitch1"});
        create_vswitch(t.host.ctx, "Storage", uplink, false);
        EXPECT_EQ(t.host.runner.calls, (std::vector<Call>{
                                           {kBridgeProfileLookup, RunMode::QueryWithStderr},
                                           {kProfileLookup, RunMode::QueryWithStderr},
                                           {kBridgeProfiles, RunMode::QueryWithStderr},
                                           {add_bridge("vswitch2", "Storage", "disabled"), RunMode::ChangeWithStderr},
                                           // Listed again to find the bridge's UUID; this host
                                           // shows none, so it is brought up by name.
                                           {kBridgeProfileLookup, RunMode::QueryWithStderr},
                                           {{"nmcli", "connection", "up", "Storage"}, RunMode::Change},
                                       }))
            << "uplink '" << uplink << "'";
        EXPECT_EQ(t.host.out.str(),
                  "[+] Creating isolated bridge 'vswitch2' with label 'Storage' (no uplink)\n"
                  "[+] Successfully created bridge connection with ipv4.method=disabled\n"
                  "[+] Successfully brought up bridge connection\n");
        EXPECT_EQ(t.host.err.str(), "");
        EXPECT_THAT(t.ledger(), HasSubstr("\"Storage\""));
        EXPECT_FALSE(t.host.read_file(kMasterBridgesPath));
    }
}

TEST_F(Create, MasterWithoutUplinkIsAnInternalHub) {
    // A master with no uplink becomes an internal hub on vswitch1 of the empty sysfs; only the add
    // and the up are changes, and the device name, not the label, goes into the master bridge
    // list.
    create_vswitch(host.ctx, "Hub", "none", true);
    EXPECT_EQ(changes(), (std::vector<Argv>{add_bridge("vswitch1", "Hub", "disabled"),
                                            {"nmcli", "connection", "up", "Hub"}}));
    EXPECT_THAT(host.out.str(),
                HasSubstr("[+] Creating master bridge 'vswitch1' with label 'Hub' (no uplink, internal hub)\n"));
    EXPECT_EQ(load_master_bridges(host.ctx), MasterBridgeList{"vswitch1"});
    EXPECT_THAT(ledger(), HasSubstr("\"Hub\""));
}

TEST_F(Create, UplinkPinsTheFirstInterfaceMacThenChangesTheUplink) {
    net_entries({"vswitch0", "vswitch1"});
    mac("eno1", kEno1Mac);
    mac("vswitch2", kEno1Mac);
    bridge_profile("Storage", "vswitch2");

    create_vswitch(host.ctx, "Storage", "eno1", false);
    // Trace of the uplink path: the profile is pinned by its label right after the add and the
    // running bridge takes the MAC at once; the uplink profile is then added as slave of vswitch2,
    // the bridge is set to bring up slaves, both are brought up, and two later pins go to the
    // profile by device name, since the listing shows no UUID.
    EXPECT_EQ(changes(), (std::vector<Argv>{
                             add_bridge("vswitch2", "Storage", "disabled"),
                             pin("Storage", kEno1Mac),
                             live("vswitch2", kEno1Mac),
                             {"nmcli", "connection", "add", "type", "ethernet", "ifname", "eno1", "con-name",
                              "Storage Uplink", "master", "vswitch2", "connection.autoconnect", "yes"},
                             {"nmcli", "connection", "modify", "vswitch2", "connection.autoconnect-slaves", "1"},
                             {"nmcli", "connection", "up", "vswitch2"},
                             {"nmcli", "connection", "up", "Storage Uplink"},
                             pin("vswitch2", kEno1Mac),
                             pin("vswitch2", kEno1Mac),
                         }));
    // The profiles are listed three times for the whole run: for the uplink's checks before
    // anything is made, once the bridge is there, for the change of its uplink, and once the
    // uplink profile is there, to bring both up by UUID.
    EXPECT_EQ(lookups(), 3);
    EXPECT_THAT(host.runner.calls, Contains(Call{add_bridge("vswitch2", "Storage", "disabled"), RunMode::QueryWithStderr}));
    // Exactly one pause of one second in the whole run.
    EXPECT_EQ(host.sleeper.pauses, std::vector<milliseconds>{milliseconds(1000)});
    EXPECT_THAT(host.out.str(), ::testing::StartsWith(
                                    "[+] Creating bridge 'vswitch2' with label 'Storage' and uplink 'eno1'\n"
                                    "[+] Successfully created bridge connection with ipv4.method=disabled\n"
                                    "[+] Setting vswitch2 to use persistent MAC address: 52:54:00:00:00:e1\n"
                                    "[+] Stored original MAC address for vswitch2: 52:54:00:00:00:e1\n"
                                    "[+] Found bridge device: 'vswitch2'\n"
                                    "[+] Using original vswitch2 MAC address for stability\n"));
    EXPECT_THAT(host.out.str(), ::testing::EndsWith("[+] Enhanced MAC preservation for vswitch2 with uplink eno1\n"
                                                    "[+] Using original MAC for continuity: 52:54:00:00:00:e1\n"
                                                    "[+] Applying MAC preservation strategy: 52:54:00:00:00:e1\n"
                                                    "[+] Stored original MAC address for vswitch2: 52:54:00:00:00:e1\n"
                                                    "[+] Saved network identity for vswitch2\n"));
    // The uplink's MAC is stored in a file named after the bridge device.
    EXPECT_EQ(host.read_file("/var/lib/quillmar/vswitch2_original_mac"), kEno1Mac);
    EXPECT_THAT(ledger(), HasSubstr("\"Storage\""));
}

TEST_F(Create, UplinkTextIsPassedOnAsTyped) {
    mac("eno1", kEno1Mac);
    mac("vswitch1", kEno1Mac);
    bridge_profile("Storage", "vswitch1");
    // The uplink text keeps its spaces and commas in the opening message, and the first interface,
    // trimmed to eno1, is the one whose MAC is read.
    create_vswitch(host.ctx, "Storage", " eno1 , eno2 ", true);
    const std::string out = host.out.str();
    EXPECT_THAT(out, HasSubstr("[+] Creating master bridge 'vswitch1' with label 'Storage' and uplink ' eno1 , eno2 '\n"));
    EXPECT_THAT(out, HasSubstr("[+] Setting vswitch1 to use persistent MAC address: 52:54:00:00:00:e1\n"));
    EXPECT_THAT(out, HasSubstr("[+] Enhanced MAC preservation for vswitch1 with uplink eno1,eno2\n"));
    EXPECT_THAT(out, HasSubstr("[+] Enhanced MAC preservation for vswitch1 with uplink  eno1 , eno2 \n"));
    EXPECT_THAT(host.runner.argvs(), Contains(Argv{"ip", "link", "show", "eno1"}));
    EXPECT_EQ(load_master_bridges(host.ctx), MasterBridgeList{"vswitch1"});
}

TEST_F(Create, DeviceNameFromTheName) {
    struct Case {
        std::string name;
        std::vector<std::string> devices;
        std::string device;  // empty: refused
        std::string err;
    };
    // A name already in vswitchN form is used as the device, and both 'Network Management' and
    // 'Management Network' map to vswitch0. A device already in nmcli's status table is refused
    // with only the status listing run, no output and no ledger.
    const std::vector<Case> cases = {
        {"vswitch7", {"vswitch7"}, "", "[-] Bridge device 'vswitch7' already exists\n"},
        {"vswitch7", {"vswitch0"}, "vswitch7", ""},
        {"Network Management", {"vswitch0"}, "", "[-] Bridge device 'vswitch0' already exists\n"},
        {"Management Network", {"vswitch0"}, "", "[-] Bridge device 'vswitch0' already exists\n"},
        {"Network Management", {"vswitch1"}, "vswitch0", ""},
    };
    for (const auto& c : cases) {
        CreateHost t;
        t.devices(c.devices);
        create_vswitch(t.host.ctx, c.name, "", false);
        EXPECT_EQ(t.host.err.str(), c.err) << c.name;
        if (c.device.empty()) {
            EXPECT_EQ(t.host.runner.argvs(), std::vector<Argv>{kDeviceStatus});
            EXPECT_EQ(t.host.out.str(), "");
            EXPECT_FALSE(t.host.read_file(kManagedResourcesPath));
        } else {
            // Only the vswitch0 bridge is expected to get ipv4 'auto'.
            const std::string method = c.device == "vswitch0" ? "auto" : "disabled";
            EXPECT_THAT(t.changes(), Contains(add_bridge(c.device, c.name, method))) << c.name;
        }
    }
}

TEST(FindAvailableVswitchName, LowestFreeNumber) {
    struct Case {
        std::vector<std::string> entries;
        std::optional<std::string> want;
    };
    std::vector<std::string> all;
    for (int i = 1; i <= 99; ++i) all.push_back("vswitch" + std::to_string(i));
    // Free slots run from vswitch1 to vswitch99 and the lowest one is returned; vswitch0 takes no
    // slot. Per the cases, vswitch01 and vswitch+4 occupy 1 and 4, while vswitch-2, vswitch+,
    // 'vswitch 3' and the very long number leave 2 free, and all 99 taken gives no name.
    const std::vector<Case> cases = {
        {{"vswitch0", "vswitch1", "vswitch3", "vswitchX"}, "vswitch2"},
        {{"vswitch1", "vswitch2", "vswitch3", "vswitch+4", "eno1"}, "vswitch5"},
        {{"vswitch1", "vswitch-2", "vswitch4294967298", "vswitch+", "vswitch 3"}, "vswitch2"},
        {{"vswitch01"}, "vswitch2"},
        {{}, "vswitch1"},
        {all, std::nullopt},
    };
    for (const auto& c : cases) {
        CreateHost t;
        t.net_entries(c.entries);
        EXPECT_EQ(find_available_vswitch_name(t.host.ctx), c.want);
    }
    // Without /sys/class/net no name can be found, and create stops with a message before running
    // any command.
    FakeHost no_sysfs;
    EXPECT_EQ(find_available_vswitch_name(no_sysfs.ctx), std::nullopt);
    create_vswitch(no_sysfs.ctx, "Storage", "", false);
    EXPECT_EQ(no_sysfs.err.str(), "[-] Failed to auto-generate bridge name\n");
    EXPECT_EQ(no_sysfs.runner.calls, std::vector<Call>{});
}

TEST_F(Create, ProfileAlreadyOnTheDeviceIsModified) {
    struct Case {
        std::string listing;
        bool modified;
    };
    // The NAME:DEVICE listing must match the device exactly, so 'vswitch10' does not claim
    // vswitch1. In the second listing the name ' Old ' is trimmed and the first matching line wins
    // over 'New'; that profile is modified in Shown mode instead of a bridge being added.
    const std::vector<Case> cases = {
        {"Old:vswitch10\n", false},
        {"Other:eno1\n Old :vswitch1\nNew:vswitch1\n", true},
    };
    for (const auto& c : cases) {
        CreateHost t;
        t.host.runner.on(kProfileLookup, Answer::ok(c.listing));
        create_vswitch(t.host.ctx, "vswitch1", "", false);
        const Argv modify = {"nmcli", "connection", "modify", "Old", "ipv4.method", "disabled", "ipv6.method", "ignore"};
        if (c.modified) {
            EXPECT_THAT(t.host.runner.calls, Contains(Call{modify, RunMode::Shown}));
            EXPECT_THAT(t.changes(), Not(Contains(add_bridge("vswitch1", "vswitch1", "disabled"))));
            EXPECT_THAT(t.host.out.str(),
                        HasSubstr("[+] Connection 'Old' already exists for device 'vswitch1', modifying it\n"
                                  "[+] Successfully modified existing connection with ipv4.method=disabled\n"));
        } else {
            EXPECT_THAT(t.changes(), Contains(add_bridge("vswitch1", "vswitch1", "disabled")));
            EXPECT_THAT(t.changes(), Not(Contains(modify)));
        }
        // The ledger tracks the profile that stands for the bridge: the existing one keeps its name.
        EXPECT_THAT(t.ledger(), HasSubstr(c.modified ? "\"Old\"" : "\"vswitch1\""));
        EXPECT_THAT(t.ledger(), Not(HasSubstr(c.modified ? "\"vswitch1\"" : "\"Old\"")));
    }
}

TEST_F(Create, FailedStepsArePrintedAndTheCommandGoesOn) {
    // Exit codes show as raw wait statuses.
    host.runner.on(kProfileLookup, Answer::ok("Old:vswitch1\n"));
    host.runner.on({"nmcli", "connection", "modify", "Old", "ipv4.method", "disabled", "ipv6.method", "ignore"},
                   Answer::exit(1));
    host.runner.on({"nmcli", "connection", "up", "Old"}, Answer::exit(4));
    create_vswitch(host.ctx, "vswitch1", "", false);
    EXPECT_EQ(host.err.str(),
              "[-] Failed to modify existing connection: wait status 256\n"
              "[-] Failed to bring up bridge connection: wait status 1024\n");
    EXPECT_THAT(ledger(), HasSubstr("\"Old\""));
}

// A bridge nmcli would not add (it cannot be started, or refuses the add) leaves nothing behind:
// no ledger entry that a later cleanup would take for another profile of that name, no uplink,
// no MAC pin. nmcli's own complaint is shown.
TEST_F(Create, ABridgeThatIsNotAddedLeavesNothingBehind) {
    auto refused = Answer::exit(4);
    // nmcli's complaint travels in the answer's error text and is printed after the bridge's
    // label.
    refused.err = "Error: Failed to add 'Storage' connection: interface name is longer than 15 characters\n";
    // Checked both without and with an uplink: only the add appears among the changes, no MAC file
    // is stored and the ledger stays empty.
    for (const bool with_uplink : {false, true}) {
        SCOPED_TRACE(with_uplink);
        CreateHost t;
        t.mac("eno1", kEno1Mac);
        t.host.runner.on(add_bridge("vswitch1", "Storage", "disabled"), refused);
        create_vswitch(t.host.ctx, "Storage", with_uplink ? "eno1" : "none", false);
        EXPECT_EQ(t.host.err.str(), "[-] Failed to create bridge 'Storage': Error: Failed to add 'Storage' "
                                    "connection: interface name is longer than 15 characters\n");
        EXPECT_EQ(t.ledger(), "");
        EXPECT_EQ(t.changes(), std::vector<Argv>{add_bridge("vswitch1", "Storage", "disabled")});
        EXPECT_FALSE(t.host.read_file("/var/lib/quillmar/vswitch1_original_mac"));
    }

    CreateHost missing;
    // When nmcli cannot start, the first listing fails with the OS error, printed without the [-]
    // prefix, and nothing is tracked.
    missing.host.runner.missing("nmcli");
    create_vswitch(missing.host.ctx, "Storage", "", false);
    EXPECT_EQ(missing.host.err.str(), "Failed to list connections: No such file or directory (os error 2)\n");
    EXPECT_EQ(missing.ledger(), "");
}

// An uplink nmcli refuses is said the same way; the bridge, which was made, stays tracked, and
// nothing is brought up or pinned for an uplink that is not there.
TEST_F(Create, ARefusedUplinkIsSaidAndTheBridgeStaysTracked) {
    mac("eno1", kEno1Mac);
    bridge_profile("Storage", "vswitch1");
    auto refused = Answer::exit(4);
    refused.err = "Error: Failed to add 'Storage Uplink' connection: bad interface\n";
    // The uplink profile's add is refused with exit 4; its text is printed after the uplink's
    // profile name, and with nothing brought up there is no pause.
    host.runner.on({"nmcli", "connection", "add", "type", "ethernet", "ifname", "eno1", "con-name", "Storage Uplink",
                    "master", "vswitch1", "connection.autoconnect", "yes"},
                   refused);
    create_vswitch(host.ctx, "Storage", "eno1", false);
    EXPECT_EQ(host.err.str(),
              "[-] Failed to create uplink 'Storage Uplink': Error: Failed to add 'Storage Uplink' connection: bad "
              "interface\n");
    EXPECT_THAT(ledger(), HasSubstr("\"Storage\""));
    EXPECT_THAT(changes(), Not(Contains(Argv{"nmcli", "connection", "up", "Storage Uplink"})));
    EXPECT_EQ(host.sleeper.pauses, std::vector<milliseconds>{});
}

TEST_F(Create, StopsWhereTheUplinkChangeStops) {
    mac("eno1", kEno1Mac);
    bridge_profile("Storage", "vswitch1");
    // The bridge-profile listing cannot run; its error is printed and the run ends before the
    // pause and before the enhanced MAC preservation.
    host.runner.on(kBridgeProfileLookup, Answer::missing());
    create_vswitch(host.ctx, "Storage", "eno1", false);
    EXPECT_EQ(host.err.str(), "Failed to list connections: No such file or directory (os error 2)\n");
    EXPECT_EQ(host.sleeper.pauses, std::vector<milliseconds>{});
    EXPECT_THAT(host.out.str(), Not(HasSubstr("Enhanced MAC preservation")));
}

TEST_F(Create, CommandLineWarnsOfAMissingBaselineUnitAndCreatesAllTheSame) {
    // No unit directory below the root: the baseline unit cannot be written.
    auto parsed = cli::parse_command_line({"quillmar", "vswitch", "create", "--name", "vswitch3", "--uplink", "none"});
    ASSERT_TRUE(parsed.cli) << parsed.err;
    EXPECT_EQ(cli::dispatch_command(host.ctx, *parsed.cli), 0);
    EXPECT_EQ(host.err.str(), "[!] Warning: Failed to setup baseline service: No such file or directory (os error 2)\n");
    EXPECT_THAT(host.out.str(), ::testing::StartsWith("[+] Setting up baseline service for vswitch operation...\n"
                                                      "[+] Creating isolated bridge 'vswitch3'"));
    EXPECT_THAT(changes(), Contains(add_bridge("vswitch3", "vswitch3", "disabled")));
}

TEST_F(Create, FailedPreservationFallsBackToThePlainPinning) {
    // The bridge shows no MAC of its own and the uplink list names no single interface,
    // so only the MAC stored from the first uplink interface is left.
    mac("eno1", kEno1Mac);
    bridge_profile("Storage", "vswitch1");
    // An empty NAME,DEVICE,TYPE listing with two uplink interfaces: the fallback pins the MAC read
    // from eno1, which becomes the last change, and the address was set live only once, by the
    // first pin.
    host.runner.on({"nmcli", "-t", "-f", "NAME,DEVICE,TYPE", "connection", "show"}, Answer::ok(""));
    create_vswitch(host.ctx, "Storage", "eno1,eno2", false);
    EXPECT_THAT(host.out.str(), HasSubstr("[!] Warning: Enhanced MAC preservation failed, falling back to legacy "
                                          "method: No suitable MAC address found for preservation\n"
                                          "[+] Ensuring vswitch1 MAC address persistence: 52:54:00:00:00:e1\n"));
    auto all = changes();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back(), pin("vswitch1", kEno1Mac));
    // The running bridge took that MAC with the first pin.
    EXPECT_EQ(std::count(all.begin(), all.end(), live("vswitch1", kEno1Mac)), 1);
}

// Where the bridge's profile carries only its label, every pin goes to the profile's UUID, found
// in the listing after the add; the first one reaches the running bridge at once, which keeps it.
TEST_F(Create, PinsReachTheLabelledProfileAndTheRunningBridge) {
    net_entries({"vswitch0", "vswitch1"});
    mac("eno1", kEno1Mac);
    mac("vswitch2", kEno1Mac);
    bridge_profile("Storage", "vswitch2");
    // UUID u-st comes from this listing; the profile is then modified and brought up by 'uuid
    // u-st', and each pin uses it.
    host.runner.on({"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
                   Answer::ok("Storage:u-st:bridge:vswitch2\n"));

    create_vswitch(host.ctx, "Storage", "eno1", false);
    EXPECT_EQ(changes(), (std::vector<Argv>{
                             add_bridge("vswitch2", "Storage", "disabled"),
                             pin("u-st", kEno1Mac),
                             live("vswitch2", kEno1Mac),
                             {"nmcli", "connection", "add", "type", "ethernet", "ifname", "eno1", "con-name",
                              "Storage Uplink", "master", "vswitch2", "connection.autoconnect", "yes"},
                             {"nmcli", "connection", "modify", "u-st", "connection.autoconnect-slaves", "1"},
                             {"nmcli", "connection", "up", "uuid", "u-st"},
                             {"nmcli", "connection", "up", "Storage Uplink"},
                             pin("u-st", kEno1Mac),
                             pin("u-st", kEno1Mac),
                         }));
    EXPECT_EQ(lookups(), 3);
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Setting vswitch2 to use persistent MAC address: 52:54:00:00:00:e1\n"));
}

// A MAC the running bridge refused is put on it again by the next pin, and only then kept.
TEST_F(Create, APinTheBridgeRefusedIsMadeAgain) {
    net_entries({"vswitch0", "vswitch1"});
    mac("eno1", kEno1Mac);
    mac("vswitch2", kEno1Mac);
    bridge_profile("Storage", "vswitch2");
    // The first live address change fails with exit 2, the second succeeds.
    host.runner.on(live("vswitch2", kEno1Mac), {Answer::exit(2), Answer::ok()});

    create_vswitch(host.ctx, "Storage", "eno1", false);
    auto all = changes();
    // From the first pin by device name onward: pin, the repeated live set, pin; the failed first
    // set after the label pin makes two live sets in all.
    const std::vector<Argv> pins_and_sets(std::find(all.begin(), all.end(), pin("vswitch2", kEno1Mac)), all.end());
    EXPECT_EQ(pins_and_sets,
              (std::vector<Argv>{pin("vswitch2", kEno1Mac), live("vswitch2", kEno1Mac), pin("vswitch2", kEno1Mac)}));
    EXPECT_EQ(std::count(all.begin(), all.end(), live("vswitch2", kEno1Mac)), 2);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// An empty name would let nmcli name the profile itself while the ledger tracked "".
TEST(CreateGuard, AnEmptyNameIsRefused) {
    CreateHost t;
    // accept_vswitch_name returns false, prints the reason and runs no command.
    EXPECT_FALSE(accept_vswitch_name(t.host.ctx, ""));
    EXPECT_EQ(t.host.err.str(), "[-] Invalid name '': a virtual switch needs a name\n");
    EXPECT_TRUE(t.host.runner.calls.empty());
}

// `vswitch create` refuses an uplink another bridge holds before anything is made or tracked.
TEST(CreateGuard, AnUplinkAnotherBridgeHoldsIsRefusedBeforeTheBridgeIsMade) {
    CreateHost t;
    t.net_entries({"vswitch0", "vswitch1"});
    test::FakeNm nm(t.host.runner);
    // FakeNm holds a bridge profile Storage on vswitch1 and an uplink on eth2 enslaved to
    // vswitch1; the refusal names the owning profile's label, not its device.
    nm.add({.name = "Storage", .uuid = "u-st", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "Storage Uplink", .uuid = "u-su", .device = "eth2", .master = "vswitch1"});
    create_vswitch(t.host.ctx, "Thief", "eth2", false);
    EXPECT_EQ(t.host.err.str(),
              "Error: Cannot add interface 'eth2' to bridge 'Thief'. Already member of 'Storage'. Aborting.\n");
    EXPECT_EQ(t.host.out.str(), "");
    // Nothing was changed, printed to standard output or tracked.
    EXPECT_EQ(t.changes(), std::vector<Argv>{});
    EXPECT_EQ(t.ledger(), "");
}

}  // namespace
}  // namespace qm
