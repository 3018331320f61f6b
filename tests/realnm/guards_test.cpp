// Uplinks `vswitch create` and `vswitch change` must not take, and names no kernel (or nmcli)
// takes, against a real NetworkManager: a NIC that another bridge or bond holds (the management
// NIC first of all) is refused before anything changes, a name no kernel takes likewise, and an
// add nmcli refuses is said with nmcli's own complaint, with nothing tracked or built on it. The
// controls show the changes that must still go through: to a free NIC and back, from a bond
// uplink to one of its own members, and `bond create` of free NICs.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "cmds/bridge/vswitch.hpp"
#include "realnm/realnm.hpp"

namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kRule =
    "a device name is 1 to 15 bytes, is not '.', '..', 'all', 'default' or 'bonding_masters', and holds no '/', "
    "':', '%', '*', white space or NUL";
const std::string kEth1Mac = "52:54:00:5e:00:01";
const std::string kZeroMac = "00:00:00:00:00:00";
constexpr const char* kControlFile = "/var/lib/quillmar/control-file";
constexpr const char* kLog = "/var/log/quillmar.log";

std::string taken(const std::string& nic, const std::string& bridge, const std::string& holder) {
    return "Error: Cannot add interface '" + nic + "' to bridge '" + bridge + "'. Already member of '" + holder +
           "'. Aborting.\n";
}

class Guards : public realnm::RealNmTest {
protected:
    void lay_baseline() {
        auto laid = realnm::lay_baseline(nm, {"eth1"});
        ASSERT_EQ(laid.status, 0) << laid << nm.diagnostics();
        ASSERT_TRUE(nm.wait_for([&] { return nm.active("Management Uplink") && nm.link_master("eth1") == "vswitch0"; }))
            << nm.diagnostics();
    }

    // The calls of a run that change the host: nmcli and ip calls other than listings and
    // questions, and virsh calls other than listings and dumps.
    static std::vector<realnm::Args> changes(const realnm::Result& r) {
        std::vector<realnm::Args> out;
        for (const auto& c : r.calls) {
            const auto& a = c.argv;
            auto has = [&](const char* word) { return std::find(a.begin(), a.end(), word) != a.end(); };
            if (c.program() == "nmcli" && !has("show")) out.push_back(a);
            if (c.program() == "ip" && !has("show")) out.push_back(a);
            if (c.program() == "virsh" && a.size() > 1 && !a[1].starts_with("list") && !a[1].ends_with("dumpxml") &&
                !a[1].ends_with("list"))
                out.push_back(a);
        }
        return out;
    }

    // Runs a command that must be refused before any change: status 0, exactly `err` on
    // standard error, no changing call, the same state files and ledger, and the host as before.
    realnm::Result refused(const realnm::Args& args, const std::string& err) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto before = nm.picture();
        const auto ledger = nm.ledger();
        const auto files = nm.list("/var/lib/quillmar");
        const auto log = nm.read(kLog);
        auto r = nm.run_quillmar(args);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, err) << r;
        EXPECT_THAT(changes(r), IsEmpty()) << r;
        EXPECT_EQ(nm.ledger(), ledger);
        EXPECT_EQ(nm.list("/var/lib/quillmar"), files);
        EXPECT_EQ(nm.read(kLog), log);
        EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());
        return r;
    }

    // A change that must go through, with nothing but `allowed` changed.
    realnm::Result changed(const realnm::Args& args, const realnm::Allowances& allowed, bool bonded = false) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto before = nm.picture();
        auto r = nm.run_quillmar(args);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_THAT(r.err, Not(HasSubstr("Cannot add interface"))) << r;
        if (!bonded) {
            EXPECT_EQ(r.err, "") << r;
        }
        EXPECT_THAT(r.refusals_except({realnm::kAbsentProfile, realnm::kNoBondOrVlanKernel}), IsEmpty()) << r;
        EXPECT_THAT(nm.bystanders_changed(before, allowed), IsEmpty());
        return r;
    }

    // vswitch0 comes up with eth1 on it and an address from the LAN's DHCP server.
    bool management_network_up() {
        return nm.wait_for(
            [&] {
                return nm.active("Management Network") && nm.link_master("eth1") == "vswitch0" &&
                       nm.ip({"-4", "addr", "show", "vswitch0"}).find("inet 192.0.2.") != std::string::npos;
            },
            45s);
    }

    std::string uuid_of(const std::string& name) { return nm.field(name, "connection.uuid").value_or(""); }
};

// The road that lost the management network: a second bridge asked to take the management NIC.
TEST_F(Guards, TheManagementNicIsRefusedAndTheManagementNetworkOutlivesAReboot) {
    lay_baseline();
    run_ok({"vswitch", "create", "--name", "Storage", "--uplink", "eth2"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "vswitch1"; })) << nm.diagnostics();

    auto r = refused({"vswitch", "change", "--name", "Storage", "--uplink", "eth1"},
                     taken("eth1", "Storage", "Management Network"));
    EXPECT_THAT(r.out, Not(HasSubstr("as direct bridge uplink"))) << r;
    EXPECT_EQ(nm.link_master("eth1"), "vswitch0");
    EXPECT_EQ(nm.field("Management Uplink", "connection.master"), "vswitch0");
    EXPECT_EQ(nm.field("Storage Uplink", "connection.interface-name"), "eth2");

    // The next boot: the baseline finds its uplink where it left it and keeps it.
    nm.simulate_reboot();
    auto boot = realnm::lay_baseline(nm, {"eth1"});
    ASSERT_EQ(boot.status, 0) << boot << nm.diagnostics();
    EXPECT_THAT(boot.out, Not(HasSubstr("Deleting stale baseline connection: Management Uplink"))) << boot;
    EXPECT_THAT(boot.out, HasSubstr("[+] Baseline configuration completed successfully\n")) << boot;
    run_ok({"vswitch", "veth", "restore"});
    EXPECT_TRUE(nm.profile("Management Uplink").has_value()) << nm.diagnostics();
    EXPECT_EQ(nm.field("Management Uplink", "connection.interface-name"), "eth1");
    EXPECT_TRUE(management_network_up()) << nm.diagnostics();
    EXPECT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "vswitch1"; })) << nm.diagnostics();
}

// A NIC that is another bridge's uplink, or a port of an administrator's bridge, is refused to
// a new bridge, to a bond uplink of a new bridge, and to an existing bridge.
TEST_F(Guards, ANicAnotherBridgeHoldsIsRefused) {
    run_ok({"vswitch", "create", "--name", "Storage", "--uplink", "eth2"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "vswitch1"; })) << nm.diagnostics();

    refused({"vswitch", "create", "--name", "Thief", "--uplink", "eth2"}, taken("eth2", "Thief", "Storage"));
    // As a bond member, after a free one.
    refused({"vswitch", "create", "--name", "Thief", "--uplink", "eth3,eth2"}, taken("eth2", "Thief", "Storage"));
    EXPECT_FALSE(nm.profile("Thief").has_value()) << nm.diagnostics();
    EXPECT_FALSE(nm.profile("Thief Uplink").has_value()) << nm.diagnostics();
    EXPECT_FALSE(nm.link_exists("vswitch2"));
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({"Storage"}));
    EXPECT_EQ(nm.field("Storage Uplink", "connection.master"), "vswitch1");
    EXPECT_EQ(nm.link_master("eth2"), "vswitch1");

    // An administrator's bridge with a port on eth3 that names it by its profile's UUID.
    nm.nmcli({"connection", "add", "type", "bridge", "con-name", "br-lab", "ifname", "br-lab", "ipv4.method",
              "disabled", "ipv6.method", "ignore"});
    nm.nmcli({"connection", "add", "type", "ethernet", "con-name", "br-lab port", "ifname", "eth3", "master",
              uuid_of("br-lab"), "slave-type", "bridge"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth3") == "br-lab"; })) << nm.diagnostics();
    refused({"vswitch", "change", "--name", "Storage", "--uplink", "eth3"}, taken("eth3", "Storage", "br-lab"));
    EXPECT_EQ(nm.link_master("eth3"), "br-lab");

    // Taken down by hand, the port's profile still claims eth3 at the next boot.
    nm.nmcli({"connection", "down", "br-lab port"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth3") == ""; })) << nm.diagnostics();
    refused({"vswitch", "change", "--name", "Storage", "--uplink", "eth3"}, taken("eth3", "Storage", "br-lab"));
    EXPECT_EQ(nm.field("Storage Uplink", "connection.interface-name"), "eth2");
}

TEST_F(Guards, NamesNoKernelTakesAreRefusedBeforeAnyChange) {
    run_ok({"vswitch", "create", "--name", "Storage", "--uplink", "none"});
    // The command, its --name and --uplink, and the name refused: an uplink piece ("interface")
    // or the bridge's own device name ("device").
    struct Row {
        std::string verb, name, uplink, kind, bad;
    };
    const std::vector<Row> rows{
        {"create", "LongUp", "averyveryverylongifname0", "interface", "averyveryverylongifname0"},
        {"create", "Pair", "eth2,eth 3", "interface", "eth 3"},
        {"change", "Storage", "averyveryverylongifname0", "interface", "averyveryverylongifname0"},
        {"create", "vswitch1234567890123", "none", "device", "vswitch1234567890123"},
        {"create", "vswitch7 x", "none", "device", "vswitch7 x"},
        {"create", "vswitch7:1", "eth2", "device", "vswitch7:1"},
    };
    for (const auto& row : rows)
        refused({"vswitch", row.verb, "--name", row.name, "--uplink", row.uplink},
                "[-] Invalid " + row.kind + " name '" + row.bad + "': " + std::string(kRule) + "\n");
    for (const char* name : {"LongUp", "LongUp Uplink", "Pair", "vswitch1234567890123", "vswitch7 x", "vswitch7:1"})
        EXPECT_FALSE(nm.profile(name).has_value()) << name << nm.diagnostics();
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({"Storage"}));
}

// NetworkManager keeps a profile in a file named after it, written through a temporary file
// whose name is 7 bytes longer than "<name>.nmconnection": a name of 236 bytes makes that 256
// bytes, one more than a file name may have, and nmcli refuses the add ("File name too long").
// A name of 232 bytes fits the bridge's file but not its uplink's ("<name> Uplink").
TEST_F(Guards, AnAddNmcliRefusesIsSaidAndOnlyAMadeBridgeIsTracked) {
    // The output of the add that was refused, as nmcli wrote it.
    auto refusal = [](const realnm::Result& r) {
        auto refused = r.refusals({"File name too long"});
        return refused.size() == 1 ? std::string(refused[0].err) : std::string("(not one refusal) ");
    };
    auto trimmed = [](std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    };

    const std::string bridge(236, 'B');
    auto before = nm.picture();
    auto r = nm.run_quillmar({"vswitch", "create", "--name", bridge, "--uplink", "eth2"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "[-] Failed to create bridge '" + bridge + "': " + trimmed(refusal(r)) + "\n") << r;
    EXPECT_THAT(r.err, HasSubstr("File name too long")) << r;
    // No ledger entry, no uplink, no MAC pin.
    EXPECT_EQ(nm.ledger(), std::nullopt);
    EXPECT_FALSE(nm.exists("/var/lib/quillmar/vswitch1_original_mac"));
    EXPECT_THAT(r.argvs_of("ip"), Not(testing::Contains(testing::Contains("set")))) << r;
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());

    const std::string name(232, 'L');
    before = nm.picture();
    r = nm.run_quillmar({"vswitch", "create", "--name", name, "--uplink", "eth2"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "[-] Failed to create uplink '" + name + " Uplink': " + trimmed(refusal(r)) + "\n") << r;
    // The change stops at the refused add.
    ASSERT_FALSE(r.calls.empty());
    EXPECT_THAT(r.calls.back().argv, testing::Contains(name + " Uplink")) << r;
    EXPECT_THAT(r.refusals_except({realnm::kAbsentProfile, {"File name too long"}}), IsEmpty()) << r;
    // The bridge, which was made, is tracked; eth2 stays free.
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({name}));
    EXPECT_EQ(nm.field(name, "connection.interface-name"), "vswitch1");
    EXPECT_FALSE(nm.profile(name + " Uplink").has_value());
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {name}, .changed_links = {"vswitch1"}}), IsEmpty());
    EXPECT_EQ(nm.link_master("eth2"), "");
}

// nmcli reads the interface name "*" as "any interface": the uplink profile made so has no
// interface name, and NetworkManager activates it on a free NIC of its own choosing (here eth3,
// which nobody named), out of reach of the check for NICs another bridge holds. It is refused
// like the names no kernel takes.
TEST_F(Guards, AnUplinkNamedStarIsRefusedBeforeAnythingIsMade) {
    const auto before = nm.picture();
    auto r = nm.run_quillmar({"vswitch", "create", "--name", "Star", "--uplink", "*"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_THAT(r.err, StartsWith("[-] Invalid interface name '*': ")) << r;
    EXPECT_THAT(changes(r), IsEmpty()) << r;
    EXPECT_FALSE(nm.profile("Star Uplink").has_value()) << nm.diagnostics();
    EXPECT_FALSE(nm.profile("Star").has_value()) << nm.diagnostics();
    EXPECT_EQ(nm.ledger(), std::nullopt);
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());
}

// nmcli names a profile added with an empty con-name after its type and device
// ("bridge-vswitch1"): the ledger must not hold a name no profile carries while the profile
// that was made goes untracked.
TEST_F(Guards, AnEmptyNameLeavesNoBridgeOutsideTheLedger) {
    auto r = nm.run_quillmar({"vswitch", "create", "--name", "", "--uplink", "none"});
    EXPECT_EQ(r.status, 0) << r;
    std::vector<std::string> bridges;
    for (const auto& p : nm.profiles())
        if (p.type == "bridge") bridges.push_back(p.name);
    if (bridges.empty()) {
        EXPECT_EQ(nm.ledger(), std::nullopt) << r;
        EXPECT_NE(r.err, "") << r;
    } else {
        EXPECT_EQ(nm.ledger(), realnm::ledger_json(bridges)) << r << nm.diagnostics();
    }
}

// Controls: a change to a free NIC and back, to a bond and back to one of its members, and
// `bond create` once its NICs are free.
TEST_F(Guards, ChangesThatTakeNoHeldNicGoThrough) {
    lay_baseline();
    run_ok({"vswitch", "create", "--name", "Storage", "--uplink", "eth2"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "vswitch1"; })) << nm.diagnostics();
    const realnm::Allowances storage{.changed_profiles = {"Storage", "Storage Uplink"},
                                     .changed_links = {"vswitch1", "eth2", "eth3"}};

    auto r = changed({"vswitch", "change", "--name", "Storage", "--uplink", "eth3"}, storage);
    EXPECT_THAT(r.out, HasSubstr("[+] Configuring 'eth3' as direct bridge uplink\n")) << r;
    EXPECT_TRUE(nm.wait_for([&] { return nm.link_master("eth3") == "vswitch1" && nm.link_master("eth2") == ""; }))
        << nm.diagnostics();
    r = changed({"vswitch", "change", "--name", "Storage", "--uplink", "eth2"}, storage);
    EXPECT_THAT(r.out, HasSubstr("[+] Configuring 'eth2' as direct bridge uplink\n")) << r;
    EXPECT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "vswitch1" && nm.link_master("eth3") == ""; }))
        << nm.diagnostics();

    // A bond of the uplink and a free NIC (profiles only: this kernel has no bonding), then
    // back to one of the bond's own members.
    const realnm::Allowances bond{.changed_profiles = {"Storage", "Storage Uplink", "eth2", "eth3"},
                                  .changed_links = {"vswitch1", "eth2", "eth3", "bond0"}};
    r = changed({"vswitch", "change", "--name", "Storage", "--uplink", "eth2,eth3"}, bond, true);
    EXPECT_THAT(r.out, HasSubstr("[+] Creating bond0 with: eth2,eth3\n")) << r;
    EXPECT_EQ(nm.field("Storage Uplink", "connection.type"), "bond");
    EXPECT_EQ(nm.field("Storage Uplink", "connection.master"), "vswitch1");
    EXPECT_EQ(nm.field("eth2", "connection.master"), "bond0");
    r = changed({"vswitch", "change", "--name", "Storage", "--uplink", "eth2"}, bond);
    EXPECT_THAT(r.out, HasSubstr("[+] Changing from bond 'Storage Uplink' to single interface 'eth2'\n")) << r;
    EXPECT_EQ(nm.field("Storage Uplink", "connection.type"), "802-3-ethernet");
    EXPECT_EQ(nm.field("Storage Uplink", "connection.interface-name"), "eth2");
    EXPECT_FALSE(nm.profile("eth2").has_value()) << nm.diagnostics();
    EXPECT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "vswitch1"; })) << nm.diagnostics();
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({"Management Network", "Management Uplink", "Storage"}, {},
                                               {"veth0", "veth1"}));

    // A bond is refused eth2 while Storage holds it, and made once Storage lets it go.
    const auto held = nm.picture();
    r = nm.run_quillmar({"bond", "create", "--members", "eth2,eth3"});
    EXPECT_THAT(r.err, StartsWith("Error: Cannot add interface 'eth2' to bond. Already member of ")) << r;
    EXPECT_FALSE(nm.profile("bond0").has_value()) << nm.diagnostics();
    EXPECT_THAT(nm.bystanders_changed(held), IsEmpty());
    changed({"vswitch", "change", "--name", "Storage", "--uplink", "none"}, storage);
    r = changed({"bond", "create", "--members", "eth2,eth3"},
                {.changed_profiles = {"bond0", "eth2", "eth3"}, .changed_links = {"bond0", "eth2", "eth3"}}, true);
    EXPECT_THAT(r.out, HasSubstr("Adding 'eth3' as member to 'bond0'\n")) << r;
    EXPECT_EQ(r.err, "Failed to activate bond 'bond0'\n") << r;  // the kernel has no bonding
    EXPECT_EQ(nm.field("eth2", "connection.master"), "bond0");
    EXPECT_EQ(nm.field("eth3", "connection.master"), "bond0");
}

// The management bridge to a bond of its NIC and a free one, and back to its first NIC: the
// control file is made on the way out and kept on the way back. The way back runs in-process,
// where eth1 is the appliance's first physical interface (the built program finds none here).
TEST_F(Guards, TheManagementBridgeGoesFromABondBackToItsFirstNic) {
    lay_baseline();
    EXPECT_FALSE(nm.exists(kControlFile));

    auto r = changed({"vswitch", "change", "--name", "Management Network", "--uplink", "eth1,eth2"},
                     {.changed_profiles = {"Management Network", "Management Uplink", "eth1", "eth2"},
                      .changed_links = {"vswitch0", "eth1", "eth2", "bond0"}},
                     true);
    EXPECT_THAT(r.out, HasSubstr("[+] Creating bond0 with: eth1,eth2\n")) << r;
    EXPECT_THAT(r.out, HasSubstr("[+] Control file created: quillmar is managing network configuration\n")) << r;
    EXPECT_EQ(nm.read(kControlFile), "");
    auto log = nm.read(kLog).value_or("");
    EXPECT_THAT(log, HasSubstr("[INFO] Control file created: quillmar is managing network configuration\n"));
    EXPECT_THAT(log, HasSubstr("[INFO] vswitch0 change: uplink changed to [\"eth1\", \"eth2\"]\n"));
    EXPECT_EQ(nm.field("Management Uplink", "connection.type"), "bond");
    // The bond never comes up here, so the bridge has no port and the kernel shows its MAC as
    // all zeros: no address to keep as the bridge's own and give it back later.
    EXPECT_NE(nm.read("/var/lib/quillmar/vswitch0_original_mac"), kZeroMac) << r;

    const auto before = nm.picture();
    realnm::InProcess host(nm, realnm::InProcess::Files::World);
    host.physical_nic("eth1", "0000:01:00.0");
    ASSERT_TRUE(qm::configure_bridge_uplink(host.ctx(), "Management Network", "eth1", false)) << host.out();
    EXPECT_EQ(host.err(), "") << host.out();
    EXPECT_THAT(host.out(), HasSubstr("[+] Changing from bond 'Management Uplink' to single interface 'eth1'\n"))
        << host.out();
    EXPECT_THAT(host.out(), Not(HasSubstr("Control file created"))) << host.out();
    EXPECT_EQ(nm.read(kControlFile), "");
    // Its one log line: the time, then the text.
    const auto now = nm.read(kLog).value_or("");
    ASSERT_THAT(now, StartsWith(log));
    const std::string added = now.substr(log.size());
    EXPECT_THAT(added, testing::EndsWith(" [INFO] vswitch0 change: returning to baseline uplink eth1 (keeping control "
                                        "file)\n"));
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_THAT(host.calls().refusals_except({realnm::kAbsentProfile}), IsEmpty()) << host.calls();
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Management Network", "Management Uplink", "eth1",
                                                                    "eth2"},
                                               .changed_links = {"vswitch0", "eth1", "eth2", "bond0"}}),
                IsEmpty());
    EXPECT_EQ(nm.field("Management Uplink", "connection.interface-name"), "eth1");
    EXPECT_TRUE(management_network_up()) << nm.diagnostics() << host.out();
    EXPECT_EQ(nm.link_mac("vswitch0"), kEth1Mac) << host.out();
}

}  // namespace
