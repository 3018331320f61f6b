// Veth joins between bridges against a real NetworkManager and kernel: `vswitch connect`,
// `vswitch veth restore`, `vswitch disconnect`, and `vswitch delete` of a bridge that has
// joins in both roles. The pairs are made with `ip` alone; what counts is the live links and
// their masters, the topology file, the ledger and the veth units.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/realnm.hpp"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// Topology file: a JSON object from each master bridge's device to the devices joined to it. After
// Dmz (vswitch2) is connected to Lab (vswitch1) it reads {"vswitch1": ["vswitch2"]}, in two-space
// indentation.
constexpr const char* kJoins = "/var/lib/quillmar/bridge_connections.json";
// List of master devices. Connecting bridges alone does not create it; `vswitch set-master` writes
// it, and it stays after the bridge it names is deleted.
constexpr const char* kMasters = "/var/lib/quillmar/master_bridges.json";

// Both tests check the host through nm (kernel links, NetworkManager profiles, files on the host)
// rather than trusting the tool's own output alone.
class Veth : public realnm::RealNmTest {
protected:
    // Makes a bridge with no uplink and requires a clean run: exit 0, empty standard error, no
    // refused nmcli call. ASSERT_ in a void helper returns only from the helper, so the calling
    // test carries on after a failure here.
    void create(const std::string& name) {
        auto r = nm.run_quillmar({"vswitch", "create", "--name", name, "--uplink", "none"});
        ASSERT_EQ(r.status, 0) << r;
        ASSERT_EQ(r.err, "") << r;
        EXPECT_THAT(r.refusals(), IsEmpty()) << r;
    }

    // `end` is a live veth whose peer is `peer`, up, and a port of `master`, as the kernel says.
    void expect_end(const std::string& end, const std::string& peer, const std::string& master) {
        // Both ends of a pair go through this helper, so each failure is tagged with the end it
        // concerns.
        SCOPED_TRACE(end);
        EXPECT_EQ(nm.link_master(end), master) << nm.diagnostics();
        // `ip -d` adds the link kind and the port's bridge details. The header "end@peer: <"
        // proves the peer, e.g. "vvs2_vs1@vvs1_vs2: <"; the flags must include UP and LOWER_UP,
        // and the "veth" kind line and "bridge_slave" must both appear.
        auto details = nm.exec({"ip", "-d", "link", "show", end});
        ASSERT_EQ(details.status, 0) << details;
        EXPECT_THAT(details.out, HasSubstr(end + "@" + peer + ": <")) << details.out;
        EXPECT_THAT(details.out, HasSubstr(",UP,LOWER_UP> ")) << details.out;
        EXPECT_THAT(details.out, HasSubstr(" master " + master + " ")) << details.out;
        EXPECT_THAT(details.out, HasSubstr("\n    veth")) << details.out;
        EXPECT_THAT(details.out, HasSubstr("bridge_slave")) << details.out;
    }
    // Waits for each name in turn, so a pair removed through one end is checked under both names.
    void expect_gone(const std::vector<std::string>& ends) {
        for (const auto& end : ends)
            EXPECT_TRUE(nm.wait_for([&] { return !nm.link_exists(end); })) << end << nm.diagnostics();
    }
    // The ports the kernel has on `bridge`.
    std::string ports_of(const std::string& bridge) { return nm.ip({"-o", "link", "show", "master", bridge}); }

    // Every nmcli refusal of `r` is one of `expected`: the profiles named after a join exist
    // only after a backup restore, so their deletion and activation are refused here.
    void expect_only_refused(const realnm::Result& r, const std::vector<realnm::Args>& expected) {
        // A refusal passes only if its argv was foreseen and nmcli called the profile unknown; a
        // foreseen call refused for another reason still fails.
        for (const auto& c : r.refusals()) {
            EXPECT_THAT(expected, testing::Contains(c.argv)) << c;
            EXPECT_THAT(c.err, HasSubstr("unknown connection")) << c;
        }
        // No `ip` call may be refused at all.
        EXPECT_THAT(r.refusals({}, "ip"), IsEmpty()) << r;
    }
};

// Bridge devices are numbered in creation order. An end is named after the bridge holding it and
// the bridge it faces, so vvs2_vs1 sits on vswitch2 and its peer vvs1_vs2 on vswitch1.
TEST_F(Veth, ConnectRestoreAndDisconnectTwoIsolatedBridges) {
    create("Lab");  // vswitch1
    create("Dmz");  // vswitch2

    auto connected = run_ok({"vswitch", "connect", "--bridge", "Dmz", "--to", "Lab"});
    // The pair is created first, then the joined bridge's end is attached, then the master's end.
    EXPECT_THAT(connected.out, StartsWith("[+] Connecting bridge 'Dmz' to master 'Lab'\n"
                                          "[+] Allowing kernel to process veth pair creation...\n"
                                          "[+] Successfully added veth 'vvs2_vs1' to bridge 'vswitch2'\n"
                                          "[+] Allowing kernel to process first bridge attachment...\n"
                                          "[+] Successfully added veth 'vvs1_vs2' to master bridge 'vswitch1'\n"))
        << connected;
    // Only the first five lines and the last are pinned; whatever comes between them may vary.
    EXPECT_THAT(connected.out,
                EndsWith("[+] Successfully connected bridge 'Dmz' to master 'Lab' with persistent veth pairs\n"));
    EXPECT_THAT(connected.refusals(), IsEmpty()) << connected;
    // The join needs no refused call from nmcli or from ip.
    EXPECT_THAT(connected.refusals({}, "ip"), IsEmpty()) << connected;
    expect_end("vvs2_vs1", "vvs1_vs2", "vswitch2");
    expect_end("vvs1_vs2", "vvs2_vs1", "vswitch1");
    EXPECT_EQ(nm.read(kJoins), "{\n  \"vswitch1\": [\n    \"vswitch2\"\n  ]\n}");
    // Joining does not make Lab a master; only set-master writes this file, as the second test
    // shows.
    EXPECT_FALSE(nm.exists(kMasters));
    // The third argument lists the veth ends, now tracked beside the two bridges.
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({"Lab", "Dmz"}, {}, {"vvs2_vs1", "vvs1_vs2"}));
    // The first join installs the units that bring the pairs back after a reboot.
    for (const std::string unit : {"quillmar-veth-restore.service", "quillmar-veth-check.service"})
        EXPECT_THAT(nm.read("/etc/systemd/system/" + unit).value_or(""),
                    HasSubstr("\nExecStart=/usr/sbin/quillmar vswitch veth restore\n"))
            << unit;
    // The check timer fires three minutes after each activation of its unit.
    EXPECT_THAT(nm.read("/etc/systemd/system/quillmar-veth-check.timer").value_or(""),
                HasSubstr("\nOnUnitActiveSec=3min\n"));
    // A superset match: the join may make other systemctl calls, but these three must be among
    // them.
    EXPECT_THAT(connected.argvs_of("systemctl"),
                testing::IsSupersetOf(std::vector<realnm::Args>{{"systemctl", "enable", "quillmar-veth-restore"},
                                                                {"systemctl", "enable", "quillmar-veth-check.timer"},
                                                                {"systemctl", "start", "quillmar-veth-check.timer"}}));
    // The bridges stay up under their own profiles.
    EXPECT_TRUE(nm.active("Lab"));
    EXPECT_TRUE(nm.active("Dmz"));
    // Snapshots kept to prove that the later restore leaves the topology file and the ledger as
    // they were.
    const auto joins = nm.read(kJoins);
    const auto ledger = nm.ledger();

    // The two ends and NetworkManager's in-memory profiles of them.
    const std::vector<std::string> pair{"vvs2_vs1", "vvs1_vs2"};
    // NetworkManager keeps in-memory profiles under the ends' names, so both the profiles and the
    // links of the pair may change when the pair is remade or removed.
    const realnm::Allowances the_pair{.changed_profiles = pair, .changed_links = pair};

    // One end taken off its master by hand: only that end is put back.
    nm.ip({"link", "set", "vvs1_vs2", "nomaster"});
    // Waits until the kernel shows no master, so the snapshot below does not catch the end
    // mid-change.
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("vvs1_vs2") == ""; }));
    auto before = nm.picture();
    auto fixed = run_ok({"vswitch", "veth", "restore"});
    EXPECT_EQ(fixed.out,
              "[+] Restoring veth pairs from stored bridge connections...\n"
              "[+] Restoring veth pair between 'vswitch2' and 'vswitch1'\n"
              "[+] Veth pair 'vvs2_vs1' <-> 'vvs1_vs2' exists but has incorrect masters, fixing...\n"
              "[+] Fixed master for 'vvs1_vs2' -> 'vswitch1'\n"
              "[+] Successfully restored 1 veth pairs\n")
        << fixed;
    // Exactly one ip call: the restore keeps the pair and the correct end, and re-attaches only
    // the end that was detached.
    EXPECT_EQ(fixed.argvs_of("ip"),
              (std::vector<realnm::Args>{{"ip", "link", "set", "vvs1_vs2", "master", "vswitch1"}}));
    EXPECT_THAT(fixed.refusals(), IsEmpty()) << fixed;
    expect_end("vvs2_vs1", "vvs1_vs2", "vswitch2");
    expect_end("vvs1_vs2", "vvs2_vs1", "vswitch1");
    // Only the re-attached end may differ from the snapshot.
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"vvs1_vs2"}, .changed_links = {"vvs1_vs2"}}),
                IsEmpty());

    // The pair deleted by hand (one end takes its peer): made again, with both masters.
    nm.ip({"link", "delete", "vvs2_vs1"});
    // Both names are awaited because deleting one end also removes its peer.
    expect_gone({"vvs2_vs1", "vvs1_vs2"});
    before = nm.picture();
    auto restored = run_ok({"vswitch", "veth", "restore"});
    EXPECT_EQ(restored.out,
              "[+] Restoring veth pairs from stored bridge connections...\n"
              "[+] Restoring veth pair between 'vswitch2' and 'vswitch1'\n"
              "[+] Successfully added veth 'vvs2_vs1' to bridge 'vswitch2'\n"
              "[+] Successfully added veth 'vvs1_vs2' to master bridge 'vswitch1'\n"
              "[+] Successfully restored veth pair 'vvs2_vs1' <-> 'vvs1_vs2'\n"
              "[+] Successfully restored 1 veth pairs\n")
        << restored;
    // The order is: create the pair, set both masters, and only then bring both ends up.
    EXPECT_EQ(restored.argvs_of("ip"),
              (std::vector<realnm::Args>{
                  {"ip", "link", "add", "vvs2_vs1", "type", "veth", "peer", "name", "vvs1_vs2"},
                  {"ip", "link", "set", "vvs2_vs1", "master", "vswitch2"},
                  {"ip", "link", "set", "vvs1_vs2", "master", "vswitch1"},
                  {"ip", "link", "set", "vvs2_vs1", "up"},
                  {"ip", "link", "set", "vvs1_vs2", "up"},
              }));
    // The restore tries to activate the veth-<bridge>-<peer> profiles. Without an earlier backup
    // restore neither exists, so both are refused as unknown.
    expect_only_refused(restored, {{"nmcli", "connection", "up", "veth-vswitch2-vswitch1"},
                                   {"nmcli", "connection", "up", "veth-vswitch1-vswitch2"}});
    expect_end("vvs2_vs1", "vvs1_vs2", "vswitch2");
    expect_end("vvs1_vs2", "vvs2_vs1", "vswitch1");
    // The restore changes the host only.
    EXPECT_EQ(nm.read(kJoins), joins);
    EXPECT_EQ(nm.ledger(), ledger);
    EXPECT_THAT(nm.bystanders_changed(before, the_pair), IsEmpty());

    before = nm.picture();
    // A third run with the pair intact must skip it and make no ip call.
    auto steady = run_ok({"vswitch", "veth", "restore"});
    EXPECT_THAT(steady.out, EndsWith("[+] Veth pair 'vvs2_vs1' <-> 'vvs1_vs2' already exists with correct masters, "
                                     "skipping\n[+] No veth pairs needed to be restored\n"))
        << steady;
    EXPECT_THAT(steady.argvs_of("ip"), IsEmpty()) << steady;
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());

    before = nm.picture();
    auto disconnected = run_ok({"vswitch", "disconnect", "--bridge", "Dmz", "--from", "Lab"});
    EXPECT_EQ(disconnected.out,
              "[+] Disconnecting bridge 'Dmz' from master 'Lab'\n"
              "[+] Successfully disconnected bridge 'Dmz' from master 'Lab'\n")
        << disconnected;
    // A single delete of the joined bridge's end removes both ends.
    EXPECT_EQ(disconnected.argvs_of("ip"), (std::vector<realnm::Args>{{"ip", "link", "delete", "vvs2_vs1"}}));
    expect_only_refused(disconnected, {{"nmcli", "connection", "delete", "veth-vswitch2-vswitch1"},
                                       {"nmcli", "connection", "delete", "veth-vswitch1-vswitch2"}});
    expect_gone({"vvs2_vs1", "vvs1_vs2"});
    EXPECT_EQ(ports_of("vswitch1"), "");
    EXPECT_EQ(ports_of("vswitch2"), "");
    EXPECT_THAT(nm.bystanders_changed(before, the_pair), IsEmpty());
    // The master's key goes with its last join, leaving an empty object.
    EXPECT_EQ(nm.read(kJoins), "{}");
    // The ends drop out of the ledger, while both bridges stay tracked and active.
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({"Lab", "Dmz"}));
    EXPECT_TRUE(nm.active("Lab"));
    EXPECT_TRUE(nm.active("Dmz"));
    // The units stay for the next join.
    EXPECT_TRUE(nm.exists("/etc/systemd/system/quillmar-veth-restore.service"));

    before = nm.picture();
    // With no joins recorded, the restore stops at the empty topology and changes nothing.
    auto nothing = run_ok({"vswitch", "veth", "restore"});
    EXPECT_EQ(nothing.out,
              "[+] Restoring veth pairs from stored bridge connections...\n"
              "[+] No bridge connections found to restore\n")
        << nothing;
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());
}

TEST_F(Veth, DeletingABridgeTakesItsJoinsInBothRoles) {
    // Core is a master of two joins and is itself joined to Edge, so deleting it covers both
    // roles.
    create("Core");  // vswitch1: master of Dmz and Lab, itself joined to Edge
    create("Dmz");   // vswitch2
    create("Lab");   // vswitch3
    create("Edge");  // vswitch4
    run_ok({"vswitch", "connect", "--bridge", "Dmz", "--to", "Core"});
    // The master is named here by its device rather than its profile name, and the join lands on
    // the same bridge as one named by profile.
    run_ok({"vswitch", "connect", "--bridge", "Lab", "--to", "vswitch1"});
    run_ok({"vswitch", "connect", "--bridge", "Core", "--to", "Edge"});
    // Set after the joins; this is what writes kMasters.
    run_ok({"vswitch", "set-master", "--name", "Core"});
    expect_end("vvs2_vs1", "vvs1_vs2", "vswitch2");
    expect_end("vvs1_vs2", "vvs2_vs1", "vswitch1");
    expect_end("vvs3_vs1", "vvs1_vs3", "vswitch3");
    expect_end("vvs1_vs3", "vvs3_vs1", "vswitch1");
    // In the Edge join Core is the joined side, so its end vvs1_vs4 is still named after the
    // bridge holding it.
    expect_end("vvs1_vs4", "vvs4_vs1", "vswitch1");
    expect_end("vvs4_vs1", "vvs1_vs4", "vswitch4");
    auto joins = nm.read(kJoins).value_or("");
    // Under a master key, joined devices are listed in the order they were connected; Core appears
    // under Edge's key.
    EXPECT_THAT(joins, HasSubstr("\"vswitch1\": [\n    \"vswitch2\",\n    \"vswitch3\"\n  ]"));
    EXPECT_THAT(joins, HasSubstr("\"vswitch4\": [\n    \"vswitch1\"\n  ]"));
    EXPECT_EQ(nm.read(kMasters), "[\n  \"vswitch1\"\n]");
    EXPECT_EQ(nm.ledger(),
              realnm::ledger_json({"Core", "Dmz", "Lab", "Edge"}, {},
                                  {"vvs2_vs1", "vvs1_vs2", "vvs3_vs1", "vvs1_vs3", "vvs1_vs4", "vvs4_vs1"}));

    // Read before the delete, since the profile is then deleted by its UUID.
    const std::string core_uuid = nm.profile("Core").value_or(realnm::Profile{}).uuid;
    const auto before = nm.picture();
    auto deleted = run_ok({"vswitch", "delete", "--name", "Core"});
    EXPECT_THAT(deleted.out, StartsWith("[+] Cleaning up veth pairs associated with bridge 'Core'\n")) << deleted;
    // Each block is matched whole, so a join's three lines must appear together, but the joins may
    // appear in any order. The pair line names the joined bridge first, whichever side Core is on.
    for (const std::string line : {
             "[+] Found connection: vswitch1 -> vswitch2 (master relationship)\n"
             "[+] Deleting veth pair: vswitch2 <-> vswitch1 (interfaces: vvs2_vs1 <-> vvs1_vs2)\n"
             "  - Successfully deleted veth pair: vvs2_vs1 <-> vvs1_vs2\n",
             "[+] Found connection: vswitch1 -> vswitch3 (master relationship)\n"
             "[+] Deleting veth pair: vswitch3 <-> vswitch1 (interfaces: vvs3_vs1 <-> vvs1_vs3)\n"
             "  - Successfully deleted veth pair: vvs3_vs1 <-> vvs1_vs3\n",
             "[+] Found connection: vswitch1 -> vswitch4 (connected to master)\n"
             "[+] Deleting veth pair: vswitch1 <-> vswitch4 (interfaces: vvs1_vs4 <-> vvs4_vs1)\n"
             "  - Successfully deleted veth pair: vvs1_vs4 <-> vvs4_vs1\n",
         })
        EXPECT_THAT(deleted.out, HasSubstr(line)) << deleted;
    // The count covers all three joins from both roles, and the summary names the bridge by its
    // device.
    EXPECT_THAT(deleted.out, EndsWith("[+] Cleaned up 3 veth pairs associated with bridge 'vswitch1'\n"
                                      "[+] Cleaning up stale NetworkManager connections...\n"
                                      "[+] No stale connections found\n"))
        << deleted;
    EXPECT_THAT(deleted.argvs_of("nmcli"),
                testing::Contains(realnm::Args{"nmcli", "connection", "delete", "uuid", core_uuid}));
    // Refused: the profiles named after the joins. The uplink profile this bridge never had is
    // not asked for.
    EXPECT_THAT(deleted.argvs_of("nmcli"),
                testing::Not(testing::Contains(realnm::Args{"nmcli", "connection", "delete", "Core Uplink"})));
    // For each join, both veth-<a>-<b> orders are tried; all six are expected to be refused as
    // unknown.
    std::vector<realnm::Args> absent;
    for (const std::string join : {"vswitch2-vswitch1", "vswitch1-vswitch2", "vswitch3-vswitch1", "vswitch1-vswitch3",
                                   "vswitch1-vswitch4", "vswitch4-vswitch1"})
        absent.push_back({"nmcli", "connection", "delete", "veth-" + join});
    expect_only_refused(deleted, absent);
    EXPECT_THAT(deleted.device_as_profile(), IsEmpty()) << deleted;
    EXPECT_THAT(deleted.invalid_fields(), IsEmpty()) << deleted;

    // vswitch1 itself goes together with Core's profile.
    expect_gone({"vvs2_vs1", "vvs1_vs2", "vvs3_vs1", "vvs1_vs3", "vvs1_vs4", "vvs4_vs1", "vswitch1"});
    EXPECT_FALSE(nm.profile("Core").has_value()) << nm.diagnostics();
    // The surviving bridges stay active even though each lost a port.
    for (const char* name : {"Dmz", "Lab", "Edge"}) EXPECT_TRUE(nm.active(name)) << name << nm.diagnostics();
    const std::vector<std::string> ends{"vvs2_vs1", "vvs1_vs2", "vvs3_vs1", "vvs1_vs3", "vvs1_vs4", "vvs4_vs1"};
    std::vector<std::string> profiles = ends, links = ends;
    profiles.push_back("Core");
    links.push_back("vswitch1");
    // Allowed changes: the six ends as profiles and links, plus Core's profile and the vswitch1
    // link.
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = profiles, .changed_links = links}), IsEmpty());
    // No surviving bridge keeps any port from the deleted joins.
    for (const char* bridge : {"vswitch2", "vswitch3", "vswitch4"}) EXPECT_EQ(ports_of(bridge), "") << bridge;
    EXPECT_EQ(nm.read(kJoins), "{}");
    // Only the three surviving bridges remain tracked; every end is gone from the ledger.
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({"Dmz", "Lab", "Edge"}));
    // Being a master is recorded apart from the bridge, and outlives it.
    EXPECT_EQ(nm.read(kMasters), "[\n  \"vswitch1\"\n]");
}

}  // namespace
