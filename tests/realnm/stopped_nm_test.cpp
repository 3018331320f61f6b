// NetworkManager stopped inside the test host: nmcli exits 8 with nothing on standard output, and
// a listing that failed is not a host without profiles. smart-cleanup removes the veth ends it
// tracks (they need only `ip`), keeps every other entry tracked, and says why on standard error.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"

namespace {

using testing::HasSubstr;
using testing::IsEmpty;

class StoppedNm : public qm::realnm::ApplianceTest {};

TEST_F(StoppedNm, SmartCleanupKeepsItsEntriesAndSaysSo) {
    run({"vswitch", "create", "--name", "Lab1", "--uplink", "none"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.active("Lab1"); })) << nm.diagnostics();
    const auto ledger = nm.ledger();
    ASSERT_EQ(ledger, qm::realnm::ledger_json({"Management Network", "Management Uplink", "Lab1"}, {},
                                              {"veth0", "veth1"}));
    const auto lab1 = nm.profile("Lab1");
    ASSERT_TRUE(lab1);
    const auto before = nm.picture();

    nm.stop_nm();
    auto r = nm.run_quillmar({"config", "smart-cleanup"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out,
              "[+] Smart cleanup: Cleaning up only our managed resources...\n"
              "  - Cleaned up veth pair: veth0\n"
              "[!] Smart cleanup incomplete: 3 entries stay tracked\n")
        << r;
    EXPECT_EQ(r.err, "[!] Warning: Failed to list connections: Error: NetworkManager is not running.\n") << r;
    // The real nmcli said so itself: one listing, refused with exit 8, and nothing deleted.
    const auto nmcli = r.calls_of("nmcli");
    ASSERT_EQ(nmcli.size(), 1u) << r;
    EXPECT_EQ(nmcli.front().argv, (qm::realnm::Args{"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection",
                                                    "show"}));
    EXPECT_EQ(nmcli.front().status, 8) << r;
    EXPECT_THAT(nmcli.front().err, HasSubstr("NetworkManager is not running")) << r;
    EXPECT_THAT(r.refusals({}, "ip"), IsEmpty()) << r;
    EXPECT_EQ(nm.ledger(), qm::realnm::ledger_json({"Management Network", "Management Uplink", "Lab1"}));

    nm.start_nm();
    // Lab1 is still on the host, tracked; only the tracked pair went, and the internal networks
    // that stood on it lost their devices.
    EXPECT_TRUE(nm.wait_for([&] { return nm.active("Lab1"); })) << nm.diagnostics();
    EXPECT_EQ(nm.profile("Lab1").value_or(qm::realnm::Profile{}).uuid, lab1->uuid);
    EXPECT_FALSE(nm.link_exists("veth0"));
    EXPECT_FALSE(nm.link_exists("veth1"));
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Internal Control Network", "Hypervisor Network"},
                                               .changed_links = {"veth0", "veth1"}}),
                IsEmpty());

    // With NetworkManager back, the next run finds them and clears the ledger.
    auto again = run({"config", "smart-cleanup"});
    EXPECT_THAT(again.out, HasSubstr("  - Cleaned up vswitch: Lab1\n"));
    EXPECT_THAT(again.out, testing::EndsWith("[+] Smart cleanup completed. Tracking file cleared.\n"));
    EXPECT_FALSE(nm.ledger());
}

}  // namespace
