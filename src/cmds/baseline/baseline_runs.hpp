// How the baseline runs the children that change the host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "utils/context.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"

namespace qm::baseline {

// The changes of one baseline run. Output is captured and dropped. A child that cannot be
// started is an error, with the operating system's message. A child that runs and fails is a
// warning on standard output naming the command, what it acts on, how it ended and what it
// said on standard error; the run goes on, and the count keeps its last line from claiming
// success.
class Changes {
public:
    explicit Changes(const Context& ctx) : ctx_(ctx) {}
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;

    // `object` names what the command acts on (a profile, a device) in the warning.
    Status run(const std::string& object, const std::vector<std::string>& argv);
    // The same, telling whether the child succeeded: what failed was not made, so it is not
    // to be tracked.
    Result<bool> attempt(const std::string& object, const std::vector<std::string>& argv);
    // How many changes ran and failed.
    int failed() const { return failed_; }

    // The profiles as the checks of this run read them: `nmcli -t -f NAME,UUID,TYPE,DEVICE
    // connection show` (standard error captured), listed once and kept until a change runs, so
    // the checks between two changes share one listing.
    struct Listing {
        RunResult run;
        std::size_t columns = 4;  // the first four are NAME, UUID, TYPE and DEVICE
    };
    const Listing& profiles();
    // A listing taken before any change of this run, of those four columns first: it stands for
    // the listing until a change runs.
    void keep_profiles(Listing listing);

private:
    const Context& ctx_;
    int failed_ = 0;
    int ran_ = 0;  // changes started
    std::optional<Listing> listing_;
    int listed_at_ = 0;  // `ran_` when it was taken
};

// The rows of a listing, cut to NAME, UUID, TYPE and DEVICE; rows of another field count are left
// out. One that could not be started has none, and the exit status is not looked at.
std::vector<TerseRecord> profile_rows(const Changes::Listing& listing, ListingText text);
// The same where a failed listing must not pass for a host without profiles (checked_listing).
Result<std::vector<TerseRecord>> checked_profile_rows(const Changes::Listing& listing);

}  // namespace qm::baseline
