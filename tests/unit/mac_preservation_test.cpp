/*
 * Exercises how a bridge's MAC address is chosen, stored, pinned to its NetworkManager profile and
 * recorded, against a FakeHost whose runner answers scripted commands and whose files live under a
 * private root. Each test scripts the `ip` and `nmcli` answers it needs and calls the functions
 * under test. It then checks the printed lines, the argv lists the runner recorded and the state
 * files under /var/lib/quillmar. The MacTest fixture gathers the shared steps: scripting a link's
 * MAC or a profile's IPv4 method, picking out the nmcli calls that pin bridge.mac-address, and
 * reading back the saved identity record. Several tests check order as well as outcome: the pin
 * comes before the live `ip link set`, and no tool runs while the state lock is taken.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmds/bridge/mac_preservation.hpp"
#include "support/fake_host.hpp"
#include "utils/links.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;
using ::testing::HasSubstr;
using Argv = std::vector<std::string>;

// Builds `ip link show` output for one device, with a header line and a link/ether line carrying
// the given MAC, so a scripted answer looks like what get_interface_mac reads the address from.
std::string ip_link(const std::string& dev, const std::string& mac) {
    return "3: " + dev + ": <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\n    link/ether " + mac +
           " brd ff:ff:ff:ff:ff:ff\n";
}

// A host with the state directory in place and the clock at 1000 s past the epoch.
struct MacTest : ::testing::Test {
    // gtest builds a new fixture for each test, so scripted answers, recorded calls and written
    // files never carry over from one test to the next.
    FakeHost host;
    MacTest() {
        // Storing into a missing state directory only warns and writes nothing (see
        // StoreOriginalMac below), so the fixture creates it up front.
        std::filesystem::create_directories(host.file("/var/lib/quillmar"));
        // The 1000 expected in creation_timestamp and last_update comes from this clock.
        host.clock.t = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    }
    void bridge_mac(const std::string& dev, const std::string& mac) {
        // Scripts `ip link show <dev>` so the device reports the given MAC; a later call for the
        // same argv replaces the earlier answer.
        host.runner.on({"ip", "link", "show", dev}, Answer::ok(ip_link(dev, mac)));
    }
    void ipv4_method(const std::string& dev, const std::string& method) {
        // Scripts the profile's IPv4 method; in these tests "auto" yields dhcp_enabled true and
        // "manual" yields false.
        host.runner.on({"nmcli", "-g", "ipv4.method", "connection", "show", dev}, Answer::ok(method + "\n"));
    }
    std::vector<Argv> mac_pins() const {
        std::vector<Argv> pins;
        // Keeps only the calls shaped `nmcli connection modify <profile> bridge.mac-address
        // <mac>`, exactly six words long, so lookups and live `ip` calls are left out.
        for (const auto& argv : host.runner.argvs_of("nmcli"))
            if (argv.size() == 6 && argv[1] == "connection" && argv[2] == "modify" && argv[4] == "bridge.mac-address")
                pins.push_back(argv);
        return pins;
    }
    std::optional<BridgeNetworkIdentity> identity(const std::string& bridge) const {
        // The path is dereferenced without a check, which holds because every caller passes a
        // plain bridge name.
        auto text = host.read_file(*network_identity_path(bridge));
        if (!text) return std::nullopt;
        // A missing file gives nullopt here, and a present but unreadable record gives nullopt
        // from the parser.
        return parse_network_identity(*text);
    }
};

// Each case gives lease text, the key words and the wanted token; quotes and the trailing ';' are
// removed, and lines with no usable value are skipped in favour of a later match.
TEST(ExtractLeaseValue, TakesTheTokenAfterTheKeyWords) {
    struct Case {
        std::string text, key;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"  fixed-address 192.168.1.50;\n", "fixed-address", "192.168.1.50"},
        {"  hardware ethernet 52:54:00:12:34:56;\n", "hardware ethernet", "52:54:00:12:34:56"},
        {"  option domain-name \"example.org\";\n", "option domain-name", "example.org"},
        // A line that holds the key but no value is passed over.
        {"fixed-address\nfixed-address 10.0.0.7;\n", "fixed-address", "10.0.0.7"},
        // Nothing is left of an empty quoted value: passed over as well.
        {"  hardware ethernet \"\";\n  hardware ethernet 52:54:00:12:34:56;\n", "hardware ethernet",
         "52:54:00:12:34:56"},
        {"  fixed-address 10.0.0.7;\n", "hardware ethernet", std::nullopt},
        {"", "fixed-address", std::nullopt},
    };
    // The lease text is printed with any failure so a broken case can be told apart from the
    // others.
    for (const auto& c : cases) EXPECT_EQ(extract_lease_value(c.text, c.key), c.want) << c.text;
}

// The MAC is written with no trailing newline, the store prints one line to stdout, and a load
// returns the same string.
TEST_F(MacTest, StoredMacIsWrittenWithoutLineEnd) {
    store_original_mac(host.ctx, "vswitch1", "52:54:00:aa:bb:cc");
    EXPECT_EQ(host.read_file("/var/lib/quillmar/vswitch1_original_mac"), "52:54:00:aa:bb:cc");
    EXPECT_EQ(host.out.str(), "[+] Stored original MAC address for vswitch1: 52:54:00:aa:bb:cc\n");
    EXPECT_EQ(load_original_mac(host.ctx, "vswitch1"), "52:54:00:aa:bb:cc");
}

// A plain FakeHost has no state directory, so the store reports the OS error on stderr, prints
// nothing to stdout and does not create the directory.
TEST(StoreOriginalMac, WarnsWithoutCreatingTheDirectory) {
    FakeHost host;
    store_original_mac(host.ctx, "vswitch1", "52:54:00:aa:bb:cc");
    EXPECT_EQ(host.out.str(), "");
    EXPECT_EQ(host.err.str(),
              "[!] Warning: Failed to store original MAC for vswitch1: No such file or directory (os error 2)\n");
    EXPECT_FALSE(std::filesystem::exists(host.file("/var/lib/quillmar")));
}

TEST_F(MacTest, ABridgeNameThatLeavesTheStateDirectoryNamesNoFile) {
    // Joined onto the state directory, this name climbs two levels and would reach
    // /var/pwned_original_mac and /var/pwned_network_identity.json.
    const std::string bad = "vswitch9/../../pwned";
    // With vswitch9 there, the files would land in /var.
    std::filesystem::create_directories(host.file("/var/lib/quillmar/vswitch9"));
    // A decoy at the escaped path; it must still hold this value afterwards, proving nothing wrote
    // there.
    host.write_file("/var/pwned_original_mac", "52:54:00:66:66:66");
    // A MAC is scripted for the bad name so that only the name check can stop the preservation
    // from running.
    bridge_mac(bad, "52:54:00:00:00:09");

    store_original_mac(host.ctx, bad, "52:54:00:00:00:09");
    EXPECT_EQ(host.out.str(), "");
    EXPECT_EQ(host.err.str(), "[!] Warning: Failed to store original MAC for " + bad + ": Invalid device name '" + bad +
                                  "': a device name must not contain '/' or NUL, nor be '.' or '..'\n");
    EXPECT_EQ(host.read_file("/var/pwned_original_mac"), "52:54:00:66:66:66");
    EXPECT_EQ(load_original_mac(host.ctx, bad), std::nullopt);

    // The name is rejected before any command runs, so the runner records no calls and no record
    // appears under /var.
    auto kept = preserve_bridge_network_identity(host.ctx, bad, "eno1");
    ASSERT_FALSE(kept);
    EXPECT_THAT(kept.error().message, HasSubstr("Invalid device name"));
    EXPECT_TRUE(host.runner.calls.empty());
    EXPECT_FALSE(host.read_file("/var/pwned_network_identity.json"));
}

// The loaded value is trimmed: a trailing newline is dropped, whitespace alone counts as no MAC,
// and a file that does not exist gives nullopt.
TEST_F(MacTest, LoadedMacLeavesALineEndOfTheFileBehind) {
    host.write_file("/var/lib/quillmar/vswitch1_original_mac", "52:54:00:aa:bb:cc\n");
    EXPECT_EQ(load_original_mac(host.ctx, "vswitch1"), "52:54:00:aa:bb:cc");
    host.write_file("/var/lib/quillmar/vswitch1_original_mac", " \n");
    EXPECT_EQ(load_original_mac(host.ctx, "vswitch1"), std::nullopt);
    EXPECT_EQ(load_original_mac(host.ctx, "vswitch2"), std::nullopt);
}

// The result is an expected holding an optional: the outer error is for a tool that could not run,
// the inner nullopt for output with no MAC.
TEST_F(MacTest, InterfaceMacFromIpLinkShow) {
    bridge_mac("eno1", "52:54:00:00:00:01");
    auto mac = get_interface_mac(host.ctx, "eno1");
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, "52:54:00:00:00:01");
    // The MAC lookup runs in QueryWithStderr mode.
    EXPECT_EQ(host.runner.calls.back().mode, RunMode::QueryWithStderr);

    // "lo" has no scripted answer; the call still succeeds, only without a MAC.
    auto none = get_interface_mac(host.ctx, "lo");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    // With `ip` unable to start, the OS error text becomes the error message unchanged.
    host.runner.missing("ip");
    auto failed = get_interface_mac(host.ctx, "eno1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
}

// The record is written with a two-space indent, keys in field order, empty optionals as null, and
// no trailing newline; parsing that text gives back an equal record.
TEST(NetworkIdentityFile, PrettyJsonInKeyOrder) {
    // Fields in order: bridge_name, original_mac, lease_mac, current_ip, dhcp_enabled,
    // last_uplink, creation_timestamp, last_update.
    BridgeNetworkIdentity id{"vswitch0", "52:54:00:00:00:01", std::nullopt, "10.0.0.5", true, "eno1", 100, 200};
    const std::string text = network_identity_to_json(id);
    EXPECT_EQ(text,
              "{\n"
              "  \"bridge_name\": \"vswitch0\",\n"
              "  \"original_mac\": \"52:54:00:00:00:01\",\n"
              "  \"lease_mac\": null,\n"
              "  \"current_ip\": \"10.0.0.5\",\n"
              "  \"dhcp_enabled\": true,\n"
              "  \"last_uplink\": \"eno1\",\n"
              "  \"creation_timestamp\": 100,\n"
              "  \"last_update\": 200\n"
              "}");
    EXPECT_EQ(parse_network_identity(text), id);
}

// Every accepted text must give the same record: keys in any order, unknown keys ignored,
// lease_mac and current_ip allowed to be absent, trailing spaces allowed, or the same eight values
// as a positional array.
TEST(NetworkIdentityFile, ReadingRules) {
    const BridgeNetworkIdentity want{"vswitch0", "m", std::nullopt, std::nullopt, false, "eno1", 1, 2};
    struct Case {
        std::string text;
        bool accepted;
    };
    // Rejected: a string for dhcp_enabled, a missing last_update, text after the object, an array
    // of five values, empty text and text that is not JSON.
    const std::vector<Case> cases = {
        {R"({"last_update":2,"creation_timestamp":1,"last_uplink":"eno1","dhcp_enabled":false,
            "original_mac":"m","bridge_name":"vswitch0","extra":[1,{"x":null}]})",
         true},
        {R"({"bridge_name":"vswitch0","original_mac":"m","lease_mac":null,"current_ip":null,
            "dhcp_enabled":false,"last_uplink":"eno1","creation_timestamp":1,"last_update":2}  )",
         true},
        {R"(["vswitch0","m",null,null,false,"eno1",1,2])", true},
        {R"({"bridge_name":"vswitch0","original_mac":"m","dhcp_enabled":"yes","last_uplink":"eno1",
            "creation_timestamp":1,"last_update":2})",
         false},
        {R"({"bridge_name":"vswitch0","original_mac":"m","dhcp_enabled":false,"last_uplink":"eno1",
            "creation_timestamp":1})",
         false},
        {R"({"bridge_name":"vswitch0","original_mac":"m","dhcp_enabled":false,"last_uplink":"eno1",
            "creation_timestamp":1,"last_update":2} x)",
         false},
        {R"(["vswitch0","m",null,null,false])", false},
        {"", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        auto got = parse_network_identity(c.text);
        if (c.accepted)
            EXPECT_EQ(got, want) << c.text;
        else
            EXPECT_EQ(got, std::nullopt) << c.text;
    }
}

// Each source of the applied MAC, winning in its turn.
TEST_F(MacTest, DhcpLeaseMacWinsOverTheOriginal) {
    // The bridge's own MAC ends up as original_mac, while the lease MAC is the one applied.
    bridge_mac("vswitch0", "52:54:00:00:00:01");
    ipv4_method("vswitch0", "auto");
    // The lease names the bridge's interface and carries both fixed-address and hardware ethernet,
    // which is what lets its MAC be used.
    host.write_file(kDhcpLeasesPath,
                    "lease {\n  interface \"vswitch0\";\n  fixed-address 192.168.1.50;\n"
                    "  hardware ethernet 52:54:00:12:34:56;\n}\n");
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch0", "eno1"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Using DHCP lease MAC for IP continuity: 52:54:00:12:34:56\n"
                                          "[+] Applying MAC preservation strategy: 52:54:00:12:34:56\n"));
    EXPECT_EQ(mac_pins(), (std::vector<Argv>{
                              {"nmcli", "connection", "modify", "vswitch0", "bridge.mac-address", "52:54:00:12:34:56"}}));
    auto id = identity("vswitch0");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->lease_mac, "52:54:00:12:34:56");
    EXPECT_EQ(id->original_mac, "52:54:00:00:00:01");
    EXPECT_TRUE(id->dhcp_enabled);
}

// The applied MAC goes to the profile and, at once, to the running bridge; where the bridge's
// profile is named otherwise, nmcli is asked about and told to change it by its UUID.
TEST_F(MacTest, AppliedMacReachesTheProfileBoundToTheBridgeAndTheBridgeItself) {
    // The bridge currently shows a different MAC from the one already recorded, and the recorded
    // original_mac wins.
    bridge_mac("vswitch0", "52:54:00:00:00:07");
    host.write_file("/var/lib/quillmar/vswitch0_network_identity.json",
                    R"({"bridge_name":"vswitch0","original_mac":"52:54:00:00:00:01","dhcp_enabled":false,
                        "last_uplink":"eno1","creation_timestamp":7,"last_update":8})");
    // Terse listing as NAME:UUID:TYPE:DEVICE; the bridge's profile is called "Management Network",
    // so its UUID u-mgmt is what nmcli is told to change.
    host.runner.on({"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
                   Answer::ok("Management Network:u-mgmt:bridge:vswitch0\n"));
    // The method is looked up by UUID; "auto" turns dhcp_enabled to true although the stored
    // record said false.
    ipv4_method("u-mgmt", "auto");
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch0", "eno2"));
    EXPECT_EQ(mac_pins(), (std::vector<Argv>{
                              {"nmcli", "connection", "modify", "u-mgmt", "bridge.mac-address", "52:54:00:00:00:01"}}));
    auto argvs = host.runner.argvs();
    // The runner's calls and argvs share indexes, so the call right after the pin can be checked
    // for both argv and mode.
    auto at = std::find(argvs.begin(), argvs.end(), mac_pins().front());
    ASSERT_NE(at, argvs.end());
    ASSERT_NE(at + 1, argvs.end());
    // The live address change directly follows the profile change and runs in Change mode.
    EXPECT_EQ(*(at + 1), (Argv{"ip", "link", "set", "vswitch0", "address", "52:54:00:00:00:01"}));
    EXPECT_EQ(host.runner.calls[static_cast<std::size_t>(at + 1 - argvs.begin())].mode, RunMode::Change);
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Applying MAC preservation strategy: 52:54:00:00:00:01\n"));
    auto id = identity("vswitch0");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->dhcp_enabled);
}

TEST(DhcpLease, NoLeaseMacWithoutABridgeLeaseThatNamesBothValues) {
    // A client's lease history holds no "hardware ethernet" line; and a lease of another
    // interface whose name only begins like the bridge's is not the bridge's.
    std::string history;
    // 500 leases for vswitch0 with addresses .2 to .201 (i = 200 wraps back to .2), none with a
    // hardware ethernet line.
    for (int i = 0; i < 500; ++i)
        history += "lease {\n  interface \"vswitch0\";\n  fixed-address 192.168.1." + std::to_string(i % 200 + 2) +
                   ";\n  option dhcp-lease-time 600;\n  renew 4 2024/01/04 10:00:00;\n}\n";
    const std::vector<std::string> files = {
        history,
        "lease {\n  interface \"vswitch01\";\n  fixed-address 192.168.1.50;\n"
        "  hardware ethernet 52:54:00:12:34:56;\n}\n",
    };
    // Each lease file gets a fresh host with the bridge's own MAC and the "auto" method, so only
    // the lease file differs.
    for (const auto& leases : files) {
        FakeHost h;
        std::filesystem::create_directories(h.file("/var/lib/quillmar"));
        h.runner.on({"ip", "link", "show", "vswitch0"}, Answer::ok(ip_link("vswitch0", "52:54:00:00:00:01")));
        h.runner.on({"nmcli", "-g", "ipv4.method", "connection", "show", "vswitch0"}, Answer::ok("auto\n"));
        h.write_file(kDhcpLeasesPath, leases);
        ASSERT_TRUE(preserve_bridge_network_identity(h.ctx, "vswitch0", "eno1"));
        // With no usable lease, the bridge's own MAC is applied and lease_mac is saved as null.
        EXPECT_THAT(h.out.str(), HasSubstr("[+] Using original MAC for continuity: 52:54:00:00:00:01\n"));
        auto text = h.read_file(*network_identity_path("vswitch0"));
        ASSERT_TRUE(text);
        EXPECT_THAT(*text, HasSubstr("\"lease_mac\": null"));
    }
}

TEST_F(MacTest, FirstRunOfAStaticBridgeKeepsItsOwnMacAsOriginal) {
    bridge_mac("vswitch2", "52:54:00:00:00:02");
    ipv4_method("vswitch2", "manual");
    host.runner.on({"ip", "addr", "show", "vswitch2"},
                   Answer::ok("    inet 127.0.0.1/8 scope host lo\n    inet 10.1.2.3/24 brd 10.1.2.255 scope global\n"));
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch2", "eno1"));
    // The full output shows the order: pick the MAC, apply it, store it as the original, then save
    // the record.
    EXPECT_EQ(host.out.str(),
              "[+] Enhanced MAC preservation for vswitch2 with uplink eno1\n"
              "[+] Using original MAC for continuity: 52:54:00:00:00:02\n"
              "[+] Applying MAC preservation strategy: 52:54:00:00:00:02\n"
              "[+] Stored original MAC address for vswitch2: 52:54:00:00:00:02\n"
              "[+] Saved network identity for vswitch2\n");
    EXPECT_EQ(host.read_file("/var/lib/quillmar/vswitch2_original_mac"), "52:54:00:00:00:02");
    // Both timestamps come from the fixture's clock, and dhcp_enabled is false for the manual
    // method.
    EXPECT_EQ(identity("vswitch2"), (BridgeNetworkIdentity{"vswitch2", "52:54:00:00:00:02", std::nullopt, "10.1.2.3",
                                                           false, "eno1", 1000, 1000}));
}

TEST_F(MacTest, UplinkMacWhenTheBridgeHasNoneYet) {
    // Only the uplink has a MAC; vswitch3 has none, so the uplink's address is applied and stored
    // as the bridge's original.
    bridge_mac("eno1", "52:54:00:00:00:e1");
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch3", "eno1"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Using uplink MAC for new bridge: 52:54:00:00:00:e1\n"));
    EXPECT_EQ(host.read_file("/var/lib/quillmar/vswitch3_original_mac"), "52:54:00:00:00:e1");
}

TEST_F(MacTest, CurrentBridgeMacAsLastResort) {
    // The bridge shows no address at first and one by the time the uplinks are looked at;
    // a comma-separated uplink list names no single interface.
    host.runner.on({"ip", "link", "show", "vswitch3"},
                   std::vector<Answer>{Answer::ok(""), Answer::ok(ip_link("vswitch3", "52:54:00:00:00:03"))});
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch3", "eno1,eno2"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Using current bridge MAC as fallback: 52:54:00:00:00:03\n"));
    // The uplink string is still passed to `ip link show` as it stands and gets no answer, which
    // leaves the bridge's second reading as the source.
    EXPECT_THAT(host.runner.argvs_of("ip"), ::testing::Contains(Argv{"ip", "link", "show", "eno1,eno2"}));
}

TEST_F(MacTest, NoMacSourceIsAnError) {
    // Nothing is scripted, so every source comes up empty: an error, no pin and no record file.
    auto r = preserve_bridge_network_identity(host.ctx, "vswitch3", "eno1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No suitable MAC address found for preservation");
    EXPECT_EQ(mac_pins(), std::vector<Argv>{});
    EXPECT_FALSE(host.read_file(*network_identity_path("vswitch3")));
}

// A bridge without ports shows 00:00:00:00:00:00: no address to keep. Neither the preservation
// nor its fallback stores or pins it, and one an earlier run stored counts for nothing.
TEST_F(MacTest, AnAllZeroMacIsNeverKeptNorPinned) {
    bridge_mac("vswitch0", "00:00:00:00:00:00");
    auto r = preserve_bridge_network_identity(host.ctx, "vswitch0", "eno1,eno2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No suitable MAC address found for preservation");
    // The fallback path finds only the all-zero address as well and pins nothing.
    ensure_mac_persistence(host.ctx, "vswitch0");
    EXPECT_EQ(mac_pins(), std::vector<Argv>{});
    EXPECT_FALSE(host.read_file("/var/lib/quillmar/vswitch0_original_mac"));

    // An all-zero MAC already on disk loads as nullopt, so a real address shown later becomes the
    // original.
    host.write_file("/var/lib/quillmar/vswitch0_original_mac", "00:00:00:00:00:00");
    EXPECT_EQ(load_original_mac(host.ctx, "vswitch0"), std::nullopt);
    bridge_mac("vswitch0", "52:54:00:5e:00:01");
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch0", "eno1"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Using original MAC for continuity: 52:54:00:5e:00:01\n"));
}

TEST_F(MacTest, ToolThatCannotStartIsAnError) {
    // A tool that cannot start ends the preservation with its OS error rather than moving on to
    // the next source.
    host.runner.missing("ip");
    auto r = preserve_bridge_network_identity(host.ctx, "vswitch3", "eno1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST_F(MacTest, LaterRunKeepsOriginalCreationAndLastFoundValues) {
    // Existing record: creation_timestamp 7 survives, last_update becomes 1000, last_uplink
    // becomes eno2, and original_mac beats the bridge's current …99:99:99.
    host.write_file(*network_identity_path("vswitch0"),
                    R"({"bridge_name":"vswitch0","original_mac":"52:54:00:00:00:01","lease_mac":"52:54:00:12:34:56",
                        "dhcp_enabled":true,"last_uplink":"eno1","creation_timestamp":7,"last_update":8})");
    bridge_mac("vswitch0", "52:54:00:99:99:99");
    ipv4_method("vswitch0", "auto");
    // A lease file without a fixed address gives no new lease MAC; the stored one still counts.
    host.write_file(kDhcpLeasesPath, "lease {\n  interface \"vswitch0\";\n  hardware ethernet 52:54:00:77:77:77;\n}\n");
    // Only a loopback address is shown, so current_ip is saved as null.
    host.runner.on({"ip", "addr", "show", "vswitch0"}, Answer::ok("    inet 127.0.0.1/8 scope host lo\n"));
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch0", "eno2"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Using DHCP lease MAC for IP continuity: 52:54:00:12:34:56\n"));
    EXPECT_EQ(identity("vswitch0"), (BridgeNetworkIdentity{"vswitch0", "52:54:00:00:00:01", "52:54:00:12:34:56",
                                                           std::nullopt, true, "eno2", 7, 1000}));
    EXPECT_THAT(*host.read_file(*network_identity_path("vswitch0")), HasSubstr("\"current_ip\": null"));
}

// The tools run with no state lock held; what another run wrote to the record meanwhile is kept
// where this run learned nothing new.
TEST_F(MacTest, ToolsRunWithoutTheStateLockAndTheRecordIsReadAgainBeforeItsSave) {
    bridge_mac("vswitch0", "52:54:00:00:00:02");
    ipv4_method("vswitch0", "manual");
    std::vector<Argv> under_lock;
    // The hook runs during each command: it records any argv run while the state lock is taken
    // and, during `ip addr show`, writes a rival record.
    host.runner.while_running = [&](const Argv& argv) {
        if (host.state_lock_taken()) under_lock.push_back(argv);
        if (argv == Argv{"ip", "addr", "show", "vswitch0"})
            host.write_file(*network_identity_path("vswitch0"),
                            R"({"bridge_name":"vswitch0","original_mac":"52:54:00:00:00:09","current_ip":"10.0.0.9",
                                "dhcp_enabled":true,"last_uplink":"eno7","creation_timestamp":5,"last_update":6})");
    };
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch0", "eno1"));
    EXPECT_TRUE(under_lock.empty()) << testing::PrintToString(under_lock);
    EXPECT_EQ(identity("vswitch0"), (BridgeNetworkIdentity{"vswitch0", "52:54:00:00:00:09", std::nullopt,
                                                           std::string("10.0.0.9"), false, "eno1", 5, 1000}));
}

TEST_F(MacTest, DamagedIdentityFileIsReplacedByANewRecord) {
    // A string for dhcp_enabled makes the record unreadable, so the run starts a new one:
    // creation_timestamp 1000 and the bridge's own MAC as original.
    host.write_file(*network_identity_path("vswitch0"),
                    R"({"bridge_name":"vswitch0","original_mac":"52:54:00:00:00:01","dhcp_enabled":"yes",
                        "last_uplink":"eno1","creation_timestamp":7,"last_update":8})");
    bridge_mac("vswitch0", "52:54:00:00:00:02");
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch0", "eno1"));
    auto id = identity("vswitch0");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->creation_timestamp, 1000u);
    EXPECT_EQ(id->original_mac, "52:54:00:00:00:02");
}

TEST_F(MacTest, RecordNamingAnotherBridgeNeverOverwritesThatBridgesFile) {
    const std::string other = R"({"bridge_name":"vswitch9","original_mac":"52:54:00:00:00:09","dhcp_enabled":false,
                                  "last_uplink":"eno9","creation_timestamp":7,"last_update":8})";
    // vswitch2's file holds a record naming vswitch9; it is disregarded, and the save goes to
    // vswitch2's path while vswitch9's file stays byte for byte.
    host.write_file(*network_identity_path("vswitch2"), other);
    host.write_file(*network_identity_path("vswitch9"), other);
    bridge_mac("vswitch2", "52:54:00:00:00:02");
    ASSERT_TRUE(preserve_bridge_network_identity(host.ctx, "vswitch2", "eno1"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Using original MAC for continuity: 52:54:00:00:00:02\n"));
    EXPECT_THAT(host.out.str(), HasSubstr("[+] Saved network identity for vswitch2\n"));
    EXPECT_EQ(host.read_file(*network_identity_path("vswitch9")), other);
    auto id = identity("vswitch2");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->bridge_name, "vswitch2");
}

TEST_F(MacTest, IdentityWriteFailureIsAnErrorAfterThePin) {
    bridge_mac("vswitch2", "52:54:00:00:00:02");
    // Room for the stored MAC, not for the record.
    auto r = [&] {
        test::FileSizeLimit limit(64);
        return preserve_bridge_network_identity(host.ctx, "vswitch2", "eno1");
    }();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("os error"));
    // The pin has already run when the record write fails, so one pin and the stored MAC remain.
    EXPECT_EQ(mac_pins().size(), 1u);
    EXPECT_EQ(host.read_file("/var/lib/quillmar/vswitch2_original_mac"), "52:54:00:00:00:02");
}

// nmcli prints the value escaped and in upper case; the running bridge is still given the MAC,
// which it may have lost to a port.
TEST(EnsureMacPersistence, LeavesAProfileThatHoldsTheStoredMac) {
    // For a stored MAC with or without a newline and a shown value that is plain or escaped and
    // upper case, the calls are exactly listing, show and live set, with no modify and no output.
    const Argv listing = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};
    // The listing has no scripted answer, so the profile is looked up by the bridge's own name.
    const Argv show = {"nmcli", "-g", "bridge.mac-address", "connection", "show", "vswitch1"};
    const Argv live = {"ip", "link", "set", "vswitch1", "address", "52:54:00:aa:bb:cc"};
    for (const std::string stored : {"52:54:00:aa:bb:cc", "52:54:00:aa:bb:cc\n"})
        for (const std::string shown : {"52:54:00:aa:bb:cc\n", "52\\:54\\:00\\:AA\\:BB\\:CC\n"}) {
            FakeHost h;
            h.write_file("/var/lib/quillmar/vswitch1_original_mac", stored);
            h.runner.on(show, Answer::ok(shown));
            ensure_mac_persistence(h.ctx, "vswitch1");
            EXPECT_EQ(h.runner.argvs(), (std::vector<Argv>{listing, show, live})) << shown;
            EXPECT_EQ(h.out.str(), "") << shown;
        }
}

TEST_F(MacTest, EnsurePersistencePinsTheStoredMac) {
    host.write_file("/var/lib/quillmar/vswitch1_original_mac", "52:54:00:aa:bb:cc");
    // A shown value of "--" does not match the stored MAC, so the MAC is pinned and then set on
    // the running bridge in Change mode.
    host.runner.on({"nmcli", "-g", "bridge.mac-address", "connection", "show", "vswitch1"}, Answer::ok("--\n"));
    ensure_mac_persistence(host.ctx, "vswitch1");
    EXPECT_EQ(host.out.str(), "[+] Ensuring vswitch1 MAC address persistence: 52:54:00:aa:bb:cc\n");
    EXPECT_EQ(mac_pins(), (std::vector<Argv>{
                              {"nmcli", "connection", "modify", "vswitch1", "bridge.mac-address", "52:54:00:aa:bb:cc"}}));
    EXPECT_EQ(host.runner.argvs().back(), (Argv{"ip", "link", "set", "vswitch1", "address", "52:54:00:aa:bb:cc"}));
    EXPECT_EQ(host.runner.calls.back().mode, RunMode::Change);
}

TEST_F(MacTest, EnsurePersistencePinsAnotherMacOnTheProfileBoundToTheBridge) {
    host.write_file("/var/lib/quillmar/vswitch1_original_mac", "52:54:00:aa:bb:cc");
    // The profile bound to vswitch1 is "Storage" with UUID u-st; its MAC differs in the last
    // digit, so the pin goes to u-st.
    host.runner.on({"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
                   Answer::ok("Storage:u-st:bridge:vswitch1\n"));
    host.runner.on({"nmcli", "-g", "bridge.mac-address", "connection", "show", "u-st"},
                   Answer::ok("52\\:54\\:00\\:AA\\:BB\\:CD\n"));
    ensure_mac_persistence(host.ctx, "vswitch1");
    EXPECT_EQ(host.out.str(), "[+] Ensuring vswitch1 MAC address persistence: 52:54:00:aa:bb:cc\n");
    EXPECT_EQ(mac_pins(), (std::vector<Argv>{
                              {"nmcli", "connection", "modify", "u-st", "bridge.mac-address", "52:54:00:aa:bb:cc"}}));
    EXPECT_EQ(host.runner.argvs().back(), (Argv{"ip", "link", "set", "vswitch1", "address", "52:54:00:aa:bb:cc"}));
}

TEST_F(MacTest, EnsurePersistenceStoresTheBridgesOwnMacFirst) {
    // With no stored file, the bridge's current MAC is stored first and then pinned, as the two
    // output lines show in that order.
    bridge_mac("vswitch1", "52:54:00:00:00:11");
    ensure_mac_persistence(host.ctx, "vswitch1");
    EXPECT_EQ(host.out.str(),
              "[+] Stored original MAC address for vswitch1: 52:54:00:00:00:11\n"
              "[+] Ensuring vswitch1 MAC address persistence: 52:54:00:00:00:11\n");
    EXPECT_EQ(host.read_file("/var/lib/quillmar/vswitch1_original_mac"), "52:54:00:00:00:11");
}

TEST_F(MacTest, EnsurePersistenceStopsSilentlyWithoutAMac) {
    // Only the bridge's MAC is asked for; with no answer and no stored file nothing is printed and
    // no other command runs.
    ensure_mac_persistence(host.ctx, "vswitch1");
    EXPECT_EQ(host.runner.argvs(), (std::vector<Argv>{{"ip", "link", "show", "vswitch1"}}));
    EXPECT_EQ(host.out.str() + host.err.str(), "");
}

}  // namespace
}  // namespace qm
