/*
 * Tests the change of a bridge's uplink against a fake host whose runner records every command and
 * a fake NetworkManager that answers for the profiles each test seeds. Each test adds bridges,
 * ports, bonds, links and files, calls the change through `configure_bridge_uplink`,
 * `change_bridge_uplink` or the command line, and then compares what was recorded: the
 * host-changing commands in order (listing calls filtered out), stdout and stderr, the sleeper's
 * pauses, and the files left behind (control file, event log, master-bridge list,
 * managed-resources ledger, network identity). The argv builders below spell the exact commands
 * the change is expected to run, so a change to argument order or wording must be mirrored there.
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
#include "utils/text.hpp"

namespace qm {
namespace {

using std::chrono::milliseconds;
using test::Answer;
using test::batched_read;
using test::kBatchFields;
using test::FakeHost;
using ::testing::HasSubstr;
using ::testing::Not;
using Argv = std::vector<std::string>;
using Pauses = std::vector<milliseconds>;

// The MAC every `bridge()` device reports through `ip link show`; with no stored original MAC the
// change falls back to this current one, so `pin` and `live` expect it back.
constexpr const char* kMac = "52:54:00:00:00:02";

// Calls that read the host rather than change it.
bool is_listing(const Argv& argv) {
    // Any argv with one of these words counts as a read, which drops `ip link show`, `nmcli ...
    // connection show` and `virsh list`; `systemctl is-enabled` has none of them and so stays
    // among the changes.
    for (const auto& word : argv)
        if (word == "show" || word == "status" || word == "list") return true;
    return false;
}

// The recorded commands in call order, less every read, so expectations list only what touched the
// host.
std::vector<Argv> changes(const FakeHost& host) {
    std::vector<Argv> v;
    for (const auto& argv : host.runner.argvs())
        if (!is_listing(argv)) v.push_back(argv);
    return v;
}

// Messages of the event log, without their time stamps.
std::vector<std::string> log_messages(const FakeHost& host) {
    // Each log line is taken to carry a bracketed stamp ending in "] "; the message is whatever
    // follows it.
    std::vector<std::string> v;
    auto text = host.read_file("/var/log/quillmar.log");
    // No log file at all gives an empty list, which is what a case that logs nothing expects.
    if (!text) return v;
    for (const auto& line : split_lines(*text)) v.push_back(line.substr(line.find("] ") + 2));
    return v;
}

// Deletion is expected by UUID, so two profiles with the same name cannot be confused.
Argv del(const std::string& uuid) { return {"nmcli", "connection", "delete", "uuid", uuid}; }
// `up` activates by whatever word is given, name or bare UUID; `up_uuid` adds the `uuid` keyword.
Argv up(const std::string& name) { return {"nmcli", "connection", "up", name}; }
Argv up_uuid(const std::string& uuid) { return {"nmcli", "connection", "up", "uuid", uuid}; }
// Writes the MAC into the bridge profile so it survives a reactivation; `live` then sets it on the
// running device.
Argv pin(const std::string& profile) { return {"nmcli", "connection", "modify", profile, "bridge.mac-address", kMac}; }
// The pinned MAC put on the running bridge right after the profile's.
Argv live(const std::string& device) { return {"ip", "link", "set", device, "address", kMac}; }
// The ethernet port profile of a single-interface uplink, named after the bridge profile and
// enslaved to the bridge device, set to come up by itself.
Argv direct(const std::string& ifname, const std::string& profile, const std::string& device) {
    return {"nmcli", "connection", "add", "type", "ethernet", "ifname", ifname, "con-name", profile,
            "master", device, "connection.autoconnect", "yes"};
}
// The tests pass the bridge profile's UUID here, not its device.
Argv autoconnect_slaves(const std::string& device) {
    return {"nmcli", "connection", "modify", device, "connection.autoconnect-slaves", "1"};
}

// A host with the state and log directories in place, NetworkManager's profiles behind the fake
// runner, and ways to script the rest.
struct UplinkHost {
    // The runner and its recorded calls live here; `nm` answers nmcli through the same runner, so
    // it must be built after `host`.
    FakeHost host;
    test::FakeNm nm{host.runner};
    // The change writes its state under /var/lib/quillmar and its log under /var/log; both must
    // exist first.
    UplinkHost() {
        std::filesystem::create_directories(host.file("/var/lib/quillmar"));
        std::filesystem::create_directories(host.file("/var/log"));
    }

    // A bridge profile on a device, with its IPv4 method, and the device's MAC.
    void bridge(const std::string& profile, const std::string& device, const std::string& uuid = "u-br",
                const std::string& method = "manual") {
        // The IPv4 method is kept as a profile setting so `-g ipv4.method` reads it back; the
        // default "manual" is what the output expects as preserved.
        nm.add({.name = profile, .uuid = uuid, .type = "bridge", .device = device, .settings = {{"ipv4.method", method}}});
        // The `link/ether` line is where the current MAC is read from.
        host.runner.on({"ip", "link", "show", device},
                       Answer::ok("5: " + device + ": <UP> mtu 1500\n    link/ether " + kMac + " brd ff:ff:ff:ff:ff:ff\n"));
    }
    // Makes /sys/class/net/<name>/device a link into a PCI device path, the way the kernel shows a
    // physical interface.
    void physical(const std::string& name, const std::string& pci) {
        auto dir = host.file("/sys/class/net/" + name);
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink("../../../devices/pci0000:00/" + pci, dir / "device");
    }
    // `master` asks for the bridge to be marked as a master bridge as well.
    Status change(const std::string& name, const std::string& uplinks, bool master = false) {
        return configure_bridge_uplink(host.ctx, name, uplinks, master);
    }
};

// Lets TEST_F bodies call `bridge`, `nm` and `change` directly; loops build their own `UplinkHost`
// so each case starts empty.
struct Uplink : ::testing::Test, UplinkHost {};

// The old uplink and every other port of the bridge go by UUID; a profile named like the new
// uplink interface is reused.
TEST_F(Uplink, DirectUplinkReplacesTheProfilesEnslavedToTheBridge) {
    // The old uplink names the bridge by device, the vlan port by UUID; "Wired" has no master and
    // must survive.
    bridge("Storage", "vswitch2", "u-st");
    nm.add({.name = "Old Uplink", .uuid = "u-old", .device = "eno9", .master = "vswitch2"});
    nm.add({.name = "eno1", .uuid = "u-e1", .master = "u-st"});
    nm.add({.name = "Old Vlan", .uuid = "u-ov", .type = "vlan", .master = "u-st"});
    nm.add({.name = "Wired", .uuid = "u-w", .device = "enp3s0"});

    // The surrounding spaces show that the uplink list is trimmed.
    ASSERT_TRUE(change("Storage", " eno1 "));
    // Every port is deleted before the new port is added; the bridge comes up by UUID before its
    // uplink, and the MAC is pinned only after both are up.
    EXPECT_EQ(changes(host), (std::vector<Argv>{
                                 del("u-old"),
                                 del("u-ov"),
                                 direct("eno1", "Storage Uplink", "vswitch2"),
                                 autoconnect_slaves("u-st"),
                                 up_uuid("u-st"),
                                 up("Storage Uplink"),
                                 pin("u-st"),
                                 live("vswitch2"),
                             }));
    // The warning comes from the absence of a stored identity; the last two lines show one being
    // stored by this run.
    EXPECT_EQ(host.out.str(),
              "[+] Found bridge device: 'vswitch2'\n"
              "[!] Warning: No original MAC address found for vswitch2, using current MAC\n"
              "[+] Preserving existing IPv4 method for vswitch2: manual\n"
              "[+] Configuring 'eno1' as direct bridge uplink\n"
              "[+] Enhanced MAC preservation for vswitch2 with uplink eno1\n"
              "[+] Using original MAC for continuity: 52:54:00:00:00:02\n"
              "[+] Applying MAC preservation strategy: 52:54:00:00:00:02\n"
              "[+] Stored original MAC address for vswitch2: 52:54:00:00:00:02\n"
              "[+] Saved network identity for vswitch2\n");
    EXPECT_EQ(host.err.str(), "");
    // A direct uplink needs no waits, unlike the bond paths below.
    EXPECT_EQ(host.sleeper.pauses, Pauses{});
    // The add must be run in the mode that keeps its stderr for the error message.
    EXPECT_THAT(host.runner.calls, ::testing::Contains(test::Call{direct("eno1", "Storage Uplink", "vswitch2"),
                                                                  RunMode::ChangeWithStderr}));
    // "Storage Uplink" is absent because the fake does not make profiles on `add`; "eno1", whose
    // master is the bridge's UUID, was not deleted.
    EXPECT_EQ(nm.names(), (Argv{"Storage", "eno1", "Wired"}));
    // Every profile's master was read in one call, by UUID, and none on its own.
    std::vector<Argv> reads;
    for (const auto& argv : host.runner.argvs()) {
        // A batched read: terse output, the settings columns, then `uuid X` pairs.
        if (argv.size() > 6 && argv[1] == "-t" && argv[6] == "uuid") reads.push_back(argv);
        // The bridge's own questions by name (its interface, its IPv4 method) and the uplink's type
        // stay; by UUID only the MAC address of an inactive profile bound to no interface, which
        // may claim the new uplink by it.
        if (argv[1] == "-g" && argv[2] != "802-3-ethernet.mac-address") EXPECT_NE(argv[5], "uuid") << join(argv, " ");
    }
    // One batched read covers every profile, and the old uplink appears in it once, not once per
    // lookup.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(std::count(reads.front().begin(), reads.front().end(), "u-old"), 1);
}

// What NetworkManager made up in memory for a port it did not make, a join's veth end or a
// machine's tap, is that port's hold on the bridge: no uplink change deletes it, and the join's
// end is on the bridge afterwards on every path.
TEST(UplinkPaths, NoChangeTakesAJoinsEndOrATapOffTheBridge) {
    // One pass each for a direct uplink, a two-interface bond, no uplink and an existing bond
    // profile.
    for (const std::string uplinks : {"eno3", "eno3,eno4", "none", "Trunk"}) {
        SCOPED_TRACE(uplinks);
        UplinkHost t;
        t.bridge("Alpha", "vswitch2", "u-a");
        t.nm.add({.name = "Alpha Uplink", .uuid = "u-up", .device = "eth2", .master = "u-a"});
        // In-memory profiles stand for ports NetworkManager made up itself; their masters name the
        // bridge by UUID, like the real uplink's.
        t.nm.add({.name = "vvs2_vs1", .uuid = "u-end", .device = "vvs2_vs1", .master = "u-a", .in_memory = true});
        t.nm.add({.name = "vnet0", .uuid = "u-tap", .type = "tun", .device = "vnet0", .master = "u-a",
                  .in_memory = true});
        t.nm.add({.name = "Trunk", .uuid = "u-tr", .type = "bond", .interface = "bond4"});
        // Records vswitch1 joined to vswitch2, so the end vvs2_vs1 belongs to this bridge even
        // though the bridge is the value, not the key.
        t.host.write_file("/var/lib/quillmar/bridge_connections.json", R"({"vswitch1": ["vswitch2"]})");
        // A link with no master: the end exists but is off the bridge when the change starts.
        t.host.add_link("vvs2_vs1");
        // Every activation of the bridge lets the end go.
        t.host.runner.while_running = [&](const Argv& argv) {
            // Each activation of the bridge's UUID takes the end off again, as NetworkManager
            // does.
            if (argv == up_uuid("u-a")) t.host.add_link("vvs2_vs1");
        };
        ASSERT_TRUE(t.change("Alpha", uplinks));
        EXPECT_TRUE(t.nm.has("u-end"));
        EXPECT_TRUE(t.nm.has("u-tap"));
        // The real uplink still goes; only the made-up profiles are spared.
        EXPECT_FALSE(t.nm.has("u-up"));
        t.host.add_link("vvs2_vs1", "vswitch2");
        // Even with profiles sharing a device name, every deletion is by UUID.
        for (const auto& argv : t.host.runner.argvs())
            if (argv.size() > 2 && argv[2] == "delete") EXPECT_EQ(argv[3], "uuid");
    }
}

// Bringing the bridge up again releases its joins' ends; the change puts them back after it.
TEST_F(Uplink, TheJoinsEndsGoBackOnTheReactivatedBridge) {
    bridge("Storage", "vswitch2", "u-st");
    // Here the bridge is the key; the end's name is built from both sides either way.
    host.write_file("/var/lib/quillmar/bridge_connections.json", R"({"vswitch2": ["vswitch1"]})");
    host.add_link("vvs2_vs1", "vswitch2");
    host.runner.while_running = [&](const Argv& argv) {
        // Detaching the end on activation means only a step after `up` can leave it on the bridge.
        if (argv == up_uuid("u-st")) host.add_link("vvs2_vs1");
    };

    ASSERT_TRUE(change("Storage", "eno1"));
    const auto calls = host.runner.argvs();
    // The re-attach is searched for only from the activation onward, so one made before it would
    // not satisfy the test.
    const auto activation = std::find(calls.begin(), calls.end(), up_uuid("u-st"));
    ASSERT_NE(activation, calls.end());
    EXPECT_NE(std::find(activation, calls.end(), Argv{"ip", "link", "set", "vvs2_vs1", "master", "vswitch2"}),
              calls.end());
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Put veth end 'vvs2_vs1' back on bridge 'vswitch2'\n"));
}

// NetworkManager resolves a port's master only as an interface or a profile's UUID: a port that
// names the bridge by its profile name is no port of it, and one of another bridge stays too. A
// port on a bond device goes with the bond profile named after that device; the master of each
// is read before anything is deleted.
TEST_F(Uplink, OnlyPortsNamingTheBridgeByItsDeviceOrUuidGoWithTheOldUplink) {
    bridge("Lab", "vswitch5", "u-lab");
    nm.add({.name = "Other", .uuid = "u-oth", .type = "bridge", .device = "vswitch6"});
    nm.add({.name = "Lab Port", .uuid = "u-p", .device = "eth2", .master = "u-lab"});
    // Names the bridge by profile name, which NetworkManager would not resolve, so it must stay.
    nm.add({.name = "By Name", .uuid = "u-n", .device = "eth4", .master = "Lab"});
    nm.add({.name = "Elsewhere", .uuid = "u-e", .device = "eth7", .master = "u-oth"});
    // A bond port by device; the profile named "bond1" below has no master and goes only because
    // its name is this bond's device.
    nm.add({.name = "Lab Bond", .uuid = "u-lb", .type = "bond", .device = "bond1", .master = "vswitch5"});
    nm.add({.name = "bond1", .uuid = "u-b1", .type = "bond"});

    ASSERT_TRUE(change("Lab", "eth3,eth5"));
    auto deletions = changes(host);
    // Keeps just the deletions, so the added profiles and activations do not matter here.
    std::erase_if(deletions, [](const Argv& a) { return a.size() < 3 || a[2] != "delete"; });
    // Order follows the profiles' order in the fake, with the bond's device-named profile right
    // after the bond.
    EXPECT_EQ(deletions, (std::vector<Argv>{del("u-p"), del("u-lb"), del("u-b1")}));
    EXPECT_EQ(nm.names(), (Argv{"Lab", "Other", "By Name", "Elsewhere"}));
    EXPECT_EQ(host.err.str(), "");
}

// "none" in any case, or nothing, is no uplink, as for `vswitch create`: the old uplink and
// every other port go, and no profile is made.
TEST_F(Uplink, NoneRemovesTheOldUplinkAndMakesNoNewOne) {
    // Upper case, padding and the empty string are all read as no uplink.
    for (const std::string none : {"none", "NONE", " None ", ""}) {
        SCOPED_TRACE("'" + none + "'");
        UplinkHost t;
        t.bridge("Lab", "vswitch5", "u-lab");
        t.nm.add({.name = "Lab Uplink", .uuid = "u-up", .device = "eth1", .master = "vswitch5"});
        t.nm.add({.name = "Lab Port", .uuid = "u-p", .device = "eth2", .master = "u-lab"});
        t.nm.add({.name = "Wired", .uuid = "u-w", .device = "enp3s0"});
        ASSERT_TRUE(t.change("Lab", none));
        // Only deletions: no add, no activation and no MAC pinning.
        EXPECT_EQ(changes(t.host), (std::vector<Argv>{del("u-up"), del("u-p")}));
        // The output stops at the removal notice; the IPv4 method and MAC steps never run.
        EXPECT_EQ(t.host.out.str(),
                  "[+] Found bridge device: 'vswitch5'\n"
                  "[!] Warning: No original MAC address found for vswitch5, using current MAC\n"
                  "[+] Removing the uplink of 'vswitch5': no uplink\n");
        EXPECT_EQ(t.host.err.str(), "");
    }
}

TEST_F(Uplink, TwoInterfacesMakeAnActiveBackupBondOnAFreeName) {
    // The "auto" method is what the bond profile inherits below.
    bridge("Management Network", "vswitch0", "u-mn", "auto");
    // bond0 is held by an existing profile, so the next free name, bond1, is used.
    nm.add({.name = "Old", .uuid = "u-old", .type = "bond", .device = "bond0"});
    // An existing profile named like a member is deleted before the member profile of the same
    // name is added.
    nm.add({.name = "eno2", .uuid = "u-e2", .device = "eno2"});
    physical("eno1", "0000:00:19.0");
    physical("eno2", "0000:02:00.0");
    physical("eno3", "0000:03:00.0");

    ASSERT_TRUE(change("Management Network", "eno2, eno3"));
    const Argv member2 = {"nmcli", "connection", "add", "type", "ethernet", "ifname", "eno2",
                          "con-name", "eno2", "master", "bond1", "slave-type", "bond"};
    const Argv member3 = {"nmcli", "connection", "add", "type", "ethernet", "ifname", "eno3",
                          "con-name", "eno3", "master", "bond1", "slave-type", "bond"};
    // The bond is built and brought up with its members before it is made a bridge port; only then
    // do the bridge, the uplink, the pin and the live MAC follow.
    EXPECT_EQ(changes(host),
              (std::vector<Argv>{
                  {"nmcli", "connection", "add", "type", "bond", "ifname", "bond1", "con-name", "Management Uplink",
                   "mode", "active-backup", "bond.options", "mode=active-backup,miimon=100", "connection.autoconnect",
                   "yes", "connection.autoconnect-slaves", "1"},
                  {"nmcli", "connection", "mod", "Management Uplink", "ipv4.method", "auto", "ipv6.method", "ignore"},
                  del("u-e2"),
                  member2,
                  member3,
                  up("bond1"),
                  up("eno2"),
                  up("eno3"),
                  {"nmcli", "connection", "mod", "Management Uplink", "connection.master", "vswitch0",
                   "connection.slave-type", "bridge"},
                  up_uuid("u-mn"),
                  up("Management Uplink"),
                  pin("u-mn"),
                  live("vswitch0"),
              }));
    // Three waits, in the order of the three "Allowing NetworkManager" lines below.
    EXPECT_EQ(host.sleeper.pauses, (Pauses{milliseconds(300), milliseconds(500), milliseconds(300)}));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Creating bond1 with: eno2,eno3\n"
                                          "[+] Allowing NetworkManager to process bond creation...\n"
                                          "[+] Allowing NetworkManager to process slave connections...\n"
                                          "[+] Allowing NetworkManager to process bond activation...\n"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Enhanced MAC preservation for vswitch0 with uplink eno2,eno3\n"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Control file created: quillmar is managing network configuration\n"));
    // The control file holds nothing; only its presence counts.
    EXPECT_EQ(host.read_file("/var/lib/quillmar/control-file"), "");
    // The uplink list is logged as a quoted array, one entry per interface.
    EXPECT_EQ(log_messages(host), (std::vector<std::string>{
                                      "Control file created: quillmar is managing network configuration",
                                      R"(vswitch0 change: uplink changed to ["eno2", "eno3"])",
                                  }));
}

// The bridge's bond uplink: the first bond profile whose own master setting names the bridge
// (nmcli's listing has no master column), whatever its name. Its members name it by its
// interface or its UUID; a profile that names its profile name is no member.
struct BondToSingle : Uplink, ::testing::WithParamInterface<std::string> {};

// Run with a spaced and an unspaced bond name, to show the bond is found by its master setting,
// not its name.
TEST_P(BondToSingle, CleansUpTheBondAndItsMembers) {
    const std::string bond = GetParam();
    bridge("Storage", "vswitch2", "u-st");
    // A bond of another bridge, listed first, must not be taken for this bridge's.
    nm.add({.name = "Spare Bond", .uuid = "u-sp", .type = "bond", .master = "vswitch9"});
    nm.add({.name = bond, .uuid = "u-bond", .type = "bond", .device = "bond0", .master = "vswitch2"});
    // One member names the bond by device, the other (402) by UUID; "Wired" names it by profile
    // name and is no member.
    nm.add({.name = "eno1", .uuid = "u-e1", .device = "eno1", .master = "bond0", .slave_type = "bond"});
    nm.add({.name = "Wired", .uuid = "u-w", .device = "enp3s0", .master = bond});
    nm.add({.name = "eno2", .uuid = "u-e2", .master = "u-bond", .slave_type = "bond"});
    // Only the removed bond's entry may leave the ledger; the other tracked bond's must stay.
    track_managed_resource(host.ctx, "bond", bond);
    track_managed_resource(host.ctx, "bond", "Other Bond");

    ASSERT_TRUE(change("Storage", "eno3"));
    // Members are deleted before the bond itself, then the direct uplink is made as usual.
    EXPECT_EQ(changes(host), (std::vector<Argv>{
                                 del("u-e1"),
                                 del("u-e2"),
                                 del("u-bond"),
                                 direct("eno3", "Storage Uplink", "vswitch2"),
                                 autoconnect_slaves("u-st"),
                                 up_uuid("u-st"),
                                 up("Storage Uplink"),
                                 pin("u-st"),
                                 live("vswitch2"),
                             }));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Found existing bond uplink: " + bond + "\n"
                                          "[+] Changing from bond '" + bond + "' to single interface 'eno3'\n"
                                          "[+] Cleaning up bond '" + bond + "' and its slaves...\n"
                                          "[+] Bond device name: bond0\n"
                                          "[+] Found 2 slave connections to clean up\n"
                                          "  - Deleting slave connection: eno1\n"
                                          "  - Deleting slave connection: eno2\n"
                                          "  - Deleting bond connection: " + bond + "\n"
                                          "[+] Preserving existing IPv4 method for vswitch2: manual\n"
                                          "[+] Configuring 'eno3' as direct bridge uplink\n"));
    // No call asks nmcli for a MASTER field; the master comes from each profile's settings.
    for (const auto& argv : host.runner.argvs())
        for (const auto& word : argv) EXPECT_EQ(word.find("MASTER"), std::string::npos) << join(argv, " ");
    auto ledger = host.read_file(kManagedResourcesPath);
    ASSERT_TRUE(ledger);
    EXPECT_THAT(*ledger, Not(HasSubstr(bond)));
    EXPECT_THAT(*ledger, HasSubstr("Other Bond"));
}

INSTANTIATE_TEST_SUITE_P(Named, BondToSingle, ::testing::Values("Uplink Bond", "bond-a"));

// The table's read of settings that cannot start, or that nmcli ends with an error, stops the
// change before anything is changed, with the reason.
TEST_F(Uplink, SettingsThatCannotBeReadStopTheChangeBeforeAnyChange) {
    // `said` is the reason as printed, without the trailing newline of nmcli's stderr.
    struct Case {
        const char* what;
        Answer answer;
        std::string said;
    };
    Answer stopped = Answer::exit(8);
    stopped.err = "Error: NetworkManager is not running.\n";
    const std::vector<Case> cases{
        {"cannot start", Answer::missing(), "No such file or directory (os error 2)"},
        {"exits 8", stopped, "Error: NetworkManager is not running."},
    };
    for (const auto& c : cases) {
        FakeHost host;
        test::FakeNm nm(host.runner);
        nm.add({.name = "Storage", .uuid = "u-st", .type = "bridge", .device = "vswitch2"});
        nm.add({.name = "Uplink Bond", .uuid = "u-bond", .type = "bond", .master = "vswitch2"});
        nm.add({.name = "eno1", .uuid = "u-e1", .master = "u-bond"});
        // The prefix catches every batched read, whatever UUIDs follow.
        host.runner.on_prefix({"nmcli", "-t", "-f", kBatchFields}, c.answer);
        auto r = change_bridge_uplink(host.ctx, "Storage", "eno3", false);
        // A stop is an outcome, not an error: the result holds `Stopped`.
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(*r, UplinkOutcome::Stopped) << c.what;
        EXPECT_EQ(host.err.str(), "Failed to list connections: " + c.said + "\n") << c.what;
        // Nothing has been run beyond reads, and the fake's three profiles are untouched.
        EXPECT_EQ(changes(host), std::vector<Argv>{}) << c.what;
        EXPECT_EQ(nm.profiles.size(), 3u) << c.what;
    }
}

TEST_F(Uplink, BondWithoutDeviceNameTakesNoUnrelatedProfileForAMember) {
    bridge("Storage", "vswitch2", "u-st");
    // A bond with no device gives members nothing to match by device; the two masterless profiles
    // must not be taken for members.
    nm.add({.name = "Uplink Bond", .uuid = "u-bond", .type = "bond", .master = "vswitch2"});
    nm.add({.name = "Wired", .uuid = "u-w"});
    nm.add({.name = "Home", .uuid = "u-h"});
    ASSERT_TRUE(change("Storage", "eno3"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Found 0 slave connections to clean up\n"));
    // Only the bond itself is deleted.
    EXPECT_EQ(nm.deleted, Argv{"Uplink Bond"});
}

TEST_F(Uplink, ExistingBondProfileBecomesTheUplinkItself) {
    bridge("Storage", "vswitch2", "u-st");
    // The bridge's current uplink, found by the bridge's UUID, is removed before the bond takes
    // its place.
    nm.add({.name = "Storage Uplink", .uuid = "u-up", .device = "eth9", .master = "u-st"});
    nm.add({.name = "Trunk", .uuid = "u-tr", .type = "bond", .interface = "bond4"});
    const Argv enslave = {"nmcli", "connection", "modify", "Trunk", "master", "vswitch2", "slave-type", "bridge"};

    // Even with `master` set, this path marks nothing (495) and does no MAC work.
    ASSERT_TRUE(change("Storage", "Trunk", /*master=*/true));
    // The bridge comes up by bare UUID before the bond is enslaved, then the bond is brought up.
    EXPECT_EQ(changes(host), (std::vector<Argv>{del("u-up"), up("u-st"), enslave, up("Trunk")}));
    EXPECT_THAT(host.runner.calls, ::testing::Contains(test::Call{enslave, RunMode::ChangeWithStderr}));
    // Two waits: after the bridge's activation and after the bond's modification.
    EXPECT_EQ(host.sleeper.pauses, (Pauses{milliseconds(500), milliseconds(300)}));
    EXPECT_EQ(host.out.str(),
              "[+] Found bridge device: 'vswitch2'\n"
              "[!] Warning: No original MAC address found for vswitch2, using current MAC\n"
              "[+] Configuring existing bond 'Trunk' as bridge uplink\n"
              "[+] Allowing NetworkManager to process bridge state changes...\n"
              "[+] Successfully configured bond 'Trunk' as bridge uplink\n"
              "[+] Allowing NetworkManager to process bond modification...\n");
    // No master mark, no MAC work: the bond keeps its own set-up.
    EXPECT_FALSE(host.read_file(kMasterBridgesPath));
    EXPECT_FALSE(host.read_file("/var/lib/quillmar/vswitch2_network_identity.json"));
}

TEST_F(Uplink, ExistingBondThatRefusesTheBridgeShowsNmcliError) {
    bridge("Storage", "vswitch2");
    nm.add({.name = "Trunk", .uuid = "u-tr", .type = "bond", .interface = "bond4"});
    // The enslaving modify fails with an nmcli error.
    host.runner.on({"nmcli", "connection", "modify", "Trunk", "master", "vswitch2", "slave-type", "bridge"},
                   [] {
                       auto a = Answer::exit(1);
                       a.err = "Error: nope.\n";
                       return a;
                   }());
    ASSERT_TRUE(change("Storage", "Trunk"));
    // nmcli's stderr is shown as it came, its own newline included, hence the blank line at the
    // end.
    EXPECT_EQ(host.err.str(), "[-] Failed to configure bond 'Trunk' as bridge uplink\n[-] Error: Error: nope.\n\n");
    EXPECT_THAT(changes(host), Not(::testing::Contains(up("Trunk"))));
    // Only the first wait happens; the bond is not brought up after the failure.
    EXPECT_EQ(host.sleeper.pauses, Pauses{milliseconds(500)});
}

TEST_F(Uplink, ManagementBridgeRecordsWhetherItLeftTheBaselineUplink) {
    // `log` is the whole expected event log; an empty list means no log file.
    struct Case {
        std::string profile, device, uplink;
        bool control_file_before, control_file_after;
        std::vector<std::string> log;
    };
    // The management bridge is recognised by profile name "Management Network" or by device or
    // profile name vswitch0; the log always names it vswitch0, even on vswitch5. eno1 is the
    // baseline uplink in these cases; leaving it for eno2 creates the control file, and the
    // backslash and quote in the last uplink are escaped in the logged array. "Storage" is no
    // management bridge and leaves neither file nor log.
    const std::vector<Case> cases = {
        {"Management Network", "vswitch0", "eno1", true, true,
         {"vswitch0 change: returning to baseline uplink eno1 (keeping control file)"}},
        {"Management Network", "vswitch0", "eno1", false, false,
         {"vswitch0 change: returning to baseline uplink eno1 (keeping control file)"}},
        {"vswitch0", "vswitch0", "eno2", false, true,
         {"Control file created: quillmar is managing network configuration",
          R"(vswitch0 change: uplink changed to ["eno2"])"}},
        {"Management Network", "vswitch5", "eno2", false, true,
         {"Control file created: quillmar is managing network configuration",
          R"(vswitch0 change: uplink changed to ["eno2"])"}},
        {"vswitch0", "vswitch0", "eno2,a\"b\\c", false, true,
         {"Control file created: quillmar is managing network configuration",
          R"(vswitch0 change: uplink changed to ["eno2", "a\"b\\c"])"}},
        {"Storage", "vswitch2", "eno2", false, false, {}},
    };
    for (const auto& c : cases) {
        UplinkHost t;
        t.bridge(c.profile, c.device);
        t.physical("eno2", "0000:02:00.0");
        t.physical("eno1", "0000:00:19.0");
        if (c.control_file_before) t.host.write_file("/var/lib/quillmar/control-file", "");
        ASSERT_TRUE(t.change(c.profile, c.uplink));
        EXPECT_EQ(t.host.read_file("/var/lib/quillmar/control-file").has_value(), c.control_file_after)
            << c.profile << " " << c.uplink;
        EXPECT_EQ(log_messages(t.host), c.log) << c.profile << " " << c.uplink;
        // The creation notice is printed only when the file did not exist before and does now.
        EXPECT_EQ(t.host.out.str().find("[+] Control file created") != std::string::npos,
                  !c.control_file_before && c.control_file_after);
    }
}

TEST_F(Uplink, ControlFileFailureIsAWarningAndTheChangeIsStillLogged) {
    bridge("Management Network", "vswitch0");
    // A directory where the file should be: the rename over it fails.
    std::filesystem::create_directories(host.file("/var/lib/quillmar/control-file"));
    ASSERT_TRUE(change("Management Network", "eno2"));
    EXPECT_THAT(host.out.str(), HasSubstr("[!] Warning: Failed to create control file: Is a directory (os error 21)\n"));
    // The log still records the change, but without the creation line.
    EXPECT_EQ(log_messages(host), std::vector<std::string>{R"(vswitch0 change: uplink changed to ["eno2"])"});
}

TEST_F(Uplink, ControlFileIsNeverWrittenThroughALinkAtItsTemporaryName) {
    bridge("Management Network", "vswitch0");
    host.write_file("/victim", "precious");
    // A link at the temporary name pointing at another file.
    std::filesystem::create_symlink(host.file("/victim"), host.file("/var/lib/quillmar/control-file.tmp"));
    ASSERT_TRUE(change("Management Network", "eno2"));
    // The target is untouched and the control file ends up a regular empty file, so the write does
    // not follow the link at the temporary name.
    EXPECT_EQ(host.read_file("/victim"), "precious");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(host.file(kControlFilePath))));
    EXPECT_EQ(host.read_file(kControlFilePath), "");
}

TEST_F(Uplink, TapSyncThatCannotStartCostsNeitherTheMasterMarkNorTheControlFile) {
    struct Case {
        const char* name;
        std::string err;
    };
    // Two ways the tap sync fails: virsh cannot start, or a VM's tap on this bridge cannot be read
    // by `ip link show`.
    for (const auto& c : {Case{"no virsh", "Failed to list VMs: No such file or directory (os error 2)\n"},
                          Case{"no ip for the tap", "Failed to get link status for vnet0\n"}}) {
        SCOPED_TRACE(c.name);
        UplinkHost t;
        t.bridge("Management Network", "vswitch0");
        if (c.err.find("VMs") != std::string::npos) {
            t.host.runner.missing("virsh");
        } else {
            t.host.runner.on({"virsh", "list", "--all", "--name"}, Answer::ok("web01\n"));
            t.host.runner.on({"virsh", "dumpxml", "web01"},
                             Answer::ok("<source bridge='vswitch0'/>\n<target dev='vnet0'/>\n"));
            t.host.runner.on({"ip", "link", "show", "vnet0"}, Answer::missing());
        }
        // The uplink change itself succeeds; the failure shows only on stderr.
        ASSERT_TRUE(t.change("Management Network", "eno2", /*master=*/true));
        EXPECT_EQ(t.host.err.str(), c.err);
        EXPECT_THAT(t.host.out.str(), HasSubstr("[+] Marking bridge 'Management Network' as master bridge\n"));
        // The master mark, the control file and the log entry are all still written.
        EXPECT_EQ(load_master_bridges(t.host.ctx), MasterBridgeList{"vswitch0"});
        EXPECT_EQ(t.host.read_file("/var/lib/quillmar/control-file"), "");
        EXPECT_EQ(log_messages(t.host).back(), R"(vswitch0 change: uplink changed to ["eno2"])");
    }
}

TEST_F(Uplink, NoFreeBondNameStillMarksTheMaster) {
    bridge("Storage", "vswitch2");
    std::string bonds;
    // Profiles on every device from bond0 to bond99, so no bond name is free.
    for (int i = 0; i < 100; ++i) bonds += "B" + std::to_string(i) + ":bond" + std::to_string(i) + ":bond\n";
    host.runner.on({"nmcli", "-t", "-f", "NAME,DEVICE,TYPE", "connection", "show"}, Answer::ok(bonds));
    ASSERT_TRUE(change("Storage", "eno1,eno2", /*master=*/true));
    EXPECT_EQ(host.err.str(), "[-] Failed to find available bond name\n");
    // The failure comes before any command that changes the host, yet the bridge is still marked
    // master.
    EXPECT_EQ(changes(host), std::vector<Argv>{});
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Marking bridge 'Storage' as master bridge\n"));
    EXPECT_EQ(load_master_bridges(host.ctx), MasterBridgeList{"vswitch2"});
}

TEST_F(Uplink, MasterMarkAfterADirectUplink) {
    bridge("Storage", "vswitch2");
    ASSERT_TRUE(change("Storage", "eno1", /*master=*/true));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Marking bridge 'Storage' as master bridge\n"));
    EXPECT_EQ(load_master_bridges(host.ctx), MasterBridgeList{"vswitch2"});
}

TEST_F(Uplink, NothingHappensWithoutUplinksOrWithoutTheBridge) {
    bridge("Storage", "vswitch2");
    // Commas and spaces alone leave no uplink, unlike "none", which is an uplink choice.
    ASSERT_TRUE(change("Storage", " , ,, "));
    EXPECT_EQ(host.err.str(), "[-] No uplink interfaces specified.\n");
    EXPECT_EQ(changes(host), std::vector<Argv>{});

    // A host without fake profiles: the bridge cannot be found, and nothing is printed to stdout
    // or changed.
    FakeHost other;
    ASSERT_TRUE(configure_bridge_uplink(other.ctx, "Nowhere", "eno1", false));
    EXPECT_EQ(other.err.str(), "[-] Bridge 'Nowhere' not found\n");
    EXPECT_EQ(other.out.str(), "");
    EXPECT_EQ(changes(other), std::vector<Argv>{});
}

TEST_F(Uplink, ListingThatCannotStartStopsTheCommand) {
    bridge("Storage", "vswitch2");
    // The initial listing cannot start.
    host.runner.on({"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"}, Answer::missing());
    auto r = change_bridge_uplink(host.ctx, "Storage", "eno1", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, UplinkOutcome::Stopped);
    EXPECT_EQ(host.err.str(), "Failed to list connections: No such file or directory (os error 2)\n");
    EXPECT_EQ(changes(host), std::vector<Argv>{});
    // With the change stopped, `master` writes no master-bridge list.
    EXPECT_FALSE(host.read_file(kMasterBridgesPath));
}

TEST_F(Uplink, CommandLineShowsWhyTheChangeStopped) {
    // With the baseline unit installed and enabled, the command first asks systemd about it.
    host.write_file("/usr/lib/systemd/system/quillmar-baseline.service", "[Unit]\n");
    host.runner.on({"systemctl", "is-enabled", "quillmar-baseline"}, Answer::ok("enabled\n"));
    bridge("Storage", "vswitch2");
    nm.add({.name = "Uplink Bond", .uuid = "u-bond", .type = "bond", .master = "vswitch2"});
    // Only the batched read fails; the listing before it succeeds.
    host.runner.on_prefix({"nmcli", "-t", "-f", kBatchFields}, Answer::missing());

    auto parsed = cli::parse_command_line({"quillmar", "vswitch", "change", "--name", "Storage", "--uplink", "eno3"});
    ASSERT_TRUE(parsed.cli) << parsed.err;
    // The command still exits 0; the reason is on stderr.
    EXPECT_EQ(cli::dispatch_command(host.ctx, *parsed.cli), 0);
    EXPECT_EQ(host.err.str(), "Failed to list connections: No such file or directory (os error 2)\n");
    EXPECT_EQ(host.runner.argvs().front(), (Argv{"systemctl", "is-enabled", "quillmar-baseline"}));
    // The systemctl call is the only non-read command, since `is_listing` does not treat
    // `is-enabled` as a read.
    EXPECT_EQ(changes(host), (std::vector<Argv>{{"systemctl", "is-enabled", "quillmar-baseline"}}));
}

TEST(BridgeIpv4Method, ExistingMethodOrTheDefault) {
    struct Case {
        std::string device, listing;
        std::vector<std::pair<std::string, std::string>> methods;  // profile -> `-g ipv4.method`
        std::string want, printed;
    };
    // With no bridge profile on the device, vswitch0 defaults to "auto" and any other device to
    // "disabled". Otherwise the first bridge profile on the device with a real method wins: A's
    // "--" is skipped, B is no bridge, C gives "manual", and D is on another device. A blank
    // method, or a listing holding a stray byte, falls back to the default with nothing printed.
    const std::vector<Case> cases = {
        {"vswitch0", "", {}, "auto", ""},
        {"vswitch5", "", {}, "disabled", ""},
        {"vswitch5", "A:bridge:vswitch5\nB:ethernet:vswitch5\nC:bridge:vswitch5\nD:bridge:vswitch6\n",
         {{"A", "--"}, {"B", "auto"}, {"C", "manual"}, {"D", "shared"}},
         "manual",
         "[+] Preserving existing IPv4 method for vswitch5: manual\n"},
        {"vswitch0", "A:bridge:vswitch0\n", {{"A", "  \n"}}, "auto", ""},
        {"vswitch0", "A:bridge:vswitch0\n\xff\n", {{"A", "manual"}}, "auto", ""},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.runner.on({"nmcli", "-t", "-f", "NAME,TYPE,DEVICE", "connection", "show"}, Answer::ok(c.listing));
        for (const auto& [profile, method] : c.methods)
            host.runner.on({"nmcli", "-g", "ipv4.method", "connection", "show", profile}, Answer::ok(method));
        EXPECT_EQ(get_bridge_ipv4_method(host.ctx, c.device), c.want) << c.listing;
        EXPECT_EQ(host.out.str(), c.printed);
    }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// An interface another bridge or bond holds (by its live master, or the master of a profile on
// it that comes up by itself) is refused before anything changes; what this bridge holds itself,
// through its uplink or the bond that is its uplink, is not. A master naming nothing there does
// not count, nor a profile that does not come up by itself.
TEST(UplinkGuard, AnInterfaceAnotherBridgeOrBondHoldsIsRefusedBeforeAnyChange) {
    struct Case {
        std::string bridge, uplinks, refusal;
    };
    // The text every refusal shares; accepted cases must not contain it.
    const std::string held = "' to bridge '";
    // Refusals name the bridge as the user gave it and the holder by its profile name. eth1 is
    // held by a live master and by a profile; eth4 by a self-starting profile of br-lab, with eth9
    // before it free; eth7 by a live master only; Trunk by its own master setting.
    const Case cases[] = {
        {"Storage", "eth1", "Error: Cannot add interface 'eth1' to bridge 'Storage'. Already member of 'Management "
                            "Network'. Aborting.\n"},
        {"Storage", "eth9,eth4", "Error: Cannot add interface 'eth4' to bridge 'Storage'. Already member of 'br-lab'. "
                                 "Aborting.\n"},
        {"Storage", "eth7", "Error: Cannot add interface 'eth7' to bridge 'Storage'. Already member of 'Lab'. "
                            "Aborting.\n"},
        {"Storage", "Trunk", "Error: Cannot add interface 'Trunk' to bridge 'Storage'. Already member of 'Lab'. "
                             "Aborting.\n"},
        // Free, or held only by a master that is no longer there, or by a profile that waits for a hand.
        {"Storage", "eth5", ""},
        {"Storage", "eth8", ""},
        // This bridge's own: a member of its bond uplink, its own uplink.
        {"Lab", "eth6", ""},
        {"Management Network", "eth1,eth2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bridge + " " + c.uplinks);
        UplinkHost t;
        t.bridge("Management Network", "vswitch0", "u-mn", "auto");
        t.bridge("Storage", "vswitch1", "u-st");
        t.bridge("Lab", "vswitch3", "u-lab");
        t.nm.add({.name = "br-lab", .uuid = "u-brlab", .type = "bridge", .device = "br-lab"});
        t.nm.add({.name = "Management Uplink", .uuid = "u-mu", .device = "eth1", .master = "vswitch0"});
        t.host.add_link("eth1", "vswitch0");
        // Comes up by itself by default, so it holds eth4 for br-lab.
        t.nm.add({.name = "eth4", .uuid = "u-e4", .interface = "eth4", .master = "u-brlab"});
        // Autoconnect off: this profile does not hold eth5.
        t.nm.add({.name = "parked", .uuid = "u-e5", .interface = "eth5", .master = "u-brlab",
                  .settings = {{"connection.autoconnect", "no"}}});
        t.nm.add({.name = "Lab Uplink", .uuid = "u-lu", .type = "bond", .device = "bond0", .master = "vswitch3"});
        // A member of Lab's bond uplink, so Lab may take eth6 back.
        t.nm.add({.name = "eth6", .uuid = "u-e6", .device = "eth6", .master = "bond0"});
        t.host.add_link("eth7", "vswitch3");
        // vswitch9 does not exist, so this master holds nothing.
        t.nm.add({.name = "stale", .uuid = "u-e8", .interface = "eth8", .master = "vswitch9"});
        t.nm.add({.name = "Trunk", .uuid = "u-tr", .type = "bond", .interface = "bond4", .master = "u-lab"});

        ASSERT_TRUE(t.change(c.bridge, c.uplinks));
        if (c.refusal.empty()) {
            // For an accepted case only the absence of a refusal is checked; other errors may
            // still appear.
            EXPECT_EQ(t.host.err.str().find(held), std::string::npos) << t.host.err.str();
            continue;
        }
        EXPECT_EQ(t.host.err.str(), c.refusal);
        // A refusal comes before any change or deletion.
        EXPECT_EQ(changes(t.host), std::vector<Argv>{});
        EXPECT_EQ(t.nm.deleted, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace qm
