/*
 * Decides which objects the ledger tracks that the backup keeps, and removes the rest before the
 * profile step. BackupHolds::of gathers the backup's profile names, bound interfaces, veth ends
 * and ledger once, and holds answers for each kind. tracks_anything_to_remove compares the host's
 * ledger and profile listing against that to tell whether a removal is needed.
 * remove_tracked_not_in_backup hands the same answer to remove_tracked as its keep rule.
 */
#include "cmds/config/restore_removal.hpp"

#include <algorithm>
#include <ostream>

#include "cmds/bridge/bridge_removal.hpp"
#include "cmds/config/restore_steps.hpp"
#include "utils/links.hpp"

namespace qm {

namespace {

bool lists(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Built once per backup, so each holds call is a set lookup; a backup without a ledger leaves the
// optional empty, and then only its profiles, bound interfaces and veth ends keep anything.
BackupHolds BackupHolds::of(const NetworkConfig& config) {
    BackupHolds holds;
    for (const auto& c : config.network_manager.connections) {
        holds.profile_names.insert(c.name);
        if (c.interface_name) holds.profile_interfaces.insert(*c.interface_name);
    }
    for (const auto& end : veth_interface_names(config.veth_connections)) holds.joined_ends.insert(end);
    holds.ledger = config.managed_resources;
    return holds;
}

bool BackupHolds::holds(std::string_view kind, const std::string& name) const {
    // A veth end is checked before the profile names, so a profile that merely shares the end's
    // name does not keep it.
    if (kind == "veth_pair")
        return (ledger && lists(ledger->veth_pairs, name)) || profile_interfaces.contains(name) ||
               joined_ends.contains(name);
    if (profile_names.contains(name)) return true;
    if (!ledger) return false;
    if (kind == "vswitch") return lists(ledger->vswitches, name);
    if (kind == "vlan_bridge") return lists(ledger->vlan_bridges, name);
    if (kind == "bond") return lists(ledger->bonds, name);
    // Any other kind is kept only by a profile of its name.
    return false;
}

bool tracks_anything_to_remove(const Context& ctx, const std::vector<std::vector<std::string>>& listing,
                               const BackupHolds& backup) {
    auto ledger = load_managed_resources(ctx);
    // A ledger that is missing or cannot be loaded tracks nothing, so there is nothing to remove.
    if (ledger.state != LedgerFile::State::Loaded) return false;
    std::set<std::string> listed;
    for (const auto& f : listing)
        if (!f.empty()) listed.insert(f[0]);
    const ManagedResources& m = ledger.value;
    // A tracked vswitch, VLAN bridge or bond counts only when the listing shows its name; one that
    // is tracked but already gone is no reason to remove.
    for (const auto& [kind, names] : {std::pair<std::string_view, const std::vector<std::string>*>{"vswitch", &m.vswitches},
                                      {"vlan_bridge", &m.vlan_bridges},
                                      {"bond", &m.bonds}})
        for (const auto& name : *names)
            if (listed.contains(name) && !backup.holds(kind, name)) return true;
    // A veth end is looked for as a link, not in the listing.
    for (const auto& end : m.veth_pairs)
        if (!backup.holds("veth_pair", end) && link_present(ctx, end)) return true;
    return false;
}

bool remove_tracked_not_in_backup(const Context& ctx, HostProfiles& host, const BackupHolds& backup,
                                  std::vector<std::string>& failures) {
    // A VLAN stays only when the backup has a profile of its name; the backup's ledger plays no
    // part for VLANs.
    auto done = remove_tracked(
        ctx, host,
        {.keep = [&](std::string_view kind, const std::string& name) { return backup.holds(kind, name); },
         .keep_vlan = [&](const ListedProfile& vlan) { return backup.profile_names.contains(vlan.name); },
         .before =
             [&](std::string_view, const std::string& name) {
                 ctx.out << "[-] Removing managed connection '" << name << "' (not in backup)\n";
             },
         .after = {}},
        failures);
    // What stayed is already in failures; this reports only whether the host changed.
    return done.removed_any;
}

}  // namespace qm
