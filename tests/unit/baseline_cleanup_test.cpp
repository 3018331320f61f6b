// Clearing the ground for the baseline: the stale-profile cleanup at boot, the comprehensive
// cleanup and the forced reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmds/baseline/baseline.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/paths.hpp"

namespace qm {
namespace {

using test::Answer;
using test::Call;
using test::FakeHost;
using Argv = std::vector<std::string>;

// The listing the stale cleanup reads, in terse mode with colon-separated fields
// NAME:UUID:TYPE:DEVICE:ACTIVE. Each StaleCase row is written in that order, and the expected call
// log starts with exactly this argv.
const Argv kStaleListing = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE,ACTIVE", "connection", "show"};
// The listing the comprehensive cleanup reads. Its fifth field is SLAVE, not ACTIVE, and a row
// with something other than empty or "--" there may lead to a master_of lookup before the cleanup
// decides on it.
const Argv kProfileListing = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE,SLAVE", "connection", "show"};
// The two ip listings the comprehensive cleanup reads after all profile deletions. The veth pass
// uses the first, the bridge pass uses the second.
const Argv kIpLinkShow = {"ip", "link", "show"};
const Argv kBridgeLinks = {"ip", "link", "show", "type", "bridge"};
// Argv of the per-profile query for its controller. With -g nmcli prints only the value, so a
// scripted answer such as "vswitch0\n" is the whole reply.
Argv master_of(const std::string& uuid) { return {"nmcli", "-g", "connection.master", "connection", "show", uuid}; }

// Joins rows into command output, each ending in "\n". An empty vector gives an empty string,
// which a listing treats as having no rows.
std::string lines(const std::vector<std::string>& rows) {
    std::string s;
    for (const auto& r : rows) s += r + "\n";
    return s;
}

// ------------------------------------------------------------------ stale cleanup

struct StaleCase {
    // Description of the case. It is also what PrintTo shows and what each assertion appends on
    // failure.
    const char* what;
    // Rows of kStaleListing output. A row may be short, carry extra fields or be empty, to test
    // how lines are split.
    std::vector<std::string> rows;      // NAME:UUID:TYPE:DEVICE:ACTIVE
    // Expected lines after the fixed heading, in the order the rows are read. Empty means only the
    // heading is printed.
    std::vector<std::string> messages;  // after the heading line
    // UUIDs expected in the "nmcli connection delete uuid" calls, in the order they are issued.
    std::vector<std::string> deleted;   // UUIDs, in order
    // Lets googletest print the case by its description instead of dumping the struct's bytes when
    // naming or reporting a parameter.
    friend void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.what; }
};

// Fixture for the table-driven stale-cleanup cases. It adds no state of its own.
class StaleCleanup : public testing::TestWithParam<StaleCase> {};

// Each case runs on a fresh FakeHost. Only the listing is scripted, so the test checks which
// deletions are issued and in what order, not how they answer.
TEST_P(StaleCleanup, DeletesWhatIsStaleAndKeepsTheRest) {
    const StaleCase& c = GetParam();
    FakeHost host;
    host.runner.on(kStaleListing, Answer::ok(lines(c.rows)));

    // Success is required for every case, including those that delete nothing.
    ASSERT_TRUE(cleanup_stale_baseline_connections(host.ctx)) << c.what;

    // The heading is printed before anything is read, so it always leads the output.
    std::string expected = "[+] Cleaning up stale baseline connections...\n";
    for (const auto& m : c.messages) expected += m + "\n";
    EXPECT_EQ(host.out.str(), expected) << c.what;
    // The listing runs in QueryWithStderr mode and each deletion in Change mode. No other command
    // may appear between or after them.
    std::vector<Call> calls{{kStaleListing, RunMode::QueryWithStderr}};
    for (const auto& uuid : c.deleted) calls.push_back({{"nmcli", "connection", "delete", "uuid", uuid}, RunMode::Change});
    EXPECT_EQ(host.runner.calls, calls) << c.what;
}

// The cases pin down the rules case by case. A row is inactive when DEVICE is empty or "--" and
// ACTIVE is not "yes". A duplicate is judged against the earliest remembered row of the same name.
// Bond names are compared exactly: "bond123" and "Bond0" stay. A "vlan" type without the bridge
// name stays. A row with fewer than five fields is skipped.
INSTANTIATE_TEST_SUITE_P(
    Rows, StaleCleanup,
    testing::Values(
        StaleCase{"two inactive copies: the first is forgotten once deleted, so the second is first again",
                  {"Management Network:u1:bridge::no", "Management Network:u2:bridge:--:no"},
                  {"  - Deleting stale baseline connection: Management Network (UUID: u1)",
                   "  - Deleting stale baseline connection: Management Network (UUID: u2)"},
                  {"u1", "u2"}},
        StaleCase{"an active copy, then an inactive duplicate",
                  {"Management Network:u1:bridge:vswitch0:yes", "Management Network:u2:bridge::no"},
                  {"  - Deleting stale duplicate baseline connection: Management Network (UUID: u2)"},
                  {"u2"}},
        StaleCase{"an inactive copy, then an active one that stays",
                  {"Management Network:u1:bridge::no", "Management Network:u2:bridge:vswitch0:yes"},
                  {"  - Deleting stale baseline connection: Management Network (UUID: u1)"},
                  {"u1"}},
        StaleCase{"two active uplinks: the earlier one goes when the later is read",
                  {"Management Uplink:u1:802-3-ethernet:eth0:yes", "Management Uplink:u2:802-3-ethernet:eth1:yes",
                   "Management Uplink:u3:802-3-ethernet:eth2:yes"},
                  {"  - Deleting stale duplicate baseline connection: Management Uplink (UUID: u1)",
                   "  - Deleting stale duplicate baseline connection: Management Uplink (UUID: u2)"},
                  {"u1", "u2"}},
        StaleCase{"a bond uplink stays, active or not",
                  {"Management Uplink:b1:bond:bond0:yes", "Hypervisor Network:h1:802-3-ethernet:veth1:yes"},
                  {"  - Preserving Management Uplink bond connection (UUID: b1)"},
                  {}},
        StaleCase{"an inactive bond uplink with no earlier row of that name stays",
                  {"Management Uplink:b1:bond::no"},
                  {"  - Preserving Management Uplink bond connection (UUID: b1)"},
                  {}},
        StaleCase{"an inactive uplink after a kept bond uplink is a duplicate",
                  {"Management Uplink:b1:bond:bond0:yes", "Management Uplink:e1:802-3-ethernet::no"},
                  {"  - Preserving Management Uplink bond connection (UUID: b1)",
                   "  - Deleting stale duplicate baseline connection: Management Uplink (UUID: e1)"},
                  {"e1"}},
        StaleCase{"a device shown as \"--\" with ACTIVE yes counts as active",
                  {"Internal Control Network:c1:802-3-ethernet:--:yes", "bond0:b0:bond:--:yes",
                   "test Uplink:t1:802-3-ethernet:--:yes"},
                  {},
                  {}},
        StaleCase{"a profile on a device with ACTIVE no is not inactive",
                  {"Hypervisor Network:h1:802-3-ethernet:veth1:no", "bond1:b1:bond:bond1:no"},
                  {},
                  {}},
        StaleCase{"bond names of at most six bytes and vlan bridges are ours",
                  {"bond0:b0:bond::no", "bond12:b12:bond::no", "bond123:b123:bond::no", "vlan100br:v1:bridge::no",
                   "vlan100:v2:vlan::no", "Bond0:b9:bond::no"},
                  {"  - Deleting stale quillmar connection: bond0 (UUID: b0)",
                   "  - Deleting stale quillmar connection: bond12 (UUID: b12)",
                   "  - Deleting stale quillmar connection: vlan100br (UUID: v1)"},
                  {"b0", "b12", "v1"}},
        StaleCase{"uplink and role names",
                  {"test Uplink:t1:802-3-ethernet::no", "enp3s0 Management:e1:802-3-ethernet::no",
                   "My Uplink:m1:802-3-ethernet::no", "eth0 Uplink:e0:802-3-ethernet::no",
                   "vswitch2 Uplink:s2:802-3-ethernet::no", "Management Backup Uplink:mb:802-3-ethernet::no",
                   "ens1 Hypervisor:h1:802-3-ethernet::no", "em1 Control:c1:802-3-ethernet::no",
                   "enp3s0:p1:802-3-ethernet::no"},
                  {"  - Deleting stale quillmar connection: test Uplink (UUID: t1)",
                   "  - Deleting stale quillmar connection: enp3s0 Management (UUID: e1)",
                   "  - Deleting stale quillmar connection: vswitch2 Uplink (UUID: s2)",
                   "  - Deleting stale quillmar connection: Management Backup Uplink (UUID: mb)",
                   "  - Deleting stale quillmar connection: ens1 Hypervisor (UUID: h1)",
                   "  - Deleting stale quillmar connection: em1 Control (UUID: c1)"},
                  {"t1", "e1", "s2", "mb", "h1", "c1"}},
        StaleCase{"short lines are skipped, further fields ignored, names compared whole",
                  {"Management Network:u1:bridge:", "bond0:b0:bond::no:extra", "Management Network :u2:bridge::no",
                   ""},
                  {"  - Deleting stale quillmar connection: bond0 (UUID: b0)"},
                  {"b0"}}));

// When nmcli cannot be started, the error is the OS text for ENOENT. The heading has already been
// printed, and no deletion is tried.
TEST(StaleCleanupRun, ANmcliThatCannotStartIsTheError) {
    FakeHost host;
    host.runner.missing("nmcli");
    auto s = cleanup_stale_baseline_connections(host.ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(host.out.str(), "[+] Cleaning up stale baseline connections...\n");
}

// The first deletion cannot start, yet the cleanup still succeeds and goes on to delete b1. A
// per-profile failure is not returned as the result.
TEST(StaleCleanupRun, AFailedDeletionDoesNotStopTheRest) {
    FakeHost host;
    host.runner.on(kStaleListing, Answer::ok(lines({"bond0:b0:bond::no", "bond1:b1:bond::no"})));
    host.runner.on({"nmcli", "connection", "delete", "uuid", "b0"}, Answer::missing());
    ASSERT_TRUE(cleanup_stale_baseline_connections(host.ctx));
    EXPECT_EQ(host.runner.argvs().back(), (Argv{"nmcli", "connection", "delete", "uuid", "b1"}));
}

// ------------------------------------------------------------------ comprehensive cleanup

TEST(ComprehensiveCleanup, SelectsProfilesByTypeNameDeviceAndController) {
    // A row is selected by its type, name, device or controller. The trailing comment on each row
    // gives the reason it is or is not selected.
    FakeHost host;
    host.runner.on(kProfileListing,
                   Answer::ok(lines({
                       "Management Network:u1:bridge:vswitch0:",       // device vswitch
                       "eno1 port:u2:802-3-ethernet:eno1:bridge",      // controller vswitch0
                       "My VLAN Bridge:u3:bridge:br5:",                // lower-case name has vlan
                       "eth0:u4:802-3-ethernet:eth0:",                 // nothing of ours
                       "bond0:u5:bond:nm-bond:",                       // short bond name
                       "team7:u6:bond:bond1234:",                      // long bond device, no controller
                       "team7:u7:bond:bond1234:bridge",                // controller: Management Network's UUID
                       "team8:u8:bond:bond12:",                        // short bond device
                       "Office:u9:wifi:wlan0:bridge",                  // other type
                       "lo:u10:loopback:lo:",                          // other type
                       "Lab:u11:bridge:br0:",                          // a foreign bridge
                       "Vlan 100:u12:vlan:vswitch0.100:",              // vlan on a vswitch
                       "Vlan 7:u13:vlan:eth0.7:--",                    // name has vlan
                       "guest:u14:vlan:eth0.8:--",                     // not ours
                       "Management Uplink:u15:802-3-ethernet:eno1:bridge",  // its name is enough
                       "vswitch3 Uplink:u16:ethernet:eno2:",
                       "Management Spare Uplink:u17:ethernet::",
                       "enp3s0 Control:u18:ethernet::",
                       "enp3s0:u19:ethernet:enp3s0:bridge",            // a port, but not of ours
                       "Management Network:u20:bridge::",              // duplicates go once per row
                       "Storage:u30:bridge:vswitch1:",
                       "Backup:u31:802-3-ethernet:eth3:bridge",        // controller: Storage's UUID, on vswitch1
                       "Lab Port:u32:802-3-ethernet:eth4:bridge",      // controller: Lab's UUID
                       "V9:u33:vlan::bridge",                          // controller vswitch2
                       "eno9:u34:802-3-ethernet:eno9:vswitch0",        // the column is no controller
                       "team9:u35:bond::bond",                         // its master cannot be read
                       "short:u21:bridge",                             // too few fields
                       "Vlan:u22:VLAN:x:",                             // type compared exactly
                   })));
    // Controller answers for the rows that need one. u2 names vswitch0 directly. u7 and u31 name a
    // selected bridge's UUID (u1, u30). u19 and u32 point at foreign bridges (br0, Lab's u11). u33
    // names vswitch2.
    host.runner.on(master_of("u2"), Answer::ok("vswitch0\n"));
    host.runner.on(master_of("u7"), Answer::ok("u1\n"));
    host.runner.on(master_of("u19"), Answer::ok("br0\n"));
    host.runner.on(master_of("u31"), Answer::ok("u30\n"));
    host.runner.on(master_of("u32"), Answer::ok("u11\n"));
    host.runner.on(master_of("u33"), Answer::ok("vswitch2\n"));
    // The lookup for u35 fails with exit 10, and u34's lookup is not scripted. Neither profile is
    // deleted, so an unreadable or unknown master leaves the row alone.
    host.runner.on(master_of("u35"), Answer::exit(10));
    ASSERT_TRUE(comprehensive_cleanup(host.ctx));

    // All master lookups run, in listing order, before any deletion. Selection is therefore
    // finished on the whole listing first, and deleting u1 cannot change what u7's lookup sees.
    std::vector<Call> calls{{kProfileListing, RunMode::Query}};
    for (const char* uuid : {"u2", "u7", "u19", "u31", "u32", "u33", "u34", "u35"})
        calls.push_back({master_of(uuid), RunMode::Query});
    // Each selected row goes by its own UUID: "team7" u6 is not selected and stays.
    const std::vector<std::pair<std::string, std::string>> selected = {
        {"Management Network", "u1"}, {"eno1 port", "u2"},       {"My VLAN Bridge", "u3"},
        {"bond0", "u5"},              {"team7", "u7"},           {"team8", "u8"},
        {"Vlan 100", "u12"},          {"Vlan 7", "u13"},         {"Management Uplink", "u15"},
        {"vswitch3 Uplink", "u16"},   {"Management Spare Uplink", "u17"}, {"enp3s0 Control", "u18"},
        {"Management Network", "u20"}, {"Storage", "u30"},       {"Backup", "u31"},
        {"V9", "u33"}};
    // Deletions follow listing order and go by UUID. That is why the two "Management Network"
    // rows, u1 and u20, each get their own delete, while the unselected team7 row u6 stays even
    // though u7 with the same name goes.
    std::string expected = "[+] Performing comprehensive cleanup of quillmar resources...\n";
    for (const auto& [name, uuid] : selected) {
        expected += "  - Deleting quillmar connection: " + name + "\n";
        calls.push_back({{"nmcli", "connection", "delete", "uuid", uuid}, RunMode::Change});
    }
    // Both ip headings and both ip listings come after the profile phase, even when the ip
    // listings turn out empty.
    expected += "[+] Cleaning up orphaned veth pairs...\n[+] Cleaning up orphaned bridge devices...\n";
    calls.push_back({kIpLinkShow, RunMode::Query});
    calls.push_back({kBridgeLinks, RunMode::Query});
    EXPECT_EQ(host.out.str(), expected);
    EXPECT_EQ(host.runner.calls, calls);
}

// Only the ip listings are scripted. The profile listing gives nothing, so every ip delete seen
// here comes from the veth or bridge pass.
TEST(ComprehensiveCleanup, DeletesShortVethNamesFromTheLinkListingAndVswitchBridges) {
    FakeHost host;
    host.runner.on(kIpLinkShow, Answer::ok(lines({
                                    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536",
                                    "5: veth1: <BROADCAST,MULTICAST> mtu 1500",
                                    "6: veth1-peer: <BROADCAST,MULTICAST> mtu 1500",
                                    "11: veth3@veth2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500",
                                    "12: veth-a@veth-b: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500",
                                    "7: myveth0: <BROADCAST> mtu 1500",
                                    "    link/ether 52:54:00:00:00:01 brd ff:ff:ff:ff:ff:ff",
                                    "8: vswitch4: <BROADCAST,UP> mtu 1500",
                                    "10: eth1: <UP> mtu 1500 master vswitch4 state UP",
                                    "veth9",
                                })));
    // As `ip link show type bridge` prints them: the kind is never on the line.
    host.runner.on(kBridgeLinks, Answer::ok(lines({
                                     "8: vswitch4: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP",
                                     "    link/ether 52:54:00:00:00:04 brd ff:ff:ff:ff:ff:ff",
                                     "9: br-lab: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN",
                                     "    link/ether 52:54:00:00:00:05 brd ff:ff:ff:ff:ff:ff",
                                     "13: vswitch12: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN",
                                     "14: myvswitch: <BROADCAST,MULTICAST> mtu 1500",
                                 })));
    // Among the link lines, lo, eth1 (even with "master vswitch4") and veth1-peer are not deleted.
    // A name is cut at "@", so "veth3@veth2" goes as veth3. A bare "veth9" line with no index
    // still counts, and br-lab stays among the bridges.
    ASSERT_TRUE(comprehensive_cleanup(host.ctx));
    EXPECT_EQ(host.out.str(),
              "[+] Performing comprehensive cleanup of quillmar resources...\n"
              "[+] Cleaning up orphaned veth pairs...\n"
              "  - Deleting veth pair: veth1\n"
              "  - Deleting veth pair: veth3\n"
              "  - Deleting veth pair: veth-a\n"
              "  - Deleting veth pair: veth0\n"
              "  - Deleting veth pair: veth9\n"
              "[+] Cleaning up orphaned bridge devices...\n"
              "  - Deleting bridge device: vswitch4\n"
              "  - Deleting bridge device: vswitch12\n"
              "  - Deleting bridge device: vswitch\n");
    // Each pass deletes everything it found before the next listing runs. The bridge listing
    // therefore comes only after the last veth delete.
    EXPECT_EQ(host.runner.argvs_of("ip"), (std::vector<Argv>{kIpLinkShow,
                                                             {"ip", "link", "delete", "veth1"},
                                                             {"ip", "link", "delete", "veth3"},
                                                             {"ip", "link", "delete", "veth-a"},
                                                             {"ip", "link", "delete", "veth0"},
                                                             {"ip", "link", "delete", "veth9"},
                                                             kBridgeLinks,
                                                             {"ip", "link", "delete", "vswitch4"},
                                                             {"ip", "link", "delete", "vswitch12"},
                                                             {"ip", "link", "delete", "vswitch"}}));
}

// A listing that cannot start ends the whole cleanup with its OS error. Later phases do not run.
TEST(ComprehensiveCleanup, AListingThatCannotStartEndsIt) {
    {
        // With nmcli missing, the profile listing is the only call, so neither ip listing is
        // tried.
        FakeHost host;
        host.runner.missing("nmcli");
        auto s = comprehensive_cleanup(host.ctx);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
        EXPECT_EQ(host.runner.calls.size(), 1u);
    }
    {
        // The profile deletions have run by the time ip is needed.
        FakeHost host;
        // One bond row, selected by its short bond name, so its deletion runs before ip is needed.
        host.runner.on(kProfileListing, Answer::ok("bond0:u1:bond::\n"));
        // With ip missing, the veth listing fails. By then the profile deletion is the second call
        // in the log, and the bridge heading never appears.
        host.runner.missing("ip");
        auto s = comprehensive_cleanup(host.ctx);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
        EXPECT_EQ(host.runner.argvs().back(), kIpLinkShow);
        EXPECT_EQ(host.runner.argvs()[1], (Argv{"nmcli", "connection", "delete", "uuid", "u1"}));
        EXPECT_EQ(host.out.str(),
                  "[+] Performing comprehensive cleanup of quillmar resources...\n"
                  "  - Deleting quillmar connection: bond0\n"
                  "[+] Cleaning up orphaned veth pairs...\n");
    }
}

}  // namespace
}  // namespace qm

// ------------------------------------------------------------------ forced reset

namespace qm {
namespace {

// Ledger of managed resources as JSON arrays by kind. The forced reset removes each tracked name
// only through a profile of that kind. Entry order sets the order of the down and delete calls.
constexpr const char* kLedgerText =
    "{\n  \"vswitches\": [\"Management Network\", \"Lab\"],\n  \"vlan_bridges\": [\"vlan100br\"],\n"
    "  \"veth_pairs\": [\"veth0\", \"veth1\"],\n  \"bonds\": [\"bond0\"],\n"
    "  \"created_at\": \"2026-12-10T10:00:00+00:00\"\n}";

// The listings of the comprehensive cleanup, left empty.
const std::vector<Call> kComprehensiveListings = {
    {kProfileListing, RunMode::Query}, {kIpLinkShow, RunMode::Query}, {kBridgeLinks, RunMode::Query}};

// What the comprehensive cleanup prints when all three listings are empty: its three headings and
// nothing else.
const char* kComprehensiveOutput =
    "[+] Performing comprehensive cleanup of quillmar resources...\n"
    "[+] Cleaning up orphaned veth pairs...\n"
    "[+] Cleaning up orphaned bridge devices...\n";

// Full forced reset. The control file is removed first, then the comprehensive cleanup runs, then
// the tracked objects are handled. The ledger is removed last.
TEST(ForcedReset, TakesDownThenDeletesLinksThenDeletesProfilesAndRemovesTheLedger) {
    // FakeNm answers the tracked lookups from its profile table and records deletions in it.
    FakeHost host;
    test::FakeNm nm(host.runner);
    // An existing control file makes the reset announce and log its removal before the reset
    // heading.
    host.write_file(kControlFilePath, "");
    host.write_file(kManagedResourcesPath, kLedgerText);
    // The log directory must exist under the fake root for the log line checked at the end to be
    // written.
    std::filesystem::create_directories(host.file("/var/log"));
    // The comprehensive cleanup finds nothing; the tracked objects are found by kind in the table.
    host.runner.on(kProfileListing, Answer::ok(""));
    // The first four profiles match ledger entries by name and kind. They are taken down in ledger
    // order: vswitches, then the VLAN bridge, then the bond.
    nm.add({.name = "Management Network", .uuid = "u-mn", .type = "bridge", .device = "vswitch0"});
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .interface = "vswitch1"});
    nm.add({.name = "vlan100br", .uuid = "u-vb", .type = "bridge", .interface = "vlan100br"});
    nm.add({.name = "bond0", .uuid = "u-bond", .type = "bond", .interface = "bond0"});
    // A member of bond0 that is not in the ledger. It is never taken down, but it is deleted after
    // its bond.
    nm.add({.name = "bond0-m", .uuid = "u-m", .device = "eth3", .master = "bond0", .slave_type = "bond"});
    // Failures change nothing about the order or the rest.
    host.runner.on({"nmcli", "connection", "down", "uuid", "u-lab"}, Answer::exit(10));
    host.runner.on({"ip", "link", "delete", "veth0"}, Answer::missing());

    ASSERT_TRUE(reset_managed_resources(host.ctx));

    // The tracked phase adds no per-object lines to stdout. It only adds its heading and the
    // closing line.
    EXPECT_EQ(host.out.str(), std::string("[+] Control file removed: returning to baseline state\n"
                                          "[+] Resetting all managed resources to baseline\n") +
                                  kComprehensiveOutput +
                                  "[+] Cleaning up tracked resources...\n"
                                  "[+] All managed resources reset\n");
    // Only Change-mode calls are compared. The queries that FakeNm answers may come in any number
    // between them.
    std::vector<Argv> changes;
    for (const auto& c : host.runner.calls)
        if (c.mode == RunMode::Change) changes.push_back(c.argv);
    // The order is strict: every down, then every veth delete, then every profile delete, with the
    // bond member last.
    EXPECT_EQ(changes, (std::vector<Argv>{{"nmcli", "connection", "down", "uuid", "u-mn"},
                                          {"nmcli", "connection", "down", "uuid", "u-lab"},
                                          {"nmcli", "connection", "down", "uuid", "u-vb"},
                                          {"nmcli", "connection", "down", "uuid", "u-bond"},
                                          {"ip", "link", "delete", "veth0"},
                                          {"ip", "link", "delete", "veth1"},
                                          {"nmcli", "connection", "delete", "uuid", "u-mn"},
                                          {"nmcli", "connection", "delete", "uuid", "u-lab"},
                                          {"nmcli", "connection", "delete", "uuid", "u-vb"},
                                          {"nmcli", "connection", "delete", "uuid", "u-bond"},
                                          {"nmcli", "connection", "delete", "uuid", "u-m"}}));
    // Every profile in the table, including the member, has been deleted.
    EXPECT_TRUE(nm.profiles.empty());
    EXPECT_EQ(host.err.str(), "");
    EXPECT_FALSE(std::filesystem::exists(host.file(kManagedResourcesPath)));
    EXPECT_FALSE(std::filesystem::exists(host.file(kControlFilePath)));
    // Only the tail is checked, because each log line starts with a timestamp before the level
    // tag.
    EXPECT_THAT(host.read_file(kLogPath).value_or(""),
                testing::EndsWith(" [INFO] Control file removed: returning to baseline state\n"));
}

// A tracked name removes only a profile of its entry's kind; one that only shares the name stays,
// and a warning names it. The baseline's uplink counts as ethernet or as a bond.
TEST(ForcedReset, AProfileThatOnlySharesATrackedNameStays) {
    // Lookups go through FakeNm. The comprehensive listing is empty so that it deletes nothing on
    // its own.
    FakeHost host;
    test::FakeNm nm(host.runner);
    // Management Uplink is tracked as a vswitch. The ethernet profile of that name still counts as
    // the baseline uplink and is deleted.
    host.write_file(kManagedResourcesPath,
                    "{\"vswitches\": [\"Management Uplink\", \"Lab\", \"Storage\"], \"vlan_bridges\": [],"
                    " \"veth_pairs\": [], \"bonds\": [\"bond1\"], \"created_at\": \"x\"}");
    host.runner.on(kProfileListing, Answer::ok(""));
    nm.add({.name = "Management Uplink", .uuid = "u-up", .type = "802-3-ethernet", .device = "eth1"});
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .interface = "vswitch1"});
    // Same name as the tracked vswitch Lab but of ethernet type, so it stays with a warning. The
    // bridge u-lab goes.
    nm.add({.name = "Lab", .uuid = "u-adm", .type = "802-3-ethernet", .interface = "eth6"});
    nm.add({.name = "Storage", .uuid = "u-st", .type = "802-3-ethernet", .interface = "eth4"});
    // A bridge named like the tracked bond stays. Kind, not name alone, decides.
    nm.add({.name = "bond1", .uuid = "u-b1", .type = "bridge", .interface = "br-b1"});

    ASSERT_TRUE(reset_managed_resources(host.ctx));

    // Only the profiles whose kind matches are deleted, in ledger order.
    EXPECT_EQ(nm.deleted, (std::vector<std::string>{"Management Uplink", "Lab"}));
    EXPECT_EQ(nm.names(), (std::vector<std::string>{"Lab", "Storage", "bond1"}));
    // Each kept profile gets one warning on stderr, naming its type, its UUID and the ledger kind
    // it only shares a name with.
    EXPECT_EQ(host.err.str(),
              "[!] Warning: Profile 'Lab' (802-3-ethernet, UUID u-adm) stays: it only shares its name with the "
              "tracked vswitch\n"
              "[!] Warning: Profile 'Storage' (802-3-ethernet, UUID u-st) stays: it only shares its name with the "
              "tracked vswitch\n"
              "[!] Warning: Profile 'bond1' (bridge, UUID u-b1) stays: it only shares its name with the tracked "
              "bond\n");
    // Every down and delete addresses a profile by UUID. This is why a same-named profile of
    // another kind is never touched by a call meant for the tracked one.
    for (const auto& argv : host.runner.argvs_of("nmcli")) {
        if (argv.size() > 2 && argv[1] == "connection" && (argv[2] == "down" || argv[2] == "delete"))
            EXPECT_EQ(argv.at(3), "uuid");
    }
}

// No control file and no ledger. Only the reset heading, the notice and the comprehensive cleanup
// appear, with no tracked phase and no closing line.
TEST(ForcedReset, WithoutALedgerRunsOnlyTheComprehensiveCleanup) {
    FakeHost host;
    ASSERT_TRUE(reset_managed_resources(host.ctx));
    EXPECT_EQ(host.out.str(), std::string("[+] Resetting all managed resources to baseline\n"
                                          "[!] No managed resources file found, performing comprehensive cleanup\n") +
                                  kComprehensiveOutput);
    // The three listings are the only commands run.
    EXPECT_EQ(host.runner.calls, kComprehensiveListings);
}

TEST(ForcedReset, ALedgerThatIsNotTextIsLeftWhereItIs) {
    FakeHost host;
    // The ledger holds a byte that is not valid UTF-8, so it cannot be read as text.
    host.write_file(kManagedResourcesPath, "{\"vswitches\": [\"\xff\"]}");
    // Such a ledger is handled like a missing one, and the file is left unchanged on disk.
    ASSERT_TRUE(reset_managed_resources(host.ctx));
    EXPECT_THAT(host.out.str(), testing::HasSubstr("[!] No managed resources file found"));
    EXPECT_EQ(host.runner.calls, kComprehensiveListings);
    EXPECT_EQ(host.read_file(kManagedResourcesPath), "{\"vswitches\": [\"\xff\"]}");
}

// A ledger that is text but not valid JSON is renamed, not deleted. The tracked phase then runs
// with no entries.
TEST(ForcedReset, ALedgerThatDoesNotParseIsSetAsideNotLost) {
    FakeHost host;
    host.write_file(kManagedResourcesPath, "{\"vswitches\": [\"Lab\"");
    // Unlike the unreadable case, no "No managed resources file found" notice appears, and the
    // closing line is printed.
    ASSERT_TRUE(reset_managed_resources(host.ctx));
    EXPECT_EQ(host.out.str(), std::string("[+] Resetting all managed resources to baseline\n") +
                                  kComprehensiveOutput +
                                  "[+] Cleaning up tracked resources...\n"
                                  "[+] All managed resources reset\n");
    EXPECT_EQ(host.runner.calls, kComprehensiveListings);
    // The ledger is gone from its path. Its content survives under a name suffixed with
    // ".damaged-" and a timestamp from the host's clock.
    EXPECT_FALSE(std::filesystem::exists(host.file(kManagedResourcesPath)));
    // The fixed clock stands at the epoch.
    EXPECT_EQ(host.read_file(std::string(kManagedResourcesPath) + ".damaged-19700101_000000"),
              "{\"vswitches\": [\"Lab\"");
}

// The control file removal is tried before anything is printed or run. Its failure is returned
// with the OS text.
TEST(ForcedReset, AControlFileThatCannotBeRemovedStopsItFirst) {
    FakeHost host;
    // Writing a file inside the control path turns that path into a directory, so removing it as a
    // file fails.
    host.write_file(std::string(kControlFilePath) + "/inside", "");  // a directory is not unlinked
    host.write_file(kManagedResourcesPath, kLedgerText);
    auto s = reset_managed_resources(host.ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Is a directory (os error 21)");
    EXPECT_EQ(host.out.str(), "");
    EXPECT_TRUE(host.runner.calls.empty());
}

// A comprehensive cleanup that fails is returned as the reset's error. The tracked phase does not
// run, and the ledger stays as written.
TEST(ForcedReset, AFailedComprehensiveCleanupLeavesTheLedgerAndItsObjects) {
    FakeHost host;
    host.write_file(kManagedResourcesPath, kLedgerText);
    host.runner.missing("ip");
    auto s = reset_managed_resources(host.ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
    // The empty profile listing deletes nothing, and the failed ip start is the second and last
    // call.
    EXPECT_EQ(host.runner.calls.size(), 2u);  // the profile listing and the failed ip start
    EXPECT_EQ(host.read_file(kManagedResourcesPath), kLedgerText);
}

}  // namespace
}  // namespace qm
