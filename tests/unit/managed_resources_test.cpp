/*
 * Exercises the ledger of managed resources at /var/lib/quillmar/managed_resources.json. Tests
 * cover tracking and untracking names by kind, reading older, incomplete or damaged files, keeping
 * the old file when a write fails, and smart_cleanup, which deletes tracked objects with nmcli and
 * ip and keeps the ledger in step. A FakeHost with a fixed clock supplies the files and a scripted
 * runner, and FakeNm stands behind nmcli with a set of profiles. Expected file contents are built
 * with managed_resources_to_json, so comparisons follow the writer's exact format.
 */
#include "utils/managed_resources/managed_resources.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmds/config/maintenance.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;

constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";

// 2024-03-05T07:08:09.120Z
SystemTime march5() {
    return SystemTime{} + std::chrono::seconds(1709622489) + std::chrono::milliseconds(120);
}

// Builds the expected ledger text with the real writer; vlan_bridges and veth_pairs stay empty.
std::string ledger_text(const std::vector<std::string>& vswitches, const std::string& created_at,
                        const std::vector<std::string>& bonds = {}) {
    ManagedResources m;
    m.vswitches = vswitches;
    m.bonds = bonds;
    m.created_at = created_at;
    return managed_resources_to_json(m);
}

struct Ledger : ::testing::Test {
    // A fixed clock makes created_at (with milliseconds) and the seconds-only suffix of set-aside
    // files predictable.
    Ledger() { host.clock.t = march5(); }
    FakeHost host;
    // A sorted listing of the state directory shows that no temporary or backup file is left
    // behind.
    std::vector<std::string> names_in_state_dir() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(host.file("/var/lib/quillmar")))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// created_at is set on the first write and kept an hour later, a second track of the same name
// adds nothing, and no command runs or output appears.
TEST_F(Ledger, TrackCreatesTheDirectoryAndTheLedgerOnce) {
    track_managed_resource(host.ctx, "vswitch", "test1");
    host.clock.t += std::chrono::hours(1);
    track_managed_resource(host.ctx, "vswitch", "test1");
    track_managed_resource(host.ctx, "bond", "bond0");
    EXPECT_EQ(host.read_file(kLedger), ledger_text({"test1"}, "2024-03-05T07:08:09.120+00:00", {"bond0"}));
    EXPECT_EQ(names_in_state_dir(), (std::vector<std::string>{"managed_resources.json"}));
    EXPECT_TRUE(host.out.str().empty());
    EXPECT_TRUE(host.runner.calls.empty());
}

// Kinds match exactly: "Vswitch" reaches no list.
TEST_F(Ledger, EveryKindHasItsOwnList) {
    track_managed_resource(host.ctx, "vswitch", "a");
    track_managed_resource(host.ctx, "vlan_bridge", "vlan5br");
    track_managed_resource(host.ctx, "veth_pair", "veth0");
    track_managed_resource(host.ctx, "veth_pair", "veth1");
    track_managed_resource(host.ctx, "bond", "bond0");
    track_managed_resource(host.ctx, "Vswitch", "ignored");
    auto m = parse_managed_resources(*host.read_file(kLedger));
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->vswitches, (std::vector<std::string>{"a"}));
    EXPECT_EQ(m->vlan_bridges, (std::vector<std::string>{"vlan5br"}));
    EXPECT_EQ(m->veth_pairs, (std::vector<std::string>{"veth0", "veth1"}));
    EXPECT_EQ(m->bonds, (std::vector<std::string>{"bond0"}));
}

// An unknown kind still writes a ledger with empty lists; untracking with one rewrites the file in
// full form, bonds included, and changes no list.
TEST_F(Ledger, UnknownKindStillWritesTheFile) {
    track_managed_resource(host.ctx, "vlan", "x");
    EXPECT_EQ(host.read_file(kLedger), ledger_text({}, "2024-03-05T07:08:09.120+00:00"));

    host.write_file(kLedger, R"({"vswitches":["a"],"vlan_bridges":[],"veth_pairs":[],"created_at":"c"})");
    untrack_managed_resource(host.ctx, "vlan", "a");
    EXPECT_EQ(host.read_file(kLedger), ledger_text({"a"}, "c"));
}

// Every equal entry goes, comparison is case-sensitive and the rest keep their order; an absent
// name leaves the file unchanged.
TEST_F(Ledger, UntrackRemovesEveryEqualEntryAndKeepsTheOrder) {
    host.write_file(kLedger, ledger_text({"a", "b", "a", "A", "c"}, "c"));
    untrack_managed_resource(host.ctx, "vswitch", "a");
    EXPECT_EQ(host.read_file(kLedger), ledger_text({"b", "A", "c"}, "c"));
    untrack_managed_resource(host.ctx, "vswitch", "missing");
    EXPECT_EQ(host.read_file(kLedger), ledger_text({"b", "A", "c"}, "c"));
}

TEST_F(Ledger, UntrackWithoutALedgerCreatesNothing) {
    untrack_managed_resource(host.ctx, "vswitch", "a");
    EXPECT_FALSE(std::filesystem::exists(host.file("/var/lib/quillmar")));
}

// A ledger without bonds is read, and the next rewrite adds bonds and drops the unknown key.
TEST_F(Ledger, MissingBondsAndExtraKeysAreMendedAtTheNextRewrite) {
    host.write_file(kLedger, R"({"extra":{"x":[1]},"vswitches":["a"],"vlan_bridges":[],"veth_pairs":[],)"
                             R"("created_at":"2020-01-01T00:00:00+00:00"})");
    track_managed_resource(host.ctx, "vswitch", "b");
    EXPECT_EQ(host.read_file(kLedger), ledger_text({"a", "b"}, "2020-01-01T00:00:00+00:00"));
}

// The positional form holds vswitches, vlan_bridges, veth_pairs, bonds and created_at in that
// order.
TEST_F(Ledger, ArrayFormIsReadAndWrittenBackAsAnObject) {
    host.write_file(kLedger, R"([["a"],[],[],[],"c"])");
    track_managed_resource(host.ctx, "vswitch", "b");
    EXPECT_EQ(host.read_file(kLedger), ledger_text({"a", "b"}, "c"));
}

// Invalid JSON and invalid UTF-8 are both renamed aside with a time suffix; when that name is
// taken, "-1" is added, and a new ledger with a new created_at holds only the latest name.
TEST_F(Ledger, DamagedLedgerIsSetAsideNotLost) {
    const std::string damaged = R"({"vswitches":["precious"],"vlan_bridges":[])";
    const std::string not_utf8 = "{\"vswitches\":[\"\xff\"],\"vlan_bridges\":[],\"veth_pairs\":[],\"created_at\":\"c\"}";
    host.write_file(kLedger, damaged);
    track_managed_resource(host.ctx, "vswitch", "new");
    host.write_file(kLedger, not_utf8);
    track_managed_resource(host.ctx, "vswitch", "newer");

    EXPECT_EQ(names_in_state_dir(),
              (std::vector<std::string>{"managed_resources.json", "managed_resources.json.damaged-20240305_070809",
                                        "managed_resources.json.damaged-20240305_070809-1"}));
    EXPECT_EQ(host.read_file("/var/lib/quillmar/managed_resources.json.damaged-20240305_070809"), damaged);
    EXPECT_EQ(host.read_file("/var/lib/quillmar/managed_resources.json.damaged-20240305_070809-1"), not_utf8);
    EXPECT_EQ(host.read_file(kLedger), ledger_text({"newer"}, "2024-03-05T07:08:09.120+00:00"));
}

// Untracking renames the damaged file aside and does not write a new ledger.
TEST_F(Ledger, UntrackSetsADamagedLedgerAsideAndStartsNoNewOne) {
    host.write_file(kLedger, "not json");
    untrack_managed_resource(host.ctx, "vswitch", "a");
    EXPECT_EQ(names_in_state_dir(), (std::vector<std::string>{"managed_resources.json.damaged-20240305_070809"}));
}

// 16 bytes is too small for the new text, so the old ledger stays and no temporary file remains.
TEST_F(Ledger, FailedTemporaryWriteLeavesTheLedgerAsItWas) {
    const std::string before = ledger_text({"a"}, "c");
    host.write_file(kLedger, before);
    {
        test::FileSizeLimit limit(16);
        track_managed_resource(host.ctx, "vswitch", "b");
    }
    EXPECT_EQ(host.read_file(kLedger), before);
    EXPECT_EQ(names_in_state_dir(), std::vector<std::string>{"managed_resources.json"});
}

// Each tracked object goes the way its own delete takes it, found by its exact name and deleted
// by UUID: the vswitch with the uplink that names it, the bond with its members. Only what went is
// reported as cleaned up; what stayed is a warning, said once, and stays tracked: a name two
// profiles carry, a deletion nmcli refused, a pair that would not go.
TEST_F(Ledger, SmartCleanupRemovesEachObjectWithWhatHangsOnItAndReportsOnlySuccesses) {
    test::FakeNm nm(host.runner);
    ManagedResources m;
    m.vswitches = {"sw1", "sw2", "lab ", "gone", "twin"};
    m.veth_pairs = {"veth0", "veth1"};
    m.bonds = {"bond0"};
    m.created_at = "c";
    host.write_file(kLedger, managed_resources_to_json(m));
    host.add_link("veth0");
    host.add_link("veth1");
    // Deleting veth1 exits 1, so it stays tracked and is warned about.
    host.runner.on({"ip", "link", "delete", "veth1"}, Answer::exit(1));
    nm.add({.name = "sw1", .uuid = "u-1", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "sw2", .uuid = "u-2", .type = "bridge", .interface = "vswitch2"});
    // This uplink's master is u-2, so it is deleted before sw2.
    nm.add({.name = "sw2 Uplink", .uuid = "u-2u", .master = "u-2"});
    nm.add({.name = "lab ", .uuid = "u-sp", .type = "bridge", .device = "vswitch3"});
    // A "lab" profile without the trailing space must not be taken for "lab ".
    nm.add({.name = "lab", .uuid = "u-nsp", .type = "bridge", .device = "br-lab"});
    nm.add({.name = "twin", .uuid = "u-t1", .type = "bridge", .device = "vswitch4"});
    // Two profiles called "twin": neither is deleted.
    nm.add({.name = "twin", .uuid = "u-t2", .type = "bridge"});
    nm.add({.name = "bond0", .uuid = "u-b", .type = "bond", .interface = "bond0"});
    nm.add({.name = "bond0 port", .uuid = "u-bp", .master = "u-b", .slave_type = "bond"});
    // nmcli refuses to delete sw1.
    host.runner.on({"nmcli", "connection", "delete", "uuid", "u-1"}, Answer::exit(1));

    smart_cleanup(host.ctx);

    EXPECT_EQ(host.out.str(),
              "[+] Smart cleanup: Cleaning up only our managed resources...\n"
              "  - Cleaned up veth pair: veth0\n"
              "  - Cleaned up vswitch: sw2\n"
              "  - Cleaned up vswitch: lab \n"
              "  - Cleaned up bond: bond0\n"
              "[!] Smart cleanup incomplete: 3 entries stay tracked\n");
    EXPECT_EQ(host.err.str(),
              "[!] Warning: Failed to delete veth pair 'veth1'\n"
              "[!] Warning: Failed to delete connection 'sw1'\n"
              "[!] Warning: 'twin' was not removed: 2 profiles carry that name, and which one is tracked cannot "
              "be told\n");
    // What hangs on an object is deleted before it: the uplink before sw2, the port before bond0.
    EXPECT_EQ(nm.deleted, (std::vector<std::string>{"sw2 Uplink", "sw2", "lab ", "bond0 port", "bond0"}));
    for (const auto& a : host.runner.argvs_of("nmcli"))
        if (a.size() > 2 && a[2] == "delete") EXPECT_EQ(a[3], "uuid");
    const auto left = load_managed_resources(host.ctx).value;
    EXPECT_EQ(left.vswitches, (std::vector<std::string>{"sw1", "twin"}));
    EXPECT_EQ(left.veth_pairs, std::vector<std::string>{"veth1"});
    EXPECT_EQ(left.bonds, std::vector<std::string>{});
}

// Another run tracks what it creates while the deletions run: only what this cleanup read
// leaves the ledger, and no tool runs with the state lock held.
TEST_F(Ledger, SmartCleanupKeepsWhatWasTrackedWhileItRanAndHoldsNoLockMeanwhile) {
    test::FakeNm nm(host.runner);
    ManagedResources m;
    m.vswitches = {"sw1"};
    m.veth_pairs = {"veth0"};
    m.created_at = "c";
    host.write_file(kLedger, managed_resources_to_json(m));
    host.add_link("veth0");
    nm.add({.name = "sw1", .uuid = "u-1", .type = "bridge", .device = "vswitch1"});
    std::vector<std::vector<std::string>> under_lock;
    host.runner.while_running = [&](const std::vector<std::string>& argv) {
        if (host.state_lock_taken()) under_lock.push_back(argv);
        if (argv == std::vector<std::string>{"nmcli", "connection", "delete", "uuid", "u-1"}) {
            // Names tracked during a deletion must survive the cleanup's rewrite of the ledger.
            track_managed_resource(host.ctx, "vswitch", "late");
            track_managed_resource(host.ctx, "bond", "bond3");
        }
    };

    smart_cleanup(host.ctx);

    EXPECT_EQ(host.out.str(),
              "[+] Smart cleanup: Cleaning up only our managed resources...\n"
              "  - Cleaned up veth pair: veth0\n"
              "  - Cleaned up vswitch: sw1\n"
              "[!] Smart cleanup incomplete: 2 entries stay tracked\n");
    EXPECT_EQ(under_lock, std::vector<std::vector<std::string>>{});
    // sw1 and veth0 leave the ledger, the two late names stay and account for the count of 2, and
    // created_at is still "c".
    EXPECT_EQ(host.read_file(kLedger), ledger_text({"late"}, "c", {"bond3"}));
}

TEST_F(Ledger, SmartCleanupWithoutAUsableLedgerDoesNothing) {
    smart_cleanup(host.ctx);
    EXPECT_EQ(host.out.str(), "");

    // An incomplete ledger counts as unusable: no output, no commands, and the file is left as it
    // was.
    host.write_file(kLedger, R"({"vswitches":["sw1"]})");
    smart_cleanup(host.ctx);
    EXPECT_EQ(host.out.str(), "");
    EXPECT_TRUE(host.runner.calls.empty());
    EXPECT_EQ(host.read_file(kLedger), R"({"vswitches":["sw1"]})");
}

TEST_F(Ledger, LoadTellsMissingDamagedAndLoadedApart) {
    EXPECT_EQ(load_managed_resources(host.ctx).state, LedgerFile::State::Missing);
    host.write_file(kLedger, R"({"vswitches":[]})");
    auto damaged = load_managed_resources(host.ctx);
    EXPECT_EQ(damaged.state, LedgerFile::State::Damaged);
    // For a damaged file the parser's message, with line and column, is kept with the result.
    EXPECT_EQ(damaged.error, "missing field `vlan_bridges` at line 1 column 16");
    host.write_file(kLedger, ledger_text({"a"}, "c"));
    auto loaded = load_managed_resources(host.ctx);
    EXPECT_EQ(loaded.state, LedgerFile::State::Loaded);
    EXPECT_EQ(loaded.value.vswitches, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace qm
