// Links: the one way to `ip`. Every `ip` argument vector the program runs is built here, and
// the link operations several commands share live here; no other file builds an `ip` vector.
// Also what the kernel shows of a link under /sys/class/net (presence, master).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.hpp"

namespace qm {

// --- the argument vectors ---

std::vector<std::string> link_show_argv(const std::string& link);  // ip link show LINK
std::vector<std::string> link_show_all_argv();                     // ip link show
std::vector<std::string> link_show_bridges_argv();                 // ip link show type bridge
std::vector<std::string> addr_show_argv(const std::string& link);  // ip addr show LINK
// ip link add name BRIDGE type bridge
std::vector<std::string> link_add_bridge_argv(const std::string& bridge);
// ip link add NAME type veth peer name PEER
std::vector<std::string> link_add_veth_argv(const std::string& name, const std::string& peer);
// ip link delete LINK (deleting one end of a veth pair deletes its peer too)
std::vector<std::string> link_delete_argv(const std::string& link);
// ip link set LINK master MASTER
std::vector<std::string> link_set_master_argv(const std::string& link, const std::string& master);
// ip link set LINK up
std::vector<std::string> link_set_up_argv(const std::string& link);
// ip link set LINK address MAC
std::vector<std::string> link_set_address_argv(const std::string& link, const std::string& mac);

// `ip link delete <link>` as a change run.
RunResult delete_link(const Context& ctx, const std::string& link);

// --- does this link exist ---
// Two ways: a probe by `ip`, a child run in the mode its caller's step fixes, or a look at the
// kernel's files, which runs no child. Each caller keeps the way it has always used.

// `ip link show <name>` in the given run mode exits with status 0; false when it fails or
// cannot be started.
bool ip_link_show_succeeds(const Context& ctx, const std::string& name, RunMode mode);

// /sys/class/net/<name> exists; no child is run. False for a name that is no single path
// component.
bool link_present(const Context& ctx, const std::string& name);

// --- MAC addresses ---

// Which "link/ether" line of `ip link show` output gives the address: the first such line
// (no address when it lacks a second word), or the first such line that has a second word.
enum class EtherLine { First, FirstWithAddress };

// The second whitespace-separated word of the chosen "link/ether" line.
std::optional<std::string> link_ether_mac(std::string_view ip_link_output, EtherLine rule);

// The permanent address of the link `ip link show` describes: the word after "permaddr" on its
// first "link/ether" line, which `ip` prints only where it differs from the current one (a bond
// member shows the bond's address), else that line's current address.
std::optional<std::string> link_permanent_mac(std::string_view ip_link_output);

// Runs `ip link show <interface>` captured and reads its permanent address (link_permanent_mac);
// none when `ip` cannot be started or shows no such link.
std::optional<std::string> read_permanent_mac(const Context& ctx, const std::string& interface);

// Runs `ip link show <interface>` in the given query mode and reads its MAC address.
Expected<std::optional<std::string>, OsError> read_link_mac(const Context& ctx, const std::string& interface,
                                                            RunMode mode, EtherLine rule);

// The MAC of an interface for the bridge MAC preservation (stderr captured, the first
// "link/ether" line with an address; none when that is all zeros); an error when `ip` cannot be
// started.
Result<std::optional<std::string>> get_interface_mac(const Context& ctx, const std::string& interface);

// The MAC address of a link (a plain query, the first "link/ether" line); absent when there
// is none, it is all zeros, or `ip` cannot be started.
std::optional<std::string> get_mac_address(const Context& ctx, const std::string& device);

// Whether a kernel takes this as a network device name: 1 to 15 bytes, not ".", "..", "all",
// "default" or "bonding_masters" (names the kernel keeps for its own directories), and without
// '/', ':', '%', ASCII white space, the byte 0xA0 or NUL; nor '*', which nmcli reads as "any
// interface" where a profile's interface is given.
bool is_kernel_device_name(std::string_view name);
// What a refusal says of such a name.
inline constexpr std::string_view kDeviceNameRule =
    "a device name is 1 to 15 bytes, is not '.', '..', 'all', 'default' or 'bonding_masters', and holds no '/', "
    "':', '%', '*', white space or NUL";

// Whether a MAC text is an address of a link's own: the kernel shows a bridge without ports as
// 00:00:00:00:00:00, which no interface has and which must never be kept or pinned.
bool is_usable_mac(std::string_view mac);

// Two MAC texts name the same address: equal but for the case of their hex digits (ip prints
// lower case, nmcli upper case).
bool same_mac(std::string_view a, std::string_view b);

// `ip link set <device> address <mac>` as a change run.
RunResult set_link_address(const Context& ctx, const std::string& device, const std::string& mac);

// Announces and sets a link's MAC address; failures are not reported.
void set_mac_address(const Context& ctx, const std::string& device, const std::string& mac);

// --- ports of bridges ---

// The device an interface is enslaved to: the last component of the target of
// /sys/class/net/<interface>/master. Absent when the link cannot be read, its target is not
// valid UTF-8, or the name is no single path component (no interface is named so).
std::optional<std::string> interface_master(const Context& ctx, const std::string& interface);

// Whether the link is enslaved to this bridge device now (its /sys master names it).
bool on_bridge(const Context& ctx, const std::string& end, const std::string& bridge);

// `ip link set <end> master <bridge>` as a change run: whether it succeeded, or the error
// when `ip` cannot be started.
Expected<bool, OsError> put_on_bridge(const Context& ctx, const std::string& end, const std::string& bridge);

}  // namespace qm
