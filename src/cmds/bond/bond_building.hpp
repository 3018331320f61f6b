// Building an active-backup bond from several interfaces: the bond profile and one member
// profile per interface, brought up in order. Used for bonded virtual-switch uplinks.
#pragma once

#include <string>
#include <vector>

#include "utils/context.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"

namespace qm {

struct ActiveBackupBond {
    std::string device;                // the bond interface, e.g. "bond0"
    std::string profile;               // the bond profile's name
    std::string ipv4_method;           // for the bond profile; IPv6 is ignored
    std::vector<std::string> members;  // interfaces, in order; each member profile is named after its interface
};

// Adds the bond profile (mode active-backup, miimon 100, autoconnect with its members), sets
// its IP methods, replaces each member's profile with a bond member profile, then brings up
// the bond and its members, pausing where NetworkManager needs time. The bond is not entered
// into the ledger.
// A member's old profiles are those named after it, as the `host` listing shows them, that are
// no port of another bridge or bond still there: one that is stays, since it is not ours.
// The bond's and the members' adds that nmcli refuses are said on standard error; false, and
// nothing more is done, when the bond itself was refused.
bool build_active_backup_bond(const Context& ctx, HostProfiles& host, const ControllerRef& bridge,
                              const ActiveBackupBond& bond);

}  // namespace qm
