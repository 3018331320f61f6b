// The activations of `vswitch create` when another profile carries the bridge's name: nmcli
// brings up whichever profile of a name it finds first, so the bridge and its uplink are brought
// up by UUID.
#include <gmock/gmock.h>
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

using test::FakeHost;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Argv = std::vector<std::string>;

const Argv kTable = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};

// The word after `flag` in an argument vector, empty when there is none.
std::string after(const Argv& argv, const std::string& flag) {
    auto it = std::find(argv.begin(), argv.end(), flag);
    return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
}

struct SharedNameHost {
    FakeHost host;
    test::FakeNm nm{host.runner};
    explicit SharedNameHost(bool bridge_active) {
        std::filesystem::create_directories(host.file("/sys/class/net/vswitch0"));
        std::filesystem::create_directories(host.file("/var/lib/quillmar"));
        std::filesystem::create_directories(host.file("/var/log"));
        // The administrator's own profile, waiting for a hand on eth3.
        nm.add({.name = "Lab", .uuid = "u-admin", .interface = "eth3",
                .settings = {{"connection.autoconnect", "no"}, {"ipv4.method", "manual"}}});
        // What NetworkManager makes of the adds; a new bridge may come up at once or not.
        host.runner.while_running = [this, bridge_active](const Argv& argv) {
            if (argv.size() < 4 || argv[1] != "connection" || argv[2] != "add") return;
            const std::string type = after(argv, "type"), name = after(argv, "con-name");
            if (type == "bridge")
                nm.add({.name = name, .uuid = "u-bridge", .type = "bridge",
                        .device = bridge_active ? after(argv, "ifname") : "", .interface = after(argv, "ifname"),
                        .settings = {{"ipv4.method", after(argv, "ipv4.method")}}});
            else if (type == "ethernet")
                nm.add({.name = name, .uuid = "u-uplink", .interface = after(argv, "ifname"),
                        .master = after(argv, "master"), .slave_type = "bridge"});
        };
    }
    std::vector<Argv> ups() const {
        std::vector<Argv> v;
        for (const auto& argv : host.runner.argvs())
            if (argv.size() > 3 && argv[1] == "connection" && argv[2] == "up") v.push_back(argv);
        return v;
    }
    long listings() const {
        const auto all = host.runner.argvs();
        return std::count(all.begin(), all.end(), kTable);
    }
};

TEST(SharedNameUp, AnIsolatedBridgeIsBroughtUpByItsUuid) {
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "bridge active once added" : "bridge waiting once added");
        SharedNameHost t(active);
        create_vswitch(t.host.ctx, "Lab", "none", false);
        EXPECT_EQ(t.ups(), (std::vector<Argv>{{"nmcli", "connection", "up", "uuid", "u-bridge"}}));
        EXPECT_THAT(t.host.runner.calls,
                    Contains(test::Call{{"nmcli", "connection", "up", "uuid", "u-bridge"}, RunMode::Change}));
        EXPECT_EQ(t.host.out.str(),
                  "[+] Creating isolated bridge 'vswitch1' with label 'Lab' (no uplink)\n"
                  "[+] Successfully created bridge connection with ipv4.method=disabled\n"
                  "[+] Successfully brought up bridge connection\n");
        EXPECT_EQ(t.host.err.str(), "");
        // Listed for the checks, and once again for the bridge added since.
        EXPECT_EQ(t.listings(), 2);
    }
}

TEST(SharedNameUp, ABridgeAndItsUplinkAreBroughtUpByTheirUuids) {
    SharedNameHost t(true);
    create_vswitch(t.host.ctx, "Lab", "eth2", false);
    EXPECT_EQ(t.ups(), (std::vector<Argv>{{"nmcli", "connection", "up", "uuid", "u-bridge"},
                                          {"nmcli", "connection", "up", "uuid", "u-uplink"}}));
    EXPECT_THAT(t.host.runner.argvs(), Not(Contains(Argv{"nmcli", "connection", "up", "Lab"})));
    EXPECT_EQ(t.host.err.str(), "");
    // The bridge's own method, asked by its UUID: by name nmcli would answer for both profiles.
    EXPECT_THAT(t.host.out.str(), HasSubstr("[+] Preserving existing IPv4 method for vswitch1: disabled\n"));
    EXPECT_THAT(t.host.runner.argvs(),
                Contains(Argv{"nmcli", "-g", "ipv4.method", "connection", "show", "uuid", "u-bridge"}));
    // The checks, the change once the bridge is there, and once the uplink profile is there.
    EXPECT_EQ(t.listings(), 3);
}

// `vswitch change` of such a bridge finds its device through the bridge's own profile, and brings
// the bridge and its new uplink up by their UUIDs.
TEST(SharedNameUp, AChangedUplinkIsBroughtUpWithItsBridgeByTheirUuids) {
    SharedNameHost t(true);
    t.nm.add({.name = "Lab", .uuid = "u-bridge", .type = "bridge", .device = "vswitch1",
              .settings = {{"ipv4.method", "disabled"}}});
    t.nm.add({.name = "Lab Uplink", .uuid = "u-old", .device = "eth4", .master = "vswitch1"});
    ASSERT_TRUE(configure_bridge_uplink(t.host.ctx, "Lab", "eth2", false));
    EXPECT_EQ(t.host.err.str(), "");
    EXPECT_THAT(t.host.out.str(), HasSubstr("[+] Found bridge device: 'vswitch1'\n"));
    EXPECT_EQ(t.ups(), (std::vector<Argv>{{"nmcli", "connection", "up", "uuid", "u-bridge"},
                                          {"nmcli", "connection", "up", "uuid", "u-uplink"}}));
    EXPECT_FALSE(t.nm.has("u-old"));
    EXPECT_TRUE(t.nm.has("u-admin"));
}

// Two bridge profiles of the name bound to the device: neither is the bridge for certain, and
// the bridge is brought up by its name as before.
TEST(SharedNameUp, TwoBridgeProfilesOfTheNameOnTheDeviceLeaveTheName) {
    SharedNameHost t(false);
    t.nm.add({.name = "Lab", .uuid = "u-stale", .type = "bridge", .interface = "vswitch1"});
    create_vswitch(t.host.ctx, "Lab", "none", false);
    EXPECT_EQ(t.ups(), (std::vector<Argv>{{"nmcli", "connection", "up", "Lab"}}));
}

}  // namespace
}  // namespace qm
