/*
 * Tests bond creation, change, deletion and listing, boot-priority fixing, and the parser that
 * pulls a profile name out of a member line. Each command runs against a FakeHost whose runner
 * records every argv with its RunMode and answers from scripted rules. A test first scripts
 * answers, then calls one command, then compares the recorded calls, the text on out and err, and
 * the ledger file. Answers are scripted directly with on, on_prefix or missing, through a FakeNm
 * that holds profiles, or through snapshot(). The argv builders near the top spell out the exact
 * nmcli words each step must use, so a changed flag or a reordered step shows up as a mismatch.
 */
#include "cmds/bond/bond.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "support/transcripts.hpp"

namespace qm {
namespace {

using test::Answer;
using test::batched_read;
using test::kBatchFields;
using test::Call;
using test::FakeHost;
using Argv = std::vector<std::string>;

// File the commands record tracked bonds in; tests check whether it exists afterwards and what its
// "bonds" array holds.
constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
// Answered with NAME:DEVICE:TYPE rows when a command must pick a free bond name; the runner
// matches whole argvs, so the field list must be exactly this one.
const Argv kDevicesListing = {"nmcli", "-t", "-f", "NAME,DEVICE,TYPE", "connection", "show"};
const Argv kTypesListing = {"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"};
// NAME:UUID:TYPE:DEVICE listing; it is the first call of both create and change, e.g. the row
// "bond0:u-b0:bond:bond0" makes bond0 exist.
const Argv kProfilesListing = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};
using Argvs = std::vector<Argv>;
// UUID:NAME:DEVICE:TYPE listing that snapshot() answers; the listing and bond-priority commands
// read profiles through it.
const Argv kSnapshotListing = {"nmcli", "-t", "-f", "UUID,NAME,DEVICE,TYPE", "connection", "show"};

// One-property read, "nmcli -g <property> connection show <profile>", keyed by profile name rather
// than UUID.
Argv get(const std::string& property, const std::string& profile) {
    return {"nmcli", "-g", property, "connection", "show", profile};
}
// Deletions are expected by UUID, so a profile whose name differs from its interface is still
// removed exactly.
Argv del(const std::string& uuid) { return {"nmcli", "connection", "delete", "uuid", uuid}; }
// The member name serves as both con-name and ifname, and the master is the bond's name as passed,
// e.g. member_add("e1", "b") ends with "master b slave-type bond".
Argv member_add(const std::string& member, const std::string& bond) {
    return {"nmcli", "con", "add", "type", "ethernet", "con-name", member, "ifname", member,
            "master", bond, "slave-type", "bond"};
}
// The mode appears twice, as the mode argument and inside bond.options with miimon=100, e.g.
// "active-backup" gives "mode=active-backup,miimon=100".
Argv bond_add(const std::string& bond, const std::string& mode) {
    return {"nmcli", "con", "add", "type", "bond", "con-name", bond, "ifname", bond, "mode", mode,
            "bond.options", "mode=" + mode + ",miimon=100", "connection.autoconnect-slaves", "1",
            "ipv4.method", "disabled", "ipv6.method", "ignore"};
}
// Takes the words by value and prepends "nmcli", so expected argvs can be written without
// repeating the program name.
Argv nm(Argv words) {
    words.insert(words.begin(), "nmcli");
    return words;
}
// A nonzero exit that also carries stderr text, for tests that check what nmcli's own complaint
// shows through the runner's shown_err.
Answer failing_with(int code, std::string err) {
    Answer a = Answer::exit(code);
    a.err = std::move(err);
    return a;
}

// One scripted answer of a table case; `prefix` matches every argv that starts with `argv`.
struct Rule {
    Argv argv;
    Answer answer;
    bool prefix = false;
};
// Installs the rules in table order; prefix rules go through on_prefix, all others must match an
// argv word for word.
void script(FakeHost& host, const std::vector<Rule>& rules) {
    for (const auto& r : rules) {
        if (r.prefix) host.runner.on_prefix(r.argv, r.answer);
        else host.runner.on(r.argv, r.answer);
    }
}

// True when any recorded argv begins with `prefix`; the size check comes first so std::equal never
// reads past a shorter argv, e.g. {"nmcli","con","add"} matches both bond_add and member_add
// calls.
bool ran(const FakeHost& host, const Argv& prefix) {
    return std::any_of(host.runner.calls.begin(), host.runner.calls.end(), [&](const Call& c) {
        return c.argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.argv.begin());
    });
}

// ------------------------------------------------------------------ bond create

struct BondCreate : ::testing::Test {
    FakeHost host;
    // Built on host.runner, so it must be declared after host; members initialise in declaration
    // order.
    test::FakeNm fake{host.runner};
};

TEST_F(BondCreate, TrimsMembersDropsEmptyPiecesAndRunsEachStepInOrder) {
    // With bond0 taken, the name picked when none is given is bond1.
    fake.add({.name = "bond0", .uuid = "u-b0", .type = "bond", .device = "bond0"});
    fake.add({.name = "Wired eth1", .uuid = "u-w1", .device = "eth1"});
    fake.add({.name = "eth2 old", .uuid = "u-e2", .device = "eth2"});

    // The members text splits on commas into " eth1 ", " ", "eth2 " and ""; trimming and dropping
    // empty pieces leaves eth1 and eth2.
    create_bond(host.ctx, std::nullopt, " eth1 , ,eth2 ,", "802.3ad");

    EXPECT_EQ(host.err.str(), "");
    // The announcement echoes the raw members text, not the trimmed list.
    EXPECT_EQ(host.out.str(),
              "Creating bond 'bond1' with members ' eth1 , ,eth2 ,'\n"
              "Adding 'eth1' as member to 'bond1'\n"
              "Adding 'eth2' as member to 'bond1'\n"
              "[+] Activating bond 'bond1'\n"
              "[+] Activating member interface 'eth1'\n"
              "[+] Activating member interface 'eth2'\n"
              "[+] Bond 'bond1' created and activated successfully\n");
    // The profiles listing and the batched read of the three profiles check membership before the
    // devices listing looks for a free name; only then come one bond add, the member adds, and the
    // activations, bond first.
    EXPECT_EQ(host.runner.calls, (std::vector<Call>{
                                     {kProfilesListing, RunMode::QueryWithStderr},
                                     {batched_read({"u-b0", "u-w1", "u-e2"}), RunMode::QueryWithStderr},
                                     {kDevicesListing, RunMode::Query},
                                     {bond_add("bond1", "802.3ad"), RunMode::Change},
                                     {member_add("eth1", "bond1"), RunMode::Change},
                                     {member_add("eth2", "bond1"), RunMode::Change},
                                     {nm({"connection", "up", "bond1"}), RunMode::Change},
                                     {nm({"connection", "up", "eth1"}), RunMode::Change},
                                     {nm({"connection", "up", "eth2"}), RunMode::Change},
                                 }));
    auto ledger = host.read_file(kLedger);
    ASSERT_TRUE(ledger);
    // The ledger is written with two-space indentation, so the exact layout of the "bonds" array
    // holding bond1 is matched.
    EXPECT_NE(ledger->find("\"bonds\": [\n    \"bond1\"\n  ]"), std::string::npos) << *ledger;
}

// A member held by another bond or bridge is refused before anything is made; the master is
// shown as the profile it names by UUID.
TEST_F(BondCreate, RefusesAnEnslavedMemberBeforeCreatingAnything) {
    fake.add({.name = "eth1", .uuid = "u-e1", .device = "eth1"});
    // eth2 names its master by profile name, so the error shows bond0 as given.
    fake.add({.name = "eth2", .uuid = "u-e2", .device = "eth2", .master = "bond0"});
    fake.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch1"});
    // eth3 names its master by UUID u-lab, which is the bridge profile "Lab"; the error shows that
    // profile's name, not the UUID.
    fake.add({.name = "eth3", .uuid = "u-e3", .device = "eth3", .master = "u-lab"});

    // eth1 is free, and eth2 is the first held member in list order, so only eth2 is reported and
    // nothing reaches out.
    create_bond(host.ctx, std::string("bond5"), "eth1,eth2,eth3", "active-backup");
    EXPECT_EQ(host.err.str(), "Error: Cannot add interface 'eth2' to bond. Already member of 'bond0'. Aborting.\n");
    EXPECT_EQ(host.out.str(), "");

    // The first run stopped at eth2, so a second host with the same profiles checks eth3 on its
    // own.
    FakeHost other;
    test::FakeNm nm2(other.runner);
    nm2.profiles = fake.profiles;
    create_bond(other.ctx, std::string("bond5"), "eth3", "active-backup");
    EXPECT_EQ(other.err.str(), "Error: Cannot add interface 'eth3' to bond. Already member of 'Lab'. Aborting.\n");
    // Neither refusal added a profile or wrote the ledger.
    for (const auto* h : {&host, &other}) {
        EXPECT_FALSE(ran(*h, {"nmcli", "con", "add"}));
        EXPECT_FALSE(h->read_file(kLedger));
    }
}

TEST_F(BondCreate, WithEveryBondNameTakenCreatesNothing) {
    std::string listing;
    // Names bond0 to bond99 fill the DEVICE column of the devices listing, and no free name
    // remains among them.
    for (int i = 0; i <= 99; ++i) listing += "b" + std::to_string(i) + ":bond" + std::to_string(i) + ":bond\n";
    host.runner.on(kDevicesListing, Answer::ok(listing));

    create_bond(host.ctx, std::nullopt, "eth1", "active-backup");

    // Failing the name search ends the command before the "Creating" line is printed.
    EXPECT_EQ(host.err.str(), "Failed to find available bond name\n");
    EXPECT_EQ(host.out.str(), "");
    EXPECT_FALSE(ran(host, {"nmcli", "con", "add"}));
}

TEST_F(BondCreate, AMembersTextOfCommasAndBlanksMakesABondWithoutMembers) {
    // This local host shadows the fixture's and has no FakeNm attached, so no profiles exist.
    FakeHost host;
    // Trimming " , ," leaves no member at all, so only the bond is made and brought up.
    create_bond(host.ctx, std::string("bond3"), " , ,", "active-backup");
    EXPECT_EQ(host.err.str(), "");
    EXPECT_EQ(host.out.str(),
              "Creating bond 'bond3' with members ' , ,'\n"
              "[+] Activating bond 'bond3'\n"
              "[+] Bond 'bond3' created and activated successfully\n");
    // With a name given and no members, neither listing runs: only the bond add and its activation
    // are issued.
    EXPECT_EQ(host.runner.argvs(),
              (std::vector<Argv>{bond_add("bond3", "active-backup"), nm({"connection", "up", "bond3"})}));
}

TEST_F(BondCreate, FailuresOfEachStep) {
    struct Case {
        const char* what;
        std::vector<Rule> rules;
        std::string out;
        std::string err;
        // Whether the ledger exists afterwards; in these cases it is written only when the command
        // runs to its success line.
        bool tracked;
    };
    const std::string created = "Creating bond 'b' with members 'e1,e2'\n";
    // A nonzero exit while adding or activating a member is reported and the command carries on to
    // success. A nonzero exit at the bond's own add or activation ends it. A missing nmcli ends it
    // at every step, even member activation after the bond is up, and then the ledger is not
    // written.
    const std::vector<Case> cases = {
        {"bond add refused",
         {{bond_add("b", "active-backup"), Answer::exit(2)}},
         created,
         "Failed to create bond 'b'\n",
         false},
        {"a member add refused",
         {{member_add("e1", "b"), Answer::exit(2)}},
         created + "Adding 'e1' as member to 'b'\nAdding 'e2' as member to 'b'\n[+] Activating bond 'b'\n"
                   "[+] Activating member interface 'e1'\n[+] Activating member interface 'e2'\n"
                   "[+] Bond 'b' created and activated successfully\n",
         "Failed to add 'e1' as a member to 'b'.\n",
         true},
        {"bond activation refused",
         {{nm({"connection", "up", "b"}), Answer::exit(4)}},
         created + "Adding 'e1' as member to 'b'\nAdding 'e2' as member to 'b'\n[+] Activating bond 'b'\n",
         "Failed to activate bond 'b'\n",
         false},
        {"a member activation refused",
         {{nm({"connection", "up", "e2"}), Answer::exit(4)}},
         created + "Adding 'e1' as member to 'b'\nAdding 'e2' as member to 'b'\n[+] Activating bond 'b'\n"
                   "[+] Activating member interface 'e1'\n[+] Activating member interface 'e2'\n"
                   "[+] Bond 'b' created and activated successfully\n",
         "Warning: Failed to activate member interface 'e2'\n",
         true},
        {"nmcli gone at bond creation",
         {{{"nmcli", "con", "add", "type", "bond"}, Answer::missing(), true}},
         created,
         "Failed to execute nmcli bond creation: No such file or directory (os error 2)\n",
         false},
        {"nmcli gone at member creation",
         {{member_add("e2", "b"), Answer::missing()}},
         created + "Adding 'e1' as member to 'b'\nAdding 'e2' as member to 'b'\n",
         "Failed to execute nmcli member creation: No such file or directory (os error 2)\n",
         false},
        {"nmcli gone at bond activation",
         {{nm({"connection", "up", "b"}), Answer::missing()}},
         created + "Adding 'e1' as member to 'b'\nAdding 'e2' as member to 'b'\n[+] Activating bond 'b'\n",
         "Failed to execute nmcli bond activation: No such file or directory (os error 2)\n",
         false},
        {"nmcli gone at member activation",
         {{nm({"connection", "up", "e1"}), Answer::missing()}},
         created + "Adding 'e1' as member to 'b'\nAdding 'e2' as member to 'b'\n[+] Activating bond 'b'\n"
                   "[+] Activating member interface 'e1'\n",
         "Failed to execute nmcli member activation: No such file or directory (os error 2)\n",
         false},
    };
    // Each case starts from a fresh host, so calls, output and the ledger never carry over; only
    // the scripted step differs between cases.
    for (const auto& c : cases) {
        FakeHost h;
        script(h, c.rules);
        create_bond(h.ctx, std::string("b"), "e1,e2", "active-backup");
        EXPECT_EQ(h.out.str(), c.out) << c.what;
        EXPECT_EQ(h.err.str(), c.err) << c.what;
        // Compares presence only, to tell the tracked cases from the aborted ones.
        EXPECT_EQ(h.read_file(kLedger).has_value(), c.tracked) << c.what;
    }
}

TEST_F(BondCreate, WithoutNmcliAndWithoutANameFindsNoName) {
    host.runner.missing("nmcli");
    // The membership listing is the first call, so its failure is what gets reported, before any
    // name search.
    create_bond(host.ctx, std::nullopt, "eth1", "active-backup");
    // The member cannot be checked: nothing is made.
    EXPECT_EQ(host.err.str(), "Failed to list connections: No such file or directory (os error 2)\n");
    EXPECT_EQ(host.out.str(), "");
}

// ------------------------------------------------------------------ bond change

struct BondChange : ::testing::Test {
    FakeHost host;
    test::FakeNm fake{host.runner};
    // bond0 exists under its own name with UUID u-b0.
    void bond0() { fake.add({.name = "bond0", .uuid = "u-b0", .type = "bond", .device = "bond0"}); }
};

// The mode first, then every member profile of the bond (naming it by interface or UUID) goes by
// UUID, then the new members are added under the bond's name.
TEST_F(BondChange, ChangesTheModeFirstThenRemovesAndAddsMembers) {
    bond0();
    // eth1 names bond0 by interface and eth2 names it by UUID u-b0; these two are removed. wifi,
    // other and by-name stay, as the expected calls show.
    fake.add({.name = "eth1", .uuid = "u-e1", .device = "eth1", .master = "bond0", .slave_type = "bond"});
    fake.add({.name = "wifi", .uuid = "u-w", .type = "802-11-wireless", .master = "bond0"});
    fake.add({.name = "eth2", .uuid = "u-e2", .type = "ethernet", .master = "u-b0", .slave_type = "bond"});
    fake.add({.name = "other", .uuid = "u-o", .master = "bond9", .slave_type = "bond"});
    fake.add({.name = "by-name", .uuid = "u-n", .master = "bond0 profile", .slave_type = "bond"});
    // The delete of eth2 exits 10 with stderr text, yet its removal line is still printed and the
    // change succeeds.
    host.runner.on(del("u-e2"), failing_with(10, "Error: eth2 is busy.\n"));

    // "eth1, eth3," trims to eth1 and eth3; eth1 is removed first and then added back.
    auto changed = change_bond(host.ctx, "bond0", std::string("eth1, eth3,"), std::string("balance-rr"));

    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(host.out.str(),
              "[+] Changing bond 'bond0'...\n"
              "[+] Changing bond mode to 'balance-rr'\n"
              "[+] Changing bond members to 'eth1, eth3,'\n"
              "[+] Removing current members...\n"
              "  - Removing member connection 'eth1'\n"
              "  - Removing member connection 'eth2'\n"
              "[+] Adding new members...\n"
              "  + Adding 'eth1' as member to 'bond0'\n"
              "  + Adding 'eth3' as member to 'bond0'\n"
              "[+] Bringing up bond 'bond0'...\n"
              "[+] Bond 'bond0' changed successfully\n");
    // nmcli's own complaint reaches the user.
    EXPECT_EQ(host.runner.shown_err, "Error: eth2 is busy.\n");
    EXPECT_EQ(host.err.str(), "");
    // Read-only queries are filtered out so that only the changes, all in ChangeShowingStderr
    // mode, are compared in order.
    std::vector<Call> changes;
    for (const auto& c : host.runner.calls)
        if (c.mode != RunMode::Query && c.mode != RunMode::QueryWithStderr) changes.push_back(c);
    EXPECT_EQ(changes, (std::vector<Call>{
                           {nm({"connection", "modify", "bond0", "bond.options", "mode=balance-rr"}),
                            RunMode::ChangeShowingStderr},
                           {del("u-e1"), RunMode::ChangeShowingStderr},
                           {del("u-e2"), RunMode::ChangeShowingStderr},
                           {member_add("eth1", "bond0"), RunMode::ChangeShowingStderr},
                           {member_add("eth3", "bond0"), RunMode::ChangeShowingStderr},
                           {nm({"connection", "up", "bond0"}), RunMode::ChangeShowingStderr},
                       }));
    // The existence check through the profiles listing comes before the mode change.
    EXPECT_EQ(host.runner.calls.front(), (Call{kProfilesListing, RunMode::QueryWithStderr}));
}

TEST_F(BondChange, RefusesAMemberOfAnotherBondBeforeRemovingAnything) {
    bond0();
    fake.add({.name = "eth1", .uuid = "u-e1", .device = "eth1", .master = "bond0"});
    fake.add({.name = "eth2", .uuid = "u-e2", .device = "eth2", .master = "bond1"});

    auto changed = change_bond(host.ctx, "bond0", std::string("eth1,eth2"), std::string("802.3ad"));

    ASSERT_FALSE(changed);
    // The error is returned rather than printed, so its text has no "Error:" prefix and no
    // "Aborting.".
    EXPECT_EQ(changed.error().message, "Cannot add interface 'eth2' to bond. Already member of 'bond1'");
    // The mode was changed already; no member was touched.
    EXPECT_TRUE(ran(host, nm({"connection", "modify", "bond0", "bond.options", "mode=802.3ad"})));
    EXPECT_FALSE(ran(host, nm({"connection", "delete"})));
    EXPECT_FALSE(ran(host, nm({"con", "add"})));
}

TEST_F(BondChange, AcceptsAMemberThatNamesThisBondByItsUuid) {
    bond0();
    // A master given as the bond's UUID counts as this bond, so eth1 passes the membership check.
    fake.add({.name = "eth1", .uuid = "u-e1", .device = "eth1", .master = "u-b0"});

    // With no mode, only the members are changed.
    auto changed = change_bond(host.ctx, "bond0", std::string("eth1"), std::nullopt);

    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_TRUE(ran(host, del("u-e1")));
    EXPECT_TRUE(ran(host, member_add("eth1", "bond0")));
}

TEST_F(BondChange, ErrorTexts) {
    struct Case {
        const char* what;
        std::optional<std::string> members;
        std::optional<std::string> mode;
        std::vector<Rule> rules;
        std::string error;
    };
    // One bond row in NAME:UUID:TYPE:DEVICE order, so the existence check passes and the later
    // checks are reached.
    const Rule kIsABond{kProfilesListing, Answer::ok("bond0:u-b0:bond:bond0\n")};
    // With no rules, the bond is not found before the options are even looked at. A prefix rule on
    // {"nmcli"} matches every argv, so the existence check itself fails. A refused mode change
    // ends the command before any member work. A missing nmcli at a member add is an error,
    // whereas a nonzero exit there is only a warning.
    const std::vector<Case> cases = {
        {"no such bond, checked before the options", std::nullopt, std::nullopt, {}, "Bond 'bond0' not found"},
        {"neither option",
         std::nullopt,
         std::nullopt,
         {kIsABond},
         "Must specify either --members or --mode (or both)"},
        {"nmcli missing", std::string("eth1"), std::nullopt, {{{"nmcli"}, Answer::missing(), true}},
         "Failed to check if bond 'bond0' exists: No such file or directory (os error 2)"},
        {"mode refused",
         std::string("eth1"),
         std::string("fast"),
         {kIsABond, {nm({"connection", "modify", "bond0", "bond.options", "mode=fast"}), Answer::exit(2)}},
         "Failed to change bond mode to 'fast'"},
        {"nmcli gone at the mode change",
         std::nullopt,
         std::string("fast"),
         {kIsABond, {nm({"connection", "modify"}), Answer::missing(), true}},
         "Failed to execute nmcli bond modify"},
        {"nmcli gone at a member add",
         std::string("eth1"),
         std::nullopt,
         {kIsABond, {member_add("eth1", "bond0"), Answer::missing()}},
         "Failed to add member 'eth1'"},
    };
    for (const auto& c : cases) {
        // A fresh host with no FakeNm per case; only the case's rules answer.
        FakeHost h;
        script(h, c.rules);
        auto changed = change_bond(h.ctx, "bond0", c.members, c.mode);
        ASSERT_FALSE(changed) << c.what;
        EXPECT_EQ(changed.error().message, c.error) << c.what;
    }
}

TEST_F(BondChange, AFailedMemberAddIsAWarning) {
    bond0();
    // A nonzero exit for eth1's add prints a warning on err and passes nmcli's stderr through, and
    // the loop goes on to eth2.
    host.runner.on(member_add("eth1", "bond0"), failing_with(2, "Error: no such device.\n"));
    auto changed = change_bond(host.ctx, "bond0", std::string("eth1,eth2"), std::nullopt);
    ASSERT_TRUE(changed);
    EXPECT_EQ(host.runner.shown_err, "Error: no such device.\n");
    EXPECT_EQ(host.err.str(), "Warning: Failed to add 'eth1' as a member to 'bond0'\n");
    EXPECT_TRUE(ran(host, member_add("eth2", "bond0")));
}

TEST_F(BondChange, ABondDeviceWhoseProfileIsNamedOtherwiseIsAddressedByUuid) {
    // The profile named "Uplink Bond" has device bond0, so the command addresses it by UUID u-up.
    fake.add({.name = "Uplink Bond", .uuid = "u-up", .type = "bond", .device = "bond0"});

    auto changed = change_bond(host.ctx, "bond0", std::nullopt, std::string("active-backup"));

    ASSERT_TRUE(changed) << changed.error().message;
    // Only three calls are made: the listing, the mode change and the activation, all after the
    // listing, since no members option was given.
    EXPECT_EQ(host.runner.argvs(), (std::vector<Argv>{kProfilesListing,
                                                      nm({"connection", "modify", "u-up", "bond.options",
                                                          "mode=active-backup"}),
                                                      nm({"connection", "up", "u-up"})}));
    // The messages still name the bond as the user gave it.
    EXPECT_EQ(host.out.str(),
              "[+] Changing bond 'bond0'...\n"
              "[+] Changing bond mode to 'active-backup'\n"
              "[+] Bringing up bond 'bond0'...\n"
              "[+] Bond 'bond0' changed successfully\n");
}

// ------------------------------------------------------------------ bond delete

struct BondDelete : ::testing::Test {
    FakeHost host;
    test::FakeNm fake{host.runner};
};

// Its ethernet members, naming it by interface or UUID, go by UUID, then the bond; the sweep then
// takes what that left without a device that names the bond: a VLAN on it, not an unplugged NIC's
// profile that names no master, nor a tracked bond.
TEST_F(BondDelete, DeletesItsMembersThenTheBondThenWhatItLeftBehind) {
    // The ledger tracks bond7 and bond0; removing bond0 must leave bond7 in place.
    host.write_file(kLedger, "{\"vswitches\": [], \"vlan_bridges\": [], \"veth_pairs\": [], "
                             "\"bonds\": [\"bond7\", \"bond0\"], \"created_at\": \"2024-01-01T00:00:00+00:00\"}");
    fake.add({.name = "bond0", .uuid = "u-b0", .type = "bond", .device = "bond0"});
    fake.add({.name = "eth1", .uuid = "u-e1", .device = "eth1", .master = "u-b0", .slave_type = "bond"});
    fake.add({.name = "eth2", .uuid = "u-e2", .type = "ethernet", .master = "bond0", .slave_type = "bond"});
    fake.add({.name = "eth3", .uuid = "u-e3", .master = "bond1", .slave_type = "bond"});
    fake.add({.name = "by-name", .uuid = "u-n", .master = "bond0 profile", .slave_type = "bond"});
    fake.add({.name = "bond0.5", .uuid = "u-v5", .type = "vlan", .master = "u-b0"});
    fake.add({.name = "Spare eth9", .uuid = "u-s9"});
    fake.add({.name = "bond7", .uuid = "u-b7", .type = "bond", .master = "bond0"});

    delete_bond(host.ctx, "bond0");

    EXPECT_EQ(host.err.str(), "");
    EXPECT_EQ(host.out.str(),
              "Deleting bond 'bond0' and its members...\n"
              "Deleting member connection 'eth1'\n"
              "Deleting member connection 'eth2'\n"
              "[+] Cleaning up stale NetworkManager connections...\n"
              "  - Removing stale connection: bond0.5\n"
              "[+] Cleaned up 1 stale connections\n"
              "Bond 'bond0' deleted.\n");
    // Members go first in listing order, then the bond, then the sweep's removals.
    EXPECT_EQ(fake.deleted, (Argv{"eth1", "eth2", "bond0", "bond0.5"}));
    // Every delete is by UUID; all but the sweep's removal of u-v5 run in ChangeShowingStderr
    // mode, and the sweep's mode is not asserted.
    for (const auto& c : host.runner.calls)
        if (c.argv.size() > 2 && c.argv[2] == "delete") {
            EXPECT_EQ(c.argv[3], "uuid");
            if (c.argv[4] != "u-v5") EXPECT_EQ(c.mode, RunMode::ChangeShowingStderr);
        }
    auto ledger = host.read_file(kLedger);
    ASSERT_TRUE(ledger);
    // Only bond7 is left in the ledger's bonds array.
    EXPECT_NE(ledger->find("\"bonds\": [\n    \"bond7\"\n  ]"), std::string::npos) << *ledger;
}

TEST_F(BondDelete, ANameOfNoProfileDeletesNothing) {
    // No profile is named bond4, so after the header only the UUID error is printed.
    delete_bond(host.ctx, "bond4");
    EXPECT_EQ(host.out.str(), "Deleting bond 'bond4' and its members...\n");
    EXPECT_EQ(host.err.str(), "Could not find UUID for bond 'bond4'.\n");
    EXPECT_FALSE(ran(host, nm({"connection", "delete"})));
}

// A bond that could not be deleted keeps its ports from the sweep.
TEST_F(BondDelete, ABondLeftStandingIsNotSwept) {
    fake.add({.name = "bond0", .uuid = "u-b0", .type = "bond", .device = "bond0"});
    fake.add({.name = "bond0.5", .uuid = "u-v5", .type = "vlan", .master = "u-b0"});
    // The bond's own delete exits 1.
    host.runner.on(del("u-b0"), Answer::exit(1));
    delete_bond(host.ctx, "bond0");
    // No sweep lines appear, and both profiles remain in the fake.
    EXPECT_EQ(host.out.str(), "Deleting bond 'bond0' and its members...\nBond 'bond0' deleted.\n");
    EXPECT_EQ(fake.names(), (Argv{"bond0", "bond0.5"}));
}

TEST_F(BondDelete, StopsWhenNmcliCannotBeStarted) {
    host.runner.missing("nmcli");
    // The UUID lookup is the first nmcli call; when it cannot start, the command stops there.
    delete_bond(host.ctx, "bond0");
    EXPECT_EQ(host.out.str(), "Deleting bond 'bond0' and its members...\n");
    EXPECT_EQ(host.err.str(), "Failed to get bond UUID: No such file or directory (os error 2)\n");
}

TEST_F(BondDelete, ABondDeviceWhoseProfileIsNamedOtherwiseIsDeletedByUuid) {
    // The profile has an interface name but no device, so it is found through its interface name.
    fake.add({.name = "Uplink Bond", .uuid = "u-up", .type = "bond", .interface = "bond0"});
    fake.add({.name = "eth1", .uuid = "u-e1", .master = "bond0"});

    delete_bond(host.ctx, "bond0");

    // eth1 names bond0 and is deleted first, then the bond profile under its own name.
    EXPECT_EQ(fake.deleted, (Argv{"eth1", "Uplink Bond"}));
    EXPECT_NE(host.out.str().find("Bond 'bond0' deleted.\n"), std::string::npos);
}

TEST_F(BondDelete, ABridgeDeviceIsNeverTakenForABond) {
    // A bridge with device vswitch0 is never matched as a bond, so neither it nor its port eno1 is
    // touched.
    fake.add({.name = "Management Network", .uuid = "u-mgmt", .type = "bridge", .device = "vswitch0"});
    fake.add({.name = "eno1", .uuid = "u-eno1", .device = "eno1", .master = "vswitch0"});

    delete_bond(host.ctx, "vswitch0");

    EXPECT_EQ(host.err.str(), "Could not find UUID for bond 'vswitch0'.\n");
    EXPECT_FALSE(ran(host, nm({"connection", "delete"})));
}

// A profile named by --name that is not a bond: the management bridge, a port of it. Neither
// command touches it; both take the path of a name no bond has.
TEST(BondByName, AProfileThatIsNoBondIsNotFound) {
    struct Case {
        std::string name, uuid, type, device;
    };
    // Two cases: the management bridge itself, and an ethernet port of it.
    for (const Case& c : {Case{"Management Network", "u-mgmt", "bridge", "vswitch0"},
                          Case{"eno1", "u-eno1", "802-3-ethernet", "eno1"}}) {
        SCOPED_TRACE(c.name);
        // Adds the case's own profile; in the bridge case it also adds eno1 as its port, so the
        // bridge has a member to be tempted by.
        auto script_host = [&](test::FakeNm& fake) {
            fake.add({.name = c.name, .uuid = c.uuid, .type = c.type, .device = c.device});
            if (c.name != "eno1") fake.add({.name = "eno1", .uuid = "u-eno1", .device = "eno1", .master = "vswitch0"});
        };
        // Checks both argv spellings, "connection ..." and "con add", and that no ledger was
        // written.
        auto changed_nothing = [](const FakeHost& h) {
            EXPECT_FALSE(ran(h, nm({"connection", "delete"})));
            EXPECT_FALSE(ran(h, nm({"connection", "modify"})));
            EXPECT_FALSE(ran(h, nm({"connection", "up"})));
            EXPECT_FALSE(ran(h, nm({"con", "add"})));
            EXPECT_FALSE(h.read_file(kLedger));
        };

        FakeHost deleted;
        test::FakeNm fake_deleted(deleted.runner);
        script_host(fake_deleted);
        delete_bond(deleted.ctx, c.name);
        // delete_bond prints its header before looking the name up.
        EXPECT_EQ(deleted.out.str(), "Deleting bond '" + c.name + "' and its members...\n");
        EXPECT_EQ(deleted.err.str(), "Could not find UUID for bond '" + c.name + "'.\n");
        changed_nothing(deleted);

        FakeHost changed;
        test::FakeNm fake_changed(changed.runner);
        script_host(fake_changed);
        auto result = change_bond(changed.ctx, c.name, std::string("eno9"), std::string("active-backup"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Bond '" + c.name + "' not found");
        // change_bond reports a missing bond through its result before printing anything.
        EXPECT_EQ(changed.out.str(), "");
        changed_nothing(changed);
    }
}

// ------------------------------------------------------------------ snapshot-based commands

struct Profile {
    // Fields in the snapshot listing's order plus master and slave type; the test data use "--"
    // for none.
    std::string uuid, name, device, type, master, slave_type;
};

// Scripts the profile snapshot: the listing and the three properties of each profile.
void snapshot(FakeHost& host, const std::vector<Profile>& profiles) {
    std::string listing;
    for (const auto& p : profiles) {
        // One row per profile in UUID:NAME:DEVICE:TYPE order; an empty device leaves an empty
        // field between colons.
        listing += p.uuid + ":" + p.name + ":" + p.device + ":" + p.type + "\n";
        // Each answer ends in a newline, which the code under test must strip before comparing.
        host.runner.on(get("connection.master", p.name), Answer::ok(p.master + "\n"));
        host.runner.on(get("connection.slave-type", p.name), Answer::ok(p.slave_type + "\n"));
    }
    host.runner.on(kSnapshotListing, Answer::ok(listing));
}

TEST(BondList, ShowsModeDeviceStateAndMembers) {
    struct Case {
        const char* what;
        std::optional<std::string> options;  // absent: nmcli cannot be started for it
        std::optional<std::string> state;
        bool member;
        std::string line;
    };
    // "activated" lines are green and all others red. The mode comes from the options line that
    // starts with "mode=", on any line. Empty, "--" or unreadable options show active-backup. An
    // unreadable state shows as "unknown", and an empty one leaves its field blank.
    const std::vector<Case> cases = {
        {"options with miimon", "mode=802.3ad,miimon=100\n", "activated\n", true,
         "\x1b[32mbond0                     bond0        bond     activated [mode: 802.3ad]\x1b[0m\n"},
        {"empty options", "\n", "activating\n", true,
         "\x1b[31mbond0                     bond0        bond     activating [mode: active-backup]\x1b[0m\n"},
        {"unset options, empty state", "--\n", "", false,
         "\x1b[31mbond0                     bond0        bond      [mode: active-backup]\x1b[0m\n"},
        {"mode on a later line", "miimon=100\nmode=balance-rr\n", "activated", true,
         "\x1b[32mbond0                     bond0        bond     activated [mode: balance-rr]\x1b[0m\n"},
        {"queries cannot start", std::nullopt, std::nullopt, true,
         "\x1b[31mbond0                     bond0        bond     unknown [mode: active-backup]\x1b[0m\n"},
    };
    for (const auto& c : cases) {
        FakeHost host;
        // bond0 itself, with no master.
        std::vector<Profile> profiles = {{"u-b0", "bond0", "bond0", "bond", "--", "--"}};
        // A port on device eth1 whose profile is eth1-slave, naming bond0 as master with slave
        // type bond.
        if (c.member) profiles.push_back({"u-e1", "eth1-slave", "eth1", "802-3-ethernet", "bond0", "bond"});
        snapshot(host, profiles);
        // Both the options and the state are read by the bond's profile name; std::nullopt scripts
        // nmcli as unable to start for that read.
        host.runner.on(get("bond.options", "bond0"), c.options ? Answer::ok(*c.options) : Answer::missing());
        host.runner.on(get("GENERAL.STATE", "bond0"), c.state ? Answer::ok(*c.state) : Answer::missing());

        list_bonds(host.ctx);

        // Each member line shows the device, then the profile name in parentheses; a bond with no
        // member gets "(no members)".
        EXPECT_EQ(host.out.str(), "=== Bond Interfaces ===\n" + c.line +
                                      (c.member ? "  └─ eth1 (eth1-slave)\n" : "  └─ (no members)\n"))
            << c.what;
        EXPECT_EQ(host.err.str(), "") << c.what;
    }
}

TEST(BondList, LongNamesAreNotCutAndAnInactiveBondHasNoDevice) {
    FakeHost host;
    // The 32-character name is printed whole, and the empty device field keeps its column padding.
    snapshot(host, {{"u-b", "a-bond-name-longer-than-25-chars", "", "bond", "--", "--"}});
    host.runner.on(get("GENERAL.STATE", "a-bond-name-longer-than-25-chars"), Answer::ok(""));
    list_bonds(host.ctx);
    EXPECT_EQ(host.out.str(),
              "=== Bond Interfaces ===\n"
              "\x1b[31ma-bond-name-longer-than-25-chars              bond      [mode: active-backup]\x1b[0m\n"
              "  └─ (no members)\n");
}

TEST(BondList, NoBondsAndNoSnapshot) {
    FakeHost host;
    snapshot(host, {{"u-e1", "eth1", "eth1", "802-3-ethernet", "--", "--"}});
    list_bonds(host.ctx);
    // Profiles exist but none is a bond, so the empty-list line is printed.
    EXPECT_EQ(host.out.str(), "=== Bond Interfaces ===\nNo bond interfaces found.\n");

    FakeHost gone;
    gone.runner.missing("nmcli");
    list_bonds(gone.ctx);
    // Without nmcli, the header is printed and the error goes to err in place of the empty-list
    // line.
    EXPECT_EQ(gone.out.str(), "=== Bond Interfaces ===\n");
    EXPECT_EQ(gone.err.str(), "Error initializing NetworkManager resolver: No such file or directory (os error 2)\n");
}

TEST(MemberProfileName, TakesThePartBetweenTheFirstOpeningAndItsClosingParenthesis) {
    // "eth1 (a) (b)" stops at the ")" before the second "(" and gives "a". "eth1 (a)b)" has no
    // second "(" and runs to the last ")", giving "a)b". "eth1 (a (b))" has no ")" before the
    // second "(" and gives nothing, like a text with no parentheses or one never closed.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"eth1 (eth1)", "eth1"},
        {"eth1 (eth1-slave)", "eth1-slave"},
        {" (no device)", "no device"},
        {"eth1", std::nullopt},
        {"eth1 ()", ""},
        {"eth1 (open", std::nullopt},
        {"eth1 (a (b))", std::nullopt},
        {"eth1 (a) (b)", "a"},
        {"eth1 (a)b)", "a)b"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(member_profile_name(text), expected) << text;
}

TEST(FixBootPriorities, SetsBondThenMemberPriorities) {
    FakeHost host;
    snapshot(host, {{"u-b0", "bond0", "bond0", "bond", "--", "--"},
                    {"u-e1", "eth1", "eth1", "802-3-ethernet", "bond0", "bond"}});

    fix_boot_priorities(host.ctx);

    EXPECT_EQ(host.err.str(), "");
    // The whole output is matched against a shared transcript.
    EXPECT_EQ(host.out.str(), test::transcripts::kBond0PrioritiesFixed);
    auto calls = host.runner.calls;
    ASSERT_GE(calls.size(), 2u);
    // The bond gets autoconnect priority 100 before its member gets 200, and these are the last
    // two calls.
    EXPECT_EQ(calls[calls.size() - 2],
              (Call{nm({"connection", "modify", "bond0", "connection.autoconnect-priority", "100"}), RunMode::Change}));
    EXPECT_EQ(calls.back(),
              (Call{nm({"connection", "modify", "eth1", "connection.autoconnect-priority", "200"}), RunMode::Change}));
}

TEST(FixBootPriorities, ReportsFailuresAndSkipsTheMembersOfABondItCouldNotSet) {
    FakeHost host;
    snapshot(host, {{"u-b0", "bond0", "bond0", "bond", "--", "--"},
                    {"u-e1", "eth1", "eth1", "802-3-ethernet", "bond0", "bond"},
                    {"u-b1", "bond1", "", "bond", "--", "--"},
                    {"u-e2", "odd (x)", "eth2", "802-3-ethernet", "bond1", "bond"},
                    {"u-e3", "eth3", "eth3", "802-3-ethernet", "bond1", "bond"}});
    // Setting bond0's priority fails, and so does setting eth3's member priority.
    host.runner.on(nm({"connection", "modify", "bond0", "connection.autoconnect-priority", "100"}), Answer::exit(1));
    host.runner.on(nm({"connection", "modify", "eth3", "connection.autoconnect-priority", "200"}), Answer::exit(1));
    // Not active: its members name the interface its profile stands for.
    host.runner.on(get("connection.interface-name", "bond1"), Answer::ok("bond1\n"));

    fix_boot_priorities(host.ctx);

    // The order of the bonds is not defined; each one's lines are.
    const std::string out = host.out.str();
    const std::string err = host.err.str();
    // The member count comes from the snapshot, even for a bond whose members are then skipped.
    EXPECT_NE(out.find("  - Processing bond: bond0 with 1 members\n"), std::string::npos) << out;
    // A failed bond priority suppresses that bond's "configured" line.
    EXPECT_EQ(out.find("[+] Bond bond0 priorities configured"), std::string::npos) << out;
    // bond1's line follows its processing line directly, before any member is handled, so a member
    // failure such as eth3's cannot suppress it.
    EXPECT_NE(out.find("  - Processing bond: bond1 with 2 members\n    [+] Bond bond1 priorities configured\n"),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("    [-] Failed to set bond priority: Failed to set autoconnect priority for connection "
                       "'bond0'\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("    [-] Failed to set member priority for eth3: Failed to set autoconnect priority for "
                       "connection 'eth3'\n"),
              std::string::npos)
        << err;
    // bond0's priority failed, so its member eth1 is never modified.
    EXPECT_FALSE(ran(host, nm({"connection", "modify", "eth1"})));
    // "eth2 (odd (x))" names no profile it can read.
    EXPECT_FALSE(ran(host, nm({"connection", "modify", "odd"})));
    // Neither a cut-off nor the full profile name is used for the member whose name carries
    // parentheses.
    EXPECT_FALSE(ran(host, nm({"connection", "modify", "odd (x)"})));
}

TEST(FixBootPriorities, WithoutASnapshot) {
    FakeHost host;
    host.runner.missing("nmcli");
    fix_boot_priorities(host.ctx);
    // The header is printed before the snapshot is attempted.
    EXPECT_EQ(host.out.str(), "[+] Fixing autoconnect priorities for all bonds to prevent boot-time race conditions\n");
    // Unlike list_bonds, this command prefixes its error with "[-] ".
    EXPECT_EQ(host.err.str(),
              "[-] Error initializing NetworkManager resolver: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace qm
