#include "cmds/bridge/bridge_removal.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>

#include "cmds/bridge/topology.hpp"
#include "cmds/bridge/veth.hpp"
#include "cmds/libvirt/libvirt.hpp"
#include "utils/host_calls.hpp"
#include "utils/links.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/text.hpp"

namespace qm {
namespace {

bool is_port_type(const ListedProfile& p) { return is_ethernet_type(p.type) || p.type == "vlan"; }

void remove_or_report(HostProfiles& host, const ListedProfile& p, std::vector<std::string>& failures) {
    if (auto s = host.remove(p); !s) failures.push_back(s.error().message);
}

// The VLAN is this program's when it carries the program's names: the profile "Vlan N" whose master
// is its bridge "vlanNbr". That bridge, when it is; nothing for any other VLAN.
std::optional<std::pair<std::uint16_t, ListedProfile>> own_vlan(HostProfiles& host, const ListedProfile& vlan) {
    constexpr std::string_view prefix = "Vlan ";
    if (!vlan.name.starts_with(prefix)) return std::nullopt;
    const auto id = parse_unsigned(std::string_view(vlan.name).substr(prefix.size()), 65535);
    if (!id) return std::nullopt;
    const auto n = static_cast<std::uint16_t>(*id);
    const auto master = host.master(vlan);
    if (!master) return std::nullopt;
    auto bridge = host.controller_named(*master);
    if (!bridge || bridge->type != "bridge" || bridge->name != vlan_bridge_name(n)) return std::nullopt;
    return std::pair{n, *bridge};
}

// A VLAN of this program's that the bridge carries goes as `vlan delete --force` takes it.
void remove_carried_vlan(const Context& ctx, HostProfiles& host, std::uint16_t id, const ListedProfile& vlan,
                         const ListedProfile& bridge, const ControllerRef& parent, const BridgeRemoval& how,
                         std::vector<ControllerRef>& controllers, std::vector<std::string>& failures) {
    // The caller's quiet holds for the network's deletion and for the VLAN's bridge.
    std::ostringstream discarded;
    const Context quiet{ctx.runner, ctx.in, discarded, ctx.err, ctx.clock, ctx.sleeper, ctx.platform,
                        ctx.root,   ctx.cwd};
    const Context& shown = how.quiet ? quiet : ctx;
    if (how.announce_vlans)
        shown.out << "[+] Removing VLAN " << id << " carried by "
                  << (parent.interface.empty() ? parent.name : parent.interface) << "\n";
    auto removed = remove_vlan(shown, host, id, {vlan}, bridge,
                               {.force = true,
                                .announce_network = false,
                                .machines = how.machines,
                                .bridge = {.ledger_kind = "vlan_bridge",
                                           .announce = false,
                                           .announce_vlans = how.announce_vlans,
                                           .quiet = how.quiet,
                                           .keep_vlan = how.keep_vlan,
                                           .machines = how.machines}},
                               controllers, failures);
    if (!removed) failures.push_back(removed.error().message);
}

// A VLAN on the removed bridge that is not this program's stays, and the administrator is told
// what becomes of it.
void warn_vlan_stays(const Context& ctx, HostProfiles& host, const ListedProfile& vlan, const ControllerRef& parent) {
    ctx.err << "[!] Warning: VLAN '" << vlan.name << "' on " << (parent.interface.empty() ? parent.name : parent.interface)
            << " is not this program's and stays";
    if (host.setting(vlan, "vlan.parent") == parent.interface && !parent.interface.empty())
        ctx.err << ": it will come up on the next bridge made on " << parent.interface << "\n";
    else
        ctx.err << ", without the parent it names\n";
}

std::set<std::string> tracked_names(const Context& ctx) {
    std::set<std::string> names;
    auto ledger = load_managed_resources(ctx);
    if (ledger.state != LedgerFile::State::Loaded) return names;
    for (const auto* list : {&ledger.value.vswitches, &ledger.value.vlan_bridges, &ledger.value.veth_pairs,
                             &ledger.value.bonds})
        names.insert(list->begin(), list->end());
    return names;
}

bool any_ethernet(const ListedProfile& p) { return is_ethernet_type(p.type); }

// The one profile a tracked name stands for; none when it is gone; a failure when several
// profiles carry the name, since which of them this program made cannot be told.
std::optional<ListedProfile> tracked_profile(const HostProfiles& host, const std::string& name,
                                             std::vector<std::string>& failures, bool& ambiguous) {
    const auto found = host.named(name);
    ambiguous = found.size() > 1;
    if (ambiguous)
        failures.push_back("'" + name + "' was not removed: " + std::to_string(found.size()) +
                           " profiles carry that name, and which one is tracked cannot be told");
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

// A tracked name the table has no profile for, which may still be on the host: nmcli lists a
// line feed in a name as it stands, so such a name never comes back whole from a listing. Asked
// by the name itself; while its profile is there, or nmcli cannot say, it is left alone and stays
// tracked (a failure says so). Gone only when nmcli says there is no profile of that name.
bool unlisted_but_there(const Context& ctx, const std::string& name, std::vector<std::string>& failures) {
    if (!holds_control_character(name)) return false;
    const auto there = profile_named_exists(ctx, name);
    if (there && !*there) return false;
    failures.push_back("'" + visible_controls(name) +
                       "' was not removed: its name holds a control character, which the host's listing does not "
                       "show whole");
    return true;
}

}  // namespace

std::string uplink_profile_name(const std::string& bridge_name, const std::string& device) {
    return bridge_name == "Management Network" || device == "vswitch0" ? "Management Uplink" : bridge_name + " Uplink";
}

RemovedBridge remove_bridge(const Context& ctx, HostProfiles& host, const ListedProfile& bridge,
                            const BridgeRemoval& how, std::vector<std::string>& failures) {
    RemovedBridge removed;
    const ControllerRef self = host.controller(bridge);
    const std::string& device = self.interface;
    removed.controllers.push_back(self);
    // Its ports and VLANs name it by its UUID, or by its interface unless another bridge profile
    // stands for that interface too.
    const bool shared = host.interface_shared(self);
    auto names_self = [&](const std::optional<std::string>& master) {
        return master && names_controller(*master, self, !shared);
    };

    // The VLANs first picked out: removing one changes the rows.
    std::vector<ListedProfile> carried;
    for (const auto& vlan : host.all())
        if (vlan.type == "vlan") carried.push_back(vlan);
    // One reading of the machines serves every network the command removes.
    MachineDefinitions own_machines;
    BridgeRemoval carrying = how;
    if (!carrying.machines) carrying.machines = &own_machines;
    for (const auto& vlan : carried) {
        if (!names_self(host.setting(vlan, "vlan.parent"))) continue;
        if (how.keep_vlan && how.keep_vlan(vlan)) continue;
        if (auto own = own_vlan(host, vlan))
            remove_carried_vlan(ctx, host, own->first, vlan, own->second, self, carrying, removed.controllers,
                                failures);
        else
            warn_vlan_stays(ctx, host, vlan, self);
    }

    for (const auto& port : host.ports_of(self, is_port_type)) remove_or_report(host, port, failures);
    // The uplink goes however it names the bridge; a bond uplink takes its members with it.
    if (how.ledger_kind == "vswitch") {
        for (const auto& uplink : host.named(uplink_profile_name(bridge.name, device))) {
            const auto master = host.master(uplink);
            if (!master || !names_controller(*master, self)) continue;
            if (uplink.type != "bond") {
                remove_or_report(host, uplink, failures);
                continue;
            }
            auto bond = remove_bond(ctx, host, uplink, {.accept = any_ethernet});
            failures.insert(failures.end(), bond.failures.begin(), bond.failures.end());
            if (bond.gone) removed.controllers.push_back(bond.bond);
        }
    }

    if (how.announce) ctx.out << "[+] Cleaning up veth pairs associated with bridge '" << bridge.name << "'\n";
    if (!device.empty()) {
        // The deletion of each pair tells what it does, unless the command keeps its own lines.
        const JoinRemoval lines{.lines = how.quiet ? JoinRemoval::Lines::None : JoinRemoval::Lines::Delete,
                                .found_from = how.announce && !how.quiet ? device : std::string()};
        const std::size_t joins =
            remove_joins(ctx, joins_of_device(load_bridge_connections(ctx), device), lines, failures);
        if (how.announce && joins > 0)
            ctx.out << "[+] Cleaned up " << joins << " veth pairs associated with bridge '" << device << "'\n";
        else if (how.announce)
            ctx.out << "[+] No veth pairs found associated with bridge '" << device << "'\n";
    } else if (how.announce) {
        ctx.out << "[-] Could not resolve bridge device name for '" << bridge.name << "', skipping veth cleanup\n";
    }

    if (auto s = host.remove(bridge); !s) {
        failures.push_back(s.error().message);
        return removed;
    }
    removed.gone = true;
    // The entry stands for the name; another profile that still carries it keeps it.
    if (host.named(bridge.name).empty()) untrack_managed_resource(ctx, how.ledger_kind, bridge.name);
    return removed;
}

std::string vlan_profile_name(std::uint16_t id) { return "Vlan " + std::to_string(id); }
std::string vlan_bridge_name(std::uint16_t id) { return "vlan" + std::to_string(id) + "br"; }
std::string vlan_network_name(std::uint16_t id) { return "VLAN " + std::to_string(id); }

Expected<void, VlanRemovalFailure> remove_vlan(const Context& ctx, HostProfiles& host, std::uint16_t id,
                                               const std::vector<ListedProfile>& profiles,
                                               const Expected<ListedProfile, std::string>& bridge,
                                               const VlanRemoval& how, std::vector<ControllerRef>& controllers,
                                               std::vector<std::string>& failures) {
    using Step = VlanRemovalFailure::Step;
    const std::string network = vlan_network_name(id);
    // A network of the VLAN's name that some other bridge carries is not the VLAN's.
    if (libvirt_network_exists(ctx, network) && get_network_bridge(ctx, network) == vlan_bridge_name(id)) {
        auto deleted = how.machines ? delete_found_libvirt_network(ctx, network, *how.machines)
                                    : delete_libvirt_network(ctx, network);
        if (deleted) {
            if (how.announce_network) ctx.out << "[+] Deleted libvirt network '" << network << "'\n";
        } else if (how.force) {
            if (how.announce_network) ctx.out << "[!] Force deleting libvirt network\n";
            (void)force_delete_libvirt_network(ctx, network);
        } else {
            return unexpected(VlanRemovalFailure{Step::Network, deleted.error().display()});
        }
    }

    for (const auto& profile : profiles)
        if (auto s = host.remove(profile); !s) return unexpected(VlanRemovalFailure{Step::Profile, s.error().message});

    if (!bridge) return unexpected(VlanRemovalFailure{Step::Bridge, bridge.error()});
    const std::size_t before = failures.size();
    const auto removed = remove_bridge(ctx, host, *bridge, how.bridge, failures);
    if (removed.gone) controllers.insert(controllers.end(), removed.controllers.begin(), removed.controllers.end());
    if (!removed.gone) {
        std::string why = "Failed to delete connection '" + bridge->name + "'";
        if (failures.size() > before) {
            why = failures.back();
            failures.pop_back();
        }
        return unexpected(VlanRemovalFailure{Step::Bridge, why});
    }
    return {};
}

void remove_veth_end(const Context& ctx, const std::string& end, std::vector<std::string>& failures) {
    for (const auto& [master, bridges] : load_bridge_connections(ctx))
        for (const auto& bridge : bridges) {
            const VethPairNames names = generate_veth_names(bridge, master);
            if (names.veth_name == end || names.veth_peer == end) {
                (void)remove_joins(ctx, {{bridge, master}}, {}, failures);
                return;
            }
        }
    if (link_present(ctx, end)) {
        // Deleting one end of a pair removes its peer too.
        if (!run_succeeded(ctx, link_delete_argv(end), RunMode::Change) && link_present(ctx, end)) {
            failures.push_back("Failed to delete veth pair '" + end + "'");
            return;
        }
    }
    untrack_managed_resource(ctx, "veth_pair", end);
}

RemovedTracked remove_tracked(const Context& ctx, HostProfiles& host, const TrackedRemoval& how,
                              std::vector<std::string>& failures) {
    RemovedTracked done;
    // An unreadable or damaged ledger tracks nothing.
    auto ledger = load_managed_resources(ctx);
    if (ledger.state != LedgerFile::State::Loaded) return done;
    const ManagedResources& m = ledger.value;
    // Read once for every libvirt network the removed bridges' VLANs take with them.
    MachineDefinitions machines;

    auto keep = [&](std::string_view kind, const std::string& name) { return how.keep && how.keep(kind, name); };
    // Runs one removal between the caller's lines; what it left goes to `stayed`.
    auto remove_one = [&](std::string_view kind, const std::string& name, std::vector<std::string>& stayed,
                          const std::function<bool()>& removal) {
        if (how.before) how.before(kind, name);
        done.removed_any = true;
        const std::size_t before = failures.size();
        const bool gone = removal();
        const bool clean = gone && failures.size() == before;
        if (!gone) stayed.push_back(name);
        if (how.after) how.after(kind, name, clean);
    };

    // The pairs first, each with its join's record; a bridge then takes the joins left.
    for (const auto& end : m.veth_pairs) {
        // Gone with its peer already.
        if (keep("veth_pair", end) || !link_present(ctx, end)) continue;
        remove_one("veth_pair", end, done.stayed.veth_pairs, [&] {
            const std::size_t before = failures.size();
            remove_veth_end(ctx, end, failures);
            return failures.size() == before;
        });
    }
    struct Bridges {
        const std::vector<std::string>* names;
        std::string_view kind;
        std::vector<std::string>* stayed;
    };
    for (const auto& group : {Bridges{&m.vlan_bridges, "vlan_bridge", &done.stayed.vlan_bridges},
                              Bridges{&m.vswitches, "vswitch", &done.stayed.vswitches}}) {
        for (const auto& name : *group.names) {
            if (keep(group.kind, name)) continue;
            bool ambiguous = false;
            auto profile = tracked_profile(host, name, failures, ambiguous);
            if (ambiguous || (!profile && unlisted_but_there(ctx, name, failures))) group.stayed->push_back(name);
            if (!profile) continue;
            remove_one(group.kind, name, *group.stayed, [&] {
                // The baseline tracks its uplink and a virtual appliance's control interface as
                // vswitches too: profiles that are no bridge have nothing hanging on them.
                if (profile->type != "bridge") {
                    if (auto s = host.remove(*profile); !s) {
                        failures.push_back(s.error().message);
                        return false;
                    }
                    untrack_managed_resource(ctx, group.kind, name);
                    return true;
                }
                return remove_bridge(ctx, host, *profile,
                                     {.ledger_kind = group.kind,
                                      .announce = false,
                                      .keep_vlan = how.keep_vlan,
                                      .machines = &machines},
                                     failures)
                    .gone;
            });
        }
    }
    for (const auto& name : m.bonds) {
        if (keep("bond", name)) continue;
        bool ambiguous = false;
        auto profile = tracked_profile(host, name, failures, ambiguous);
        if (ambiguous || (!profile && unlisted_but_there(ctx, name, failures))) done.stayed.bonds.push_back(name);
        if (!profile) continue;
        remove_one("bond", name, done.stayed.bonds, [&] {
            auto bond = remove_bond(ctx, host, *profile, {.accept = any_ethernet, .ledger_name = name});
            failures.insert(failures.end(), bond.failures.begin(), bond.failures.end());
            return bond.gone;
        });
    }
    return done;
}

void sweep_ports_left_behind(const Context& ctx, HostProfiles& host, std::vector<ControllerRef> controllers) {
    ctx.out << "[+] Cleaning up stale NetworkManager connections...\n";
    const std::set<std::string> tracked = tracked_names(ctx);
    std::size_t cleaned = 0;
    // Each round takes the members of what the round before removed.
    while (!controllers.empty()) {
        // A listing that failed tells nothing of what is left: the first line stands alone.
        if (!host.refresh()) return;
        std::vector<ControllerRef> masters;
        masters.swap(controllers);
        for (const auto& p : std::vector<ListedProfile>(host.all())) {
            if (!p.device.empty() || tracked.contains(p.name)) continue;
            const auto master = host.master(p);
            if (!master) continue;
            const bool left = std::any_of(masters.begin(), masters.end(), [&](const ControllerRef& c) {
                return names_controller(*master, c, !host.interface_shared(c));
            });
            if (!left) continue;
            const bool controls = is_controller_type(p.type);
            const ControllerRef as_controller = controls ? host.controller(p) : ControllerRef{};
            ctx.out << "  - Removing stale connection: " << p.name << "\n";
            if (auto s = host.remove(p); !s) {
                ctx.err << "[!] Warning: Failed to delete connection '" << p.name << "'\n";
                continue;
            }
            ++cleaned;
            if (controls) controllers.push_back(as_controller);
        }
    }
    if (cleaned > 0)
        ctx.out << "[+] Cleaned up " << cleaned << " stale connections\n";
    else
        ctx.out << "[+] No stale connections found\n";
}

}  // namespace qm
