// The profile step of a restore, the order of profiles, and the six steps run together.
#include "cmds/config/restore.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeHost;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

// The ledger's path under the fake root. Tests seed it with ledger_with and read it back
// afterwards; finding it unchanged shows that no step rewrote it.
constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
// The exact argv the profile step uses to list profiles as terse NAME:DEVICE:TYPE:STATE lines. The
// fixture answers it with an empty list. A test that passes a list of answers gets them in turn,
// one per call.
const Argv kListing = {"nmcli", "-t", "-f", "NAME,DEVICE,TYPE,STATE", "connection", "show"};
// The listing that the check of an ethernet port's interface reads the host from.
const Argv kTable = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};

// Builds a profile that carries only a name and a type. Every profile made here has the same UUID
// "--" and default values elsewhere. An unset property therefore reaches restore_nm_connections
// unset, which the add-line tests depend on.
ConnectionInfo profile(std::string name, std::string type) {
    ConnectionInfo c;
    c.name = std::move(name);
    c.uuid = "--";
    c.type_ = std::move(type);
    return c;
}

// Serialises a ledger with the same managed_resources_to_json the code under test uses. The fixed
// created_at makes two calls with equal lists give equal text, so a test can compare the ledger
// file byte for byte to prove it was left untouched.
std::string ledger_with(std::vector<std::string> vswitches, std::vector<std::string> veth_pairs = {},
                        std::vector<std::string> bonds = {}) {
    ManagedResources m;
    m.vswitches = std::move(vswitches);
    m.veth_pairs = std::move(veth_pairs);
    m.bonds = std::move(bonds);
    m.created_at = "2024-01-01T00:00:00+00:00";
    return managed_resources_to_json(m);
}

// Each row pins a name to the kind classify_interface gives and that kind to its priority:
// physical 900, bond 800, bridge 600, veth 400, vlan 200, libvirt 0. The commented rows show that
// rule order decides overlaps. A name no rule takes, the empty one included, is physical.
TEST(ClassifyInterface, FirstMatchingRuleDecides) {
    struct Case {
        const char* name;
        const char* kind;
        std::uint32_t priority;
    };
    // The rows probe the edges of each rule. "veth-" alone is a veth, but "vethX" without the dash
    // is not. Exactly "bond" is a bond, while "bon" and "Bond0" are not. "libvirt" needs its
    // trailing dash to count.
    for (const auto& c : std::vector<Case>{
             {"", "physical", 900},
             {"veth-vswitch1-vswitch0", "veth", 400},
             {"veth-", "veth", 400},
             {"vlan-100", "vlan", 200},
             {"eth0.100", "vlan", 200},
             {"bond0.5", "vlan", 200},      // the dot comes before the bond rule
             {"veth-a.b", "veth", 400},     // and the veth rule before the dot
             {"br0", "physical", 900},      // shorter than four bytes
             {"bon", "physical", 900},
             {"bond", "bond", 800},
             {"bond0", "bond", 800},
             {"Bond0", "physical", 900},    // case-sensitive
             {"vswitch1 Uplink", "bridge", 600},
             {"vswitch", "bridge", 600},
             {"bridge-lab", "bridge", 600},
             {"libvirt-default", "libvirt", 0},
             {"libvirt", "physical", 900},  // no dash
             {"vethX", "physical", 900},
             {"Management Network", "physical", 900},
         }) {
        // Streaming the name marks which row failed, since every row runs through the same two
        // expectations.
        EXPECT_EQ(classify_interface(c.name), c.kind) << c.name;
        EXPECT_EQ(interface_priority(classify_interface(c.name)), c.priority) << c.name;
    }
    // A kind that interface_priority does not know gets 0, and the compare is exact. "Physical"
    // with a capital is therefore unknown and would sort at the end with libvirt, not with
    // physical at 900.
    EXPECT_EQ(interface_priority("wifi"), 0u);
    EXPECT_EQ(interface_priority("Physical"), 0u);
}

// Fixture for calling the profile step on its own. The prefix rule makes every "nmcli connection
// show <name>" exit 10, so each existence check finds nothing, and the listing returns no
// profiles. exists() adds an exact rule, and the tests expect it to win over the prefix.
struct ProfileStep : ::testing::Test {
    FakeHost host;
    ProfileStep() {
        // Nothing exists unless a test says so.
        host.runner.on_prefix({"nmcli", "connection", "show"}, Answer::exit(10));
        host.runner.on(kListing, Answer::ok(""));
    }
    // Replaces the listing's answer. The text is terse nmcli output with one
    // NAME:DEVICE:TYPE:STATE line per profile.
    void listing(std::string text) { host.runner.on(kListing, Answer::ok(std::move(text))); }
    // Makes the existence check for one name succeed, so the step treats that profile as already
    // there and skips its add.
    void exists(const std::string& name) { host.runner.on({"nmcli", "connection", "show", name}, Answer::ok()); }
    // The nmcli calls after the listing, without the existence checks.
    Argvs changes() const {
        // Keeps only the nmcli calls that change the host, in the order they ran. It drops both
        // listings, any -g or -t query and the four-word existence checks, leaving adds, deletes
        // and ups. a[1] is read without a size check, so every recorded nmcli argv must have at
        // least two words.
        Argvs out;
        for (const auto& a : host.runner.argvs_of("nmcli"))
            if (a != kListing && a != kTable && a[1] != "-g" && a[1] != "-t" &&
                !(a.size() == 4 && a[1] == "connection" && a[2] == "show"))
                out.push_back(a);
        return out;
    }
};

// What the ledger tracks goes unless the backup holds it: by a profile of that name, by its own
// ledger, or for a veth end by a profile bound to it (the baseline's veth0 and veth1 carry the
// internal networks). Each goes the way its own delete takes it, found by UUID and compared
// exactly as named: the vswitch with its uplink, the bond with its members. A name two profiles
// carry is not removed, and that is a failure handed on, as is a bond left standing.
TEST(RestoreRemoval, TakesWhatTheBackupDoesNotHoldAndNothingElse) {
    // Traced against the ledger's six vswitch names, three veth ends and one bond. "Lab" stays
    // because the backup has a profile of that name, and "Extra" because the backup's ledger
    // tracks it. veth1 stays for the same reason, and veth0 because a backup profile is bound to
    // it. "lab " with its trailing space matches nothing exactly, so it goes. "Gone" has no
    // profile, so nothing is deleted for it.
    FakeHost host;
    // FakeNm is built on the same runner: the profiles added to it are what the step finds on the
    // host, and nm.deleted names what it removed.
    test::FakeNm nm(host.runner);
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch1"});
    nm.add({.name = "Old Lab", .uuid = "u-old", .type = "bridge", .device = "vswitch2"});
    // The uplink names its bridge by the UUID u-old, so removing "Old Lab" takes this port with
    // it, and the port goes first.
    nm.add({.name = "Old Lab Uplink", .uuid = "u-olu", .device = "eth2", .master = "u-old"});
    nm.add({.name = "lab ", .uuid = "u-sp", .type = "bridge", .device = "vswitch3"});
    nm.add({.name = "Extra", .uuid = "u-ex", .type = "bridge", .device = "vswitch4"});
    nm.add({.name = "Twin", .uuid = "u-t1", .type = "bridge", .device = "vswitch5"});
    // "Twin" is carried by two bridge profiles, one seen by its device and one only by its
    // interface. With two candidates the step cannot tell which one the ledger meant, so it
    // removes neither.
    nm.add({.name = "Twin", .uuid = "u-t2", .type = "bridge", .interface = "vswitch6"});
    nm.add({.name = "bond0", .uuid = "u-bond", .type = "bond", .device = "bond0"});
    // A port that names bond0 as master with slave type bond. It is deleted even though the bond's
    // own delete fails below.
    nm.add({.name = "bond0-port", .uuid = "u-bp", .device = "eth3", .master = "bond0", .slave_type = "bond"});
    nm.add({.name = "Internal Control Network", .uuid = "u-icn", .device = "veth0"});
    nm.add({.name = "home wifi", .uuid = "u-w", .type = "802-11-wireless", .device = "wlan0"});
    // Makes the delete of the bond by its UUID exit 10. The step goes on and reports the failure
    // in failures instead of ending.
    host.runner.on({"nmcli", "connection", "delete", "uuid", "u-bond"}, Answer::exit(10));
    // Only these links exist. vvs2_vs0 is tracked, absent from the backup's ledger and bound to no
    // backup profile, so it is removed with ip link delete.
    for (const char* link : {"veth0", "veth1", "vvs2_vs0"}) host.add_link(link);
    host.write_file(kLedger, ledger_with({"Lab", "Old Lab", "lab ", "Extra", "Twin", "Gone"},
                                         {"veth0", "veth1", "vvs2_vs0"}, {"bond0"}));
    NetworkConfig backup;
    // Binding this profile to veth0 keeps the tracked veth0, even though the backup's ledger does
    // not list it.
    ConnectionInfo icn = profile("Internal Control Network", "802-3-ethernet");
    icn.interface_name = "veth0";
    backup.network_manager.connections = {profile("Lab", "bridge"), icn};
    ManagedResources backed_up;
    // The backup's own ledger; an entry listed here counts as held even without a profile of that
    // name, as "Extra" shows.
    backed_up.vswitches = {"Lab", "Extra"};
    backed_up.veth_pairs = {"veth1"};
    backup.managed_resources = backed_up;

    // Collects the removals that did not happen; the step itself still returns success.
    std::vector<std::string> failures;
    // BackupHolds::of gathers what the backup holds: its profile names, its ledger and the
    // interfaces its profiles are bound to. Together these decide each tracked entry's fate.
    auto s = restore_nm_connections(host.ctx, backup.network_manager.connections, BackupHolds::of(backup), &failures);
    ASSERT_TRUE(s) << s.error().message;

    // The removal lines come before the order header. The untracked veth end comes first, then the
    // vswitches in ledger order, then the bond. Entries that are kept or refused get no line here.
    EXPECT_EQ(host.out.str().substr(0, host.out.str().find("[+] Connection restoration order:")),
              "[+] Restoring NetworkManager connections...\n"
              "[-] Removing managed connection 'vvs2_vs0' (not in backup)\n"
              "[-] Removing managed connection 'Old Lab' (not in backup)\n"
              "[-] Removing managed connection 'lab ' (not in backup)\n"
              "[-] Removing managed connection 'bond0' (not in backup)\n");
    // The uplink is deleted before its bridge, and bond0-port is deleted even though bond0 itself
    // stays.
    EXPECT_EQ(nm.deleted, (Argv{"Old Lab Uplink", "Old Lab", "lab ", "bond0-port"}));
    // Only the untracked veth end reaches ip; veth0 and veth1 are left in place.
    EXPECT_EQ(host.runner.argvs_of("ip"), (Argvs{{"ip", "link", "delete", "vvs2_vs0"}}));
    // Both failures appear in the order they occurred: the duplicate name first, then the failed
    // bond delete.
    EXPECT_EQ(failures, (Argv{"'Twin' was not removed: 2 profiles carry that name, and which one is tracked "
                              "cannot be told",
                              "Failed to delete connection 'bond0'"}));
    // Every delete selects its profile by UUID. A name with a trailing space, or one carried
    // twice, can therefore never reach a different profile.
    for (const auto& a : host.runner.argvs_of("nmcli"))
        if (a.size() > 2 && a[2] == "delete") EXPECT_EQ(a[3], "uuid") << testing::PrintToString(a);
}

// Runs all the steps. The ledger tracks both ends of a pair that the backup's veth_connections
// holds, so the profile step must not delete either end. Because virsh is missing, the run stops
// at the libvirt step and returns false. What is checked is that nothing before that point called
// ip or deleted a profile.
TEST_F(ProfileStep, TheWholeRestoreHandsTheBackupsVethEndsOver) {
    FakeHost whole;
    // vvs1_vs0 is listed as an active ethernet profile, so the profile step sees it on the host.
    whole.runner.on(kListing, Answer::ok("vvs1_vs0:vvs1_vs0:802-3-ethernet:activated\n"));
    whole.runner.on_prefix({"virsh"}, Answer::missing());  // ends the restore after the profiles
    whole.write_file(kLedger, ledger_with({}, {"vvs1_vs0", "vvs0_vs1"}));
    whole.add_link("vvs1_vs0");
    whole.add_link("vvs0_vs1");
    // The fake root starts without /tmp, so tests that go past the profile step create it first.
    std::filesystem::create_directories(whole.file("/tmp"));
    NetworkConfig config;
    VethConnection v;
    v.veth_name = "vvs1_vs0";
    v.veth_peer = "vvs0_vs1";
    config.veth_connections = {v};
    LibvirtNetwork n;
    n.name = "x";
    config.libvirt_networks = {n};
    EXPECT_FALSE(run_restore_steps(whole.ctx, config));
    // No ip command and no delete of any kind ran, because the backup holds both veth ends.
    for (const auto& a : whole.runner.argvs()) {
        EXPECT_NE(a[0], "ip") << testing::PrintToString(a);
        EXPECT_FALSE(a.size() > 2 && a[2] == "delete") << testing::PrintToString(a);
    }
}

// The ledger is cut off mid-object and cannot be parsed. With no usable ledger nothing counts as
// managed, so the step removes nothing and prints only its two header lines.
TEST_F(ProfileStep, WithoutAUsableLedgerNothingIsRemoved) {
    listing("Lab:vswitch1:bridge:activated\n");
    host.write_file(kLedger, "{\"vswitches\": [\"Lab\"]");
    ASSERT_TRUE(restore_nm_connections(host.ctx, {}));
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(host.out.str(), "[+] Restoring NetworkManager connections...\n[+] Connection restoration order:\n");
    // The unreadable ledger is left exactly as it was, not rewritten.
    EXPECT_EQ(host.read_file(kLedger), "{\"vswitches\": [\"Lab\"]");
}

// A listing that exits 8 ends the step with an error before any existence check or add. The
// listing is the only command recorded.
TEST_F(ProfileStep, AFailedListingEndsTheStepBeforeAnythingChanges) {
    host.runner.on(kListing, Answer::exit(8));
    auto s = restore_nm_connections(host.ctx, {profile("eth0", "ethernet")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Failed to get all connections");
    EXPECT_EQ(host.out.str(), "[+] Restoring NetworkManager connections...\n");
    EXPECT_EQ(host.runner.argvs(), (Argvs{kListing}));
}

// The order comes from classify_interface on each profile's name, not from its type. "Management
// Network" is a bridge profile but sorts as physical at 900. Within one priority the backup order
// is kept, so it stays ahead of eno1, and vswitch1 stays ahead of vswitch2.
TEST_F(ProfileStep, RestoresByPriorityKeepingTheBackupOrderWithinOne) {
    auto s = restore_nm_connections(host.ctx, {profile("bond0", "bond"), profile("vswitch1", "bridge"),
                                               profile("eth0.100", "vlan"), profile("Management Network", "bridge"),
                                               profile("vswitch2", "bridge"), profile("eno1", "ethernet")});
    ASSERT_TRUE(s);
    const std::string out = host.out.str();
    // The "Restored" lines name the profile's own type. The same profile is therefore listed as
    // physical in the order but reported as restored as a bridge.
    EXPECT_TRUE(out.starts_with("[+] Restoring NetworkManager connections...\n"
                                "[+] Connection restoration order:\n"
                                "  - Management Network (type: physical, priority: 900)\n"
                                "  - eno1 (type: physical, priority: 900)\n"
                                "  - bond0 (type: bond, priority: 800)\n"
                                "  - vswitch1 (type: bridge, priority: 600)\n"
                                "  - vswitch2 (type: bridge, priority: 600)\n"
                                "  - eth0.100 (type: vlan, priority: 200)\n"
                                "  + Restored bridge connection 'Management Network'\n"
                                "  + Restored ethernet connection 'eno1'\n"
                                "  + Restored bond connection 'bond0'\n"
                                "  + Restored bridge connection 'vswitch1'\n"
                                "  + Restored bridge connection 'vswitch2'\n"
                                "  + Restored VLAN connection 'eth0.100' (note: may need manual VLAN ID "
                                "configuration)\n"))
        << out;
    // There is one existence check per profile, so the checks show the order in which the profiles
    // were handled.
    std::vector<std::string> checked;
    for (const auto& a : host.runner.argvs_of("nmcli"))
        if (a.size() == 4 && a[2] == "show") checked.push_back(a[3]);
    EXPECT_EQ(checked, (std::vector<std::string>{"Management Network", "eno1", "bond0", "vswitch1", "vswitch2",
                                                 "eth0.100"}));
}

// One profile of each type with every property set: it is added once, born with its settings,
// and nothing is modified afterwards.
struct AddCase {
    // The profile type handed to full_profile.
    const char* type;
    // Whether the profile also gets a master and slave type, which makes it a port.
    bool port;
    // The one nmcli add expected after the listing and checks.
    Argv add;
    // The line that the step's output must end with.
    const char* line;
};

// Sets every property that any type could use, so each expected add shows which ones its type
// takes. A bridge takes only the bridge MAC, an ethernet only its own MAC and a bond only its
// options. A VLAN takes none of the three.
ConnectionInfo full_profile(const char* type, bool port) {
    ConnectionInfo c = profile("p", type);
    c.interface_name = "dev0";
    if (port) {
        c.master = "vswitch0";
        c.slave_type = "bridge";
    }
    c.mac_address = "52:54:00:aa:bb:01";
    c.bridge_mac_address = "52:54:00:aa:bb:02";
    c.bond_options = "mode=802.3ad,miimon=100";
    c.ipv4_method = "auto";
    c.ipv6_method = "ignore";
    c.autoconnect = true;
    return c;
}

// Concatenates "nmcli connection add", then the head arguments, then the trailing settings.
Argv add_of(std::initializer_list<const char*> head, std::initializer_list<const char*> settings) {
    Argv a{"nmcli", "connection", "add"};
    a.insert(a.end(), head.begin(), head.end());
    a.insert(a.end(), settings.begin(), settings.end());
    return a;
}

TEST_F(ProfileStep, EachTypeIsAddedOnceWithItsSettings) {
    // The trailing settings of a profile that is not a port: both IP methods, plus autoconnect
    // true written as "yes".
    const auto ip = {"ipv4.method", "auto", "ipv6.method", "ignore", "connection.autoconnect", "yes"};
    // A port's add ends with master, slave-type and autoconnect, and never carries the IP methods.
    // The VLAN's interface "dev0" has no dot, so its parent is "unknown" and its id 0, with the
    // note.
    const std::vector<AddCase> cases{
        {"vlan", true,
         add_of({"ifname", "dev0", "type", "vlan", "con-name", "p", "vlan.parent", "unknown", "vlan.id", "0"},
                {"master", "vswitch0", "slave-type", "bridge", "connection.autoconnect", "yes"}),
         "  + Restored VLAN connection 'p' (note: may need manual VLAN ID configuration)\n"},
        {"bridge", false,
         add_of({"ifname", "dev0", "type", "bridge", "con-name", "p", "bridge.mac-address", "52:54:00:aa:bb:02"}, ip),
         "  + Restored bridge connection 'p'\n"},
        {"ethernet", true,
         add_of({"ifname", "dev0", "type", "ethernet", "con-name", "p", "802-3-ethernet.mac-address",
                 "52:54:00:aa:bb:01"},
                {"master", "vswitch0", "slave-type", "bridge", "connection.autoconnect", "yes"}),
         "  + Restored ethernet connection 'p'\n"},
        {"802-3-ethernet", false,
         add_of({"ifname", "dev0", "type", "ethernet", "con-name", "p", "802-3-ethernet.mac-address",
                 "52:54:00:aa:bb:01"},
                ip),
         "  + Restored ethernet connection 'p'\n"},
        {"bond", true,
         add_of({"ifname", "dev0", "type", "bond", "con-name", "p", "bond.options", "mode=802.3ad,miimon=100"},
                {"master", "vswitch0", "slave-type", "bridge", "connection.autoconnect", "yes"}),
         "  + Restored bond connection 'p'\n"},
        {"bond", false,
         add_of({"ifname", "dev0", "type", "bond", "con-name", "p", "bond.options", "mode=802.3ad,miimon=100"}, ip),
         "  + Restored bond connection 'p'\n"},
    };
    // Each case gets a fresh host, so its argv list holds only its own calls.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.port ? " port" : ""));
        FakeHost h;
        h.runner.on_prefix({"nmcli", "connection", "show"}, Answer::exit(10));
        // The master vswitch0 is on the host as a device, so the port cases are added rather than
        // passed over.
        h.runner.on(kListing, Answer::ok("Mgmt:vswitch0:bridge:activated\n"));
        ASSERT_TRUE(restore_nm_connections(h.ctx, {full_profile(c.type, c.port)}));
        // The listing comes first, then the existence check of "p".
        Argvs expected{kListing, {"nmcli", "connection", "show", "p"}};
        // Whether another bridge or bond holds an ethernet port's interface is asked first.
        if (c.port && std::string(c.type) == "ethernet") expected.push_back(kTable);
        expected.push_back(c.add);
        // The add is issued exactly once, and nothing modifies the profile after it.
        EXPECT_EQ(h.runner.argvs(), expected);
        // No pauses were recorded: adding a profile does not wait.
        EXPECT_TRUE(h.sleeper.pauses.empty());
        EXPECT_TRUE(h.out.str().ends_with(c.line)) << h.out.str();
        EXPECT_EQ(h.err.str(), "");
    }
}

// Unset properties produce no argument at all, leaving only ifname, type and con-name. An empty
// interface name is still passed as "" after ifname. Unset autoconnect adds nothing, while
// autoconnect false adds "no".
TEST_F(ProfileStep, AbsentPropertiesStayOffTheAddAndFalseAutoconnectIsNo) {
    ConnectionInfo bare = profile("eno2", "ethernet");
    ConnectionInfo off = profile("eno3", "ethernet");
    off.autoconnect = false;
    ConnectionInfo bond = profile("bond1", "bond");
    ASSERT_TRUE(restore_nm_connections(host.ctx, {bare, off, bond}));
    EXPECT_EQ(changes(),
              (Argvs{{"nmcli", "connection", "add", "ifname", "", "type", "ethernet", "con-name", "eno2"},
                     {"nmcli", "connection", "add", "ifname", "", "type", "ethernet", "con-name", "eno3",
                      "connection.autoconnect", "no"},
                     // A bond without saved options is made active-backup.
                     {"nmcli", "connection", "add", "ifname", "", "type", "bond", "con-name", "bond1", "bond.options",
                      "mode=active-backup"}}));
}

// nmcli takes a master without its slave type only where it can tell the type from the master,
// and never a slave type without a master; a port has no IP settings of its own.
TEST_F(ProfileStep, APortGetsNoIPSettingsAndASlaveTypeAloneIsDropped) {
    // "Lab" on vswitch1 makes the master findable. master_only has a master but no slave type: it
    // keeps "master vswitch1" and, being a port, loses its IP method. type_only has a slave type
    // without a master: the slave type is dropped, it is not a port, and its IP method stays.
    listing("Lab:vswitch1:bridge:activated\n");
    ConnectionInfo master_only = profile("eno2", "ethernet");
    master_only.master = "vswitch1";
    master_only.ipv4_method = "disabled";
    ConnectionInfo type_only = profile("eno3", "802-3-ethernet");
    type_only.slave_type = "bridge";
    type_only.ipv4_method = "disabled";
    ASSERT_TRUE(restore_nm_connections(host.ctx, {master_only, type_only}));
    EXPECT_EQ(changes(), (Argvs{{"nmcli", "connection", "add", "ifname", "", "type", "ethernet", "con-name", "eno2",
                                 "master", "vswitch1"},
                                {"nmcli", "connection", "add", "ifname", "", "type", "ethernet", "con-name", "eno3",
                                 "ipv4.method", "disabled"}}));
}

// `vlan create` puts a VLAN on "<parent>.<id>"; other names keep the unknown parent, with the note.
TEST_F(ProfileStep, AVlanComesBackOnTheParentAndIdOfItsInterfaceName) {
    // The parent is everything before the last dot and the id everything after it. The id must be
    // digits only, within 0..65535, and both parts must be non-empty; otherwise the parent is
    // "unknown" and the id 0, with the note. Traced: "eth0.5.7" splits into "eth0.5" and "7",
    // "bond0.65536" exceeds 65535, and "vswitch0.-1" is rejected for its sign.
    struct Case {
        const char* ifname;
        const char* parent;
        const char* id;
        bool note;
    };
    for (const auto& c : std::vector<Case>{{"vswitch0.100", "vswitch0", "100", false},
                                           {"eth0.5.7", "eth0.5", "7", false},
                                           {"bond0.65535", "bond0", "65535", false},
                                           {"bond0.65536", "unknown", "0", true},
                                           {"vswitch0.", "unknown", "0", true},
                                           {".100", "unknown", "0", true},
                                           {"vswitch0.1x", "unknown", "0", true},
                                           {"vswitch0.-1", "unknown", "0", true},
                                           {"vlan100", "unknown", "0", true},
                                           {"", "unknown", "0", true}}) {
        SCOPED_TRACE(c.ifname);
        FakeHost h;
        h.runner.on_prefix({"nmcli", "connection", "show"}, Answer::exit(10));
        ConnectionInfo v = profile("Vlan 100", "vlan");
        v.interface_name = c.ifname;
        ASSERT_TRUE(restore_nm_connections(h.ctx, {v}));
        // The add is the last call, after the listing and the existence check.
        EXPECT_EQ(h.runner.argvs().back(), (Argv{"nmcli", "connection", "add", "ifname", c.ifname, "type", "vlan",
                                                 "con-name", "Vlan 100", "vlan.parent", c.parent, "vlan.id", c.id}));
        EXPECT_TRUE(h.out.str().ends_with(c.note ? "'Vlan 100' (note: may need manual VLAN ID configuration)\n"
                                                 : "'Vlan 100'\n"))
            << h.out.str();
    }
}

// A backup can hold the profiles NetworkManager makes up in memory for the ends of veth pairs,
// with the UUID of a bridge profile as master. Once that bridge is gone, stored, such a profile
// would wait for it forever.
TEST_F(ProfileStep, APortWhoseMasterIsNeitherOnTheHostNorInTheBackupIsPassedOver) {
    // Each port finds its master in a different place. b names a backup profile, c a backup
    // profile's interface and d a device in the listing. e names a link on the host, f a UUID the
    // existence check finds, and g a profile in the listing. Only a's master is found nowhere, so
    // only a is passed over.
    listing("Mgmt:vswitch0:bridge:activated\nvvs9_vs0:vvs9_vs0:802-3-ethernet:activated\n");
    host.add_link("vswitch5");
    exists("4be1c6a2-live");  // the UUID of a profile the host has
    auto port = [](const char* name, const char* master) {
        ConnectionInfo c = profile(name, "802-3-ethernet");
        c.interface_name = name;
        c.master = master;
        c.slave_type = "bridge";
        return c;
    };
    ConnectionInfo lab = profile("Lab", "bridge");
    lab.interface_name = "vswitch1";
    auto done = restore_nm_connections(
        host.ctx, {port("a", "182efc88-gone"), port("b", "Lab"), port("c", "vswitch1"), port("d", "vswitch0"),
                   port("e", "vswitch5"), port("f", "4be1c6a2-live"), port("g", "vvs9_vs0"), lab});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->passed_over, (std::set<std::string>{"a"}));
    // Every name here classifies as physical at 900, "Lab" included. The adds therefore keep
    // backup order, and the bridge comes after the ports that name it.
    EXPECT_EQ(done->added, (std::vector<std::string>{"b", "c", "d", "e", "f", "g", "Lab"}));
    EXPECT_NE(host.out.str().find("  - Skipping 'a': its master '182efc88-gone' is neither on this host nor in the "
                                  "backup\n  + Restored ethernet connection 'b'\n"),
              std::string::npos)
        << host.out.str();
    // Index 8 of an add argv is the con-name value, so this proves no add was made for a.
    for (const auto& a : changes()) EXPECT_NE(a.at(8), "a") << testing::PrintToString(a);
}

// Sorted by name: home and eno1 at 900, bond7 at 800, and vswitch1 as a bridge at 600, which is
// the order of the output. The existing vswitch1 is skipped untouched even though it has an IP
// method. The wireless type is unknown. The failed bond add is reported, and the step still
// succeeds.
TEST_F(ProfileStep, ExistingUnknownAndFailedProfilesAreSkipped) {
    exists("vswitch1");
    // Any bond add with an empty interface name exits 4.
    host.runner.on_prefix({"nmcli", "connection", "add", "ifname", "", "type", "bond"}, Answer::exit(4));
    auto kept = profile("vswitch1", "bridge");
    kept.ipv4_method = "auto";
    auto done = restore_nm_connections(host.ctx, {kept, profile("home", "802-11-wireless"), profile("bond7", "bond"),
                                                  profile("eno1", "ethernet")});
    ASSERT_TRUE(done);
    const std::string out = host.out.str();
    EXPECT_TRUE(out.ends_with("  - Unknown connection type '802-11-wireless' for 'home', skipping\n"
                              "  + Restored ethernet connection 'eno1'\n"
                              "  - Failed to restore bond connection 'bond7': Failed to add connection 'bond7'\n"
                              "  - Connection 'vswitch1' already exists, skipping\n"))
        << out;
    EXPECT_EQ(changes(),
              (Argvs{{"nmcli", "connection", "add", "ifname", "", "type", "ethernet", "con-name", "eno1"},
                     {"nmcli", "connection", "add", "ifname", "", "type", "bond", "con-name", "bond7", "bond.options",
                      "mode=active-backup"}}));
    // The bond add was attempted, but only successful adds are listed in added.
    EXPECT_EQ(done->added, (std::vector<std::string>{"eno1"}));
}

// A manual method needs addresses the backup does not hold: nmcli would refuse the whole add.
TEST_F(ProfileStep, AManualIPMethodIsLeftToTheDefaultAndRecorded) {
    // The manual ipv4 method is left off the add so NetworkManager's default applies, while ipv6
    // "ignore" is still passed. default_methods records the profile and the setting that was left
    // out.
    ConnectionInfo lab = profile("Lab", "bridge");
    lab.ipv4_method = "manual";
    lab.ipv6_method = "ignore";
    auto done = restore_nm_connections(host.ctx, {lab});
    ASSERT_TRUE(done);
    EXPECT_EQ(changes(), (Argvs{{"nmcli", "connection", "add", "ifname", "", "type", "bridge", "con-name", "Lab",
                                 "ipv6.method", "ignore"}}));
    EXPECT_EQ(done->default_methods,
              (std::vector<std::pair<std::string, std::string>>{{"Lab", "ipv4.method"}}));
}

// ------------------------------------------------------------------ the six steps

NetworkConfig document() {
    // The baseline for the whole-restore tests. It holds one bridge profile vswitch1, one libvirt
    // network, a MAC for vswitch1, a veth pair from vswitch1 to vswitch0, vswitch0 as master
    // bridge and a ledger tracking vswitch1. Each test clears or changes the parts it does not
    // need.
    NetworkConfig c;
    c.metadata.name = "lab";
    c.network_manager.connections = {profile("vswitch1", "bridge")};
    LibvirtNetwork n;
    n.name = "labnet";
    n.xml_config = "<network><name>labnet</name></network>";
    c.libvirt_networks = {n};
    c.bridge_mac_addresses = {{"vswitch1", "52:54:00:00:00:01"}};
    VethConnection v;
    v.veth_name = "vvs1_vs0";
    v.veth_peer = "vvs0_vs1";
    v.bridge1 = "vswitch1";
    v.bridge2 = "vswitch0";
    c.veth_connections = {v};
    c.bridge_topology.master_bridges = {"vswitch0"};
    c.bridge_topology.veth_pairs = {v};
    ManagedResources m;
    m.vswitches = {"vswitch1"};
    m.created_at = "2024-01-01T00:00:00+00:00";
    c.managed_resources = m;
    return c;
}

// A master this same run removed is not on the host any more: the lookup reads the listing
// taken after the removals. Each missing master is asked about once, however many ports name it.
TEST_F(ProfileStep, AMasterRemovedByThisRunIsGoneAndAMissingOneIsAskedAboutOnce) {
    // The first listing shows "Old" on vswitch7; the second, taken after the removals, shows
    // nothing.
    host.runner.on(kListing, {Answer::ok("Old:vswitch7:bridge:activated\n"), Answer::ok("")});
    // "Old" is tracked and not in the backup, so it is deleted by the UUID that kTable gives for
    // it, u-old.
    host.write_file(kLedger, ledger_with({"Old"}));
    host.runner.on({"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
                   Answer::ok("Old:u-old:bridge:vswitch7\n"));
    auto port = [](const char* name, const char* master) {
        ConnectionInfo c = profile(name, "802-3-ethernet");
        c.interface_name = name;
        c.master = master;
        c.slave_type = "bridge";
        return c;
    };
    // p1's master vswitch7 existed only through "Old", so it is gone once "Old" is removed. p2 to
    // p4 share the master "gone", which is never found.
    auto done = restore_nm_connections(host.ctx, {port("p1", "vswitch7"), port("p2", "gone"), port("p3", "gone"),
                                                  port("p4", "gone")});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->passed_over, (std::set<std::string>{"p1", "p2", "p3", "p4"}));
    EXPECT_TRUE(done->added.empty());
    const auto asked = host.runner.argvs_of("nmcli");
    // Exactly one delete, one existence check for "gone" shared by three ports, and two listings.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), Argv{"nmcli", "connection", "delete", "uuid", "u-old"}), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), Argv{"nmcli", "connection", "show", "gone"}), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kListing), 2);
}

// A bridge of the backup whose profile is here but down is brought up; whether it is active is
// checked like any bridge the run added, and a port left out counts as not come back.
TEST_F(ProfileStep, AnExistingBridgeThatIsDownIsBroughtUpAndChecked) {
    // Isolated's listing row has no device and no state, and Idle has autoconnect off. kTable
    // gives their UUIDs, and the -g query binds u-iso to vswitch1, the interface the backup
    // expects. The step therefore runs "connection up" on it by UUID, and that up exits 4.
    NetworkConfig config = document();
    config.libvirt_networks.clear();
    config.veth_connections.clear();
    config.bridge_mac_addresses.clear();
    ConnectionInfo isolated = profile("Isolated", "bridge");
    isolated.interface_name = "vswitch1";
    ConnectionInfo idle = profile("Idle", "bridge");  // autoconnect "no": left as it is
    idle.autoconnect = false;
    ConnectionInfo stray = profile("Stray", "802-3-ethernet");
    stray.interface_name = "eth9";
    // A master UUID that neither the host nor the backup knows, so Stray is passed over.
    stray.master = "8b71c0de-gone";
    config.network_manager.connections = {isolated, idle, stray};
    config.managed_resources->vswitches = {"Isolated"};
    listing("Isolated::bridge:\nIdle::bridge:\n");
    exists("Isolated");
    exists("Idle");
    host.runner.on(kTable, Answer::ok("Isolated:u-iso:bridge:\nIdle:u-idle:bridge:\n"));
    host.runner.on({"nmcli", "-g", "connection.interface-name", "connection", "show", "uuid", "u-iso"},
                   Answer::ok("vswitch1\n"));
    host.runner.on({"nmcli", "connection", "up", "uuid", "u-iso"}, Answer::exit(4));

    // The run still returns success. The failed up becomes a warning, and the verdict counts two
    // items: the inactive bridge and the passed-over port.
    ASSERT_TRUE(run_restore_steps(host.ctx, config));
    // The only change is the up of Isolated; Idle is left down.
    EXPECT_EQ(changes(), (Argvs{{"nmcli", "connection", "up", "uuid", "u-iso"}}));
    EXPECT_NE(host.out.str().find("  - Connection 'Isolated' already exists, skipping\n"
                                  "  - Failed to bring up bridge connection 'Isolated': "),
              std::string::npos)
        << host.out.str();
    EXPECT_TRUE(host.out.str().ends_with(
        "[!] Configuration restore incomplete: 2 items did not come back (see the warnings above)\n"))
        << host.out.str();
    EXPECT_EQ(host.err.str(),
              "[!] Warning: Bridge 'Isolated' (vswitch1) is not active\n"
              "[!] Warning: Port 'Stray' was not restored: its master is neither on this host nor in the backup\n");
}

// A profile that only carries the name of a backed-up bridge or tracked object is the
// administrator's: it is not brought up, the backup's entry is not tracked again, and the verdict
// names what did not come back. The host's own bridge bound to the backed-up interface is
// brought up by its UUID, whatever else carries its name.
TEST(RestoreSkipped, OnlyTheBridgeBoundToTheBackedUpInterfaceIsBroughtUpAndTrackedAgain) {
    // The host carries the backup's names on other profiles: "Storage" and "bond4" as ethernet,
    // "Office" as a bridge on another interface, and "Lab" twice. Only the "Lab" bridge on
    // vswitch2 matches name, type and the backed-up interface. It alone is brought up, by its UUID
    // u-lab.
    FakeHost host;
    test::FakeNm nm(host.runner);
    NetworkConfig config = document();
    config.libvirt_networks.clear();
    config.veth_connections.clear();
    config.bridge_mac_addresses.clear();
    config.bridge_topology = {};
    ConnectionInfo storage = profile("Storage", "bridge");
    storage.interface_name = "vswitch1";
    ConnectionInfo lab = profile("Lab", "bridge");
    lab.interface_name = "vswitch2";
    ConnectionInfo office = profile("Office", "bridge");
    office.interface_name = "vswitch3";
    ConnectionInfo bond = profile("bond4", "bond");
    bond.interface_name = "bond4";
    config.network_manager.connections = {storage, lab, office, bond};
    // The backup's ledger, which the ledger step writes back only for entries that really came
    // back.
    config.managed_resources->vswitches = {"vswitch1", "Storage", "Lab", "Office"};
    config.managed_resources->bonds = {"bond4"};
    nm.add({.name = "Storage", .uuid = "u-adm", .type = "802-3-ethernet", .interface = "eth4"});
    nm.add({.name = "Lab", .uuid = "u-lab-adm", .type = "802-3-ethernet", .interface = "eth6"});
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .interface = "vswitch2"});
    nm.add({.name = "Office", .uuid = "u-br", .type = "bridge", .interface = "br-office"});
    nm.add({.name = "bond4", .uuid = "u-b4", .type = "802-3-ethernet", .interface = "eth7"});
    nm.add({.name = "vswitch1", .uuid = "u-v1", .type = "bridge", .device = "vswitch1"});

    ASSERT_TRUE(run_restore_steps(host.ctx, config));

    // Collects every "connection up" call, in order, from the nmcli calls recorded.
    const std::vector<Argv> ups = [&] {
        std::vector<Argv> v;
        for (const auto& a : host.runner.argvs_of("nmcli"))
            if (a.size() > 2 && a[1] == "connection" && a[2] == "up") v.push_back(a);
        return v;
    }();
    EXPECT_EQ(ups, (std::vector<Argv>{{"nmcli", "connection", "up", "uuid", "u-lab"}}));
    EXPECT_NE(host.out.str().find("  - Connection 'Lab' already exists, skipping\n"
                                  "  + Brought up bridge connection 'Lab'\n"),
              std::string::npos)
        << host.out.str();
    // The rewritten ledger keeps vswitch1 and Lab. Storage, Office and bond4 are not tracked
    // again, because what carries their names here is not theirs.
    auto ledger = load_managed_resources(host.ctx);
    ASSERT_EQ(ledger.state, LedgerFile::State::Loaded);
    EXPECT_EQ(ledger.value.vswitches, (std::vector<std::string>{"vswitch1", "Lab"}));
    EXPECT_TRUE(ledger.value.bonds.empty());
    const std::string err = host.err.str();
    EXPECT_NE(err.find("[!] Warning: Bridge 'Storage' (vswitch1) did not come back: the profile of that name on "
                       "this host (802-3-ethernet u-adm) is not it, and was left alone\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[!] Warning: Bridge 'Office' (vswitch3) did not come back: the profile of that name on "
                       "this host (bridge u-br) is not it, and was left alone\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[!] Warning: 'bond4', tracked in the backup, did not come back: the profile of that name "
                       "on this host (802-3-ethernet u-b4) is not it, and was left alone\n"),
              std::string::npos)
        << err;
    // Storage draws only the did-not-come-back warning; it is not checked for activity as well.
    EXPECT_EQ(err.find("Bridge 'Storage' (vswitch1) is not active"), std::string::npos) << err;
    // Six profiles before and after the run, so nothing was added or removed.
    EXPECT_EQ(nm.profiles.size(), 6u);
}

// The first listing is empty, so vswitch1 is added. The second, read by the later check, shows it
// activated. The links put both veth ends on the bridges the document names.
TEST_F(ProfileStep, TheStepsRunInOrderAndEndWithTheCompletionLine) {
    std::filesystem::create_directories(host.file("/tmp"));
    host.runner.on(kListing, {Answer::ok(""), Answer::ok("vswitch1:vswitch1:bridge:activated\n")});
    host.add_link("vvs1_vs0", "vswitch1");
    host.add_link("vvs0_vs1", "vswitch0");
    host.runner.on_prefix({"virsh", "net-info"}, Answer::exit(1));
    host.runner.on({"ip", "link", "show", "vvs1_vs0"}, Answer::exit(1));
    ASSERT_TRUE(run_restore_steps(host.ctx, document()));
    const std::string out = host.out.str();
    // Each line is searched from where the previous one was found, so the lines must appear in
    // this order.
    std::size_t at = 0;
    for (const char* line : {"[+] Restoring NetworkManager connections...\n", "[+] Restoring libvirt networks...\n",
                             "[+] Restoring bridge MAC addresses...\n", "[+] Restoring veth connections...\n",
                             "[+] Restoring bridge topology...\n", "[+] Restored managed resources tracking\n",
                             "[+] Configuration restore completed successfully\n"}) {
        auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << out;
        at = found;
    }
    EXPECT_TRUE(out.ends_with("[+] Configuration restore completed successfully\n"));
    EXPECT_EQ(host.err.str(), "");
    // The ledger ends as exactly the document's own ledger.
    EXPECT_EQ(host.read_file(kLedger), managed_resources_to_json(*document().managed_resources));
}

// What the daemon did not bring back is named, one warning each, and the restore says it is
// incomplete instead of claiming success; NetworkManager is given ten looks, a second apart.
TEST_F(ProfileStep, WhatDidNotComeBackIsNamedAndTheRestoreIsIncomplete) {
    // The six items, traced. vswitch1 is listed with no state, so it is not active. eth1 exists
    // without a master. "Lost", of an unknown type, was never added. vvs0_vs1 sits on vswitch9
    // instead of vswitch0. Every "ip link set" exits 2, so neither the MAC nor the pair's bridges
    // get set. "Spare" only has to be listed, and "lo" draws no warning.
    NetworkConfig config = document();
    config.libvirt_networks.clear();
    auto& profiles = config.network_manager.connections;
    profiles[0].interface_name = "vswitch1";
    ConnectionInfo port = profile("Lab Uplink", "802-3-ethernet");
    port.interface_name = "eth1";
    port.master = "vswitch1";
    port.slave_type = "bridge";
    ConnectionInfo idle = profile("Spare", "bridge");  // autoconnect "no": only asked to exist
    idle.autoconnect = false;
    ConnectionInfo gone = profile("Lost", "802-11-wireless");
    ConnectionInfo lo = profile("lo", "loopback");
    profiles.insert(profiles.end(), {port, idle, gone, lo});
    host.runner.on(kListing, {Answer::ok(""), Answer::ok("vswitch1::bridge:\nLab Uplink:eth1:802-3-ethernet:activated\n"
                                                          "Spare::bridge:\n")});
    host.add_link("vswitch1");
    host.add_link("eth1");
    host.add_link("vvs1_vs0", "vswitch1");
    host.add_link("vvs0_vs1", "vswitch9");
    host.runner.on({"ip", "link", "show", "vvs1_vs0"}, Answer::ok());
    // A tool that runs but exits nonzero becomes a warning here; the steps test shows that a
    // missing ip instead ends the step.
    host.runner.on_prefix({"ip", "link", "set"}, Answer::exit(2));

    ASSERT_TRUE(run_restore_steps(host.ctx, config));
    EXPECT_TRUE(host.out.str().ends_with(
        "[+] Restored managed resources tracking\n"
        "[!] Configuration restore incomplete: 6 items did not come back (see the warnings above)\n"))
        << host.out.str();
    EXPECT_EQ(host.out.str().find("completed successfully"), std::string::npos);
    EXPECT_EQ(host.err.str(),
              "[!] Warning: Bridge 'vswitch1' (vswitch1) is not active\n"
              "[!] Warning: Port 'Lab Uplink' is not on its master: eth1 has no master, not on vswitch1\n"
              "[!] Warning: Profile 'Lost' did not come back\n"
              "[!] Warning: Veth end 'vvs0_vs1' is not on its bridge: it is on vswitch9, not on vswitch0\n"
              "[!] Warning: MAC address 52:54:00:00:00:01 of bridge 'vswitch1' was not restored\n"
              "[!] Warning: Failed to put veth pair 'vvs1_vs0' back on its bridges\n");
    // Ten looks need nine pauses between them, each of one second.
    EXPECT_EQ(host.sleeper.pauses, std::vector<std::chrono::milliseconds>(9, 1000ms));
}

// What the backup's ledger tracks is part of the host it describes: a veth end or a bridge of it
// that is not there afterwards is named, though no profile of the backup stands for it.
TEST_F(ProfileStep, TheVerdictNamesWhatTheBackupsLedgerTracksAndIsNotThere) {
    // The backup has only a ledger. Hub has no profile and veth0 no link, so both are named. veth1
    // exists as a link and passes.
    NetworkConfig config = document();
    config.libvirt_networks.clear();
    config.veth_connections.clear();
    config.bridge_mac_addresses.clear();
    config.bridge_topology = {};
    config.network_manager.connections.clear();
    config.managed_resources->vswitches = {"Hub"};
    config.managed_resources->veth_pairs = {"veth0", "veth1"};
    host.add_link("veth1");
    ASSERT_TRUE(run_restore_steps(host.ctx, config));
    EXPECT_EQ(host.err.str(),
              "[!] Warning: 'Hub', tracked in the backup, did not come back\n"
              "[!] Warning: Veth end 'veth0', tracked in the backup, did not come back\n");
    EXPECT_TRUE(host.out.str().ends_with("[!] Configuration restore incomplete: 2 items did not come back (see the "
                                         "warnings above)\n"))
        << host.out.str();
}

// A bridge Lab with one port. The check reads the second listing, where the bridge is still
// activating. eth1 exists but has no master until the first pause.
TEST_F(ProfileStep, ThePortThatComesLateStillCounts) {
    NetworkConfig config = document();
    config.libvirt_networks.clear();
    config.veth_connections.clear();
    ConnectionInfo port = profile("Lab Uplink", "802-3-ethernet");
    port.interface_name = "eth1";
    port.master = "Lab";
    port.slave_type = "bridge";
    ConnectionInfo lab = profile("Lab", "bridge");
    lab.interface_name = "vswitch1";
    config.network_manager.connections = {lab, port};
    config.managed_resources->vswitches = {"Lab"};
    config.bridge_mac_addresses.clear();  // the link shows up late too: no MAC to set here
    const std::string both = "Lab:vswitch1:bridge:activating\nLab Uplink:eth1:802-3-ethernet:activated\n";
    host.runner.on(kListing, {Answer::ok(""), Answer::ok(both)});
    host.add_link("eth1");
    // The port's activation puts eth1 on the bridge while the check looks.
    host.runner.on({"ip", "link", "show", "vswitch1"}, Answer::exit(1));
    // Instead of waiting, each pause attaches eth1 to vswitch1, so the port is on its bridge from
    // the second look on.
    struct Enslaving final : Sleeper {
        FakeHost* host;
        void sleep(std::chrono::milliseconds) override { host->add_link("eth1", "vswitch1"); }
    } enslaving;
    enslaving.host = &host;
    // A Context built from the host's own parts, with this sleeper in place of host.sleeper.
    Context ctx{host.runner, host.in, host.out, host.err, host.clock, enslaving, host.platform, host.root.path(),
                host.cwd.path()};

    ASSERT_TRUE(run_restore_steps(ctx, config));
    // The late port counts: the restore completes with no warning.
    EXPECT_TRUE(host.out.str().ends_with("[+] Configuration restore completed successfully\n")) << host.out.str();
    EXPECT_EQ(host.err.str(), "");
}

TEST_F(ProfileStep, ALibvirtFailureStopsTheLaterSteps) {
    std::filesystem::create_directories(host.file("/tmp"));
    // With virsh missing, the libvirt step cannot run its tool and fails.
    host.runner.missing("virsh");
    host.write_file(kLedger, ledger_with({"keep"}));
    auto s = run_restore_steps(host.ctx, document());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message,
              "The libvirt networks step failed and the restore stopped before the bridge MAC addresses, veth pairs, "
              "bridge topology and ledger steps: Failed to execute virsh: No such file or directory (os error 2)");
    const std::string out = host.out.str();
    EXPECT_TRUE(out.ends_with("[+] Restoring libvirt networks...\n")) << out;
    EXPECT_EQ(out.find("completed successfully"), std::string::npos);
    // The profile step ran and stays done; nothing after the networks ran.
    EXPECT_TRUE(host.runner.argvs_of("ip").empty());
    // The one change is the profile step's add of vswitch1, which the empty listing showed as
    // absent.
    EXPECT_EQ(changes().size(), 1u);
    // No master bridges file exists, so the topology step did not run.
    EXPECT_FALSE(std::filesystem::exists(host.file("/var/lib/quillmar/master_bridges.json")));
    EXPECT_EQ(host.read_file(kLedger), ledger_with({"keep"}));
}

// The error that ends a restore says which step stopped, what did not run after it, and what
// failed with the operating system's reason.
TEST(RestoreSteps, AStepThatCannotGoOnIsNamedWithTheStepsThatDidNotRun) {
    // Each case makes one step unable to go on. The error names that step and every later step
    // that did not run, then gives the cause with the operating system's reason.
    struct Case {
        const char* what;
        void (*host)(FakeHost&);
        std::string error;          // "<root>" stands for the fake root
        bool small_files = false;   // every file write past 64 bytes fails; only the ledger's ends a step
    };
    // The bridge MAC and veth cases use a missing ip. Unlike a nonzero exit, a tool that cannot
    // start ends the step.
    const Case cases[] = {
        {"profiles", [](FakeHost& h) { h.runner.on(kListing, Answer::exit(8)); },
         "The NetworkManager profiles step failed and the restore stopped before the libvirt networks, bridge MAC "
         "addresses, veth pairs, bridge topology and ledger steps: Failed to get all connections"},
        {"bridge MAC addresses", [](FakeHost& h) { h.runner.on_prefix({"ip", "link", "set"}, Answer::missing()); },
         "The bridge MAC addresses step failed and the restore stopped before the veth pairs, bridge topology and "
         "ledger steps: Failed to execute ip: No such file or directory (os error 2)"},
        {"veth pairs",
         [](FakeHost& h) {
             // vvs1_vs0 is reported absent, so the step goes on to create the pair, and ip cannot
             // start.
             h.runner.on({"ip", "link", "show", "vvs1_vs0"}, Answer::exit(1));
             h.runner.on_prefix({"ip", "link", "add"}, Answer::missing());
         },
         "The veth pairs step failed and the restore stopped before the bridge topology and ledger steps: Failed "
         "to execute ip: No such file or directory (os error 2)"},
        {"ledger", [](FakeHost&) {},
         "The ledger step failed and the restore stopped before checking what came back: Failed to write "
         "<root>/var/lib/quillmar/managed_resources.json: File too large (os error 27)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        c.host(host);
        // The file size limit is held only across the run and reset before the assertions, so the
        // test's own reads are not bound by it.
        std::optional<test::FileSizeLimit> limit;
        if (c.small_files) limit.emplace(64);
        auto s = run_restore_steps(host.ctx, document());
        limit.reset();
        ASSERT_FALSE(s);
        std::string expected = c.error;
        // 6 is the length of "<root>", which is swapped for the real path of this case's root.
        if (auto at = expected.find("<root>"); at != std::string::npos)
            expected.replace(at, 6, host.root.path().string());
        EXPECT_EQ(s.error().message, expected);
        EXPECT_EQ(host.out.str().find("completed successfully"), std::string::npos);
    }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A name that cannot reach a tool or a path as it stands refuses the whole document before
// anything runs: half a restore would remove profiles and put nothing back.
TEST(RestoreNames, AnUnusableNameRefusesTheDocumentBeforeAnythingChanges) {
    using std::string_literals::operator""s;
    // Each case names the spoiled value, a function that spoils one field of the baseline
    // document, and the exact refusal.
    struct Case {
        const char* what;
        void (*spoil)(NetworkConfig&);
        const char* error;
    };
    // The "s" literals keep embedded NUL bytes, which a plain C string would cut short. Messages
    // show unprintable bytes as \xNN, so "\n" appears as \x0a, and a long value is cut short with
    // "...". Interface and bridge names may be at most 15 bytes, names and MACs 4096 bytes, and a
    // definition 4194304 bytes.
    const std::vector<Case> cases{
        {"NUL in a network name", [](NetworkConfig& c) { c.libvirt_networks[0].name = "a\0b"s; },
         "Refusing the backup before any change: libvirt network 'a\\x00b' holds a NUL byte"},
        {"network name with '/'", [](NetworkConfig& c) { c.libvirt_networks[0].name = "../../etc/x"; },
         "Refusing the backup before any change: libvirt network '../../etc/x' is not usable as a file name "
         "(empty, '.', '..' or with '/')"},
        {"empty network name", [](NetworkConfig& c) { c.libvirt_networks[0].name = ""; },
         "Refusing the backup before any change: libvirt network '' is not usable as a file name (empty, '.', '..' "
         "or with '/')"},
        {"interface beginning with '-'", [](NetworkConfig& c) { c.network_manager.connections[0].interface_name = "-h"; },
         "Refusing the backup before any change: interface '-h' begins with '-'"},
        {"veth end beginning with '-'", [](NetworkConfig& c) { c.veth_connections[0].veth_peer = "--help"; },
         "Refusing the backup before any change: veth end '--help' begins with '-'"},
        {"bridge of the MAC map with '/'", [](NetworkConfig& c) { c.bridge_mac_addresses = {{"a/b", "x"}}; },
         "Refusing the backup before any change: bridge 'a/b' is not usable as a file name (empty, '.', '..' or "
         "with '/')"},
        {"NUL in a master", [](NetworkConfig& c) { c.network_manager.connections[0].master = "vs\0"s; },
         "Refusing the backup before any change: setting of profile 'vswitch1' 'vs\\x00' holds a NUL byte"},
        {"NUL in a ledger entry", [](NetworkConfig& c) { c.managed_resources->bonds = {"b\n\0"s}; },
         "Refusing the backup before any change: ledger entry 'b\\x0a\\x00' holds a NUL byte"},
        {"NUL in the topology", [](NetworkConfig& c) { c.bridge_topology.master_bridges = {"\0"s}; },
         "Refusing the backup before any change: master bridge '\\x00' holds a NUL byte"},
        {"NUL in a definition", [](NetworkConfig& c) { c.libvirt_networks[0].xml_config += "\0"s; },
         "Refusing the backup before any change: the definition of libvirt network 'labnet' holds a NUL byte"},
        {"a definition past 4 MiB",
         [](NetworkConfig& c) { c.libvirt_networks[0].xml_config = std::string(4 * 1024 * 1024 + 1, ' '); },
         "Refusing the backup before any change: the definition of libvirt network 'labnet' is longer than "
         "4194304 bytes"},
        {"interface of 16 bytes",
         [](NetworkConfig& c) { c.network_manager.connections[0].interface_name = "vswitch123456789"; },
         "Refusing the backup before any change: interface 'vswitch123456789' is longer than 15 bytes, the "
         "longest interface name"},
        {"veth bridge of 16 bytes", [](NetworkConfig& c) { c.veth_connections[0].bridge2 = "0123456789abcdef"; },
         "Refusing the backup before any change: veth bridge '0123456789abcdef' is longer than 15 bytes, the "
         "longest interface name"},
        {"bridge MAC of 200 KB",
         [](NetworkConfig& c) { c.bridge_mac_addresses = {{"vswitch1", std::string(200 * 1024, 'a')}}; },
         "Refusing the backup before any change: MAC address "
         "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...' is longer than 4096 bytes"},
        {"bridge MAC that is not one", [](NetworkConfig& c) { c.bridge_mac_addresses = {{"vswitch1", "x"}}; },
         "Refusing the backup before any change: MAC address 'x' is not a MAC address"},
        {"profile MAC with a seventh octet",
         [](NetworkConfig& c) { c.network_manager.connections[0].bridge_mac_address = "52:54:00:aa:bb:cc:dd"; },
         "Refusing the backup before any change: setting of profile 'vswitch1' '52:54:00:aa:bb:cc:dd' is not a "
         "MAC address"},
        {"profile name of 5000 bytes", [](NetworkConfig& c) { c.network_manager.connections[0].name.assign(5000, 'p'); },
         "Refusing the backup before any change: profile "
         "'pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp...' is longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        // The seeded ledger must still match afterwards, showing the refusal came before the
        // ledger step.
        host.write_file(kLedger, ledger_with({"keep"}));
        NetworkConfig config = document();
        c.spoil(config);
        auto s = run_restore_steps(host.ctx, config);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.error);
        // No command ran, nothing was printed, the ledger is untouched and /tmp was never created:
        // the refusal came before every step.
        EXPECT_TRUE(host.runner.calls.empty());
        EXPECT_EQ(host.out.str(), "");
        EXPECT_EQ(host.read_file(kLedger), ledger_with({"keep"}));
        EXPECT_FALSE(std::filesystem::exists(host.file("/tmp")));
    }
    // A profile may be bound to no interface, and a profile name may begin with '-'.
    FakeHost host;
    // The other side of the limits: an empty interface name and a profile name beginning with '-'
    // pass, a MAC with capitals passes, and a bridge name of exactly 15 bytes is accepted.
    NetworkConfig fine = document();
    fine.network_manager.connections[0].interface_name = "";
    fine.network_manager.connections[0].name = "-lab";
    fine.network_manager.connections[0].mac_address = "52:54:00:AA:bb:0F";  // nmcli prints capitals
    fine.bridge_mac_addresses = {{"vswitch1", "52:54:00:ab:00:04"}};
    fine.veth_connections[0].bridge2 = "vswitch12345678";  // 15 bytes
    fine.libvirt_networks.clear();
    EXPECT_TRUE(run_restore_steps(host.ctx, fine));
}

}  // namespace
}  // namespace qm
