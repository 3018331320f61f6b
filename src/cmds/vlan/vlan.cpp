/*
 * Manages VLANs as pairs of NetworkManager profiles: a vlan-type profile on the device behind a
 * vswitch, and a bridge profile that the VLAN is enslaved to, both named from the VLAN id. Listing
 * reads the terse connection table, keeps the vlan rows whose names carry the "Vlan " prefix and
 * an id, and groups them by the trunk device. Creation builds the VLAN connection, waits for its
 * device, adds and attaches the bridge, brings everything up while putting back the parent's MAC
 * address, and records the bridge as a managed resource. Deletion confirms the profile exists,
 * refuses if machines use the bridge unless forced, and hands the profiles and the bridge to
 * `remove_vlan`.
 */
#include "cmds/vlan/vlan.hpp"

#include <chrono>
#include <map>
#include <ostream>

#include "cmds/bridge/bridge_removal.hpp"
#include "cmds/bridge/veth.hpp"
#include "cmds/libvirt/libvirt.hpp"
#include "utils/links.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/text.hpp"

namespace qm {

namespace {

using std::chrono::milliseconds;

// Only profile names made of this prefix followed by a parsable id are reported by
// `parse_vlan_listing`.
constexpr std::string_view kProfilePrefix = "Vlan ";
// Each probe that misses the device is followed by a 300 ms pause; after the last probe
// `create_vlan` carries on whether or not the device appeared.
constexpr int kDeviceProbes = 10;

std::string profile_name(std::uint16_t id) { return vlan_profile_name(id); }
std::string bridge_name(std::uint16_t id) { return vlan_bridge_name(id); }

// The bound of 65535 handed to `parse_unsigned` is the largest `std::uint16_t`, which the cast
// below relies on.
std::optional<std::uint16_t> parse_id(std::string_view text) {
    auto value = parse_unsigned(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

struct VlanLine {
    std::string name;
    std::string device;
    std::string state;
};

// A listing line of type "vlan"; with only three fields there is no device column.
std::optional<VlanLine> vlan_line(const TerseRecord& fields) {
    // In the NAME,DEVICE,TYPE,STATE layout that `delete_vlan` requests, index 2 is the type, so a
    // row with fewer than three fields cannot be a VLAN.
    if (fields.size() < 3 || fields[2] != "vlan") return std::nullopt;
    if (fields.size() == 3) return VlanLine{fields[0], "", fields[2]};
    return VlanLine{fields[0], fields[1], fields[3]};
}

}  // namespace

// Each kind builds its own text; InUse joins the dependency strings with ", ", giving for example
// "VLAN 10 is in use by: VM: a (direct bridge)". The return after the switch is reached only if
// `kind` holds a value outside the enumerators.
std::string VlanError::display() const {
    switch (kind) {
        case Kind::NotFound: return "VLAN " + std::to_string(vlan_id) + " not found";
        case Kind::AlreadyExists: return "VLAN " + std::to_string(vlan_id) + " already exists";
        case Kind::InvalidVswitch: return "Invalid vswitch: " + message;
        case Kind::CommandFailed: return "Command failed: " + message;
        case Kind::InUse: return "VLAN " + std::to_string(vlan_id) + " is in use by: " + join(dependencies, ", ");
    }
    return message;
}

// Rows of another type, without the prefix, or whose suffix is not a valid id are skipped. For
// example, a row "Vlan 20" on device "eth0.20" gives id 20, trunk "eth0" and the bridge
// `bridge_name(20)`.
std::vector<VlanInfo> parse_vlan_listing(const std::string& listing) {
    std::vector<VlanInfo> vlans;
    for (const auto& fields : terse_records(listing)) {
        auto entry = vlan_line(fields);
        if (!entry || !entry->name.starts_with(kProfilePrefix)) continue;
        auto id = parse_id(std::string_view(entry->name).substr(kProfilePrefix.size()));
        if (!id) continue;
        VlanInfo info;
        info.device = entry->device;
        info.bridge = bridge_name(*id);
        // A profile without a device names no parent in the listing, so its trunk stays empty.
        info.trunk = info.device.substr(0, info.device.find('.'));
        info.state = entry->state;
        info.id = *id;
        vlans.push_back(std::move(info));
    }
    return vlans;
}

void list_vlans(const Context& ctx) {
    // On a failed listing only the error stream is written; no VLAN section is printed.
    auto listing = get_all_connections(ctx);
    if (!listing) {
        ctx.err << "Failed to list NM connections: " << listing.error().message << "\n";
        return;
    }
    // std::string orders by unsigned bytes; each group keeps listing order.
    std::map<std::string, std::vector<VlanInfo>> by_trunk;
    // VLANs with an empty trunk all gather under the "" key, which sorts before any other trunk.
    for (auto& vlan : parse_vlan_listing(*listing)) by_trunk[vlan.trunk].push_back(std::move(vlan));

    // An empty map means no row of the listing passed `parse_vlan_listing`, not that the listing
    // failed.
    if (by_trunk.empty()) {
        ctx.out << "\n=== VLANs ===\n  (no VLANs configured)\n\n";
        return;
    }
    ctx.out << "\n=== VLANs ===\n";
    for (const auto& [trunk, vlans] : by_trunk) {
        ctx.out << "\n[Trunk: " << trunk << "]\n";
        for (const auto& v : vlans) {
            // Fixed column widths keep the rows aligned; a longer value is written in full and
            // pushes the later columns right.
            ctx.out << "  VLAN " << pad_right(std::to_string(v.id), 5) << " Interface: " << pad_right(v.device, 18)
                    << " Bridge: " << pad_right(v.bridge, 14) << " State: " << pad_right(v.state, 8) << "\n";
        }
    }
    ctx.out << "\n";
}

// Nothing is changed before the existence and vswitch checks pass. The interface name is the
// resolved parent device, a dot and the id, so a vswitch on device "eth0" and id 20 give
// "eth0.20". Results of the ipv4/ipv6 settings are ignored.
VlanStatus create_vlan(const Context& ctx, std::uint16_t vlan_id, const std::string& vswitch) {
    const std::string n = std::to_string(vlan_id);
    const std::string vlan = profile_name(vlan_id);
    const std::string bridge = bridge_name(vlan_id);

    ctx.out << "[+] Creating VLAN " << n << "\n";
    // An existing profile of the VLAN's name stops creation with AlreadyExists before the vswitch
    // is even resolved.
    if (connection_exists(ctx, vlan)) return unexpected(VlanError::already_exists(vlan_id));

    auto parent = resolve_vswitch_device(ctx, vswitch);
    if (!parent) return unexpected(VlanError::invalid_vswitch("vSwitch '" + vswitch + "' does not exist"));

    // The interface name is built from the resolved device, not from the vswitch name the caller
    // gave.
    const std::string iface = *parent + "." + n;
    ctx.out << "[+] Creating VLAN interface " << iface << "\n";
    if (auto r = create_vlan_connection(ctx, vlan, iface, *parent, vlan_id); !r)
        return unexpected(VlanError::command_failed("Failed to create VLAN interface: " + r.error().message));
    (void)modify_connection(ctx, vlan, "ipv4.method", "disabled");
    (void)modify_connection(ctx, vlan, "ipv6.method", "ignore");

    // NetworkManager brings the VLAN device up asynchronously; give it about 3 s, then go on.
    for (int probe = 0; probe < kDeviceProbes; ++probe) {
        if (device_exists(ctx, iface)) break;
        ctx.pause(milliseconds(300));
    }

    ctx.out << "[+] Creating VLAN bridge " << bridge << "\n";
    // A failed bridge deletes the VLAN profile just made, so no half-built VLAN remains; the
    // failure of that deletion is not reported.
    if (auto r = add_connection(ctx, "bridge", bridge, bridge); !r) {
        (void)delete_connection(ctx, vlan);
        return unexpected(VlanError::command_failed("Failed to create VLAN " + n + " bridge: " + r.error().message));
    }
    (void)modify_connection(ctx, bridge, "ipv4.method", "disabled");
    (void)modify_connection(ctx, bridge, "ipv6.method", "ignore");

    // "slave-type" is set only after "master" succeeds, and a failure of either removes both
    // profiles made so far.
    Status attached = modify_connection(ctx, vlan, "master", bridge);
    if (attached) attached = modify_connection(ctx, vlan, "slave-type", "bridge");
    if (!attached) {
        (void)delete_connection(ctx, vlan);
        (void)delete_connection(ctx, bridge);
        return unexpected(
            VlanError::command_failed("Failed to attach VLAN " + n + " to bridge: " + attached.error().message));
    }

    // Re-activating the parent bridge can change its MAC; put the old one back afterwards.
    auto mac = get_mac_address(ctx, *parent);
    // The address is read before any profile is brought up, so it is the one the parent had before
    // this command.
    if (mac) ctx.out << "[+] Preserving " << *parent << " MAC address for stability\n";

    // A vswitch named by its device is brought up by its profile, which is often named otherwise.
    (void)up_connection(ctx, vswitch == *parent ? profile_for_device(ctx, vswitch) : vswitch);
    (void)up_connection(ctx, vlan);
    (void)up_connection(ctx, bridge);

    ctx.out << "[+] Allowing NetworkManager to process bridge state changes...\n";
    ctx.pause(milliseconds(500));
    // The saved address is written back only after the 500 ms pause, and only if it could be read
    // earlier.
    if (mac) set_mac_address(ctx, *parent, *mac);
    ctx.out << "[+] Allowing NetworkManager to stabilize...\n";
    ctx.pause(milliseconds(1000));
    put_joins_back_on_bridge(ctx, *parent);

    // The bridge is recorded under the kind "vlan_bridge", the same ledger kind `delete_vlan`
    // hands to `remove_vlan`; it is recorded before the final activation, so a VLAN that fails to
    // come up is still tracked.
    track_managed_resource(ctx, "vlan_bridge", bridge);

    ctx.out << "[+] Activating VLAN interface...\n";
    // Activation failure, even after the one retry, only prints warnings; the VLAN is still
    // reported created and the status is success.
    if (auto r = up_connection(ctx, vlan); r) {
        ctx.out << "[+] Activated VLAN interface '" << iface << "'\n";
    } else {
        ctx.out << "[!] Warning: Could not activate VLAN interface '" << iface << "': " << r.error().message << "\n";
        ctx.out << "[+] Retrying VLAN activation after additional delay...\n";
        ctx.pause(milliseconds(1000));
        if (auto again = up_connection(ctx, vlan); again)
            ctx.out << "[+] VLAN interface '" << iface << "' activated on retry\n";
        else
            ctx.out << "[!] Warning: VLAN interface activation failed after retry: " << again.error().message << "\n";
    }

    ctx.out << "[+] VLAN " << n << " created successfully\n";
    return {};
}

namespace {

// The VLAN's bridge: the one bridge profile of its name; which of several is ours cannot be told.
Expected<ListedProfile, std::string> vlan_bridge(const HostProfiles& host, const std::string& bridge) {
    // Only bridge-type profiles of the given name count. None gives an error; two or more give an
    // error with the count, such as "2 bridge profiles are named ...". The result, error or not,
    // goes to `remove_vlan` unchanged.
    auto found = host.named(bridge);
    std::erase_if(found, [](const ListedProfile& p) { return p.type != "bridge"; });
    if (found.empty()) return unexpected("Failed to delete connection '" + bridge + "'");
    if (found.size() > 1)
        return unexpected(std::to_string(found.size()) + " bridge profiles are named '" + bridge +
                          "'; which one is ours cannot be told");
    return found.front();
}

}  // namespace

// Checks, in order, that the listing succeeds, that a vlan-type row carries the profile name, and
// that no machine uses the bridge unless `force` is set; only then is anything removed.
VlanStatus delete_vlan(const Context& ctx, std::uint16_t vlan_id, bool force) {
    const std::string n = std::to_string(vlan_id);
    const std::string vlan = profile_name(vlan_id);

    ctx.out << "[+] Deleting VLAN " << n << "\n";
    // A listing that failed is no host without the VLAN: nothing is removed, and nmcli says why.
    auto listing = list_profiles_checked(ctx, "NAME,DEVICE,TYPE,STATE");
    // A failed listing returns CommandFailed rather than NotFound, so a host that could not be
    // asked is never treated as lacking the VLAN.
    if (!listing) return unexpected(VlanError::command_failed("Failed to list connections: " + listing.error().message));
    bool found = false;
    // Only a vlan-type row whose name equals the profile name counts; a bridge or other profile of
    // that name does not.
    for (const auto& fields : *listing) {
        auto entry = vlan_line(fields);
        if (entry && entry->name == vlan) {
            found = true;
            break;
        }
    }
    if (!found) return unexpected(VlanError::not_found(vlan_id));
    const std::string bridge = bridge_name(vlan_id);

    std::vector<std::string> dependencies;
    // Dependencies come only from machines attached directly to the bridge, each formatted as "VM:
    // <name> (direct bridge)".
    for (const auto& vm : vms_using_bridge(ctx, bridge)) dependencies.push_back("VM: " + vm + " (direct bridge)");
    if (!dependencies.empty()) {
        // With `force`, the count of ignored dependencies is printed and deletion goes on.
        if (!force) return unexpected(VlanError::in_use(vlan_id, std::move(dependencies)));
        ctx.out << "[!] Force deleting VLAN " << n << " (ignoring " << dependencies.size() << " dependencies)\n";
    }

    // The VLAN's profiles and its bridge, found in one table and deleted by UUID.
    auto host = HostProfiles::take(ctx);
    if (!host) return unexpected(VlanError::command_failed("Failed to list connections: " + host.error().message));
    auto profiles = host->named(vlan);
    // A profile of the VLAN's name but of another type is kept out of the removal.
    std::erase_if(profiles, [](const ListedProfile& p) { return p.type != "vlan"; });
    // `remove_vlan` fills these; the failures are printed as warnings only when removal as a whole
    // succeeds.
    std::vector<ControllerRef> controllers;
    std::vector<std::string> failures;
    // The bridge goes as every bridge of ours does: with its joins, their records and its ledger
    // entry, with none of the lines of the other commands that remove one.
    auto removed = remove_vlan(ctx, *host, vlan_id, profiles, vlan_bridge(*host, bridge),
                               {.force = force,
                                .announce_network = true,
                                .machines = nullptr,
                                .bridge = {.ledger_kind = "vlan_bridge",
                                           .announce = false,
                                           .announce_vlans = false,
                                           .quiet = true,
                                           .keep_vlan = {},
                                           .machines = nullptr}},
                               controllers, failures);
    // Each failing step maps to its own CommandFailed text, carrying the message `remove_vlan`
    // gave.
    if (!removed) {
        const std::string& why = removed.error().message;
        switch (removed.error().step) {
            case VlanRemovalFailure::Step::Network:
                return unexpected(VlanError::command_failed("Cannot delete libvirt network: " + why));
            case VlanRemovalFailure::Step::Profile:
                return unexpected(VlanError::command_failed("Failed to delete VLAN " + n + " connection: " + why));
            case VlanRemovalFailure::Step::Bridge:
                return unexpected(VlanError::command_failed("Failed to delete VLAN " + n + " bridge: " + why));
        }
    }
    // These failures do not change the result: the VLAN is still reported deleted.
    for (const auto& failure : failures) ctx.err << "[!] Warning: " << failure << "\n";

    ctx.out << "[+] VLAN " << n << " deleted successfully\n";
    return {};
}

}  // namespace qm
