/*
 * Pins the argv, run mode and error text of the nmcli toolkit, run through a FakeHost whose runner
 * records each call with its mode. Calls that change profiles run in Change mode and fail with a
 * fixed message per operation, or with the system text when nmcli cannot start. Strict queries
 * return output untouched but fail on a nonzero exit before decoding, and on invalid UTF-8.
 * profile_selector decides when an id word goes before a profile name, and every call that names a
 * profile follows it. The terse parsers and the setting and listing readers are checked on
 * scripted answers, each with its own handling of exit status, decoding and unset values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>

#include "support/fake_host.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/text.hpp"

namespace qm {
namespace {

using test::Answer;
using test::Call;
using test::FakeHost;
using Argv = std::vector<std::string>;

// Error text expected whenever the runner reports nmcli missing; it replaces each call's own
// failure message.
const std::string kNoNmcli = "No such file or directory (os error 2)";

// One profile change holds the call, the single argv it must run and the message it must fail
// with. The three ProfileChanges loops share these rows.
struct ChangeCase {
    const char* label;
    std::function<Status(const Context&)> op;
    Argv argv;
    std::string failure;
};

// Names with spaces or colons stay one argv word, and extra key/value pairs follow con-name. The
// priority is printed in full up to 4294967295, the largest 32-bit unsigned value.
std::vector<ChangeCase> change_cases() {
    return {
        {"add",
         [](const Context& c) { return add_connection(c, "bridge", "My Bridge:1", "br0", {"bridge.stp", "no"}); },
         {"nmcli", "connection", "add", "ifname", "br0", "type", "bridge", "con-name", "My Bridge:1", "bridge.stp",
          "no"},
         "Failed to add connection 'My Bridge:1'"},
        {"add without extra", [](const Context& c) { return add_connection(c, "bond", "bond0", "bond0"); },
         {"nmcli", "connection", "add", "ifname", "bond0", "type", "bond", "con-name", "bond0"},
         "Failed to add connection 'bond0'"},
        {"delete", [](const Context& c) { return delete_connection(c, "Wired connection 1"); },
         {"nmcli", "connection", "delete", "Wired connection 1"},
         "Failed to delete connection 'Wired connection 1'"},
        {"up", [](const Context& c) { return up_connection(c, "vswitch0"); },
         {"nmcli", "connection", "up", "vswitch0"}, "Failed to bring up connection 'vswitch0'"},
        {"modify",
         [](const Context& c) { return modify_connection(c, "a b", "ipv4.method", "disabled"); },
         {"nmcli", "connection", "modify", "a b", "ipv4.method", "disabled"},
         "Failed to modify connection 'a b' property 'ipv4.method'"},
        {"modify together",
         [](const Context& c) {
             // Several settings go into one modify run, and its failure message names every
             // property, quoted and comma-separated, in the given order.
             return modify_connection_settings(c, "a b", {{"master", "br0"}, {"slave-type", "bridge"}});
         },
         {"nmcli", "connection", "modify", "a b", "master", "br0", "slave-type", "bridge"},
         "Failed to modify connection 'a b' properties 'master', 'slave-type'"},
        {"priority", [](const Context& c) { return set_autoconnect_priority(c, "br0", 600); },
         {"nmcli", "connection", "modify", "br0", "connection.autoconnect-priority", "600"},
         "Failed to set autoconnect priority for connection 'br0'"},
        {"priority max", [](const Context& c) { return set_autoconnect_priority(c, "br0", 4294967295u); },
         {"nmcli", "connection", "modify", "br0", "connection.autoconnect-priority", "4294967295"},
         "Failed to set autoconnect priority for connection 'br0'"},
        {"vlan", [](const Context& c) { return create_vlan_connection(c, "vlan 7", "eth0.7", "eth0", 7); },
         {"nmcli", "connection", "add", "ifname", "eth0.7", "type", "vlan", "con-name", "vlan 7", "vlan.parent",
          "eth0", "vlan.id", "7"},
         "Failed to add connection 'vlan 7'"},
    };
}

// An unscripted runner answer counts as success here, and each op must make exactly one call, in
// Change mode.
TEST(ProfileChanges, SendTheirArgumentsAsChangeRuns) {
    for (const auto& c : change_cases()) {
        FakeHost host;
        auto r = c.op(host.ctx);
        EXPECT_TRUE(r) << c.label;
        EXPECT_EQ(host.runner.calls, (std::vector<Call>{{c.argv, RunMode::Change}})) << c.label;
    }
}

// For exit 4 with output, the message is the row's fixed text and the output never appears in it.
TEST(ProfileChanges, NonZeroExitGivesTheFixedMessage) {
    for (const auto& c : change_cases()) {
        FakeHost host;
        host.runner.on(c.argv, Answer::exit(4, "ignored"));
        auto r = c.op(host.ctx);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message, c.failure) << c.label;
    }
}

TEST(ProfileChanges, DeathBySignalIsAFailure) {
    FakeHost host;
    Answer killed;
    killed.signal = 9;
    // on_prefix answers any argv starting with nmcli. A death by signal gives the same fixed
    // message as a nonzero exit.
    host.runner.on_prefix({"nmcli"}, killed);
    auto r = up_connection(host.ctx, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to bring up connection 'x'");
}

// For every row, the system text replaces the fixed message when nmcli cannot start.
TEST(ProfileChanges, StartFailureGivesTheSystemText) {
    for (const auto& c : change_cases()) {
        FakeHost host;
        host.runner.missing("nmcli");
        auto r = c.op(host.ctx);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message, kNoNmcli) << c.label;
    }
}

// nmcli's own words where a profile is expected follow "id" too: "connection up help" prints
// help and exits 0, "connection delete id" misses its argument.
TEST(ProfileSelector, ANameBeginningWithADashOrLikeNmclisOwnWordsFollowsId) {
    // Matching is exact and case-sensitive: help, h, hel and the selector keywords get id, while
    // helpful, Help, ap and i stay plain. Any name whose first character is a dash also gets id,
    // even a lone dash or one with a space later. A leading space, a UUID-shaped name and the
    // empty name each pass as one plain word.
    const std::vector<std::pair<std::string, Argv>> cases = {
        {"help", {"id", "help"}},
        {"h", {"id", "h"}},
        {"hel", {"id", "hel"}},
        {"id", {"id", "id"}},
        {"uuid", {"id", "uuid"}},
        {"path", {"id", "path"}},
        {"apath", {"id", "apath"}},
        {"filename", {"id", "filename"}},
        {"ifname", {"id", "ifname"}},
        {"helpful", {"helpful"}},
        {"Help", {"Help"}},
        {"ap", {"ap"}},
        {"i", {"i"}},
        {"--help", {"id", "--help"}},
        {"-x", {"id", "-x"}},
        {"-", {"id", "-"}},
        {"--help Uplink", {"id", "--help Uplink"}},
        {"Lab", {"Lab"}},
        {"a-b", {"a-b"}},
        {" -x", {" -x"}},
        {"5d1e9c2a-0b7e-4b8e-9f61-2a4c7a0b9e11", {"5d1e9c2a-0b7e-4b8e-9f61-2a4c7a0b9e11"}},
        {"", {""}},
    };
    for (const auto& [name, words] : cases) {
        EXPECT_EQ(profile_selector(name), words) << name;
        // nmcli_profile_argv puts the same selector words between the given prefix and tail, so
        // both functions are checked on every name.
        Argv argv{"nmcli", "-g", "connection.uuid", "connection", "show"};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.push_back("tail");
        EXPECT_EQ(nmcli_profile_argv({"-g", "connection.uuid", "connection", "show"}, name, {"tail"}), argv) << name;
    }
}

// Every toolkit call that names a profile where nmcli parses options; the plain names of the
// tables above keep their vectors.
TEST(ProfileSelector, ToolkitCallsNameAProfileLikeAnOptionAfterId) {
    struct Case {
        const char* label;
        std::function<void(const Context&)> op;
        Argv argv;
        RunMode mode;
    };
    // connection_exists runs in Change mode although it only shows a profile, while
    // get_connection_info and get_connection_master run as Query.
    const std::vector<Case> cases = {
        {"delete", [](const Context& c) { (void)delete_connection(c, "--help"); },
         {"nmcli", "connection", "delete", "id", "--help"}, RunMode::Change},
        {"up", [](const Context& c) { (void)up_connection(c, "--help"); },
         {"nmcli", "connection", "up", "id", "--help"}, RunMode::Change},
        {"modify", [](const Context& c) { (void)modify_connection(c, "-x", "ipv4.method", "disabled"); },
         {"nmcli", "connection", "modify", "id", "-x", "ipv4.method", "disabled"}, RunMode::Change},
        {"modify together",
         [](const Context& c) {
             (void)modify_connection_settings(c, "-x", {{"master", "-br"}, {"slave-type", "bridge"}});
         },
         {"nmcli", "connection", "modify", "id", "-x", "master", "-br", "slave-type", "bridge"}, RunMode::Change},
        {"priority", [](const Context& c) { (void)set_autoconnect_priority(c, "-x", 600); },
         {"nmcli", "connection", "modify", "id", "-x", "connection.autoconnect-priority", "600"}, RunMode::Change},
        {"exists", [](const Context& c) { (void)connection_exists(c, "--help"); },
         {"nmcli", "connection", "show", "id", "--help"}, RunMode::Change},
        {"info", [](const Context& c) { (void)get_connection_info(c, "--help"); },
         {"nmcli", "connection", "show", "id", "--help"}, RunMode::Query},
        {"master", [](const Context& c) { (void)get_connection_master(c, "-x"); },
         {"nmcli", "-g", "connection.master", "connection", "show", "id", "-x"}, RunMode::Query},
        // After a keyword of `connection add` nmcli takes any value literally.
        {"add", [](const Context& c) { (void)add_connection(c, "bridge", "--help", "-br"); },
         {"nmcli", "connection", "add", "ifname", "-br", "type", "bridge", "con-name", "--help"}, RunMode::Change},
    };
    // Results are ignored, and only the one recorded call and its mode are compared.
    for (const auto& c : cases) {
        FakeHost host;
        c.op(host.ctx);
        EXPECT_EQ(host.runner.calls, (std::vector<Call>{{c.argv, c.mode}})) << c.label;
    }
}

// connection_exists returns a plain bool: exit 0 is true, exit 10 false, and a start failure is
// also false rather than an error.
TEST(ConnectionExists, TrueOnlyForStatusZero) {
    FakeHost host;
    host.runner.on({"nmcli", "connection", "show", "here"}, Answer::ok());
    host.runner.on({"nmcli", "connection", "show", "gone"}, Answer::exit(10));
    EXPECT_TRUE(connection_exists(host.ctx, "here"));
    EXPECT_FALSE(connection_exists(host.ctx, "gone"));
    EXPECT_EQ(host.runner.calls.at(0).mode, RunMode::Change);

    FakeHost none;
    none.runner.missing("nmcli");
    EXPECT_FALSE(connection_exists(none.ctx, "here"));
}

struct QueryCase {
    const char* label;
    std::function<Result<std::string>(const Context&)> op;
    Argv argv;
    std::string failure;
};

// A name holding a colon and a space passes unchanged as one word, and each row has its own fixed
// failure text.
std::vector<QueryCase> query_cases() {
    return {
        {"info", [](const Context& c) { return get_connection_info(c, "Wired: 1"); },
         {"nmcli", "connection", "show", "Wired: 1"}, "Failed to get connection info for 'Wired: 1'"},
        {"connections", [](const Context& c) { return get_all_connections(c); },
         {"nmcli", "-t", "-f", "NAME,DEVICE,TYPE,STATE", "connection", "show"}, "Failed to get all connections"},
        {"devices", [](const Context& c) { return get_all_devices(c); }, {"nmcli", "device", "status"},
         "Failed to get all devices"},
    };
}

TEST(StrictQueries, ReturnTheWholeOutputUnchanged) {
    for (const auto& c : query_cases()) {
        FakeHost host;
        // Leading spaces, the carriage return and the trailing newline all survive, so strict
        // queries do no trimming or line handling.
        host.runner.on(c.argv, Answer::ok("  a:b:c:d\r\nsecond line\n"));
        auto r = c.op(host.ctx);
        ASSERT_TRUE(r) << c.label;
        EXPECT_EQ(*r, "  a:b:c:d\r\nsecond line\n") << c.label;
        EXPECT_EQ(host.runner.calls, (std::vector<Call>{{c.argv, RunMode::Query}})) << c.label;
    }
}

TEST(StrictQueries, ExitStatusIsTestedBeforeDecoding) {
    for (const auto& c : query_cases()) {
        FakeHost host;
        // The output holds an invalid byte, yet the error is the fixed failure text, which shows
        // the exit status is checked before any decoding.
        host.runner.on(c.argv, Answer::exit(1, "bad \xff bytes"));
        auto r = c.op(host.ctx);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message, c.failure) << c.label;
    }
}

TEST(StrictQueries, InvalidUtf8IsAnError) {
    for (const auto& c : query_cases()) {
        FakeHost host;
        // With exit 0 and an invalid UTF-8 sequence, the error must carry the same message
        // decode_utf8_strict gives for these bytes.
        const std::string bytes = "eth0 \xc3\x28\n";
        host.runner.on(c.argv, Answer::ok(bytes));
        auto r = c.op(host.ctx);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message, decode_utf8_strict(bytes).error().message) << c.label;
    }
}

TEST(StrictQueries, StartFailureGivesTheSystemText) {
    for (const auto& c : query_cases()) {
        FakeHost host;
        host.runner.missing("nmcli");
        auto r = c.op(host.ctx);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message, kNoNmcli) << c.label;
    }
}

TEST(ConnectionMaster, IsALenientTrimmedQuery) {
    const Argv argv{"nmcli", "-g", "connection.master", "connection", "show", "eth1 slave"};
    struct Case {
        Answer answer;
        std::optional<std::string> expected;
    };
    // Unlike the strict queries, this read trims and keeps "--" as text. It still reads output
    // after exit 10 and replaces an invalid byte with U+FFFD. Blank output or a start failure
    // yields nullopt instead of an error.
    const std::vector<Case> cases = {
        {Answer::ok("bond0\n"), "bond0"},
        {Answer::ok("--\n"), "--"},
        {Answer::ok("\xC2\xA0" "bond0\xE2\x80\x83\n"), "bond0"},  // Unicode blanks trimmed too
        {Answer::ok(" \t\n\n"), std::nullopt},
        {Answer::ok(""), std::nullopt},
        {Answer::exit(10, "bond1\n"), "bond1"},
        {Answer::ok("b\xffnd\n"), "b\xEF\xBF\xBDnd"},
        {Answer::missing(), std::nullopt},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.runner.on(argv, c.answer);
        EXPECT_EQ(get_connection_master(host.ctx, "eth1 slave"), c.expected) << c.answer.out;
        EXPECT_EQ(host.runner.calls, (std::vector<Call>{{argv, RunMode::Query}}));
    }
}

TEST(SplitTerse, SplitsAtTheSeparatingColonsAndUndoesNmclisEscapes) {
    struct Case {
        std::string line;
        Argv fields;
    };
    // Only an unescaped colon splits, so a line gives one more field than it has real separators,
    // and the empty line gives one empty field.
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a::b", {"a", "", "b"}},
        {"a:", {"a", ""}},
        {":", {"", ""}},
        {"Lab\\: DMZ:vswitch1", {"Lab: DMZ", "vswitch1"}},  // an escaped colon is part of its value
        {"Back\\\\slash\\:x:bridge", {"Back\\slash:x", "bridge"}},
        {"a\\\\:b", {"a\\", "b"}},  // an escaped backslash, then a separator
        {"a\\n\\", {"a\\n\\"}},   // other backslashes stay
        {" a : b ", {" a ", " b "}},  // fields are not trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(split_terse(c.line), c.fields) << testing::PrintToString(c.line);
}

TEST(UnescapeTerse, UndoesNmclisEscapesOnly) {
    // A MAC address in terse form, where each escaped colon becomes a plain colon.
    EXPECT_EQ(unescape_terse("52\\:54\\:00\\:5E\\:00\\:01"), "52:54:00:5E:00:01");
    EXPECT_EQ(unescape_terse("a\\\\b"), "a\\b");
    // Escapes are read left to right, so an escaped backslash followed by an escaped colon gives a
    // backslash and then a colon.
    EXPECT_EQ(unescape_terse("a\\\\\\:b"), "a\\:b");
    EXPECT_EQ(unescape_terse("a\\nb\\"), "a\\nb\\");  // other backslashes stay
    EXPECT_EQ(unescape_terse(""), "");
}

TEST(ArgvBuilders, NameTheProfileAsProfileSelectorDoes) {
    // help gets id as in profile_selector, while a plain name with spaces does not.
    EXPECT_EQ(connection_up_argv("help"), (Argv{"nmcli", "connection", "up", "id", "help"}));
    EXPECT_EQ(connection_down_argv("Management Network"),
              (Argv{"nmcli", "connection", "down", "Management Network"}));
    EXPECT_EQ(connection_delete_argv("-x"), (Argv{"nmcli", "connection", "delete", "id", "-x"}));
    // The uuid variant names its profile by the uuid keyword, whatever the value looks like.
    EXPECT_EQ(connection_delete_uuid_argv("u-1"), (Argv{"nmcli", "connection", "delete", "uuid", "u-1"}));
    // The last argument stands in the verb position, and the given words follow the name; "Up"
    // stays plain because matching is case-sensitive. For add, the second argument takes the place
    // of the connection word.
    EXPECT_EQ(connection_modify_argv("Up", {"a", "1"}, "mod"), (Argv{"nmcli", "connection", "mod", "Up", "a", "1"}));
    EXPECT_EQ(connection_add_argv({"type", "bond"}, "con"), (Argv{"nmcli", "con", "add", "type", "bond"}));
}

TEST(TerseRecords, CutsEveryLine) {
    // Empty text gives no records, while a blank line between others gives one record with one
    // empty field. A carriage return before a newline is dropped, a last line without a newline is
    // kept, and escapes are undone.
    EXPECT_EQ(terse_records(""), std::vector<TerseRecord>{});
    const std::string listing = "a\\:b:vswitch0:bridge\r\n\nlast";
    const std::vector<TerseRecord> records{{"a:b", "vswitch0", "bridge"}, {""}, {"last"}};
    EXPECT_EQ(terse_records(listing), records);
}

TEST(ProfileSetting, ReadsOneAnswerThreeWays) {
    // The name help gets the id word, and all three readers share the one scripted answer of each
    // row.
    const Argv argv{"nmcli", "-g", "ipv4.method", "connection", "show", "id", "help"};
    struct Case {
        Answer answer;
        SettingRead how;
        std::string raw;                     // read_profile_settings
        std::optional<std::string> setting;  // read_profile_setting
    };
    // raw is the text after escapes are undone, and setting trims it, turning "--" or an empty
    // result into nullopt. success_only makes a nonzero exit yield empty text, and valid_utf8_only
    // does the same for invalid UTF-8. Otherwise an invalid byte becomes U+FFFD, and mode only
    // picks the run mode.
    const Case cases[] = {
        {Answer::ok(" auto\n"), {}, " auto\n", "auto"},
        {Answer::ok("--\n"), {}, "--\n", std::nullopt},
        {Answer::ok("\n"), {}, "\n", std::nullopt},
        {Answer::exit(10, "auto\n"), {}, "auto\n", "auto"},  // the exit status is not looked at
        {Answer::exit(10, "auto\n"), {.success_only = true}, "", std::nullopt},
        {Answer::ok("a\xff\n"), {}, "a\xEF\xBF\xBD\n", "a\xEF\xBF\xBD"},
        {Answer::ok("a\xff\n"), {.valid_utf8_only = true}, "", std::nullopt},
        {Answer::ok("manual\n"), {.mode = RunMode::QueryWithStderr}, "manual\n", "manual"},
        // nmcli's escapes are undone; any other backslash stays.
        {Answer::ok("52\\:54\\:00\\:5E\\:00\\:01\n"), {}, "52:54:00:5E:00:01\n", "52:54:00:5E:00:01"},
        {Answer::ok("C\\\\lab\\:1\\n\n"), {.valid_utf8_only = true}, "C\\lab:1\\n\n", "C\\lab:1\\n"},
        {Answer::ok("a\\:b\nc\\\\d\n"), {}, "a:b\nc\\d\n", "a:b\nc\\d"},
    };
    // Each row runs all three readers on a fresh host, and read_profile_setting_text must equal
    // the trimmed raw text. All three calls use the row's mode.
    for (const auto& c : cases) {
        FakeHost host;
        host.runner.on(argv, c.answer);
        EXPECT_EQ(read_profile_settings(host.ctx, "help", "ipv4.method", c.how).value(), c.raw) << c.answer.out;
        EXPECT_EQ(read_profile_setting_text(host.ctx, "help", "ipv4.method", c.how).value(), trim(c.raw));
        EXPECT_EQ(read_profile_setting(host.ctx, "help", "ipv4.method", c.how).value(), c.setting) << c.answer.out;
        EXPECT_EQ(host.runner.calls, (std::vector<Call>(3, Call{argv, c.how.mode})));
    }
    // With default options, a start failure is an error carrying the system text, not an absent
    // value.
    FakeHost none;
    none.runner.missing("nmcli");
    EXPECT_EQ(read_profile_setting(none.ctx, "help", "ipv4.method").error().message(), kNoNmcli);
}

TEST(ProfileListing, DecodesAsAskedAndNeverLooksAtTheExitStatus) {
    const Argv argv{"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"};
    // The second line holds an invalid byte, and exit status 8 is ignored in every mode.
    const std::string out = "a:bridge\nb\xff:bond\nc:vlan\n";
    struct Case {
        ListingText text;
        std::vector<TerseRecord> records;
    };
    // Lossy keeps every line with the byte replaced, and ValidLines drops just the bad line.
    // ValidOrNone returns no records at all when any line is invalid.
    const Case cases[] = {
        {ListingText::Lossy, {{"a", "bridge"}, {"b\xEF\xBF\xBD", "bond"}, {"c", "vlan"}}},
        {ListingText::ValidLines, {{"a", "bridge"}, {"c", "vlan"}}},
        {ListingText::ValidOrNone, {}},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.runner.on(argv, Answer::exit(8, out));
        EXPECT_EQ(list_profiles(host.ctx, "NAME,TYPE", RunMode::QueryWithStderr, c.text).value(), c.records);
        EXPECT_EQ(host.runner.calls, (std::vector<Call>{{argv, RunMode::QueryWithStderr}}));
    }
    FakeHost values;
    // list_profile_values asks with -g rather than -t -f and splits its lines into the same
    // records.
    values.runner.on({"nmcli", "-g", "NAME,DEVICE", "connection", "show"}, Answer::ok("a:vswitch1\n"));
    EXPECT_EQ(list_profile_values(values.ctx, "NAME,DEVICE", RunMode::Query).value(),
              (std::vector<TerseRecord>{{"a", "vswitch1"}}));
    FakeHost none;
    // The defaulted arguments still report a start failure as an error with the system text.
    none.runner.missing("nmcli");
    EXPECT_EQ(list_profiles(none.ctx, "NAME").error().message(), kNoNmcli);
}

}  // namespace
}  // namespace qm
