// The harness's own pieces on the real daemon: the baseline laid in-process on the test host's
// files, pictures of the whole host, the bystander check (it lets through what a command was
// asked to change and finds anything else), and the simulated reboot with the boot units after it.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/realnm.hpp"

namespace {

using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

class Harness : public realnm::RealNmTest {
protected:
    void lay_baseline() {
        auto laid = realnm::lay_baseline(nm);
        ASSERT_EQ(laid.status, 0) << laid << nm.diagnostics();
        ASSERT_THAT(laid.out, HasSubstr("[+] Baseline configuration completed successfully\n")) << laid;
    }
};

TEST_F(Harness, TheBystanderCheckLetsThroughWhatTheCommandWasAskedToChangeAndFindsTheRest) {
    lay_baseline();
    // What the program run inside sees of the baseline: its ledger.
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({"Management Network", "Management Uplink"}, {}, {"veth0", "veth1"}));
    // An administrator's bridge whose port names it by profile (stored as its UUID).
    nm.nmcli({"connection", "add", "type", "bridge", "con-name", "Adm", "ifname", "br-adm", "ipv4.method", "disabled",
              "ipv6.method", "ignore"});
    nm.nmcli({"connection", "add", "type", "ethernet", "con-name", "Adm Port", "ifname", "eth3", "master", "Adm"});
    ASSERT_TRUE(nm.wait_for([&] {
        return nm.link_master("eth1") == "vswitch0" && nm.link_master("eth3") == "br-adm" &&
               nm.active("Internal Control Network") && nm.active("Hypervisor Network");
    })) << nm.diagnostics();

    const auto before = nm.picture();
    ASSERT_NE(before.link("veth0"), nullptr) << before;
    EXPECT_EQ(before.link("veth0")->kind, "veth");
    EXPECT_EQ(before.link("eth1")->master, "vswitch0");
    EXPECT_EQ(before.link("vswitch0")->kind, "bridge");
    ASSERT_EQ(before.profiles_named("Adm Port").size(), 1u) << before;
    const auto& port = *before.profiles_named("Adm Port")[0];
    EXPECT_EQ(port.master, "Adm (uuid)") << before;
    EXPECT_EQ(port.slave_type, "bridge");
    EXPECT_EQ(port.interface, "eth3");
    EXPECT_EQ(port.autoconnect, "yes");
    EXPECT_EQ(port.device, "eth3");
    EXPECT_FALSE(port.in_memory);
    ASSERT_EQ(before.profiles_named("lo").size(), 1u) << before;
    EXPECT_TRUE(before.profiles_named("lo")[0]->in_memory);
    EXPECT_EQ(before.profiles_named("Management Uplink")[0]->master, "vswitch0");

    run_ok({"vswitch", "create", "--name", "Lab", "--uplink", "eth2"});
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({"Management Network", "Management Uplink", "Lab"}, {},
                                               {"veth0", "veth1"}));
    // Asked to make Lab with eth2 as its uplink: those may change, and nothing else did.
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Lab", "Lab Uplink"},
                                               .changed_links = {"vswitch1", "eth2"}}),
                IsEmpty());
    // Unallowed, the same are found, each once.
    const auto after = nm.picture();
    EXPECT_THAT(realnm::differences(before, after),
                UnorderedElementsAre(HasSubstr("profile appeared: 'Lab' (stored"),
                                     HasSubstr("profile appeared: 'Lab Uplink' (stored"),
                                     "link appeared: 'vswitch1': bridge, up",
                                     "link changed: 'eth2': master '' -> 'vswitch1'"))
        << before << after;

    // Changed by hand: a bystander's port is taken off its bridge, and a bystander's setting.
    nm.nmcli({"connection", "modify", "Adm Port", "connection.autoconnect", "no"});
    nm.ip({"link", "set", "eth3", "nomaster"});
    const auto found = nm.bystanders_changed(
        before, {.changed_profiles = {"Lab", "Lab Uplink"}, .changed_links = {"vswitch1", "eth2"}},
        std::chrono::seconds(2));
    EXPECT_THAT(found, Contains(AllOf(HasSubstr("profile changed: 'Adm Port' (stored, uuid " + port.uuid + "):"),
                                      HasSubstr("autoconnect 'yes' -> 'no'"))))
        << testing::PrintToString(found);
    EXPECT_THAT(found, Contains("link changed: 'eth3': master 'br-adm' -> ''")) << testing::PrintToString(found);
    EXPECT_EQ(found.size(), 2u) << testing::PrintToString(found);
}

// A reboot takes every software link and NetworkManager's in-memory profiles; the boot units
// (the baseline, then the veth restore) bring the whole host back as it was.
TEST_F(Harness, AfterARebootTheBootUnitsBringTheHostBack) {
    lay_baseline();
    run_ok({"vswitch", "create", "--name", "Lab", "--uplink", "eth2"});
    run_ok({"vswitch", "create", "--name", "Hub", "--uplink", "none", "--master"});
    run_ok({"vswitch", "connect", "--bridge", "Lab", "--to", "Hub"});
    ASSERT_TRUE(nm.wait_for([&] {
        return nm.active("Internal Control Network") && nm.active("Hypervisor Network") && nm.active("Lab Uplink");
    })) << nm.diagnostics();
    const auto before = nm.picture();

    nm.simulate_reboot();
    const auto booted = nm.picture();
    for (const char* gone : {"veth0", "veth1", "vvs1_vs2", "vvs2_vs1"})
        EXPECT_EQ(booted.link(gone), nullptr) << gone << booted;
    EXPECT_TRUE(booted.profiles_named("vvs1_vs2").empty()) << booted;

    lay_baseline();
    run_ok({"vswitch", "veth", "restore"});
    // The boot baseline deletes the internal networks' profiles, inactive once their veth pair
    // died with the kernel, and makes them anew.
    EXPECT_THAT(nm.host_changed(before, {.recreated_profiles = {"Internal Control Network", "Hypervisor Network"}}),
                IsEmpty());
}

}  // namespace
