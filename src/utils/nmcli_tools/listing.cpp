// The profile listing as records.
#include <algorithm>
#include <string_view>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/host_calls.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/text.hpp"

namespace qm {

// Builds the terse listing command, whose output has one profile per line with the asked fields
// joined by ':'.
std::vector<std::string> profile_listing_argv(const std::string& fields) {
    return {"nmcli", "-t", "-f", fields, "connection", "show"};
}

// A failure from query_bytes is passed on unchanged; otherwise the raw bytes become records as
// `text` chooses, so invalid UTF-8 is handled in one place.
Expected<std::vector<TerseRecord>, OsError> list_profiles(const Context& ctx, const std::string& fields, RunMode mode,
                                                          ListingText text) {
    auto out = query_bytes(ctx, profile_listing_argv(fields), mode);
    if (!out) return unexpected(out.error());
    return listing_records(*out, text);
}

// The modes differ only on invalid UTF-8: Lossy decodes it lossily and keeps every line,
// ValidLines drops just the invalid lines, and ValidOrNone returns no records when any byte is
// invalid. The return after the switch covers a value outside the enum.
std::vector<TerseRecord> listing_records(std::string_view out, ListingText text) {
    switch (text) {
        case ListingText::Lossy:
            return terse_records(decode_utf8_lossy(out));
        case ListingText::ValidLines: {
            std::vector<TerseRecord> records;
            for (const auto& line : split_lines(out))
                if (is_valid_utf8(line)) records.push_back(split_terse(line));
            return records;
        }
        case ListingText::ValidOrNone:
            if (!is_valid_utf8(out)) return std::vector<TerseRecord>();
            return terse_records(out);
    }
    return std::vector<TerseRecord>();
}

// A run that could not start reports the system's message. A non-zero exit reports nmcli's trimmed
// standard error, or the exit status text when that is empty. Only a successful run is parsed, so
// a failed listing is never read as an empty one.
Result<std::vector<TerseRecord>> checked_listing(const RunResult& run) {
    if (!run) return fail(run.error().message());
    if (!run->success()) {
        // nmcli says why on standard error ("Error: NetworkManager is not running.").
        std::string why = trim(decode_utf8_lossy(run->err));
        return fail(why.empty() ? "nmcli failed (" + exit_status_text(*run) + ")" : std::move(why));
    }
    return terse_records(decode_utf8_lossy(run->out));
}

Result<std::vector<TerseRecord>> list_profiles_checked(const Context& ctx, const std::string& fields) {
    return checked_listing(ctx.run(profile_listing_argv(fields), RunMode::QueryWithStderr));
}

Expected<std::vector<TerseRecord>, OsError> list_profile_values(const Context& ctx, const std::string& fields,
                                                                RunMode mode) {
    auto out = query_text(ctx, {"nmcli", "-g", fields, "connection", "show"}, mode);
    if (!out) return unexpected(out.error());
    return terse_records(*out);
}

// Records hold NAME,DEVICE,TYPE,STATE in that order, as get_all_connections asks for them; its
// fixed failure message is passed through.
Result<std::vector<TerseRecord>> get_all_connection_records(const Context& ctx) {
    auto listing = get_all_connections(ctx);
    if (!listing) return unexpected(listing.error());
    return terse_records(*listing);
}

}  // namespace qm
