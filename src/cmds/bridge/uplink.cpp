// Giving a virtual switch its uplink: one interface, an existing bond profile, or an
// active-backup bond built from several interfaces, replacing whatever uplink it had.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cmds/bond/bond_building.hpp"
#include "cmds/bridge/bridge_removal.hpp"
#include "cmds/bridge/mac_preservation.hpp"
#include "cmds/bridge/topology.hpp"
#include "cmds/bridge/veth.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "cmds/vm/sync_vm_interfaces.hpp"
#include "utils/fs.hpp"
#include "utils/host_calls.hpp"
#include "utils/links.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"
#include "utils/nmcli_tools/log.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/paths.hpp"
#include "utils/state_file.hpp"
#include "utils/text.hpp"

namespace qm {
namespace {

using std::chrono::milliseconds;

bool contains(const std::vector<std::string>& list, const std::string& name) {
    for (const auto& item : list)
        if (item == name) return true;
    return false;
}

// The host as the uplink change sees it: listing and settings captured.
constexpr HostProfiles::Modes kCapturedProfiles{.settings = kCaptured};

bool is_bond_profile(const Context& ctx, const std::string& name) {
    auto type = read_profile_setting_text(ctx, name, "connection.type", {.mode = kCaptured});
    return type && *type == "bond";
}

// The bridge whose uplink changes, as its ports name it: its device, and the UUID of the profile
// named (or, named by its device, of the profile active on it). Another bridge profile bound to
// the same device has ports of its own.
ControllerRef bridge_of(HostProfiles& host, const std::string& name, const std::string& device) {
    std::optional<ListedProfile> active, bound;
    for (const auto& p : std::vector<ListedProfile>(host.all())) {
        if (p.type != "bridge" || host.interface(p) != device) continue;
        if (p.name == name) return {p.uuid, device, p.name};
        if (!active && p.device == device) active = p;
        if (!bound) bound = p;
    }
    // Named by its device: the profile active on it, or else the first one bound to it.
    if (const auto& chosen = active ? active : bound) return {chosen->uuid, device, chosen->name};
    return {"", device, name};
}

// What a port's master may name this bridge (or bond) by, and its uplink by: every bridge or bond
// profile bound to its device, then each bond whose master names one of those (a bond uplink,
// under whatever name).
std::vector<ControllerRef> bridge_and_uplink(HostProfiles& host, const std::string& device) {
    std::vector<ControllerRef> own{{"", device, device}};
    for (const auto& p : std::vector<ListedProfile>(host.all()))
        if (is_controller_type(p.type) && host.interface(p) == device) own.push_back(host.controller(p));
    const std::size_t bridges = own.size();
    for (const auto& p : std::vector<ListedProfile>(host.all())) {
        if (p.type != "bond") continue;
        auto master = host.master(p);
        if (master && std::any_of(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(bridges),
                                  [&](const ControllerRef& c) { return names_controller(*master, c); }))
            own.push_back(host.controller(p));
    }
    return own;
}

// The bridge or bond other than `own` that holds the interface (or the bond profile `piece`),
// shown by its profile's name.
std::optional<std::string> held_by(const Context& ctx, HostProfiles& host, const std::vector<ControllerRef>& own,
                                   const std::string& piece) {
    auto other = [&](const std::string& master) -> std::optional<std::string> {
        for (const auto& c : own)
            if (names_controller(master, c)) return std::nullopt;
        if (auto held = host.controller_named(master)) return held->name;
        return std::nullopt;  // names nothing that is there
    };
    if (auto live = interface_master(ctx, piece))
        if (auto holder = other(*live)) return holder;
    // NetworkManager matches a profile bound by MAC address against the interface's permanent
    // address; read once, and only when such a profile is there.
    std::optional<std::optional<std::string>> permanent;
    auto bound_by_mac = [&](const ListedProfile& p) {
        auto mac = host.setting(p, "802-3-ethernet.mac-address");
        if (!mac) return false;
        if (!permanent) permanent = read_permanent_mac(ctx, piece);
        return *permanent && same_mac(*mac, **permanent);
    };
    for (const auto& p : std::vector<ListedProfile>(host.all())) {
        const bool on_piece = (p.name == piece && p.type == "bond") || p.device == piece;
        if (!on_piece && !(p.device.empty() && is_ethernet_type(p.type))) continue;
        // What the table's batched read answers comes first: a profile that does not come up by
        // itself, or whose master is this bridge or nothing here, holds nothing, and its MAC
        // address is not asked.
        if (host.setting(p, "connection.autoconnect") == "no") continue;
        const auto master = host.master(p);
        if (!master) continue;
        auto holder = other(*master);
        if (!holder) continue;
        if (on_piece) return holder;
        const std::string bound = host.interface(p);
        if (bound == piece || (bound.empty() && bound_by_mac(p))) return holder;
    }
    return std::nullopt;
}

// The bond profile that is the bridge's current uplink: the first bond profile, in listing
// order, whose master names the bridge.
std::optional<ListedProfile> find_current_bond(HostProfiles& host, const ControllerRef& bridge) {
    for (const auto& p : std::vector<ListedProfile>(host.all())) {
        if (p.type != "bond") continue;
        if (auto master = host.master(p); master && names_controller(*master, bridge)) return p;
    }
    return std::nullopt;
}

// The profiles of the uplink's name that belong to this bridge: its ports, or stand-alone.
void remove_uplink_profile(HostProfiles& host, const ControllerRef& bridge, const std::string& uplink_profile) {
    for (const auto& p : host.named(uplink_profile)) {
        auto master = host.master(p);
        if (!master || names_controller(*master, bridge)) (void)host.remove(p);
    }
}

// Enslaves an existing bond profile to the bridge as its uplink.
void use_existing_bond(const Context& ctx, HostProfiles& host, const ControllerRef& bridge, const std::string& bond,
                       const std::string& device, const std::string& uplink_profile) {
    ctx.out << "[+] Configuring existing bond '" << bond << "' as bridge uplink\n";
    if (uplink_profile != bond) remove_uplink_profile(host, bridge, uplink_profile);
    // The table is current: nothing was activated since it was listed.
    (void)up_connection(ctx, profile_for_device(ctx, host, device));
    ctx.out << "[+] Allowing NetworkManager to process bridge state changes...\n";
    ctx.pause(milliseconds(500));
    // The activation released the bridge's joins' ends.
    put_joins_back_on_bridge(ctx, device);
    auto r = ctx.run(connection_modify_argv(bond, {"master", device, "slave-type", "bridge"}),
                     RunMode::ChangeWithStderr);
    host.modified_named(bond);
    if (!r) {
        ctx.err << "[-] Failed to execute nmcli modify: " << r.error().message() << "\n";
    } else if (!r->success()) {
        ctx.err << "[-] Failed to configure bond '" << bond << "' as bridge uplink\n";
        ctx.err << "[-] Error: " << decode_utf8_lossy(r->err) << "\n";
    } else {
        ctx.out << "[+] Successfully configured bond '" << bond << "' as bridge uplink\n";
        ctx.out << "[+] Allowing NetworkManager to process bond modification...\n";
        ctx.pause(milliseconds(300));
        (void)up_connection(ctx, bond);
    }
}

// Deletes a bond uplink with its member profiles and drops it from the ledger. An error, before
// anything is deleted, when the bond's interface cannot be asked.
Status clean_up_bond(const Context& ctx, HostProfiles& host, const ListedProfile& bond) {
    ctx.out << "[+] Cleaning up bond '" << bond.name << "' and its slaves...\n";
    auto interface = host.ask(bond, "connection.interface-name");
    if (!interface) return fail(interface.error().message);
    ctx.out << "[+] Bond device name: " << interface->value_or("") << "\n";
    (void)remove_bond(
        ctx, host, bond,
        {.accept = [](const ListedProfile&) { return true; },
         .delete_mode = RunMode::Change,
         .ledger_name = bond.name,
         .on_found = [&](std::size_t n) { ctx.out << "[+] Found " << n << " slave connections to clean up\n"; },
         .on_member = [&](const ListedProfile& s) { ctx.out << "  - Deleting slave connection: " << s.name << "\n"; },
         .on_bond = [&] { ctx.out << "  - Deleting bond connection: " << bond.name << "\n"; }});
    return {};
}

// Writes the empty marker that tells the baseline the management uplink was changed.
Status write_control_file(const Context& ctx) {
    create_directories_quietly(ctx.path(kStateDir));
    StateLock lock(ctx);
    return write_state_file(ctx.path(kControlFilePath), "");
}

void record_management_uplink(const Context& ctx, const std::vector<std::string>& list) {
    auto physical = physical_interfaces_pci_order(ctx);
    if (list.size() == 1 && !physical.empty() && list[0] == physical.front()) {
        log_info(ctx, "vswitch0 change: returning to baseline uplink " + list[0] + " (keeping control file)");
        return;
    }
    if (auto written = write_control_file(ctx); !written) {
        ctx.out << "[!] Warning: Failed to create control file: " << written.error().message << "\n";
    } else {
        log_info(ctx, "Control file created: quillmar is managing network configuration");
        ctx.out << "[+] Control file created: quillmar is managing network configuration\n";
    }
    log_info(ctx, "vswitch0 change: uplink changed to " + list_notation(list));
}

// Removes what is left of the old uplink: the uplink profile itself, every other profile
// enslaved to the bridge, and the profiles of bond devices enslaved to it. What NetworkManager
// made up in memory for a port it did not make (a join's veth end, a machine's tap) is that
// port's only hold on the bridge, and stays, as does every profile bound to a join's end.
void remove_old_uplink(const Context& ctx, HostProfiles& host, const ControllerRef& bridge,
                       const std::string& uplink_profile, const std::vector<std::string>& list) {
    remove_uplink_profile(host, bridge, uplink_profile);
    const std::vector<std::string> external = join_ends_on(ctx, bridge.interface);
    for (const auto& p : std::vector<ListedProfile>(host.all())) {
        // Deleted already by this walk, as the bond of a port before it.
        if (!host.with_uuid(p.uuid)) continue;
        // Member profiles are named after their interface; the new uplink reuses them. The bridge
        // itself and loopback are no ports of anything.
        if (contains(list, p.name) || p.type == "tun" || contains(external, p.name)) continue;
        if (p.uuid == bridge.uuid || p.type == "loopback") continue;
        // Asked before the profile goes: a deleted profile has no master to tell.
        auto master = host.master(p);
        if (!master || !names_controller(*master, bridge)) continue;
        // Nor does a profile bound to a join's end under another name (the one a restore stores).
        if (contains(external, host.interface(p))) continue;
        (void)host.remove(p);
        if (!p.device.starts_with("bond") || contains(list, p.device)) continue;
        for (const auto& bond : host.named(p.device))
            if (bond.type == "bond") (void)host.remove(bond);
    }
}

// One interface enslaved to the bridge through the uplink profile; `bridge_profile` is what
// names the bridge's own profile. False when nmcli refused the uplink profile (it says so).
bool make_direct_uplink(const Context& ctx, const std::string& device, const std::string& bridge_profile,
                        const std::string& uplink_profile, const std::string& uplink) {
    ctx.out << "[+] Configuring '" << uplink << "' as direct bridge uplink\n";
    if (!add_or_report(ctx,
                       connection_add_argv({"type", "ethernet", "ifname", uplink, "con-name", uplink_profile, "master",
                                            device, "connection.autoconnect", "yes"}),
                       "uplink", uplink_profile, false))
        return false;
    (void)modify_connection(ctx, bridge_profile, "connection.autoconnect-slaves", "1");
    return true;
}

// A new active-backup bond of the interfaces under the uplink profile, enslaved to the bridge.
// No bond name free, or the bond refused: the line is printed and no uplink was made.
enum class BondUplink { Made, NoFreeName, Refused };
BondUplink make_bond_uplink(const Context& ctx, HostProfiles& host, const ControllerRef& bridge,
                            const std::string& uplink_profile, const std::vector<std::string>& list,
                            const std::string& ipv4_method) {
    const std::string& device = bridge.interface;
    auto bond = find_available_bond_name(ctx);
    if (!bond) {
        ctx.err << "[-] Failed to find available bond name\n";
        return BondUplink::NoFreeName;
    }
    ctx.out << "[+] Creating " << *bond << " with: " << join(list, ",") << "\n";
    if (!build_active_backup_bond(ctx, host, bridge, {*bond, uplink_profile, ipv4_method, list}))
        return BondUplink::Refused;
    change_quietly(ctx, connection_modify_argv(uplink_profile,
                                               {"connection.master", device, "connection.slave-type", "bridge"}, "mod"));
    host.modified_named(uplink_profile);
    return BondUplink::Made;
}

// The UUID of the one uplink profile of that name (ethernet or bond) whose master names the
// bridge; none when there is none or more than one.
std::optional<std::string> uplink_profile_uuid(HostProfiles& host, const ControllerRef& bridge,
                                               const std::string& uplink_profile) {
    std::optional<std::string> found;
    for (const auto& p : host.named(uplink_profile)) {
        if (!is_ethernet_type(p.type) && p.type != "bond") continue;
        auto master = host.master(p);
        if (!master || !names_controller(*master, bridge)) continue;
        if (found) return std::nullopt;
        found = p.uuid;
    }
    return found;
}

// The device of the one bridge profile of that name; none when there is none or more than one.
std::optional<std::string> named_bridge_device(HostProfiles& host, const std::string& name) {
    std::optional<std::string> device;
    for (const auto& p : host.named(name)) {
        if (p.type != "bridge") continue;
        if (device) return std::nullopt;
        device = host.interface(p);
    }
    if (device && device->empty()) return std::nullopt;
    return device;
}

// What to bring up: by UUID when the profile is known for certain, else by what names it.
std::vector<std::string> up_argv(const std::optional<std::string>& uuid, const std::string& profile) {
    return uuid ? connection_up_uuid_argv(*uuid) : connection_up_argv(profile);
}

// The bridge's and its uplink's profiles as the activations name them.
struct UplinkProfiles {
    std::string bridge;
    std::optional<std::string> bridge_uuid;
    std::string uplink;
    std::optional<std::string> uplink_uuid;
};

// Brings the new uplink up, keeps the bridge's MAC and puts the machines' taps back.
void finish_uplink(const Context& ctx, const std::string& device, const UplinkProfiles& profiles,
                   const std::vector<std::string>& list, KnownBridge& known) {
    // Their outcome shows in what follows; nmcli says itself what went wrong.
    (void)ctx.run(up_argv(profiles.bridge_uuid, profiles.bridge), RunMode::Change);
    (void)ctx.run(up_argv(profiles.uplink_uuid, profiles.uplink), RunMode::Change);
    // The activation released the bridge's joins' ends.
    put_joins_back_on_bridge(ctx, device);
    if (auto kept = preserve_bridge_network_identity(ctx, device, join(list, ","), known); !kept) {
        ctx.out << "[!] Warning: Enhanced MAC preservation failed, falling back to legacy method: "
                << kept.error().message << "\n";
        ensure_mac_persistence(ctx, device, known);
    }
    sync_vm_interfaces(ctx);
}

// The last of every uplink change: the master mark when asked for, and the management bridge's
// uplinks as they are now.
UplinkOutcome record_bridge_role(const Context& ctx, const std::string& name, const std::string& device, bool master,
                                 const std::vector<std::string>& list) {
    if (master) {
        ctx.out << "[+] Marking bridge '" << name << "' as master bridge\n";
        add_master_bridge(ctx, device);
    }
    if (device == "vswitch0" || name == "Management Network") record_management_uplink(ctx, list);
    return UplinkOutcome::Done;
}

// Replaces the bridge's uplink profiles with a direct or a bonded uplink and finishes the change.
Result<UplinkOutcome> apply_uplink(const Context& ctx, HostProfiles& host, const ControllerRef& bridge,
                                   const std::string& name, const std::string& uplink_profile,
                                   const std::vector<std::string>& list, bool master, KnownBridge& known) {
    const std::string& device = bridge.interface;
    const std::string method = get_bridge_ipv4_method(ctx, device, &host);
    remove_old_uplink(ctx, host, bridge, uplink_profile, list);

    const bool direct = list.size() == 1;
    const BondUplink bonded = direct ? BondUplink::Made : make_bond_uplink(ctx, host, bridge, uplink_profile, list, method);
    // Nothing was made to bring up, nor to mark: the refusal is said, and the command ends.
    if (bonded == BondUplink::Refused) return UplinkOutcome::Stopped;
    if (bonded == BondUplink::Made) {
        // Neither the removals nor a new bond change which profile the bridge has.
        known.profile = profile_for_device(ctx, host, device);
        const std::string bridge_profile = *known.profile;
        if (direct && !make_direct_uplink(ctx, device, bridge_profile, uplink_profile, list.front()))
            return UplinkOutcome::Stopped;
        // Listed again for the uplink profile made since, so both are brought up by UUID; when
        // the listing fails they are brought up by name, as nmcli finds them.
        UplinkProfiles profiles{bridge_profile, std::nullopt, uplink_profile, std::nullopt};
        if (host.refresh()) {
            profiles.bridge_uuid = bridge_profile_uuid(host, bridge_profile, device);
            profiles.uplink_uuid = uplink_profile_uuid(host, bridge, uplink_profile);
        }
        finish_uplink(ctx, device, profiles, list, known);
    }
    return record_bridge_role(ctx, name, device, master, list);
}

// Leaves the bridge without an uplink: a bond uplink goes with its members, then the uplink
// profile and every other port.
Result<UplinkOutcome> remove_uplink(const Context& ctx, HostProfiles& host, const ControllerRef& bridge,
                                    const std::string& name, const std::string& uplink_profile, bool master) {
    if (auto current_bond = find_current_bond(host, bridge)) {
        ctx.out << "[+] Found existing bond uplink: " << current_bond->name << "\n";
        if (auto cleaned = clean_up_bond(ctx, host, *current_bond); !cleaned) return unexpected(cleaned.error());
    }
    ctx.out << "[+] Removing the uplink of '" << bridge.interface << "': no uplink\n";
    remove_old_uplink(ctx, host, bridge, uplink_profile, {});
    // Nothing was activated, but a join's end may have been let go all the same.
    put_joins_back_on_bridge(ctx, bridge.interface);
    return record_bridge_role(ctx, name, bridge.interface, master, {});
}

}  // namespace

bool accept_uplinks(const Context& ctx, HostProfiles& host, const std::string& name, const std::string& device,
                    const std::vector<std::string>& list) {
    auto is_bond = [&](const std::string& piece) {
        for (const auto& p : host.named(piece))
            if (p.type == "bond") return true;
        return false;
    };
    for (const auto& piece : list) {
        if (is_bond(piece) || is_kernel_device_name(piece)) continue;
        ctx.err << "[-] Invalid interface name '" << piece << "': " << kDeviceNameRule << "\n";
        return false;
    }
    const std::vector<ControllerRef> own = bridge_and_uplink(host, device);
    for (const auto& piece : list) {
        if (auto holder = held_by(ctx, host, own, piece)) {
            ctx.err << "Error: Cannot add interface '" << piece << "' to bridge '" << name << "'. Already member of '"
                    << *holder << "'. Aborting.\n";
            return false;
        }
    }
    return true;
}

std::optional<std::string> interface_holder(const Context& ctx, HostProfiles& host, const std::string& master,
                                            const std::string& piece, const std::vector<ControllerRef>& gone) {
    std::string device = master;
    if (auto named = host.controller_named(master)) {
        device = host.interface(*named);
    } else {
        // A master given as a profile's name is stored as that profile's UUID.
        for (const auto& p : host.named(master))
            if (is_controller_type(p.type)) {
                device = host.interface(p);
                break;
            }
    }
    std::vector<ControllerRef> own = bridge_and_uplink(host, device);
    own.push_back({master, master, master});
    own.insert(own.end(), gone.begin(), gone.end());
    return held_by(ctx, host, own, piece);
}

std::optional<std::string> bridge_profile_uuid(HostProfiles& host, const std::string& profile,
                                               const std::string& device) {
    std::optional<std::string> found;
    for (const auto& p : std::vector<ListedProfile>(host.all())) {
        if (p.type != "bridge" || (p.name != profile && p.uuid != profile)) continue;
        if (p.device != device && (!p.device.empty() || host.interface(p) != device)) continue;
        if (found) return std::nullopt;
        found = p.uuid;
    }
    return found;
}

std::string get_bridge_ipv4_method(const Context& ctx, const std::string& device, HostProfiles* host) {
    // Output that is not UTF-8, like a listing or a query that cannot be run, tells nothing.
    auto listing = list_profiles(ctx, "NAME,TYPE,DEVICE", kCaptured, ListingText::ValidOrNone);
    const std::vector<TerseRecord> rows = listing ? *listing : std::vector<TerseRecord>();
    for (const auto& f : rows) {
        if (f.size() < 3 || f[1] != "bridge" || f[2] != device) continue;
        const SettingRead how{.mode = kCaptured, .valid_utf8_only = true};
        // Asked by a name another profile carries too, nmcli answers for each of them.
        const auto shared = std::count_if(rows.begin(), rows.end(),
                                          [&](const TerseRecord& r) { return !r.empty() && r[0] == f[0]; }) > 1;
        std::optional<std::string> uuid;
        if (shared && host) uuid = bridge_profile_uuid(*host, f[0], device);
        auto method = uuid ? read_uuid_setting(ctx, *uuid, "ipv4.method", how)
                           : read_profile_setting(ctx, f[0], "ipv4.method", how);
        if (method && *method) {
            ctx.out << "[+] Preserving existing IPv4 method for " << device << ": " << **method << "\n";
            return **method;
        }
    }
    return device == "vswitch0" ? "auto" : "disabled";
}

Result<UplinkOutcome> change_bridge_uplink(const Context& ctx, const std::string& name, const std::string& uplinks,
                                           bool master) {
    KnownBridge known;
    return change_bridge_uplink(ctx, name, uplinks, master, known);
}

Result<UplinkOutcome> change_bridge_uplink(const Context& ctx, const std::string& name, const std::string& uplinks,
                                           bool master, KnownBridge& known) {
    return change_bridge_uplink(ctx, name, uplinks, master, known, nullptr);
}

Result<UplinkOutcome> change_bridge_uplink(const Context& ctx, const std::string& name, const std::string& uplinks,
                                           bool master, KnownBridge& known, HostProfiles* checked,
                                           bool listed_after_add) {
    // Read by name, the interface of every profile of that name would be answered.
    std::optional<std::string> resolved;
    if (checked && listed_after_add) resolved = named_bridge_device(*checked, name);
    if (!resolved) resolved = resolve_bridge_device(ctx, name);
    if (!resolved) {
        ctx.err << "[-] Bridge '" << name << "' not found\n";
        return UplinkOutcome::Done;
    }
    const std::string device = *resolved;
    if (!accept_device_name(ctx, device)) return UplinkOutcome::Done;
    ctx.out << "[+] Found bridge device: '" << device << "'\n";

    if (load_original_mac(ctx, device))
        ctx.out << "[+] Using original " << device << " MAC address for stability\n";
    else
        ctx.out << "[!] Warning: No original MAC address found for " << device << ", using current MAC\n";

    const std::string uplink_profile = uplink_profile_name(name, device);
    const bool none = is_no_uplink(uplinks);
    const std::vector<std::string> list = split_list(uplinks, ',');
    if (!none && list.empty()) {
        ctx.err << "[-] No uplink interfaces specified.\n";
        return UplinkOutcome::Done;
    }
    // What goes is found in one listing and deleted by UUID; after the checks of `vswitch create`,
    // in their table, listed again for the bridge added since.
    std::optional<HostProfiles> own;
    if (checked && listed_after_add) {
        // Current: listed after the bridge was added, and told of the changes since.
    } else if (checked) {
        if (auto listed = checked->refresh(); !listed) {
            ctx.err << "Failed to list connections: " << listed.error().message << "\n";
            return UplinkOutcome::Stopped;
        }
    } else {
        auto host = HostProfiles::take(ctx, kCapturedProfiles);
        if (!host) {
            ctx.err << "Failed to list connections: " << host.error().message << "\n";
            return UplinkOutcome::Stopped;
        }
        own.emplace(std::move(*host));
    }
    HostProfiles* host = checked ? checked : &*own;
    if (auto read = host->read_settings(); !read) {
        ctx.err << "Failed to list connections: " << read.error().message << "\n";
        return UplinkOutcome::Stopped;
    }
    const ControllerRef bridge = bridge_of(*host, name, device);
    if (none) return remove_uplink(ctx, *host, bridge, name, uplink_profile, master);
    if (!checked && !accept_uplinks(ctx, *host, name, device, list)) return UplinkOutcome::Done;
    if (list.size() > 1) return apply_uplink(ctx, *host, bridge, name, uplink_profile, list, master, known);

    const std::string& uplink = list.front();
    const bool uplink_is_bond = is_bond_profile(ctx, uplink);
    auto current_bond = find_current_bond(*host, bridge);
    if (current_bond) ctx.out << "[+] Found existing bond uplink: " << current_bond->name << "\n";
    if (uplink_is_bond) {
        use_existing_bond(ctx, *host, bridge, uplink, device, uplink_profile);
        return UplinkOutcome::Done;
    }
    if (current_bond) {
        ctx.out << "[+] Changing from bond '" << current_bond->name << "' to single interface '" << uplink << "'\n";
        if (auto cleaned = clean_up_bond(ctx, *host, *current_bond); !cleaned) return unexpected(cleaned.error());
        remove_uplink_profile(*host, bridge, uplink_profile);
    }
    return apply_uplink(ctx, *host, bridge, name, uplink_profile, list, master, known);
}

Status configure_bridge_uplink(const Context& ctx, const std::string& name, const std::string& uplink, bool master) {
    auto outcome = change_bridge_uplink(ctx, name, uplink, master);
    if (!outcome) return unexpected(outcome.error());
    return {};
}

}  // namespace qm
