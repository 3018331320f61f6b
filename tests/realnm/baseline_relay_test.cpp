// The boot run of the baseline after the management network was deleted with `vswitch delete`:
// that deletion leaves the vswitch0 link the baseline made with `ip link add`, and a link with
// no profile on it is no management network, so the boot run lays it down again. Called
// in-process (realnm::InProcess) with a made-up physical eth1: the test host has no interface
// with a device link.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "cmds/baseline/baseline.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "realnm/realnm.hpp"

namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class BaselineRelay : public realnm::RealNmTest {};

TEST_F(BaselineRelay, ABootRunLaysTheManagementNetworkAgainAfterItsProfilesWereDeleted) {
    realnm::InProcess host(nm);
    host.physical_nic("eth1", "0000:01:00.0");
    ASSERT_TRUE(qm::run_baseline(host.ctx(), qm::BaselineMode::Auto)) << host.out();
    ASSERT_THAT(host.out(), HasSubstr("[+] Creating vswitch0 as Management Network\n")) << host.out();
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth1") == "vswitch0" && nm.active("Management Uplink"); }))
        << nm.diagnostics();

    // The program's own deletion, on the same state root: both profiles go, the link stays.
    qm::delete_vswitch(host.ctx(), "Management Network");
    ASSERT_TRUE(nm.wait_for([&] { return !nm.profile("Management Network") && !nm.profile("Management Uplink"); }))
        << host.out() << nm.diagnostics();
    ASSERT_TRUE(nm.link_exists("vswitch0")) << nm.diagnostics();
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth1") == ""; })) << nm.diagnostics();

    const std::size_t before = host.out().size();
    const std::size_t calls_before = host.calls().calls.size();
    ASSERT_TRUE(qm::run_baseline(host.ctx(), qm::BaselineMode::Auto)) << host.out();
    const std::string boot = host.out().substr(before);
    EXPECT_THAT(boot, Not(HasSubstr("Preserving existing vswitch0 configuration"))) << boot;
    EXPECT_THAT(boot, HasSubstr("[+] Creating vswitch0 as Management Network\n"
                                "[+] vswitch0 bridge device already exists\n"
                                "[+] Creating Management Uplink connection\n"
                                "[+] Management Network configured with uplink: eth1\n"))
        << boot;
    EXPECT_THAT(boot, testing::EndsWith("[+] Baseline configuration completed successfully\n")) << boot;
    EXPECT_TRUE(nm.profile("Management Network").has_value()) << nm.diagnostics();
    EXPECT_TRUE(nm.profile("Management Uplink").has_value()) << nm.diagnostics();
    EXPECT_TRUE(nm.wait_for([&] {
        return nm.active("Management Network") && nm.active("Management Uplink") && nm.link_master("eth1") == "vswitch0";
    })) << nm.diagnostics();
    EXPECT_EQ(nm.field("Management Network", "connection.interface-name"), "vswitch0");
    EXPECT_EQ(nm.field("Management Uplink", "connection.master"), "vswitch0");
    auto relaid = host.calls();
    relaid.calls.erase(relaid.calls.begin(), relaid.calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
    // Refused: only the probes for the two profiles not there yet.
    EXPECT_THAT(relaid.refusals_except({realnm::kAbsentProfile}), IsEmpty()) << relaid;
    EXPECT_THAT(relaid.refusals_except({realnm::kAbsentLink}, "ip"), IsEmpty()) << relaid;

    // The next boot run finds it whole and keeps it.
    const std::size_t second = host.out().size();
    ASSERT_TRUE(qm::run_baseline(host.ctx(), qm::BaselineMode::Auto)) << host.out();
    EXPECT_THAT(host.out().substr(second), HasSubstr("[+] Preserving existing vswitch0 configuration\n"));
    EXPECT_TRUE(nm.wait_for([&] { return nm.active("Management Uplink") && nm.link_master("eth1") == "vswitch0"; }))
        << nm.diagnostics();
}

}  // namespace
