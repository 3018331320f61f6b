// The removals of a virtual switch take its own ports only. NetworkManager resolves a port's
// master as an interface name or as a profile's UUID, never as a profile's name: an
// administrator's bridge "Lab net" on interface `lab` keeps its ports when the program removes
// its vswitch named "lab"; and a port that names the vswitch's interface stays while another
// bridge profile, made by hand for that interface, outlives the removal.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

enum class Removal { VswitchDelete, SmartCleanup, Restore };

struct Road {
    const char* name;
    Removal removal;
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class ForeignPorts : public realnm::ApplianceTest, public testing::WithParamInterface<Road> {};

TEST_P(ForeignPorts, TheRemovalOfAVswitchSparesThePortsOfBridgesThatShareItsNameOrItsInterface) {
    const Removal removal = GetParam().removal;
    // The backup the restore goes back to: the baselined host, before any of the below.
    if (removal == Removal::Restore) run({"config", "backup", "-n", "nolab"});

    // The administrator's bridge and its two ports, made while no profile is named "lab", so that
    // nmcli stores the master `lab` as typed: the interface.
    nm.nmcli({"connection", "add", "type", "bridge", "con-name", "Lab net", "ifname", "lab", "ipv4.method", "disabled",
              "ipv6.method", "ignore"});
    nm.nmcli({"connection", "add", "type", "ethernet", "con-name", "lab-port", "ifname", "eth2", "master", "lab"});
    nm.nmcli({"connection", "add", "type", "ethernet", "con-name", "lab-port-down", "ifname", "eth3", "master",
              "Lab net", "connection.autoconnect", "no"});
    run({"vswitch", "create", "--name", "lab", "--uplink", "none"});
    const std::string lab = device_of("lab");
    ASSERT_EQ(lab, "vswitch1");
    // A second bridge profile of the vswitch's device, and a port of that interface (its NIC is
    // absent, so it is never active: just what a sweep of ports left behind looks at).
    nm.nmcli({"connection", "add", "type", "bridge", "con-name", "lab-copy", "ifname", lab, "connection.autoconnect",
              "no", "ipv4.method", "disabled", "ipv6.method", "ignore"});
    nm.nmcli({"connection", "add", "type", "ethernet", "con-name", "copy-port", "ifname", "eth9", "master", lab});

    ASSERT_EQ(nm.field("lab-port", "connection.master"), "lab");
    ASSERT_EQ(nm.field("lab-port-down", "connection.master"), nm.profile("Lab net")->uuid);
    ASSERT_EQ(nm.field("copy-port", "connection.master"), lab);
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "lab" && nm.active("lab"); })) << nm.diagnostics();
    const auto before = nm.picture();

    realnm::Allowances removed{.changed_profiles = {"lab"}, .changed_links = {lab}};
    switch (removal) {
    case Removal::VswitchDelete: {
        auto r = run({"vswitch", "delete", "--name", "lab"});
        for (const char* port : {"lab-port", "lab-port-down", "copy-port"})
            EXPECT_THAT(r.out, Not(HasSubstr(port))) << r;
        break;
    }
    case Removal::SmartCleanup:
        run({"config", "smart-cleanup"});
        // It takes everything the ledger tracks: the baseline's bridge, uplink and pair too.
        removed.changed_profiles.insert(removed.changed_profiles.end(),
                                        {"Management Network", "Management Uplink"});
        removed.changed_links.insert(removed.changed_links.end(), {"vswitch0", "eth1", "veth0", "veth1"});
        break;
    case Removal::Restore: {
        auto r = nm.run_quillmar({"config", "restore", "--name", "nolab"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "") << r;
        expect_only_harmless_refusals(r);
        EXPECT_THAT(r.out, HasSubstr("[-] Removing managed connection 'lab' (not in backup)\n")) << r;
        EXPECT_THAT(r.out, HasSubstr("[+] Configuration restore completed successfully\n")) << r;
        break;
    }
    }

    EXPECT_FALSE(nm.profile("lab").has_value()) << nm.diagnostics();
    for (const char* kept : {"Lab net", "lab-port", "lab-port-down", "lab-copy", "copy-port"})
        EXPECT_TRUE(nm.profile(kept).has_value()) << kept << nm.diagnostics();
    EXPECT_THAT(nm.bystanders_changed(before, removed), IsEmpty());
    EXPECT_EQ(nm.link_master("eth2").value_or("(no link)"), "lab") << nm.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Removals, ForeignPorts,
                         testing::Values(Road{"VswitchDelete", Removal::VswitchDelete},
                                         Road{"SmartCleanup", Removal::SmartCleanup},
                                         Road{"Restore", Removal::Restore}),
                         [](const testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
