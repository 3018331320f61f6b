/*
 * Builds every `ip` argument vector and runs them through Context, either as change runs or as
 * queries. MAC reads chain read_link_mac, then query_text, then link_ether_mac, and the public
 * getters then filter out all-zero addresses with is_usable_mac. Presence and master checks read
 * /sys/class/net directly. Each such path is joined only after is_single_path_component accepts
 * the name, so the name cannot leave that directory.
 */
#include "utils/links.hpp"

#include <ostream>

#include "utils/fs.hpp"
#include "utils/host_calls.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace qm {

std::vector<std::string> link_show_argv(const std::string& link) { return {"ip", "link", "show", link}; }
std::vector<std::string> link_show_all_argv() { return {"ip", "link", "show"}; }
std::vector<std::string> link_show_bridges_argv() { return {"ip", "link", "show", "type", "bridge"}; }
std::vector<std::string> addr_show_argv(const std::string& link) { return {"ip", "addr", "show", link}; }

std::vector<std::string> link_add_bridge_argv(const std::string& bridge) {
    return {"ip", "link", "add", "name", bridge, "type", "bridge"};
}

std::vector<std::string> link_add_veth_argv(const std::string& name, const std::string& peer) {
    return {"ip", "link", "add", name, "type", "veth", "peer", "name", peer};
}

std::vector<std::string> link_delete_argv(const std::string& link) { return {"ip", "link", "delete", link}; }

std::vector<std::string> link_set_master_argv(const std::string& link, const std::string& master) {
    return {"ip", "link", "set", link, "master", master};
}

std::vector<std::string> link_set_up_argv(const std::string& link) { return {"ip", "link", "set", link, "up"}; }

std::vector<std::string> link_set_address_argv(const std::string& link, const std::string& mac) {
    return {"ip", "link", "set", link, "address", mac};
}

RunResult delete_link(const Context& ctx, const std::string& link) {
    return ctx.run(link_delete_argv(link), RunMode::Change);
}

bool ip_link_show_succeeds(const Context& ctx, const std::string& name, RunMode mode) {
    return run_succeeded(ctx, link_show_argv(name), mode);
}

// The short-circuit keeps a name such as "../x" from ever being joined to the path.
bool link_present(const Context& ctx, const std::string& name) {
    return is_single_path_component(name) && exists_following_links(ctx.path(kSysClassNet) / name);
}

std::optional<std::string> link_ether_mac(std::string_view ip_link_output, EtherLine rule) {
    for (const auto& line : split_lines(ip_link_output)) {
        if (line.find("link/ether") == std::string::npos) continue;
        auto words = split_whitespace(line);
        // A line with an address returns at once under either rule.
        if (words.size() >= 2) return words[1];
        // Under First, an address-less "link/ether" line ends the search. Under FirstWithAddress
        // the loop goes on, so the lines "link/ether" and "link/ether aa:bb:cc:dd:ee:ff" give none
        // under First and the address under FirstWithAddress.
        if (rule == EtherLine::First) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> link_permanent_mac(std::string_view ip_link_output) {
    for (const auto& line : split_lines(ip_link_output)) {
        if (line.find("link/ether") == std::string::npos) continue;
        auto words = split_whitespace(line);
        // The search starts at word 2 because words 0 and 1 are "link/ether" and the current
        // address. The bound i + 1 < size ensures a word follows, so "link/ether aa brd ff
        // permaddr bb" yields "bb".
        for (std::size_t i = 2; i + 1 < words.size(); ++i)
            if (words[i] == "permaddr") return words[i + 1];
        if (words.size() >= 2) return words[1];
        // Only the first "link/ether" line is considered, even when it has no address.
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> read_permanent_mac(const Context& ctx, const std::string& interface) {
    auto r = ctx.run(link_show_argv(interface), kCaptured);
    // Unlike read_link_mac, a non-zero exit from `ip` also yields none here.
    if (!r || !r->success()) return std::nullopt;
    return link_permanent_mac(decode_utf8_lossy(r->out));
}

Expected<std::optional<std::string>, OsError> read_link_mac(const Context& ctx, const std::string& interface,
                                                            RunMode mode, EtherLine rule) {
    // The exit status is not checked, so a failing `ip` with empty output gives no MAC rather than
    // an error.
    auto out = query_text(ctx, link_show_argv(interface), mode);
    if (!out) return unexpected(out.error());
    return link_ether_mac(*out, rule);
}

Result<std::optional<std::string>> get_interface_mac(const Context& ctx, const std::string& interface) {
    auto mac = read_link_mac(ctx, interface, RunMode::QueryWithStderr, EtherLine::FirstWithAddress);
    if (!mac) return fail(mac.error().message());
    // An all-zero address becomes an empty optional, not an error.
    if (*mac && !is_usable_mac(**mac)) return std::optional<std::string>();
    return *mac;
}

std::optional<std::string> get_mac_address(const Context& ctx, const std::string& device) {
    auto mac = read_link_mac(ctx, device, RunMode::Query, EtherLine::First);
    if (!mac || !*mac || !is_usable_mac(**mac)) return std::nullopt;
    return *mac;
}

bool is_kernel_device_name(std::string_view name) {
    // The size is counted in bytes, so a multi-byte UTF-8 character counts once per byte against
    // the 15.
    if (name.empty() || name.size() > 15) return false;
    for (std::string_view reserved : {".", "..", "all", "default", "bonding_masters"})
        if (name == reserved) return false;
    for (unsigned char c : name) {
        // Iterating as unsigned char lets the byte 0xA0 compare equal regardless of whether char
        // is signed.
        if (c == '/' || c == ':' || c == '%' || c == '*' || c == '\0' || c == 0xA0) return false;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return false;
    }
    return true;
}

bool is_usable_mac(std::string_view mac) {
    if (mac.empty()) return false;
    // Any character other than '0' or ':' makes the text usable, so "00:00:00:00:00:01" passes at
    // its last digit. The text's shape is not checked.
    for (char c : mac)
        if (c != '0' && c != ':') return true;
    return false;
}

bool same_mac(std::string_view a, std::string_view b) {
    // Case folding is ASCII-only and does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Texts of different lengths never match, so "0:1" and "00:01" differ.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

RunResult set_link_address(const Context& ctx, const std::string& device, const std::string& mac) {
    return ctx.run(link_set_address_argv(device, mac), RunMode::Change);
}

void set_mac_address(const Context& ctx, const std::string& device, const std::string& mac) {
    // The announcement is printed before the attempt and stays even when setting the address
    // fails.
    ctx.out << "[+] Restoring " << device << " MAC address to: " << mac << "\n";
    (void)set_link_address(ctx, device, mac);
}

std::optional<std::string> interface_master(const Context& ctx, const std::string& interface) {
    if (!is_single_path_component(interface)) return std::nullopt;
    auto target = read_link_target(ctx.path(kSysClassNet) / interface / "master");
    if (!target || !is_valid_utf8(*target)) return std::nullopt;
    // When the target has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole target is
    // kept. A target of "../../devices/virtual/net/br0" gives "br0".
    return target->substr(target->rfind('/') + 1);
}

bool on_bridge(const Context& ctx, const std::string& end, const std::string& bridge) {
    // An absent master compares unequal to any bridge name, so this is false when the master
    // cannot be read.
    return interface_master(ctx, end) == bridge;
}

Expected<bool, OsError> put_on_bridge(const Context& ctx, const std::string& end, const std::string& bridge) {
    auto r = ctx.run(link_set_master_argv(end, bridge), RunMode::Change);
    if (!r) return unexpected(r.error());
    // A start error and a refusal by `ip` stay distinct: the first is an error, the second is
    // false.
    return r->success();
}

}  // namespace qm
