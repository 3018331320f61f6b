// The baseline's checks and profiles, and the baseline run in both modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmds/baseline/baseline.hpp"
#include "cmds/baseline/baseline_runs.hpp"
#include "support/fake_host.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/paths.hpp"

namespace qm {
namespace {

using std::chrono::milliseconds;
using test::Answer;
using test::Call;
using test::FakeHost;
using ::testing::HasSubstr;
using ::testing::Not;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

// Probe for the vswitch0 link. It is the first call of the vswitch0 check and of the MAC restore,
// and BaselineHost answers it with exit 1 so that each run starts without vswitch0.
const Argv kShowVswitch0 = {"ip", "link", "show", "vswitch0"};
// Probe for veth0. An exit 1 here makes setup_internal_control_veth add the veth pair; a probe
// that succeeds counts as a pair already there.
const Argv kShowVeth0 = {"ip", "link", "show", "veth0"};
// Terse four-field listing read by vswitch0_exists and ip_connection_matches. Each row is
// NAME:UUID:TYPE:DEVICE, and a ':' inside a name arrives escaped as "\:" (see the case at 326).
const Argv kIpListing = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};
// Five-field listing that ends in ACTIVE, taken by a run's stale clean-up. The test at 743 shows
// the run's later checks reuse it instead of listing again.
const Argv kStaleListing = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE,ACTIVE", "connection", "show"};
// Path of the stored vswitch0 MAC. The optional is dereferenced without a check, so every test
// here assumes original_mac_path yields a path for "vswitch0".
const std::string kMacFile = *original_mac_path("vswitch0");

// One `nmcli -g` query of a single field of a profile named as given, as connection_matches issues
// it. A canned answer applies only when the argv matches exactly, so field order and spelling
// matter.
Argv setting(const std::string& field, const std::string& profile) {
    return {"nmcli", "-g", field, "connection", "show", profile};
}
// Same field query, but it addresses the profile by uuid with nmcli's "uuid" keyword. The bridge
// check makes it for a listed bridge row whose DEVICE column is empty, to see which interface the
// inactive profile binds to.
Argv uuid_setting(const std::string& field, const std::string& uuid) {
    return {"nmcli", "-g", field, "connection", "show", "uuid", uuid};
}
// Query for three fields of one profile by its uuid, with no "uuid" keyword. The answer is three
// lines: ipv4 method, ipv6 method, then addresses. ip_connection_matches needs all three (see
// 323).
Argv static_settings(const std::string& uuid) {
    return {"nmcli", "-g", "ipv4.method,ipv6.method,ipv4.addresses", "connection", "show", uuid};
}
// Builds output shaped like `ip link show`, with a link/ether line carrying the given MAC. The MAC
// restore takes the live address from that line.
std::string link_show(const std::string& dev, const std::string& mac) {
    return "7: " + dev + ": <BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue\n    link/ether " + mac +
           " brd ff:ff:ff:ff:ff:ff\n";
}

// A profile as connection_matches reads it.
// The calls that change the host, in order: everything but the listings and probes.
Argvs changes(const FakeHost& host) {
    Argvs v;
    for (const auto& argv : host.runner.argvs()) {
        // Argvs shorter than three words, such as {"systemd-detect-virt"}, are skipped. This also
        // keeps argv[1] and argv[2] in range for the test below.
        if (argv.size() < 3) continue;
        // Counts every `ip` call except `ip link show`, and every `nmcli connection X` with X
        // other than show. For example {"ip","link","set",...} counts, while the `nmcli -g ...`
        // and `nmcli -t ...` queries have "-g" or "-t" at argv[1] and drop out.
        if ((argv[0] == "ip" && argv[2] != "show") || (argv[1] == "connection" && argv[2] != "show"))
            v.push_back(argv);
    }
    return v;
}

// Registers the five answers that connection_matches reads for one profile, each with the trailing
// line feed nmcli prints. Calling it again for the same name overrides the earlier answers, which
// the tests at 267 and 297 rely on. The ipv6 default "ignore" is the value the management bridge
// must have.
void profile(FakeHost& host, const std::string& name, const std::string& type, const std::string& ifname,
             const std::string& ipv4, const std::string& ipv6 = "ignore") {
    host.runner.on(setting("connection.id", name), Answer::ok(name + "\n"));
    host.runner.on(setting("connection.type", name), Answer::ok(type + "\n"));
    host.runner.on(setting("connection.interface-name", name), Answer::ok(ifname + "\n"));
    host.runner.on(setting("ipv4.method", name), Answer::ok(ipv4 + "\n"));
    host.runner.on(setting("ipv6.method", name), Answer::ok(ipv6 + "\n"));
}

// A host for the building blocks, with the tally of failed changes that a run keeps.
struct BlockHost : FakeHost {
    // Failed-change tally that the building blocks take by reference; failed() gives its count
    // (see 416 and 454). It is built from ctx, which the FakeHost base has already constructed by
    // the time this member initialiser runs.
    baseline::Changes changes{ctx};
};

// ------------------------------------------------------------------ vswitch0 and its MAC

TEST(Vswitch0Exists, OnlyWhenIpShowsItAndABridgeProfileIsBoundToIt) {
    // One probe answer and one listing per case, with the expected verdict of vswitch0_exists.
    struct Case {
        const char* what;
        Answer link;         // ip link show vswitch0
        std::string listing; // NAME,UUID,TYPE,DEVICE
        std::string lab_ifname = "vswitch0";  // connection.interface-name of the inactive "Lab" (uuid l1)
        // Expected verdict: true only when the link is up and some bridge row is bound to
        // vswitch0, whatever the profile is named.
        bool exists;
    };
    // A bridge row counts when its DEVICE is vswitch0. An inactive row with empty DEVICE counts
    // when its interface-name, fetched by uuid, is vswitch0. Non-bridge rows never count, even one
    // named vswitch0.
    const Case cases[] = {
        {"no link", Answer::exit(1), "Management Network:m1:bridge:vswitch0\n", "vswitch0", false},
        {"ip cannot start", Answer::missing(), "Management Network:m1:bridge:vswitch0\n", "vswitch0", false},
        {"link left behind, no profile", Answer::ok(), "lo:o1:loopback:lo\n", "vswitch0", false},
        {"the management profile active", Answer::ok(), "Management Network:m1:bridge:vswitch0\n", "vswitch0", true},
        {"a hand-made bridge active", Answer::ok(), "br-mgmt:b1:bridge:vswitch0\n", "vswitch0", true},
        {"an inactive bridge bound by its interface", Answer::ok(), "Lab:l1:bridge:\n", "vswitch0", true},
        {"an inactive bridge bound elsewhere", Answer::ok(), "Lab:l1:bridge:--\n", "vswitch1", false},
        {"a port on it is no bridge", Answer::ok(), "Management Uplink:u1:802-3-ethernet:eth0\n", "vswitch0", false},
        {"a bond of that device name", Answer::ok(), "vswitch0:d1:bond:vswitch0\n", "vswitch0", false},
    };
    // Each case gets a fresh host, so calls and canned answers do not leak between cases.
    for (const auto& c : cases) {
        FakeHost host;
        host.runner.on(kShowVswitch0, c.link);
        host.runner.on(kIpListing, Answer::ok(c.listing));
        // Registered for every case, but only queried when the listing has the Lab row with an
        // empty or placeholder DEVICE.
        host.runner.on(uuid_setting("connection.interface-name", "l1"), Answer::ok(c.lab_ifname + "\n"));
        baseline::Changes changes(host.ctx);
        auto exists = vswitch0_exists(host.ctx, changes);
        // vswitch0_exists returns a success-or-error value. On an unexpected error, the failure
        // line shows the error's message next to the case name.
        ASSERT_TRUE(exists) << c.what << ": " << exists.error().message;
        EXPECT_EQ(*exists, c.exists) << c.what;
        // The ip probe must come first in every case, before any nmcli listing.
        EXPECT_EQ(host.runner.argvs().front(), kShowVswitch0) << c.what;
        // Without the link no profile is asked about.
        if (c.link.spawn_errno || c.link.exit_code != 0) EXPECT_EQ(host.runner.argvs().size(), 1u) << c.what;
    }
}

// A listing that failed is no host without a bridge profile: the baseline cannot tell whether to
// lay vswitch0 anew, and says why.
TEST(Vswitch0Exists, AFailedListingIsAnError) {
    // nmcli ran and exited 8 with a complaint on stderr. The expected message is "Failed to list
    // connections: " followed by that stderr with its line feed trimmed.
    Answer stopped = Answer::exit(8);
    stopped.err = "Error: NetworkManager is not running.\n";
    // Two ways the listing fails: a nonzero exit, and a tool that cannot start. The second is
    // reported with the OS error text for ENOENT.
    const std::pair<Answer, std::string> cases[] = {
        {stopped, "Failed to list connections: Error: NetworkManager is not running."},
        {Answer::missing(), "Failed to list connections: No such file or directory (os error 2)"},
    };
    for (const auto& [listing, message] : cases) {
        FakeHost host;
        // The link probe succeeds, so the check goes on to the listing that fails.
        host.runner.on(kShowVswitch0, Answer::ok());
        host.runner.on(kIpListing, listing);
        baseline::Changes changes(host.ctx);
        auto exists = vswitch0_exists(host.ctx, changes);
        ASSERT_FALSE(exists) << message;
        EXPECT_EQ(exists.error().message, message);
    }
}

// One restore scenario: optional stored file contents, what ip shows now, expected stdout, and the
// exact nmcli argvs expected (empty when nothing is restored).
struct MacCase {
    const char* what;
    std::optional<std::string> stored;  // absent: no file
    std::string current_show;           // output of ip link show vswitch0
    std::string out;
    Argvs nmcli;
    // Lets gtest print the case label instead of the raw struct bytes when a parameter fails.
    friend void PrintTo(const MacCase& c, std::ostream* os) { *os << c.what; }
};

class RestoreMac : public testing::TestWithParam<MacCase> {};

TEST_P(RestoreMac, ComparesTheTrimmedStoredMacWithTheLiveOne) {
    const MacCase& c = GetParam();
    BlockHost host;
    std::filesystem::create_directories(host.file("/var/log"));
    if (c.stored) host.write_file(kMacFile, *c.stored);
    host.runner.on(kShowVswitch0, Answer::ok(c.current_show));

    // Every case in this suite returns success, including the cases that restore nothing.
    ASSERT_TRUE(restore_vswitch0_mac(host.ctx, host.changes)) << c.what;
    EXPECT_EQ(host.out.str(), c.out) << c.what;
    EXPECT_EQ(host.runner.argvs_of("nmcli"), c.nmcli) << c.what;
    // A restore is expected exactly when the case lists nmcli steps.
    const bool restored = !c.nmcli.empty();
    // The profile's MAC goes on the running bridge too, before it is taken down.
    if (restored) {
        // The live address change uses the MAC from the last word of the modify argv, i.e. the
        // stored MAC as trimmed. The required order is probe, modify, ip set, down, up.
        const Argv set_live{"ip", "link", "set", "vswitch0", "address", c.nmcli.front().back()};
        EXPECT_EQ(host.runner.argvs(), (Argvs{kShowVswitch0, c.nmcli[0], set_live, c.nmcli[1], c.nmcli[2]}))
            << c.what;
    } else {
        // With nothing restored, at most the one probe of vswitch0 may run; the bound of one
        // allows the cases that stop before probing.
        EXPECT_LE(host.runner.argvs_of("ip").size(), 1u) << c.what;
    }
    // A restore makes exactly one 500 ms pause; a case that restores nothing must not pause.
    EXPECT_EQ(host.sleeper.pauses, restored ? std::vector<milliseconds>{milliseconds(500)} : std::vector<milliseconds>{})
        << c.what;
    EXPECT_EQ(host.read_file(kLogPath).has_value(), restored) << c.what;
}

// The three nmcli steps of a restore: pin the MAC on the Management Network profile, take it down,
// bring it up. The MAC keeps the letter case it was stored with.
Argvs restore_steps(const std::string& mac) {
    return {{"nmcli", "connection", "modify", "Management Network", "bridge.mac-address", mac},
            {"nmcli", "connection", "down", "Management Network"},
            {"nmcli", "connection", "up", "Management Network"}};
}

// Trimming makes " \n" empty and drops the line feed in "...cc\n". The comparison with the live
// MAC is case sensitive, so AA:BB:CC against aa:bb:cc restores. A show without a link/ether line
// gives an empty live MAC, printed as "(was: )".
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreMac,
    testing::Values(
        MacCase{"no stored MAC", std::nullopt, "", "[+] No stored MAC address for vswitch0, using default\n", {}},
        MacCase{"only white space", " \n", "", "[+] Stored MAC address file is empty, using default\n", {}},
        MacCase{"same MAC, stored with a line feed", "52:54:00:aa:bb:cc\n", link_show("vswitch0", "52:54:00:aa:bb:cc"),
                "[+] vswitch0 already has correct MAC address: 52:54:00:aa:bb:cc\n", {}},
        MacCase{"the case of the letters differs", "52:54:00:AA:BB:CC\n", link_show("vswitch0", "52:54:00:aa:bb:cc"),
                "[+] Restoring original MAC address for vswitch0: 52:54:00:AA:BB:CC (was: 52:54:00:aa:bb:cc)\n"
                "[+] vswitch0 MAC address restored successfully\n",
                restore_steps("52:54:00:AA:BB:CC")},
        MacCase{"no link/ether line", "52:54:00:aa:bb:cc", "7: vswitch0: <BROADCAST> mtu 1500\n",
                "[+] Restoring original MAC address for vswitch0: 52:54:00:aa:bb:cc (was: )\n"
                "[+] vswitch0 MAC address restored successfully\n",
                restore_steps("52:54:00:aa:bb:cc")}));

// Failures that end the restore with an error, as opposed to a refused change, which is only
// looked past.
TEST(RestoreMacErrors, AnUnreadableFileOrAToolThatCannotStartIsTheError) {
    {
        BlockHost host;
        // A directory where the MAC file should be makes the read fail with EISDIR's text before
        // any command runs.
        std::filesystem::create_directories(host.file(kMacFile));
        auto s = restore_vswitch0_mac(host.ctx, host.changes);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "Is a directory (os error 21)");
        EXPECT_TRUE(host.runner.calls.empty());
    }
    {
        BlockHost host;
        // Contents that are not UTF-8 fail the read, again before any command runs.
        host.write_file(kMacFile, "52:54:00:aa:bb:\xff");
        EXPECT_FALSE(restore_vswitch0_mac(host.ctx, host.changes));
        EXPECT_TRUE(host.runner.calls.empty());
    }
    {
        BlockHost host;
        host.write_file(kMacFile, "52:54:00:aa:bb:cc");
        // ip is still available but nmcli cannot start. The probe runs, then the modify fails to
        // spawn, and that spawn error is returned.
        host.runner.missing("nmcli");
        auto s = restore_vswitch0_mac(host.ctx, host.changes);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
        // Exactly two calls were made: ip link show, then the modify that could not start.
        EXPECT_EQ(host.runner.calls.size(), 2u);  // ip link show, then the modify that could not start
        EXPECT_THAT(host.out.str(), Not(HasSubstr("restored successfully")));
    }
    // The live address change expected for the stored MAC below. Its answer is varied in the next
    // two blocks.
    const Argv set_live = {"ip", "link", "set", "vswitch0", "address", "52:54:00:aa:bb:cc"};
    {
        BlockHost host;
        host.write_file(kMacFile, "52:54:00:aa:bb:cc");
        // An ip that cannot start at the address change is an error. The last call is that change,
        // so down and up are never tried.
        host.runner.on(set_live, Answer::missing());
        auto s = restore_vswitch0_mac(host.ctx, host.changes);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
        EXPECT_EQ(host.runner.argvs().back(), set_live);
    }
    {
        BlockHost host;  // a refused address change is not looked at
        host.write_file(kMacFile, "52:54:00:aa:bb:cc");
        host.runner.on(set_live, Answer::exit(2));
        ASSERT_TRUE(restore_vswitch0_mac(host.ctx, host.changes));
        // The run continued past the refused change to the final up.
        EXPECT_EQ(host.runner.argvs().back(), (Argv{"nmcli", "connection", "up", "Management Network"}));
    }
}

// ------------------------------------------------------------------ the checks

TEST(ConnectionMatches, StopsAtTheFirstQueryThatFails) {
    {
        FakeHost host;
        // The first query exits 10, so connection_matches returns false without issuing the other
        // four queries. The recorded mode shows these calls run as RunMode::Query.
        host.runner.on(setting("connection.id", "Management Network"), Answer::exit(10));
        EXPECT_FALSE(connection_matches(host.ctx, "Management Network", "bridge", "vswitch0", "auto"));
        EXPECT_EQ(host.runner.calls, (std::vector<Call>{{setting("connection.id", "Management Network"),
                                                         RunMode::Query}}));
    }
    {
        FakeHost host;  // exit 0 but nothing printed
        EXPECT_FALSE(connection_matches(host.ctx, "Management Network", "bridge", "vswitch0", "auto"));
        // Empty output counts as a mismatch at the very first query.
        EXPECT_EQ(host.runner.calls.size(), 1u);
    }
    {
        FakeHost host;  // the uplink was changed to a bond
        profile(host, "Management Uplink", "bond", "bond0", "disabled");
        EXPECT_FALSE(connection_matches(host.ctx, "Management Uplink", "ethernet", "bond0", "disabled"));
        // The id matches but the type is bond, so it stops after the second query.
        EXPECT_EQ(host.runner.calls.size(), 2u);
    }
}

TEST(ConnectionMatches, AllFiveSettingsMustBeExact) {
    FakeHost host;
    profile(host, "Management Network", "bridge", "vswitch0", "auto");
    // On a full match, the five queries run in this order: id, type, interface-name, ipv4.method,
    // ipv6.method.
    EXPECT_TRUE(connection_matches(host.ctx, "Management Network", "bridge", "vswitch0", "auto"));
    EXPECT_EQ(host.runner.argvs(),
              (Argvs{setting("connection.id", "Management Network"), setting("connection.type", "Management Network"),
                     setting("connection.interface-name", "Management Network"),
                     setting("ipv4.method", "Management Network"), setting("ipv6.method", "Management Network")}));
    // Values are compared case sensitively, so "Auto" does not match "auto".
    EXPECT_FALSE(connection_matches(host.ctx, "Management Network", "bridge", "vswitch0", "Auto"));
    EXPECT_FALSE(connection_matches(host.ctx, "Management Network", "bridge", "vswitch1", "auto"));

    // Only ipv6.method differs, "disabled" instead of the required "ignore", and that alone fails
    // the match.
    profile(host, "Management Network", "bridge", "vswitch0", "auto", "disabled");
    EXPECT_FALSE(connection_matches(host.ctx, "Management Network", "bridge", "vswitch0", "auto"));
    // Output that is not UTF-8 is an empty value.
    host.runner.on(setting("ipv6.method", "Management Network"), Answer::ok("ignore\xff"));
    EXPECT_FALSE(connection_matches(host.ctx, "Management Network", "bridge", "vswitch0", "auto"));
}

// nmcli names an ethernet profile's type "802-3-ethernet", and a port of vswitch0 (the uplink
// as the baseline makes it) has no IP settings: its methods print empty.
TEST(ConnectionMatches, FindsTheUplinkAsNmcliReportsIt) {
    const std::string uplink = "Management Uplink";
    {
        FakeHost host;
        // Port profile: type printed as "802-3-ethernet" and both methods empty.
        profile(host, uplink, "802-3-ethernet", "eth0", "", "");
        host.runner.on(setting("connection.master", uplink), Answer::ok("vswitch0\n"));
        // With ipv4.method empty, the check asks connection.master instead of ipv6.method, as the
        // argv list below shows. A controller of vswitch0 makes it match an expected "disabled".
        EXPECT_TRUE(connection_matches(host.ctx, uplink, "ethernet", "eth0", "disabled"));
        EXPECT_EQ(host.runner.argvs(),
                  (Argvs{setting("connection.id", uplink), setting("connection.type", uplink),
                         setting("connection.interface-name", uplink), setting("ipv4.method", uplink),
                         setting("connection.master", uplink)}));
        // A port has no address of its own to give.
        EXPECT_FALSE(connection_matches(host.ctx, uplink, "ethernet", "eth0", "auto"));
        // Interface name and type are still checked for a port; eth1 and bridge fail.
        EXPECT_FALSE(connection_matches(host.ctx, uplink, "ethernet", "eth1", "disabled"));
        EXPECT_FALSE(connection_matches(host.ctx, uplink, "bridge", "eth0", "disabled"));
    }
    {
        FakeHost host;  // a stand-alone ethernet profile with IP switched off
        profile(host, uplink, "802-3-ethernet", "eth0", "disabled");
        EXPECT_TRUE(connection_matches(host.ctx, uplink, "ethernet", "eth0", "disabled"));
        // A non-empty ipv4 method takes the ordinary path and ends with the ipv6 query, not the
        // controller query.
        EXPECT_EQ(host.runner.argvs().back(), setting("ipv6.method", uplink));
        profile(host, uplink, "ethernet", "eth0", "disabled");
        EXPECT_TRUE(connection_matches(host.ctx, uplink, "ethernet", "eth0", "disabled"));
        // Only "ethernet" has a second name.
        EXPECT_FALSE(connection_matches(host.ctx, uplink, "802-3-ethernet-x", "eth0", "disabled"));
    }
    {
        FakeHost host;  // empty methods without a controller: not a port, no match
        profile(host, uplink, "802-3-ethernet", "eth0", "", "");
        EXPECT_FALSE(connection_matches(host.ctx, uplink, "ethernet", "eth0", "disabled"));
        // The controller query is made; it gets no registered answer and prints nothing, so the
        // profile is not a port of vswitch0.
        EXPECT_EQ(host.runner.argvs().back(), setting("connection.master", uplink));
    }
}

TEST(IpConnectionMatches, LooksAtEveryEthernetRowOfThatNameOnThatInterface) {
    FakeHost host;
    host.runner.on(kIpListing, Answer::ok("Internal Control Network:u1:ethernet:veth0\n"
                                          "Internal Control Network:u2:802-3-ethernet:veth0\n"
                                          "Internal Control Network:u3:802-3-ethernet:eth1\n"
                                          "Internal Control Network:u4:802-3-ethernet:veth0\n"));
    // u2 has method auto and no address, so it fails the match and the loop goes on to the next
    // row.
    host.runner.on(static_settings("u2"), Answer::ok("auto\nignore\n\n"));
    host.runner.on(static_settings("u4"), Answer::ok("manual\nignore\n172.16.254.2/24\n"));
    // u4 matches on method manual, ipv6 ignore and the exact address, so the answer is true.
    EXPECT_TRUE(ip_connection_matches(host.ctx, "Internal Control Network", "veth0", "172.16.254.2/24"));
    EXPECT_EQ(host.runner.argvs(), (Argvs{kIpListing, static_settings("u2"), static_settings("u4")}));
    EXPECT_FALSE(ip_connection_matches(host.ctx, "Internal Control Network", "veth0", "172.16.254.1/24"));
}

TEST(IpConnectionMatches, NeedsThreeValuesAndATextListing) {
    FakeHost host;
    // The second row's name has an escaped ':' that the listing parser must unescape before
    // comparing.
    host.runner.on(kIpListing, Answer::ok("Hypervisor Network:u1:802-3-ethernet:veth1\n"
                                          "Hyper\\:visor:u2:802-3-ethernet:veth1\n"));
    host.runner.on(static_settings("u1"), Answer::ok("manual\nignore"));
    // Only two lines come back, so the missing address fails the match even against an empty
    // expected address.
    EXPECT_FALSE(ip_connection_matches(host.ctx, "Hypervisor Network", "veth1", ""));
    // Three lines without a final line feed are enough.
    host.runner.on(static_settings("u1"), Answer::ok("manual\nignore\n172.16.254.1/24"));
    EXPECT_TRUE(ip_connection_matches(host.ctx, "Hypervisor Network", "veth1", "172.16.254.1/24"));
    // A name with ':' comes escaped in the listing and matches.
    host.runner.on(static_settings("u2"), Answer::ok("manual\nignore\n172.16.254.1/24"));
    EXPECT_TRUE(ip_connection_matches(host.ctx, "Hyper:visor", "veth1", "172.16.254.1/24"));

    // A listing with a line that is not UTF-8 is rejected whole. No settings are fetched, even for
    // the valid first row.
    host.runner.on(kIpListing, Answer::ok("Hypervisor Network:u1:802-3-ethernet:veth1\n\xff\n"));
    // Clears the record so the count below covers only the next call.
    host.runner.calls.clear();
    EXPECT_FALSE(ip_connection_matches(host.ctx, "Hypervisor Network", "veth1", "172.16.254.1/24"));
    EXPECT_EQ(host.runner.calls.size(), 1u);
}

// ------------------------------------------------------------------ internal networks

const Argv kAddControlVeth = {"nmcli", "connection", "add", "type", "ethernet", "ifname", "veth0", "con-name",
                              "Internal Control Network", "connection.autoconnect", "yes",
                              "connection.autoconnect-priority", "700"};
const Argv kModifyControl = {"nmcli", "connection", "modify", "Internal Control Network", "ipv4.addresses",
                             "172.16.254.2/24", "ipv4.method", "manual", "ipv6.method", "ignore"};
const Argv kUpControl = {"nmcli", "connection", "up", "Internal Control Network"};
const Argv kAddHypervisor = {"nmcli", "connection", "add", "type", "ethernet", "ifname", "veth1", "con-name",
                             "Hypervisor Network", "connection.autoconnect", "yes",
                             "connection.autoconnect-priority", "600"};
const Argv kModifyHypervisor = {"nmcli", "connection", "modify", "Hypervisor Network", "ipv4.addresses",
                                "172.16.254.1/24", "ipv4.method", "manual", "ipv6.method", "ignore"};
const Argv kUpHypervisor = {"nmcli", "connection", "up", "Hypervisor Network"};
// Creates veth0 with veth1 as its peer in one call, so both ends of the pair come from this one
// command.
const Argv kAddVethPair = {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"};

TEST(InternalControlVeth, MakesThePairAndTheProfileAndRecordsBothEnds) {
    BlockHost host;
    // The veth0 probe fails, so the pair must be created.
    host.runner.on(kShowVeth0, Answer::exit(1, ""));
    ASSERT_TRUE(setup_internal_control_veth(host.ctx, host.changes));
    EXPECT_EQ(host.out.str(),
              "[+] Creating veth0 for Internal Control Network\n"
              "[+] Internal Control Network configured on veth0 (172.16.254.2/24)\n");
    // The listing comes first; a matching profile would end the step there. Then the probe, pair
    // creation, profile add, modify and up follow.
    EXPECT_EQ(host.runner.argvs(), (Argvs{kIpListing, kShowVeth0, kAddVethPair, kAddControlVeth, kModifyControl,
                                          kUpControl}));
    // One 300 ms pause belongs to this step.
    EXPECT_EQ(host.sleeper.pauses, std::vector<milliseconds>{milliseconds(300)});
    // The ledger lists both ends of the pair under veth_pairs, in the two-space JSON layout that
    // is matched literally.
    EXPECT_THAT(host.read_file(kManagedResourcesPath).value_or(""),
                HasSubstr("\"veth_pairs\": [\n    \"veth0\",\n    \"veth1\"\n  ]"));
}

TEST(InternalControlVeth, AnExistingPairGetsOnlyTheProfileAndIsStillRecorded) {
    BlockHost host;
    // No probe answer is registered, so the probe succeeds and the pair counts as already there.
    ASSERT_TRUE(setup_internal_control_veth(host.ctx, host.changes));
    EXPECT_EQ(host.out.str(),
              "[+] Creating veth0 for Internal Control Network\n"
              "[+] veth0-veth1 pair already exists\n"
              "[+] Internal Control Network configured on veth0 (172.16.254.2/24)\n");
    // Same sequence as before, minus the pair creation.
    EXPECT_EQ(host.runner.argvs(), (Argvs{kIpListing, kShowVeth0, kAddControlVeth, kModifyControl, kUpControl}));
    // Both ends are recorded even though this run did not make the pair.
    EXPECT_THAT(host.read_file(kManagedResourcesPath).value_or(""), HasSubstr("\"veth1\""));
}

TEST(InternalControlVeth, AMatchingProfileIsLeftAlone) {
    BlockHost host;
    host.runner.on(kIpListing, Answer::ok("Internal Control Network:u1:802-3-ethernet:veth0\n"));
    host.runner.on(static_settings("u1"), Answer::ok("manual\nignore\n172.16.254.2/24\n"));
    ASSERT_TRUE(setup_internal_control_veth(host.ctx, host.changes));
    EXPECT_EQ(host.out.str(), "[+] Internal Control Network already exists and is correctly configured\n");
    // Only the listing and the one settings query run; no probe and no change.
    EXPECT_EQ(host.runner.calls.size(), 2u);
}

TEST(InternalControlVeth, AToolThatCannotStartEndsItWithWhatWasDone) {
    BlockHost host;
    // A probe that cannot start is not an error here. The step carries on to create the pair, as
    // the last call below shows.
    host.runner.on(kShowVeth0, Answer::missing());
    // The pair creation cannot start either, and that spawn error ends the step.
    host.runner.on(kAddVethPair, Answer::missing());
    auto s = setup_internal_control_veth(host.ctx, host.changes);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(host.runner.argvs().back(), kAddVethPair);

    BlockHost up_fails;
    // Only the final activation cannot start.
    up_fails.runner.on(kUpControl, Answer::missing());
    EXPECT_FALSE(setup_internal_control_veth(up_fails.ctx, up_fails.changes));
    // The ledger was written before the activation was tried.
    EXPECT_TRUE(up_fails.read_file(kManagedResourcesPath).has_value());
}

TEST(HypervisorNetwork, ConfiguresVeth1WithoutTouchingTheLedger) {
    BlockHost host;
    // The hypervisor step neither probes veth1 nor adds the pair; it relies on the control step
    // having made veth1.
    ASSERT_TRUE(setup_hypervisor_network(host.ctx, host.changes));
    EXPECT_EQ(host.out.str(),
              "[+] Configuring veth1 for Hypervisor Network\n"
              "[+] Hypervisor Network configured on veth1 (172.16.254.1/24)\n");
    // Listing, add, modify, up, with no probe between them.
    EXPECT_EQ(host.runner.argvs(), (Argvs{kIpListing, kAddHypervisor, kModifyHypervisor, kUpHypervisor}));
    EXPECT_EQ(host.sleeper.pauses, std::vector<milliseconds>{milliseconds(300)});
    // No ledger file is written by this step.
    EXPECT_FALSE(host.read_file(kManagedResourcesPath).has_value());
    // No change failed, so the tally stays at zero.
    EXPECT_EQ(host.changes.failed(), 0);
}

// A change that runs and fails is a warning with the command, its object, how it ended and
// what it said; the steps after it still run.
TEST(BaselineChanges, AFailedChangeIsAWarningAndTheStepGoesOn) {
    struct Case {
        const char* what;
        Answer answer;
        std::string warning;
    };
    // Builds a finished process with the given exit code, terminating signal and stderr, for the
    // warning formats below.
    auto answer = [](int code, int signal, std::string err) {
        Answer a = Answer::exit(code);
        a.signal = signal;
        a.err = std::move(err);
        return a;
    };
    // Stderr is trimmed, CRLF becomes LF and blank lines are dropped. A second line is indented
    // four spaces. A signal prints its number and name with no stderr part. A byte that is not
    // UTF-8 becomes U+FFFD (EF BF BD).
    const std::vector<Case> cases = {
        {"exit status and complaint", answer(4, 0, "Error: Failed to add 'Hypervisor Network' connection: no.\n"),
         "[!] Warning: nmcli connection add 'Hypervisor Network' failed (exit status: 4): Error: Failed to add "
         "'Hypervisor Network' connection: no.\n"},
        {"several lines", answer(2, 0, "Error: first\r\nsecond\n\n"),
         "[!] Warning: nmcli connection add 'Hypervisor Network' failed (exit status: 2): Error: first\n"
         "    second\n"},
        {"killed, nothing said", answer(0, 9, ""),
         "[!] Warning: nmcli connection add 'Hypervisor Network' failed (signal: 9 (SIGKILL))\n"},
        {"bytes that are not UTF-8", answer(1, 0, "bad \xff\n"),
         "[!] Warning: nmcli connection add 'Hypervisor Network' failed (exit status: 1): bad \xEF\xBF\xBD\n"},
    };
    for (const auto& c : cases) {
        BlockHost host;
        host.runner.on(kAddHypervisor, c.answer);
        // The step still succeeds; the failure only appears as a warning and in the tally.
        ASSERT_TRUE(setup_hypervisor_network(host.ctx, host.changes)) << c.what;
        EXPECT_EQ(host.out.str(), "[+] Configuring veth1 for Hypervisor Network\n" + c.warning +
                                      "[+] Hypervisor Network configured on veth1 (172.16.254.1/24)\n")
            << c.what;
        // The modify and up still run after the refused add.
        EXPECT_EQ(host.runner.argvs(), (Argvs{kIpListing, kAddHypervisor, kModifyHypervisor, kUpHypervisor}))
            << c.what;
        // Each failed change adds one to the tally; here exactly one.
        EXPECT_EQ(host.changes.failed(), 1) << c.what;
    }
}

TEST(InternalControlInterface, OneAddThenAnImmediateActivation) {
    BlockHost host;
    // The interface variant sets the IP settings inside the add, so no modify follows.
    ASSERT_TRUE(setup_internal_control_interface(host.ctx, "eth1", host.changes));
    EXPECT_EQ(host.out.str(),
              "[+] Configuring eth1 as Internal Control Network for virtual appliance\n"
              "[+] Internal Control Network configured on eth1 (172.16.254.2/24)\n");
    EXPECT_EQ(host.runner.argvs(),
              (Argvs{kIpListing,
                     {"nmcli", "connection", "add", "type", "ethernet", "ifname", "eth1", "con-name",
                      "Internal Control Network", "ipv4.addresses", "172.16.254.2/24", "ipv4.method", "manual",
                      "ipv6.method", "ignore", "connection.autoconnect", "yes", "connection.autoconnect-priority",
                      "700"},
                     kUpControl}));
    // This variant makes no pause, unlike the veth variant.
    EXPECT_TRUE(host.sleeper.pauses.empty());
    // The profile name is recorded under vswitches, not under veth_pairs.
    EXPECT_THAT(host.read_file(kManagedResourcesPath).value_or(""),
                HasSubstr("\"vswitches\": [\n    \"Internal Control Network\"\n  ]"));

    BlockHost configured;
    // A matching profile on eth1 makes the step print the "already exists" line naming the
    // interface, and change nothing.
    configured.runner.on(kIpListing, Answer::ok("Internal Control Network:u1:802-3-ethernet:eth1\n"));
    configured.runner.on(static_settings("u1"), Answer::ok("manual\nignore\n172.16.254.2/24\n"));
    ASSERT_TRUE(setup_internal_control_interface(configured.ctx, "eth1", configured.changes));
    EXPECT_EQ(configured.out.str(),
              "[+] Internal Control Network already exists and is correctly configured on eth1\n");
}

// ------------------------------------------------------------------ the run

// A host for whole runs: physical interfaces under /sys/class/net, no vswitch0 and no veth0.
struct BaselineHost {
    FakeHost host;
    // An empty interface directory plus failing probes for vswitch0 and veth0. A run starts with
    // no interfaces until nic is called.
    BaselineHost() {
        std::filesystem::create_directories(host.file(kSysClassNet));
        host.runner.on(kShowVswitch0, Answer::exit(1));
        host.runner.on(kShowVeth0, Answer::exit(1));
    }
    // Adds an interface directory whose device link points into a PCI path. Runs order interfaces
    // by that PCI address, not by name (eth1 at 0000:01:00.0 comes before eth0 at 0000:05:00.0 at
    // 550).
    void nic(const std::string& name, const std::string& pci) {
        auto dir = host.file(std::string(kSysClassNet) + "/" + name);
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink("../../../devices/pci0000:00/" + pci, dir / "device");
    }
    // systemd-detect-virt printing "none" makes the run report Physical. Without this answer the
    // runs in this file report Virtual.
    void physical() { host.runner.on({"systemd-detect-virt"}, Answer::ok("none\n")); }
    // Runs the whole baseline on the fake host in the given mode.
    Status run(BaselineMode mode) { return run_baseline(host.ctx, mode); }
    std::string out() const { return host.out.str(); }
};

struct AnswerCase {
    const char* input;
    bool proceeds;
    // Prints the input as a quoted string so that whitespace and control bytes stay visible in
    // failure names.
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.input)); }
};

class Confirmation : public testing::TestWithParam<AnswerCase> {};

TEST_P(Confirmation, OnlyYOrYesGoesOn) {
    BaselineHost b;
    b.nic("eth0", "0000:01:00.0");
    // The answer to the confirmation question is read from this input stream.
    b.host.in.str(GetParam().input);
    // A cancelled run is still a success; only the output and calls tell it apart.
    ASSERT_TRUE(b.run(BaselineMode::Force));
    const std::string question =
        "[+] Starting baseline configuration (mode: Force)\n"
        "[?] This will reset all managed network resources to baseline. Continue? [y/N]: ";
    // Going on prints the reset line straight after the question and then makes calls.
    if (GetParam().proceeds) {
        EXPECT_THAT(b.out(), testing::StartsWith(question + "[+] Resetting all managed resources to baseline\n"));
        EXPECT_FALSE(b.host.runner.calls.empty());
    } else {
        // Cancelling prints one line and issues no command at all, not even a listing.
        EXPECT_EQ(b.out(), question + "[+] Baseline configuration cancelled by user\n");
        EXPECT_TRUE(b.host.runner.calls.empty());
    }
}

// Whitespace including tab and CR is trimmed, and y or yes matches in any case, even without a
// line feed. "ye", extra words, a non-UTF-8 byte, empty input, and a first line that is blank all
// refuse; only the first line is read.
INSTANTIATE_TEST_SUITE_P(Answers, Confirmation,
                         testing::Values(AnswerCase{" YES \n", true}, AnswerCase{"y\n", true},
                                         AnswerCase{"Yes", true}, AnswerCase{"\tyes\r\n", true},
                                         AnswerCase{"ye\n", false}, AnswerCase{"n\n", false},
                                         AnswerCase{"\n", false}, AnswerCase{"", false},
                                         AnswerCase{"yes please\n", false}, AnswerCase{"y\xff\n", false},
                                         AnswerCase{"\nyes\n", false}));

TEST(BaselineRun, AutoOnAPhysicalApplianceLaysDownEverything) {
    BaselineHost b;
    b.physical();
    b.nic("eth0", "0000:05:00.0");
    b.nic("eth1", "0000:01:00.0");
    // An empty control file is enough for the extra "Control file exists" line.
    b.host.write_file(kControlFilePath, "");
    std::filesystem::create_directories(b.host.file("/var/log"));

    ASSERT_TRUE(b.run(BaselineMode::Auto));
    // Uplink on eth1, first in PCI order, then the veth control network and the hypervisor
    // network, ending with success.
    EXPECT_EQ(b.out(),
              "[+] Starting baseline configuration (mode: Auto)\n"
              "[+] Control file exists: quillmar is managing network configuration\n"
              "[+] Cleaning up stale baseline connections...\n"
              "[+] Detected appliance type: Physical\n"
              "[+] Physical interfaces (PCI order): [\"eth1\", \"eth0\"]\n"
              "[+] Creating vswitch0 as Management Network\n"
              "[+] Creating Management Uplink connection\n"
              "[+] Management Network configured with uplink: eth1\n"
              "[+] Creating veth0 for Internal Control Network\n"
              "[+] Internal Control Network configured on veth0 (172.16.254.2/24)\n"
              "[+] Configuring veth1 for Hypervisor Network\n"
              "[+] Hypervisor Network configured on veth1 (172.16.254.1/24)\n"
              "[+] Baseline configuration completed successfully\n");
    // Twelve changes in this order. The bridge link is made with ip before its profile, and both
    // management profiles are added before either is brought up.
    EXPECT_EQ(changes(b.host),
              (Argvs{{"ip", "link", "add", "name", "vswitch0", "type", "bridge"},
                     {"nmcli", "connection", "add", "type", "bridge", "ifname", "vswitch0", "con-name",
                      "Management Network", "forward-delay", "2", "ipv4.method", "auto", "ipv6.method", "ignore",
                      "connection.autoconnect", "yes", "connection.autoconnect-priority", "900"},
                     {"nmcli", "connection", "add", "type", "ethernet", "ifname", "eth1", "con-name",
                      "Management Uplink", "master", "vswitch0", "connection.autoconnect", "yes",
                      "connection.autoconnect-priority", "800"},
                     {"nmcli", "connection", "up", "Management Network"},
                     {"nmcli", "connection", "up", "Management Uplink"},
                     kAddVethPair, kAddControlVeth, kModifyControl, kUpControl, kAddHypervisor, kModifyHypervisor,
                     kUpHypervisor}));
    // Three pauses in this order: 500 ms, then 300 ms, then 300 ms.
    EXPECT_EQ(b.host.sleeper.pauses, (std::vector<milliseconds>{milliseconds(500), milliseconds(300),
                                                                milliseconds(300)}));
    // The ledger holds both management profiles under vswitches and both veth ends under
    // veth_pairs.
    const std::string ledger = b.host.read_file(kManagedResourcesPath).value_or("");
    EXPECT_THAT(ledger, HasSubstr("\"vswitches\": [\n    \"Management Network\",\n    \"Management Uplink\"\n  ]"));
    EXPECT_THAT(ledger, HasSubstr("\"veth_pairs\": [\n    \"veth0\",\n    \"veth1\"\n  ]"));
    // The log mirrors the run's messages with an [INFO] tag.
    const std::string log = b.host.read_file(kLogPath).value_or("");
    EXPECT_THAT(log, HasSubstr("[INFO] Starting baseline configuration (mode: Auto)\n"));
    EXPECT_THAT(log, HasSubstr("[INFO] Control file exists: quillmar is managing network configuration\n"));
}

TEST(BaselineRun, AfterFailedChangesItGoesOnAndDoesNotClaimSuccess) {
    BaselineHost b;
    b.physical();
    b.nic("eth0", "0000:01:00.0");
    Answer in_use = Answer::exit(4);
    in_use.err = "Error: Failed to add 'Management Network' connection: in use.\n";
    const Argv add_bridge = {"nmcli", "connection", "add", "type", "bridge", "ifname", "vswitch0", "con-name",
                             "Management Network", "forward-delay", "2", "ipv4.method", "auto", "ipv6.method",
                             "ignore", "connection.autoconnect", "yes", "connection.autoconnect-priority", "900"};
    // The bridge add is refused with exit 4 and a complaint. The uplink still gets added and both
    // ups still run.
    b.host.runner.on(add_bridge, in_use);
    // A refused activation without stderr gives a warning that ends at the exit status.
    b.host.runner.on(kUpControl, Answer::exit(1));

    // Refused changes do not make the run fail. The final line reports the count of 2 instead of
    // success.
    ASSERT_TRUE(b.run(BaselineMode::Auto));
    EXPECT_EQ(b.out(),
              "[+] Starting baseline configuration (mode: Auto)\n"
              "[+] Cleaning up stale baseline connections...\n"
              "[+] Detected appliance type: Physical\n"
              "[+] Physical interfaces (PCI order): [\"eth0\"]\n"
              "[+] Creating vswitch0 as Management Network\n"
              "[!] Warning: nmcli connection add 'Management Network' failed (exit status: 4): Error: Failed to add "
              "'Management Network' connection: in use.\n"
              "[+] Creating Management Uplink connection\n"
              "[+] Management Network configured with uplink: eth0\n"
              "[+] Creating veth0 for Internal Control Network\n"
              "[!] Warning: nmcli connection up 'Internal Control Network' failed (exit status: 1)\n"
              "[+] Internal Control Network configured on veth0 (172.16.254.2/24)\n"
              "[+] Configuring veth1 for Hypervisor Network\n"
              "[+] Hypervisor Network configured on veth1 (172.16.254.1/24)\n"
              "[!] Baseline configuration finished with 2 failed changes; see the warnings above\n");
    // Every later change was still made.
    EXPECT_EQ(changes(b.host).size(), 12u);
}

TEST(BaselineRun, TracksOnlyWhatItMade) {
    // The exact bridge add argv, used to single it out for refusal.
    const Argv add_bridge = {"nmcli", "connection", "add", "type", "bridge", "ifname", "vswitch0", "con-name",
                             "Management Network", "forward-delay", "2", "ipv4.method", "auto", "ipv6.method",
                             "ignore", "connection.autoconnect", "yes", "connection.autoconnect-priority", "900"};
    const Argv add_uplink = {"nmcli", "connection", "add", "type", "ethernet", "ifname", "eth0", "con-name",
                             "Management Uplink", "master", "vswitch0", "connection.autoconnect", "yes",
                             "connection.autoconnect-priority", "800"};
    struct Case {
        const char* what;
        std::optional<Argv> failing;
        std::vector<std::string> vswitches, veth_pairs;
    };
    const std::vector<Case> cases = {
        {"all made", std::nullopt, {"Management Network", "Management Uplink"}, {"veth0", "veth1"}},
        {"bridge refused", add_bridge, {"Management Uplink"}, {"veth0", "veth1"}},
        {"uplink refused", add_uplink, {"Management Network"}, {"veth0", "veth1"}},
        {"veth pair refused", kAddVethPair, {"Management Network", "Management Uplink"}, {}},
    };
    for (const auto& c : cases) {
        BaselineHost b;
        b.physical();
        b.nic("eth0", "0000:01:00.0");
        // Only the chosen change is refused, with exit 4; all others succeed.
        if (c.failing) b.host.runner.on(*c.failing, Answer::exit(4));
        ASSERT_TRUE(b.run(BaselineMode::Auto)) << c.what;
        // The ledger is read back through the same loader the tool uses, and it must load.
        const auto ledger = load_managed_resources(b.host.ctx);
        ASSERT_EQ(ledger.state, LedgerFile::State::Loaded) << c.what;
        // A refused profile is left out, and a refused pair leaves veth_pairs empty even though
        // its profiles were still added.
        EXPECT_EQ(ledger.value.vswitches, c.vswitches) << c.what;
        EXPECT_EQ(ledger.value.veth_pairs, c.veth_pairs) << c.what;
    }
}

TEST(InternalControlInterface, AProfileThatWasNotAddedIsNotTracked) {
    for (const bool refused : {false, true}) {
        BlockHost host;
        // Any `nmcli connection add` is refused, whatever follows the prefix.
        if (refused) host.runner.on_prefix({"nmcli", "connection", "add"}, Answer::exit(4));
        ASSERT_TRUE(setup_internal_control_interface(host.ctx, "eth1", host.changes));
        const auto ledger = load_managed_resources(host.ctx);
        // The name is recorded only when the add succeeded; when refused, the ledger is either
        // missing or lacks it.
        EXPECT_EQ(ledger.state == LedgerFile::State::Loaded &&
                      ledger.value.vswitches == std::vector<std::string>{"Internal Control Network"},
                  !refused);
    }
}

TEST(BaselineRun, AutoKeepsAnExistingVswitch0AndWarnsWhenItsMacCannotBeRestored) {
    BaselineHost b;
    b.nic("eth0", "0000:01:00.0");
    // vswitch0 is up with MAC ...:01, and the stored MAC ...:02 differs, so a restore is
    // attempted.
    b.host.runner.on(kShowVswitch0, Answer::ok(link_show("vswitch0", "52:54:00:00:00:01")));
    // The only bridge row comes from the stale listing, which the run's vswitch0 check reuses, so
    // the link is kept.
    b.host.runner.on(kStaleListing, Answer::ok("Management Network:m1:bridge:vswitch0:yes\n"));
    b.host.write_file(kMacFile, "52:54:00:00:00:02");
    // The pin of the stored MAC cannot start. Inside a run, that becomes a warning and the run
    // goes on.
    b.host.runner.on({"nmcli", "connection", "modify", "Management Network", "bridge.mac-address", "52:54:00:00:00:02"},
                     Answer::missing());
    // The run still succeeds; with one interface on a Virtual host it only warns that the control
    // network cannot be placed.
    ASSERT_TRUE(b.run(BaselineMode::Auto));
    EXPECT_EQ(b.out(),
              "[+] Starting baseline configuration (mode: Auto)\n"
              "[+] Cleaning up stale baseline connections...\n"
              "[+] Detected appliance type: Virtual\n"
              "[+] Physical interfaces (PCI order): [\"eth0\"]\n"
              "[+] vswitch0 already exists, checking MAC address restoration\n"
              "[+] Restoring original MAC address for vswitch0: 52:54:00:00:00:02 (was: 52:54:00:00:00:01)\n"
              "[!] Warning: Failed to restore vswitch0 MAC address: No such file or directory (os error 2)\n"
              "[+] Preserving existing vswitch0 configuration\n"
              "[!] Warning: Only one physical interface found, cannot configure ICN for virtual appliance\n"
              "[+] Baseline configuration completed successfully\n");
    // The stale listing found nothing, so the only change tried is the MAC pin.
    EXPECT_EQ(changes(b.host),
              (Argvs{{"nmcli", "connection", "modify", "Management Network", "bridge.mac-address", "52:54:00:00:00:02"}}));
}

// The boot run keeps vswitch0 only while a bridge profile, under any name, is bound to it; the
// link that deleting the management profiles leaves behind gets the management network again.
TEST(BaselineRun, AutoKeepsVswitch0OnlyWithABridgeProfileBoundToIt) {
    struct Case {
        const char* what;
        std::string listing;  // NAME,UUID,TYPE,DEVICE,ACTIVE
        bool kept;
    };
    const Case cases[] = {
        {"link without a profile", "", false},
        {"a hand-made bridge profile active on it", "Mgmt:b1:bridge:vswitch0:yes\n", true},
        {"an inactive bridge profile bound by interface name", "Mgmt:b1:bridge::no\n", true},
    };
    for (const auto& c : cases) {
        BaselineHost b;
        b.nic("eth0", "0000:01:00.0");
        b.host.runner.on(kShowVswitch0, Answer::ok(link_show("vswitch0", "52:54:00:00:00:01")));
        b.host.runner.on(kStaleListing, Answer::ok(c.listing));
        b.host.runner.on(uuid_setting("connection.interface-name", "b1"), Answer::ok("vswitch0\n"));
        // Both management profiles fail their first query, so connection_matches says they do not
        // match and they are added anew.
        b.host.runner.on(setting("connection.id", "Management Network"), Answer::exit(10));
        b.host.runner.on(setting("connection.id", "Management Uplink"), Answer::exit(10));
        ASSERT_TRUE(b.run(BaselineMode::Auto)) << c.what;
        const std::string head =
            "[+] Starting baseline configuration (mode: Auto)\n"
            "[+] Cleaning up stale baseline connections...\n"
            "[+] Detected appliance type: Virtual\n"
            "[+] Physical interfaces (PCI order): [\"eth0\"]\n";
        const std::string tail =
            "[!] Warning: Only one physical interface found, cannot configure ICN for virtual appliance\n"
            "[+] Baseline configuration completed successfully\n";
        if (c.kept) {
            EXPECT_EQ(b.out(), head +
                                   "[+] vswitch0 already exists, checking MAC address restoration\n"
                                   "[+] No stored MAC address for vswitch0, using default\n"
                                   "[+] Preserving existing vswitch0 configuration\n" +
                                   tail)
                << c.what;
            // A kept vswitch0 with no stored MAC gets no change at all.
            EXPECT_EQ(changes(b.host), Argvs{}) << c.what;
        } else {
            // The existing link is reused ("bridge device already exists"), so no `ip link add`
            // appears among the changes below.
            EXPECT_EQ(b.out(), head +
                                   "[+] Creating vswitch0 as Management Network\n"
                                   "[+] vswitch0 bridge device already exists\n"
                                   "[+] Creating Management Uplink connection\n"
                                   "[+] Management Network configured with uplink: eth0\n" +
                                   tail)
                << c.what;
            EXPECT_EQ(changes(b.host),
                      (Argvs{{"nmcli", "connection", "add", "type", "bridge", "ifname", "vswitch0", "con-name",
                              "Management Network", "forward-delay", "2", "ipv4.method", "auto", "ipv6.method",
                              "ignore", "connection.autoconnect", "yes", "connection.autoconnect-priority", "900"},
                             {"nmcli", "connection", "add", "type", "ethernet", "ifname", "eth0", "con-name",
                              "Management Uplink", "master", "vswitch0", "connection.autoconnect", "yes",
                              "connection.autoconnect-priority", "800"},
                             {"nmcli", "connection", "up", "Management Network"},
                             {"nmcli", "connection", "up", "Management Uplink"}}))
                << c.what;
        }
    }
}

// The boot run on a host it laid down before changes nothing, and its checks share the one
// listing the stale clean-up took. A deletion, or any change, makes the next check list again.
TEST(BaselineRun, ASecondBootListsTheProfilesOnceUnlessSomethingChanged) {
    // All four baseline profiles, active on their devices, as an earlier run would leave them.
    const std::string laid = "Management Network:m1:bridge:vswitch0:yes\n"
                             "Management Uplink:u1:802-3-ethernet:eth0:yes\n"
                             "Internal Control Network:c1:802-3-ethernet:veth0:yes\n"
                             "Hypervisor Network:h1:802-3-ethernet:veth1:yes\n";
    struct Case {
        const char* what;
        std::string stale;  // NAME,UUID,TYPE,DEVICE,ACTIVE
        int listings;       // profile listings of the whole run
    };
    const Case cases[] = {
        {"nothing stale", laid, 1},
        {"a stale uplink deleted", laid + "vswitch3 Uplink:s1:802-3-ethernet::no\n", 2},
    };
    for (const auto& c : cases) {
        BaselineHost b;
        b.physical();
        b.nic("eth0", "0000:01:00.0");
        b.host.runner.on(kShowVswitch0, Answer::ok(link_show("vswitch0", "52:54:00:00:00:01")));
        b.host.runner.on(kStaleListing, Answer::ok(c.stale));
        // Used only when the run has to list again; its rows and the settings below let the checks
        // pass.
        b.host.runner.on(kIpListing, Answer::ok("Management Network:m1:bridge:vswitch0\n"
                                                "Internal Control Network:c1:802-3-ethernet:veth0\n"
                                                "Hypervisor Network:h1:802-3-ethernet:veth1\n"));
        b.host.runner.on(static_settings("c1"), Answer::ok("manual\nignore\n172.16.254.2/24\n"));
        b.host.runner.on(static_settings("h1"), Answer::ok("manual\nignore\n172.16.254.1/24\n"));
        ASSERT_TRUE(b.run(BaselineMode::Auto)) << c.what;
        EXPECT_THAT(b.out(), HasSubstr("[+] Preserving existing vswitch0 configuration\n"
                                       "[+] Internal Control Network already exists and is correctly configured\n"
                                       "[+] Hypervisor Network already exists and is correctly configured\n"
                                       "[+] Baseline configuration completed successfully\n"))
            << c.what;
        // Counts listings of either kind across the whole run.
        int listings = 0;
        for (const auto& argv : b.host.runner.argvs())
            if (argv == kStaleListing || argv == kIpListing) ++listings;
        EXPECT_EQ(listings, c.listings) << c.what;
    }
}

// NetworkManager stopped: what stands for vswitch0 cannot be told, and the boot run stops before
// it lays anything down, with nmcli's own message.
TEST(BaselineRun, AutoStopsWhenTheProfilesCannotBeListed) {
    BaselineHost b;
    b.physical();
    b.nic("eth0", "0000:01:00.0");
    b.host.runner.on(kShowVswitch0, Answer::ok(link_show("vswitch0", "52:54:00:00:00:01")));
    Answer stopped = Answer::exit(8);
    stopped.err = "Error: NetworkManager is not running.\n";
    // Every nmcli call exits 8 with the same complaint, starting with the stale listing.
    b.host.runner.on_prefix({"nmcli"}, stopped);
    auto s = b.run(BaselineMode::Auto);
    ASSERT_FALSE(s);
    // The run ends with the listing error and its nmcli message, and changes nothing.
    EXPECT_EQ(s.error().message, "Failed to list connections: Error: NetworkManager is not running.");
    EXPECT_EQ(changes(b.host), Argvs{});
}

TEST(BaselineRun, ForceOnAnExistingVswitch0RunsTheChecksAndBringsBothProfilesUp) {
    BaselineHost b;
    b.physical();
    b.nic("eth0", "0000:01:00.0");
    // Force mode needs the confirmation; "yes" goes on.
    b.host.in.str("yes\n");
    b.host.runner.on(kShowVswitch0, Answer::ok(link_show("vswitch0", "52:54:00:00:00:01")));
    profile(b.host, "Management Network", "bridge", "vswitch0", "auto");
    profile(b.host, "Management Uplink", "802-3-ethernet", "eth0", "", "");
    // The uplink matches as a port of vswitch0 through its controller.
    b.host.runner.on(setting("connection.master", "Management Uplink"), Answer::ok("vswitch0\n"));
    b.host.runner.on(kIpListing, Answer::ok("Internal Control Network:c1:802-3-ethernet:veth0\n"
                                            "Hypervisor Network:h1:802-3-ethernet:veth1\n"));
    b.host.runner.on(static_settings("c1"), Answer::ok("manual\nignore\n172.16.254.2/24\n"));
    b.host.runner.on(static_settings("h1"), Answer::ok("manual\nignore\n172.16.254.1/24\n"));

    ASSERT_TRUE(b.run(BaselineMode::Force));
    EXPECT_THAT(b.out(), HasSubstr("[+] Physical interfaces (PCI order): [\"eth0\"]\n"
                                   "[+] Management Network already exists and is correctly configured\n"
                                   "[+] Management Uplink already exists and is correctly configured\n"
                                   "[+] Management Network configured with uplink: eth0\n"
                                   "[+] Internal Control Network already exists and is correctly configured\n"
                                   "[+] Hypervisor Network already exists and is correctly configured\n"
                                   "[+] Baseline configuration completed successfully\n"));
    // Even when every profile matches, Force brings both management profiles up again, and changes
    // nothing else.
    EXPECT_EQ(changes(b.host), (Argvs{{"nmcli", "connection", "up", "Management Network"},
                              {"nmcli", "connection", "up", "Management Uplink"}}));
}

TEST(BaselineRun, AVirtualApplianceWithTwoInterfacesGetsTheControlNetworkOnTheSecond) {
    BaselineHost b;
    // An empty detect-virt output counts as Virtual, not Physical.
    b.host.runner.on({"systemd-detect-virt"}, Answer::ok("\n"));
    // ens4 is created first, but ens3 has the lower PCI address and comes first.
    b.nic("ens4", "0000:00:04.0");
    b.nic("ens3", "0000:00:03.0");
    ASSERT_TRUE(b.run(BaselineMode::Auto));
    EXPECT_THAT(b.out(), HasSubstr("[+] Detected appliance type: Virtual\n"
                                   "[+] Physical interfaces (PCI order): [\"ens3\", \"ens4\"]\n"));
    // The first interface becomes the uplink and the second carries the control network.
    EXPECT_THAT(b.out(), HasSubstr("[+] Management Network configured with uplink: ens3\n"
                                   "[+] Configuring ens4 as Internal Control Network for virtual appliance\n"));
}

TEST(BaselineRun, StopsWithAnErrorWhenNothingCanBeBuiltOn) {
    {
        // Without any interface, the run fails after the stale listing and the virtualisation
        // check, before any profile work.
        BaselineHost b;  // no physical interface: after the mode step, before any profile
        b.physical();
        auto s = b.run(BaselineMode::Auto);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "No physical network interfaces found");
        EXPECT_EQ(b.host.runner.argvs(), (Argvs{kStaleListing, {"systemd-detect-virt"}}));
    }
    {
        BaselineHost b;
        b.nic("eth0", "0000:01:00.0");
        // A detect-virt that cannot start ends the run with its spawn error.
        b.host.runner.missing("systemd-detect-virt");
        auto s = b.run(BaselineMode::Auto);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
    }
    {
        BaselineHost b;
        b.nic("eth0", "0000:01:00.0");
        // An nmcli that cannot start ends the run at the very first listing.
        b.host.runner.missing("nmcli");
        auto s = b.run(BaselineMode::Auto);
        ASSERT_FALSE(s);
        EXPECT_EQ(b.host.runner.argvs(), Argvs{kStaleListing});
    }
    {
        BaselineHost b;
        b.nic("eth0", "0000:01:00.0");
        // An activation of the management profile that cannot start ends the run before the uplink
        // is reported.
        b.host.runner.on({"nmcli", "connection", "up", "Management Network"}, Answer::missing());
        auto s = b.run(BaselineMode::Auto);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
        EXPECT_THAT(b.out(), Not(HasSubstr("configured with uplink")));
    }
}

}  // namespace
}  // namespace qm
