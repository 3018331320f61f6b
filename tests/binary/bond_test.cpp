// The bond commands run as the built program against scripted host tools.

#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "support/transcripts.hpp"

namespace {

// Runs the built program's bond subcommands in a sandbox whose nmcli is scripted, then checks exit
// status, standard output, standard error, the exact nmcli argument vectors it recorded, and the
// ledger file the program writes. Each test scripts replies keyed by exact argument lists, runs
// one command and compares results. CreateListDelete chains create, list and delete, calling
// clear_calls and scripting new replies between stages so each stage's recorded calls stand alone.
// A parameterized suite feeds blank or comma-only members, unknown bonds, every bond name taken,
// or nmcli absent. It requires each case to end with status 0 and no signal, and, unless the case
// creates a bond, with no 'con add' call and no ledger file.
constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
// Fields are NAME, DEVICE, TYPE. Create reads this listing second, after kProfilesListing, and the
// names-taken case answers it with bond0 through bond99 as devices.
const sb::Args kDevicesListing = {"-t", "-f", "NAME,DEVICE,TYPE", "connection", "show"};

// Builds a -g lookup of one property of a profile by name. It has no leading program name because
// scripted replies are keyed without it.
sb::Args get(const std::string& property, const std::string& profile) {
    return {"-g", property, "connection", "show", profile};
}
// Turns a reply key into the form sb.argvs() records. For example, kDevicesListing becomes
// {"nmcli", "-t", "-f", "NAME,DEVICE,TYPE", "connection", "show"}.
sb::Args nm(sb::Args words) {
    words.insert(words.begin(), "nmcli");
    return words;
}

// Inherits the sandbox member sb used by every test body and adds nothing of its own.
class BondCli : public sb::SandboxTest {};

// Create and delete both read this listing first, and delete's sweep reads it again afterwards.
const sb::Args kProfilesListing = {"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};

sb::Args uuid_get(const std::string& property, const std::string& uuid) {
    return {"-g", property, "connection", "show", "uuid", uuid};
}

TEST_F(BondCli, CreateListDelete) {
    // Only the Wired profile on eth0 exists, so nothing holds eth1 or eth2 and the program picks
    // bond0.
    sb.tool("nmcli")
        .on(kDevicesListing, sb::ok("Wired:eth0:802-3-ethernet\n"))
        .on(kProfilesListing, sb::ok("Wired:u-w:802-3-ethernet:eth0\n"));

    // The space after the comma is echoed as typed in the first line, while each member is added
    // trimmed.
    auto created = sb.run({"bond", "create", "--members", "eth1, eth2"});
    EXPECT_EQ(created.status, 0) << created << sb.dump();
    EXPECT_EQ(created.err, "") << created;
    EXPECT_EQ(created.out,
              "Creating bond 'bond0' with members 'eth1, eth2'\n"
              "Adding 'eth1' as member to 'bond0'\n"
              "Adding 'eth2' as member to 'bond0'\n"
              "[+] Activating bond 'bond0'\n"
              "[+] Activating member interface 'eth1'\n"
              "[+] Activating member interface 'eth2'\n"
              "[+] Bond 'bond0' created and activated successfully\n");
    // Order is pinned: two listings, the bond profile, one member profile per name in given order,
    // then activation with the bond before its members.
    EXPECT_EQ(sb.argvs(),
              (sb::Argvs{
                  nm(kProfilesListing),
                  nm(kDevicesListing),
                  {"nmcli", "con", "add", "type", "bond", "con-name", "bond0", "ifname", "bond0", "mode",
                   "active-backup", "bond.options", "mode=active-backup,miimon=100", "connection.autoconnect-slaves",
                   "1", "ipv4.method", "disabled", "ipv6.method", "ignore"},
                  {"nmcli", "con", "add", "type", "ethernet", "con-name", "eth1", "ifname", "eth1", "master", "bond0",
                   "slave-type", "bond"},
                  {"nmcli", "con", "add", "type", "ethernet", "con-name", "eth2", "ifname", "eth2", "master", "bond0",
                   "slave-type", "bond"},
                  {"nmcli", "connection", "up", "bond0"},
                  {"nmcli", "connection", "up", "eth1"},
                  {"nmcli", "connection", "up", "eth2"},
              }))
        << sb.dump();
    // This is a substring match on the pretty-printed JSON, so the two-space indent and the
    // trailing comma after the array are part of what is expected.
    EXPECT_NE(sb.read(kLedger).value_or("").find("\"bonds\": [\n    \"bond0\"\n  ],"), std::string::npos)
        << sb.read(kLedger).value_or("(none)");

    // The host as NetworkManager now shows it.
    sb.clear_calls();
    // The bond0 profile answers an empty master, so list shows it at top level. eth1 names its
    // master as bond0 and eth2 as u-b0.
    sb.tool("nmcli")
        .on({"-t", "-f", "UUID,NAME,DEVICE,TYPE", "connection", "show"},
            sb::ok("u-b0:bond0:bond0:bond\nu-e1:eth1:eth1:802-3-ethernet\nu-e2:eth2:eth2:802-3-ethernet\n"))
        .on(get("connection.master", "bond0"), sb::ok("\n"))
        .on(get("connection.master", "eth1"), sb::ok("bond0\n"))
        .on(get("connection.master", "eth2"), sb::ok("u-b0\n"))
        .on(get("connection.slave-type", "eth1"), sb::ok("bond\n"))
        .on(get("connection.slave-type", "eth2"), sb::ok("bond\n"))
        .on(get("bond.options", "bond0"), sb::ok("mode=active-backup,miimon=100\n"))
        .on(get("GENERAL.STATE", "bond0"), sb::ok("activated\n"));

    // Its expected line wraps the activated bond in green escape codes with fixed-width name,
    // device and type columns.
    auto listed = sb.run({"bond", "list"});
    EXPECT_EQ(listed.status, 0) << listed;
    EXPECT_EQ(listed.err, "") << listed;
    // A member may name the bond by its device or by its UUID.
    EXPECT_EQ(listed.out,
              "=== Bond Interfaces ===\n"
              "\x1b[32mbond0                     bond0        bond     activated [mode: active-backup]\x1b[0m\n"
              "  └─ eth1 (eth1)\n"
              "  └─ eth2 (eth2)\n");

    // The host as the deletion lists it, then as its sweep lists it afterwards.
    sb.clear_calls();
    // The profile listing answers twice in order: first all four profiles, then, for the sweep,
    // Wired plus eth2 with an empty DEVICE field. Only the delete of u-e2 is scripted to fail,
    // with status 10.
    sb.tool("nmcli")
        .on(kProfilesListing, {sb::ok("bond0:u-b0:bond:bond0\neth1:u-e1:802-3-ethernet:eth1\n"
                                      "eth2:u-e2:802-3-ethernet:eth2\nWired:u-w:802-3-ethernet:eth0\n"),
                               sb::ok("Wired:u-w:802-3-ethernet:eth0\neth2:u-e2:802-3-ethernet:\n")})
        .on(sb::batched_read({"u-b0", "u-e1", "u-e2", "u-w"}),
            sb::settings_blocks({{.uuid = "u-b0", .interface = "bond0"},
                                 {.uuid = "u-e1", .master = "bond0", .interface = "eth1"},
                                 {.uuid = "u-e2", .master = "u-b0", .interface = "eth2"},
                                 {.uuid = "u-w", .interface = "eth0"}}))
        .on({"connection", "delete", "uuid", "u-e2"}, sb::fail(10, "Error: Connection deletion failed: busy\n"));

    // Status stays 0 although a member could not be deleted; that failure only warns.
    auto deleted = sb.run({"bond", "delete", "--name", "bond0"});
    EXPECT_EQ(deleted.status, 0) << deleted << sb.dump();
    // nmcli's own complaint is shown; its standard output is not. The sweep finds eth2 left
    // behind, still naming the bond, and says it could not take it either.
    EXPECT_EQ(deleted.err,
              "Error: Connection deletion failed: busy\n"
              "[!] Warning: Failed to delete connection 'eth2'\n")
        << deleted;
    // The sweep line "No stale connections found" still follows the removal attempt, and the test
    // holds that wording as it stands.
    EXPECT_EQ(deleted.out,
              "Deleting bond 'bond0' and its members...\n"
              "Deleting member connection 'eth1'\n"
              "Deleting member connection 'eth2'\n"
              "[+] Cleaning up stale NetworkManager connections...\n"
              "  - Removing stale connection: eth2\n"
              "[+] No stale connections found\n"
              "Bond 'bond0' deleted.\n");
    // u-e2 is deleted twice, once as a member and once by the sweep from the second listing. u-w
    // is never deleted.
    EXPECT_EQ(sb.argvs(), (sb::Argvs{
                              nm(kProfilesListing),
                              nm(sb::batched_read({"u-b0", "u-e1", "u-e2", "u-w"})),
                              {"nmcli", "connection", "delete", "uuid", "u-e1"},
                              {"nmcli", "connection", "delete", "uuid", "u-e2"},
                              {"nmcli", "connection", "delete", "uuid", "u-b0"},
                              nm(kProfilesListing),
                              {"nmcli", "connection", "delete", "uuid", "u-e2"},
                          }))
        << sb.dump();
    // The bonds array ends empty even though eth2's profile could not be removed.
    EXPECT_NE(sb.read(kLedger).value_or("").find("\"bonds\": [],"), std::string::npos)
        << sb.read(kLedger).value_or("(none)");
}

TEST_F(BondCli, ChangeAndFixBootPriorities) {
    // The modify reply has output on both streams. The expected run passes the warning through on
    // stderr and shows none of the stdout.
    sb.tool("nmcli")
        .on({"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"}, sb::ok("bond0:u-b0:bond:bond0\n"))
        .on(get("connection.uuid", "bond0"), sb::ok("u-b0\n"))
        .on(get("connection.type", "bond0"), sb::ok("bond\n"))
        .on({"connection", "modify", "bond0", "bond.options", "mode=802.3ad"},
            sb::reply(0, "Connection successfully modified.\n",
                      "Warning: mode changes take effect on reactivation.\n"));

    auto changed = sb.run({"bond", "change", "--name", "bond0", "--mode", "802.3ad"});
    EXPECT_EQ(changed.status, 0) << changed;
    EXPECT_EQ(changed.err, "Warning: mode changes take effect on reactivation.\n");
    EXPECT_EQ(changed.out,
              "[+] Changing bond 'bond0'...\n"
              "[+] Changing bond mode to '802.3ad'\n"
              "[+] Bringing up bond 'bond0'...\n"
              "[+] Bond 'bond0' changed successfully\n");

    sb.clear_calls();
    // These replies give one bond with one member eth1 naming it by bond name.
    sb.tool("nmcli")
        .on({"-t", "-f", "UUID,NAME,DEVICE,TYPE", "connection", "show"},
            sb::ok("u-b0:bond0:bond0:bond\nu-e1:eth1:eth1:802-3-ethernet\n"))
        .on(get("connection.master", "eth1"), sb::ok("bond0\n"))
        .on(get("connection.slave-type", "eth1"), sb::ok("bond\n"));
    // The top-level command and the bond subcommand must give the same transcript and the same
    // last two modify calls.
    for (const sb::Args& command : {sb::Args{"fix-boot-priorities"}, sb::Args{"bond", "fix-boot-priorities"}}) {
        // Only recorded calls are cleared; the replies scripted above stay in effect for both
        // runs.
        sb.clear_calls();
        auto fixed = sb.run(command);
        EXPECT_EQ(fixed.status, 0) << fixed;
        EXPECT_EQ(fixed.err, "") << command.front();
        EXPECT_EQ(fixed.out, qm::test::transcripts::kBond0PrioritiesFixed)
            << command.front();
        // Only the last two calls are pinned: the bond gets autoconnect priority 100 and its
        // member 200. Earlier calls are not compared.
        auto argvs = sb.argvs_of("nmcli");
        ASSERT_GE(argvs.size(), 2u) << command.front();
        EXPECT_EQ(argvs[argvs.size() - 2],
                  nm({"connection", "modify", "bond0", "connection.autoconnect-priority", "100"}));
        EXPECT_EQ(argvs.back(), nm({"connection", "modify", "eth1", "connection.autoconnect-priority", "200"}));
    }
}

// One row per bad-input case. what is its label and test name, args is the command line, and out
// and err are the exact expected streams.
struct BadInput {
    const char* what;
    sb::Args args;
    // When set, sb.missing makes nmcli absent, and every failure message then ends with kEnoent.
    bool nmcli_missing;
    // When set, the device listing shows bond0 through bond99 in use, so name picking must give
    // up.
    bool all_names_taken;
    bool creates;  // a bond profile is added
    std::string out;
    std::string err;
};

// Makes gtest print a failing parameter by its label instead of its raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.what; }

class BondCliBadInput : public BondCli, public testing::WithParamInterface<BadInput> {};

// Every case must finish with status 0 and no signal, whatever it reports.
TEST_P(BondCliBadInput, AnswersAsDocumentedAndEndsNormally) {
    const auto& c = GetParam();
    if (c.nmcli_missing) sb.missing("nmcli");
    if (c.all_names_taken) {
        std::string listing;
        // i runs 0 through 99 inclusive, giving 100 lines with NAME b<i>, DEVICE bond<i>, TYPE
        // bond.
        for (int i = 0; i <= 99; ++i) listing += "b" + std::to_string(i) + ":bond" + std::to_string(i) + ":bond\n";
        sb.tool("nmcli").on(kDevicesListing, sb::ok(listing));
    }
    auto r = sb.run(c.args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.signal, 0) << r;
    EXPECT_EQ(r.out, c.out) << r;
    EXPECT_EQ(r.err, c.err) << r;
    // Cases that add a bond profile, such as commas, skip the no-add and no-ledger checks.
    if (c.creates) return;
    for (const auto& call : sb.argvs_of("nmcli"))
        EXPECT_FALSE(call.size() > 2 && call[1] == "con" && call[2] == "add") << sb.dump();
    // A failed or refused command must not leave a ledger behind.
    EXPECT_FALSE(sb.exists(kLedger));
}

// This is the message text expected when nmcli cannot be started.
const std::string kEnoent = "No such file or directory (os error 2)";

// Test names come from each case's what field, so the labels must stay unique and valid as gtest
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, BondCliBadInput,
    testing::Values(
        BadInput{"blank", {"bond", "create", "--members", "  "}, false, false, false,
                 "Available bond types:\n  - balance-rr\n  - active-backup\n  - balance-xor\n  - broadcast\n"
                 "  - 802.3ad\n  - balance-tlb\n  - balance-alb\n",
                 ""},
        // Only empty pieces: a bond without members, announced as typed.
        BadInput{"commas", {"bond", "create", "--name", "bond3", "--members", " , ,"}, false, false, true,
                 "Creating bond 'bond3' with members ' , ,'\n[+] Activating bond 'bond3'\n"
                 "[+] Bond 'bond3' created and activated successfully\n",
                 ""},
        BadInput{"change_unknown", {"bond", "change", "--name", "nobond", "--mode", "802.3ad"}, false, false, false, "",
                 "Error: Bond 'nobond' not found\n"},
        BadInput{"change_no_option", {"bond", "change", "--name", "nobond"}, false, false, false, "",
                 "Error: Bond 'nobond' not found\n"},
        BadInput{"delete_unknown", {"bond", "delete", "--name", "nobond"}, false, false, false,
                 "Deleting bond 'nobond' and its members...\n", "Could not find UUID for bond 'nobond'.\n"},
        BadInput{"names_taken", {"bond", "create", "--members", "eth1"}, false, true, false, "",
                 "Failed to find available bond name\n"},
        // A member whose holder cannot be looked for stops the create before anything is made.
        BadInput{"create_no_nmcli", {"bond", "create", "--name", "b", "--members", "eth1"}, true, false, false, "",
                 "Failed to list connections: " + kEnoent + "\n"},
        BadInput{"create_no_nmcli_no_name", {"bond", "create", "--members", "eth1"}, true, false, false, "",
                 "Failed to list connections: " + kEnoent + "\n"},
        BadInput{"change_no_nmcli", {"bond", "change", "--name", "b", "--mode", "802.3ad"}, true, false, false, "",
                 "Error: Failed to check if bond 'b' exists: " + kEnoent + "\n"},
        BadInput{"delete_no_nmcli", {"bond", "delete", "--name", "b"}, true, false, false,
                 "Deleting bond 'b' and its members...\n", "Failed to get bond UUID: " + kEnoent + "\n"},
        BadInput{"list_no_nmcli", {"bond", "list"}, true, false, false, "=== Bond Interfaces ===\n",
                 "Error initializing NetworkManager resolver: " + kEnoent + "\n"},
        BadInput{"fix_no_nmcli", {"fix-boot-priorities"}, true, false, false,
                 "[+] Fixing autoconnect priorities for all bonds to prevent boot-time race conditions\n",
                 "[-] Error initializing NetworkManager resolver: " + kEnoent + "\n"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.what); });

}  // namespace
