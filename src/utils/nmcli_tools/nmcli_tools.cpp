/*
 * Builds nmcli argument vectors and runs them. A profile is named either through profile_selector
 * or by "uuid UUID". Changes go through run_change, which keeps only the exit status and a fixed
 * failure text; queries go through run_strict_query or the setting readers. split_terse cuts terse
 * output at unescaped ':' and unescape_terse strips the "\:" and "\\" escapes, both relying on
 * escape_at. Setting reads are layered: read_settings runs the command and decodes as SettingRead
 * says, the text reader trims, and the optional readers turn "" and "--" into absent.
 */
#include "utils/nmcli_tools/nmcli_tools.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "utils/host_calls.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace qm {
namespace {

std::vector<std::string> nmcli(std::vector<std::string> args) {
    args.insert(args.begin(), "nmcli");
    return args;
}

// Output and error streams go to the null device; only the exit status counts.
Status run_change(const Context& ctx, const std::vector<std::string>& argv, std::string failure) {
    // A run that could not start reports the system's message; a non-zero exit reports the
    // caller's fixed `failure` text instead of anything nmcli printed.
    auto r = ctx.run(argv, RunMode::Change);
    if (!r) return fail(r.error().message());
    if (!r->success()) return fail(std::move(failure));
    return {};
}

// The exit status is tested before the output is decoded, so a failing child
// reports its fixed message even when it printed garbage.
Result<std::string> run_strict_query(const Context& ctx, const std::vector<std::string>& argv,
                                     std::string failure) {
    // Same split as run_change, but the output of a successful run is decoded strictly, so invalid
    // UTF-8 surfaces through decode_utf8_strict rather than being replaced.
    auto r = ctx.run(argv, RunMode::Query);
    if (!r) return fail(r.error().message());
    if (!r->success()) return fail(std::move(failure));
    return decode_utf8_strict(r->out);
}

// Wraps the text as it is, for messages only; quotes inside a name are not escaped.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Whether one of nmcli's two terse escapes, "\:" or "\\", begins at text[i].
bool escape_at(std::string_view text, std::size_t i) {
    // The bounds check keeps a trailing lone backslash from reading past the end; such a backslash
    // is then taken literally by both callers.
    return text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == ':' || text[i + 1] == '\\');
}

}  // namespace

std::vector<std::string> split_terse(std::string_view line) {
    // Starts with one empty field, so an empty line yields one empty field and "a:" yields "a" and
    // "".
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (escape_at(line, i)) {
            // Skips the backslash and keeps the escaped character; for example a\:b:c gives the
            // fields "a:b" and "c".
            fields.back() += line[++i];
        } else if (line[i] == ':') {
            fields.emplace_back();
        } else {
            fields.back() += line[i];
        }
    }
    return fields;
}

std::string unescape_terse(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Only the two escapes are undone; a backslash before any other character is kept, so x\y
        // stays x\y while x\\y becomes x\y. Line feeds pass through untouched.
        if (escape_at(value, i)) ++i;
        out += value[i];
    }
    return out;
}

std::vector<TerseRecord> terse_records(std::string_view listing) {
    std::vector<TerseRecord> records;
    // One record per line; the field count is not checked here, so callers test it.
    for (const auto& line : split_lines(listing)) records.push_back(split_terse(line));
    return records;
}

std::vector<std::string> profile_selector(const std::string& name) {
    // The words nmcli takes for its own where a profile is expected: the selectors, "filename",
    // "ifname" (after `up`), and "help" with its abbreviations.
    static constexpr std::string_view kKeywords[] = {"id",       "uuid",   "path", "apath", "filename",
                                                     "ifname",   "help",   "hel",  "he",    "h"};
    // A name starting with '-' would be taken as an option, and a keyword as nmcli's own word, so
    // both get an explicit "id" before them: "uuid" becomes id uuid, while "br0" stays br0.
    if (name.starts_with("-") || std::find(std::begin(kKeywords), std::end(kKeywords), name) != std::end(kKeywords))
        return {"id", name};
    return {name};
}

// Layout is nmcli, then `words`, the selector, then `rest`; words connection up with profile
// "help" gives nmcli connection up id help.
std::vector<std::string> nmcli_profile_argv(std::vector<std::string> words, const std::string& profile,
                                            const std::vector<std::string>& rest) {
    words.insert(words.begin(), "nmcli");
    for (auto& word : profile_selector(profile)) words.push_back(std::move(word));
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
}

std::vector<std::string> connection_up_argv(const std::string& profile) {
    return nmcli_profile_argv({"connection", "up"}, profile);
}

std::vector<std::string> connection_down_argv(const std::string& profile) {
    return nmcli_profile_argv({"connection", "down"}, profile);
}

std::vector<std::string> connection_delete_argv(const std::string& profile) {
    return nmcli_profile_argv({"connection", "delete"}, profile);
}

// Same layout, but the profile is always selected as "uuid UUID", so neither a shared name nor a
// keyword-like name can change which profile is meant.
std::vector<std::string> nmcli_uuid_argv(std::vector<std::string> words, const std::string& uuid,
                                         const std::vector<std::string>& rest) {
    words.insert(words.begin(), "nmcli");
    words.push_back("uuid");
    words.push_back(uuid);
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
}

std::vector<std::string> connection_delete_uuid_argv(const std::string& uuid) {
    return nmcli_uuid_argv({"connection", "delete"}, uuid);
}

std::vector<std::string> connection_up_uuid_argv(const std::string& uuid) {
    return nmcli_uuid_argv({"connection", "up"}, uuid);
}

std::vector<std::string> connection_down_uuid_argv(const std::string& uuid) {
    return nmcli_uuid_argv({"connection", "down"}, uuid);
}

// `verb` lets a caller pick the connection verb; the settings follow the profile as alternating
// property and value words.
std::vector<std::string> connection_modify_argv(const std::string& profile, const std::vector<std::string>& settings,
                                                std::string_view verb) {
    return nmcli_profile_argv({"connection", std::string(verb)}, profile, settings);
}

// `object` comes before "add"; "connection" gives nmcli connection add followed by the settings.
std::vector<std::string> connection_add_argv(const std::vector<std::string>& settings, std::string_view object) {
    std::vector<std::string> argv{"nmcli", std::string(object), "add"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    return argv;
}

Status add_connection(const Context& ctx, const std::string& conn_type, const std::string& con_name,
                      const std::string& ifname, const std::vector<std::string>& extra) {
    // ifname, type and con-name come first, with `extra` appended as given; con_name is a value of
    // con-name here, so it does not go through profile_selector.
    auto argv = nmcli({"connection", "add", "ifname", ifname, "type", conn_type, "con-name", con_name});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_change(ctx, argv, "Failed to add connection " + quoted(con_name));
}

Status delete_connection(const Context& ctx, const std::string& name) {
    return run_change(ctx, connection_delete_argv(name), "Failed to delete connection " + quoted(name));
}

Status up_connection(const Context& ctx, const std::string& name) {
    return run_change(ctx, connection_up_argv(name), "Failed to bring up connection " + quoted(name));
}

Status modify_connection(const Context& ctx, const std::string& name, const std::string& property,
                         const std::string& value) {
    return run_change(ctx, connection_modify_argv(name, {property, value}),
                      "Failed to modify connection " + quoted(name) + " property " + quoted(property));
}

// All pairs go into one modify command. The message names every property; pairs a=1 and b=2 give
// "properties 'a', 'b'".
Status modify_connection_settings(const Context& ctx, const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> words;
    std::string properties;
    for (const auto& [property, value] : settings) {
        words.push_back(property);
        words.push_back(value);
        properties += (properties.empty() ? "" : ", ") + quoted(property);
    }
    return run_change(ctx, connection_modify_argv(name, words),
                      "Failed to modify connection " + quoted(name) + " properties " + properties);
}

Status set_autoconnect_priority(const Context& ctx, const std::string& con_name, std::uint32_t priority) {
    return run_change(ctx, connection_modify_argv(con_name, {"connection.autoconnect-priority", std::to_string(priority)}),
                      "Failed to set autoconnect priority for connection " + quoted(con_name));
}

// The VLAN's parent and id precede `extra`; the id is the decimal text of a 16-bit value, with no
// range check here.
Status create_vlan_connection(const Context& ctx, const std::string& con_name, const std::string& ifname,
                              const std::string& parent, std::uint16_t vlan_id, const std::vector<std::string>& extra) {
    std::vector<std::string> words{"vlan.parent", parent, "vlan.id", std::to_string(vlan_id)};
    words.insert(words.end(), extra.begin(), extra.end());
    return add_connection(ctx, "vlan", con_name, ifname, words);
}

bool connection_exists(const Context& ctx, const std::string& name, RunMode mode) {
    return run_succeeded(ctx, nmcli_profile_argv({"connection", "show"}, name), mode);
}

// Three answers: true on success, false only for a clean exit 10, and absent when nmcli cannot
// start or fails otherwise. This lets a caller tell a missing profile from an unknown one; "id" is
// always given, so keyword names are looked up as names.
std::optional<bool> profile_named_exists(const Context& ctx, const std::string& name) {
    auto r = ctx.run({"nmcli", "-g", "connection.uuid", "connection", "show", "id", name}, RunMode::Query);
    if (!r) return std::nullopt;
    if (r->success()) return true;
    // nmcli's exit status for "no such connection profile".
    if (r->signal == 0 && r->exit_code == 10) return false;
    return std::nullopt;
}

Result<std::string> get_connection_info(const Context& ctx, const std::string& name) {
    return run_strict_query(ctx, nmcli_profile_argv({"connection", "show"}, name),
                            "Failed to get connection info for " + quoted(name));
}

Result<std::string> get_all_connections(const Context& ctx) {
    return run_strict_query(ctx, nmcli({"-t", "-f", "NAME,DEVICE,TYPE,STATE", "connection", "show"}),
                            "Failed to get all connections");
}

Result<std::string> get_all_devices(const Context& ctx) {
    return run_strict_query(ctx, nmcli({"device", "status"}), "Failed to get all devices");
}

std::set<std::string> in_memory_profile_names(const Context& ctx) {
    // A query that cannot be run yields an empty set, the same as no in-memory profiles.
    auto lines = query_lines(ctx, nmcli({"-t", "-f", "NAME,FILENAME", "connection", "show"}), RunMode::Query);
    if (!lines) return {};
    std::set<std::string> in_memory, stored;
    for (const auto& line : *lines) {
        // Both fields as nmcli escapes them; the file name is absolute.
        const auto fields = split_terse(line);
        // Lines without exactly two fields, or whose file field is not absolute (such as an empty
        // one), are skipped.
        if (fields.size() != 2 || !fields[1].starts_with('/')) continue;
        (fields[1].starts_with(kInMemoryProfileDir) ? in_memory : stored).insert(fields[0]);
    }
    // A name counts as in memory only when no profile carrying it is stored elsewhere: with two
    // profiles named x, one under kInMemoryProfileDir and one elsewhere, x is not returned.
    for (const auto& name : stored) in_memory.erase(name);
    return in_memory;
}

// "--" is passed through: callers that care about an unset master check for it.
std::optional<std::string> get_connection_master(const Context& ctx, const std::string& name) {
    // A failed run and an empty answer both become absent.
    auto master = read_profile_setting_text(ctx, name, "connection.master");
    if (!master || master->empty()) return std::nullopt;
    return std::move(*master);
}

namespace {

// With success_only, a failing run reads as empty text rather than an error. With valid_utf8_only,
// invalid output reads as empty. Otherwise the output is decoded lossily, and the whole output is
// unescaped, all lines at once.
Expected<std::string, OsError> read_settings(const Context& ctx, const std::vector<std::string>& argv, SettingRead how) {
    auto r = ctx.run(argv, how.mode);
    if (!r) return unexpected(r.error());
    if (how.success_only && !r->success()) return std::string();
    // nmcli escapes ':' and the backslash in each value it prints, one value a line; no escape spans a line.
    if (how.valid_utf8_only) return is_valid_utf8(r->out) ? unescape_terse(r->out) : std::string();
    return unescape_terse(decode_utf8_lossy(r->out));
}

// A trimmed answer; unset ("" or "--") as absent.
std::optional<std::string> set_value(std::string text) {
    // Trimming first makes padded "--" count as unset too.
    text = trim(text);
    if (text.empty() || text == "--") return std::nullopt;
    return text;
}

}  // namespace

Expected<std::string, OsError> read_profile_settings(const Context& ctx, const std::string& profile,
                                                     const std::string& settings, SettingRead how) {
    // `settings` goes to -g as given, with the profile chosen through profile_selector.
    return read_settings(ctx, nmcli_profile_argv({"-g", settings, "connection", "show"}, profile), how);
}

Expected<std::optional<std::string>, OsError> read_uuid_setting(const Context& ctx, const std::string& uuid,
                                                                const std::string& setting, SettingRead how) {
    // Unlike the reads by name, this one selects the profile by UUID, and its answer is already
    // reduced to absent when unset.
    auto out = read_settings(ctx, nmcli_uuid_argv({"-g", setting, "connection", "show"}, uuid), how);
    if (!out) return unexpected(out.error());
    return set_value(std::move(*out));
}

Result<std::optional<std::string>> read_uuid_setting_checked(const Context& ctx, const std::string& uuid,
                                                             const std::string& setting, RunMode mode) {
    // Unlike read_uuid_setting, exit 10 reads as unset, while any other failure is an error
    // carrying nmcli's trimmed standard error, or the exit code when that is empty.
    auto r = ctx.run(nmcli_uuid_argv({"-g", setting, "connection", "show"}, uuid), mode);
    if (!r) return fail(r.error().message());
    if (r->signal == 0 && r->exit_code == 10) return std::optional<std::string>();
    if (!r->success()) {
        std::string said = trim(decode_utf8_lossy(r->err));
        return fail(said.empty() ? "nmcli exited with status " + std::to_string(r->exit_code) : said);
    }
    return set_value(unescape_terse(decode_utf8_lossy(r->out)));
}

Expected<std::string, OsError> read_profile_setting_text(const Context& ctx, const std::string& profile,
                                                         const std::string& setting, SettingRead how) {
    // Trims the whole answer once, not each line of a multi-line answer.
    auto out = read_profile_settings(ctx, profile, setting, how);
    if (!out) return unexpected(out.error());
    return trim(*out);
}

Expected<std::optional<std::string>, OsError> read_profile_setting(const Context& ctx, const std::string& profile,
                                                                   const std::string& setting, SettingRead how) {
    auto text = read_profile_setting_text(ctx, profile, setting, how);
    if (!text) return unexpected(text.error());
    return set_value(std::move(*text));
}

}  // namespace qm
