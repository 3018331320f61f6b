// Names that go into the ledger: one holding a control character is refused before anything is
// run or written. nmcli lists a line feed in a name as it stands, so such a name would be read
// back cut in two by every listing, and neither deleted nor cleaned up.

#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace {

constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";
constexpr const char* kBaselineUnit = "/usr/lib/systemd/system/quillmar-baseline.service";
const std::string kRule = "a name holds no control character (U+0000 to U+001F, or U+007F)";

class TrackedNames : public sb::SandboxTest {};

TEST_F(TrackedNames, ANameWithAControlCharacterIsRefusedBeforeAnyChange) {
    sb.iface("eno1").pci("0000:00:19.0").mac("52:54:00:00:00:e1");
    struct Case {
        std::string name, shown;
    };
    const std::vector<Case> cases = {
        {"two\nlines", "two\\x0alines"}, {"tab\there", "tab\\x09here"}, {"cr\r", "cr\\x0d"},
        {"bell\x07", "bell\\x07"},       {"del\x7f", "del\\x7f"},      {"\x1b[31mred", "\\x1b[31mred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        for (const auto& uplink : {"none", "eno1"}) {
            sb.clear_calls();
            auto r = sb.run({"vswitch", "create", "--name", c.name, "--uplink", uplink});
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_EQ(r.out, "") << r;
            EXPECT_EQ(r.err, "[-] Invalid name '" + c.shown + "': " + kRule + "\n") << r;
            EXPECT_TRUE(sb.argvs().empty()) << sb.dump();
        }
        sb.clear_calls();
        auto r = sb.run({"bond", "create", "--name", c.name, "--members", "eno1"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.err, "Error: Invalid bond name '" + c.shown + "': " + kRule + "\n") << r;
        EXPECT_TRUE(sb.argvs().empty()) << sb.dump();
        EXPECT_FALSE(sb.exists(kBaselineUnit));
        EXPECT_FALSE(sb.exists(kLedger));
    }
}

// Names with blanks and non-ASCII text are names like any other.
TEST_F(TrackedNames, BlanksAndNonAsciiTextStayAccepted) {
    for (const std::string name : {"Lab Net", "caf\xC3\xA9", " padded "}) {
        SCOPED_TRACE(name);
        sb.clear_calls();
        auto r = sb.run({"vswitch", "create", "--name", name, "--uplink", "none"});
        EXPECT_EQ(r.err.find("Invalid name"), std::string::npos) << r;
        EXPECT_FALSE(sb.argvs_of("nmcli").empty()) << sb.dump();
    }
}

}  // namespace
