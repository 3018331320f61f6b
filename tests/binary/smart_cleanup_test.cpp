// `config smart-cleanup` as a user runs it: everything in the ledger is deleted, each found in
// one listing and deleted by UUID, then the ledger.

#include <algorithm>

#include "sandbox/sandbox.hpp"

namespace {

// The fixture adds nothing to sb::SandboxTest; each test works through the sandbox member sb that
// it provides.
class SmartCleanupCli : public sb::SandboxTest {};

// The ledger the command reads. It must be gone after a full cleanup, and left byte for byte when
// it cannot be parsed.
constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";

TEST_F(SmartCleanupCli, DeletesVethPairsThenVlanBridgesThenVswitchesThenBonds) {
    // The ledger names two vswitches, but only "Lab" appears in the scripted listing, so "Gone"
    // produces no delete call. Both ends of one veth pair are listed.
    sb.write(kLedger,
             "{\n  \"vswitches\": [\"Lab\", \"Gone\"],\n  \"vlan_bridges\": [\"vlan100br\"],\n"
             "  \"veth_pairs\": [\"vvs1_vs0\", \"vvs0_vs1\"],\n  \"bonds\": [\"bond0\"],\n"
             "  \"created_at\": \"2026-12-10T10:00:00+00:00\"\n}");
    // "Gone" has no profile any more. The pair's peer goes with its first end.
    sb.iface("vvs1_vs0");
    sb.iface("vvs0_vs1");
    // The single NAME,UUID,TYPE,DEVICE listing supplies every UUID. The bond's DEVICE field is
    // empty, so the bond is matched by asking for the interface name of uuid u-b.
    sb.tool("nmcli")
        .on({"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
            sb::ok("vlan100br:u-v:bridge:vlan100br\nLab:u-lab:bridge:vswitch1\nbond0:u-b:bond:\n"))
        .on({"-g", "connection.interface-name", "connection", "show", "uuid", "u-b"}, sb::ok("bond0\n"));
    // Deleting vvs1_vs0 also removes its peer's sysfs entry, which is why the expected deletions
    // hold only one ip call.
    sb.tool("ip").on({"link", "delete", "vvs1_vs0"},
                     sb::ok().removes("/sys/class/net/vvs1_vs0").removes("/sys/class/net/vvs0_vs1"));

    auto r = sb.run({"config", "smart-cleanup"});

    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "[+] Smart cleanup: Cleaning up only our managed resources...\n"
              "  - Cleaned up veth pair: vvs1_vs0\n"
              "  - Cleaned up VLAN bridge: vlan100br\n"
              "  - Cleaned up vswitch: Lab\n"
              "  - Cleaned up bond: bond0\n"
              "[+] Smart cleanup completed. Tracking file cleared.\n");
    // Only argvs containing "delete" are kept, so listings and queries do not affect the order
    // check.
    sb::Argvs deletions;
    for (const auto& a : sb.argvs())
        if (std::find(a.begin(), a.end(), "delete") != a.end()) deletions.push_back(a);
    // Deletions run in the order veth, VLAN bridge, vswitch, bond. Profiles are deleted by UUID,
    // never by name.
    EXPECT_EQ(deletions, (sb::Argvs{{"ip", "link", "delete", "vvs1_vs0"},
                                    {"nmcli", "connection", "delete", "uuid", "u-v"},
                                    {"nmcli", "connection", "delete", "uuid", "u-lab"},
                                    {"nmcli", "connection", "delete", "uuid", "u-b"}}))
        << sb.dump();
    EXPECT_FALSE(sb.exists(kLedger));
}

// With no ledger file the command succeeds silently and runs no tool at all.
TEST_F(SmartCleanupCli, WithoutALedgerPrintsAndDeletesNothing) {
    auto r = sb.run({"config", "smart-cleanup"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sb.argvs().empty()) << sb.dump();
}

// Truncated JSON still exits 0, but nothing runs and the file stays as written.
TEST_F(SmartCleanupCli, ADamagedLedgerIsKeptAndNothingIsDeleted) {
    sb.write(kLedger, "{\"vswitches\": [\"Lab\"");
    auto r = sb.run({"config", "smart-cleanup"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(sb.argvs().empty()) << sb.dump();
    EXPECT_EQ(sb.read(kLedger), "{\"vswitches\": [\"Lab\"");
}

}  // namespace
