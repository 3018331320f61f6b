// A restore on a baselined appliance removes what was made after the backup and keeps what the
// backup holds: the baseline's pair veth0/veth1 is tracked in the backup's ledger and its two
// internal networks are bound to it, so both stay up with their addresses. So it is whichever
// backup is restored and whether or not the host has booted since.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

struct Road {
    const char* name;
    realnm::Args restore;
    bool reboot;  // the host boots (the baseline and the veth timer run) between backup and restore
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class RestoreKeepsBaseline : public realnm::ApplianceTest, public testing::WithParamInterface<Road> {};

TEST_P(RestoreKeepsBaseline, TheBaselinesPairAndItsNetworksStayAndOnlyWhatCameAfterTheBackupGoes) {
    run({"vswitch", "create", "--name", "Uplinked", "--uplink", "eth2"});
    run({"vswitch", "create", "--name", "Quiet", "--uplink", "none"});
    run({"vswitch", "connect", "--bridge", "Quiet", "--to", "Uplinked"});
    ASSERT_EQ(device_of("Uplinked"), "vswitch1");
    ASSERT_EQ(device_of("Quiet"), "vswitch2");
    run({"config", "backup", "-n", "withbase"});
    const auto ledger_of_backup = nm.ledger();
    ASSERT_THAT(ledger_of_backup.value_or(""), HasSubstr("\"veth0\"")) << nm.diagnostics();

    run({"vswitch", "create", "--name", "Extra2", "--uplink", "none"});
    ASSERT_EQ(device_of("Extra2"), "vswitch3");
    if (GetParam().reboot) {
        nm.simulate_reboot();
        boot();
        run({"vswitch", "veth", "restore"});
    }
    ASSERT_TRUE(nm.wait_for([&] {
        return internal_networks_up() && nm.active("Extra2") && nm.link_master("vvs2_vs1") == "vswitch2" &&
               nm.link_master("vvs1_vs2") == "vswitch1";
    }, 30s)) << nm.diagnostics();
    const auto before = nm.picture();

    auto restored = nm.run_quillmar(GetParam().restore);
    EXPECT_EQ(restored.status, 0) << restored;
    EXPECT_EQ(restored.err, "") << restored;
    expect_only_harmless_refusals(restored);
    EXPECT_THAT(restored.out, HasSubstr("[-] Removing managed connection 'Extra2' (not in backup)\n")) << restored;
    for (const char* kept : {"veth0", "veth1", "Management Network", "Management Uplink", "Uplinked", "Quiet",
                             "vvs2_vs1", "vvs1_vs2"})
        EXPECT_THAT(restored.out, Not(HasSubstr("Removing managed connection '" + std::string(kept) + "'")))
            << restored;
    EXPECT_THAT(restored.out, HasSubstr("[+] Configuration restore completed successfully\n")) << restored;
    for (const auto& argv : restored.argvs_of("ip"))
        EXPECT_THAT(argv, Not(testing::Contains(testing::AnyOf("veth0", "veth1")))) << testing::PrintToString(argv);

    // Extra2 and its bridge went; nothing else changed.
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Extra2"}, .changed_links = {"vswitch3"}}),
                IsEmpty());
    EXPECT_FALSE(nm.profile("Extra2").has_value()) << nm.diagnostics();
    EXPECT_TRUE(nm.wait_for([&] { return internal_networks_up(); })) << nm.diagnostics();
    EXPECT_EQ(nm.ledger(), ledger_of_backup);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RestoreKeepsBaseline,
    testing::Values(Road{"ByName", {"config", "restore", "--name", "withbase"}, false},
                    // The saved configuration, which the named backup wrote too.
                    Road{"SavedConfiguration", {"config", "restore"}, false},
                    Road{"AfterAReboot", {"config", "restore", "--name", "withbase"}, true}),
    [](const testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

class RestoreOfABaselinedHost : public realnm::ApplianceTest {};

// Which of two profiles of one tracked name the program made cannot be told: neither goes, and
// the verdict names the name.
TEST_F(RestoreOfABaselinedHost, ATrackedNameThatTwoProfilesCarryStaysAndTheVerdictNamesIt) {
    run({"config", "backup", "-n", "plain"});
    run({"vswitch", "create", "--name", "Extra2", "--uplink", "none"});
    nm.nmcli({"connection", "add", "type", "bridge", "con-name", "Extra2", "ifname", "br-adm", "connection.autoconnect",
              "no", "ipv4.method", "disabled", "ipv6.method", "ignore"});
    const auto before = nm.picture();

    auto r = nm.run_quillmar({"config", "restore", "--name", "plain"});
    EXPECT_EQ(r.status, 0) << r;
    expect_only_harmless_refusals(r);
    EXPECT_THAT(r.out, Not(HasSubstr("Removing managed connection"))) << r;
    EXPECT_EQ(r.err,
              "[!] Warning: 'Extra2' was not removed: 2 profiles carry that name, and which one is tracked cannot "
              "be told\n")
        << r;
    EXPECT_THAT(r.out, HasSubstr("[!] Configuration restore incomplete: 1 item did not come back")) << r;
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());
}

// The baseline's pair has no profile of its own in the backup; when it is gone after the restore,
// the verdict names both ends all the same.
TEST_F(RestoreOfABaselinedHost, TheVerdictNamesTheBaselinesPairWhenItDidNotComeBack) {
    run({"config", "backup", "-n", "plain"});
    nm.ip({"link", "delete", "veth0"});
    ASSERT_TRUE(nm.wait_for([&] { return !nm.link_exists("veth1"); })) << nm.diagnostics();
    const auto before = nm.picture();

    auto r = nm.run_quillmar({"config", "restore", "--name", "plain"});
    EXPECT_EQ(r.status, 0) << r;
    expect_only_harmless_refusals(r);
    EXPECT_EQ(r.err,
              "[!] Warning: Veth end 'veth0', tracked in the backup, did not come back\n"
              "[!] Warning: Veth end 'veth1', tracked in the backup, did not come back\n")
        << r;
    EXPECT_THAT(r.out, HasSubstr("[!] Configuration restore incomplete: 2 items did not come back")) << r;
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());
}

}  // namespace
