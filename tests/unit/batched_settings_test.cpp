// The profile table's read of settings: every row's in one `nmcli -t -f connection.uuid,...
// connection show uuid A uuid B ...` per chunk, raw values, a stop at a profile deleted
// meanwhile, and the per-profile `-g` read for a chunk whose output does not read as blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmds/bridge/bridge_removal.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;
using test::FakeNm;
using test::batched_read;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;


bool is_batched(const Argv& argv) { return argv.size() > 6 && argv[1] == "-t" && argv[6] == "uuid"; }

// The calls after the listing.
Argvs reads(const FakeHost& host) {
    Argvs v = host.runner.argvs();
    v.erase(v.begin());
    return v;
}

class BatchedSettings : public ::testing::Test {
protected:
    // Five ports of "Lab", each on its own interface.
    void SetUp() override {
        nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch1"});
        for (const char* n : {"1", "2", "3", "4"})
            nm.add({.name = std::string("port") + n, .uuid = std::string("u-") + n, .interface = std::string("eth") + n,
                    .master = "u-lab", .slave_type = "bridge", .settings = {{"connection.autoconnect", "yes"}}});
    }
    HostProfiles take(HostProfiles::Modes modes = {}) {
        auto taken = HostProfiles::take(host.ctx, modes);
        EXPECT_TRUE(taken);
        return std::move(*taken);
    }
    // Deletes the profile from the stand-in as soon as the first batched read starts: it is gone
    // between the listing and the read.
    void vanishes_before_the_read(const std::string& uuid) {
        host.runner.while_running = [this, uuid](const Argv& argv) {
            if (!is_batched(argv)) return;
            std::erase_if(nm.profiles, [&](const test::NmProfile& p) { return p.uuid == uuid; });
        };
    }

    FakeHost host;
    FakeNm nm{host.runner};
};

TEST_F(BatchedSettings, EveryRowIsReadInOneCallAndAskedNoMore) {
    auto table = take();
    const auto lab = table.controller(*table.with_uuid("u-lab"));
    EXPECT_EQ(table.ports_of(lab, [](const ListedProfile&) { return true; }).size(), 4u);
    for (const auto& p : std::vector<ListedProfile>(table.all())) (void)table.master(p);
    EXPECT_EQ(table.interface(*table.with_uuid("u-3")), "eth3");
    EXPECT_EQ(table.setting(*table.with_uuid("u-3"), "connection.autoconnect"), "yes");
    EXPECT_EQ(reads(host), (Argvs{batched_read({"u-lab", "u-1", "u-2", "u-3", "u-4"})}));
    EXPECT_EQ(host.runner.calls.back().mode, RunMode::QueryWithStderr);
    EXPECT_TRUE(table.state());
}

// nmcli stops at the first UUID that is gone, exit 10: the blocks before it stand, it reads as
// unset, and the rest is asked again.
TEST_F(BatchedSettings, AProfileGoneMeanwhileReadsAsUnsetAndTheRestIsAskedAgain) {
    struct Case {
        const char* gone;
        Argvs reads;
    };
    const std::vector<Case> cases{
        {"u-lab", {batched_read({"u-lab", "u-1", "u-2", "u-3", "u-4"}), batched_read({"u-1", "u-2", "u-3", "u-4"})}},
        {"u-2", {batched_read({"u-lab", "u-1", "u-2", "u-3", "u-4"}), batched_read({"u-3", "u-4"})}},
        {"u-4", {batched_read({"u-lab", "u-1", "u-2", "u-3", "u-4"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gone);
        host.runner.calls.clear();
        nm.profiles.clear();
        SetUp();
        auto table = take();
        vanishes_before_the_read(c.gone);
        EXPECT_TRUE(table.read_settings());
        EXPECT_EQ(reads(host), c.reads);
        for (const auto& p : std::vector<ListedProfile>(table.all())) {
            const bool gone = p.uuid == c.gone;
            EXPECT_EQ(table.master(p), gone || p.uuid == "u-lab" ? std::nullopt : std::optional<std::string>("u-lab"))
                << p.uuid;
            // An active profile's interface is its device, as listed.
            EXPECT_EQ(table.interface(p), p.uuid == "u-lab" ? "vswitch1" : gone ? "" : "eth" + p.uuid.substr(2))
                << p.uuid;
        }
        // Nothing more was asked, of the one gone either.
        EXPECT_EQ(reads(host), c.reads);
        host.runner.while_running = {};
    }
}

// In this read nmcli escapes nothing: ':' and '\' come as they are stored, and the value is taken
// so. A line feed in a value comes as one and could forge a line: such a chunk is read per
// profile with `-g`, which escapes ':' and '\'.
TEST_F(BatchedSettings, ValuesAreTakenRawAndALineFeedSendsTheChunkToThePerProfileRead) {
    nm.add({.name = "odd", .uuid = "u-odd", .interface = "eth9", .master = "a:b\\c"});
    auto table = take();
    EXPECT_EQ(table.master(*table.with_uuid("u-odd")), "a:b\\c");
    EXPECT_EQ(reads(host).size(), 1u);

    nm.add({.name = "forged", .uuid = "u-lf", .interface = "eth8",
            .master = "x:y\\z\nconnection.autoconnect:no\nconnection.interface-name:eth0",
            .settings = {{"connection.autoconnect", "yes"}}});
    ASSERT_TRUE(table.refresh());
    host.runner.calls.clear();
    const auto forged = *table.with_uuid("u-lf");
    EXPECT_EQ(table.master(forged), "x:y\\z\nconnection.autoconnect:no\nconnection.interface-name:eth0");
    EXPECT_EQ(table.interface(forged), "eth8");
    EXPECT_EQ(table.setting(forged, "connection.autoconnect"), "yes");
    auto get = [](const std::string& key) {
        return Argv{"nmcli", "-g", key, "connection", "show", "uuid", "u-lf"};
    };
    EXPECT_EQ(host.runner.argvs(), (Argvs{batched_read({"u-lf"}), get("connection.master"),
                                          get("connection.autoconnect"), get("connection.interface-name")}));
    EXPECT_TRUE(table.state());
}

// Each chunk keeps within the bytes allowed; one whose output does not read as blocks is read
// per profile, and the others stand.
TEST_F(BatchedSettings, ChunksKeepWithinTheLimitAndOneThatDoesNotReadIsReadPerProfile) {
    // Each argument counts its bytes, its terminator and its pointer: past the fixed words, room
    // for "uuid u-lab uuid u-1" (52 bytes) or "uuid u-2 uuid u-3" (50), not for a third.
    const std::size_t fixed = (6 + 3 + 3 + test::kBatchFields.size() + 1 + 11 + 5) + 6 * sizeof(char*);
    auto table = take({.batch_bytes = fixed + 60});
    host.runner.on(batched_read({"u-2", "u-3"}), Answer::ok("connection.uuid:u-2\nsomething else\n"));
    EXPECT_TRUE(table.read_settings());
    auto get = [](const std::string& key, const std::string& uuid) {
        return Argv{"nmcli", "-g", key, "connection", "show", "uuid", uuid};
    };
    EXPECT_EQ(reads(host), (Argvs{batched_read({"u-lab", "u-1"}), batched_read({"u-2", "u-3"}),
                                  get("connection.master", "u-2"), get("connection.autoconnect", "u-2"),
                                  get("connection.interface-name", "u-2"), get("connection.master", "u-3"),
                                  get("connection.autoconnect", "u-3"), get("connection.interface-name", "u-3"),
                                  batched_read({"u-4"})}));
    for (const auto& p : std::vector<ListedProfile>(table.all()))
        if (p.uuid != "u-lab") EXPECT_EQ(table.master(p), "u-lab") << p.uuid;
    EXPECT_EQ(reads(host).size(), 9u);
}

// The per-profile read of a chunk that did not read as blocks holds to the same rule: with
// NetworkManager stopped before it, the table fails instead of reading the settings as unset.
TEST_F(BatchedSettings, APerProfileReadThatFailsFailsTheTable) {
    host.runner.on(batched_read({"u-lab", "u-1", "u-2", "u-3", "u-4"}), Answer::ok("connection.uuid:u-lab\nodd\n"));
    host.runner.while_running = [this](const Argv& argv) {
        if (is_batched(argv)) nm.stopped = true;
    };
    auto table = take();
    ASSERT_FALSE(table.read_settings());
    EXPECT_EQ(table.state().error().message, "Error: NetworkManager is not running.");
    const auto port = *table.with_uuid("u-1");
    EXPECT_FALSE(table.remove(port));
    // The first per-profile read failed; nothing was asked after it.
    EXPECT_EQ(reads(host), (Argvs{batched_read({"u-lab", "u-1", "u-2", "u-3", "u-4"}),
                                  {"nmcli", "-g", "connection.master", "connection", "show", "uuid", "u-lab"}}));
}

// A read that cannot start, or that nmcli ends other than 0 or 10, fails the table: it says so with
// nmcli's own message, reads every setting as unset and deletes nothing from then on.
TEST_F(BatchedSettings, AFailedReadFailsTheTableAndNothingIsDeletedThroughIt) {
    Answer stopped = Answer::exit(8);
    stopped.err = "Error: NetworkManager is not running.\n";
    host.runner.on_prefix({"nmcli", "-t", "-f", test::kBatchFields}, stopped);
    auto table = take();
    const auto port = *table.with_uuid("u-1");
    EXPECT_EQ(table.master(port), std::nullopt);
    ASSERT_FALSE(table.state());
    EXPECT_EQ(table.state().error().message, "Error: NetworkManager is not running.");
    EXPECT_EQ(table.read_settings().error().message, "Error: NetworkManager is not running.");
    EXPECT_EQ(table.remove(port).error().message,
              "Failed to delete connection 'port1': Error: NetworkManager is not running.");
    EXPECT_EQ(reads(host), (Argvs{batched_read({"u-lab", "u-1", "u-2", "u-3", "u-4"})}));
    EXPECT_TRUE(nm.has("u-1"));

    FakeHost other;
    FakeNm again(other.runner);
    again.add({.name = "p", .uuid = "u-p"});
    other.runner.on_prefix({"nmcli", "-t", "-f", test::kBatchFields}, Answer::missing());
    auto missing = HostProfiles::take(other.ctx);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->read_settings().error().message, "No such file or directory (os error 2)");
}

// The sweep after a removal decides nothing from settings it could not read: it says only its
// first line, and deletes nothing.
TEST_F(BatchedSettings, TheSweepSaysNothingMoreWhenTheSettingsCannotBeRead) {
    Answer stopped = Answer::exit(8);
    stopped.err = "Error: NetworkManager is not running.\n";
    host.runner.on_prefix({"nmcli", "-t", "-f", test::kBatchFields}, stopped);
    auto table = take();
    sweep_ports_left_behind(host.ctx, table, {{"u-gone", "vswitch9", "Gone"}});
    EXPECT_EQ(host.out.str(), "[+] Cleaning up stale NetworkManager connections...\n");
    for (const auto& argv : host.runner.argvs()) EXPECT_NE(argv[1], "connection") << argv[2];
}

// A profile the command changed is read again, alone, when next needed; a listing again keeps
// what was read of the profiles still there; a deleted row is not asked again.
TEST_F(BatchedSettings, OnlyWhatChangedOrCameSinceIsReadAgain) {
    auto table = take();
    EXPECT_TRUE(table.read_settings());
    nm.profiles[1].master = "vswitch1";
    table.modified_named("port1");
    EXPECT_EQ(table.master(*table.with_uuid("u-1")), "vswitch1");
    ASSERT_TRUE(table.remove(*table.with_uuid("u-2")));
    nm.add({.name = "new", .uuid = "u-new", .interface = "eth7"});
    ASSERT_TRUE(table.refresh());
    EXPECT_EQ(table.interface(*table.with_uuid("u-new")), "eth7");
    EXPECT_TRUE(table.read_settings());
    EXPECT_EQ(reads(host), (Argvs{batched_read({"u-lab", "u-1", "u-2", "u-3", "u-4"}), batched_read({"u-1"}),
                                  {"nmcli", "connection", "delete", "uuid", "u-2"},
                                  {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
                                  batched_read({"u-new"})}));
}

// A VLAN's parent and id come in the same read, for VLAN profiles only: nmcli prints no line for a
// setting a profile does not have.
TEST_F(BatchedSettings, VlanSettingsComeInTheSameReadForVlanProfilesOnly) {
    nm.add({.name = "Vlan 7", .uuid = "u-v7", .type = "vlan", .interface = "vswitch1.7",
            .settings = {{"vlan.parent", "vswitch1"}, {"vlan.id", "7"}}});
    auto table = take();
    const auto lab = table.controller(*table.with_uuid("u-lab"));
    const auto vlans = table.vlans_on(lab, true);
    ASSERT_EQ(vlans.size(), 1u);
    EXPECT_EQ(table.setting(vlans.front(), "vlan.id"), "7");
    EXPECT_EQ(table.setting(*table.with_uuid("u-1"), "vlan.id"), std::nullopt);
    EXPECT_EQ(table.vlans_on(lab, false).size(), 0u);
    EXPECT_EQ(reads(host), (Argvs{batched_read({"u-lab", "u-1", "u-2", "u-3", "u-4", "u-v7"})}));
}

}  // namespace
}  // namespace qm
