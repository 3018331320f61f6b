/*
 * Tests the nmcli-backed lookups: whether a device is listed, which device a vswitch or bridge
 * profile stands for, the first free bond name, physical interfaces in PCI order, and the profile
 * bound to a device. Each test builds a FakeHost, scripts its runner with an answer per exact argv
 * or marks a program missing, calls one lookup with host.ctx, and checks the result. Many tests
 * also check the exact sequence of recorded calls and their RunMode, so a lookup that asks nmcli
 * more often or in another order fails them. SysClassNet builds a /sys/class/net tree under the
 * fake root for the interface-ordering tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/fake_host.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"

namespace qm {
namespace {

using test::Answer;
using test::Call;
using test::FakeHost;
using Argv = std::vector<std::string>;

// The column-aligned listing that device_exists and device_exists_lines both read, taking the
// first whitespace-separated token of each line.
const Argv kDeviceStatus{"nmcli", "device", "status"};
// Terse (-t) output splits fields at every colon: NAME:DEVICE:TYPE:STATE, the listing
// resolve_vswitch_device reads.
const Argv kAllConnections{"nmcli", "-t", "-f", "NAME,DEVICE,TYPE,STATE", "connection", "show"};
// The first listing resolve_bridge_device reads, to find bridge profiles carrying the asked name.
const Argv kNameType{"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"};
// The fallback listing, read when no profile yields an interface name: a bridge device of the
// asked name answers for itself.
const Argv kDeviceType{"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"};
// Asked only when the asked name appears on more than one NAME,TYPE line, so each bridge profile
// can then be read by its UUID instead of by an ambiguous name.
const Argv kNameUuidType{"nmcli", "-t", "-f", "NAME,UUID,TYPE", "connection", "show"};
// The listing find_available_bond_name reads to see which bondN devices are already taken by bond
// profiles.
const Argv kNameDeviceType{"nmcli", "-t", "-f", "NAME,DEVICE,TYPE", "connection", "show"};

// The -g form prints only the property value; the profile is named directly, as when exactly one
// profile carries that name.
Argv interface_name_of(const std::string& profile) {
    return {"nmcli", "-g", "connection.interface-name", "connection", "show", profile};
}
// The "uuid" keyword selects exactly one profile, so duplicate names cannot make nmcli answer for
// several at once.
Argv interface_name_of_uuid(const std::string& uuid) {
    return {"nmcli", "-g", "connection.interface-name", "connection", "show", "uuid", uuid};
}

// Each row tests one parsing quirk: a header row, a blank line, leading blanks with a CRLF ending,
// a byte that is not valid UTF-8 inside or at the end of the first token, and a last row with no
// line end.
const char* kDeviceTable =
    "DEVICE  TYPE      STATE      CONNECTION\n"
    "eth0    ethernet  connected  Wired connection 1\n"
    "\n"
    "  br0   bridge    connected  br0\r\n"
    "eth\xff" "1 ethernet  unavailable  --\n"
    "eth2\xff ethernet  unavailable  --\n"
    "lo      loopback  unmanaged  --";

// device_exists reads the output lossily, so invalid bytes become the replacement character;
// device_exists_lines reads strictly and drops any line holding invalid bytes. The expected pair
// in each case shows where the two readings differ.
TEST(DeviceExists, ComparesTheFirstTokenOfEveryLine) {
    struct Case {
        std::string name;
        bool lossy;
        bool strict;
    };
    // "eth" and "ethernet" fail because only the whole first token is compared; "" fails even
    // though the table has a blank line; "br0" matches despite leading blanks and the trailing
    // carriage return.
    const std::vector<Case> cases = {
        {"eth0", true, true},
        {"DEVICE", true, true},  // the header line is a line like any other
        {"br0", true, true},
        {"lo", true, true},        // last line without a line end
        {"ethernet", false, false},
        {"eth", false, false},
        {"", false, false},
        {"eth\xEF\xBF\xBD" "1", true, false},  // only the lossy reading sees the replacement
        {"eth2\xEF\xBF\xBD", true, false},
    };
    for (const auto& c : cases) {
        FakeHost host;
        // Exit status 8 does not stop parsing: both functions use the output whatever the exit
        // code.
        host.runner.on(kDeviceStatus, Answer::exit(8, kDeviceTable));
        EXPECT_EQ(device_exists(host.ctx, c.name), c.lossy) << c.name;
        EXPECT_EQ(device_exists_lines(host.ctx, c.name), c.strict) << c.name;
        // Each function runs the listing exactly once and only as a query, so one case records two
        // identical calls.
        EXPECT_EQ(host.runner.calls,
                  (std::vector<Call>{{kDeviceStatus, RunMode::Query}, {kDeviceStatus, RunMode::Query}}));
    }
}

// The strict reader skips the whole "eth3" line even though its first token is valid, but still
// reads the next line; the lossy reader finds "eth3".
TEST(DeviceExists, LineWithInvalidBytesIsSkippedWholeByTheLineReader) {
    FakeHost host;
    host.runner.on(kDeviceStatus, Answer::ok("eth3 \xff\nvnet0 tun\n"));
    EXPECT_TRUE(device_exists(host.ctx, "eth3"));
    EXPECT_FALSE(device_exists_lines(host.ctx, "eth3"));
    EXPECT_TRUE(device_exists_lines(host.ctx, "vnet0"));
}

// A listing that cannot start counts as "not present" for both readers rather than an error.
TEST(DeviceExists, FalseWhenNmcliCannotStart) {
    FakeHost host;
    host.runner.missing("nmcli");
    EXPECT_FALSE(device_exists(host.ctx, "eth0"));
    EXPECT_FALSE(device_exists_lines(host.ctx, "eth0"));
}

// A name that already is a vswitch device comes back as is, without asking nmcli anything.
TEST(ResolveVswitch, VswitchNameIsReturnedWithoutRunningAnything) {
    FakeHost host;
    EXPECT_EQ(resolve_vswitch_device(host.ctx, "vswitch7"), "vswitch7");
    EXPECT_TRUE(host.runner.calls.empty());
}

TEST(ResolveVswitch, BridgeProfileOnAVswitchDevice) {
    struct Case {
        std::string listing;
        std::optional<std::string> expected;
    };
    // A line matches only if its NAME equals the asked name exactly (case-sensitive), its TYPE is
    // exactly "bridge" and its DEVICE begins with "vswitch"; STATE may be absent. The first
    // matching line wins, so vswitch1 beats vswitch2 after skipping br0.
    const std::vector<Case> cases = {
        {"Trunk:vswitch3:bridge:activated\n", "vswitch3"},
        {"Trunk:br0:bridge:activated\n", std::nullopt},
        {"Trunk:vswitch3:802-3-ethernet:activated\n", std::nullopt},
        {"Trunk:vswitch3:Bridge:activated\n", std::nullopt},
        {"trunk:vswitch3:bridge:activated\n", std::nullopt},
        {"Trunk:vswitch3:bridge\n", "vswitch3"},  // three fields are enough
        {"Trunk:vswitch3\n", std::nullopt},
        {"Trunk:br0:bridge:x\nTrunk:vswitch1:bridge:x\nTrunk:vswitch2:bridge:x\n", "vswitch1"},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.runner.on(kAllConnections, Answer::ok(c.listing));
        EXPECT_EQ(resolve_vswitch_device(host.ctx, "Trunk"), c.expected) << c.listing;
        // Only the connection listing runs, once, in query mode.
        EXPECT_EQ(host.runner.calls, (std::vector<Call>{{kAllConnections, RunMode::Query}}));
    }
}

// Unlike device_exists, a nonzero exit is not tolerated here: even a matching line under exit 1
// gives no result, as do a missing nmcli and output with an invalid byte.
TEST(ResolveVswitch, ListingFailureGivesAbsent) {
    for (const auto& answer : {Answer::missing(), Answer::exit(1, "Trunk:vswitch3:bridge:x\n"),
                               Answer::ok("Trunk:vswitch3:bridge:\xff\n")}) {
        FakeHost host;
        host.runner.on(kAllConnections, answer);
        EXPECT_EQ(resolve_vswitch_device(host.ctx, "Trunk"), std::nullopt);
    }
}

// The terse line splits at every colon, so the NAME field reads "a" and can never equal "a:b".
TEST(ResolveVswitch, ColonInTheNameNeverMatches) {
    FakeHost host;
    host.runner.on(kAllConnections, Answer::ok("a:b:vswitch1:bridge:activated\n"));
    EXPECT_EQ(resolve_vswitch_device(host.ctx, "a:b"), std::nullopt);
}

// The NAME,TYPE listing is used despite exit 3; the interface-name value is trimmed of surrounding
// blanks, so "  br-lab \n" becomes "br-lab".
TEST(ResolveBridge, ProfileNameGivesItsInterfaceName) {
    FakeHost host;
    host.runner.on(kNameType, Answer::exit(3, "eth0:802-3-ethernet\nLab Net:bridge\n"));
    host.runner.on(interface_name_of("Lab Net"), Answer::ok("  br-lab \n"));
    EXPECT_EQ(resolve_bridge_device(host.ctx, "Lab Net"), "br-lab");
    EXPECT_EQ(host.runner.calls, (std::vector<Call>{{kNameType, RunMode::Query},
                                                    {interface_name_of("Lab Net"), RunMode::Query}}));
}

// Two profiles carry the name: by name nmcli would answer for both, so each is asked by its UUID.
TEST(ResolveBridge, UnsetInterfaceNameTriesTheNextProfileThenDevices) {
    // "--", a blank line and empty output all count as an unset interface name; once both profiles
    // are unset, the device listing supplies a bridge device named "lab", returned as the name
    // itself.
    for (std::string unset : {"--\n", " \n", ""}) {
        FakeHost host;
        host.runner.on(kNameType, Answer::ok("lab:bridge\nlab:bridge\n"));
        host.runner.on(kNameUuidType, Answer::ok("lab:u-1:bridge\nlab:u-2:bridge\n"));
        host.runner.on(interface_name_of_uuid("u-1"), Answer::ok(unset));
        host.runner.on(interface_name_of_uuid("u-2"), Answer::ok(unset));
        host.runner.on(kDeviceType, Answer::ok("eth0:ethernet\nlab:bridge\n"));
        EXPECT_EQ(resolve_bridge_device(host.ctx, "lab"), "lab");
        EXPECT_EQ(host.runner.argvs(), (std::vector<Argv>{kNameType, kNameUuidType, interface_name_of_uuid("u-1"),
                                                          interface_name_of_uuid("u-2"), kDeviceType}));
    }
    // When the first profile is unset, the second profile's value is used.
    FakeHost second;
    second.runner.on(kNameType, Answer::ok("lab:bridge\nlab:bridge\n"));
    second.runner.on(kNameUuidType, Answer::ok("lab:u-1:bridge\nlab:u-2:bridge\n"));
    second.runner.on(interface_name_of_uuid("u-1"), Answer::ok("--"));
    second.runner.on(interface_name_of_uuid("u-2"), Answer::ok("br9"));
    EXPECT_EQ(resolve_bridge_device(second.ctx, "lab"), "br9");
    // One profile of the name: asked by its name, as before.
    FakeHost single;
    // The name appears on one line only, so the UUID listing is skipped and the profile is asked
    // by name.
    single.runner.on(kNameType, Answer::ok("lab:bridge\nwired:802-3-ethernet\n"));
    single.runner.on(interface_name_of("lab"), Answer::ok("br7\n"));
    EXPECT_EQ(resolve_bridge_device(single.ctx, "lab"), "br7");
    EXPECT_EQ(single.runner.argvs(), (std::vector<Argv>{kNameType, interface_name_of("lab")}));
}

// The administrator's ethernet profile carries the bridge's name: the bridge's interface, not
// both answers of a read by name.
TEST(ResolveBridge, AnotherProfileOfTheNameIsNotAskedForTheBridge) {
    FakeHost host;
    // The Lab ethernet profile is passed over: only the bridge profile's UUID is asked. The
    // by-name answer is scripted with several values to show it is not the one used.
    host.runner.on(kNameType, Answer::ok("Lab:802-3-ethernet\nLab:bridge\n"));
    host.runner.on(kNameUuidType, Answer::ok("Lab:u-admin:802-3-ethernet\nLab:u-br:bridge\n"));
    host.runner.on(interface_name_of("Lab"), Answer::ok("eth3\n\nvswitch1\n"));
    host.runner.on(interface_name_of_uuid("u-br"), Answer::ok("vswitch1\n"));
    EXPECT_EQ(resolve_bridge_device(host.ctx, "Lab"), "vswitch1");
}

TEST(ResolveBridge, DeviceListingRules) {
    struct Case {
        std::string devices;
        std::optional<std::string> expected;
    };
    // Device lines need at least two fields, an exact case-sensitive name and TYPE "bridge"; extra
    // fields are accepted here, unlike in the profile listing.
    const std::vector<Case> cases = {
        {"virbr0:bridge\n", "virbr0"},
        {"virbr0:bridge:connected:extra\n", "virbr0"},  // at least two fields
        {"virbr0:ethernet\n", std::nullopt},
        {"virbr0\n", std::nullopt},
        {"Virbr0:bridge\n", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeHost host;
        // The first profile line has three fields where exactly two are required, and the second
        // is not a bridge, so no interface-name query runs.
        host.runner.on(kNameType, Answer::ok("virbr0:bridge:extra\nvirbr0:ethernet\n"));
        host.runner.on(kNameUuidType, Answer::ok("virbr0:u-1:bridge:extra\nvirbr0:u-2:ethernet\n"));
        host.runner.on(kDeviceType, Answer::ok(c.devices));
        EXPECT_EQ(resolve_bridge_device(host.ctx, "virbr0"), c.expected) << c.devices;
        // Neither profile line qualifies: too many fields, or not a bridge.
        EXPECT_EQ(host.runner.argvs(), (std::vector<Argv>{kNameType, kNameUuidType, kDeviceType}));
    }
}

TEST(ResolveBridge, StartFailuresGiveAbsent) {
    // When the first listing cannot start, the lookup ends after that single call.
    FakeHost no_listing;
    no_listing.runner.missing("nmcli");
    EXPECT_EQ(resolve_bridge_device(no_listing.ctx, "br0"), std::nullopt);
    EXPECT_EQ(no_listing.runner.calls.size(), 1u);

    // A property read that cannot start ends the lookup with no result, without falling back to
    // the device listing, even though that listing would match.
    FakeHost no_property;
    no_property.runner.on(kNameType, Answer::ok("br0:bridge\n"));
    no_property.runner.on(interface_name_of("br0"), Answer::missing());
    no_property.runner.on(kDeviceType, Answer::ok("br0:bridge\n"));
    EXPECT_EQ(resolve_bridge_device(no_property.ctx, "br0"), std::nullopt);
    EXPECT_EQ(no_property.runner.argvs(), (std::vector<Argv>{kNameType, interface_name_of("br0")}));

    FakeHost no_devices;
    // An empty profile listing goes straight to the device listing without the UUID listing; that
    // listing failing to start gives no result.
    no_devices.runner.on(kNameType, Answer::ok(""));
    no_devices.runner.on(kDeviceType, Answer::missing());
    EXPECT_EQ(resolve_bridge_device(no_devices.ctx, "br0"), std::nullopt);
}

// Names read from nmcli's own listings reach it again after "id" when they begin with "-".
TEST(ListedNames, ThatLookLikeOptionsFollowId) {
    // Passing the name after "id" makes nmcli read "--help" as a profile name, not as an option.
    FakeHost host;
    host.runner.on(kNameType, Answer::ok("--help:bridge\n"));
    host.runner.on({"nmcli", "-g", "connection.interface-name", "connection", "show", "id", "--help"},
                   Answer::ok("vswitch1\n"));
    EXPECT_EQ(resolve_bridge_device(host.ctx, "--help"), "vswitch1");

}

// Only lines with exactly three fields and TYPE exactly "bond" occupy a name, and the DEVICE field
// is compared whole, so "bond00" does not take bond0. The listing is used despite exit 1.
TEST(FreeBondName, FirstUnusedNumber) {
    struct Case {
        std::string listing;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", "bond0"},
        {"b0:bond0:bond\nb2:bond2:bond\n", "bond1"},
        {"b0:bond0:bond:extra\n", "bond0"},        // exactly three fields
        {"b0:bond0:802-3-ethernet\n", "bond0"},    // not a bond profile
        {"b0:bond0:Bond\n", "bond0"},
        {"x:team0:bond\nb0:bond0:bond\n", "bond1"},
        {"b0:bond00:bond\n", "bond0"},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.runner.on(kNameDeviceType, Answer::exit(1, c.listing));
        EXPECT_EQ(find_available_bond_name(host.ctx), c.expected) << c.listing;
        EXPECT_EQ(host.runner.calls, (std::vector<Call>{{kNameDeviceType, RunMode::Query}}));
    }
}

TEST(FreeBondName, AllHundredTaken) {
    std::string listing;
    // The listing is built in descending order, so the result cannot depend on the order lines
    // arrive in.
    for (int i = 99; i >= 0; --i) listing += "p:bond" + std::to_string(i) + ":bond\n";
    FakeHost host;
    host.runner.on(kNameDeviceType, Answer::ok(listing));
    // With bond0 through bond99 all taken, there is no free name.
    EXPECT_EQ(find_available_bond_name(host.ctx), std::nullopt);

    // bond100 is never offered: the candidates stop at bond99.
    host.runner.on(kNameDeviceType, Answer::ok(listing + "p:bond100:bond\n"));
    EXPECT_EQ(find_available_bond_name(host.ctx), std::nullopt);

    // A listing that cannot start gives no name, unlike exit 1, whose output is still read.
    FakeHost none;
    none.runner.missing("nmcli");
    EXPECT_EQ(find_available_bond_name(none.ctx), std::nullopt);
}

// A /sys/class/net stand-in below the fake root.
class SysClassNet {
public:
    // Creates the directory under the fake root, so the lookup under test reads this tree through
    // host.ctx.
    explicit SysClassNet(const FakeHost& host) : dir_(host.file("/sys/class/net")) {
        std::filesystem::create_directories(dir_);
    }
    // An entry counts as physical when it has a "device" symlink; the last component of the link
    // target is the key interfaces are sorted by.
    void add(const std::string& name, const std::string& device_target) const {
        std::filesystem::create_directories(dir_ / name);
        std::filesystem::create_directory_symlink(device_target, dir_ / name / "device");
    }
    // No device link, so the lookup must leave the entry out.
    void add_virtual(const std::string& name) const { std::filesystem::create_directories(dir_ / name); }
    // Names in the order the directory lists them.
    std::vector<std::string> listing() const {
        std::vector<std::string> v;
        // directory_iterator order is unspecified, which is why the stable-order test builds its
        // expectation from this listing.
        for (const auto& e : std::filesystem::directory_iterator(dir_)) v.push_back(e.path().filename().string());
        return v;
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// Keys compare as strings: "0000:00:1f.6" sorts before "0000:01:00.0" (bare) and the 02 and 03
// addresses. lo is left out although its key would sort first, and the entries with no device link
// are left out too.
TEST(PhysicalInterfaces, SortedByPciAddress) {
    FakeHost host;
    SysClassNet net(host);
    net.add("enp3s0", "../../../0000:03:00.0");
    net.add("eno1", "../../../0000:00:1f.6");
    net.add("enp2s0", "../../../0000:02:00.0");
    net.add("lo", "../../../0000:00:00.0");
    net.add("bare", "0000:01:00.0");  // no slash: the whole target is the key
    net.add_virtual("br0");
    net.add_virtual("vswitch0");
    EXPECT_EQ(physical_interfaces_pci_order(host.ctx),
              (std::vector<std::string>{"eno1", "bare", "enp2s0", "enp3s0"}));
}

// Six entries share one address: the sort keeps their directory order, and only "first", with the
// lower key, moves ahead of them.
TEST(PhysicalInterfaces, EqualAddressesKeepListingOrder) {
    FakeHost host;
    SysClassNet net(host);
    for (const char* n : {"p0a", "p0b", "p0c", "p0d", "p0e", "p0f"}) net.add(n, "../../../0000:05:00.0");
    net.add("first", "../../../0000:01:00.0");
    std::vector<std::string> expected{"first"};
    for (const auto& n : net.listing())
        if (n != "first") expected.push_back(n);
    EXPECT_EQ(physical_interfaces_pci_order(host.ctx), expected);
}

// Left out: a name or link target that is not valid UTF-8, a "device" that is a regular file
// rather than a link, and a plain file standing in the directory.
TEST(PhysicalInterfaces, SkipsUnusableEntries) {
    FakeHost host;
    SysClassNet net(host);
    net.add("good", "../../../0000:01:00.0");
    net.add("bad\xff", "../../../0000:00:00.0");      // name not UTF-8
    net.add("badtarget", "../../../0000:00:\xff.0");  // target not UTF-8
    std::filesystem::create_directories(net.dir() / "plainfile");
    std::ofstream(net.dir() / "plainfile" / "device") << "not a link";
    std::ofstream(net.dir() / "notadir") << "x";
    EXPECT_EQ(physical_interfaces_pci_order(host.ctx), (std::vector<std::string>{"good"}));
}

// No /sys/class/net under the fake root gives an empty list rather than an error.
TEST(PhysicalInterfaces, MissingDirectoryGivesNothing) {
    FakeHost host;
    EXPECT_TRUE(physical_interfaces_pci_order(host.ctx).empty());
}

// The listing profile_for_device reads first; DEVICE is empty for inactive profiles.
const Argv kNameUuidTypeDevice{"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};
// Read only to settle a conflict: it tells profiles stored under /etc from in-memory ones under
// /run.
const Argv kUuidFilename{"nmcli", "-t", "-f", "UUID,FILENAME", "connection", "show"};

// The result is either the device name itself or a profile UUID. The cases show these rules: a
// bridge or bond profile named like the device counts if it is inactive or active on this device.
// Failing that, an active bridge or bond on the device gives its UUID, and failing that, an
// inactive bridge whose interface-name is the device. An in-memory profile of the device's name
// gives way to an on-disk one, but not when both are in memory or the files are unknown. Ethernet
// profiles never count.
TEST(ProfileForDevice, NamesTheProfileBoundToTheDevice) {
    struct Case {
        std::string what;
        std::string listing;
        std::map<std::string, std::string> interface_names;  // UUID -> connection.interface-name
        std::string files;                                   // UUID:FILENAME lines, when asked
        std::string expected;
    };
    const std::string on_disk = "/etc/NetworkManager/system-connections/";
    const std::string in_memory = "/run/NetworkManager/system-connections/";
    const std::vector<Case> cases = {
        {"a profile named like the device", "vswitch0:u-1:bridge:vswitch0\n", {}, "", "vswitch0"},
        {"named like the device, inactive", "vswitch0:u-1:bridge:\n", {}, "", "vswitch0"},
        {"named like the device but of another type",
         "Management Network:u-1:bridge:vswitch0\nvswitch0:u-2:802-3-ethernet:eth9\n", {}, "", "u-1"},
        {"named like the device but active on another",
         "vswitch0:u-2:bridge:vswitch9\nManagement Network:u-1:bridge:vswitch0\n", {}, "", "u-1"},
        {"an active bridge under another name", "eth1:u-0:802-3-ethernet:eth1\nManagement Network:u-1:bridge:vswitch0\n",
         {}, "", "u-1"},
        {"an active bond", "Management Uplink:u-7:bond:vswitch0\n", {}, "", "u-7"},
        {"an inactive bridge found by its interface name",
         "other:u-3:bridge:\nManagement Network:u-1:bridge:\n", {{"u-3", "vswitch5\n"}, {"u-1", "vswitch0\n"}}, "",
         "u-1"},
        {"the made-up profile of a restart yields to the stored one",
         "vswitch0:u-g:bridge:vswitch0\nManagement Network:u-1:bridge:\n", {{"u-1", "vswitch0\n"}},
         "u-g:" + in_memory + "vswitch0.nmconnection\nu-1:" + on_disk + "Management Network.nmconnection\n", "u-1"},
        {"a stored profile of the device's name keeps it",
         "vswitch0:u-2:bridge:vswitch0\nManagement Network:u-1:bridge:\n", {{"u-1", "vswitch0\n"}},
         "u-2:" + on_disk + "vswitch0.nmconnection\nu-1:" + on_disk + "Management Network.nmconnection\n", "vswitch0"},
        {"an in-memory profile of the device's name, the other one in memory too",
         "vswitch0:u-g:bridge:vswitch0\nManagement Network:u-1:bridge:\n", {{"u-1", "vswitch0\n"}},
         "u-g:" + in_memory + "vswitch0.nmconnection\nu-1:" + in_memory + "Management Network.nmconnection\n",
         "vswitch0"},
        {"files unknown: the device's name",
         "vswitch0:u-g:bridge:vswitch0\nManagement Network:u-1:bridge:\n", {{"u-1", "vswitch0\n"}}, "", "vswitch0"},
        {"an ethernet profile on the device does not count", "lan:u-9:802-3-ethernet:vswitch0\n", {}, "", "vswitch0"},
        {"nothing bound: the device name", "lan:u-9:802-3-ethernet:eth0\n", {}, "", "vswitch0"},
        {"a name with a colon is not split into a match", "a:b:u-1:bridge:vswitch0\n", {}, "", "vswitch0"},
    };
    for (const auto& c : cases) {
        FakeHost host;
        // Every case scripts the filename listing, even where the rules settle the answer without
        // asking it.
        host.runner.on(kNameUuidTypeDevice, Answer::ok(c.listing));
        for (const auto& [uuid, ifname] : c.interface_names)
            host.runner.on(interface_name_of_uuid(uuid), Answer::ok(ifname));
        host.runner.on(kUuidFilename, Answer::ok(c.files));
        EXPECT_EQ(profile_for_device(host.ctx, "vswitch0"), c.expected) << c.what;
        // Queries only; the table's read of settings keeps nmcli's complaint.
        for (const auto& call : host.runner.calls)
            EXPECT_TRUE(call.mode == RunMode::Query || call.mode == RunMode::QueryWithStderr) << c.what;
    }
}

// A profile named like the device and active on it settles the answer at once, so no
// interface-name or filename query follows.
TEST(ProfileForDevice, AsksNoMoreThanTheListingWhereNothingElseCanBeBound) {
    FakeHost host;
    host.runner.on(kNameUuidTypeDevice, Answer::ok("bond0:u-b0:bond:bond0\nStorage:u-s:bridge:vswitch1\n"));
    EXPECT_EQ(profile_for_device(host.ctx, "bond0"), "bond0");
    EXPECT_EQ(host.runner.argvs(), (std::vector<Argv>{kNameUuidTypeDevice}));
}

// If nmcli cannot start, the device name is the answer rather than an error.
TEST(ProfileForDevice, KeepsTheDeviceNameWhenNmcliCannotStart) {
    FakeHost host;
    host.runner.missing("nmcli");
    EXPECT_EQ(profile_for_device(host.ctx, "bond0"), "bond0");
}

}  // namespace
}  // namespace qm
