// The restore's first change: what the ledger tracks and the backup does not hold goes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmds/config/backup_document.hpp"
#include "utils/context.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"

namespace qm {

// What a backup holds of the objects the ledger tracks.
struct BackupHolds {
    std::set<std::string> profile_names;
    std::set<std::string> profile_interfaces;
    std::set<std::string> joined_ends;  // the ends of the backup's veth pairs
    std::optional<ManagedResources> ledger;

    static BackupHolds of(const NetworkConfig& config);
    // A tracked veth end stays when the backup's ledger lists it, a backed-up profile is bound to
    // it (the baseline's veth0 and veth1 carry the internal networks) or it is an end of one of
    // the backup's joins. A tracked vswitch, VLAN bridge or bond stays when the backup holds a
    // profile of that name or its ledger lists it. Nothing else keeps a tracked object: one made
    // after the backup on a device number the backup used still goes.
    bool holds(std::string_view kind, const std::string& name) const;
};

// Whether the ledger tracks anything the backup does not hold that is on the host: a vswitch,
// VLAN bridge or bond whose name `listing` (`nmcli -t -f NAME,...`) shows, or a veth end whose
// link exists. Only then is there anything for the removal to find.
bool tracks_anything_to_remove(const Context& ctx, const std::vector<std::vector<std::string>>& listing,
                               const BackupHolds& backup);

// Removes each tracked object on the host that the backup does not hold, the way the command that
// deletes it does (a bridge with its ports, VLANs and joins, a bond with its members, a pair with
// its links and records), announcing each. A VLAN the backup holds stays on its bridge's way out.
// One text per thing that stayed goes to `failures`, a name that several profiles carry among
// them. True when it removed anything, so the host is no longer as listed.
bool remove_tracked_not_in_backup(const Context& ctx, HostProfiles& host, const BackupHolds& backup,
                                  std::vector<std::string>& failures);

}  // namespace qm
