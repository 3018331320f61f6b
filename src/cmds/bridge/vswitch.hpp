// Virtual switch creation and uplink change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/context.hpp"

namespace qm {

struct KnownBridge;   // cmds/bridge/mac_preservation.hpp
class HostProfiles;   // utils/nmcli_tools/host_profiles.hpp
struct ControllerRef;  // utils/nmcli_tools/host_profiles.hpp

// Whether the name can be a bridge device name: one a kernel takes (is_kernel_device_name), and
// one that names the bridge's files in the state directory (is_single_path_component). When not,
// prints "[-] Invalid device name '", the name, "': " and the rule (kDeviceNameRule) on standard
// error.
bool accept_device_name(const Context& ctx, const std::string& device);
// The check at the start of `vswitch create` and `vswitch change`, before anything is run or
// written: the name is not empty, and a name that begins with "vswitch" is a device name and must
// pass accept_device_name.
bool accept_vswitch_name(const Context& ctx, const std::string& name);
// The further check of `vswitch create`, whose name goes into the ledger: no control character
// (holds_control_character). When it holds one, prints "[-] Invalid name '", the name with its
// control characters shown as \xNN, "': " and the rule (kControlCharacterRule) on standard error.
bool accept_tracked_name(const Context& ctx, const std::string& name);
// `vswitch delete`: the bridge profile named, its ethernet ports, its veth joins, its uplink
// profile and ledger entry, then every profile without a device. Prints its own lines.
void delete_vswitch(const Context& ctx, const std::string& name);
// `vswitch set-master`: records a bridge (profile or device name) as a master; the host is
// left as it is.
void set_master_bridge(const Context& ctx, const std::string& name);

// Whether an --uplink value asks for no uplink: empty (after trimming) or "none" in any case.
bool is_no_uplink(const std::string& uplink);
// The checks of an uplink list that `vswitch create` and `vswitch change` make before any
// change, `host` being the profiles as listed now: each piece that is no bond profile must be a
// name a kernel takes, and no interface (nor bond profile) may be held by a bridge or bond other
// than this bridge, its uplink profile or the bond that is its uplink. Held means: its live master,
// or the master of an autoconnecting profile on it (bound by name, or by MAC address), names such a
// bridge or bond. A refusal goes to standard error; false when the command must stop.
bool accept_uplinks(const Context& ctx, HostProfiles& host, const std::string& name, const std::string& device,
                    const std::vector<std::string>& list);
// The same rule for one interface `piece` that is to become a port of `master` (an interface
// name, a profile's UUID or its name, as a port's master is set): the bridge or bond that holds it
// otherwise, by its profile's name; none when it is free. A profile on it counts when it is active
// there, or inactive and bound to it by interface name or, having none, by its
// 802-3-ethernet.mac-address (NetworkManager's match against the interface's permanent address,
// case aside). A master that names one of `gone` (deleted, while NetworkManager may still be
// letting the interface go) holds nothing.
std::optional<std::string> interface_holder(const Context& ctx, HostProfiles& host, const std::string& master,
                                            const std::string& piece, const std::vector<ControllerRef>& gone);

// The UUID of the one bridge profile bound to `device` (active on it, or its interface name) that
// `profile` names by its name or its UUID; none when there is none or more than one. nmcli brings
// up whichever profile it finds first of a name several carry, another bridge's or an ethernet
// profile of the administrator's as well.
std::optional<std::string> bridge_profile_uuid(HostProfiles& host, const std::string& profile,
                                               const std::string& device);

// `vswitch create`; prints its own messages.
void create_vswitch(const Context& ctx, const std::string& name, const std::string& uplink, bool master);
// `vswitch change`; the error is printed by the front end after "[-] Failed to change bridge: ".
Status configure_bridge_uplink(const Context& ctx, const std::string& name, const std::string& uplink, bool master);

// How an uplink change ended when it returned no error.
enum class UplinkOutcome {
    Done,
    // The command must end here: a listing it cannot do without failed, its line is printed.
    Stopped,
};
// configure_bridge_uplink, telling the caller whether the whole command has to stop.
Result<UplinkOutcome> change_bridge_uplink(const Context& ctx, const std::string& name, const std::string& uplink,
                                           bool master);
// The same within a run that already knows something of the bridge; `known` gets what it learns.
Result<UplinkOutcome> change_bridge_uplink(const Context& ctx, const std::string& name, const std::string& uplink,
                                           bool master, KnownBridge& known);
// The same within `vswitch create`, whose table `checked` (none: the change lists its own) went
// through accept_uplinks before the bridge was added: the change does not check again, and lists
// it again, keeping the settings already read, unless `create` did so after the add
// (`listed_after_add`); then the bridge's device is read from it too.
Result<UplinkOutcome> change_bridge_uplink(const Context& ctx, const std::string& name, const std::string& uplink,
                                           bool master, KnownBridge& known, HostProfiles* checked,
                                           bool listed_after_add = false);

// The IPv4 method for the bridge profile of a device: the one a bridge profile on it already
// has, else "auto" for vswitch0 and "disabled" for any other device. May print one line. With
// `host`, a bridge profile whose name another profile carries too is asked by its UUID found there.
std::string get_bridge_ipv4_method(const Context& ctx, const std::string& device, HostProfiles* host = nullptr);

// "vswitch" and the lowest number from 1 to 99 not used by an entry of /sys/class/net.
std::optional<std::string> find_available_vswitch_name(const Context& ctx);

}  // namespace qm
