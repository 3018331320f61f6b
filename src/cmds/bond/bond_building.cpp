/*
 * Builds an active-backup bond uplink for a bridge. It adds the bond profile, clears each member
 * interface's old profiles, adds member profiles, then brings up the bond and its members in
 * order, pausing between steps. The `host` listing decides which old profiles go, and the bridge
 * reference keeps ports of other bridges or bonds that are still listed. Only a refused bond add
 * makes the result false; later failures are reported or ignored.
 */
#include "cmds/bond/bond_building.hpp"

#include <chrono>
#include <ostream>

#include "utils/host_calls.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"

namespace qm {

using std::chrono::milliseconds;

namespace {

// A port of a bridge or bond that is neither this bridge nor gone.
bool port_of_another(HostProfiles& host, const ListedProfile& profile, const ControllerRef& bridge) {
    // True only when the profile has a master, that master does not name this bridge, and a
    // controller of that name is still listed. A master with no listed controller counts as gone,
    // so its port is removed.
    auto master = host.master(profile);
    return master && !names_controller(*master, bridge) && host.controller_named(*master);
}

}  // namespace

bool build_active_backup_bond(const Context& ctx, HostProfiles& host, const ControllerRef& bridge,
                              const ActiveBackupBond& bond) {
    // A refused bond add returns false before any member profile is touched.
    if (!add_or_report(ctx,
                       connection_add_argv({"type", "bond", "ifname", bond.device, "con-name", bond.profile, "mode",
                                            "active-backup", "bond.options", "mode=active-backup,miimon=100",
                                            "connection.autoconnect", "yes", "connection.autoconnect-slaves", "1"}),
                       "uplink", bond.profile, false))
        return false;
    ctx.out << "[+] Allowing NetworkManager to process bond creation...\n";
    ctx.pause(milliseconds(300));
    change_quietly(ctx,
                   connection_modify_argv(bond.profile, {"ipv4.method", bond.ipv4_method, "ipv6.method", "ignore"}, "mod"));
    for (const auto& member : bond.members) {
        // Whatever profile the interface had would compete with its member profile.
        for (const auto& old : host.named(member))
            if (!port_of_another(host, old, bridge)) (void)host.remove(old);
        (void)add_or_report(ctx,
                            connection_add_argv({"type", "ethernet", "ifname", member, "con-name", member, "master",
                                                 bond.device, "slave-type", "bond"}),
                            "bond member", member, false);
    }
    ctx.out << "[+] Allowing NetworkManager to process slave connections...\n";
    ctx.pause(milliseconds(500));
    // The bond's profile carries the uplink's name, not the device's.
    (void)up_connection(ctx, profile_for_device(ctx, bond.device));
    ctx.out << "[+] Allowing NetworkManager to process bond activation...\n";
    ctx.pause(milliseconds(300));
    // Members are brought up in the given order and their results are ignored, so the function
    // returns true even if none came up.
    for (const auto& member : bond.members) (void)up_connection(ctx, member);
    return true;
}

}  // namespace qm
