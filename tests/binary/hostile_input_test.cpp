// The program against hostile names and damaged state paths: nothing is written outside the
// state directory, nothing hangs or aborts.

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the program with device and interface names that could leave /var/lib/quillmar or that no
// kernel accepts, with special files at the ledger path, and with an empty baseline unit, then
// checks what each run leaves behind. Each name case expects one exact refusal line built from
// kRule, exit status 0, and no file outside the expected ones. Bridge-name refusals come before
// the baseline step, so no unit is written. Uplink refusals come after it, so the baseline line is
// printed first.
constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
constexpr const char* kBaselineUnit = "/usr/lib/systemd/system/quillmar-baseline.service";

class HostileInput : public sb::SandboxTest {};

// This rule text ends every refusal here, for bridge names and uplink names alike, so changing it
// changes both messages.
const std::string kRule =
    "a device name is 1 to 15 bytes, is not '.', '..', 'all', 'default' or 'bonding_masters', and holds no '/', "
    "':', '%', '*', white space or NUL";

TEST_F(HostileInput, ADeviceNameThatLeavesTheStateDirectoryIsRefusedBeforeAnythingHappens) {
    // With vswitch9 present the traversal name resolves: /var/lib/quillmar/vswitch9 plus four ".."
    // reaches /, then /tmp/pwned, so the refusal has to come from the name itself and not from a
    // missing path.
    sb.mkdir("/var/lib/quillmar/vswitch9");
    // eno1 exists so that the cases naming it as uplink fail only on the bridge name.
    sb.iface("eno1").pci("0000:00:19.0").mac("52:54:00:00:00:e1");
    struct Case {
        sb::Args args;
        std::string name;
    };
    // The second field is the name as the message quotes it; "vswitch1234567890123" is 20 bytes,
    // over the 15-byte limit.
    const std::vector<Case> cases = {
        {{"vswitch", "create", "--name", "vswitch9/../../../../tmp/pwned", "--uplink", "eno1"},
         "vswitch9/../../../../tmp/pwned"},
        {{"vswitch", "create", "--name", "vswitch9/x", "--uplink", "none", "--master"}, "vswitch9/x"},
        {{"vswitch", "change", "--name", "vswitch9/../../../../tmp/pwned", "--uplink", "eno1"},
         "vswitch9/../../../../tmp/pwned"},
        // No kernel takes these: NetworkManager would refuse the bridge after the ledger had it.
        {{"vswitch", "create", "--name", "vswitch1234567890123", "--uplink", "none"}, "vswitch1234567890123"},
        {{"vswitch", "create", "--name", "vswitch7 x", "--uplink", "none"}, "vswitch7 x"},
        {{"vswitch", "create", "--name", "vswitch7:1", "--uplink", "eno1"}, "vswitch7:1"},
        {{"vswitch", "create", "--name", "vswitch%d", "--uplink", "none"}, "vswitch%d"},
        // U+00A0, whose UTF-8 form holds the byte 0xA0.
        {{"vswitch", "create", "--name", "vswitch7\xc2\xa0", "--uplink", "none"}, "vswitch7\xc2\xa0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // Cleared per case so that the empty-argv check below covers this run alone.
        sb.clear_calls();
        auto r = sb.run(c.args);
        // A refusal still exits with status 0; only the error line tells it apart.
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "[-] Invalid device name '" + c.name + "': " + kRule + "\n");
        EXPECT_TRUE(sb.argvs().empty()) << sb.dump();
        // These are the paths the name would reach if _original_mac or _network_identity.json were
        // appended to it under the state directory.
        EXPECT_FALSE(sb.exists("/tmp/pwned_original_mac"));
        EXPECT_FALSE(sb.exists("/tmp/pwned_network_identity.json"));
        EXPECT_FALSE(sb.exists(kBaselineUnit));
        // The state directory keeps only the pre-made vswitch9, still empty.
        EXPECT_EQ(sb.list("/var/lib/quillmar"), std::vector<std::string>{"vswitch9"});
        EXPECT_TRUE(sb.list("/var/lib/quillmar/vswitch9").empty());
    }
}

TEST_F(HostileInput, ABridgeThatResolvesToSuchADeviceIsRefusedBeforeItsFilesAreTouched) {
    sb.write(kBaselineUnit, "[Unit]\n");
    // The baseline is reported enabled and its unit exists, so setup adds no changes before the
    // profile name is resolved.
    sb.tool("systemctl").on({"is-enabled", "quillmar-baseline"}, sb::ok("enabled\n"));
    sb.tool("nmcli")
        .on({"-t", "-f", "NAME,TYPE", "connection", "show"}, sb::ok("Lab:bridge\n"))
        .on({"-g", "connection.interface-name", "connection", "show", "Lab"}, sb::ok("../../../tmp/pwned\n"));
    auto r = sb.run({"vswitch", "change", "--name", "Lab", "--uplink", "eno1"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "[-] Invalid device name '../../../tmp/pwned': " + kRule + "\n");
    // The resolution only: no profile is touched.
    EXPECT_EQ(sb.argvs_of("nmcli"),
              (sb::Argvs{{"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"},
                         {"nmcli", "-g", "connection.interface-name", "connection", "show", "Lab"}}))
        << sb.dump();
    EXPECT_FALSE(sb.exists("/tmp/pwned_original_mac"));
    EXPECT_FALSE(sb.exists("/tmp/pwned_network_identity.json"));
}

// An uplink no kernel takes is refused before anything is made: NetworkManager would refuse its
// profile after the bridge had been made and tracked.
TEST_F(HostileInput, AnUplinkNoKernelTakesIsRefusedBeforeTheBridgeIsMade) {
    sb.write(kBaselineUnit, "[Unit]\n");
    sb.tool("systemctl").on({"is-enabled", "quillmar-baseline"}, sb::ok("enabled\n"));
    struct Case {
        std::string uplink, refused;
    };
    // Uplinks are a comma list checked element by element, and the message quotes the bad element
    // without its spaces: "eth1, bonding_masters" quotes "bonding_masters".
    for (const auto& [uplink, refused] : {Case{"averyveryverylongifname0", "averyveryverylongifname0"},
                                          Case{"eth1,all", "all"}, Case{"eth1, bonding_masters", "bonding_masters"},
                                          Case{"eth1,e/th2", "e/th2"},
                                          // nmcli reads it as "any interface": a NIC nobody named.
                                          Case{"*", "*"}}) {
        SCOPED_TRACE(uplink);
        sb.clear_calls();
        auto r = sb.run({"vswitch", "create", "--name", "LongUp", "--uplink", uplink});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "[+] Baseline service already enabled and configured to run last\n");
        EXPECT_EQ(r.err, "[-] Invalid interface name '" + refused + "': " + kRule + "\n");
        // Reads starting with "-t" may run; no call may start with "connection", whether add,
        // modify or show.
        for (const auto& argv : sb.argvs_of("nmcli")) EXPECT_NE(argv[1], "connection") << sb.dump();
        EXPECT_FALSE(sb.exists("/var/lib/quillmar/managed_resources.json"));
    }
}

// A FIFO would hold the run for ever, a link to /dev/zero would be read until memory ran out.
TEST_F(HostileInput, SpecialFilesAtTheLedgerNeitherHangNorAbort) {
    // A hang then shows up as timed_out after ten seconds instead of stalling the suite.
    sb.timeout(10s);
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        // Recreated per case so the FIFO of the first pass is not met by the second.
        sb.remove("/var/lib/quillmar");
        sb.mkdir("/var/lib/quillmar");
        if (fifo)
            ASSERT_EQ(::mkfifo(sb.path(kLedger).c_str(), 0600), 0);
        else
            sb.symlink(kLedger, "/dev/zero");
        // smart-cleanup reads the ledger; both cases expect it to finish silently.
        auto r = sb.run({"config", "smart-cleanup"});
        EXPECT_FALSE(r.timed_out) << r;
        // A nonzero signal would mean the process died from one, as an abort does.
        EXPECT_EQ(r.signal, 0) << r;
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(sb.exists(kLedger));
    }
}

TEST_F(HostileInput, AnEmptyBaselineUnitLeftByAKilledRunIsWrittenByTheNextOne) {
    // An empty unit, as a run killed mid-write could leave, must be treated as absent and written
    // in full.
    sb.write(kBaselineUnit, "");
    sb.iface("vswitch1");
    auto r = sb.run({"vswitch", "create", "--name", "Storage", "--uplink", "none"});
    EXPECT_EQ(r.status, 0) << r;
    // rfind with position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(r.out.rfind("[+] Setting up baseline service for vswitch operation...\n"
                          "[+] Baseline service created and enabled\n",
                          0),
              0u)
        << r;
    EXPECT_NE(sb.read(kBaselineUnit).value_or("").find("ExecStart=/usr/sbin/quillmar baseline --auto\n"),
              std::string::npos);
    // Only the unit remains in the directory, so no temporary file is left beside it.
    EXPECT_EQ(sb.list("/usr/lib/systemd/system"), std::vector<std::string>{"quillmar-baseline.service"});
}

}  // namespace
