// Names holding a control character, against the real nmcli: `vswitch create` and `bond create`
// refuse them before anything is run; an entry an earlier build tracked under such a name stays
// tracked while its profile is there (nmcli lists a line feed in a name as it stands, so no
// listing shows the name whole), and goes once the profile is gone.

#include <string>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"
#include "utils/managed_resources/managed_resources.hpp"

namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

const std::string kTwoLines = "two\nlines";
// The name as the ledger's JSON holds it.
const std::string kTwoLinesJson = "\"two\\nlines\"";

class TrackedNames : public qm::realnm::ApplianceTest {};

TEST_F(TrackedNames, ALineFeedInANameIsRefusedBeforeAnythingIsRun) {
    const auto ledger = nm.ledger();
    const auto before = nm.picture();
    auto r = nm.run_quillmar({"vswitch", "create", "--name", kTwoLines, "--uplink", "none"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err,
              "[-] Invalid name 'two\\x0alines': a name holds no control character (U+0000 to U+001F, or U+007F)\n")
        << r;
    auto b = nm.run_quillmar({"bond", "create", "--name", "bond\n1", "--members", "eth2"});
    EXPECT_EQ(b.status, 0) << b;
    EXPECT_EQ(b.err,
              "Error: Invalid bond name 'bond\\x0a1': a name holds no control character (U+0000 to U+001F, or "
              "U+007F)\n")
        << b;
    EXPECT_THAT(r.calls_of("nmcli"), IsEmpty()) << r;
    EXPECT_THAT(b.calls_of("nmcli"), IsEmpty()) << b;
    EXPECT_EQ(nm.ledger(), ledger);
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());
}

TEST_F(TrackedNames, AnEntryTheListingCannotShowStaysTrackedUntilItsProfileIsGone) {
    // As an earlier build left it: the bridge made and tracked under the name. The baseline's
    // own entries are tracked beside it.
    nm.nmcli({"connection", "add", "type", "bridge", "ifname", "vswitch1", "con-name", kTwoLines, "ipv4.method",
              "disabled", "ipv6.method", "ignore"});
    {
        qm::realnm::InProcess host(nm, qm::realnm::InProcess::Files::World);
        qm::track_managed_resource(host.ctx(), "vswitch", kTwoLines);
    }
    ASSERT_THAT(nm.ledger().value_or(""), HasSubstr(kTwoLinesJson));
    const std::string uuid = nm.field(kTwoLines, "connection.uuid").value_or("");
    ASSERT_FALSE(uuid.empty());

    const auto before = nm.picture();
    auto cleanup = nm.run_quillmar({"config", "smart-cleanup"});
    EXPECT_EQ(cleanup.status, 0) << cleanup;
    EXPECT_EQ(cleanup.err,
              "[!] Warning: 'two\\x0alines' was not removed: its name holds a control character, which the host's "
              "listing does not show whole\n")
        << cleanup;
    EXPECT_THAT(cleanup.out, Not(HasSubstr("Cleaned up vswitch: two"))) << cleanup;
    EXPECT_THAT(nm.ledger().value_or(""), HasSubstr(kTwoLinesJson));
    auto sync = nm.run_quillmar({"config", "sync"});
    EXPECT_EQ(sync.status, 0) << sync;
    EXPECT_THAT(sync.out, Not(HasSubstr("Removing stale vswitch"))) << sync;
    EXPECT_THAT(nm.ledger().value_or(""), HasSubstr(kTwoLinesJson));
    // What the baseline tracked went as smart-cleanup takes it; the bridge under the name stays.
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_profiles = {"Management Network", "Management Uplink"},
                                               .changed_links = {"eth1", "veth0", "veth1"}}),
                IsEmpty());

    // Gone: the real nmcli says no profile carries the name (exit 10), and sync lets it go.
    nm.nmcli({"connection", "delete", "uuid", uuid});
    auto gone = nm.run_quillmar({"config", "sync"});
    EXPECT_EQ(gone.status, 0) << gone;
    EXPECT_THAT(gone.out, HasSubstr("  - Removing stale vswitch: two\nlines\n")) << gone;
    EXPECT_THAT(nm.ledger().value_or(""), Not(HasSubstr(kTwoLinesJson)));
    bool asked = false;
    for (const auto& call : gone.calls_of("nmcli"))
        if (call.argv.size() == 7 && call.argv[5] == "id" && call.argv[6] == kTwoLines) {
            asked = true;
            EXPECT_EQ(call.status, 10) << call;
        }
    EXPECT_TRUE(asked) << gone;
}

}  // namespace
