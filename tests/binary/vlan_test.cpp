// `vlan create`, `vlan list` and `vlan delete` run as the built program against scripted host tools.

#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "support/transcripts.hpp"

namespace {

// The terse connection listing that both `vlan create` and `vlan list` issue. It is kept in one
// place so the scripted answer and the recorded call that is checked stay the same argv.
const sb::Args kListing = {"-t", "-f", "NAME,DEVICE,TYPE,STATE", "connection", "show"};
// The ledger of managed resources. Create adds vlan100br under "vlan_bridges", and delete leaves
// that array empty again.
const char* const kLedger = "/var/lib/quillmar/managed_resources.json";

// A plain substring test. Callers pass whole JSON fragments, so the ledger's exact layout and
// indentation are part of what gets checked.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fixture whose scripted host already carries the trunk vswitch0 under the label "Management
// Network". VLAN 100's own profile is scripted as absent.
class VlanCli : public sb::SandboxTest {
protected:
    // The host once VLAN 100 exists on vswitch0 ("Management Network").
    void script_host() {
        // `connection show "Vlan 100"` fails with status 10, so create finds no existing profile.
        // The terse listing has the trunk row, the VLAN row and the bridge row, and the later
        // `vlan list` run builds its output from these three rows.
        sb.tool("nmcli")
            .on({"connection", "show", "Vlan 100"}, sb::fail(10, "Error: Vlan 100 - no such connection profile.\n"))
            .on({"device", "status"}, sb::ok("DEVICE        TYPE    STATE      CONNECTION\n"
                                             "vswitch0.100  vlan    connected  Vlan 100\n"))
            .on(kListing, sb::ok("Management Network:vswitch0:bridge:activated\n"
                                 "Vlan 100:vswitch0.100:vlan:activated\n"
                                 "vlan100br:vlan100br:bridge:activated\n"));
        // The only `ip link show` answer here is vswitch0's. Create reads this MAC and sets the
        // very same address back on vswitch0, as the `ip` calls asserted after the run show.
        sb.tool("ip").on({"link", "show", "vswitch0"},
                         sb::ok("7: vswitch0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\n"
                                "    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"));
        // No libvirt network named "VLAN 100" exists. Create makes no virsh call at all, while
        // delete asks for this network by that name.
        sb.tool("virsh").on({"net-info", "VLAN 100"}, sb::fail(1, "error: failed to get network 'VLAN 100'\n"));
    }
};

// One host taken through all three commands. Calls are cleared between the runs, so each run's
// recorded calls are checked on their own.
TEST_F(VlanCli, CreateListDelete) {
    script_host();

    // The vswitch is given by its label. The listing row "Management
    // Network:vswitch0:bridge:activated" resolves it to vswitch0, which gives interface
    // vswitch0.100 with parent vswitch0 and bridge vlan100br.
    auto created = sb.run({"vlan", "create", "--vlan-id", "100", "--vswitch", "Management Network"});
    EXPECT_EQ(created.status, 0) << created << sb.dump();
    EXPECT_EQ(created.err, "") << created;
    EXPECT_EQ(created.out, qm::test::transcripts::kVlan100Created);
    // The asserted order is: existence check, listing, add the VLAN, disable its IPv4 and IPv6,
    // device status, add and configure the bridge, enslave the VLAN, then bring up the trunk, the
    // VLAN, the bridge and the VLAN a second time.
    EXPECT_EQ(sb.argvs_of("nmcli"),
              (sb::Argvs{
                  {"nmcli", "connection", "show", "Vlan 100"},
                  {"nmcli", "-t", "-f", "NAME,DEVICE,TYPE,STATE", "connection", "show"},
                  {"nmcli", "connection", "add", "ifname", "vswitch0.100", "type", "vlan", "con-name", "Vlan 100",
                   "vlan.parent", "vswitch0", "vlan.id", "100"},
                  {"nmcli", "connection", "modify", "Vlan 100", "ipv4.method", "disabled"},
                  {"nmcli", "connection", "modify", "Vlan 100", "ipv6.method", "ignore"},
                  {"nmcli", "device", "status"},
                  {"nmcli", "connection", "add", "ifname", "vlan100br", "type", "bridge", "con-name", "vlan100br"},
                  {"nmcli", "connection", "modify", "vlan100br", "ipv4.method", "disabled"},
                  {"nmcli", "connection", "modify", "vlan100br", "ipv6.method", "ignore"},
                  {"nmcli", "connection", "modify", "Vlan 100", "master", "vlan100br"},
                  {"nmcli", "connection", "modify", "Vlan 100", "slave-type", "bridge"},
                  {"nmcli", "connection", "up", "Management Network"},
                  {"nmcli", "connection", "up", "Vlan 100"},
                  {"nmcli", "connection", "up", "vlan100br"},
                  {"nmcli", "connection", "up", "Vlan 100"},
              }))
        << sb.dump();
    EXPECT_EQ(sb.argvs_of("ip"), (sb::Argvs{{"ip", "link", "show", "vswitch0"},
                                            {"ip", "link", "set", "vswitch0", "address", "52:54:00:12:34:56"}}));
    EXPECT_TRUE(sb.argvs_of("virsh").empty()) << sb.dump();
    // A missing ledger reads as an empty string, so the check below fails with a message instead
    // of touching an empty optional.
    auto ledger = sb.read(kLedger).value_or("");
    // Matches the exact pretty-printed form: a two-space key indent and a four-space item indent.
    EXPECT_TRUE(contains(ledger, "\"vlan_bridges\": [\n    \"vlan100br\"\n  ],")) << ledger;

    // Cleared so that the list run's calls are compared without create's calls.
    sb.clear_calls();
    auto listed = sb.run({"vlan", "list"});
    EXPECT_EQ(listed.status, 0) << listed;
    EXPECT_EQ(listed.err, "");
    // The single VLAN row is grouped under its trunk vswitch0. Its interface, bridge and state
    // come from the scripted listing rows.
    EXPECT_EQ(listed.out,
              "\n=== VLANs ===\n"
              "\n[Trunk: vswitch0]\n"
              "  VLAN 100   Interface: vswitch0.100       Bridge: vlan100br      State: activated\n"
              "\n");
    // Listing needs only the terse connection listing, with no per-profile reads.
    EXPECT_EQ(sb.argvs_of("nmcli"), (sb::Argvs{{"nmcli", "-t", "-f", "NAME,DEVICE,TYPE,STATE", "connection", "show"}}));

    // What delete reads is scripted now, after create and list have run. The UUID listing names
    // u-v100 and u-vbr, and the batched settings read for u-vbr returns the interface vlan100br.
    sb.clear_calls();
    // The VLAN's profile and its bridge as the listing its removal takes shows them.
    sb.tool("nmcli")
        .on({"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
            sb::ok("Vlan 100:u-v100:vlan:vswitch0.100\nvlan100br:u-vbr:bridge:vlan100br\n"))
        .on(sb::batched_read({"u-vbr"}), sb::settings_blocks({{.uuid = "u-vbr", .interface = "vlan100br"}}));
    auto deleted = sb.run({"vlan", "delete", "--vlan-id", "100"});
    // The recorded argv starts with the program name, so the expected batched read is built the
    // same way and prefixed with "nmcli".
    sb::Args batched = sb::batched_read({"u-vbr"});
    batched.insert(batched.begin(), "nmcli");
    EXPECT_EQ(deleted.status, 0) << deleted << sb.dump();
    EXPECT_EQ(deleted.err, "");
    EXPECT_EQ(deleted.out, "[+] Deleting VLAN 100\n[+] VLAN 100 deleted successfully\n");
    // Delete first confirms the VLAN from the state listing and then finds UUIDs. It removes the
    // VLAN profile by UUID u-v100, reads the bridge's settings, and only then removes the bridge
    // by UUID u-vbr.
    EXPECT_EQ(sb.argvs_of("nmcli"), (sb::Argvs{{"nmcli", "-t", "-f", "NAME,DEVICE,TYPE,STATE", "connection", "show"},
                                               {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
                                               {"nmcli", "connection", "delete", "uuid", "u-v100"},
                                               batched,
                                               {"nmcli", "connection", "delete", "uuid", "u-vbr"}}));
    // Before deleting, delete lists every domain and asks for the network "VLAN 100", so a VLAN
    // still used by libvirt is refused; the in_use case below covers that refusal.
    EXPECT_EQ(sb.argvs_of("virsh"), (sb::Argvs{{"virsh", "list", "--all", "--name"}, {"virsh", "net-info", "VLAN 100"}}));
    ledger = sb.read(kLedger).value_or("");
    EXPECT_TRUE(contains(ledger, "\"vlan_bridges\": [],")) << ledger;
}

// One refusal: its case name, the command line, and the exact standard error expected from that
// command.
struct ErrorCase {
    const char* what;
    sb::Args args;
    std::string err;
};

// Lets gtest print a failing parameter by its case name.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

// Reuses VlanCli's host script and adds the refusal cases as parameters.
class VlanCliErrors : public VlanCli, public testing::WithParamInterface<ErrorCase> {};

TEST_P(VlanCliErrors, PrintsTheErrorLineAndEndsWithStatusZero) {
    script_host();
    // Scripted to succeed here, so create's existence check finds VLAN 100 and refuses it.
    sb.tool("nmcli").on({"connection", "show", "Vlan 100"}, sb::ok());  // VLAN 100 is there already
    // Domain "web" has a bridge source vlan100br, so deleting VLAN 100 is refused with "VM: web
    // (direct bridge)".
    sb.tool("virsh")
        .on({"list", "--all", "--name"}, sb::ok("web\n"))
        .on({"dumpxml", "web"}, sb::ok("<domain>\n  <source bridge='vlan100br'/>\n</domain>\n"));

    auto r = sb.run(GetParam().args);
    // Refusals go to standard error, yet the program still exits with status 0.
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, GetParam().err) << r;
    // Nothing was added or removed.
    for (const auto& argv : sb.argvs_of("nmcli")) {
        // argv[0] is "nmcli", so index 2 holds the subcommand. The size check keeps both indexes
        // in range for short calls.
        EXPECT_FALSE(argv.size() > 2 && argv[1] == "connection" && (argv[2] == "add" || argv[2] == "delete"))
            << sb.dump();
    }
}

// Each case's name is also its test name, taken from "what" by the name generator. The not_found
// case shows that --force does not get past a VLAN id that is absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, VlanCliErrors,
    testing::Values(ErrorCase{"exists", {"vlan", "create", "--vlan-id", "100", "--vswitch", "vswitch0"},
                              "Error: VLAN 100 already exists\n"},
                    ErrorCase{"in_use", {"vlan", "delete", "--vlan-id", "100"},
                              "Error: VLAN 100 is in use by: VM: web (direct bridge)\n"},
                    ErrorCase{"not_found", {"vlan", "delete", "--vlan-id", "7", "--force"},
                              "Error: VLAN 7 not found\n"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
