// The one removal of a bridge this program made (a vswitch or a VLAN's bridge), shared by
// `vswitch delete`, `vlan delete`, `config smart-cleanup` and the restore; the removal of what
// the ledger tracks; and the sweep after the deletes. Everything removed is first found in the
// command's HostProfiles and deleted by UUID.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"

namespace qm {

class MachineDefinitions;

// The uplink profile `vswitch create` and `vswitch change` give a bridge: "Management Uplink"
// for the management bridge, otherwise the bridge's name and " Uplink".
std::string uplink_profile_name(const std::string& bridge_name, const std::string& device);

struct BridgeRemoval {
    std::string_view ledger_kind = "vswitch";  // "vswitch" or "vlan_bridge"
    // Print the join lines of `vswitch delete`.
    bool announce = false;
    // Print "[+] Removing VLAN <id> carried by <bridge>" for each VLAN the bridge carries.
    bool announce_vlans = true;
    // Print nothing of its own on standard output, the lines of each join's deletion included.
    bool quiet = false;
    // A VLAN (its profile) the bridge carries that stays; by default each of this program's goes.
    std::function<bool(const ListedProfile&)> keep_vlan;
    // The machines' definitions, read once for every libvirt network the command removes; by
    // default the removal reads its own, once.
    MachineDefinitions* machines = nullptr;
};

struct RemovedBridge {
    bool gone = false;  // the bridge's own profile was deleted
    // What ports left behind may name as master: the bridge, and any bond uplink that went.
    std::vector<ControllerRef> controllers;
};

// Removes the bridge profile with everything that hangs on it: each VLAN of this program's whose
// vlan.parent names it (through `remove_vlan`), its ethernet and VLAN ports, its uplink
// (a bond uplink with its members), its veth joins in either role (the pair's links and
// profiles, the join's record and the ends' ledger entries) and its own ledger entry, once the
// profile went, whatever other profile carries its name. Ports that
// name the bridge by an interface another bridge profile stands for stay: they are that one's
// too. Being a master is recorded apart from the bridge and stays. A join whose pair cannot be
// deleted is forgotten all the same: a later bridge on the same device must not inherit it. One
// text per thing that could not be removed goes to `failures`. Any other VLAN whose parent is the
// bridge stays, with a warning on standard error: it is the administrator's, and where it names
// the bridge's device it comes up on the next bridge made there.
RemovedBridge remove_bridge(const Context& ctx, HostProfiles& host, const ListedProfile& bridge,
                            const BridgeRemoval& how, std::vector<std::string>& failures);

// The names this program gives VLAN N's objects: its profile "Vlan N", its bridge (profile and
// device) "vlanNbr", and its libvirt network "VLAN N".
std::string vlan_profile_name(std::uint16_t id);
std::string vlan_bridge_name(std::uint16_t id);
std::string vlan_network_name(std::uint16_t id);

// How one VLAN of this program's goes, for `vlan delete` and for a removed bridge that carries it.
struct VlanRemoval {
    // A network deletion that fails is forced.
    bool force = true;
    // Print `vlan delete`'s lines about the network.
    bool announce_network = false;
    // The machines' definitions the network's use is judged by, its existence not asked again;
    // none: the deletion asks both afresh, as `network delete` does.
    MachineDefinitions* machines = nullptr;
    // How the VLAN's bridge goes.
    BridgeRemoval bridge;
};
struct VlanRemovalFailure {
    enum class Step { Network, Profile, Bridge };
    Step step = Step::Network;
    std::string message;
};
// Removes VLAN `id`: its libvirt network when the definition's bridge is the VLAN's bridge (a
// network of that name bound elsewhere is not the VLAN's), then `profiles`, then `bridge` (or,
// when the caller could not pick one, fails there with its text) with everything on it. Stops at
// the first step that fails. What the bridge's removal left besides goes to `failures`; the
// controllers it removed are added to `controllers`.
Expected<void, VlanRemovalFailure> remove_vlan(const Context& ctx, HostProfiles& host, std::uint16_t id,
                                               const std::vector<ListedProfile>& profiles,
                                               const Expected<ListedProfile, std::string>& bridge,
                                               const VlanRemoval& how, std::vector<ControllerRef>& controllers,
                                               std::vector<std::string>& failures);

// The removal of a bond with its member profiles: `bond delete`, the clean-up of a bond uplink
// and the removal of a tracked bond.
struct BondRemoval {
    // Which of the bond's ports are members that go with it.
    std::function<bool(const ListedProfile&)> accept;
    RunMode delete_mode = RunMode::Change;
    // Its entry of kind `ledger_kind` in the ledger, dropped at the end; none when empty.
    std::string ledger_name;
    // The caller's own lines, each told before what it announces. Any may be left empty.
    std::function<void(std::size_t)> on_found;
    std::function<void(const ListedProfile&)> on_member;
    std::function<void()> on_bond;
    std::string_view ledger_kind = "bond";
    // Drop the entry only when the bond's profile went: a removal of what the ledger tracks must
    // not forget a bond still on the host. `bond delete` and the uplink clean-up drop it anyway.
    bool untrack_only_gone = false;
};
struct RemovedBond {
    bool gone = false;                  // the bond's own profile was deleted
    ControllerRef bond;                 // what its members named it by, for a sweep afterwards
    std::vector<std::string> failures;  // one text per deletion that failed
};
// Deletes the members (by UUID), then the bond's profile, then drops the ledger entry.
RemovedBond remove_bond(const Context& ctx, HostProfiles& host, const ListedProfile& bond, const BondRemoval& how);

// Which of the profiles that carry a tracked name are the object the entry stands for. A
// "vswitch" or "vlan_bridge" entry stands for a bridge, a "bond" entry for a bond. The
// baseline's own entries that are no bridge are the exceptions: "Management Uplink" as an
// ethernet profile or a bond, and on a virtual appliance "Internal Control Network" as the
// ethernet profile it makes there. Any other profile only shares the name. The appliance's kind
// is asked once, and only when it decides.
class TrackedKinds {
public:
    explicit TrackedKinds(const Context& ctx) : ctx_(&ctx) {}
    bool stands_for(std::string_view kind, const ListedProfile& profile);
    // The text that names a profile left alone because it only shares the tracked name.
    static std::string shares_name(std::string_view kind, const ListedProfile& profile);

private:
    const Context* ctx_;
    std::optional<bool> virtual_appliance_;
};

// A veth end this program tracks: the join it belongs to is removed as a removed bridge's join is
// (its pair, record and ledger entries); an end of no recorded join loses its link and ledger
// entry. One text per failure goes to `failures`.
void remove_veth_end(const Context& ctx, const std::string& end, std::vector<std::string>& failures);

// What the ledger tracks, removed the way each command that deletes one removes it: veth ends
// first, then VLAN bridges, vswitches and bonds, each list in order.
struct TrackedRemoval {
    // An entry that stays (kind "veth_pair", "vlan_bridge", "vswitch" or "bond"; its name).
    std::function<bool(std::string_view kind, const std::string& name)> keep;
    // A VLAN carried by a removed bridge that stays.
    std::function<bool(const ListedProfile&)> keep_vlan;
    // Told before an entry is removed, and after, with whether nothing failed.
    std::function<void(std::string_view kind, const std::string& name)> before;
    std::function<void(std::string_view kind, const std::string& name, bool clean)> after;
};
struct RemovedTracked {
    bool removed_any = false;  // something went, so the host is no longer as listed
    // The entries whose objects are still there: their removal failed, or more than one
    // profile of the entry's kind carries the name, so which one is ours cannot be told.
    ManagedResources stayed;
};
// An entry removes only a profile that `TrackedKinds` takes for its object; any other profile of
// that name stays. An entry whose only profiles are of another kind is not kept: what it stood
// for is gone. `failures` gets one text per thing that stayed, an ambiguous name and each profile
// that only shares a tracked name among them.
RemovedTracked remove_tracked(const Context& ctx, HostProfiles& host, const TrackedRemoval& how,
                              std::vector<std::string>& failures);

// What the deletion of a bridge or bond left behind: the profiles, without a device and
// untracked, whose master names one of `controllers`, and their own members in turn. Prints the
// lines of `config cleanup`, counting only what it deleted, with a warning for each deletion that
// failed. Lists the host afresh: the deletions just made changed which profiles have a device.
void sweep_ports_left_behind(const Context& ctx, HostProfiles& host, std::vector<ControllerRef> controllers);

}  // namespace qm
