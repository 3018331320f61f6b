#include "cmds/bridge/bridge_removal.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>

#include "cmds/baseline/baseline.hpp"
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

std::string_view entry_word(std::string_view kind) {
    if (kind == "vlan_bridge") return "VLAN bridge";
    return kind;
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
    const std::vector<ListedProfile> carried = host.vlans_on(self, !shared);
    // Settings that could not be read tell nothing of what hangs on it: nothing of it goes.
    if (auto read = host.state(); !read) {
        failures.push_back(read.error().message);
        return removed;
    }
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
    // The entry stood for this profile; another that only shares its name is not ours.
    untrack_managed_resource(ctx, how.ledger_kind, bridge.name);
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

RemovedBond remove_bond(const Context& ctx, HostProfiles& host, const ListedProfile& bond, const BondRemoval& how) {
    RemovedBond removed;
    removed.bond = host.controller(bond);
    const auto members = host.ports_of(removed.bond, how.accept);
    if (how.on_found) how.on_found(members.size());
    for (const auto& member : members) {
        if (how.on_member) how.on_member(member);
        if (auto s = host.remove(member, how.delete_mode); !s) removed.failures.push_back(s.error().message);
    }
    if (how.on_bond) how.on_bond();
    if (auto s = host.remove(bond, how.delete_mode); !s)
        removed.failures.push_back(s.error().message);
    else
        removed.gone = true;
    if (!how.ledger_name.empty() && (removed.gone || !how.untrack_only_gone))
        untrack_managed_resource(ctx, how.ledger_kind, how.ledger_name);
    return removed;
}

bool TrackedKinds::stands_for(std::string_view kind, const ListedProfile& profile) {
    if (kind == "bond") return profile.type == "bond";
    if (profile.type == "bridge") return kind == "vswitch" || kind == "vlan_bridge";
    if (kind != "vswitch") return false;
    // The baseline tracks its uplink, and a virtual appliance's control interface, as vswitches.
    if (profile.name == "Management Uplink") return is_ethernet_type(profile.type) || profile.type == "bond";
    if (profile.name != "Internal Control Network" || !is_ethernet_type(profile.type)) return false;
    if (!virtual_appliance_) {
        // Unknown counts as physical: there the baseline tracks the pair under it, not the profile.
        auto type = detect_appliance_type(*ctx_);
        virtual_appliance_ = type && *type == ApplianceType::Virtual;
    }
    return *virtual_appliance_;
}

std::string TrackedKinds::shares_name(std::string_view kind, const ListedProfile& profile) {
    return "Profile '" + profile.name + "' (" + profile.type + ", UUID " + profile.uuid +
           ") stays: it only shares its name with the tracked " + std::string(entry_word(kind));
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
    TrackedKinds kinds(ctx);
    // The one profile of the entry's kind that carries its name; none when there is none or
    // when several do, since which of them this program made cannot be told. The others that
    // carry the name only share it, and stay.
    auto tracked_profile = [&](std::string_view kind, const std::string& name,
                               std::vector<std::string>& stayed) -> std::optional<ListedProfile> {
        const auto carriers = host.named(name);
        if (carriers.empty() && unlisted_but_there(ctx, name, failures)) {
            stayed.push_back(name);
            return std::nullopt;
        }
        std::vector<ListedProfile> ours;
        for (const auto& p : carriers) {
            if (kinds.stands_for(kind, p))
                ours.push_back(p);
            else
                failures.push_back(TrackedKinds::shares_name(kind, p));
        }
        if (ours.size() > 1) {
            failures.push_back("'" + name + "' was not removed: " + std::to_string(ours.size()) +
                               " profiles carry that name, and which one is tracked cannot be told");
            stayed.push_back(name);
        }
        if (ours.size() != 1) return std::nullopt;
        return ours.front();
    };
    for (const auto& group : {Bridges{&m.vlan_bridges, "vlan_bridge", &done.stayed.vlan_bridges},
                              Bridges{&m.vswitches, "vswitch", &done.stayed.vswitches}}) {
        for (const auto& name : *group.names) {
            if (keep(group.kind, name)) continue;
            auto profile = tracked_profile(group.kind, name, *group.stayed);
            if (!profile) continue;
            remove_one(group.kind, name, *group.stayed, [&] {
                // The baseline's uplink as a bond goes with its members.
                if (profile->type == "bond") {
                    auto bond = remove_bond(ctx, host, *profile,
                                            {.accept = any_ethernet,
                                             .ledger_name = name,
                                             .ledger_kind = group.kind,
                                             .untrack_only_gone = true});
                    failures.insert(failures.end(), bond.failures.begin(), bond.failures.end());
                    return bond.gone;
                }
                // The baseline's other non-bridge entries have nothing hanging on them.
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
        auto profile = tracked_profile("bond", name, done.stayed.bonds);
        if (!profile) continue;
        remove_one("bond", name, done.stayed.bonds, [&] {
            auto bond = remove_bond(ctx, host, *profile,
                                    {.accept = any_ethernet, .ledger_name = name, .untrack_only_gone = true});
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
        // Settings that could not be read tell nothing of what was left behind.
        if (!host.read_settings()) return;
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
