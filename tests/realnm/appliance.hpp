// A fixture for cases that start where every appliance starts: `baseline --auto` at boot on a
// physical appliance (the management bridge vswitch0 on eth1, and the internal networks on the
// pair veth0/veth1), then the administrator's commands through the built program.
#pragma once

#include <string>

#include <gmock/gmock.h>

#include "realnm/realnm.hpp"

namespace qm::realnm {

class ApplianceTest : public RealNmTest {
protected:
    void SetUp() override {
        RealNmTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        boot();
    }

    // What the boot unit runs, and the host it leaves: the management bridge and both internal
    // networks up.
    void boot() {
        auto laid = lay_baseline(nm);
        ASSERT_EQ(laid.status, 0) << laid << nm.diagnostics();
        ASSERT_THAT(laid.out, testing::HasSubstr("[+] Baseline configuration completed successfully\n")) << laid;
        ASSERT_TRUE(nm.wait_for([&] { return internal_networks_up() && nm.link_master("eth1") == "vswitch0"; }))
            << nm.diagnostics();
    }

    // Runs the program: it succeeds, prints nothing on standard error, and the real tools took
    // every call but the by-design refusals (absent profiles and links; what this kernel, without
    // bonding or 802.1Q, cannot make).
    Result run(const Args& args) {
        auto r = run_ok(args);
        expect_only_harmless_refusals(r);
        return r;
    }
    static void expect_only_harmless_refusals(const Result& r) {
        EXPECT_THAT(r.refusals_except({kAbsentProfile, kNoBondOrVlanKernel}), testing::IsEmpty()) << r;
        EXPECT_THAT(r.refusals_except({kAbsentLink}, "ip"), testing::IsEmpty()) << r;
        EXPECT_THAT(r.device_as_profile(), testing::IsEmpty()) << r;
        EXPECT_THAT(r.invalid_fields(), testing::IsEmpty()) << r;
    }

    std::string device_of(const std::string& profile) {
        return nm.field(profile, "connection.interface-name").value_or("(no profile '" + profile + "')");
    }

    // The baseline's pair with both internal networks active on it, each with its address.
    bool internal_networks_up() {
        if (!nm.link_exists("veth0") || !nm.link_exists("veth1")) return false;
        if (!nm.active("Internal Control Network") || !nm.active("Hypervisor Network")) return false;
        return address_of("veth0").find("172.16.254.2/24") != std::string::npos &&
               address_of("veth1").find("172.16.254.1/24") != std::string::npos;
    }
    std::string address_of(const std::string& dev) {
        auto r = nm.exec({"ip", "-4", "-o", "addr", "show", "dev", dev});
        return r.status == 0 ? r.out : std::string();
    }
};

}  // namespace qm::realnm
