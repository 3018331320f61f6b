/*
 * Runs NetworkManager inside private mount, network and PID namespaces, with a bash script
 * (world.sh) as their PID 1, and lets tests run nmcli, ip and the program there. RealNm's
 * constructor forks a launcher that makes the namespaces and starts that script over a request
 * pipe and a reply pipe. request() then trades one command line for one answer line, and
 * run_inside() joins the namespaces through descriptors opened from /proc/<pid>/ns to run a
 * command. calls() parses the shims' log at /run/qm/calls into ToolCall records, which Result
 * filters. InProcess runs the program's baseline code in this process against a temporary root
 * whose directories link into the host's filesystem, and sends its tool calls through run_tool().
 */
#include "realnm/realnm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "cmds/baseline/baseline.hpp"
#include "sandbox/wire.hpp"
#include "support/child_pipes.hpp"
#include "support/minimal_config.hpp"
#include "utils/json_writer.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"

#ifndef QM_BINARY_PATH
#error "QM_BINARY_PATH must name the built program"
#endif
#ifndef QM_REALNM_SHIM
#error "QM_REALNM_SHIM must name the built logging stand-in"
#endif
#ifndef QM_REALNM_WORLD
#error "QM_REALNM_WORLD must name world.sh"
#endif

namespace qm::realnm {

namespace {

namespace wire = qm::sb::wire;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Search path for a bare argv[0] in run_inside. The program and the tools get it after the shim
// directory, so a shim of the same name is found first.
constexpr const char* kPlainPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Directory of the logging shims inside the host. Calls that go through it are recorded in
// /run/qm/calls and show up in calls().
constexpr const char* kShimDir = "/run/qm/bin";
constexpr const char* kProgram = "/run/qm/quillmar";  // world.sh's copy of the built program
// Passed to every command run in the host, so that D-Bus clients reach the host's system bus
// socket.
constexpr const char* kBus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket";

// Writes all of msg, retrying after EINTR and after short writes. It gives up without reporting on
// an error or a zero-byte write, so callers cannot tell whether the message arrived.
void send(int fd, const std::string& msg) {
    std::size_t done = 0;
    while (done < msg.size()) {
        ssize_t n = ::write(fd, msg.data() + done, msg.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Must be called right after the failing call, before anything else can overwrite errno.
std::string os_error(const std::string& step) { return step + ": " + std::strerror(errno); }

// Returns nullopt only when open fails. A read error partway through returns the bytes read so
// far.
std::optional<std::string> slurp(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// Uses pread from offset 0, so each call returns the whole memfd. It also leaves untouched the
// shared file offset that the world's stderr writes advance. A descriptor of -1 gives an empty
// string.
std::string fd_text(int fd) {
    std::string out;
    if (fd < 0) return out;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

// Strips trailing and then leading whitespace. The cast to unsigned char keeps isspace defined for
// bytes above 127.
std::string trim(std::string s) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// getline drops each '\n'. A last line without a newline is still returned, and "a\n\nb" gives
// {"a", "", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string quote_arg(const std::string& a) {
    bool plain = !a.empty() && std::all_of(a.begin(), a.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("_./:,=@+-%", c);
    });
    if (plain) return a;
    std::string out = "\"";
    for (char c : a) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Waits for a child, giving up after `limit`; true when it was reaped.
bool reap(pid_t pid, milliseconds limit) {
    // Polls with WNOHANG every 50 ms. A waitpid error other than EINTR, such as ECHILD for a child
    // already reaped, counts as reaped, so the caller does not go on to kill it.
    auto deadline = Clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t p = waitpid(pid, &st, WNOHANG);
        if (p == pid || (p < 0 && errno != EINTR)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
}

}  // namespace

// ---------------------------------------------------------------- printing

std::string ToolCall::str() const {
    // Gives one line per call: the quoted argv, the exit status and the trimmed first line of
    // stderr. For example {"nmcli", "-g", "x"} with status 0 and no stderr gives: nmcli -g x  =>
    // exit 0
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + quote_arg(a);
    out += "  => exit " + std::to_string(status);
    // When err has no newline, find returns npos and substr keeps the whole of err.
    if (!err.empty()) out += ": " + trim(err.substr(0, err.find('\n')));
    return out;
}
std::ostream& operator<<(std::ostream& os, const ToolCall& c) { return os << c.str(); }

std::ostream& operator<<(std::ostream& os, const std::vector<ToolCall>& calls) {
    // The leading newline puts the first call on its own line after gtest's message text.
    os << "\n";
    for (const auto& c : calls) os << "  " << c.str() << "\n";
    return os;
}

// Picks the calls of `program` that exited non-zero and whose stderr contains any of `texts`. An
// empty `texts` selects every failed call of that program.
std::vector<ToolCall> Result::refusals(const std::vector<std::string>& texts, const std::string& program) const {
    std::vector<ToolCall> out;
    for (const auto& c : calls) {
        if (c.program() != program || c.status == 0) continue;
        // Starts true only when there are no texts, so that case accepts every failed call.
        bool hit = texts.empty();
        for (const auto& t : texts) hit = hit || c.err.find(t) != std::string::npos;
        if (hit) out.push_back(c);
    }
    return out;
}

// Returns every failed call of `program` except those whose stderr contains some text from any of
// the allowed groups. A group is matched by any one of its texts.
std::vector<ToolCall> Result::refusals_except(std::initializer_list<std::vector<std::string>> allowed,
                                              const std::string& program) const {
    std::vector<ToolCall> out;
    for (const auto& c : refusals({}, program)) {
        bool expected = false;
        for (const auto& texts : allowed)
            for (const auto& t : texts) expected = expected || c.err.find(t) != std::string::npos;
        if (!expected) out.push_back(c);
    }
    return out;
}

// Finds failed calls in which an argument after argv[0] starts with "vswitch" or "bond" and stderr
// reports that same word as an unknown connection or as no such profile. These are device names
// given where nmcli wanted a profile. The break lists each call at most once.
std::vector<ToolCall> Result::device_as_profile() const {
    std::vector<ToolCall> out;
    for (const auto& c : refusals()) {
        for (std::size_t i = 1; i < c.argv.size(); ++i) {
            const std::string& w = c.argv[i];
            // rfind(x, 0) == 0 tests whether w starts with x.
            if (w.rfind("vswitch", 0) != 0 && w.rfind("bond", 0) != 0) continue;
            if (c.err.find("unknown connection '" + w + "'") != std::string::npos ||
                c.err.find(w + " - no such connection profile") != std::string::npos) {
                out.push_back(c);
                break;
            }
        }
    }
    return out;
}

// Uses refusals' default program.
std::vector<ToolCall> Result::invalid_fields() const { return refusals({"invalid field"}); }

std::vector<ToolCall> Result::calls_of(const std::string& program) const {
    std::vector<ToolCall> out;
    for (const auto& c : calls)
        if (c.program() == program) out.push_back(c);
    return out;
}

std::vector<Args> Result::argvs_of(const std::string& program) const {
    std::vector<Args> out;
    for (const auto& c : calls)
        if (c.program() == program) out.push_back(c.argv);
    return out;
}

// Used when a Result is streamed into a failure message. It shows both outputs and every recorded
// tool call.
std::string Result::str() const {
    std::string s = "status " + std::to_string(status) + (timed_out ? " (timed out)" : "") + "\n--- stdout ---\n" +
                    out + "--- stderr ---\n" + err;
    if (!calls.empty()) {
        s += "--- host tool calls ---\n";
        for (const auto& c : calls) s += "  " + c.str() + "\n";
    }
    return s;
}
std::ostream& operator<<(std::ostream& os, const Result& r) { return os << "\n" << r.str(); }

std::ostream& operator<<(std::ostream& os, const Profile& p) {
    return os << "{" << p.name << ", " << p.type << ", device '" << p.device << "'}";
}

// ---------------------------------------------------------------- the test host

std::optional<std::string> RealNm::unavailable() {
    // The static lambda runs once per process, and every later call returns its cached answer. It
    // forks a child that tries the same unshare and private remount the constructor needs. The
    // child writes any error text to the pipe, so an empty pipe means the namespaces work.
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        if (geteuid() != 0) return "needs root: runs NetworkManager in private mount, network and PID namespaces";
        int ctl[2];
        if (pipe2(ctl, O_CLOEXEC) != 0) return os_error("pipe");
        pid_t child = fork();
        if (child == 0) {
            close(ctl[0]);
            // The PID namespace applies only to later children, so this probe needs no second
            // fork.
            if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
                send(ctl[1], os_error("unshare"));
                _exit(1);
            }
            // Recursive private propagation keeps mounts made in the new namespace from reaching
            // the real system.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                send(ctl[1], os_error("make mounts private"));
                _exit(1);
            }
            _exit(0);
        }
        close(ctl[1]);
        std::string msg;
        char buf[256];
        // Reads to EOF. EOF comes once the parent has closed its write end and the child's copy is
        // closed by its exit.
        for (ssize_t n; (n = ::read(ctl[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
        close(ctl[0]);
        int st = 0;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        if (!msg.empty()) return "namespaces refused (" + msg + ")";
        return std::nullopt;
    }();
    return why;
}

// On any failure it sets failure_ and returns early. There are three pipes: req carries commands
// to the world's stdin, rep carries its answers from stdout, and ctl carries the launcher's
// "P<pid>" or "E<message>" line.
RealNm::RealNm() {
    if (unavailable()) return;
    int req[2], rep[2], ctl[2];
    if (pipe2(req, O_CLOEXEC) || pipe2(rep, O_CLOEXEC) || pipe2(ctl, O_CLOEXEC)) {
        failure_ = os_error("pipe");
        return;
    }
    // Holds the world's stderr so that failure messages can quote it. If memfd_create fails, the
    // value is -1 and the world keeps the inherited stderr.
    world_err_ = memfd_create("realnm-world-stderr", MFD_CLOEXEC);
    const std::string world = QM_REALNM_WORLD, shim = QM_REALNM_SHIM, program = QM_BINARY_PATH;
    // Flushes stdio buffers before fork, so that buffered output is not written twice, once by
    // each process.
    std::fflush(nullptr);
    pid_t launcher = fork();
    if (launcher < 0) {
        failure_ = os_error("fork");
        return;
    }
    if (launcher == 0) {
        // Outside the new PID namespace: makes the namespaces, starts their PID 1, waits for it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // unshare(CLONE_NEWPID) moves only later children into the new PID namespace, which is why
        // a second fork is needed to make the world its PID 1.
        if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
            send(ctl[1], "E" + os_error("unshare") + "\n");
            _exit(1);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            send(ctl[1], "E" + os_error("make mounts private") + "\n");
            _exit(1);
        }
        pid_t init = fork();
        if (init < 0) {
            send(ctl[1], "E" + os_error("fork") + "\n");
            _exit(1);
        }
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The world script reads requests on stdin and writes answers on stdout.
            dup2(req[0], 0);
            dup2(rep[1], 1);
            if (world_err_ >= 0) dup2(world_err_, 2);
            // Marks every descriptor from 3 up close-on-exec, so ctl and the test's other
            // descriptors do not reach bash. dup2 has already cleared the flag on 0 to 2.
            close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            const char* argv[] = {"bash", world.c_str(), shim.c_str(), program.c_str(), test::kMinimalSavedConfig,
                                  nullptr};
            const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "HOME=/run/qm/home", nullptr};
            execve("/bin/bash", const_cast<char**>(argv), const_cast<char**>(envp));
            _exit(127);
        }
        // fork returns the PID as seen from the launcher's namespace, which is the test's. That is
        // the number /proc/<pid>/ns and /proc/<pid>/root need below.
        send(ctl[1], "P" + std::to_string(init) + "\n");
        // The launcher lives exactly as long as PID 1, so reaping the launcher tells the
        // destructor that the world is gone.
        int st = 0;
        while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    launcher_pid_ = launcher;
    // Closes the ends the children own, so that EOF appears on ctl when the launcher exits and on
    // rep when the world exits.
    close(req[0]);
    close(rep[1]);
    close(ctl[1]);
    to_world_ = req[1];
    from_world_ = rep[0];

    std::string ctl_text;
    char buf[256];
    // Reads until the first newline or EOF. EOF without a line means the launcher died before
    // reporting.
    for (ssize_t n; (n = ::read(ctl[0], buf, sizeof buf)) > 0;) {
        ctl_text.append(buf, static_cast<std::size_t>(n));
        if (ctl_text.find('\n') != std::string::npos) break;
    }
    close(ctl[0]);
    // "P<pid>" means success. An "E..." line is reported without its leading letter.
    if (ctl_text.rfind("P", 0) != 0) {
        failure_ = "cannot start the test host: " + (ctl_text.empty() ? std::string("launcher died") : ctl_text.substr(1));
        return;
    }
    world_pid_ = std::atoi(ctl_text.c_str() + 1);
    // The namespace descriptors are opened once and used by every run_inside. A failure on one
    // sets failure_, but the loop still tries the others.
    for (auto [fd, name] : {std::pair{&ns_net_, "net"}, {&ns_mnt_, "mnt"}, {&ns_pid_, "pid"}}) {
        *fd = open(("/proc/" + std::to_string(world_pid_) + "/ns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (*fd < 0) failure_ = os_error(std::string("open the ") + name + " namespace");
    }
    // An empty line sends nothing and only waits for the world's first answer, "ready", for up to
    // 120 s.
    if (failure_.empty() && !request("", seconds(120))) {
        if (failure_.empty()) failure_ = "the test host did not come up";
    }
}

// Asks the world to stop, both by the "stop" line and by closing its stdin, then gives the
// launcher 40 s to exit before killing.
RealNm::~RealNm() {
    if (to_world_ >= 0) {
        send(to_world_, "stop\n");
        close(to_world_);
    }
    if (launcher_pid_ > 0 && !reap(launcher_pid_, seconds(40))) {
        // PID 1 gone takes everything of its namespace with it.
        if (world_pid_ > 0) kill(world_pid_, SIGKILL);
        kill(launcher_pid_, SIGKILL);
        reap(launcher_pid_, seconds(10));
    }
    for (int fd : {from_world_, world_err_, ns_net_, ns_mnt_, ns_pid_})
        if (fd >= 0) close(fd);
}

// Sends one request line (none for the first "ready") and waits for the world's answer.
bool RealNm::request(const std::string& line, std::chrono::seconds limit) {
    // pending_ keeps any bytes after the first newline for the next request, so answers are
    // matched to requests one line each, in order.
    if (from_world_ < 0) return false;
    if (!line.empty()) send(to_world_, line + "\n");
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string answer = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            // "ready" is accepted as well, for the startup wait and for any later ready line.
            if (answer == "ok" || answer == "ready") return true;
            // An "error X" answer becomes failure_ = "X", followed by whatever the world has
            // written to stderr so far.
            failure_ = answer.rfind("error ", 0) == 0 ? answer.substr(6) : answer;
            std::string err = fd_text(world_err_);
            if (!err.empty()) failure_ += "\n" + err;
            return false;
        }
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            failure_ = "no answer from the test host within " + std::to_string(limit.count()) + " s";
            return false;
        }
        pollfd p{from_world_, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        // On a timeout or an interrupted poll it loops back, and the deadline check above ends the
        // wait.
        if (rc <= 0) continue;
        char buf[1024];
        ssize_t n = ::read(from_world_, buf, sizeof buf);
        // EOF or a read error means the world ended. Setting from_world_ to -1 makes every later
        // request fail at once.
        if (n <= 0) {
            failure_ = "the test host ended: " + fd_text(world_err_);
            close(from_world_);
            from_world_ = -1;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// This helper and the three after it report a failed request with ADD_FAILURE, which is non-fatal,
// so the test carries on.
void RealNm::restart_nm() {
    if (!request("restart-nm", seconds(90))) ADD_FAILURE() << "NetworkManager restart failed: " << failure_;
}

void RealNm::stop_nm() {
    if (!request("stop-nm", seconds(30))) ADD_FAILURE() << "NetworkManager did not stop: " << failure_;
}

void RealNm::start_nm() {
    if (!request("start-nm", seconds(90))) ADD_FAILURE() << "NetworkManager did not start: " << failure_;
}

void RealNm::simulate_reboot() {
    if (!request("reboot", seconds(90))) ADD_FAILURE() << "the simulated reboot failed: " << failure_;
}

// Reaches a path in the host's mount namespace through PID 1's root, so it is only valid while the
// world runs. With world_pid_ 4321, "/run/qm/calls" becomes "/proc/4321/root/run/qm/calls".
std::string RealNm::inside(const std::string& path) const {
    return "/proc/" + std::to_string(world_pid_) + "/root" + path;
}

// Forks a helper that joins the host, and the helper forks the command so that it becomes a member
// of the host's PID namespace. The helper reports over ctl with "P<pid>" once the command is
// started, "E<message>" on a failure, and "S<wait status>" when the command ends.
Result RealNm::run_inside(const Args& argv, const std::vector<std::string>& env, std::chrono::seconds limit) {
    Result res;
    if (world_pid_ <= 0 || argv.empty()) {
        ADD_FAILURE() << "the test host is not running: " << failure_;
        return res;
    }
    std::vector<std::string> candidates;
    // Candidates are built here because execve does not search PATH. "ip" becomes six paths, from
    // "/usr/local/sbin/ip" to "/bin/ip". They are tried after setns, so they resolve inside the
    // host's filesystem.
    if (argv[0].find('/') != std::string::npos) {
        candidates.push_back(argv[0]);
    } else {
        std::string dirs = kPlainPath;
        // Using `at <= size` together with min(find, size) also takes the last segment, which has
        // no trailing colon. The loop ends when `at` reaches size + 1.
        for (std::size_t at = 0; at <= dirs.size();) {
            std::size_t colon = std::min(dirs.find(':', at), dirs.size());
            candidates.push_back(dirs.substr(at, colon - at) + "/" + argv[0]);
            at = colon + 1;
        }
    }
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int out[2], err[2], ctl[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(ctl, O_CLOEXEC)) {
        ADD_FAILURE() << os_error("pipe");
        return res;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // Joins the test host, then starts the program as a member of its PID namespace.
        if (setns(ns_net_, CLONE_NEWNET) != 0 || setns(ns_pid_, CLONE_NEWPID) != 0 ||
            setns(ns_mnt_, CLONE_NEWNS) != 0 || chdir("/tmp") != 0) {
            send(ctl[1], "E" + os_error("enter the test host") + "\n");
            _exit(127);
        }
        pid_t prog = fork();
        if (prog == 0) {
            // A process group of its own lets the timeout's kill(-pid) reach the command and every
            // child it started.
            setpgid(0, 0);
            // Opened after setns, so this is the host's /dev/null. Commands reading stdin see EOF
            // at once instead of waiting.
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            // Keeps the last error other than ENOENT, so a path that exists but cannot run is
            // reported instead of "not found".
            int e = ENOENT;
            for (const auto& c : candidates) {
                execve(c.c_str(), cargv.data(), cenv.data());
                if (errno != ENOENT) e = errno;
            }
            // Reached only when every candidate failed, because a successful execve does not
            // return.
            send(ctl[1], "E cannot start " + argv[0] + ": " + std::strerror(e) + "\n");
            _exit(127);
        }
        // The helper drops its copies of the write ends, so the parent sees EOF once the command
        // and its children close theirs.
        close(out[1]);
        close(err[1]);
        send(ctl[1], "P" + std::to_string(prog) + "\n");
        int st = 0;
        while (waitpid(prog, &st, 0) < 0 && errno == EINTR) {
        }
        send(ctl[1], "S" + std::to_string(st) + "\n");
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    close(ctl[1]);
    std::string ctl_text;
    test::ChildPipes pipes;
    // Collects stdout, stderr and the control text together. When the limit passes, the callback
    // kills the command's process group, using the PID the helper reported, and then kills the
    // helper.
    pipes.outputs = {{out[0], &res.out}, {err[0], &res.err}, {ctl[0], &ctl_text}};
    res.timed_out = test::drain_child(pipes, limit, [&] {
        for (const auto& line : lines_of(ctl_text))
            if (line.rfind("P", 0) == 0) kill(-std::atoi(line.c_str() + 1), SIGKILL);
        kill(child, SIGKILL);
    });
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    // Decodes the raw wait status as shells do: the exit code, or 128 plus the signal, so SIGKILL
    // gives 137. Without an "S" line, status keeps its default.
    for (const auto& line : lines_of(ctl_text)) {
        if (line.rfind("E", 0) == 0) ADD_FAILURE() << line.substr(1);
        if (line.rfind("S", 0) == 0) {
            int ws = std::atoi(line.c_str() + 1);
            res.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
    }
    if (res.timed_out) ADD_FAILURE() << argv[0] << " did not finish within " << limit.count() << " s" << res;
    return res;
}

// Counts the recorded calls before and after the run, so r.calls holds only this run's calls. This
// relies on the log only ever growing.
Result RealNm::run_quillmar(const Args& args, std::chrono::seconds limit) {
    Args argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{std::string("PATH=") + kShimDir + ":" + kPlainPath, "HOME=/run/qm/home",
                                 "LANG=C.UTF-8", kBus, "LIBVIRT_DEFAULT_URI=" + libvirt_uri};
    // Passes sanitizer settings through, so a sanitized build runs in the host with the same
    // options.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::size_t before = calls().size();
    Result r = run_inside(argv, env, limit);
    auto all = calls();
    if (all.size() > before) r.calls.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return r;
}

// Rewrites a bare nmcli, ip, virsh or systemctl to its shim path, so the call is recorded. Other
// names go through run_inside's PATH search.
Result RealNm::run_tool(const Args& argv, std::chrono::seconds limit) {
    Args through = argv;
    for (const char* tool : {"nmcli", "ip", "virsh", "systemctl"})
        if (!through.empty() && through[0] == tool) through[0] = std::string(kShimDir) + "/" + tool;
    return run_inside(through,
                      {std::string("PATH=") + kShimDir + ":" + kPlainPath, "HOME=/run/qm/home", "LANG=C.UTF-8", kBus,
                       "LIBVIRT_DEFAULT_URI=" + libvirt_uri},
                      limit);
}

// With no shim directory in PATH, these calls bypass the log and never appear in calls().
Result RealNm::exec(const Args& argv, std::chrono::seconds limit) {
    return run_inside(argv, {std::string("PATH=") + kPlainPath, "HOME=/run/qm/home", "LANG=C.UTF-8", kBus,
                             "LIBVIRT_DEFAULT_URI=" + libvirt_uri},
                      limit);
}

Result RealNm::nmcli_result(const Args& args) {
    Args argv{"/usr/bin/nmcli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec(argv);
}

// A non-zero exit adds a non-fatal failure, formatted like a logged call, and the output is
// returned anyway.
std::string RealNm::nmcli(const Args& args) {
    Result r = nmcli_result(args);
    if (r.status != 0) {
        Args argv{"nmcli"};
        argv.insert(argv.end(), args.begin(), args.end());
        ADD_FAILURE() << ToolCall{argv, r.status, r.err, {}}.str();
    }
    return r.out;
}

std::string RealNm::ip(const Args& args) {
    Args argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = exec(argv);
    if (r.status != 0) ADD_FAILURE() << ToolCall{argv, r.status, r.err, {}}.str();
    return r.out;
}

std::vector<Profile> RealNm::profiles() {
    std::vector<Profile> out;
    // Lines that do not split into exactly four terse fields are skipped.
    for (const auto& line : lines_of(nmcli({"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"}))) {
        auto f = qm::split_terse(line);
        if (f.size() == 4) out.push_back({f[0], f[1], f[2], f[3]});
    }
    return out;
}

// Runs nmcli on every call and returns the first profile whose name matches exactly.
std::optional<Profile> RealNm::profile(const std::string& name) {
    for (auto& p : profiles())
        if (p.name == name) return p;
    return std::nullopt;
}

std::optional<std::string> RealNm::field(const std::string& name, const std::string& field) {
    // Named as the program names profiles, so that a name like "--help" is asked for, not read as an option.
    Args args{"-g", field, "connection", "show"};
    for (auto& word : qm::profile_selector(name)) args.push_back(std::move(word));
    Result r = nmcli_result(args);
    // nullopt when nmcli fails, for example when the profile does not exist. Otherwise the -g
    // value is trimmed and unescaped.
    if (r.status != 0) return std::nullopt;
    return qm::unescape_terse(trim(r.out));
}

// A nullopt compares unequal to "activated", so a profile that does not exist counts as inactive.
bool RealNm::active(const std::string& name) { return field(name, "GENERAL.STATE") == "activated"; }

std::optional<std::string> RealNm::link_mac(const std::string& dev) {
    auto text = slurp(inside("/sys/class/net/" + dev + "/address"));
    if (!text) return std::nullopt;
    return trim(*text);
}

// Has three outcomes: nullopt when the link does not exist, "" when it has no master symlink, and
// otherwise the last path component of the master link's target, so a target ending in /vswitch5
// gives "vswitch5".
std::optional<std::string> RealNm::link_master(const std::string& dev) {
    if (!link_mac(dev)) return std::nullopt;
    char buf[4096];
    ssize_t n = readlink(inside("/sys/class/net/" + dev + "/master").c_str(), buf, sizeof buf);
    if (n <= 0) return std::string();
    std::string target(buf, static_cast<std::size_t>(n));
    return target.substr(target.rfind('/') + 1);
}

// Checks before sleeping, so `ok` runs at least once even with a zero limit. After that it
// rechecks every 200 ms.
bool RealNm::wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (ok()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(200));
    }
}

std::optional<std::string> RealNm::read(const std::string& path) const { return slurp(inside(path)); }

bool RealNm::exists(const std::string& path) const {
    struct stat st;
    // lstat counts a dangling symlink as existing.
    return lstat(inside(path).c_str(), &st) == 0;
}

// Returns the names sorted. The result is empty when the directory cannot be opened.
std::vector<std::string> RealNm::list(const std::string& dir) const {
    std::vector<std::string> out;
    if (DIR* d = opendir(inside(dir).c_str())) {
        while (auto* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Replaces the first created_at value with *, so that "created_at": "X" becomes "created_at": "*"
// and the text can be compared with ledger_json.
std::optional<std::string> RealNm::ledger() const {
    auto text = read("/var/lib/quillmar/managed_resources.json");
    if (!text) return text;
    const std::string key = "\"created_at\": \"";
    auto at = text->find(key);
    if (at != std::string::npos) {
        auto end = text->find('"', at + key.size());
        if (end != std::string::npos) text->replace(at + key.size(), end - at - key.size(), "*");
    }
    return text;
}

// Builds the expected ledger in the same layout: two-space indent, names at four spaces, and []
// for an empty list. For example vswitches {"Lab"} gives "vswitches": [, then     "Lab", then   ],
// each on its own line.
std::string ledger_json(const std::vector<std::string>& vswitches, const std::vector<std::string>& vlan_bridges,
                        const std::vector<std::string>& veth_pairs, const std::vector<std::string>& bonds) {
    auto list = [](const std::vector<std::string>& names) {
        if (names.empty()) return std::string("[]");
        std::string s = "[\n";
        for (std::size_t i = 0; i < names.size(); ++i)
            s += "    " + qm::json_quote(names[i]) + (i + 1 < names.size() ? ",\n" : "\n");
        return s + "  ]";
    };
    return "{\n  \"vswitches\": " + list(vswitches) + ",\n  \"vlan_bridges\": " + list(vlan_bridges) +
           ",\n  \"veth_pairs\": " + list(veth_pairs) + ",\n  \"bonds\": " + list(bonds) +
           ",\n  \"created_at\": \"*\"\n}";
}

// Each record holds an argv count and that many fields, a file count and that many path/content
// pairs, then the status, the signal and stderr. Parsing stops at the first incomplete record, so
// a record still being written is left out. The signal is read but not kept.
std::vector<ToolCall> RealNm::calls() const {
    std::vector<ToolCall> out;
    if (world_pid_ <= 0) return out;
    auto data = slurp(inside("/run/qm/calls"));
    if (!data) return out;
    wire::Reader r(*data);
    while (!r.done()) {
        ToolCall c;
        auto n = r.number();
        if (!n) break;
        // A missing argv field is skipped rather than ending the parse.
        for (long long i = 0; i < *n; ++i)
            if (auto a = r.field()) c.argv.push_back(*a);
        auto nfiles = r.number();
        if (!nfiles) break;
        for (long long i = 0; i < *nfiles; ++i) {
            auto path = r.field();
            auto content = r.field();
            if (path && content) c.files[*path] = *content;
        }
        auto status = r.number();
        auto sig = r.number();
        auto err = r.field();
        if (!status || !sig || !err) break;
        c.status = static_cast<int>(*status);
        c.err = *err;
        out.push_back(std::move(c));
    }
    return out;
}

// Uses exec, so these nmcli and ip calls bypass the shims and are not added to any Result's calls.
std::string RealNm::diagnostics() {
    if (world_pid_ <= 0) return "\n(no test host: " + failure_ + ")";
    std::string s = "\n--- profiles ---\n" + exec({"nmcli", "-f", "NAME,UUID,TYPE,DEVICE,STATE", "connection"}).out;
    s += "--- devices ---\n" + exec({"nmcli", "device"}).out;
    s += "--- links ---\n" + exec({"ip", "-br", "link"}).out + exec({"ip", "-4", "-br", "addr"}).out;
    auto log = read("/run/qm/nm/log").value_or("");
    auto lines = lines_of(log);
    s += "--- NetworkManager log (last 40 lines) ---\n";
    // Shows at most the last 40 lines: with 100 lines it prints indices 60 to 99.
    for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) s += lines[i] + "\n";
    return s;
}

// ---------------------------------------------------------------- in-process calls

InProcess::InProcess(RealNm& nm, Files files)
    : nm_(nm),
      files_(files),
      first_call_(nm.calls().size()),
      ctx_{runner_, in_, out_, err_, clock_, sleeper_, platform_, {}, std::filesystem::path("/tmp")} {
    // mkdtemp fills in the XXXXXX in place, and std::string::data() is writable here. On failure
    // the root becomes "/nonexistent", which the destructor's prefix check will not remove.
    std::string dir = "/dev/shm/qm-realnm-root-XXXXXX";
    if (!mkdtemp(dir.data())) {
        ADD_FAILURE() << os_error("make a temporary root");
        dir = "/nonexistent";
    }
    root_ = dir;
    ctx_.root = root_;
    std::error_code ec;
    // Own gives empty private directories with no links into the host, and mirror_links then does
    // nothing.
    if (files_ == Files::Own) {
        for (const char* sub : {"var/lib/quillmar", "var/log", "etc/quillmar", "sys/class/net", "sys/devices"})
            std::filesystem::create_directories(root_ / sub, ec);
        return;
    }
    for (const char* sub : {"var/lib", "etc/systemd", "usr/lib/systemd", "sys/class/net", "sys/devices"})
        std::filesystem::create_directories(root_ / sub, ec);
    // World makes the state, log and unit directories symlinks into the host's filesystem, so
    // files the in-process code writes land where the program running in the host would see them.
    // Parents are created first because create_symlink does not create them.
    for (const std::string sub : {"var/lib/quillmar", "etc/quillmar", "var/log", "var/lib/dhcp", "etc/systemd/system",
                                  "usr/lib/systemd/system"}) {
        std::filesystem::create_symlink(world_path("/" + sub), root_ / sub, ec);
        if (ec) ADD_FAILURE() << "cannot link " << sub << " to the test host's: " << ec.message();
    }
    mirror_links();
}

InProcess::~InProcess() {
    // Removes the links into the test host, never what they point at.
    std::error_code ec;
    // remove_all deletes each symlink itself without following it. The prefix check also skips the
    // "/nonexistent" fallback.
    if (root_.string().rfind("/dev/shm/qm-realnm-root-", 0) == 0) std::filesystem::remove_all(root_, ec);
}

// Same as RealNm::inside, but taking the PID from host_pid().
std::string InProcess::world_path(const std::string& path) const {
    return "/proc/" + std::to_string(nm_.host_pid()) + "/root" + path;
}

// Turns `name` into a real directory whose device link points at a made-up PCI directory. "eth1"
// with "0000:01:00.0" gives sys/class/net/eth1/device -> ../../../devices/0000:01:00.0, which
// climbs from sys/class/net/eth1 to sys and so resolves to sys/devices/0000:01:00.0. These
// filesystem calls take no error_code, so they throw on failure.
void InProcess::physical_nic(const std::string& name, const std::string& pci_address) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(root_ / "sys/class/net" / name, ec)))
        std::filesystem::remove(root_ / "sys/class/net" / name);  // the link to the host's entry
    std::filesystem::create_directories(root_ / "sys/devices" / pci_address);
    std::filesystem::create_directories(root_ / "sys/class/net" / name);
    std::filesystem::create_symlink("../../../devices/" + pci_address, root_ / "sys/class/net" / name / "device");
    physical_.push_back(name);
    mirror_links();
}

namespace {

// Makes `dir` hold exactly the symbolic links `wanted` (name -> target), leaving `keep` alone.
void set_links(const std::filesystem::path& dir, const std::map<std::string, std::string>& wanted,
               const std::vector<std::string>& keep) {
    // The first pass removes every entry that is not wanted or points elsewhere. A non-link gets
    // an empty read_symlink result, so it is removed too, but a non-empty directory fails
    // silently. The second pass creates whatever is missing. Names in `keep` are never touched.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename();
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        auto want = wanted.find(name);
        std::error_code lec;
        if (want == wanted.end() || std::filesystem::read_symlink(e.path(), lec) != want->second)
            std::filesystem::remove(e.path(), lec);
    }
    for (const auto& [name, target] : wanted) {
        std::error_code lec;
        // Stale links were removed in the first pass, so any symlink still here already has the
        // wanted target.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(dir / name, lec)))
            std::filesystem::create_symlink(target, dir / name, lec);
    }
}

// Returns the names unsorted. The result is empty when the directory cannot be read.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (auto* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

}  // namespace

// Keeps the temporary root's sys/class/net in step with the host's interfaces. Each non-physical
// interface becomes a link to the host's entry. Each physical one becomes a directory whose
// entries link to the host's, except its own device link and a copied master link.
void InProcess::mirror_links() {
    if (files_ != Files::World) return;
    const std::string world_net = world_path("/sys/class/net");
    const std::filesystem::path net = root_ / "sys/class/net";
    std::map<std::string, std::string> links;
    for (const auto& name : entries_of(world_net))
        if (std::find(physical_.begin(), physical_.end(), name) == physical_.end())
            links[name] = world_net + "/" + name;
    set_links(net, links, physical_);
    for (const auto& nic : physical_) {
        // The host's entries, but its own device link, and the master as a copy of the host's
        // link (only the name at its end is read).
        std::map<std::string, std::string> entries;
        const std::string world_nic = world_net + "/" + nic;
        for (const auto& name : entries_of(world_nic))
            if (name != "device" && name != "master") entries[name] = world_nic + "/" + name;
        char buf[4096];
        // Copies the master link's target text rather than linking to the host's master, so that
        // the master's name is read from the end of that text.
        ssize_t n = readlink((world_nic + "/master").c_str(), buf, sizeof buf);
        if (n > 0) entries["master"] = std::string(buf, static_cast<std::size_t>(n));
        set_links(net / nic, entries, {"device"});
    }
}
// clear() resets the EOF and fail flags left by earlier reads before the new text is read.
void InProcess::set_input(const std::string& text) {
    in_.clear();
    in_.str(text);
}

// Returns the calls recorded since construction, using the call count taken in the constructor.
Result InProcess::calls() const {
    Result r;
    auto all = nm_.calls();
    if (all.size() > first_call_) r.calls.assign(all.begin() + static_cast<std::ptrdiff_t>(first_call_), all.end());
    return r;
}

// systemd-detect-virt is answered locally from detect_virt without running anything. Every other
// command goes to run_tool in the host. wait_status is built as a normal exit, so status 10 gives
// 0x0a00, and a status of 137 from a signal is likewise encoded as an exit with code 137. Detached
// mode drops the output.
qm::RunResult InProcess::HostRunner::run(const std::vector<std::string>& argv, qm::RunMode mode) {
    qm::ProcessResult p;
    if (!argv.empty() && argv[0] == "systemd-detect-virt") {
        p.out = owner_.detect_virt;
        return p;
    }
    // Refreshes the mirrored interface links both before and after the tool runs, so the
    // in-process code sees the host's links as they stand on either side of the call.
    owner_.mirror_links();
    Result r = owner_.nm_.run_tool(argv);
    owner_.mirror_links();
    p.exit_code = r.status;
    p.wait_status = (r.status & 0xff) << 8;
    if (mode != qm::RunMode::Detached) {
        p.out = r.out;
        p.err = r.err;
    }
    return p;
}

// Gives the n-th NIC the PCI address 0000:<n in two hex digits>:00.0, so {"eth1", "eth2"} get 01
// and 02, and a sixteenth NIC gets 10. It then runs the baseline in-process and packs the calls,
// output and status into a Result.
Result lay_baseline(RealNm& nm, const std::vector<std::string>& nics) {
    InProcess host(nm, InProcess::Files::World);
    for (std::size_t i = 0; i < nics.size(); ++i) {
        char pci[32];
        std::snprintf(pci, sizeof pci, "0000:%02zx:00.0", i + 1);
        host.physical_nic(nics[i], pci);
    }
    auto done = qm::run_baseline(host.ctx(), qm::BaselineMode::Auto);
    Result r = host.calls();
    r.out = host.out();
    r.err = host.err();
    r.status = done ? 0 : 1;
    // A failed baseline gets status 1, and its error message is appended to err.
    if (!done) r.err += "Error: " + done.error().message + "\n";
    return r;
}

// Skips the test when namespaces are unavailable. Otherwise the test stops at once if the host,
// already started by the fixture's nm, did not come up.
void RealNmTest::SetUp() {
    if (auto why = RealNm::unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(nm.failure(), "") << "the test host did not come up";
}

// Both checks are non-fatal, and the result is returned either way.
Result RealNmTest::run_ok(const Args& args) {
    auto r = nm.run_quillmar(args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    return r;
}

}  // namespace qm::realnm
