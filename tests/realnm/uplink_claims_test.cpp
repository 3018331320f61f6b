// Two profiles that come up by themselves on one NIC leave its owner to the next boot. The
// restore applies the uplink guard of `vswitch create` and `change` to the ports it adds: a
// backed-up port whose NIC another bridge now holds is not added, and the verdict names it and
// its holder. And the guard sees a port that claims a NIC by its MAC address.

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

class UplinkClaims : public realnm::ApplianceTest {};

// Hs had eth2 when the backup was made; since then eth2 went, in two legitimate steps, to Hl.
// The restore leaves eth2 with Hl, says that Hs's uplink did not come back and why, and the next
// boot keeps eth2 on Hl's bridge.
TEST_F(UplinkClaims, ARestoreAddsNoSecondClaimOnANicAnotherBridgeHolds) {
    run({"vswitch", "create", "--name", "Hs", "--uplink", "eth2"});
    run({"vswitch", "create", "--name", "Hl", "--uplink", "none"});
    ASSERT_EQ(device_of("Hs"), "vswitch1");
    ASSERT_EQ(device_of("Hl"), "vswitch2");
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "vswitch1"; })) << nm.diagnostics();
    run({"config", "backup", "-n", "h"});
    run({"vswitch", "change", "--name", "Hs", "--uplink", "none"});
    run({"vswitch", "change", "--name", "Hl", "--uplink", "eth2"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth2") == "vswitch2" && nm.active("Hl Uplink"); }))
        << nm.diagnostics();
    const auto before = nm.picture();

    auto r = nm.run_quillmar({"config", "restore", "--name", "h"});
    EXPECT_EQ(r.status, 0) << r;
    expect_only_harmless_refusals(r);
    EXPECT_THAT(r.out, HasSubstr("  - Skipping 'Hs Uplink': eth2 is already a member of 'Hl'\n")) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("Restored ethernet connection 'Hs Uplink'"))) << r;
    EXPECT_EQ(r.err, "[!] Warning: Port 'Hs Uplink' was not restored: eth2 is already a member of 'Hl'\n") << r;
    EXPECT_THAT(r.out, HasSubstr("[!] Configuration restore incomplete: 1 item did not come back")) << r;
    for (const auto& argv : r.argvs_of("nmcli"))
        if (argv.size() > 3 && argv[1] == "connection" && argv[2] != "show")
            EXPECT_THAT(argv, Not(testing::Contains("Hs Uplink")));

    EXPECT_FALSE(nm.profile("Hs Uplink").has_value()) << nm.diagnostics();
    EXPECT_EQ(nm.field("Hl Uplink", "connection.master"), "vswitch2");
    EXPECT_EQ(nm.link_master("eth2"), "vswitch2");
    // The restore sets the backed-up MAC on vswitch1; nothing else of the host moves.
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());

    // The next boot: eth2 comes up on Hl's bridge again, the only profile that claims it.
    nm.simulate_reboot();
    boot();
    run({"vswitch", "veth", "restore"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.active("Hl Uplink") && nm.link_master("eth2") == "vswitch2"; }, 30s))
        << nm.diagnostics();
    EXPECT_TRUE(nm.active("Hs")) << nm.diagnostics();
    EXPECT_FALSE(nm.profile("Hs Uplink").has_value()) << nm.diagnostics();
}

// An administrator's bridge with a port that claims eth3 by its MAC address alone, taken down by
// hand: at the next boot it takes eth3 again, so `vswitch create` and `change` refuse eth3 as
// they refuse a NIC claimed by its name.
TEST_F(UplinkClaims, APortBoundByMacAddressHoldsItsNic) {
    run({"vswitch", "create", "--name", "Storage", "--uplink", "none"});
    nm.nmcli({"connection", "add", "type", "bridge", "con-name", "br-lab", "ifname", "br-lab", "ipv4.method",
              "disabled", "ipv6.method", "ignore"});
    const std::string mac = nm.link_mac("eth3").value_or("");
    ASSERT_FALSE(mac.empty());
    std::string upper = mac;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    nm.nmcli({"connection", "add", "type", "ethernet", "con-name", "lab by mac", "802-3-ethernet.mac-address", upper,
              "master", nm.field("br-lab", "connection.uuid").value_or(""), "slave-type", "bridge"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth3") == "br-lab"; })) << nm.diagnostics();
    nm.nmcli({"connection", "down", "lab by mac"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_master("eth3") == ""; })) << nm.diagnostics();
    ASSERT_EQ(nm.field("lab by mac", "connection.interface-name"), "");

    for (const auto& args : {realnm::Args{"vswitch", "create", "--name", "Thief", "--uplink", "eth3"},
                             realnm::Args{"vswitch", "change", "--name", "Storage", "--uplink", "eth3"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto before = nm.picture();
        const auto ledger = nm.ledger();
        auto r = nm.run_quillmar(args);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "Error: Cannot add interface 'eth3' to bridge '" + args[3] +
                             "'. Already member of 'br-lab'. Aborting.\n")
            << r;
        EXPECT_EQ(nm.ledger(), ledger);
        EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());
    }
    EXPECT_FALSE(nm.profile("Thief").has_value()) << nm.diagnostics();
    EXPECT_FALSE(nm.profile("Storage Uplink").has_value()) << nm.diagnostics();
    EXPECT_EQ(nm.link_master("eth3"), "");
}

// A join the restore made again has its ends' profiles stored under "veth-<bridge>-<peer>":
// an uplink change of either bridge, to a NIC or to none, keeps them, and the ends stay on their
// bridges.
TEST_F(UplinkClaims, AnUplinkChangeKeepsTheProfilesARestoreStoredForAJoinsEnds) {
    run({"vswitch", "create", "--name", "Uplinked", "--uplink", "eth2"});
    run({"vswitch", "create", "--name", "Quiet", "--uplink", "none"});
    run({"vswitch", "connect", "--bridge", "Quiet", "--to", "Uplinked"});
    run({"config", "backup", "-n", "joined"});
    run({"vswitch", "disconnect", "--bridge", "Quiet", "--from", "Uplinked"});
    auto restored = nm.run_quillmar({"config", "restore", "--name", "joined"});
    ASSERT_EQ(restored.status, 0) << restored;
    ASSERT_THAT(restored.out, HasSubstr("  + Restored veth connection: vvs2_vs1 <-> vvs1_vs2")) << restored;
    auto ends_home = [&] {
        return nm.link_master("vvs2_vs1") == "vswitch2" && nm.link_master("vvs1_vs2") == "vswitch1";
    };
    ASSERT_TRUE(nm.wait_for(ends_home)) << nm.diagnostics();
    std::vector<std::string> stored;
    for (const auto& p : nm.profiles())
        if (p.name.starts_with("veth-")) stored.push_back(p.name);
    ASSERT_EQ(stored.size(), 2u) << nm.diagnostics();

    struct Change {
        realnm::Args args;
        realnm::Allowances allowed;
    };
    const Change changes[] = {
        {{"vswitch", "change", "--name", "Quiet", "--uplink", "eth3"},
         {.changed_profiles = {"Quiet Uplink"}, .changed_links = {"eth3"}}},
        {{"vswitch", "change", "--name", "Uplinked", "--uplink", "none"},
         {.changed_profiles = {"Uplinked Uplink"}, .changed_links = {"eth2"}}},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto before = nm.picture();
        auto r = run(c.args);
        for (const auto& name : stored)
            EXPECT_TRUE(nm.profile(name).has_value()) << name << "\n" << r << nm.diagnostics();
        EXPECT_TRUE(nm.wait_for(ends_home)) << nm.diagnostics();
        EXPECT_THAT(nm.bystanders_changed(before, c.allowed), IsEmpty());
    }
}

}  // namespace
