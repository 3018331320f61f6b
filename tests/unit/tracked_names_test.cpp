// A ledger entry whose name holds a line feed: nmcli lists such a name as it stands, so no listing
// shows it whole. It stays tracked while a profile carries it, and goes once none does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmds/config/maintenance.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;

constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
const std::string kTwoLines = "two\nlines";

struct TrackedNames : ::testing::Test {
    FakeHost host;
    test::FakeNm nm{host.runner};

    void track(const std::vector<std::string>& vswitches, const std::vector<std::string>& bonds = {}) {
        ManagedResources m;
        m.vswitches = vswitches;
        m.bonds = bonds;
        m.created_at = "c";
        host.write_file(kLedger, managed_resources_to_json(m));
    }
    ManagedResources left() const { return load_managed_resources(host.ctx).value; }
    std::vector<std::string> asked_by_name() const {
        std::vector<std::string> names;
        for (const auto& a : host.runner.argvs_of("nmcli"))
            if (a.size() == 7 && a[1] == "-g" && a[2] == "connection.uuid" && a[5] == "id") names.push_back(a[6]);
        return names;
    }
};

// smart-cleanup cannot find such an entry in its table and removes nothing of it; while its profile
// is there the entry stays tracked, and the warning says why. The rest is cleaned up as ever.
TEST_F(TrackedNames, SmartCleanupKeepsTrackedWhatItCannotListWhileItIsThere) {
    track({kTwoLines, "Lab"}, {"bond\n9"});
    nm.add({.name = kTwoLines, .uuid = "u-two", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "bond\n9", .uuid = "u-b9", .type = "bond", .device = "bond9"});
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch2"});

    smart_cleanup(host.ctx);

    EXPECT_EQ(nm.deleted, std::vector<std::string>{"Lab"});
    EXPECT_EQ(asked_by_name(), (std::vector<std::string>{kTwoLines, "bond\n9"}));
    EXPECT_EQ(host.err.str(),
              "[!] Warning: 'two\\x0alines' was not removed: its name holds a control character, which the host's "
              "listing does not show whole\n"
              "[!] Warning: 'bond\\x0a9' was not removed: its name holds a control character, which the host's "
              "listing does not show whole\n");
    EXPECT_EQ(left().vswitches, std::vector<std::string>{kTwoLines});
    EXPECT_EQ(left().bonds, std::vector<std::string>{"bond\n9"});
}

// Once no profile carries the name (nmcli exits 10), the entry goes with the rest; when nmcli
// cannot say, it stays.
TEST_F(TrackedNames, SmartCleanupLetsTheEntryGoOnceItsProfileIsGone) {
    track({kTwoLines, "three\nlines"});
    host.runner.on({"nmcli", "-g", "connection.uuid", "connection", "show", "id", "three\nlines"}, Answer::exit(8));

    smart_cleanup(host.ctx);

    EXPECT_EQ(asked_by_name(), (std::vector<std::string>{kTwoLines, "three\nlines"}));
    EXPECT_EQ(host.err.str(),
              "[!] Warning: 'three\\x0alines' was not removed: its name holds a control character, which the host's "
              "listing does not show whole\n");
    EXPECT_EQ(left().vswitches, std::vector<std::string>{"three\nlines"});
}

// `config sync` drops only what is gone: the name is asked for by itself before it is judged stale.
TEST_F(TrackedNames, SyncKeepsTheEntryWhileItsProfileIsThere) {
    track({kTwoLines, "gone\nnow", "unsure\nstill", "Lab"});
    nm.add({.name = kTwoLines, .uuid = "u-two", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch2"});
    host.runner.on({"nmcli", "-g", "connection.uuid", "connection", "show", "id", "unsure\nstill"}, Answer::exit(8));

    ASSERT_TRUE(sync_config_files(host.ctx));

    EXPECT_EQ(asked_by_name(), (std::vector<std::string>{kTwoLines, "gone\nnow", "unsure\nstill"}));
    EXPECT_EQ(left().vswitches, (std::vector<std::string>{kTwoLines, "unsure\nstill", "Lab"}));
    EXPECT_NE(host.out.str().find("  - Removing stale vswitch: gone\nnow\n"), std::string::npos) << host.out.str();
}

}  // namespace
}  // namespace qm
