/*
 * Runs the children that change the host for one baseline run, and counts each change that starts
 * and each one that fails. The class also keeps one profile listing, which is reused until another
 * change starts. `attempt` does the work and `run` turns its result into a plain status.
 * `profiles` lists again only when the count of started changes differs from the count stored with
 * the kept listing. The two row functions keep only records of the listing's width and cut each
 * one to its first four fields.
 */
#include "cmds/baseline/baseline_runs.hpp"

#include <ostream>

#include "utils/host_calls.hpp"
#include "utils/text.hpp"

namespace qm::baseline {

namespace {

// "nmcli connection add": the program and the two words that say what it does.
std::string command_words(const std::vector<std::string>& argv) {
    std::string words;
    // Joins at most the first three words, so {"nmcli","connection","add","type",...} gives "nmcli
    // connection add".
    for (std::size_t i = 0; i < argv.size() && i < 3; ++i) words += (i ? " " : "") + argv[i];
    return words;
}

// The child's complaint on one line per line it wrote, continuation lines indented.
std::string complaint(std::string_view err) {
    std::string text;
    for (const auto& line : split_lines(trim(decode_utf8_lossy(err)))) {
        // Every line after the first goes on a new line indented four spaces, so stderr "a\nb"
        // prints as "a\n    b".
        if (!text.empty()) text += "\n    ";
        text += line;
    }
    return text;
}

}  // namespace

Status Changes::run(const std::string& object, const std::vector<std::string>& argv) {
    auto made = attempt(object, argv);
    if (!made) return unexpected(made.error());
    return {};
}

Result<bool> Changes::attempt(const std::string& object, const std::vector<std::string>& argv) {
    // This is counted before the child runs, so a child that cannot be started still makes the
    // next `profiles()` call list again.
    ++ran_;
    auto r = ctx_.run(argv, RunMode::QueryWithStderr);
    if (!r) return fail(r.error().message());
    if (r->success()) return true;
    ++failed_;
    ctx_.out << "[!] Warning: " << command_words(argv) << " '" << object << "' failed (" << exit_status_text(*r)
             << ")";
    if (const std::string said = complaint(r->err); !said.empty()) ctx_.out << ": " << said;
    ctx_.out << "\n";
    return false;
}

const Changes::Listing& Changes::profiles() {
    // Lists again when nothing is kept yet or a change has started since. A listing that failed is
    // kept as it is and is not reported here.
    if (!listing_ || listed_at_ != ran_)
        keep_profiles({ctx_.run(profile_listing_argv("NAME,UUID,TYPE,DEVICE"), RunMode::QueryWithStderr), 4});
    return *listing_;
}

void Changes::keep_profiles(Listing listing) {
    listing_ = std::move(listing);
    listed_at_ = ran_;
}

namespace {

std::vector<TerseRecord> first_four(std::vector<TerseRecord> records, std::size_t columns) {
    std::vector<TerseRecord> rows;
    for (auto& f : records) {
        if (f.size() != columns) continue;
        // Rows of any other width were skipped just above, and each row left is cut to its first
        // four fields.
        f.resize(4);
        rows.push_back(std::move(f));
    }
    return rows;
}

}  // namespace

std::vector<TerseRecord> profile_rows(const Changes::Listing& listing, ListingText text) {
    if (!listing.run) return {};
    return first_four(listing_records(listing.run->out, text), listing.columns);
}

Result<std::vector<TerseRecord>> checked_profile_rows(const Changes::Listing& listing) {
    auto records = checked_listing(listing.run);
    if (!records) return unexpected(records.error());
    return first_four(std::move(*records), listing.columns);
}

}  // namespace qm::baseline
