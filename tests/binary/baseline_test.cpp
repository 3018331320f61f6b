// `baseline --auto` and `baseline --force` as the boot unit and an administrator run them.

#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace {

// The files the run reads or writes: the ledger of what it made, the control file whose presence
// the output reports as managing, the MAC kept for vswitch0, and the log that log_messages reads.
constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
constexpr const char* kControlFile = "/var/lib/quillmar/control-file";
constexpr const char* kStoredMac = "/var/lib/quillmar/vswitch0_original_mac";
constexpr const char* kLog = "/var/log/quillmar.log";

// The two listings differ only by the ACTIVE field. The stale cleanup asks for kStaleListing
// first, and the internal-network steps ask for kIpListing before each profile they add.
const sb::Args kStaleListing = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE,ACTIVE", "connection", "show"};
const sb::Args kIpListing = {"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"};

// The exact vectors the run is expected to pass to nmcli. Autoconnect priorities step down 900,
// 800, 700, 600 from the bridge through the uplink, control and hypervisor profiles.
const sb::Args kAddBridge = {"nmcli", "connection", "add", "type", "bridge", "ifname", "vswitch0", "con-name",
                             "Management Network", "forward-delay", "2", "ipv4.method", "auto", "ipv6.method",
                             "ignore", "connection.autoconnect", "yes", "connection.autoconnect-priority", "900"};
// The uplink profile on the NIC the run picked, enslaved to vswitch0.
sb::Args add_uplink(const std::string& nic) {
    return {"nmcli", "connection", "add", "type", "ethernet", "ifname", nic, "con-name", "Management Uplink",
            "master", "vswitch0", "connection.autoconnect", "yes", "connection.autoconnect-priority", "800"};
}
const sb::Args kUpBridge = {"nmcli", "connection", "up", "Management Network"};
const sb::Args kUpUplink = {"nmcli", "connection", "up", "Management Uplink"};
// On a physical host the control and hypervisor profiles are added on the veth ends and then given
// their addresses by a separate modify.
const sb::Args kAddControl = {"nmcli", "connection", "add", "type", "ethernet", "ifname", "veth0", "con-name",
                              "Internal Control Network", "connection.autoconnect", "yes",
                              "connection.autoconnect-priority", "700"};
const sb::Args kModifyControl = {"nmcli", "connection", "modify", "Internal Control Network", "ipv4.addresses",
                                 "172.16.254.2/24", "ipv4.method", "manual", "ipv6.method", "ignore"};
const sb::Args kUpControl = {"nmcli", "connection", "up", "Internal Control Network"};
const sb::Args kAddHypervisor = {"nmcli", "connection", "add", "type", "ethernet", "ifname", "veth1", "con-name",
                                 "Hypervisor Network", "connection.autoconnect", "yes",
                                 "connection.autoconnect-priority", "600"};
const sb::Args kModifyHypervisor = {"nmcli", "connection", "modify", "Hypervisor Network", "ipv4.addresses",
                                    "172.16.254.1/24", "ipv4.method", "manual", "ipv6.method", "ignore"};
const sb::Args kUpHypervisor = {"nmcli", "connection", "up", "Hypervisor Network"};
// On a virtual appliance the control profile goes on a spare NIC in one add that already carries
// the addresses, so no modify follows it.
sb::Args add_control_on(const std::string& nic) {
    return {"nmcli", "connection", "add", "type", "ethernet", "ifname", nic, "con-name", "Internal Control Network",
            "ipv4.addresses", "172.16.254.2/24", "ipv4.method", "manual", "ipv6.method", "ignore",
            "connection.autoconnect", "yes", "connection.autoconnect-priority", "700"};
}

// The lines the physical path prints for the veth pair. Both physical tests that lay the baseline
// down expect them.
const char* kPhysicalNetworksOut =
    "[+] Creating veth0 for Internal Control Network\n"
    "[+] Internal Control Network configured on veth0 (172.16.254.2/24)\n"
    "[+] Configuring veth1 for Hypervisor Network\n"
    "[+] Hypervisor Network configured on veth1 (172.16.254.1/24)\n";

// Runs the program against scripted host tools. The helpers choose the detected machine type or an
// existing vswitch0, and filter the recorded calls and the log.
class BaselineCli : public sb::SandboxTest {
protected:
    // A host without vswitch0 and without the veth pair.
    void SetUp() override {
        SandboxTest::SetUp();
        // Both devices answer with the failure the run reads as absent. existing_vswitch0 sets
        // vswitch0 again later, and AutoKeepsAnExistingVswitch0 relies on that later reply being
        // the one used.
        sb.tool("ip")
            .on({"link", "show", "vswitch0"}, sb::fail(1, "Device \"vswitch0\" does not exist.\n"))
            .on({"link", "show", "veth0"}, sb::fail(1, "Device \"veth0\" does not exist.\n"));
    }
    // "none" with status 1, given for any arguments, is what the run reports as Physical.
    void physical() { sb.tool("systemd-detect-virt").otherwise(sb::reply(1, "none\n")); }
    // "kvm" with status 0 is what the run reports as Virtual.
    void virtual_machine() { sb.tool("systemd-detect-virt").otherwise(sb::ok("kvm\n")); }
    // The link/ether line carries the current address that the run compares with the stored one.
    void existing_vswitch0(const std::string& mac) {
        sb.tool("ip").on({"link", "show", "vswitch0"},
                         sb::ok("4: vswitch0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\n"
                                "    link/ether " + mac + " brd ff:ff:ff:ff:ff:ff\n"));
    }
    // The calls that change the host, in order: listings and probes left out.
    sb::Argvs changes() const {
        sb::Argvs v;
        // sb.argvs() is every recorded call in order. This filter keeps only the ones that change
        // something.
        for (const auto& argv : sb.argvs()) {
            // Calls shorter than three words, such as the bare systemd-detect-virt probe, are
            // dropped, and the check below can index argv[2] safely.
            if (argv.size() < 3) continue;
            // For example, "ip link show vswitch0" has "show" third and is dropped, while "ip link
            // add ..." is kept. The nmcli -t and -g queries have an option second, so they never
            // match "connection". The nmcli connection add, up, modify, delete and down calls are
            // kept.
            if ((argv[0] == "ip" && argv[2] != "show") || (argv[1] == "connection" && argv[2] != "show"))
                v.push_back(argv);
        }
        return v;
    }
    std::vector<std::string> log_messages() const {
        std::vector<std::string> v;
        // A log that was never written gives no messages.
        std::string text = sb.read(kLog).value_or("");
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            // Everything up to and including the first "] " is cut off, leaving only the message
            // text.
            v.push_back(line.substr(line.find("] ") + 2));
            // On a last line without a line feed, end is npos: substr takes the rest and the loop
            // ends.
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return v;
    }
};

// eth1 is added second yet comes first, because its PCI address 0000:01:00.0 sorts before eth0's
// 0000:05:00.0, so it becomes the uplink. vswitch7 has no PCI link and is not listed as physical.
TEST_F(BaselineCli, AutoOnAPhysicalApplianceUsesTheFirstNicInPciOrder) {
    physical();
    sb.iface("eth0").pci("0000:05:00.0");
    sb.iface("eth1").pci("0000:01:00.0");
    sb.iface("vswitch7");  // no device link: not physical
    // Of the two listed profiles only bond3 is deleted as stale, by its UUID b3. The Lab bridge on
    // vswitch7 is left in place.
    sb.tool("nmcli").on({"-t", "-f", "NAME,UUID,TYPE,DEVICE,ACTIVE", "connection", "show"},
                        sb::ok("bond3:b3:bond::no\nLab:l1:bridge:vswitch7:yes\n"));

    auto r = sb.run({"baseline", "--auto"});

    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("[+] Starting baseline configuration (mode: Auto)\n"
                                 "[+] Cleaning up stale baseline connections...\n"
                                 "  - Deleting stale quillmar connection: bond3 (UUID: b3)\n"
                                 "[+] Detected appliance type: Physical\n"
                                 "[+] Physical interfaces (PCI order): [\"eth1\", \"eth0\"]\n"
                                 "[+] Creating vswitch0 as Management Network\n"
                                 "[+] Creating Management Uplink connection\n"
                                 "[+] Management Network configured with uplink: eth1\n") +
                         kPhysicalNetworksOut + "[+] Baseline configuration completed successfully\n");
    // The full order, probes included: vswitch0 is looked up on both sides of the profile check,
    // each internal profile is preceded by kIpListing, and the bridge and uplink come up only
    // after both are added.
    EXPECT_EQ(sb.argvs(),
              (sb::Argvs{kStaleListing,
                         {"nmcli", "connection", "delete", "uuid", "b3"},
                         {"systemd-detect-virt"},
                         {"ip", "link", "show", "vswitch0"},
                         {"nmcli", "-g", "connection.id", "connection", "show", "Management Network"},
                         {"ip", "link", "show", "vswitch0"},
                         {"ip", "link", "add", "name", "vswitch0", "type", "bridge"},
                         kAddBridge,
                         {"nmcli", "-g", "connection.id", "connection", "show", "Management Uplink"},
                         add_uplink("eth1"),
                         kUpBridge,
                         kUpUplink,
                         kIpListing,
                         {"ip", "link", "show", "veth0"},
                         {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
                         kAddControl,
                         kModifyControl,
                         kUpControl,
                         kIpListing,
                         kAddHypervisor,
                         kModifyHypervisor,
                         kUpHypervisor}))
        << sb.dump();
    const std::string ledger = sb.read(kLedger).value_or("");
    // The management profiles are listed under vswitches and the veth ends under veth_pairs, in
    // the order they were made. The match includes the two- and four-space JSON indentation.
    EXPECT_NE(ledger.find("\"vswitches\": [\n    \"Management Network\",\n    \"Management Uplink\"\n  ],\n"
                          "  \"vlan_bridges\": [],\n  \"veth_pairs\": [\n    \"veth0\",\n    \"veth1\"\n  ]"),
              std::string::npos)
        << ledger;
    // On this path only the start message reaches the log; the stale deletion is printed but not
    // logged.
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"Starting baseline configuration (mode: Auto)"}));
}

// With one NIC on a virtual machine the control network is skipped with a warning. No veth pair is
// made on a virtual appliance in any test here.
TEST_F(BaselineCli, AutoOnAVirtualApplianceWithOneNicWarnsAndSucceeds) {
    virtual_machine();
    sb.iface("ens3").pci("0000:00:03.0");
    auto r = sb.run({"baseline", "--auto"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "[+] Starting baseline configuration (mode: Auto)\n"
              "[+] Cleaning up stale baseline connections...\n"
              "[+] Detected appliance type: Virtual\n"
              "[+] Physical interfaces (PCI order): [\"ens3\"]\n"
              "[+] Creating vswitch0 as Management Network\n"
              "[+] Creating Management Uplink connection\n"
              "[+] Management Network configured with uplink: ens3\n"
              "[!] Warning: Only one physical interface found, cannot configure ICN for virtual appliance\n"
              "[+] Baseline configuration completed successfully\n");
    // changes() drops the probes, so only the bridge link, the two profiles and their activation
    // remain.
    EXPECT_EQ(changes(), (sb::Argvs{{"ip", "link", "add", "name", "vswitch0", "type", "bridge"}, kAddBridge,
                                    add_uplink("ens3"), kUpBridge, kUpUplink}))
        << sb.dump();
}

// A change the tool refuses is a warning with its complaint; the run goes on, ends with status
// 0, and its last line does not claim success.
TEST_F(BaselineCli, ARefusedChangeIsAWarningAndTheRunDoesNotClaimSuccess) {
    virtual_machine();
    sb.iface("ens3").pci("0000:00:03.0");
    // The scripted reply is keyed on the arguments after "nmcli", hence begin() + 1.
    sb.tool("nmcli").on(std::vector<std::string>(kAddBridge.begin() + 1, kAddBridge.end()),
                        sb::fail(4, "Error: Failed to add 'Management Network' connection: in use.\n"));
    auto r = sb.run({"baseline", "--auto"});
    // The status stays 0 and the failure shows only on stdout. The closing line counts the failed
    // changes in place of the success line.
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "[+] Starting baseline configuration (mode: Auto)\n"
              "[+] Cleaning up stale baseline connections...\n"
              "[+] Detected appliance type: Virtual\n"
              "[+] Physical interfaces (PCI order): [\"ens3\"]\n"
              "[+] Creating vswitch0 as Management Network\n"
              "[!] Warning: nmcli connection add 'Management Network' failed (exit status: 4): Error: Failed to add "
              "'Management Network' connection: in use.\n"
              "[+] Creating Management Uplink connection\n"
              "[+] Management Network configured with uplink: ens3\n"
              "[!] Warning: Only one physical interface found, cannot configure ICN for virtual appliance\n"
              "[!] Baseline configuration finished with 1 failed change; see the warnings above\n");
    // The refused add is still recorded, and the uplink is added and both are brought up anyway.
    EXPECT_EQ(changes(), (sb::Argvs{{"ip", "link", "add", "name", "vswitch0", "type", "bridge"}, kAddBridge,
                                    add_uplink("ens3"), kUpBridge, kUpUplink}))
        << sb.dump();
}

// ens4 is added first yet ens3 is the uplink, because 0000:00:03.0 sorts before 0000:00:04.0. The
// second NIC in PCI order carries the control network.
TEST_F(BaselineCli, AutoOnAVirtualApplianceWithTwoNicsPutsTheControlNetworkOnTheSecond) {
    virtual_machine();
    sb.iface("ens4").pci("0000:00:04.0");
    sb.iface("ens3").pci("0000:00:03.0");
    auto r = sb.run({"baseline", "--auto"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "[+] Starting baseline configuration (mode: Auto)\n"
              "[+] Cleaning up stale baseline connections...\n"
              "[+] Detected appliance type: Virtual\n"
              "[+] Physical interfaces (PCI order): [\"ens3\", \"ens4\"]\n"
              "[+] Creating vswitch0 as Management Network\n"
              "[+] Creating Management Uplink connection\n"
              "[+] Management Network configured with uplink: ens3\n"
              "[+] Configuring ens4 as Internal Control Network for virtual appliance\n"
              "[+] Internal Control Network configured on ens4 (172.16.254.2/24)\n"
              "[+] Baseline configuration completed successfully\n");
    // The control profile on ens4 is one add that carries its addresses, then one up. No
    // hypervisor profile follows on a virtual appliance.
    EXPECT_EQ(changes(), (sb::Argvs{{"ip", "link", "add", "name", "vswitch0", "type", "bridge"}, kAddBridge,
                                    add_uplink("ens3"), kUpBridge, kUpUplink, add_control_on("ens4"), kUpControl}))
        << sb.dump();
    // The control profile is recorded under vswitches right after the uplink.
    EXPECT_NE(sb.read(kLedger).value_or("").find("\"Management Uplink\",\n    \"Internal Control Network\"\n  ]"),
              std::string::npos);
}

TEST_F(BaselineCli, AutoKeepsAnExistingVswitch0AndPutsItsStoredMacBack) {
    physical();
    sb.iface("eth0").pci("0000:01:00.0");
    existing_vswitch0("52:54:00:00:00:01");
    // The stored MAC differs from vswitch0's current one, so the run puts it back. The line feed
    // after it in the file does not reach the address passed to nmcli or ip.
    sb.write(kStoredMac, "52:54:00:00:00:aa\n");
    // An empty file is enough for the run to report that it is managing the configuration.
    sb.write(kControlFile, "");
    // The management bridge's profile is on vswitch0; the internal networks are already in place.
    sb.tool("nmcli")
        .on({"-t", "-f", "NAME,UUID,TYPE,DEVICE,ACTIVE", "connection", "show"},
            sb::ok("Management Network:m1:bridge:vswitch0:yes\nInternal Control Network:c1:802-3-ethernet:veth0:yes\n"
                   "Hypervisor Network:h1:802-3-ethernet:veth1:yes\n"))
        .on({"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
            sb::ok("Management Network:m1:bridge:vswitch0\nInternal Control Network:c1:802-3-ethernet:veth0\n"
                   "Hypervisor Network:h1:802-3-ethernet:veth1\n"))
        .on({"-g", "ipv4.method,ipv6.method,ipv4.addresses", "connection", "show", "c1"},
            sb::ok("manual\nignore\n172.16.254.2/24\n"))
        .on({"-g", "ipv4.method,ipv6.method,ipv4.addresses", "connection", "show", "h1"},
            sb::ok("manual\nignore\n172.16.254.1/24\n"));

    auto r = sb.run({"baseline", "--auto"});

    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "[+] Starting baseline configuration (mode: Auto)\n"
              "[+] Control file exists: quillmar is managing network configuration\n"
              "[+] Cleaning up stale baseline connections...\n"
              "[+] Detected appliance type: Physical\n"
              "[+] Physical interfaces (PCI order): [\"eth0\"]\n"
              "[+] vswitch0 already exists, checking MAC address restoration\n"
              "[+] Restoring original MAC address for vswitch0: 52:54:00:00:00:aa (was: 52:54:00:00:00:01)\n"
              "[+] vswitch0 MAC address restored successfully\n"
              "[+] Preserving existing vswitch0 configuration\n"
              "[+] Internal Control Network already exists and is correctly configured\n"
              "[+] Hypervisor Network already exists and is correctly configured\n"
              "[+] Baseline configuration completed successfully\n");
    // The restore order is the profile's bridge.mac-address first, then the live link, then the
    // profile cycled down and up. Nothing is added: the listed internal profiles already hold the
    // expected methods and addresses.
    EXPECT_EQ(changes(),
              (sb::Argvs{{"nmcli", "connection", "modify", "Management Network", "bridge.mac-address",
                          "52:54:00:00:00:aa"},
                         {"ip", "link", "set", "vswitch0", "address", "52:54:00:00:00:aa"},
                         {"nmcli", "connection", "down", "Management Network"},
                         kUpBridge}))
        << sb.dump();
    // The MAC restoration is logged with both the new and the old address.
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"Starting baseline configuration (mode: Auto)",
                                        "Control file exists: quillmar is managing network configuration",
                                        "MAC restoration for vswitch0: 52:54:00:00:00:aa (was: 52:54:00:00:00:01)"}));
    // Auto leaves the control file in place.
    EXPECT_TRUE(sb.exists(kControlFile));
}

TEST_F(BaselineCli, ForceAnsweredYesResetsEverythingAndLaysTheBaselineDownAgain) {
    physical();
    sb.iface("eth0").pci("0000:01:00.0");
    existing_vswitch0("52:54:00:00:00:01");
    sb.write(kControlFile, "");
    // The old ledger tracks Lab, bond0 and the veth vvs1_vs0. The reset takes each of them down,
    // and the new ledger no longer names them.
    sb.write(kLedger,
             "{\n  \"vswitches\": [\"Lab\"],\n  \"vlan_bridges\": [],\n  \"veth_pairs\": [\"vvs1_vs0\"],\n"
             "  \"bonds\": [\"bond0\"],\n  \"created_at\": \"2026-12-10T10:00:00+00:00\"\n}");
    // The profiles on vswitch0 and its uplink are deleted by UUID. The unattached "Wired
    // connection 1" is left alone.
    sb.tool("nmcli").on({"-t", "-f", "NAME,UUID,TYPE,DEVICE,SLAVE", "connection", "show"},
                        sb::ok("Management Network:m1:bridge:vswitch0:\n"
                               "Management Uplink:m2:802-3-ethernet:eth0:bridge\n"
                               "Wired connection 1:w1:802-3-ethernet::\n"));
    // veth0 in this listing is deleted as an orphaned veth pair; lo is not touched.
    sb.tool("ip").on({"link", "show"}, sb::ok("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536\n"
                                              "5: veth0: <BROADCAST,MULTICAST,UP> mtu 1500\n"));
    // The tracked objects, found by kind and named by UUID.
    sb.tool("nmcli").on({"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
                        sb::ok("Lab:u-lab:bridge:vswitch1\nbond0:u-b0:bond:\n"));

    // "yes" is given on stdin as the answer to the [y/N] prompt.
    auto r = sb.run({"baseline", "--force"}, "yes\n");

    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    // The prompt ends without a line feed, so the next message follows it on the same line.
    EXPECT_EQ(r.out, std::string("[+] Starting baseline configuration (mode: Force)\n"
                                 "[+] Control file exists: quillmar is managing network configuration\n"
                                 "[?] This will reset all managed network resources to baseline. Continue? [y/N]: "
                                 "[+] Control file removed: returning to baseline state\n"
                                 "[+] Resetting all managed resources to baseline\n"
                                 "[+] Performing comprehensive cleanup of quillmar resources...\n"
                                 "  - Deleting quillmar connection: Management Network\n"
                                 "  - Deleting quillmar connection: Management Uplink\n"
                                 "[+] Cleaning up orphaned veth pairs...\n"
                                 "  - Deleting veth pair: veth0\n"
                                 "[+] Cleaning up orphaned bridge devices...\n"
                                 "[+] Cleaning up tracked resources...\n"
                                 "[+] All managed resources reset\n"
                                 "[+] Detected appliance type: Physical\n"
                                 "[+] Physical interfaces (PCI order): [\"eth0\"]\n"
                                 "[+] Creating vswitch0 as Management Network\n"
                                 "[+] vswitch0 bridge device already exists\n"
                                 "[+] Creating Management Uplink connection\n"
                                 "[+] Management Network configured with uplink: eth0\n") +
                         kPhysicalNetworksOut + "[+] Baseline configuration completed successfully\n");
    // Tracked profiles are brought down by UUID before the tracked veth is deleted, and deleted
    // only after it. vswitch0 still exists, so there is no ip link add for it, but its profiles
    // are made again.
    EXPECT_EQ(changes(),
              (sb::Argvs{{"nmcli", "connection", "delete", "uuid", "m1"},
                         {"nmcli", "connection", "delete", "uuid", "m2"},
                         {"ip", "link", "delete", "veth0"},
                         {"nmcli", "connection", "down", "uuid", "u-lab"},
                         {"nmcli", "connection", "down", "uuid", "u-b0"},
                         {"ip", "link", "delete", "vvs1_vs0"},
                         {"nmcli", "connection", "delete", "uuid", "u-lab"},
                         {"nmcli", "connection", "delete", "uuid", "u-b0"},
                         kAddBridge, add_uplink("eth0"), kUpBridge, kUpUplink,
                         {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
                         kAddControl, kModifyControl, kUpControl, kAddHypervisor, kModifyHypervisor, kUpHypervisor}))
        << sb.dump();
    // Answering yes removes the control file.
    EXPECT_FALSE(sb.exists(kControlFile));
    // A new ledger holds only what this run made.
    const std::string ledger = sb.read(kLedger).value_or("");
    // No tracked name from the old ledger survives into the new one.
    EXPECT_EQ(ledger.find("Lab"), std::string::npos) << ledger;
    EXPECT_NE(ledger.find("\"vswitches\": [\n    \"Management Network\",\n    \"Management Uplink\"\n  ]"),
              std::string::npos)
        << ledger;
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"Starting baseline configuration (mode: Force)",
                                        "Control file exists: quillmar is managing network configuration",
                                        "Control file removed: returning to baseline state"}));
}

// Both "n" and an empty stdin cancel. Nothing is called, and the control file and the old ledger
// stay exactly as written.
TEST_F(BaselineCli, ForceAnsweredNoChangesNothing) {
    physical();
    sb.iface("eth0").pci("0000:01:00.0");
    sb.write(kControlFile, "");
    sb.write(kLedger, "{\"vswitches\": [\"Lab\"], \"vlan_bridges\": [], \"veth_pairs\": [], \"created_at\": \"x\"}");
    // Each answer is run in turn against the same setup, and each must print the same
    // cancellation.
    for (const std::string answer : {"n\n", ""}) {
        auto r = sb.run({"baseline", "--force"}, answer);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  "[+] Starting baseline configuration (mode: Force)\n"
                  "[+] Control file exists: quillmar is managing network configuration\n"
                  "[?] This will reset all managed network resources to baseline. Continue? [y/N]: "
                  "[+] Baseline configuration cancelled by user\n");
    }
    EXPECT_TRUE(sb.argvs().empty()) << sb.dump();
    EXPECT_TRUE(sb.exists(kControlFile));
    EXPECT_EQ(sb.read(kLedger),
              "{\"vswitches\": [\"Lab\"], \"vlan_bridges\": [], \"veth_pairs\": [], \"created_at\": \"x\"}");
}

// vswitch3 and veth0 have no PCI link, so no physical interface is found. The run stops right
// after detection with an error on stderr, yet its status is 0.
TEST_F(BaselineCli, WithoutAPhysicalInterfaceItStopsBeforeAnyProfile) {
    physical();
    sb.iface("vswitch3");
    sb.iface("veth0");
    auto r = sb.run({"baseline", "--auto"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out,
              "[+] Starting baseline configuration (mode: Auto)\n"
              "[+] Cleaning up stale baseline connections...\n"
              "[+] Detected appliance type: Physical\n");
    EXPECT_EQ(r.err, "Error: No physical network interfaces found\n");
    // Only the stale listing and the virtualization probe run. vswitch0 is never probed and no
    // ledger is written.
    EXPECT_EQ(sb.argvs(), (sb::Argvs{kStaleListing, {"systemd-detect-virt"}})) << sb.dump();
    EXPECT_FALSE(sb.exists(kLedger));
}

// systemd-detect-virt cannot be started. The operating system's message ends the run, and the
// status is still 0.
TEST_F(BaselineCli, AToolThatCannotStartEndsTheRunWithItsMessage) {
    sb.iface("eth0").pci("0000:01:00.0");
    sb.missing("systemd-detect-virt");
    auto r = sb.run({"baseline", "--auto"});
    EXPECT_EQ(r.status, 0) << r;
    // The error is the OS text with its error number in parentheses.
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
