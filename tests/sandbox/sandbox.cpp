/*
 * Builds a throwaway root tree under /dev/shm and runs the built program inside it, in private
 * mount, network and PID namespaces, with scripted fake host tools in place of the real ones.
 * Tests describe each tool's answers as Tool rules whose Replies carry output, status and file
 * effects. Before every run write_rules serialises them into per-tool files, and afterwards
 * calls() reads the recorded invocations back as Call records. A run forks a middle process that
 * unshares and builds the mounts, then an init that chroots and starts the program. The init
 * reports over a control pipe in lines tagged E, X or S, which launch parses and start turns into
 * test failures.
 */
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sandbox/wire.hpp"
#include "support/child_pipes.hpp"
#include "support/minimal_config.hpp"

#ifndef QM_BINARY_PATH
#error "QM_BINARY_PATH must name the built program"
#endif
#ifndef QM_FAKE_TOOL_PATH
#error "QM_FAKE_TOOL_PATH must name the built fake tool"
#endif

namespace qm::sb {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- replies

Reply& Reply::writes(std::string path, std::string content) {
    // Effects are kept in call order and serialised in that order, and returning *this allows
    // chains such as ok("x").writes(a, b).removes(c).
    effects.push_back({Effect::Kind::Write, std::move(path), std::move(content)});
    return *this;
}
Reply& Reply::removes(std::string path) {
    effects.push_back({Effect::Kind::Remove, std::move(path), {}});
    return *this;
}
Reply& Reply::makes_dir(std::string path) {
    effects.push_back({Effect::Kind::MakeDir, std::move(path), {}});
    return *this;
}
Reply& Reply::links(std::string path, std::string target) {
    effects.push_back({Effect::Kind::Symlink, std::move(path), std::move(target)});
    return *this;
}

// Base builder for ok, fail and killed; each sets only the fields it names.
Reply reply(int status, std::string out, std::string err) {
    Reply r;
    r.status = status;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}
Reply ok(std::string out) { return reply(0, std::move(out)); }
Reply fail(int status, std::string err) { return reply(status, {}, std::move(err)); }
// Status stays 0 and the signal is set separately; write_rules sends both numbers for every reply.
Reply killed(int signal, std::string out) {
    Reply r = reply(0, std::move(out));
    r.signal = signal;
    return r;
}

// ---------------------------------------------------------------- printing

namespace {

// Printable ASCII as is; everything else escaped. Newlines kept when `keep_newlines`.
std::string escape(const std::string& s, bool keep_newlines) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n' && keep_newlines) {
            out += '\n';
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '"' && !keep_newlines) {
            out += "\\\"";
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string quote_arg(const std::string& a) {
    // An empty argument or one with any other character is quoted, e.g. `a b` prints as "a b" and
    // an empty argument as "".
    bool plain = !a.empty() && std::all_of(a.begin(), a.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("_./:,=@+-%", c);
    });
    return plain ? a : "\"" + escape(a, false) + "\"";
}

std::string block(const char* title, const std::string& bytes) {
    // For "hi" this gives "--- stdout (2 bytes) ---\nhi" plus the no-newline marker line; empty
    // bytes give only the header.
    std::string out = std::string("--- ") + title + " (" + std::to_string(bytes.size()) + " bytes) ---\n";
    out += escape(bytes, true);
    if (!bytes.empty() && bytes.back() != '\n') out += "\\ (no newline at end)\n";
    return out;
}

}  // namespace

// Basename of argv[0], so "/fakebin/ip" and "ip" both give "ip"; calls_of filters on this, and an
// empty argv gives an empty name.
std::string Call::program() const {
    if (argv.empty()) return {};
    auto slash = argv[0].rfind('/');
    return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

// Arguments are quoted one by one and joined with single spaces; dump and operator<< print this
// form.
std::string Call::str() const {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += quote_arg(a);
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const Call& c) { return os << c.str(); }

std::string Result::str() const {
    // Signal and timeout notes appear only when set, then stdout and stderr follow as escaped
    // blocks.
    std::string out = "status " + std::to_string(status);
    if (signal) out += " (signal " + std::to_string(signal) + ")";
    if (timed_out) out += " (timed out)";
    out += "\n" + block("stdout", this->out) + block("stderr", err);
    return out;
}

// The leading newline puts the result on its own line after a test assertion message.
std::ostream& operator<<(std::ostream& os, const Result& r) { return os << "\n" << r.str(); }

// ---------------------------------------------------------------- tools and interfaces

Tool& Tool::on(Args args, Reply r) { return on(std::move(args), std::vector<Reply>{std::move(r)}); }
Tool& Tool::on(Args args, std::vector<Reply> rs) {
    // A rule with no replies is refused at once rather than when the tool is invoked; the false
    // flag marks an exact match, written as 0 by write_rules.
    if (rs.empty()) throw std::invalid_argument("a rule needs at least one reply");
    rules_.push_back({std::move(args), false, std::move(rs)});
    return *this;
}
Tool& Tool::on_prefix(Args prefix, Reply r) {
    return on_prefix(std::move(prefix), std::vector<Reply>{std::move(r)});
}
Tool& Tool::on_prefix(Args prefix, std::vector<Reply> rs) {
    // Same as on, but the flag marks the arguments as a prefix and is written as 1.
    if (rs.empty()) throw std::invalid_argument("a rule needs at least one reply");
    rules_.push_back({std::move(prefix), true, std::move(rs)});
    return *this;
}

// Sandbox path of the interface directory; every other setter writes beneath it.
std::string Iface::dir() const { return "/sys/class/net/" + name_; }

Iface& Iface::pci(const std::string& address) {
    // As on a real host: the link points into the device tree and ends in the PCI address.
    sb_->mkdir("/sys/devices/pci0000:00/" + address);
    // The link sits in /sys/class/net/<name>, so three ".." steps reach /sys and the target lands
    // at /sys/devices/pci0000:00/<address>; resolve follows it the same way.
    sb_->symlink(dir() + "/device", "../../../devices/pci0000:00/" + address);
    return *this;
}
Iface& Iface::mac(const std::string& address) { return file("address", address + "\n"); }
Iface& Iface::carrier(bool up) { return file("carrier", up ? "1\n" : "0\n"); }
// Content is written exactly as given, with no newline added.
Iface& Iface::carrier_text(const std::string& raw) { return file("carrier", raw); }
Iface& Iface::master(const std::string& name) {
    // Relative from the interface directory, so it points at /sys/class/net/<name>; that interface
    // need not exist.
    sb_->symlink(dir() + "/master", "../" + name);
    return *this;
}
Iface& Iface::file(const std::string& entry, const std::string& content) {
    sb_->write(dir() + "/" + entry, content);
    return *this;
}

// ---------------------------------------------------------------- the tree

namespace {

// Every one of these gets a fake at construction, so calls the program makes reach the log and
// never the host's tools.
const char* const kHostTools[] = {"nmcli", "ip", "virsh", "systemctl", "systemd-detect-virt"};
// The only spot under /usr that the program may write: mapped redirects it to kUnitStore, and
// run_child bind-mounts the store over it.
const char* const kUnitDir = "/usr/lib/systemd/system";
const char* const kUnitStore = "/.qm/usr-units";

void copy_file(const fs::path& from, const fs::path& to, fs::perms perms) {
    // Overwrites any earlier copy, then forces the permissions regardless of the source's.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, perms);
}

std::optional<std::string> slurp(const fs::path& p) {
    // Whole file as raw bytes; nullopt only when it cannot be opened.
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

Sandbox::Sandbox() {
    char tmpl[] = "/dev/shm/qm-sbx-XXXXXX";
    // mkdtemp makes a fresh 0700 directory, which is widened to 0755 below so a non-root user can
    // traverse it.
    if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("cannot create the sandbox tree: ") + std::strerror(errno));
    root_ = tmpl;
    fs::permissions(root_, fs::perms(0755));
    for (const char* d : {"var/lib/quillmar", "var/log", "var/lib/dhcp", "etc/quillmar", "etc/systemd/system",
                          "etc/bash_completion.d", "tmp", "sys/class/net", "sys/devices", "fakebin", "qmbin",
                          "dev", "proc", "usr", "sbin", "root", "run", ".qm/rules", ".qm/count",
                          ".qm/usr-units", ".qm/fake"})
        fs::create_directories(root_ / d);
    // Sticky and world-writable, like a real /tmp.
    fs::permissions(root_ / "tmp", fs::perms(01777));
    // Relative links into usr, so after chroot they reach the host /usr that run_child bind-mounts
    // there.
    for (const char* l : {"bin", "lib", "lib64"})
        if (fs::exists(fs::path("/usr") / l)) fs::create_directory_symlink(fs::path("usr") / l, root_ / l);
    // What the dynamic loader and the C library look for.
    for (const char* f : {"ld.so.cache", "passwd", "group", "nsswitch.conf"})
        if (fs::is_regular_file(fs::path("/etc") / f)) copy_file(fs::path("/etc") / f, root_ / "etc" / f, fs::perms(0644));
    // The program is copied in because only the tree is visible after chroot.
    copy_file(QM_BINARY_PATH, root_ / "qmbin/quillmar", fs::perms(0755));
    // One fake binary; tool() hard-links each tool name to it.
    copy_file(QM_FAKE_TOOL_PATH, root_ / ".qm/fake/tool", fs::perms(0755));
    // Skipping the first character keeps each wire path relative, so operator/ joins it onto
    // root_; this creates the files empty.
    for (const char* f : {wire::kMarker, wire::kCalls, wire::kLock}) std::ofstream(root_ / (f + 1));
    // Loopback is present by default, as on a real host.
    iface("lo").mac("00:00:00:00:00:00").carrier(true);
    // With a saved configuration in place the first-run backup stays quiet.
    write("/etc/quillmar/config.json", std::string(test::kMinimalSavedConfig) + "\n");
    // Registers each default host tool and links its fake into /fakebin.
    for (const char* t : kHostTools) tool(t);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // Errors are ignored so teardown never throws.
    fs::remove_all(root_, ec);
}

namespace {

// Where an absolute, normal path the program sees lives on the host; nullopt for the parts
// that are the host's own inside (read-only /usr, but for the unit directory) or kernel views.
std::optional<fs::path> mapped(const fs::path& root, std::string norm) {
    // E.g. "/usr/lib/systemd/system/a.service" maps to root/.qm/usr-units/a.service, "/usr/bin/x"
    // to nullopt and "/etc/x" to root/etc/x.
    std::string units = kUnitDir;
    // Matching on dir plus "/" keeps "/usrx" from counting as under "/usr".
    auto under = [&](const std::string& dir) { return norm == dir || norm.rfind(dir + "/", 0) == 0; };
    if (under(units))
        norm = kUnitStore + norm.substr(units.size());
    else if (under("/usr") || under("/dev") || under("/proc"))
        return std::nullopt;
    return root / fs::path(norm).relative_path();
}

// Follows symbolic links the way the program would see them, without leaving the tree.
std::optional<fs::path> resolve(const fs::path& root, const std::string& p) {
    // Walks a stack of components; a link's target parts are pushed ahead of the remaining ones,
    // and an absolute target restarts from "/".
    std::string cur = "/";
    std::vector<std::string> todo;
    for (const auto& part : fs::path(p).relative_path()) todo.push_back(part.string());
    std::reverse(todo.begin(), todo.end());
    int hops = 0;
    while (!todo.empty()) {
        std::string part = todo.back();
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // parent_path of "/" is "/", so extra ".." steps stay at the top.
            cur = fs::path(cur).parent_path().string();
            continue;
        }
        std::string next = cur == "/" ? "/" + part : cur + "/" + part;
        std::error_code ec;
        // Components under /usr, /dev or /proc map to nullopt and are not checked for links; the
        // final mapped then yields nullopt for them.
        auto host = mapped(root, next);
        if (host && fs::is_symlink(fs::symlink_status(*host, ec))) {
            // More than 40 hops returns nullopt, which stops link loops.
            if (++hops > 40) return std::nullopt;
            fs::path target = fs::read_symlink(*host, ec);
            if (ec) return std::nullopt;
            if (target.is_absolute()) cur = "/";
            std::vector<std::string> parts;
            for (const auto& t : target.relative_path()) parts.push_back(t.string());
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
            continue;
        }
        // E.g. reading /sys/class/net/eth0/device/vendor follows the pci link to
        // /sys/devices/pci0000:00/<address>/vendor.
        cur = next;
    }
    return mapped(root, cur);
}

}  // namespace

fs::path Sandbox::path(const std::string& p) const {
    fs::path abs(p);
    // Only absolute paths with no ".." component pass, checked before normalising so nothing can
    // climb out of the tree.
    if (!abs.is_absolute()) throw std::invalid_argument("sandbox paths are absolute: " + p);
    for (const auto& part : abs)
        if (part == "..") throw std::invalid_argument("sandbox paths may not climb: " + p);
    auto host = mapped(root_, abs.lexically_normal().string());
    // Host-owned parts such as /usr, /dev and /proc throw here, except the unit directory.
    if (!host) throw std::invalid_argument("not part of the sandbox tree: " + p);
    return *host;
}

void Sandbox::write(const std::string& p, const std::string& content) {
    fs::path host = path(p);
    // Missing parent directories are created, and an existing file is truncated.
    fs::create_directories(host.parent_path());
    std::ofstream f(host, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + p);
}

std::optional<std::string> Sandbox::read(const std::string& p) const {
    // The result is unused; the call only throws for paths outside the tree.
    path(p);  // refuses what is not part of the tree
    auto host = resolve(root_, fs::path(p).lexically_normal().string());
    // Missing, non-regular and unresolvable paths all give nullopt.
    if (!host || !fs::is_regular_file(*host)) return std::nullopt;
    return slurp(*host);
}

bool Sandbox::exists(const std::string& p) const {
    std::error_code ec;
    // symlink_status counts a dangling link as existing.
    return fs::exists(fs::symlink_status(path(p), ec));
}

void Sandbox::remove(const std::string& p) {
    std::error_code ec;
    // Recursive; a missing path or any error is silently ignored.
    fs::remove_all(path(p), ec);
}

void Sandbox::mkdir(const std::string& p) { fs::create_directories(path(p)); }

void Sandbox::symlink(const std::string& p, const std::string& target) {
    fs::path host = path(p);
    fs::create_directories(host.parent_path());
    std::error_code ec;
    // Clears an existing file or link first; the target is stored as given and not checked.
    fs::remove(host, ec);
    fs::create_symlink(target, host);
}

std::optional<std::string> Sandbox::link_target(const std::string& p) const {
    std::error_code ec;
    fs::path t = fs::read_symlink(path(p), ec);
    // nullopt when the path is missing or not a link.
    if (ec) return std::nullopt;
    return t.string();
}

std::vector<std::string> Sandbox::listing_order(const std::string& dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    // Raw directory order; a missing directory or a read error ends the listing quietly.
    for (fs::directory_iterator it(path(dir), ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

std::vector<std::string> Sandbox::list(const std::string& dir) const {
    auto names = listing_order(dir);
    // Sorted copy of listing_order for stable comparisons.
    std::sort(names.begin(), names.end());
    return names;
}

Iface Sandbox::iface(const std::string& name) {
    // The name must be a single path component so it stays directly under /sys/class/net.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw std::invalid_argument("bad interface name: " + name);
    mkdir("/sys/class/net/" + name);
    return Iface(*this, name);
}

// ---------------------------------------------------------------- fake tools

Tool& Sandbox::tool(const std::string& name) {
    // Tool names become file names in /fakebin and in the rules directory, so they must be a
    // single component.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw std::invalid_argument("bad tool name: " + name);
    auto it = tools_.find(name);
    if (it == tools_.end()) {
        // The unique_ptr keeps each Tool at a fixed address, so references returned earlier stay
        // valid as more tools are added.
        it = tools_.emplace(name, std::unique_ptr<Tool>(new Tool(name))).first;
        // The link is made only when the name is first registered.
        fs::create_hard_link(root_ / ".qm/fake/tool", root_ / "fakebin" / name);
    }
    return *it->second;
}

Sandbox& Sandbox::missing(const std::string& name) {
    // The entry stays, so write_rules still writes its rules file; only the link is removed, so a
    // PATH lookup finds nothing.
    tool(name).present_ = false;
    fs::remove(root_ / "fakebin" / name);
    return *this;
}

void Sandbox::write_rules() const {
    for (const auto& [name, t] : tools_) {
        std::string buf;
        // Layout per tool: rule count, then for each rule the prefix flag, argument count and
        // arguments, then reply count and each reply's status, signal, stdout, stderr and effects.
        wire::put(buf, static_cast<long long>(t->rules_.size()));
        for (const auto& rule : t->rules_) {
            wire::put(buf, rule.prefix ? 1LL : 0LL);
            wire::put(buf, static_cast<long long>(rule.args.size()));
            for (const auto& a : rule.args) wire::put(buf, a);
            wire::put(buf, static_cast<long long>(rule.replies.size()));
            for (const auto& r : rule.replies) {
                wire::put(buf, static_cast<long long>(r.status));
                wire::put(buf, static_cast<long long>(r.signal));
                wire::put(buf, r.out);
                wire::put(buf, r.err);
                wire::put(buf, static_cast<long long>(r.effects.size()));
                for (const auto& e : r.effects) {
                    // The enum is mapped to the wire constants one by one, so any kind not listed
                    // is sent as a symlink.
                    int kind = e.kind == Effect::Kind::Write     ? wire::kWrite
                               : e.kind == Effect::Kind::Remove  ? wire::kRemove
                               : e.kind == Effect::Kind::MakeDir ? wire::kMakeDir
                                                                 : wire::kSymlink;
                    wire::put(buf, static_cast<long long>(kind));
                    wire::put(buf, e.path);
                    wire::put(buf, e.data);
                }
            }
        }
        // One file per tool, rewritten in full on every run.
        std::ofstream f(root_ / (std::string(wire::kRulesDir) + "/" + name).substr(1), std::ios::binary | std::ios::trunc);
        f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
}

std::vector<Call> Sandbox::calls() const {
    std::vector<Call> out;
    // A missing log gives no calls.
    auto data = slurp(root_ / (wire::kCalls + 1));
    if (!data) return out;
    wire::Reader r(*data);
    // Each record holds an argument count and the arguments, then a file count and path/content
    // pairs; parsing stops at the first incomplete record, keeping only earlier ones.
    while (!r.done()) {
        Call c;
        auto n = r.number();
        if (!n) break;
        bool good = true;
        for (long long i = 0; i < *n && good; ++i) {
            auto a = r.field();
            if (a) c.argv.push_back(*a); else good = false;
        }
        // The file count is read only when every argument was read.
        auto nf = good ? r.number() : std::nullopt;
        if (!nf) break;
        for (long long i = 0; i < *nf && good; ++i) {
            auto p = r.field();
            auto content = r.field();
            if (p && content) c.files[*p] = *content; else good = false;
        }
        if (!good) break;
        out.push_back(std::move(c));
    }
    return out;
}

// Matches on the basename, so both "ip" and "/fakebin/ip" calls are kept.
std::vector<Call> Sandbox::calls_of(const std::string& program) const {
    std::vector<Call> out;
    for (auto& c : calls())
        if (c.program() == program) out.push_back(std::move(c));
    return out;
}

Argvs Sandbox::argvs() const {
    Argvs out;
    for (auto& c : calls()) out.push_back(std::move(c.argv));
    return out;
}

Argvs Sandbox::argvs_of(const std::string& program) const {
    Argvs out;
    for (auto& c : calls_of(program)) out.push_back(std::move(c.argv));
    return out;
}

// Numbered list of every call with the sizes of its attached files; start appends it to timeout
// failures.
std::string Sandbox::dump() const {
    auto all = calls();
    std::string out = "\n--- host tool calls (" + std::to_string(all.size()) + ") ---\n";
    for (std::size_t i = 0; i < all.size(); ++i) {
        out += std::to_string(i + 1) + ". " + all[i].str() + "\n";
        for (const auto& [p, content] : all[i].files)
            out += "   file " + p + " (" + std::to_string(content.size()) + " bytes)\n";
    }
    return out;
}

// Truncates the log so later calls() see only new invocations.
void Sandbox::clear_calls() { std::ofstream(root_ / (wire::kCalls + 1), std::ios::trunc); }

// ---------------------------------------------------------------- running

Sandbox& Sandbox::env(const std::string& name, const std::string& value) {
    // Duplicates are kept; start applies them in order, so the last value for a name wins.
    env_.emplace_back(name, value);
    return *this;
}
Sandbox& Sandbox::cwd(const std::string& dir) {
    cwd_ = dir;
    return *this;
}
Sandbox& Sandbox::timeout(std::chrono::milliseconds limit) {
    // Applies to each later run.
    timeout_ = limit;
    return *this;
}
Sandbox& Sandbox::read_only(const std::string& dir) {
    // Stored as a host path, which run_child bind-mounts onto itself and remounts read-only.
    const auto where = path(dir);  // checks the path
    if (!fs::is_directory(where)) throw std::invalid_argument("not a directory of the tree: " + dir);
    read_only_.push_back(where.string());
    return *this;
}
Sandbox& Sandbox::user(unsigned uid, unsigned gid) {
    user_ = {uid, gid};
    // Opens the call log, lock and count directory to everyone, so processes running as that uid
    // can still write them.
    for (const char* f : {wire::kCalls, wire::kLock}) fs::permissions(root_ / (f + 1), fs::perms(0666));
    fs::permissions(root_ / (wire::kCountDir + 1), fs::perms(0777));
    return *this;
}

namespace {

// Everything run_child needs, prepared before fork so the child allocates nothing to build it.
struct Launch {
    std::string tree;
    std::vector<std::string> candidates;  // executables to try, in order, inside the tree
    Args argv;
    std::vector<std::string> envp;
    std::string cwd;
    std::optional<std::pair<unsigned, unsigned>> user;  // uid, gid; root when absent
    std::vector<std::string> read_only;                 // directories (host paths) mounted read-only
};

// Mount flags of the source that a read-only remount must keep (the kernel refuses to drop
// locked ones).
unsigned long kept_flags(const char* path) {
    struct statvfs s;
    // Keeps nothing when statvfs fails.
    if (statvfs(path, &s) != 0) return 0;
    unsigned long f = 0;
    if (s.f_flag & ST_NOSUID) f |= MS_NOSUID;
    if (s.f_flag & ST_NODEV) f |= MS_NODEV;
    if (s.f_flag & ST_NOEXEC) f |= MS_NOEXEC;
    if (s.f_flag & ST_NOATIME) f |= MS_NOATIME;
    if (s.f_flag & ST_NODIRATIME) f |= MS_NODIRATIME;
    if (s.f_flag & ST_RELATIME) f |= MS_RELATIME;
    return f;
}

void send(int fd, const std::string& msg) {
    // Retries on EINTR, and gives up silently on an error or a zero-length write.
    std::size_t done = 0;
    while (done < msg.size()) {
        ssize_t n = ::write(fd, msg.data() + done, msg.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void setup_failed(int ctl, const std::string& step) {
    // An E line carrying errno's text; exit code 127 marks the failure.
    send(ctl, "E" + step + ": " + std::strerror(errno) + "\n");
    _exit(127);
}

// The middle process: in the new namespaces, builds the mounts, then starts the init of the
// new PID namespace, which chroots, starts the program and reports its wait status.
[[noreturn]] void run_child(const Launch& l, int in_r, int out_w, int err_w, int ctl) {
    // A new PID namespace applies only to later children, which is why an init is forked below.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) setup_failed(ctl, "unshare");
    // Private propagation keeps the following mounts from appearing in the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) setup_failed(ctl, "make mounts private");
    std::string usr = l.tree + "/usr";
    if (mount("/usr", usr.c_str(), nullptr, MS_BIND, nullptr) != 0) setup_failed(ctl, "bind /usr");
    // A bind mount ignores MS_RDONLY when it is created, so read-only needs this separate remount.
    if (mount(nullptr, usr.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept_flags("/usr"), nullptr) != 0)
        setup_failed(ctl, "make /usr read-only");
    std::string units = l.tree + kUnitDir, store = l.tree + kUnitStore;
    // Comes after the /usr bind so it sits on top of it; writes to the unit directory land in the
    // tree's store.
    if (mount(store.c_str(), units.c_str(), nullptr, MS_BIND, nullptr) != 0) setup_failed(ctl, "bind the unit directory");
    std::string dev = l.tree + "/dev";
    if (mount("/dev", dev.c_str(), nullptr, MS_BIND, nullptr) != 0) setup_failed(ctl, "bind /dev");
    for (const auto& dir : l.read_only) {
        // Each directory is bound onto itself, then remounted read-only, keeping its locked flags.
        if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept_flags(dir.c_str()),
                  nullptr) != 0)
            setup_failed(ctl, "make " + dir + " read-only");
    }

    pid_t init = fork();
    if (init < 0) setup_failed(ctl, "fork");
    // The middle process closes its pipe ends so the parent sees EOF once init and the program
    // end; its own exit status carries nothing.
    if (init > 0) {
        close(in_r);
        close(out_w);
        close(err_w);
        close(ctl);
        int st = 0;
        while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }

    // PID 1 of the new namespace. When it ends, the kernel ends everything left inside.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string proc = l.tree + "/proc";
    // A fresh proc for the new PID namespace, with a recursive bind of the host's /proc if that
    // mount is refused.
    if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 &&
        mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        setup_failed(ctl, "mount /proc");
    if (chroot(l.tree.c_str()) != 0) setup_failed(ctl, "chroot");
    // cwd is resolved inside the tree, after chroot.
    if (chdir(l.cwd.c_str()) != 0) setup_failed(ctl, "chdir " + l.cwd);

    // Pointers into l's strings stay valid, since l outlives the exec.
    std::vector<char*> argv, envp;
    for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : l.envp) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t prog = fork();
    if (prog < 0) setup_failed(ctl, "fork");
    if (prog == 0) {
        // Resets dispositions and the mask inherited from the test process (launch ignores
        // SIGPIPE), since ignored signals would survive exec.
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in_r, 0);
        dup2(out_w, 1);
        dup2(err_w, 2);
        // The CLOEXEC form keeps ctl usable until exec, so failures can still be reported, while a
        // successful exec closes every descriptor above 2.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // Groups and gid are dropped before uid, because after setuid the process may no longer
        // change them.
        if (l.user && (setgroups(0, nullptr) != 0 || setgid(l.user->second) != 0 || setuid(l.user->first) != 0)) {
            std::string msg = std::string("sandbox: cannot change user: ") + std::strerror(errno) + "\n";
            send(ctl, "X" + msg);
            _exit(127);
        }
        // Candidates are tried in order; the last error other than ENOENT is kept, so e.g. a
        // permission error beats "not found".
        int e = ENOENT;
        for (const auto& c : l.candidates) {
            execve(c.c_str(), argv.data(), envp.data());
            if (errno != ENOENT) e = errno;
        }
        std::string msg = "sandbox: cannot start " + l.argv[0] + ": " + std::strerror(e) + "\n";
        // Also written to the program's stderr, so it shows in the result.
        send(2, msg);
        send(ctl, "X" + msg);
        _exit(127);
    }
    close(in_r);
    close(out_w);
    close(err_w);
    for (;;) {
        int st = 0;
        // As PID 1 the init reaps every orphan in the namespace, but reports only the program's
        // raw wait status as an S line, then exits.
        pid_t p = waitpid(-1, &st, 0);
        if (p == prog) {
            send(ctl, "S" + std::to_string(st) + "\n");
            _exit(0);
        }
        if (p < 0 && errno != EINTR) setup_failed(ctl, "wait");
    }
}

struct Outcome {
    Result result;
    std::string setup_error;  // the sandbox itself failed
    std::string start_error;  // the program could not be started
};

Outcome launch(const Launch& l, const std::string& input, std::chrono::milliseconds limit) {
    // Done once per process, so writing input to a program that closed stdin gives EPIPE instead
    // of killing the test.
    static const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    Outcome o;
    int in[2], out[2], err[2], ctl[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(ctl, O_CLOEXEC)) {
        o.setup_error = std::string("pipe: ") + std::strerror(errno);
        return o;
    }
    // Flushes stdio buffers so the child does not write the parent's pending output a second time.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        o.setup_error = std::string("fork: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], ctl[0], ctl[1]}) close(fd);
        return o;
    }
    if (child == 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        close(ctl[0]);
        run_child(l, in[0], out[1], err[1], ctl[1]);
    }
    // The parent closes the child's ends; otherwise the output pipes would never reach EOF.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    close(ctl[1]);

    int in_fd = in[1];
    // Empty input closes stdin at once so the program sees EOF; otherwise the pipe is made
    // non-blocking for drain_child.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    std::string ctl_text;
    test::ChildPipes pipes{{{out[0], &o.result.out}, {err[0], &o.result.err}, {ctl[0], &ctl_text}}, in_fd, input};
    // On expiry the callback kills the middle process; init has SIGKILL as its parent-death
    // signal, and when it dies the namespace goes with it.
    o.result.timed_out = test::drain_child(pipes, limit, [&] { kill(child, SIGKILL); });
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }

    // E lines set the setup error and X lines the start error; an S line gives the wait status,
    // e.g. 256 is exit 1 and a SIGKILL death becomes status 137 with signal 9.
    std::istringstream lines(ctl_text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        std::string rest = line.substr(1);
        if (line[0] == 'E') o.setup_error = rest;
        if (line[0] == 'X') o.start_error = rest;
        if (line[0] == 'S') {
            int ws = std::atoi(rest.c_str());
            if (WIFEXITED(ws)) {
                o.result.status = WEXITSTATUS(ws);
            } else if (WIFSIGNALED(ws)) {
                o.result.signal = WTERMSIG(ws);
                o.result.status = 128 + o.result.signal;
            }
        }
    }
    return o;
}

}  // namespace

Result Sandbox::run(const Args& args, const std::string& stdin_bytes) {
    // Always the copied binary, with argv[0] set to "quillmar".
    Args argv{"quillmar"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Passing true makes a failed start fail the test.
    return start({"/qmbin/quillmar"}, argv, stdin_bytes, true);
}

Result Sandbox::exec(const Args& argv, const std::string& stdin_bytes) {
    if (argv.empty()) throw std::invalid_argument("exec needs a program");
    std::vector<std::string> candidates;
    // A name with a slash is taken as an exact path; otherwise /fakebin then /qmbin, as the PATH
    // given to the program.
    if (argv[0].find('/') != std::string::npos)
        candidates.push_back(argv[0]);
    else
        candidates = {"/fakebin/" + argv[0], "/qmbin/" + argv[0]};
    return start(candidates, argv, stdin_bytes, false);
}

Result Sandbox::start(const std::vector<std::string>& candidates, const Args& argv, const std::string& input,
                      bool program) {
    // Arguments are passed as C strings, so an embedded NUL would silently cut them.
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) throw std::invalid_argument("an argument cannot hold a NUL byte");
    // When sandboxing is impossible the test fails and a default Result is returned without
    // running anything.
    if (auto why = unavailable()) {
        ADD_FAILURE() << "sandboxed runs are not possible here: " << *why;
        return {};
    }
    // Rules are rewritten on every run, so changes between runs take effect.
    write_rules();
    Launch l{root_.string(), candidates, argv, {"PATH=/fakebin:/qmbin", "HOME=/root", "LANG=C.UTF-8"}, cwd_, user_,
             read_only_};
    // Sanitizer settings of the test run hold for the program too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) l.envp.push_back(std::string(name) + "=" + v);
    // Each override removes every earlier entry with that name, so the last value wins.
    for (const auto& [k, v] : env_) {
        auto same = [&k = k](const std::string& e) { return e.rfind(k + "=", 0) == 0; };
        l.envp.erase(std::remove_if(l.envp.begin(), l.envp.end(), same), l.envp.end());
        l.envp.push_back(k + "=" + v);
    }
    Outcome o = launch(l, input, timeout_);
    if (!o.setup_error.empty()) ADD_FAILURE() << "sandbox setup failed: " << o.setup_error;
    if (program && !o.start_error.empty()) ADD_FAILURE() << o.start_error;
    if (o.result.timed_out)
        ADD_FAILURE() << argv[0] << " did not finish within " << timeout_.count() << " ms" << o.result << dump();
    return o.result;
}

std::optional<std::string> Sandbox::unavailable() {
    // Worked out once per process: it needs root, then a probe tree starts the fake tool,
    // expecting status 0.
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        if (geteuid() != 0) return "needs root: runs the program in private mount, network and PID namespaces";
        try {
            Sandbox probe;
            Launch l{probe.root_.string(), {"/.qm/fake/tool"}, {"probe"}, {"PATH=/fakebin:/qmbin"}, "/", {}};
            Outcome o = launch(l, {}, std::chrono::seconds(30));
            if (!o.setup_error.empty()) return "namespaces or mounts unavailable (" + o.setup_error + ")";
            if (!o.start_error.empty() || o.result.status != 0)
                return "cannot start a program inside the sandbox: " + o.start_error + o.result.err;
        } catch (const std::exception& e) {
            return std::string("cannot build a sandbox tree: ") + e.what();
        }
        return std::nullopt;
    }();
    return why;
}

Args batched_read(const std::vector<std::string>& uuids) {
    // E.g. {"a", "b"} ends in "connection", "show", "uuid", "a", "uuid", "b".
    Args args{"-t", "-f",
              "connection.uuid,connection.master,connection.autoconnect,connection.interface-name,vlan.parent,vlan.id",
              "connection", "show"};
    for (const auto& uuid : uuids) {
        args.push_back("uuid");
        args.push_back(uuid);
    }
    return args;
}

Reply settings_blocks(const std::vector<SettingsBlock>& blocks) {
    // Each block is field:value lines, with a blank line between blocks, e.g.
    // "connection.uuid:u\nconnection.master:\n..." for uuid "u" and an empty master.
    std::string out;
    for (const auto& b : blocks) {
        if (!out.empty()) out += "\n";
        out += "connection.uuid:" + b.uuid + "\nconnection.master:" + b.master + "\nconnection.autoconnect:" +
               b.autoconnect + "\nconnection.interface-name:" + b.interface + "\n";
    }
    return ok(out);
}

}  // namespace qm::sb
