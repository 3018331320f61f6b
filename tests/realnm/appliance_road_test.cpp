// The appliance's whole road on a real NetworkManager: the boot baseline; virtual switches with
// uplinks and without, joins and a VLAN; a backup; the day's changes; the restore; a restart of
// NetworkManager. Afterwards every link and every stored profile of the host is compared with the
// host before the changes, and only what the restore means to leave different may differ.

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

class ApplianceRoad : public realnm::ApplianceTest {};

TEST_F(ApplianceRoad, AfterTheChangesTheRestoreAndARestartTheHostIsTheHostOfTheBackup) {
    run({"vswitch", "create", "--name", "Storage", "--uplink", "eth2"});
    run({"vswitch", "create", "--name", "Backup", "--uplink", "eth3"});
    run({"vswitch", "create", "--name", "Isolated", "--uplink", "none"});
    run({"vswitch", "connect", "--bridge", "Storage", "--to", "Management Network"});
    run({"vswitch", "connect", "--bridge", "Isolated", "--to", "Storage"});
    run({"vlan", "create", "--vlan-id", "100", "--vswitch", "Isolated"});
    const std::string storage = device_of("Storage"), backup = device_of("Backup"), isolated = device_of("Isolated");
    ASSERT_EQ((std::vector<std::string>{storage, backup, isolated}),
              (std::vector<std::string>{"vswitch1", "vswitch2", "vswitch3"}));
    ASSERT_TRUE(nm.wait_for([&] {
        return nm.active("Storage Uplink") && nm.active("Backup Uplink") && nm.active("Isolated") &&
               nm.link_master("vvs1_vs0") == "vswitch1" && nm.link_master("vvs0_vs1") == "vswitch0" &&
               nm.link_master("vvs3_vs1") == "vswitch3" && nm.link_master("vvs1_vs3") == "vswitch1" &&
               internal_networks_up();
    }, 30s)) << nm.diagnostics();
    const auto before = nm.picture();
    const auto ledger_before = nm.ledger();

    run({"config", "backup", "-n", "road"});

    // The day's changes: a switch added, one deleted, an uplink taken away, a join cut.
    run({"vswitch", "create", "--name", "Extra", "--uplink", "none"});
    run({"vswitch", "delete", "--name", "Backup"});
    run({"vswitch", "change", "--name", "Storage", "--uplink", "none"});
    run({"vswitch", "disconnect", "--bridge", "Isolated", "--from", "Storage"});
    ASSERT_FALSE(nm.profile("Backup").has_value()) << nm.diagnostics();
    ASSERT_FALSE(nm.profile("Storage Uplink").has_value()) << nm.diagnostics();
    ASSERT_FALSE(nm.link_exists("vvs3_vs1")) << nm.diagnostics();

    auto restored = nm.run_quillmar({"config", "restore", "--name", "road"});
    EXPECT_EQ(restored.status, 0) << restored;
    expect_only_harmless_refusals(restored);
    EXPECT_THAT(restored.out, HasSubstr("[-] Removing managed connection 'Extra' (not in backup)\n")) << restored;
    // Nothing the backup holds is taken away, the baseline's pair least of all.
    for (const char* kept : {"veth0", "veth1", "Management Network", "Management Uplink", "Storage", "Isolated"})
        EXPECT_THAT(restored.out, Not(HasSubstr("Removing managed connection '" + std::string(kept) + "'")))
            << restored;
    // The VLAN's interface is all this kernel cannot make, and all the verdict names.
    EXPECT_EQ(restored.err,
              "[!] Warning: Port 'Vlan 100' is not on its master: vswitch3.100 has no master, not on vlan100br\n")
        << restored;
    EXPECT_THAT(restored.out, HasSubstr("[!] Configuration restore incomplete: 1 item did not come back (see the "
                                        "warnings above)\n"))
        << restored;
    EXPECT_THAT(restored.out, Not(HasSubstr("completed successfully"))) << restored;

    // What the restore means to leave different from the host of the backup:
    const realnm::Allowances as_intended{
        .profile_may_differ =
            [](const realnm::ProfileFacts* was, const realnm::ProfileFacts* now) {
                // A join it makes again gets stored veth-* profiles for its ends.
                if (!was && now && !now->in_memory) return now->name.starts_with("veth-");
                // Those take the ends over from the profiles NetworkManager had made up in memory
                // for the pair the restore makes again.
                return was && !now && was->in_memory && (was->name == "vvs3_vs1" || was->name == "vvs1_vs3");
            },
        // The profiles the changes deleted come back as the backup has them, under new UUIDs.
        .recreated_profiles = {"Backup", "Backup Uplink", "Storage Uplink"}};
    EXPECT_THAT(nm.host_changed(before, as_intended, 60s), IsEmpty());
    EXPECT_EQ(nm.ledger(), ledger_before);
    EXPECT_TRUE(internal_networks_up()) << nm.diagnostics();

    nm.restart_nm();
    {
        SCOPED_TRACE("after NetworkManager's restart");
        EXPECT_THAT(nm.host_changed(before, as_intended, 60s), IsEmpty());
        EXPECT_TRUE(nm.wait_for([&] { return internal_networks_up(); })) << nm.diagnostics();
    }
}

// A join the restore made again has stored veth-* profiles for its ends. At the next boot the
// pair is made anew by the veth unit after the baseline, and its ends belong on their bridges
// as before, not held by those profiles off them.
TEST_F(ApplianceRoad, AJoinTheRestoreMadeAgainIsOnItsBridgesAfterTheNextBoot) {
    run({"vswitch", "create", "--name", "Uplinked", "--uplink", "eth2"});
    run({"vswitch", "create", "--name", "Quiet", "--uplink", "none"});
    run({"vswitch", "connect", "--bridge", "Quiet", "--to", "Uplinked"});
    run({"config", "backup", "-n", "joined"});
    run({"vswitch", "disconnect", "--bridge", "Quiet", "--from", "Uplinked"});
    auto restored = nm.run_quillmar({"config", "restore", "--name", "joined"});
    ASSERT_EQ(restored.status, 0) << restored;
    ASSERT_THAT(restored.out, HasSubstr("  + Restored veth connection: vvs2_vs1 <-> vvs1_vs2")) << restored;
    ASSERT_TRUE(nm.wait_for([&] {
        return nm.link_master("vvs2_vs1") == "vswitch2" && nm.link_master("vvs1_vs2") == "vswitch1";
    })) << nm.diagnostics();
    const auto before = nm.picture();

    nm.simulate_reboot();
    boot();
    auto booted = run({"vswitch", "veth", "restore"});
    EXPECT_THAT(booted.out, HasSubstr("[+] Successfully restored 1 veth pairs\n")) << booted;
    // The baseline makes the internal networks' profiles anew at boot.
    EXPECT_THAT(nm.host_changed(before, {.recreated_profiles = {"Internal Control Network", "Hypervisor Network"}}),
                IsEmpty());
    EXPECT_EQ(nm.link_master("vvs2_vs1").value_or("(no link)"), "vswitch2") << nm.diagnostics();
    EXPECT_EQ(nm.link_master("vvs1_vs2").value_or("(no link)"), "vswitch1") << nm.diagnostics();
}

}  // namespace
