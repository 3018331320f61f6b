/*
 * Wraps Context::run in helpers named for how the answer is used. query_bytes is the base that the
 * text and line helpers build on, and each one passes a start error on unchanged. The status
 * helpers differ in what they count as a failure: a non-zero exit, only a child that cannot start,
 * or nothing at all. add_or_report chooses its run mode from echo_output and writes all of its
 * diagnostics to ctx.err.
 */
#include "utils/host_calls.hpp"

#include <sys/wait.h>

#include <cstring>
#include <ostream>

#include "utils/text.hpp"

namespace qm {

Expected<std::string, OsError> query_bytes(const Context& ctx, const std::vector<std::string>& argv, RunMode mode) {
    auto r = ctx.run(argv, mode);
    if (!r) return unexpected(r.error());
    return std::move(r->out);
}

Expected<std::string, OsError> query_text(const Context& ctx, const std::vector<std::string>& argv, RunMode mode) {
    auto out = query_bytes(ctx, argv, mode);
    if (!out) return unexpected(out.error());
    return decode_utf8_lossy(*out);
}

Expected<std::vector<std::string>, OsError> query_lines(const Context& ctx, const std::vector<std::string>& argv,
                                                        RunMode mode) {
    auto text = query_text(ctx, argv, mode);
    if (!text) return unexpected(text.error());
    return split_lines(*text);
}

Expected<std::vector<std::string>, OsError> query_valid_lines(const Context& ctx, const std::vector<std::string>& argv,
                                                              RunMode mode) {
    auto out = query_bytes(ctx, argv, mode);
    if (!out) return unexpected(out.error());
    std::vector<std::string> lines;
    // Lines are split before they are checked, so an invalid byte costs only its own line.
    // Decoding lossily first, as query_lines does, would keep that line with a replacement
    // character.
    for (auto& line : split_lines(*out))
        if (is_valid_utf8(line)) lines.push_back(std::move(line));
    return lines;
}

bool run_succeeded(const Context& ctx, const std::vector<std::string>& argv, RunMode mode) {
    auto r = ctx.run(argv, mode);
    // success() is consulted only when the child started, so a child that cannot start also gives
    // false.
    return r && r->success();
}

// Both a non-zero exit and a start error are dropped.
void change_quietly(const Context& ctx, const std::vector<std::string>& argv) { (void)ctx.run(argv, RunMode::Change); }

Expected<void, OsError> run_ignoring_status(const Context& ctx, const std::vector<std::string>& argv, RunMode mode) {
    auto r = ctx.run(argv, mode);
    if (!r) return unexpected(r.error());
    return {};
}

RunResult change_showing_stderr(const Context& ctx, const std::vector<std::string>& argv) {
    return ctx.run(argv, RunMode::ChangeShowingStderr);
}

bool add_or_report(const Context& ctx, const std::vector<std::string>& argv, std::string_view what,
                   const std::string& name, bool echo_output) {
    // Echoing needs standard output captured, so the query mode is chosen. The change mode sends
    // it to the null device and still captures standard error for the refusal message.
    auto r = ctx.run(argv, echo_output ? RunMode::QueryWithStderr : RunMode::ChangeWithStderr);
    if (!r) {
        ctx.err << "[-] Error executing nmcli: " << r.error().message() << "\n";
        return false;
    }
    // Standard output is echoed before the exit status is checked, so a refused add still shows
    // what nmcli printed.
    if (echo_output) ctx.out << r->out;
    if (!r->success()) {
        // nmcli's captured standard error is decoded lossily and trimmed so that it fits on the
        // message's single line.
        ctx.err << "[-] Failed to create " << what << " '" << name << "': " << trim(decode_utf8_lossy(r->err)) << "\n";
        return false;
    }
    // A shown add's warnings, as the terminal would have shown them; a silent add's go unseen.
    if (echo_output) ctx.err << r->err;
    return true;
}

std::string exit_status_text(const ProcessResult& result) {
    // A zero signal is taken as a normal exit, so an exit code of 2 reads "exit status: 2".
    if (result.signal == 0) return "exit status: " + std::to_string(result.exit_code);
    std::string text = "signal: " + std::to_string(result.signal);
    // sigabbrev_np gives the name without its "SIG" prefix, or null for an unknown number. Signal
    // 9 becomes "signal: 9 (SIGKILL)".
    if (const char* name = ::sigabbrev_np(result.signal)) text += std::string(" (SIG") + name + ")";
    // WCOREDUMP is only meaningful for a signalled status, so WIFSIGNALED guards it on the raw
    // wait status.
    if (WIFSIGNALED(result.wait_status) && WCOREDUMP(result.wait_status)) text += " (core dumped)";
    return text;
}

}  // namespace qm
