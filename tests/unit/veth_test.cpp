/*
 * Tests for joining one bridge to a master bridge with a veth pair, cutting those joins, isolating
 * or quarantining a bridge, restoring pairs from the stored join file and putting released ends
 * back on their bridge. Each test builds a FakeHost, scripts the answers of nmcli and ip through
 * its runner, lays out fake /sys/class/net entries and state files under the host's root, then
 * calls one entry point. It checks the printed lines, the exact commands with their run modes, the
 * sleeper's pauses and the two JSON files afterwards. Bridge names resolve through the scripted
 * device listing, or through a bridge profile name mapped to its interface.
 */
#include "cmds/bridge/veth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cmds/bridge/topology.hpp"
#include "support/fake_host.hpp"
#include "utils/managed_resources/managed_resources.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Call;
using test::FakeHost;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

// Join file: each key is a master bridge and its array lists the bridges joined to it, as the
// expectations on load_bridge_connections show.
constexpr const char* kJoins = "/var/lib/quillmar/bridge_connections.json";
// Ledger of resources the tool manages; the tests read its veth_pairs list and check that its
// other fields are written back unchanged.
constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
// Mode expected for the two `ip link set ... master` calls of a join, which capture stderr so that
// a refusal's text can be printed as an 'Error output' line.
constexpr RunMode kCaptured = RunMode::QueryWithStderr;

// Bridge devices that `nmcli device status` shows, so each resolves by its own name.
void bridges(FakeHost& host, const std::vector<std::string>& devices) {
    // Terse nmcli output is one NAME:TYPE pair per line; e.g. {"vswitch0"} gives
    // "vswitch0:bridge\n". The second join in the connect test scripts this again with vswitch4
    // added and resolves vswitch4 from the new listing.
    std::string listing;
    for (const auto& d : devices) listing += d + ":bridge\n";
    host.runner.on({"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"}, Answer::ok(listing));
}

// Interfaces the plain device listing shows.
void devices(FakeHost& host, const std::vector<std::string>& names) {
    // Tabular listing with a header row, then one veth row per name; restore reads this form to
    // see which veth ends exist, and the header alone means none do.
    std::string listing = "DEVICE      TYPE      STATE      CONNECTION\n";
    for (const auto& n : names) listing += n + "  veth  connected  --\n";
    host.runner.on({"nmcli", "device", "status"}, Answer::ok(listing));
}

// Mimics sysfs enslavement: /sys/class/net/<iface>/master is a relative symlink to ../<master>, so
// the master's name is the link target's last component. The interface's directory is made too,
// which is how other tests mark an interface as present without a master.
void enslaved(const FakeHost& host, const std::string& iface, const std::string& master) {
    const auto dir = host.file("/sys/class/net") / iface;
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("../" + master, dir / "master");
}

// A host on which the first join can install its boot units.
void with_unit_dir(const FakeHost& host) { std::filesystem::create_directories(host.file("/etc/systemd/system")); }

// Reads the ledger back through the real loader, so assertions see what was written to disk rather
// than any in-memory state.
std::vector<std::string> tracked_veths(const FakeHost& host) {
    auto ledger = load_managed_resources(host.ctx);
    return ledger.value.veth_pairs;
}

// Keeps whole calls, run mode included, for one program; argvs_of is used where only the arguments
// matter.
std::vector<Call> calls_of(const FakeHost& host, const std::string& program) {
    std::vector<Call> v;
    for (const auto& c : host.runner.calls)
        if (c.argv[0] == program) v.push_back(c);
    return v;
}

// Each 'vswitch' in a bridge name becomes 'vs'; the first interface is 'v' + bridge + '_' +
// master, the peer swaps the two, and the profile names use the full names, veth-<bridge>-<master>
// and the reverse. E.g. vswitch12 with br-lan gives vvs12_br-lan and vbr-lan_vs12.
TEST(VethNames, ShortNamesReplaceEveryVswitch) {
    struct Case {
        std::string bridge, master;
        VethPairNames names;
    };
    const Case cases[] = {
        {"vlan100br", "vswitch0", {"vvlan100br_vs0", "vvs0_vlan100br", "veth-vlan100br-vswitch0", "veth-vswitch0-vlan100br"}},
        {"vswitch1", "vswitch0", {"vvs1_vs0", "vvs0_vs1", "veth-vswitch1-vswitch0", "veth-vswitch0-vswitch1"}},
        {"vswitch12", "br-lan", {"vvs12_br-lan", "vbr-lan_vs12", "veth-vswitch12-br-lan", "veth-br-lan-vswitch12"}},
    };
    // Streaming the bridge name labels which case failed.
    for (const auto& c : cases) EXPECT_EQ(generate_veth_names(c.bridge, c.master), c.names) << c.bridge;
    // The two orders name the same interfaces with their roles swapped.
    EXPECT_EQ(generate_veth_names("vswitch0", "vswitch1").veth_name, generate_veth_names("vswitch1", "vswitch0").veth_peer);

    // Every occurrence is replaced left to right, so vswitchvswitch2 becomes vsvs2; the partial
    // 'vswitc' stays, the match is case-sensitive, and an empty name stays empty.
    EXPECT_EQ(shorten_vswitch_name("vswitchvswitch2"), "vsvs2");
    EXPECT_EQ(shorten_vswitch_name("my-vswitch-vswitc"), "my-vs-vswitc");
    EXPECT_EQ(shorten_vswitch_name("VSWITCH1"), "VSWITCH1");
    EXPECT_EQ(shorten_vswitch_name(""), "");
}

// ------------------------------------------------------------------ connect

TEST(VethConnect, JoinsAProfileNamedBridgeToAMasterAndRecordsTheDevices) {
    // The success path of a join, then a second join on the same host to show that the boot units
    // are installed once while both files accumulate.
    FakeHost host;
    with_unit_dir(host);
    // "Storage" is the profile of vswitch3; vswitch0 is found by its device.
    host.runner.on({"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"}, Answer::ok("Storage:bridge\n"));
    host.runner.on({"nmcli", "-g", "connection.interface-name", "connection", "show", "Storage"},
                   Answer::ok("vswitch3\n"));
    bridges(host, {"vswitch0", "vswitch3"});

    // Storage is the bridge and vswitch0 the master, so the bridge end is vvs3_vs0 and the master
    // end vvs0_vs3.
    connect_bridge_to_master(host.ctx, "Storage", "vswitch0");

    EXPECT_EQ(host.err.str(), "");
    // The two 'Allowing kernel' lines mark the two pauses: one after creating the pair and one
    // after the first end joins its bridge.
    EXPECT_EQ(host.out.str(),
              "[+] Connecting bridge 'Storage' to master 'vswitch0'\n"
              "[+] Allowing kernel to process veth pair creation...\n"
              "[+] Successfully added veth 'vvs3_vs0' to bridge 'vswitch3'\n"
              "[+] Allowing kernel to process first bridge attachment...\n"
              "[+] Successfully added veth 'vvs0_vs3' to master bridge 'vswitch0'\n"
              "[+] Creating systemd service for veth persistence...\n"
              "[+] Systemd service 'quillmar-veth-restore' created and enabled\n"
              "[+] Veth pairs will be automatically restored on boot\n"
              "[+] Creating systemd timer for periodic veth pair checking...\n"
              "[+] Systemd timer 'quillmar-veth-check' created and started\n"
              "[+] Veth pairs will be checked and restored every 3 minutes if needed\n"
              "[+] Successfully connected bridge 'Storage' to master 'vswitch0' with persistent veth pairs\n");
    // Order: create the pair, enslave the bridge end, enslave the master end, then bring both ends
    // up; only the two enslaving calls capture stderr.
    EXPECT_EQ(calls_of(host, "ip"),
              (std::vector<Call>{
                  {{"ip", "link", "add", "vvs3_vs0", "type", "veth", "peer", "name", "vvs0_vs3"}, RunMode::Change},
                  {{"ip", "link", "set", "vvs3_vs0", "master", "vswitch3"}, kCaptured},
                  {{"ip", "link", "set", "vvs0_vs3", "master", "vswitch0"}, kCaptured},
                  {{"ip", "link", "set", "vvs3_vs0", "up"}, RunMode::Change},
                  {{"ip", "link", "set", "vvs0_vs3", "up"}, RunMode::Change},
              }));
    // Both waits are 200ms and go through the fake sleeper, so the test itself never sleeps.
    EXPECT_EQ(host.sleeper.pauses, (std::vector<std::chrono::milliseconds>{200ms, 200ms}));
    // The join is recorded under the resolved device vswitch3, not under the profile name it was
    // given.
    EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch0", {"vswitch3"}}}));
    // Both ends are tracked, bridge end first.
    EXPECT_EQ(tracked_veths(host), (std::vector<std::string>{"vvs3_vs0", "vvs0_vs3"}));
    EXPECT_TRUE(std::filesystem::exists(host.file("/etc/systemd/system/quillmar-veth-restore.service")));

    // A second join finds the file and installs nothing more.
    host.out.str("");
    // Clearing the call log lets the next checks see only the second join's commands.
    host.runner.calls.clear();
    bridges(host, {"vswitch0", "vswitch3", "vswitch4"});
    connect_bridge_to_master(host.ctx, "vswitch4", "vswitch0");
    // No systemctl call at all: the service file from the first join is found, so neither the
    // service nor the timer is set up again.
    EXPECT_EQ(host.runner.argvs_of("systemctl"), Argvs{});
    // The new bridge is appended after vswitch3 under the same master key.
    EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch0", {"vswitch3", "vswitch4"}}}));
    EXPECT_EQ(tracked_veths(host), (std::vector<std::string>{"vvs3_vs0", "vvs0_vs3", "vvs4_vs0", "vvs0_vs4"}));
}

// Walks every point where a join can fail, in order; each case checks how far the commands got,
// that no final success line is printed and that neither state file nor systemd is touched.
TEST(VethConnect, StopsAtTheFirstFailureWithNothingRecorded) {
    struct Case {
        std::string what;
        std::vector<std::string> bridges;
        Argv failing;
        Answer answer;
        std::string err;
        // ip commands run before stopping; e.g. a refused bridge end stops after 2, the add and
        // that set.
        std::size_t ip_calls;
        // Pauses taken before stopping: one for each step reached after the pair was created.
        std::size_t pauses;
    };
    const Argv add = {"ip", "link", "add", "vvs1_vs0", "type", "veth", "peer", "name", "vvs0_vs1"};
    const Argv bridge_end = {"ip", "link", "set", "vvs1_vs0", "master", "vswitch1"};
    const Argv master_end = {"ip", "link", "set", "vvs0_vs1", "master", "vswitch0"};
    // Exit 2 with stderr text, so both the failure line and the 'Error output' line appear.
    Answer refused = Answer::exit(2);
    refused.err = "RTNETLINK answers: Operation not permitted\n";
    // A default answer with only a signal set: the process counts as killed, and its empty stderr
    // still gives an 'Error output' line with nothing after it.
    Answer killed;
    killed.signal = SIGKILL;
    // Unknown names stop before any ip call; Answer::missing models a program that cannot be
    // started, reported with the OS error text instead of an exit status. A failed add prints no
    // 'Error output' line, unlike the two enslaving failures.
    const Case cases[] = {
        {"bridge unknown", {"vswitch0"}, {}, Answer::ok(), "[-] Bridge 'vswitch1' not found\n", 0, 0},
        {"master unknown", {"vswitch1"}, {}, Answer::ok(), "[-] Master bridge 'vswitch0' not found\n", 0, 0},
        {"ip missing", {"vswitch0", "vswitch1"}, add, Answer::missing(),
         "[-] Failed to create veth pair: No such file or directory (os error 2)\n", 1, 0},
        {"pair exists", {"vswitch0", "vswitch1"}, add, Answer::exit(2),
         "[-] Veth creation failed with exit code: exit status: 2\n", 1, 0},
        {"bridge end refused", {"vswitch0", "vswitch1"}, bridge_end, refused,
         "[-] Failed to add veth 'vvs1_vs0' to bridge 'vswitch1' with exit code: exit status: 2\n"
         "[-] Error output: RTNETLINK answers: Operation not permitted\n\n",
         2, 1},
        {"bridge end not startable", {"vswitch0", "vswitch1"}, bridge_end, Answer::missing(),
         "[-] Failed to add veth 'vvs1_vs0' to bridge 'vswitch1': No such file or directory (os error 2)\n", 2, 1},
        {"master end killed", {"vswitch0", "vswitch1"}, master_end, killed,
         "[-] Failed to add veth 'vvs0_vs1' to master bridge 'vswitch0' with exit code: signal: 9 (SIGKILL)\n"
         "[-] Error output: \n",
         3, 2},
    };
    for (const auto& c : cases) {
        FakeHost host;
        with_unit_dir(host);
        bridges(host, c.bridges);
        // Cases without a failing argv leave every command at the runner's default success, so
        // only name resolution fails.
        if (!c.failing.empty()) host.runner.on(c.failing, c.answer);
        connect_bridge_to_master(host.ctx, "vswitch1", "vswitch0");
        EXPECT_EQ(host.err.str(), c.err) << c.what;
        EXPECT_EQ(host.runner.argvs_of("ip").size(), c.ip_calls) << c.what;
        EXPECT_EQ(host.sleeper.pauses.size(), c.pauses) << c.what;
        EXPECT_EQ(host.out.str().find("Successfully connected"), std::string::npos) << c.what;
        // Neither file exists afterwards, so a join that stopped part way leaves no record behind.
        EXPECT_FALSE(host.read_file(kJoins)) << c.what;
        EXPECT_FALSE(host.read_file(kLedger)) << c.what;
        EXPECT_EQ(host.runner.argvs_of("systemctl"), Argvs{}) << c.what;
    }
}

// ------------------------------------------------------------------ disconnect, isolate, quarantine

TEST(VethDisconnect, AFailedDeletionStillForgetsTheJoin) {
    FakeHost host;
    bridges(host, {"vswitch0", "vswitch1", "vswitch2"});
    // vswitch0 has two joins; only vswitch1's is cut, so vswitch2's entries show what must
    // survive.
    host.write_file(kJoins, R"({"vswitch0": ["vswitch1", "vswitch2"]})");
    host.write_file(kLedger, R"({"vswitches": ["Storage"], "vlan_bridges": [], "bonds": [],
        "veth_pairs": ["vvs1_vs0", "vvs0_vs1", "vvs2_vs0", "vvs0_vs2"], "created_at": "2026-01-01T00:00:00+00:00"})");
    // Only the bridge end is deleted with ip; deleting one end of a veth pair removes its peer in
    // the kernel, so no delete of vvs0_vs1 follows.
    host.runner.on({"ip", "link", "delete", "vvs1_vs0"}, Answer::exit(1));

    disconnect_bridge_from_master(host.ctx, "vswitch1", "vswitch0");

    // The failed deletion is printed but does not stop the command; the success line still follows
    // it.
    EXPECT_EQ(host.err.str(), "[-] Failed to remove veth interface with exit code: exit status: 1\n");
    EXPECT_EQ(host.out.str(),
              "[+] Disconnecting bridge 'vswitch1' from master 'vswitch0'\n"
              "[+] Successfully disconnected bridge 'vswitch1' from master 'vswitch0'\n");
    // Four resolution queries, three changes and four more queries make 11, so nothing else runs.
    EXPECT_EQ(host.runner.calls.size(), 11u);
    // Both nmcli profiles are deleted by their full names before the interface.
    const std::vector<Call> changes = {
        {{"nmcli", "connection", "delete", "veth-vswitch1-vswitch0"}, RunMode::Change},
        {{"nmcli", "connection", "delete", "veth-vswitch0-vswitch1"}, RunMode::Change},
        {{"ip", "link", "delete", "vvs1_vs0"}, RunMode::Change},
    };
    // After the two resolutions (two queries each), before the record's own resolutions.
    EXPECT_EQ(std::vector<Call>(host.runner.calls.begin() + 4, host.runner.calls.begin() + 7), changes);
    // The failed pair's names leave the ledger because the fake has no sysfs entry for vvs0_vs1,
    // so the pair counts as gone; the other join's names remain.
    EXPECT_EQ(tracked_veths(host), (std::vector<std::string>{"vvs2_vs0", "vvs0_vs2"}));
    // Other ledger fields are written back untouched.
    EXPECT_EQ(load_managed_resources(host.ctx).value.vswitches, std::vector<std::string>{"Storage"});
    EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch0", {"vswitch2"}}}));
}

TEST(VethDisconnect, AnUnknownNameStopsBeforeAnyChange) {
    FakeHost host;
    bridges(host, {"vswitch0"});
    host.write_file(kJoins, R"({"vswitch0": ["vswitch1"]})");
    // vswitch1 is in the join file but not in the device listing, so resolution fails before any
    // deletion and the join stays recorded.
    disconnect_bridge_from_master(host.ctx, "vswitch1", "vswitch0");
    EXPECT_EQ(host.err.str(), "[-] Bridge 'vswitch1' not found\n");
    EXPECT_EQ(host.out.str(), "[+] Disconnecting bridge 'vswitch1' from master 'vswitch0'\n");
    EXPECT_EQ(host.runner.argvs_of("ip"), Argvs{});
    EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch0", {"vswitch1"}}}));
}

TEST(VethIsolate, DisconnectsEveryBridgeOfTheLoadedListInOrder) {
    FakeHost host;
    bridges(host, {"vswitch0", "vswitch1", "vswitch2", "vswitch5", "vswitch6"});
    host.write_file(kJoins, R"({"vswitch5": ["vswitch6"], "vswitch0": ["vswitch1", "vswitch2"]})");

    // Quarantine wraps isolate, which disconnects each bridge joined to vswitch0 in the order the
    // file lists them; the join under vswitch5 is left alone.
    quarantine_bridge(host.ctx, "vswitch0");

    EXPECT_EQ(host.err.str(), "");
    EXPECT_EQ(host.out.str(),
              "[+] Quarantining bridge 'vswitch0'\n"
              "[+] Isolating bridge 'vswitch0'\n"
              "[+] Disconnecting bridge 'vswitch1' from master 'vswitch0'\n"
              "[+] Successfully disconnected bridge 'vswitch1' from master 'vswitch0'\n"
              "[+] Disconnecting bridge 'vswitch2' from master 'vswitch0'\n"
              "[+] Successfully disconnected bridge 'vswitch2' from master 'vswitch0'\n"
              "[+] Bridge 'vswitch0' is now isolated\n"
              "[+] Bridge 'vswitch0' is now quarantined\n");
    // One ip delete per join, each of the bridge end named from the joined bridge's side.
    EXPECT_EQ(host.runner.argvs_of("ip"),
              (Argvs{{"ip", "link", "delete", "vvs1_vs0"}, {"ip", "link", "delete", "vvs2_vs0"}}));
    // vswitch0's key goes once its list is empty.
    EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch5", {"vswitch6"}}}));
}

TEST(VethIsolate, AProfileNameCutsEveryJoinOfItsDeviceInBothRoles) {
    FakeHost host;
    // "Storage" is the profile of vswitch1: joined to vswitch0 and to vswitch3, master of vswitch4.
    host.runner.on({"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"}, Answer::ok("Storage:bridge\n"));
    host.runner.on({"nmcli", "-g", "connection.interface-name", "connection", "show", "Storage"},
                   Answer::ok("vswitch1\n"));
    // Every device named in the join file must resolve, or its disconnect would stop at 'not
    // found'.
    bridges(host, {"vswitch0", "vswitch1", "vswitch2", "vswitch3", "vswitch4"});
    // vswitch1 is the joined bridge under vswitch0 and vswitch3 and the master of vswitch4;
    // vswitch0's join of vswitch2 does not involve it.
    host.write_file(kJoins,
                    R"({"vswitch0": ["vswitch1", "vswitch2"], "vswitch1": ["vswitch4"], "vswitch3": ["vswitch1"]})");
    host.write_file(kLedger, R"({"vswitches": ["Storage"], "vlan_bridges": [], "bonds": [],
        "veth_pairs": ["vvs1_vs0", "vvs0_vs1", "vvs2_vs0", "vvs0_vs2", "vvs4_vs1", "vvs1_vs4", "vvs1_vs3",
        "vvs3_vs1"], "created_at": "2026-01-01T00:00:00+00:00"})");

    // Given the profile name, isolation works on the device it maps to, while the printed lines
    // keep the name given.
    quarantine_bridge(host.ctx, "Storage");

    EXPECT_EQ(host.err.str(), "");
    EXPECT_EQ(host.out.str(),
              "[+] Quarantining bridge 'Storage'\n"
              "[+] Isolating bridge 'Storage'\n"
              "[+] Disconnecting bridge 'vswitch1' from master 'vswitch0'\n"
              "[+] Successfully disconnected bridge 'vswitch1' from master 'vswitch0'\n"
              "[+] Disconnecting bridge 'vswitch4' from master 'vswitch1'\n"
              "[+] Successfully disconnected bridge 'vswitch4' from master 'vswitch1'\n"
              "[+] Disconnecting bridge 'vswitch1' from master 'vswitch3'\n"
              "[+] Successfully disconnected bridge 'vswitch1' from master 'vswitch3'\n"
              "[+] Bridge 'Storage' is now isolated\n"
              "[+] Bridge 'Storage' is now quarantined\n");
    // In the join where vswitch1 is master, the deleted end is vvs4_vs1, named from vswitch4's
    // side.
    EXPECT_EQ(host.runner.argvs_of("ip"), (Argvs{{"ip", "link", "delete", "vvs1_vs0"},
                                                 {"ip", "link", "delete", "vvs4_vs1"},
                                                 {"ip", "link", "delete", "vvs1_vs3"}}));
    // Only the join not involving vswitch1 is left.
    EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch0", {"vswitch2"}}}));
    // The three cut pairs lose both of their ledger names, since none has a sysfs entry in the
    // fake.
    EXPECT_EQ(tracked_veths(host), (std::vector<std::string>{"vvs2_vs0", "vvs0_vs2"}));
}

// Both entry points with an unresolvable name and with a bridge that resolves but has no joins;
// each must stop after its opening lines.
TEST(VethIsolate, AnUnknownNameOrABridgeWithoutJoinsIsSaidInPlaceOfTheSuccessLines) {
    struct Case {
        std::string name, err;
    };
    const Case cases[] = {
        {"Nowhere", "[-] Bridge 'Nowhere' not found\n"},
        {"vswitch7", "[-] Bridge 'vswitch7' has no joins\n"},
    };
    for (const auto& c : cases) {
        // false runs isolate_bridge directly, true runs it through quarantine_bridge.
        for (const bool quarantine : {false, true}) {
            FakeHost host;
            bridges(host, {"vswitch0", "vswitch1", "vswitch7"});
            host.write_file(kJoins, R"({"vswitch0": ["vswitch1"]})");
            if (quarantine)
                quarantine_bridge(host.ctx, c.name);
            else
                isolate_bridge(host.ctx, c.name);
            // Only opening lines print; quarantine adds its own line before isolate's.
            EXPECT_EQ(host.out.str(), (quarantine ? "[+] Quarantining bridge '" + c.name + "'\n" : std::string()) +
                                          "[+] Isolating bridge '" + c.name + "'\n")
                << c.name;
            EXPECT_EQ(host.err.str(), c.err) << c.name;
            EXPECT_EQ(host.runner.argvs_of("ip"), Argvs{}) << c.name;
            // Queries may run to resolve the name, but no call changes the host.
            for (const auto& call : host.runner.calls) EXPECT_NE(call.mode, RunMode::Change) << c.name;
            // The file is still byte for byte the text written above, so it was not rewritten in
            // another form.
            EXPECT_EQ(host.read_file(kJoins), R"({"vswitch0": ["vswitch1"]})") << c.name;
        }
    }
}

// ------------------------------------------------------------------ the one removal of joins

// Each caller keeps its own lines; whatever the deletion's outcome the join is forgotten, and its
// ends leave the ledger unless the pair is still on the host.
TEST(VethRemoveJoins, EachCallerKeepsItsLinesAndTheJoinIsForgottenWhateverTheOutcome) {
    using Lines = JoinRemoval::Lines;
    // Printed by the Delete style before the attempt, naming the join and both interfaces.
    const std::string opening = "[+] Deleting veth pair: vswitch1 <-> vswitch0 (interfaces: vvs1_vs0 <-> vvs0_vs1)\n";
    const std::string failed_exit = "  - Failed to delete veth pair: vvs1_vs0 <-> vvs0_vs1 (exit code: exit status: 1)\n";
    const std::string failed_start =
        "  - Failed to delete veth pair: vvs1_vs0 <-> vvs0_vs1 (error: No such file or directory (os error 2))\n";
    // Entry added to failures when the pair is still present after the deletion.
    const std::string still_there = "Failed to delete veth pair 'vvs1_vs0' <-> 'vvs0_vs1'";
    struct Case {
        Lines lines;
        Answer answer;
        bool on_host;  // the pair is still there after the deletion
        std::string out, err;
        // What remove_joins returns here: 1 when the pair is gone from the host, 0 when it is not,
        // whatever ip's exit status was.
        std::size_t gone;
    };
    // Three line styles: Delete prints an opening and an outcome to stdout, Disconnect prints only
    // failures to stderr, None prints nothing. A failed ip call with the pair gone still counts,
    // as the second row shows.
    const Case cases[] = {
        {Lines::Delete, Answer::ok(), false, opening + "  - Successfully deleted veth pair: vvs1_vs0 <-> vvs0_vs1\n", "", 1},
        {Lines::Delete, Answer::exit(1), false, opening + failed_exit, "", 1},
        {Lines::Delete, Answer::exit(1), true, opening + failed_exit, "", 0},
        {Lines::Delete, Answer::missing(), true, opening + failed_start, "", 0},
        {Lines::Disconnect, Answer::ok(), false, "", "", 1},
        {Lines::Disconnect, Answer::exit(1), true, "", "[-] Failed to remove veth interface with exit code: exit status: 1\n", 0},
        {Lines::Disconnect, Answer::missing(), false, "",
         "[-] Failed to remove veth interface: No such file or directory (os error 2)\n", 1},
        {Lines::None, Answer::exit(1), true, "", "", 0},
        {Lines::None, Answer::ok(), false, "", "", 1},
    };
    for (const auto& c : cases) {
        // Labels each row by its style's number and its expected text.
        const std::string label = std::to_string(static_cast<int>(c.lines)) + " " + c.out + c.err;
        FakeHost host;
        bridges(host, {"vswitch0", "vswitch1"});
        host.write_file(kJoins, R"({"vswitch0": ["vswitch1", "vswitch2"]})");
        // Both ends start in the ledger, so each row shows whether they were dropped or kept.
        track_managed_resource(host.ctx, "veth_pair", "vvs1_vs0");
        track_managed_resource(host.ctx, "veth_pair", "vvs0_vs1");
        // Creating the peer's sysfs directory is enough for the pair to be seen as still on the
        // host.
        if (c.on_host) std::filesystem::create_directories(host.file("/sys/class/net/vvs0_vs1"));
        host.runner.on({"ip", "link", "delete", "vvs1_vs0"}, c.answer);

        std::vector<std::string> failures;
        // A single join given as (bridge, master); failures collects the pairs that survived.
        EXPECT_EQ(remove_joins(host.ctx, {{"vswitch1", "vswitch0"}}, {.lines = c.lines}, failures), c.gone) << label;

        EXPECT_EQ(host.out.str(), c.out) << label;
        EXPECT_EQ(host.err.str(), c.err) << label;
        EXPECT_EQ(failures, c.on_host ? std::vector<std::string>{still_there} : std::vector<std::string>{}) << label;
        // The join is forgotten in every row, while vswitch2's join stays.
        EXPECT_EQ(load_bridge_connections(host.ctx), (BridgeConnectionMap{{"vswitch0", {"vswitch2"}}})) << label;
        const std::vector<std::string> tracked =
            c.on_host ? std::vector<std::string>{"vvs1_vs0", "vvs0_vs1"} : std::vector<std::string>{};
        EXPECT_EQ(tracked_veths(host), tracked) << label;
        const Argvs argvs = host.runner.argvs();
        // Guards the slice below against a short call list.
        ASSERT_GE(argvs.size(), 3u) << label;
        EXPECT_EQ(Argvs(argvs.begin(), argvs.begin() + 3),
                  (Argvs{{"nmcli", "connection", "delete", "veth-vswitch1-vswitch0"},
                         {"nmcli", "connection", "delete", "veth-vswitch0-vswitch1"},
                         {"ip", "link", "delete", "vvs1_vs0"}}))
            << label;
    }
}

// `vswitch delete`'s opening line tells each join from the deleted bridge's side.
TEST(VethRemoveJoins, TheFoundLinesNameTheJoinFromTheDevicesSide) {
    FakeHost host;
    bridges(host, {"vswitch0", "vswitch1", "vswitch2"});
    host.write_file(kJoins, R"({"vswitch0": ["vswitch1"], "vswitch1": ["vswitch2"]})");
    std::vector<std::string> failures;
    // joins_of_device collects vswitch1's joins in both roles: as the bridge under vswitch0 and as
    // the master of vswitch2.
    const auto joins = joins_of_device(load_bridge_connections(host.ctx), "vswitch1");
    // found_from names the side the lines speak from; with Lines::None only these Found lines
    // print.
    EXPECT_EQ(remove_joins(host.ctx, joins, {.lines = JoinRemoval::Lines::None, .found_from = "vswitch1"}, failures),
              2u);
    // Where found_from is the joined bridge the line reads 'connected to master', where it is the
    // master it reads 'master relationship', with the other bridge after the arrow either way.
    EXPECT_EQ(host.out.str(),
              "[+] Found connection: vswitch1 -> vswitch0 (connected to master)\n"
              "[+] Found connection: vswitch1 -> vswitch2 (master relationship)\n");
    // Both keys empty out, leaving an empty map.
    EXPECT_EQ(load_bridge_connections(host.ctx), BridgeConnectionMap{});
}


TEST(VethRestore, CorrectFixedAndCreatedPairsAndTheirCount) {
    FakeHost host;
    bridges(host, {"vswitch0", "vswitch1", "vswitch2", "vswitch3", "vswitch9"});
    host.write_file(kJoins, R"({"vswitch0": ["vswitch1", "vswitch2", "vswitch3"]})");
    // Kept as text to prove below that restore leaves the ledger as it was.
    const std::string ledger_before = R"({"vswitches":[],"vlan_bridges":[],"veth_pairs":[],"created_at":"x"})";
    host.write_file(kLedger, ledger_before);
    // vswitch1's pair is right; vswitch2's bridge end sits in vswitch9; vswitch3's pair is gone
    // but for its master's end.
    devices(host, {"vvs1_vs0", "vvs0_vs1", "vvs2_vs0", "vvs0_vs2", "vvs0_vs3"});
    enslaved(host, "vvs1_vs0", "vswitch1");
    enslaved(host, "vvs0_vs1", "vswitch0");
    // The wrong master that makes this pair need fixing.
    enslaved(host, "vvs2_vs0", "vswitch9");
    enslaved(host, "vvs0_vs2", "vswitch0");

    restore_veth_pairs(host.ctx);

    EXPECT_EQ(host.err.str(), "");
    // The count of 2 covers the fixed pair and the created one; the pair already correct is
    // skipped and not counted.
    EXPECT_EQ(host.out.str(),
              "[+] Restoring veth pairs from stored bridge connections...\n"
              "[+] Restoring veth pair between 'vswitch1' and 'vswitch0'\n"
              "[+] Veth pair 'vvs1_vs0' <-> 'vvs0_vs1' already exists with correct masters, skipping\n"
              "[+] Restoring veth pair between 'vswitch2' and 'vswitch0'\n"
              "[+] Veth pair 'vvs2_vs0' <-> 'vvs0_vs2' exists but has incorrect masters, fixing...\n"
              "[+] Fixed master for 'vvs2_vs0' -> 'vswitch2'\n"
              "[+] Restoring veth pair between 'vswitch3' and 'vswitch0'\n"
              "[+] Successfully added veth 'vvs3_vs0' to bridge 'vswitch3'\n"
              "[+] Successfully added veth 'vvs0_vs3' to master bridge 'vswitch0'\n"
              "[+] Successfully restored veth pair 'vvs3_vs0' <-> 'vvs0_vs3'\n"
              "[+] Successfully restored 2 veth pairs\n");
    // The fix sets only the wrong end's master; the missing pair is rebuilt with the same sequence
    // a join uses.
    EXPECT_EQ(calls_of(host, "ip"),
              (std::vector<Call>{
                  {{"ip", "link", "set", "vvs2_vs0", "master", "vswitch2"}, RunMode::Change},
                  {{"ip", "link", "add", "vvs3_vs0", "type", "veth", "peer", "name", "vvs0_vs3"}, RunMode::Change},
                  {{"ip", "link", "set", "vvs3_vs0", "master", "vswitch3"}, kCaptured},
                  {{"ip", "link", "set", "vvs0_vs3", "master", "vswitch0"}, kCaptured},
                  {{"ip", "link", "set", "vvs3_vs0", "up"}, RunMode::Change},
                  {{"ip", "link", "set", "vvs0_vs3", "up"}, RunMode::Change},
              }));
    // The profile activations are started, not waited for; nothing else but queries.
    std::vector<Call> nmcli_changes;
    // Keeps every nmcli call not made as a plain query.
    for (const auto& c : calls_of(host, "nmcli"))
        if (c.mode != RunMode::Query) nmcli_changes.push_back(c);
    // Both profiles of the rebuilt pair are brought up in Detached mode, one per direction.
    EXPECT_EQ(nmcli_changes, (std::vector<Call>{{{"nmcli", "connection", "up", "veth-vswitch3-vswitch0"}, RunMode::Detached},
                                                {{"nmcli", "connection", "up", "veth-vswitch0-vswitch3"}, RunMode::Detached}}));
    // Unlike a join, restore takes no pauses between steps.
    EXPECT_TRUE(host.sleeper.pauses.empty());
    // Only the host changes.
    EXPECT_EQ(host.read_file(kJoins), R"({"vswitch0": ["vswitch1", "vswitch2", "vswitch3"]})");
    // The ledger text is unchanged, so restored interfaces are not tracked again.
    EXPECT_EQ(host.read_file(kLedger), ledger_before);
}

TEST(VethRestore, AFixThatFailsIsNotCounted) {
    FakeHost host;
    bridges(host, {"vswitch0", "vswitch1"});
    host.write_file(kJoins, R"({"vswitch0": ["vswitch1"]})");
    devices(host, {"vvs1_vs0", "vvs0_vs1"});
    enslaved(host, "vvs0_vs1", "vswitch7");  // and the bridge end in no bridge at all
    // The master end's fix fails with exit 2.
    host.runner.on({"ip", "link", "set", "vvs0_vs1", "master", "vswitch0"}, Answer::exit(2));

    restore_veth_pairs(host.ctx);

    // Both ends are wrong, so both get a set-master call, bridge end first; the first succeeds and
    // is printed as fixed.
    EXPECT_EQ(host.runner.argvs_of("ip"), (Argvs{{"ip", "link", "set", "vvs1_vs0", "master", "vswitch1"},
                                                 {"ip", "link", "set", "vvs0_vs1", "master", "vswitch0"}}));
    EXPECT_EQ(host.err.str(), "[-] Failed to set master for 'vvs0_vs1'\n");
    // With one end's fix failed the pair is not counted, so the closing line says no pairs needed
    // restoring instead of giving a count.
    EXPECT_EQ(host.out.str(),
              "[+] Restoring veth pairs from stored bridge connections...\n"
              "[+] Restoring veth pair between 'vswitch1' and 'vswitch0'\n"
              "[+] Veth pair 'vvs1_vs0' <-> 'vvs0_vs1' exists but has incorrect masters, fixing...\n"
              "[+] Fixed master for 'vvs1_vs0' -> 'vswitch1'\n"
              "[+] No veth pairs needed to be restored\n");
}

TEST(VethRestore, SkipsWhatCannotBeResolvedOrCreatedAndGoesOn) {
    FakeHost host;
    bridges(host, {"vswitch0", "vswitch1", "vswitch2"});
    // A key and a member absent from the bridge listing are skipped with their own messages;
    // vswitch2 is listed twice, so restore visits it twice.
    host.write_file(kJoins, R"({"gone": ["vswitch1"], "vswitch0": ["lost", "vswitch1", "vswitch2", "vswitch2"]})");
    // Creation of vswitch1's pair fails, so that join stops after the add.
    host.runner.on({"ip", "link", "add", "vvs1_vs0", "type", "veth", "peer", "name", "vvs0_vs1"}, Answer::exit(2));
    // Two visits find no pair; the third, of the join recorded twice, finds the pair the
    // second one made.
    const std::string header = "DEVICE  TYPE  STATE  CONNECTION\n";
    // The listed answers are served one per `nmcli device status` call in turn; 'gone' and 'lost'
    // are skipped before any such call, so the three answers go to the three remaining visits.
    host.runner.on({"nmcli", "device", "status"},
                   {Answer::ok(header), Answer::ok(header),
                    Answer::ok(header + "vvs2_vs0  veth  connected  --\nvvs0_vs2  veth  connected  --\n")});
    enslaved(host, "vvs2_vs0", "vswitch2");
    enslaved(host, "vvs0_vs2", "vswitch0");

    restore_veth_pairs(host.ctx);

    // 'gone' is reported as a master and 'lost' as a bridge, matching the side of each join that
    // failed to resolve.
    EXPECT_EQ(host.err.str(),
              "[-] Master bridge 'gone' not found, skipping\n"
              "[-] Bridge 'lost' not found, skipping\n"
              "[-] Veth creation failed with exit code: exit status: 2\n");
    EXPECT_EQ(host.out.str(),
              "[+] Restoring veth pairs from stored bridge connections...\n"
              "[+] Restoring veth pair between 'vswitch1' and 'gone'\n"
              "[+] Restoring veth pair between 'lost' and 'vswitch0'\n"
              "[+] Restoring veth pair between 'vswitch1' and 'vswitch0'\n"
              "[+] Restoring veth pair between 'vswitch2' and 'vswitch0'\n"
              "[+] Successfully added veth 'vvs2_vs0' to bridge 'vswitch2'\n"
              "[+] Successfully added veth 'vvs0_vs2' to master bridge 'vswitch0'\n"
              "[+] Successfully restored veth pair 'vvs2_vs0' <-> 'vvs0_vs2'\n"
              "[+] Restoring veth pair between 'vswitch2' and 'vswitch0'\n"
              "[+] Veth pair 'vvs2_vs0' <-> 'vvs0_vs2' already exists with correct masters, skipping\n"
              "[+] Successfully restored 1 veth pairs\n");
    // The failed creation went no further.
    EXPECT_EQ(host.runner.argvs_of("ip").size(), 1u + 5u);
}

TEST(VethRestore, NothingRecordedNothingDone) {
    // A missing file, an empty object and unparsable text all read as no joins, and the unparsable
    // one prints no error.
    for (const char* file : {"", "{}", "not json"}) {
        FakeHost host;
        if (*file) host.write_file(kJoins, file);
        restore_veth_pairs(host.ctx);
        EXPECT_EQ(host.out.str(),
                  "[+] Restoring veth pairs from stored bridge connections...\n"
                  "[+] No bridge connections found to restore\n");
        EXPECT_EQ(host.err.str(), "");
        // Not even name queries run when there is nothing to restore.
        EXPECT_EQ(host.runner.calls, std::vector<Call>{});
    }
}

// vswitch1 is joined to vswitch2 and is the master of vswitch3; vswitch4 and vswitch5 are
// joined too, but not to vswitch1.
TEST(VethPutBack, OnlyTheReleasedEndsOfTheBridgesOwnJoinsArePutBack) {
    FakeHost host;
    // vswitch1 is master of vswitch3 and vswitch6 and is joined under vswitch2; vswitch5's join
    // does not involve it.
    host.write_file(kJoins, R"({"vswitch1": ["vswitch3", "vswitch6"], "vswitch2": ["vswitch1"], "vswitch5": ["vswitch4"]})");
    // A directory without a master link: the end exists but sits in no bridge.
    std::filesystem::create_directories(host.file("/sys/class/net") / "vvs1_vs2");  // released
    enslaved(host, "vvs1_vs3", "vswitch1");                                          // in place
    // Present and released too, but belongs to a join without vswitch1, so it must be left.
    std::filesystem::create_directories(host.file("/sys/class/net") / "vvs4_vs5");  // not its join
    // vvs1_vs6 is gone: the boot-time restore makes it.

    put_joins_back_on_bridge(host.ctx, "vswitch1");

    // Only vswitch1's own ends are considered, vvs1_vs2, vvs1_vs3 and vvs1_vs6, and only the
    // released one gets a command, with no nmcli lookups at all.
    EXPECT_EQ(host.runner.calls, (std::vector<Call>{{{"ip", "link", "set", "vvs1_vs2", "master", "vswitch1"}, RunMode::Change}}));
    EXPECT_EQ(host.out.str(), "[+] Put veth end 'vvs1_vs2' back on bridge 'vswitch1'\n");
    EXPECT_EQ(host.err.str(), "");
}

TEST(VethPutBack, AFailedPutIsSaidAndTheRestGoOn) {
    FakeHost host;
    host.write_file(kJoins, R"({"vswitch0": ["vswitch1", "vswitch2"]})");
    std::filesystem::create_directories(host.file("/sys/class/net") / "vvs0_vs1");
    std::filesystem::create_directories(host.file("/sys/class/net") / "vvs0_vs2");
    // The first end's put fails with exit 2.
    host.runner.on({"ip", "link", "set", "vvs0_vs1", "master", "vswitch0"}, Answer::exit(2));

    put_joins_back_on_bridge(host.ctx, "vswitch0");

    // The failure goes to stderr and the next end is still put back.
    EXPECT_EQ(host.err.str(), "[-] Failed to put veth end 'vvs0_vs1' back on bridge 'vswitch0'\n");
    EXPECT_EQ(host.out.str(), "[+] Put veth end 'vvs0_vs2' back on bridge 'vswitch0'\n");
}

TEST(VethPutBack, NoJoinsNothingDone) {
    FakeHost host;
    // Without a join file nothing runs and nothing prints.
    put_joins_back_on_bridge(host.ctx, "vswitch0");
    EXPECT_TRUE(host.runner.calls.empty());
    EXPECT_EQ(host.out.str() + host.err.str(), "");
}

}  // namespace
}  // namespace qm
