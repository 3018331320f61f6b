// Clearing the ground before the baseline is laid down: the boot-time removal of stale
// profiles, and the forced reset that removes everything this program made.
//
// The deletions here run as plain change runs whose outcome is not looked at: a profile or
// device that is already gone, or a tool that cannot be started, must not stop the rest.
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmds/baseline/baseline.hpp"
#include "cmds/baseline/baseline_runs.hpp"
#include "cmds/bridge/topology.hpp"
#include "cmds/bridge/bridge_removal.hpp"
#include "utils/fs.hpp"
#include "utils/host_calls.hpp"
#include "utils/links.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"
#include "utils/nmcli_tools/log.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/paths.hpp"
#include "utils/state_file.hpp"
#include "utils/text.hpp"

namespace qm {
namespace {

bool is_baseline_name(std::string_view name) {
    for (auto baseline : kBaselineConnectionNames)
        if (name == baseline) return true;
    return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (auto part : parts)
        if (contains_text(text, part)) return true;
    return false;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

// "bond" followed by at most two bytes: bond0 .. bond99 and the like.
bool is_short_bond_name(std::string_view name) { return name.starts_with("bond") && name.size() <= 6; }

// An interface-named profile that carries one of the baseline roles ("enp3s0 Management").
bool is_interface_role_name(std::string_view name) {
    return starts_with_any(name, {"em", "enp", "ens"}) &&
           contains_any(name, {"Uplink", "Management", "Control", "Hypervisor"});
}

bool is_vswitch_uplink_name(std::string_view name) {
    return name.starts_with("vswitch") && contains_text(name, "Uplink");
}

// --- comprehensive cleanup ---

struct ProfileRow {
    std::string name, uuid, type, device, slave;
};

bool names_our_controller(std::string_view text) {
    return text.starts_with("vswitch") ||
           contains_any(text, {"Management Network", "Hypervisor Network", "Internal Control Network"});
}

// Held by one of our bridges: the controller is a vswitch or a baseline network. The listing's
// SLAVE column shows only the port type ("bridge", "bond"), so a port's controller is read from
// its profile; NetworkManager keeps it as a device name or as the controller profile's UUID,
// and a listed UUID stands for that profile's name and device.
bool controller_hit(const Context& ctx, const ProfileRow& r, const std::vector<ProfileRow>& rows) {
    if (r.slave.empty() || r.slave == "--") return false;
    const auto master = get_connection_master(ctx, r.uuid);
    if (!master) return false;
    if (names_our_controller(*master)) return true;
    for (const auto& other : rows)
        if (other.uuid == *master && (names_our_controller(other.name) || names_our_controller(other.device)))
            return true;
    return false;
}

// The controller is asked last, so only a row that no name or device selects costs a query.
bool looks_like_ours(const Context& ctx, const ProfileRow& r, const std::vector<ProfileRow>& rows) {
    const std::string lower_name = to_lower_ascii(r.name);
    if (r.type == "bridge")
        return starts_with_any(r.device, {"vswitch", "vlan"}) ||
               contains_any(r.name, {"Management Network", "Hypervisor Network", "Internal Control Network"}) ||
               contains_text(lower_name, "vlan") || is_vswitch_uplink_name(r.name);
    if (r.type == "bond")
        return is_short_bond_name(r.name) || is_short_bond_name(r.device) || controller_hit(ctx, r, rows);
    if (r.type == "vlan")
        return starts_with_any(r.device, {"vswitch", "vlan"}) || contains_text(lower_name, "vlan") ||
               controller_hit(ctx, r, rows);
    if (r.type == "ethernet" || r.type == "802-3-ethernet")
        return contains_any(r.name, {"Management Uplink", "Hypervisor Network", "Internal Control Network"}) ||
               is_vswitch_uplink_name(r.name) ||
               (r.name.ends_with("Uplink") && r.name.starts_with("Management")) ||
               is_interface_role_name(r.name) || controller_hit(ctx, r, rows);
    return false;
}

// The text from the first occurrence of `word` up to the next of the `ends` (or the end of
// the line).
std::string name_from(const std::string& line, std::string_view word, const char* ends) {
    const std::size_t start = line.find(word);
    const std::size_t end = line.find_first_of(ends, start + word.size());
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// --- stale cleanup ---

struct StaleRow {
    std::string name, uuid, type, device, active;
    bool inactive() const { return (device.empty() || device == "--") && active == "no"; }
};

// An inactive profile named the way this program names what it creates.
bool has_our_naming(std::string_view name) {
    return is_vswitch_uplink_name(name) || is_short_bond_name(name) ||
           (name.starts_with("vlan") && contains_text(name, "br")) ||
           (name.ends_with("Uplink") && starts_with_any(name, {"Management", "test"})) ||
           is_interface_role_name(name);
}

void delete_uuid(const Context& ctx, const std::string& uuid) {
    change_quietly(ctx, connection_delete_uuid_argv(uuid));
}

// The profiles the ledger's entries stand for, each bond's members with it, listed once after the
// comprehensive cleanup. A profile that only shares a tracked name stays, and a warning names it.
Result<std::vector<ListedProfile>> tracked_profiles(const Context& ctx, const ManagedResources& ledger) {
    std::vector<ListedProfile> tracked;
    if (ledger.vswitches.empty() && ledger.vlan_bridges.empty() && ledger.bonds.empty()) return tracked;
    auto host = HostProfiles::take(ctx);
    if (!host) return fail("Could not list the profiles to remove what the ledger tracks: " + host.error().message);
    TrackedKinds kinds(ctx);
    auto is_member = [](const ListedProfile& m) { return is_ethernet_type(m.type); };
    for (const auto& [kind, list] :
         {std::pair<std::string_view, const std::vector<std::string>*>{"vswitch", &ledger.vswitches},
          {"vlan_bridge", &ledger.vlan_bridges},
          {"bond", &ledger.bonds}})
        for (const auto& name : *list)
            for (const auto& p : host->named(name)) {
                if (!kinds.stands_for(kind, p)) {
                    ctx.err << "[!] Warning: " << TrackedKinds::shares_name(kind, p) << "\n";
                    continue;
                }
                tracked.push_back(p);
                if (p.type != "bond") continue;
                for (const auto& member : host->ports_of(host->controller(p), is_member)) tracked.push_back(member);
            }
    return tracked;
}

}  // namespace

Status comprehensive_cleanup(const Context& ctx) {
    ctx.out << "[+] Performing comprehensive cleanup of quillmar resources...\n";
    auto listing = list_profiles(ctx, "NAME,UUID,TYPE,DEVICE,SLAVE");
    if (!listing) return fail(listing.error().message());
    std::vector<ProfileRow> rows;
    for (const auto& f : *listing) {
        if (f.size() < 5) continue;
        rows.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    std::vector<const ProfileRow*> doomed;
    for (const auto& row : rows)
        if (looks_like_ours(ctx, row, rows)) doomed.push_back(&row);
    // Each selected row by its own UUID: its name may be carried by profiles not selected.
    for (const ProfileRow* row : doomed) {
        ctx.out << "  - Deleting quillmar connection: " << row->name << "\n";
        delete_uuid(ctx, row->uuid);
    }

    ctx.out << "[+] Cleaning up orphaned veth pairs...\n";
    auto links = query_lines(ctx, link_show_all_argv(), RunMode::Query);
    if (!links) return fail(links.error().message());
    for (const auto& line : *links) {
        if (!contains_text(line, "veth")) continue;
        // `ip link show` names a veth with its peer, "veth0@veth1:"; the device is "veth0".
        const std::string veth = name_from(line, "veth", ":@");
        if (veth.size() > 6) continue;  // "veth" and at most two more bytes
        ctx.out << "  - Deleting veth pair: " << veth << "\n";
        (void)delete_link(ctx, veth);
    }

    ctx.out << "[+] Cleaning up orphaned bridge devices...\n";
    // Bridges only: plain `ip link show` never names a device's kind, so none of its lines says
    // "bridge". NetworkManager removes the bridges it made along with their profiles; one made
    // by `ip link add` (as vswitch0 is when it is missing) or left by a run that died stays.
    links = query_lines(ctx, link_show_bridges_argv(), RunMode::Query);
    if (!links) return fail(links.error().message());
    for (const auto& line : *links) {
        if (!contains_text(line, "vswitch")) continue;
        const std::string bridge = name_from(line, "vswitch", ":");
        ctx.out << "  - Deleting bridge device: " << bridge << "\n";
        (void)delete_link(ctx, bridge);
    }
    return {};
}

Status cleanup_stale_baseline_connections(const Context& ctx, baseline::Changes* changes) {
    ctx.out << "[+] Cleaning up stale baseline connections...\n";
    // Standard error captured: the checks that go on with this listing tell a failed one apart.
    RunResult run = ctx.run(profile_listing_argv("NAME,UUID,TYPE,DEVICE,ACTIVE"), RunMode::QueryWithStderr);
    if (!run) return fail(run.error().message());
    const std::vector<TerseRecord> listing = listing_records(run->out, ListingText::Lossy);
    bool deleted = false;
    auto delete_uuid = [&](const std::string& uuid) {
        change_quietly(ctx, connection_delete_uuid_argv(uuid));
        deleted = true;
    };

    // The profile kept so far for each baseline name.
    std::map<std::string, std::string> kept;
    for (const auto& f : listing) {
        if (f.size() < 5) continue;
        const StaleRow row{f[0], f[1], f[2], f[3], f[4]};

        if (is_baseline_name(row.name)) {
            const bool uplink_bond = row.name == "Management Uplink" && row.type == "bond";
            if (auto it = kept.find(row.name); it != kept.end()) {
                // A second profile of this name: the inactive one goes, or else the earlier one.
                const std::string& doomed = row.inactive() ? row.uuid : it->second;
                ctx.out << "  - Deleting stale duplicate baseline connection: " << row.name << " (UUID: " << doomed
                        << ")\n";
                delete_uuid(doomed);
                if (!row.inactive()) it->second = row.uuid;
                continue;
            }
            kept[row.name] = row.uuid;
            if (row.inactive() && !uplink_bond) {
                ctx.out << "  - Deleting stale baseline connection: " << row.name << " (UUID: " << row.uuid << ")\n";
                delete_uuid(row.uuid);
                kept.erase(row.name);
            } else if (uplink_bond) {
                // The management uplink was changed to a bond; that choice stays.
                ctx.out << "  - Preserving Management Uplink bond connection (UUID: " << row.uuid << ")\n";
            }
            continue;
        }
        if (row.inactive() && has_our_naming(row.name)) {
            ctx.out << "  - Deleting stale quillmar connection: " << row.name << " (UUID: " << row.uuid << ")\n";
            delete_uuid(row.uuid);
        }
    }
    // What it deleted the checks must not find: they list again.
    if (changes && !deleted) changes->keep_profiles({std::move(run), 5});
    return {};
}

Status reset_managed_resources(const Context& ctx) {
    const auto control = ctx.path(kControlFilePath);
    if (exists_following_links(control)) {
        if (auto removed = remove_file(control); !removed) return fail(removed.error().message());
        log_info(ctx, "Control file removed: returning to baseline state");
        ctx.out << "[+] Control file removed: returning to baseline state\n";
    }
    ctx.out << "[+] Resetting all managed resources to baseline\n";

    const auto ledger_path = ctx.path(kManagedResourcesPath);
    auto text = read_state_file(ledger_path);
    if (text.state != StateFileState::Loaded || !is_valid_utf8(text.value)) {
        ctx.out << "[!] No managed resources file found, performing comprehensive cleanup\n";
        if (auto s = comprehensive_cleanup(ctx); !s) return s;
        remove_topology_files(ctx);
        return {};
    }
    auto parsed = parse_managed_resources(text.value);
    const ManagedResources ledger = parsed ? *parsed : ManagedResources{};

    if (auto s = comprehensive_cleanup(ctx); !s) return s;

    ctx.out << "[+] Cleaning up tracked resources...\n";
    // Found by kind and deleted by UUID: a tracked name may be carried by profiles not ours.
    auto tracked = tracked_profiles(ctx, ledger);
    if (!tracked) return unexpected(tracked.error());
    for (const auto& p : *tracked)
        if (is_controller_type(p.type)) change_quietly(ctx, connection_down_uuid_argv(p.uuid));
    for (const auto& veth : ledger.veth_pairs) (void)delete_link(ctx, veth);
    for (const auto& p : *tracked) delete_uuid(ctx, p.uuid);

    if (parsed) {
        (void)remove_file(ledger_path);
    } else {
        // Nothing in it could be deleted: keep its entries under another name rather than lose them.
        (void)set_aside_damaged(ctx, ledger_path);
    }
    // The joins and master marks go with the bridges they were recorded for: a bridge made later
    // on one of those device numbers must not be joined or marked through them.
    remove_topology_files(ctx);
    ctx.out << "[+] All managed resources reset\n";
    return {};
}

}  // namespace qm
