/*
 * Tests the link helpers: pulling a MAC from `ip link show` output, comparing MACs, finding an
 * interface's master from sysfs links, checking that a link exists, and putting a link on a
 * bridge. Each test builds a FakeHost. Its runner answers only the argument lists scripted with
 * `on()` and records every call with its run mode. `host.file` maps a sysfs path to a real
 * directory the test fills with `std::filesystem`. Checks cover the returned values and the exact
 * recorded calls, including that sysfs-only checks start no command.
 */
#include "utils/links.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "support/fake_host.hpp"

namespace qm {
namespace {

using test::Answer;
using test::Call;
using test::FakeHost;

// With `First`, only the first `link/ether` line counts, so a bare `link/ether` with no address
// gives nullopt. `FirstWithAddress` moves on to the next line that carries one. In the third case
// both take "a", because the first line already has an address.
TEST(Links, TheTwoEtherLineRulesDifferOnlyOnAShortFirstLine) {
    struct Case {
        const char* output;
        std::optional<std::string> first, first_with_address;
    };
    const Case cases[] = {
        {"2: eno1: <UP>\n    link/ether 52:54:00:00:00:01 brd ff:ff:ff:ff:ff:ff\n", "52:54:00:00:00:01",
         "52:54:00:00:00:01"},
        {"    link/ether\n    link/ether 52:54:00:00:00:02\n", std::nullopt, "52:54:00:00:00:02"},
        {"link/ether a\nlink/ether b\n", "a", "a"},
        {"    link/none\n", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_ether_mac(c.output, EtherLine::First), c.first) << c.output;
        EXPECT_EQ(link_ether_mac(c.output, EtherLine::FirstWithAddress), c.first_with_address) << c.output;
    }
}

TEST(Links, ReadLinkMacRunsIpLinkShowInTheGivenMode) {
    FakeHost host;
    // Only the token after `link/ether` is taken; the trailing `brd` is ignored.
    host.runner.on({"ip", "link", "show", "eno1"}, Answer::ok("    link/ether 52:54:00:00:00:01 brd\n"));
    auto mac = read_link_mac(host.ctx, "eno1", RunMode::QueryWithStderr, EtherLine::First);
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, "52:54:00:00:00:01");
    EXPECT_EQ(host.runner.calls, (std::vector<Call>{{{"ip", "link", "show", "eno1"}, RunMode::QueryWithStderr}}));
    // With `ip` absent, `read_link_mac` fails with an error holding `OsError{ENOENT}` rather than
    // giving an empty value.
    host.runner.missing("ip");
    auto none = read_link_mac(host.ctx, "eno1", RunMode::Query, EtherLine::First);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), OsError{ENOENT});

    FakeHost other;
    // A nonzero exit is still a successful result: the command ran, and its exit code is handed
    // back for the caller to judge.
    other.runner.on({"ip", "link", "set", "vswitch0", "address", "52:54:00:00:00:09"}, Answer::exit(2));
    auto set = set_link_address(other.ctx, "vswitch0", "52:54:00:00:00:09");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->exit_code, 2);
    EXPECT_EQ(other.runner.calls.back().mode, RunMode::Change);
    EXPECT_EQ(other.out.str(), "") << "only set_mac_address announces";
}

TEST(Links, SameMacIgnoresTheCaseOfHexDigitsOnly) {
    EXPECT_TRUE(same_mac("52:54:00:5e:00:01", "52:54:00:5E:00:01"));
    EXPECT_TRUE(same_mac("", ""));
    EXPECT_FALSE(same_mac("52:54:00:5e:00:01", "52:54:00:5e:00:02"));
    // The comparison ignores letter case only; lengths and separators must match exactly, so a
    // trailing newline or dashes make the MACs differ.
    EXPECT_FALSE(same_mac("52:54:00:5e:00:01", "52:54:00:5e:00:01\n"));
    EXPECT_FALSE(same_mac("52:54:00:5e:00:01", "52-54-00-5e-00-01"));
}

TEST(Links, InterfaceMasterIsTheLastComponentOfTheMasterLink) {
    FakeHost host;
    const auto net = host.file("/sys/class/net");
    auto enslave = [&](const std::string& iface, const std::string& target) {
        std::filesystem::create_directories(net / iface);
        // The target may be relative or absolute; either way the master is its last path
        // component.
        std::filesystem::create_symlink(target, net / iface / "master");
    };
    enslave("vvs1_vs0", "../vswitch1");
    enslave("vvs0_vs1", "/sys/devices/virtual/net/vswitch0");
    enslave("odd", "../br\xff");
    std::filesystem::create_directories(net / "free");
    // A master file that is no link is not a master.
    std::filesystem::create_directories(net / "plain");
    host.write_file("/sys/class/net/plain/master", "vswitch0");

    EXPECT_EQ(interface_master(host.ctx, "vvs1_vs0"), "vswitch1");
    EXPECT_EQ(interface_master(host.ctx, "vvs0_vs1"), "vswitch0");
    // A target whose last component contains a high byte gives nullopt instead of being returned.
    EXPECT_EQ(interface_master(host.ctx, "odd"), std::nullopt);
    EXPECT_EQ(interface_master(host.ctx, "free"), std::nullopt);
    EXPECT_EQ(interface_master(host.ctx, "plain"), std::nullopt);
    EXPECT_EQ(interface_master(host.ctx, "absent"), std::nullopt);
    // Names that would reach outside the interface's own directory are no interface.
    enslave("inner", "../vswitch7");
    std::filesystem::create_directories(net / "inner" / "sub");
    std::filesystem::create_symlink("../vswitch8", net / "inner" / "sub" / "master");
    // The name "inner/sub" points at a real master link, so nullopt here shows that names
    // containing a slash are refused before any lookup.
    EXPECT_EQ(interface_master(host.ctx, "inner/sub"), std::nullopt);
    EXPECT_EQ(interface_master(host.ctx, ".."), std::nullopt);
    EXPECT_EQ(interface_master(host.ctx, "."), std::nullopt);
    EXPECT_EQ(interface_master(host.ctx, ""), std::nullopt);
    // The name is 7 bytes with an embedded NUL. Cut at the NUL it would be "inner", which has
    // master `vswitch7`, so nullopt shows the NUL is not silently dropped.
    EXPECT_EQ(interface_master(host.ctx, std::string("inner\0x", 7)), std::nullopt);
}

TEST(Links, WhetherALinkExistsIsAskedOfIpInTheCallersModeOrOfSysfsWithNoChild) {
    FakeHost host;
    host.runner.on({"ip", "link", "show", "vswitch1"}, Answer::ok());
    host.runner.on({"ip", "link", "show", "vswitch2"}, Answer::exit(1));
    // An answer carrying only a signal, with no exit code, stands for a killed child and counts as
    // failure.
    Answer killed;
    killed.signal = SIGKILL;
    host.runner.on({"ip", "link", "show", "vswitch3"}, killed);
    // The caller's mode reaches the runner unchanged, as the recorded calls confirm.
    EXPECT_TRUE(ip_link_show_succeeds(host.ctx, "vswitch1", RunMode::Change));
    EXPECT_FALSE(ip_link_show_succeeds(host.ctx, "vswitch2", RunMode::Query));
    EXPECT_FALSE(ip_link_show_succeeds(host.ctx, "vswitch3", RunMode::QueryWithStderr));
    EXPECT_EQ(host.runner.calls, (std::vector<Call>{{{"ip", "link", "show", "vswitch1"}, RunMode::Change},
                                                    {{"ip", "link", "show", "vswitch2"}, RunMode::Query},
                                                    {{"ip", "link", "show", "vswitch3"}, RunMode::QueryWithStderr}}));
    host.runner.missing("ip");
    // A missing `ip` makes this a plain false, not an error.
    EXPECT_FALSE(ip_link_show_succeeds(host.ctx, "vswitch1", RunMode::Query));

    // The kernel's entries are links to the device's directory.
    FakeHost sys;
    const auto net = sys.file("/sys/class/net");
    std::filesystem::create_directories(sys.file("/sys/devices/virtual/net/vswitch1"));
    std::filesystem::create_directories(net);
    // The relative target resolves from `/sys/class/net` to the device directory created above,
    // the same shape the kernel uses.
    std::filesystem::create_symlink("../../devices/virtual/net/vswitch1", net / "vswitch1");
    std::filesystem::create_directories(net / "inner" / "sub");
    EXPECT_TRUE(link_present(sys.ctx, "vswitch1"));
    EXPECT_FALSE(link_present(sys.ctx, "vswitch2"));
    // "inner/sub" exists as a directory but is refused because of the slash.
    EXPECT_FALSE(link_present(sys.ctx, "inner/sub"));
    EXPECT_FALSE(link_present(sys.ctx, ".."));
    EXPECT_FALSE(link_present(sys.ctx, ""));
    // `link_present` reads sysfs only, so none of these checks started a command.
    EXPECT_TRUE(sys.runner.calls.empty());
}

TEST(Links, OnBridgeAndPutOnBridgeAreTheOneWayToAJoinEndsPlace) {
    FakeHost host;
    const auto net = host.file("/sys/class/net");
    std::filesystem::create_directories(net / "vvs1_vs0");
    std::filesystem::create_symlink("../vswitch1", net / "vvs1_vs0" / "master");
    std::filesystem::create_directories(net / "vvs0_vs1");

    EXPECT_TRUE(on_bridge(host.ctx, "vvs1_vs0", "vswitch1"));
    EXPECT_FALSE(on_bridge(host.ctx, "vvs1_vs0", "vswitch0"));   // on another bridge
    EXPECT_FALSE(on_bridge(host.ctx, "vvs0_vs1", "vswitch0"));   // released
    EXPECT_FALSE(on_bridge(host.ctx, "vvs9_vs0", "vswitch9"));   // no such link
    // A name that climbs out of the interface directory is never treated as a link.
    EXPECT_FALSE(on_bridge(host.ctx, "../vswitch1", "vswitch1"));

    host.runner.on({"ip", "link", "set", "vvs0_vs1", "master", "vswitch0"}, Answer::ok());
    host.runner.on({"ip", "link", "set", "vvs0_vs2", "master", "vswitch0"}, Answer::exit(2));
    // `put_on_bridge` runs in `Change` mode and yields true on exit 0 and false on a nonzero exit.
    // Both results are still successes.
    auto put = put_on_bridge(host.ctx, "vvs0_vs1", "vswitch0");
    ASSERT_TRUE(put);
    EXPECT_TRUE(*put);
    auto refused = put_on_bridge(host.ctx, "vvs0_vs2", "vswitch0");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_EQ(host.runner.calls,
              (std::vector<Call>{{{"ip", "link", "set", "vvs0_vs1", "master", "vswitch0"}, RunMode::Change},
                                 {{"ip", "link", "set", "vvs0_vs2", "master", "vswitch0"}, RunMode::Change}}));

    host.runner.missing("ip");
    // With `ip` absent the result holds an error, so testing it as a bool gives false.
    EXPECT_FALSE(put_on_bridge(host.ctx, "vvs0_vs1", "vswitch0"));
}

}  // namespace
}  // namespace qm
