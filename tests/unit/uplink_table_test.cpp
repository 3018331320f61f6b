// How the uplink commands use their one profile table: `vswitch create` hands the table of its
// checks to the uplink change, which lists it again after the bridge add and reads only what is
// new; an existing bond as the uplink needs no second listing; and the walk over the old uplink's
// profiles passes over a row it has deleted already.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cmds/bridge/vswitch.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

const Argv kListing{"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};

bool batched(const Argv& argv) { return argv.size() > 6 && argv[1] == "-t" && argv[6] == "uuid"; }

// The UUIDs each batched read asked, in call order.
std::vector<std::vector<std::string>> batched_uuids(const FakeHost& host) {
    std::vector<std::vector<std::string>> reads;
    for (const auto& argv : host.runner.argvs()) {
        if (!batched(argv)) continue;
        std::vector<std::string> uuids;
        for (std::size_t i = 7; i < argv.size(); i += 2) uuids.push_back(argv[i]);
        reads.push_back(uuids);
    }
    return reads;
}

std::size_t count(const FakeHost& host, const Argv& argv) {
    const auto all = host.runner.argvs();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), argv));
}

struct Table : ::testing::Test {
    FakeHost host;
    test::FakeNm nm{host.runner};
    Table() {
        std::filesystem::create_directories(host.file("/var/lib/quillmar"));
        std::filesystem::create_directories(host.file("/var/log"));
        nm.add({.name = "Management Network", .uuid = "u-mgmt", .type = "bridge", .device = "vswitch0"});
        nm.add({.name = "Management Uplink", .uuid = "u-mup", .device = "eth0", .master = "vswitch0"});
        nm.add({.name = "spare", .uuid = "u-spare", .interface = "eth7"});
    }
};

// The checks' table goes on to the uplink change: after the bridge add it is listed again, and
// only the new bridge's settings are read; once more after the uplink profile is made, to bring
// both up by UUID. No profile is asked by itself.
TEST_F(Table, CreateWithAnUplinkReadsEachProfileOnce) {
    // The bridge add makes its profile, as NetworkManager would.
    host.runner.while_running = [&](const Argv& argv) {
        if (argv.size() > 3 && argv[1] == "connection" && argv[2] == "add" && argv[4] == "bridge")
            nm.add({.name = "vswitch3", .uuid = "u-new", .type = "bridge", .interface = "vswitch3"});
    };
    create_vswitch(host.ctx, "vswitch3", "eth2", false);
    EXPECT_EQ(host.err.str(), "");
    EXPECT_NE(host.out.str().find("[+] Configuring 'eth2' as direct bridge uplink\n"), std::string::npos)
        << host.out.str();
    EXPECT_EQ(batched_uuids(host),
              (std::vector<std::vector<std::string>>{{"u-mgmt", "u-mup", "u-spare"}, {"u-new"}}));
    EXPECT_EQ(count(host, kListing), 3u);
    for (const auto& argv : host.runner.argvs())
        if (argv.size() > 5 && argv[1] == "-g") EXPECT_NE(argv[5], "uuid") << argv[6];
}

// An existing bond as the uplink: the table of the change is current up to the bridge's
// activation, so the bridge's profile is found there, not in a second listing.
TEST_F(Table, AnExistingBondAsTheUplinkListsTheHostOnce) {
    nm.add({.name = "Storage", .uuid = "u-st", .type = "bridge", .device = "vswitch2"});
    nm.add({.name = "Storage Uplink", .uuid = "u-up", .device = "eth9", .master = "u-st"});
    nm.add({.name = "Trunk", .uuid = "u-tr", .type = "bond", .interface = "bond4"});
    ASSERT_TRUE(configure_bridge_uplink(host.ctx, "Storage", "Trunk", false));
    EXPECT_EQ(count(host, kListing), 1u);
    EXPECT_EQ(count(host, {"nmcli", "connection", "up", "u-st"}), 1u);
    EXPECT_EQ(count(host, {"nmcli", "connection", "delete", "uuid", "u-up"}), 1u);
}

// A port of the bridge active on a bond device takes that bond's profile with it; when the walk
// reaches the bond's row it has nothing left to ask of it, nor to delete.
TEST_F(Table, TheWalkPassesOverARowItDeletedAlready) {
    nm.add({.name = "Storage", .uuid = "u-st", .type = "bridge", .device = "vswitch2"});
    nm.add({.name = "Bond A", .uuid = "u-ba", .type = "bond", .device = "bond0", .master = "vswitch2"});
    nm.add({.name = "Bond B", .uuid = "u-bb", .type = "bond", .device = "bond1", .master = "u-st"});
    nm.add({.name = "bond1", .uuid = "u-b1", .type = "bond", .interface = "bond1", .master = "u-st"});
    ASSERT_TRUE(configure_bridge_uplink(host.ctx, "Storage", "eth5", false));
    EXPECT_EQ(host.err.str(), "");
    EXPECT_EQ(count(host, {"nmcli", "connection", "delete", "uuid", "u-bb"}), 1u);
    EXPECT_EQ(count(host, {"nmcli", "connection", "delete", "uuid", "u-b1"}), 1u);
    for (const auto& argv : host.runner.argvs())
        if (argv.size() > 5 && argv[1] == "-g") EXPECT_NE(argv[5], "uuid") << argv[6];
    EXPECT_FALSE(nm.has("u-b1"));
}

}  // namespace
}  // namespace qm
