#include "cmds/bridge/bridge_removal.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include "cmds/bridge/topology.hpp"
#include "cmds/bridge/veth.hpp"
#include "cmds/libvirt/libvirt.hpp"
#include "utils/host_calls.hpp"
#include "utils/links.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"

namespace qm {
namespace {

bool is_port_type(const ListedProfile& p) { return is_ethernet_type(p.type) || p.type == "vlan"; }

void remove_or_report(HostProfiles& host, const ListedProfile& p, std::vector<std::string>& failures) {
    if (auto s = host.remove(p); !s) failures.push_back(s.error().message);
}

// One join of the removed bridge: its pair goes, and the join is forgotten whether or not the
// pair could be deleted, since the bridge it joined is going. A pair still there is a failure.
bool remove_join(const Context& ctx, const std::string& bridge, const std::string& master,
                 std::vector<std::string>& failures) {
    if (delete_veth_pair(ctx, bridge, master)) return true;
    const VethPairNames names = generate_veth_names(bridge, master);
    remove_bridge_connection(ctx, bridge, master);
    if (link_present(ctx, names.veth_name) || link_present(ctx, names.veth_peer)) {
        failures.push_back("Failed to delete veth pair '" + names.veth_name + "' <-> '" + names.veth_peer + "'");
        return false;
    }
    // Gone already (a reboot since): nothing of it is left to track.
    untrack_managed_resource(ctx, "veth_pair", names.veth_name);
    untrack_managed_resource(ctx, "veth_pair", names.veth_peer);
    return true;
}

// Every join the device takes part in, in either role; how many went.
std::size_t remove_joins_of(const Context& ctx, const std::string& device, bool announce,
                            std::vector<std::string>& failures) {
    std::size_t removed = 0;
    // The joins as loaded now, although each removal rewrites the file.
    const BridgeConnectionMap joins = load_bridge_connections(ctx);
    for (const auto& [master, bridges] : joins) {
        if (master == device) {
            for (const auto& joined : bridges) {
                if (announce)
                    ctx.out << "[+] Found connection: " << device << " -> " << joined << " (master relationship)\n";
                if (remove_join(ctx, joined, device, failures)) ++removed;
            }
        } else if (std::find(bridges.begin(), bridges.end(), device) != bridges.end()) {
            if (announce)
                ctx.out << "[+] Found connection: " << device << " -> " << master << " (connected to master)\n";
            if (remove_join(ctx, device, master, failures)) ++removed;
        }
    }
    return removed;
}

// A VLAN the bridge carries goes as `vlan delete --force` takes it: its libvirt network, its
// profile, then its own bridge through the one removal.
void remove_carried_vlan(const Context& ctx, HostProfiles& host, const ListedProfile& vlan, const ControllerRef& parent,
                         const BridgeRemoval& how, std::vector<std::string>& failures) {
    const std::string id = host.setting(vlan, "vlan.id").value_or("?");
    if (how.announce_vlans)
        ctx.out << "[+] Removing VLAN " << id << " carried by "
                << (parent.interface.empty() ? parent.name : parent.interface) << "\n";
    const auto master = host.master(vlan);
    if (id != "?") {
        const std::string network = "VLAN " + id;
        if (libvirt_network_exists(ctx, network) && !delete_libvirt_network(ctx, network))
            (void)force_delete_libvirt_network(ctx, network);
    }
    remove_or_report(host, vlan, failures);
    if (!master) return;
    if (auto own = host.controller_named(*master); own && own->type == "bridge")
        (void)remove_bridge(ctx, host, *own,
                            {.ledger_kind = "vlan_bridge", .announce = false, .announce_vlans = how.announce_vlans,
                             .keep_vlan = how.keep_vlan},
                            failures);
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
    for (const auto& vlan : carried) {
        if (!names_self(host.setting(vlan, "vlan.parent"))) continue;
        if (how.keep_vlan && how.keep_vlan(vlan)) continue;
        remove_carried_vlan(ctx, host, vlan, self, how, failures);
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
        std::ostringstream discarded;
        const Context quiet{ctx.runner, ctx.in, discarded, ctx.err, ctx.clock, ctx.sleeper, ctx.platform,
                            ctx.root,   ctx.cwd};
        const std::size_t joins = remove_joins_of(how.quiet ? quiet : ctx, device, how.announce, failures);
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

void remove_veth_end(const Context& ctx, const std::string& end, std::vector<std::string>& failures) {
    for (const auto& [master, bridges] : load_bridge_connections(ctx))
        for (const auto& bridge : bridges) {
            const VethPairNames names = generate_veth_names(bridge, master);
            if (names.veth_name == end || names.veth_peer == end) {
                (void)remove_join(ctx, bridge, master, failures);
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
            if (ambiguous) group.stayed->push_back(name);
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
                                     {.ledger_kind = group.kind, .announce = false, .keep_vlan = how.keep_vlan},
                                     failures)
                    .gone;
            });
        }
    }
    for (const auto& name : m.bonds) {
        if (keep("bond", name)) continue;
        bool ambiguous = false;
        auto profile = tracked_profile(host, name, failures, ambiguous);
        if (ambiguous) done.stayed.bonds.push_back(name);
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
