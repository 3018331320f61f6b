// Joins between bridges as a user and the boot units run them (`vswitch connect`,
// `vswitch veth restore`, `vswitch disconnect`) and `vswitch delete`, against scripted host
// tools and a fake /sys/class/net that the fake `ip` changes.

#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace {

// Stored joins map each master bridge to the list of bridges joined to it. connect writes this
// file and restore reads it.
constexpr const char* kJoins = "/var/lib/quillmar/bridge_connections.json";
constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
// Root of the fake sysfs. Only sb.iface and the scripted ip responses change what exists under it.
constexpr const char* kNet = "/sys/class/net/";

// The base fixture gives every test two bridges, vswitch0 and vswitch1, seen both in sysfs and in
// the terse device listing.
class VethCli : public sb::SandboxTest {
protected:
    void SetUp() override {
        sb::SandboxTest::SetUp();
        // When the base SetUp skipped the test, no sandbox state is built.
        if (IsSkipped()) return;
        sb.iface("vswitch0");
        sb.iface("vswitch1");
        // The terse DEVICE,TYPE listing reports vswitch0 and vswitch1 as bridges and lo as
        // loopback.
        sb.tool("nmcli").on({"-t", "-f", "DEVICE,TYPE", "device", "status"},
                            sb::ok("vswitch0:bridge\nvswitch1:bridge\nlo:loopback\n"));
    }
    // What `nmcli device status` shows: the two bridges and these interfaces.
    void listed(const std::vector<std::string>& extra) {
        // This is the plain table form, with a header line. Each extra name is appended as an
        // unmanaged veth row. listed({}) shows only the bridges, which stands for the host after a
        // reboot.
        std::string text = "DEVICE    TYPE      STATE      CONNECTION\n"
                           "vswitch0  bridge    connected  Management Network\n"
                           "vswitch1  bridge    connected  vswitch1\n";
        for (const auto& e : extra) text += e + "  veth  unmanaged  --\n";
        sb.tool("nmcli").on({"device", "status"}, sb::ok(text));
    }
    // The fake `ip` makes and enslaves vvs1_vs0 and vvs0_vs1 in the fake /sys/class/net.
    void ip_builds_the_pair() {
        // Enslaving an end first removes any old master link and then links it to ../<bridge>, so
        // a second enslave still leaves exactly one link. Deleting vvs1_vs0 removes both ends, as
        // the kernel does for a veth peer.
        sb.tool("ip")
            .on({"link", "add", "vvs1_vs0", "type", "veth", "peer", "name", "vvs0_vs1"},
                sb::ok().makes_dir(std::string(kNet) + "vvs1_vs0").makes_dir(std::string(kNet) + "vvs0_vs1"))
            .on({"link", "set", "vvs1_vs0", "master", "vswitch1"},
                sb::ok().removes(std::string(kNet) + "vvs1_vs0/master")
                    .links(std::string(kNet) + "vvs1_vs0/master", "../vswitch1"))
            .on({"link", "set", "vvs0_vs1", "master", "vswitch0"},
                sb::ok().removes(std::string(kNet) + "vvs0_vs1/master")
                    .links(std::string(kNet) + "vvs0_vs1/master", "../vswitch0"))
            .on({"link", "delete", "vvs1_vs0"},
                sb::ok().removes(std::string(kNet) + "vvs1_vs0").removes(std::string(kNet) + "vvs0_vs1"));
    }
    // Calls of the last runs, less the profile activations the restore leaves running: the
    // sandbox ends them with the program, maybe before they are logged.
    sb::Argvs waited_calls() const {
        // Only argvs of exactly four words starting "nmcli connection up" are dropped. All other
        // calls keep their recorded order.
        sb::Argvs v;
        for (const auto& argv : sb.argvs())
            if (!(argv.size() == 4 && argv[0] == "nmcli" && argv[1] == "connection" && argv[2] == "up")) v.push_back(argv);
        return v;
    }
};

// connect, then restore, then disconnect run in one sandbox. Each later run sees the files and
// sysfs state the earlier runs left.
TEST_F(VethCli, ConnectThenRestoreFindsNothingToDoThenDisconnect) {
    ip_builds_the_pair();
    listed({"vvs1_vs0", "vvs0_vs1"});

    // vswitch1 is joined to vswitch0. The pair is named vvs1_vs0 for the vswitch1 end and vvs0_vs1
    // for the vswitch0 end.
    auto connect = sb.run({"vswitch", "connect", "--bridge", "vswitch1", "--to", "vswitch0"});
    EXPECT_EQ(connect.status, 0) << connect;
    EXPECT_EQ(connect.err, "");
    EXPECT_EQ(connect.out,
              "[+] Connecting bridge 'vswitch1' to master 'vswitch0'\n"
              "[+] Allowing kernel to process veth pair creation...\n"
              "[+] Successfully added veth 'vvs1_vs0' to bridge 'vswitch1'\n"
              "[+] Allowing kernel to process first bridge attachment...\n"
              "[+] Successfully added veth 'vvs0_vs1' to master bridge 'vswitch0'\n"
              "[+] Creating systemd service for veth persistence...\n"
              "[+] Systemd service 'quillmar-veth-restore' created and enabled\n"
              "[+] Veth pairs will be automatically restored on boot\n"
              "[+] Creating systemd timer for periodic veth pair checking...\n"
              "[+] Systemd timer 'quillmar-veth-check' created and started\n"
              "[+] Veth pairs will be checked and restored every 3 minutes if needed\n"
              "[+] Successfully connected bridge 'vswitch1' to master 'vswitch0' with persistent veth pairs\n");
    // Both ends are enslaved before either is brought up.
    EXPECT_EQ(sb.argvs_of("ip"), (sb::Argvs{{"ip", "link", "add", "vvs1_vs0", "type", "veth", "peer", "name", "vvs0_vs1"},
                                            {"ip", "link", "set", "vvs1_vs0", "master", "vswitch1"},
                                            {"ip", "link", "set", "vvs0_vs1", "master", "vswitch0"},
                                            {"ip", "link", "set", "vvs1_vs0", "up"},
                                            {"ip", "link", "set", "vvs0_vs1", "up"}}))
        << sb.dump();
    // daemon-reload runs before each enable. The timer is enabled and started, while the restore
    // service is only enabled.
    EXPECT_EQ(sb.argvs_of("systemctl"),
              (sb::Argvs{{"systemctl", "daemon-reload"},
                         {"systemctl", "enable", "quillmar-veth-restore"},
                         {"systemctl", "daemon-reload"},
                         {"systemctl", "enable", "quillmar-veth-check.timer"},
                         {"systemctl", "start", "quillmar-veth-check.timer"}}));
    for (const char* unit : {"quillmar-veth-restore.service", "quillmar-veth-check.service", "quillmar-veth-check.timer"})
        EXPECT_TRUE(sb.exists(std::string("/etc/systemd/system/") + unit)) << unit;
    // The joins file is pretty-printed with a two-space indent, keyed by the master vswitch0.
    EXPECT_EQ(sb.read(kJoins), "{\n  \"vswitch0\": [\n    \"vswitch1\"\n  ]\n}");
    const std::string ledger = sb.read(kLedger).value_or("");
    // Both ends are recorded in the ledger, bridge end first.
    EXPECT_NE(ledger.find("\"veth_pairs\": [\n    \"vvs1_vs0\",\n    \"vvs0_vs1\"\n  ]"), std::string::npos) << ledger;
    // Restore checks this master symlink to decide whether an end sits in its bridge.
    EXPECT_EQ(sb.link_target(std::string(kNet) + "vvs1_vs0/master"), "../vswitch1");

    // What the boot units run: the pair is there with its masters.
    sb.clear_calls();
    // The pair is listed and both master links are correct, so restore makes no ip call.
    auto restore = sb.run({"vswitch", "veth", "restore"});
    EXPECT_EQ(restore.status, 0) << restore;
    EXPECT_EQ(restore.err, "");
    EXPECT_EQ(restore.out,
              "[+] Restoring veth pairs from stored bridge connections...\n"
              "[+] Restoring veth pair between 'vswitch1' and 'vswitch0'\n"
              "[+] Veth pair 'vvs1_vs0' <-> 'vvs0_vs1' already exists with correct masters, skipping\n"
              "[+] No veth pairs needed to be restored\n");
    // An empty ip call list here shows that the skip message is not followed by any repair.
    EXPECT_EQ(sb.argvs_of("ip"), sb::Argvs{}) << sb.dump();

    sb.clear_calls();
    // One delete of the bridge end removes both ends. Afterwards the joins file holds "{}" and the
    // ledger's veth_pairs list is empty.
    auto disconnect = sb.run({"vswitch", "disconnect", "--bridge", "vswitch1", "--from", "vswitch0"});
    EXPECT_EQ(disconnect.status, 0) << disconnect;
    EXPECT_EQ(disconnect.err, "");
    EXPECT_EQ(disconnect.out,
              "[+] Disconnecting bridge 'vswitch1' from master 'vswitch0'\n"
              "[+] Successfully disconnected bridge 'vswitch1' from master 'vswitch0'\n");
    EXPECT_EQ(sb.argvs_of("ip"), (sb::Argvs{{"ip", "link", "delete", "vvs1_vs0"}}));
    EXPECT_FALSE(sb.exists(std::string(kNet) + "vvs0_vs1"));
    EXPECT_EQ(sb.read(kJoins), "{}");
    EXPECT_NE(sb.read(kLedger).value_or("").find("\"veth_pairs\": []"), std::string::npos) << *sb.read(kLedger);
}

// The joins file and ledger are written compactly. Restore must leave both byte for byte as
// written.
TEST_F(VethCli, RestoreRecreatesAVanishedPairAndReenslavesAMovedEnd) {
    ip_builds_the_pair();
    sb.write(kJoins, "{\"vswitch0\": [\"vswitch1\"]}");
    const std::string ledger = "{\"vswitches\": [], \"vlan_bridges\": [], \"veth_pairs\": [\"vvs1_vs0\", \"vvs0_vs1\"],"
                               " \"created_at\": \"2026-12-10T10:00:00+00:00\"}";
    sb.write(kLedger, ledger);

    // After a reboot: no pair at all.
    listed({});
    // With neither end listed, restore rebuilds the pair with the same ip calls connect makes.
    auto created = sb.run({"vswitch", "veth", "restore"});
    EXPECT_EQ(created.status, 0) << created;
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(created.out,
              "[+] Restoring veth pairs from stored bridge connections...\n"
              "[+] Restoring veth pair between 'vswitch1' and 'vswitch0'\n"
              "[+] Successfully added veth 'vvs1_vs0' to bridge 'vswitch1'\n"
              "[+] Successfully added veth 'vvs0_vs1' to master bridge 'vswitch0'\n"
              "[+] Successfully restored veth pair 'vvs1_vs0' <-> 'vvs0_vs1'\n"
              "[+] Successfully restored 1 veth pairs\n");
    EXPECT_EQ(sb.argvs_of("ip"), (sb::Argvs{{"ip", "link", "add", "vvs1_vs0", "type", "veth", "peer", "name", "vvs0_vs1"},
                                            {"ip", "link", "set", "vvs1_vs0", "master", "vswitch1"},
                                            {"ip", "link", "set", "vvs0_vs1", "master", "vswitch0"},
                                            {"ip", "link", "set", "vvs1_vs0", "up"},
                                            {"ip", "link", "set", "vvs0_vs1", "up"}}))
        << sb.dump();
    // The vswitch0 end is enslaved again through the fake ip.
    EXPECT_EQ(sb.link_target(std::string(kNet) + "vvs0_vs1/master"), "../vswitch0");

    // The pair is back; then its bridge end drops out of its bridge. Only /sys/class/net
    // tells the two cases apart.
    listed({"vvs1_vs0", "vvs0_vs1"});
    // Removing only this link leaves both ends listed by nmcli, so only the missing symlink shows
    // the drift.
    sb.remove(std::string(kNet) + "vvs1_vs0/master");
    sb.clear_calls();
    // Only the end whose link is missing is re-enslaved. There is no add and no up.
    auto fixed = sb.run({"vswitch", "veth", "restore"});
    EXPECT_EQ(fixed.status, 0) << fixed;
    EXPECT_EQ(fixed.err, "");
    EXPECT_EQ(fixed.out,
              "[+] Restoring veth pairs from stored bridge connections...\n"
              "[+] Restoring veth pair between 'vswitch1' and 'vswitch0'\n"
              "[+] Veth pair 'vvs1_vs0' <-> 'vvs0_vs1' exists but has incorrect masters, fixing...\n"
              "[+] Fixed master for 'vvs1_vs0' -> 'vswitch1'\n"
              "[+] Successfully restored 1 veth pairs\n");
    // The expected calls are two rounds of the terse connection and device listings, then two
    // plain device listings, then a single ip call.
    EXPECT_EQ(waited_calls(),
              (sb::Argvs{{"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"},
                         {"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"},
                         {"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"},
                         {"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"},
                         {"nmcli", "device", "status"},
                         {"nmcli", "device", "status"},
                         {"ip", "link", "set", "vvs1_vs0", "master", "vswitch1"}}))
        << sb.dump();

    sb.clear_calls();
    auto settled = sb.run({"vswitch", "veth", "restore"});
    // Once the link is back, a third run finds nothing to repair.
    EXPECT_TRUE(settled.out.ends_with("[+] No veth pairs needed to be restored\n")) << settled;
    EXPECT_EQ(sb.argvs_of("ip"), sb::Argvs{});
    // The restore changes only the host.
    EXPECT_EQ(sb.read(kJoins), "{\"vswitch0\": [\"vswitch1\"]}");
    // The ledger is compared with the exact compact string written at the start.
    EXPECT_EQ(sb.read(kLedger), ledger);
}

// This fixture adds nothing to sb::SandboxTest.
class VswitchDeleteCli : public sb::SandboxTest {};

// "Hub" is the profile whose device is vswitch1, and vswitch1 is the master of both vswitch2 and
// vswitch3.
TEST_F(VswitchDeleteCli, AMasterJoinedToTwoBridgesTakesBothPairsWithIt) {
    // Every bridge and all four pair ends exist in sysfs before the delete.
    for (const char* dev : {"vswitch1", "vswitch2", "vswitch3", "vvs2_vs1", "vvs1_vs2", "vvs3_vs1", "vvs1_vs3"})
        sb.iface(dev);
    // The listing as the delete finds the host, then as its sweep finds it afterwards.
    sb.tool("nmcli")
        .on({"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
            {sb::ok("Hub:6f1c0a52-hub:bridge:vswitch1\neno2:u-eno2:802-3-ethernet:eno2\nLab:u-lab:bridge:vswitch2\n"
                    "Hub Uplink:u-up:802-3-ethernet:eth9\n"),
             sb::ok("Lab:u-lab:bridge:vswitch2\n")})
        .on({"-g", "connection.master", "connection", "show", "uuid", "u-eno2"}, sb::ok("6f1c0a52-hub\n"))
        .on({"-g", "connection.master", "connection", "show", "uuid", "u-up"}, sb::ok("vswitch1\n"))
        .on({"-t", "-f", "DEVICE,TYPE", "device", "status"},
            sb::ok("vswitch1:bridge\nvswitch2:bridge\nvswitch3:bridge\n"));
    // Deleting each vvs*_vs1 end also removes its peer.
    sb.tool("ip")
        .on({"link", "delete", "vvs2_vs1"}, sb::ok().removes("/sys/class/net/vvs2_vs1").removes("/sys/class/net/vvs1_vs2"))
        .on({"link", "delete", "vvs3_vs1"}, sb::ok().removes("/sys/class/net/vvs3_vs1").removes("/sys/class/net/vvs1_vs3"));
    // vswitch9 also lists vswitch3. That entry must survive the delete.
    sb.write(kJoins, "{\"vswitch1\": [\"vswitch2\", \"vswitch3\"], \"vswitch9\": [\"vswitch3\"]}");
    // The ledger tracks Hub, Lab and all four pair ends.
    sb.write(kLedger,
             "{\"vswitches\": [\"Hub\", \"Lab\"], \"vlan_bridges\": [], \"veth_pairs\": [\"vvs2_vs1\", \"vvs1_vs2\", "
             "\"vvs3_vs1\", \"vvs1_vs3\"], \"bonds\": [], \"created_at\": \"2026-12-10T10:00:00+00:00\"}");

    // The delete is requested by profile name. Pair cleanup then reports the device name vswitch1.
    auto r = sb.run({"vswitch", "delete", "--name", "Hub"});

    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    // Pairs are handled in the order the joins file lists them. The sweep's second listing shows
    // only Lab, so no stale connection is reported.
    EXPECT_EQ(r.out,
              "[+] Cleaning up veth pairs associated with bridge 'Hub'\n"
              "[+] Found connection: vswitch1 -> vswitch2 (master relationship)\n"
              "[+] Deleting veth pair: vswitch2 <-> vswitch1 (interfaces: vvs2_vs1 <-> vvs1_vs2)\n"
              "  - Successfully deleted veth pair: vvs2_vs1 <-> vvs1_vs2\n"
              "[+] Found connection: vswitch1 -> vswitch3 (master relationship)\n"
              "[+] Deleting veth pair: vswitch3 <-> vswitch1 (interfaces: vvs3_vs1 <-> vvs1_vs3)\n"
              "  - Successfully deleted veth pair: vvs3_vs1 <-> vvs1_vs3\n"
              "[+] Cleaned up 2 veth pairs associated with bridge 'vswitch1'\n"
              "[+] Cleaning up stale NetworkManager connections...\n"
              "[+] No stale connections found\n");
    // Kept are ip calls and any "connection delete" call, in recorded order.
    sb::Argvs changes;
    for (const auto& argv : sb.argvs())
        if (argv[0] == "ip" || (argv.size() > 2 && argv[1] == "connection" && argv[2] == "delete")) changes.push_back(argv);
    // The uplink goes once, as the port it is.
    EXPECT_EQ(changes, (sb::Argvs{{"nmcli", "connection", "delete", "uuid", "u-eno2"},
                                  {"nmcli", "connection", "delete", "uuid", "u-up"},
                                  {"nmcli", "connection", "delete", "veth-vswitch2-vswitch1"},
                                  {"nmcli", "connection", "delete", "veth-vswitch1-vswitch2"},
                                  {"ip", "link", "delete", "vvs2_vs1"},
                                  {"nmcli", "connection", "delete", "veth-vswitch3-vswitch1"},
                                  {"nmcli", "connection", "delete", "veth-vswitch1-vswitch3"},
                                  {"ip", "link", "delete", "vvs3_vs1"},
                                  {"nmcli", "connection", "delete", "uuid", "6f1c0a52-hub"}}))
        << sb.dump();
    // Each end's sysfs entry must be gone, including the peers that ip was never asked to delete.
    for (const char* veth : {"vvs2_vs1", "vvs1_vs2", "vvs3_vs1", "vvs1_vs3"})
        EXPECT_FALSE(sb.exists(std::string("/sys/class/net/") + veth)) << veth;
    // The master's own key is gone; vswitch3 stays joined to the other master.
    EXPECT_EQ(sb.read(kJoins), "{\n  \"vswitch9\": [\n    \"vswitch3\"\n  ]\n}");
    // The rewritten ledger is pretty-printed. Hub and all four veth names are removed, Lab and
    // created_at stay, and keys keep their order.
    EXPECT_EQ(sb.read(kLedger), "{\n  \"vswitches\": [\n    \"Lab\"\n  ],\n  \"vlan_bridges\": [],\n  \"veth_pairs\": [],\n"
                                "  \"bonds\": [],\n  \"created_at\": \"2026-12-10T10:00:00+00:00\"\n}");
}

}  // namespace

