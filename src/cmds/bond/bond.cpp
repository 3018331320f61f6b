/*
 * Implements the bond commands by running nmcli through the context: listing bonds with mode and
 * state, creating a bond with its member profiles, changing its mode or members, deleting it with
 * its members, and setting autoconnect priorities. Create, change and delete first take a
 * `HostProfiles` listing and check members against it before anything is changed. `find_bond`
 * turns the user's name into one bond profile and the selector nmcli is to use for it. Create and
 * delete print their own failures; change returns them as a `Status`. A created bond is entered in
 * the ledger, and deletion ends with a sweep of ports left without a device.
 */
#include "cmds/bond/bond.hpp"
#include "cmds/bridge/bridge_removal.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/colours.hpp"
#include "utils/host_calls.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"
#include "utils/nmcli_tools/nm_resolver.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/text.hpp"

namespace qm {

namespace {

// Used by `mode_of` when the options could not be read or set no mode.
constexpr std::string_view kDefaultMode = "active-backup";
constexpr std::uint32_t kBondPriority = 100;
constexpr std::uint32_t kMemberPriority = 200;

// The profile and the interface both take the member's name, so member "eth1" gives a profile
// "eth1" whose master is `bond` and whose slave type is bond.
std::vector<std::string> member_add(const std::string& member, const std::string& bond) {
    return connection_add_argv(
        {"type", "ethernet", "con-name", member, "ifname", member, "master", bond, "slave-type", "bond"}, "con");
}

// A tool that cannot be started where the command cannot go on without it: the message with
// the system's reason, and the command ends.
void print_stop(const Context& ctx, std::string_view message, const OsError& why) {
    // Only prints the message; each caller returns right after, so anything already made stays on
    // the host.
    ctx.err << message << ": " << why.message() << "\n";
}

// The bond a user's name addresses, in the command's listing: the one bond profile of that name,
// or else the bond profile bound to a device of that name (the user may give the bond's device
// while its profile is named otherwise). Absent when there is no such bond, or when several
// bond profiles carry the name and which one is meant cannot be told.
struct FoundBond {
    ListedProfile profile;
    // How nmcli is to name it: the name given, or, found by its device, its UUID.
    std::string selector;
};
// Profiles of the exact name come first. One bond among them wins, using the name itself as
// selector. Several bonds mean the target is ambiguous, and the device search is not tried.
std::optional<FoundBond> find_bond(HostProfiles& host, const std::string& name) {
    std::vector<ListedProfile> named = host.named(name);
    std::erase_if(named, [](const ListedProfile& p) { return p.type != "bond"; });
    if (named.size() == 1) return FoundBond{named.front(), name};
    if (!named.empty()) return std::nullopt;
    // Reached only when no bond profile carries the name. The first bond profile whose interface
    // equals the name is taken, and it is addressed by UUID because its own name differs.
    for (const auto& p : std::vector<ListedProfile>(host.all()))
        if (p.type == "bond" && host.interface(p) == name) return FoundBond{p, p.uuid};
    return std::nullopt;
}

bool is_ethernet(const ListedProfile& p) { return is_ethernet_type(p.type); }

// What a member's master is shown as: the name of the profile of that UUID, or the master as
// stored (an interface name).
std::string master_shown(const HostProfiles& host, const std::string& master) {
    // A master stored as a UUID shows as that profile's name. Anything else, such as an interface
    // name, shows as stored.
    if (auto profile = host.with_uuid(master)) return profile->name;
    return master;
}

// The mode of a bond's options text ("mode=802.3ad,miimon=100"); active-backup when none is set.
std::string mode_of(const Expected<std::string, OsError>& options) {
    if (!options) return std::string(kDefaultMode);
    std::string text = trim(*options);
    // An empty text or the "--" placeholder means no mode was set.
    if (text.empty() || text == "--") return std::string(kDefaultMode);
    for (const auto& line : split_lines(text)) {
        // Only a line that begins with "mode=" counts, and the mode ends at the first comma:
        // "mode=802.3ad,miimon=100" gives "802.3ad".
        if (!line.starts_with("mode=")) continue;
        std::string_view mode(line);
        // Drops the five characters of "mode=".
        mode.remove_prefix(5);
        return std::string(mode.substr(0, mode.find(',')));
    }
    return std::string(kDefaultMode);
}

}  // namespace

// For "eth1 (eth1-slave) (x)", the piece after the first " (" is "eth1-slave) (x)". It is cut at
// the next " (" to "eth1-slave)", and the ")" is then removed. A plain "eth1" gives nothing.
std::optional<std::string> member_profile_name(std::string_view member_text) {
    auto open = member_text.find(" (");
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view piece = member_text.substr(open + 2);
    piece = piece.substr(0, piece.find(" ("));
    if (piece.empty() || piece.back() != ')') return std::nullopt;
    piece.remove_suffix(1);
    return std::string(piece);
}

void list_bonds(const Context& ctx) {
    ctx.out << "=== Bond Interfaces ===\n";
    auto resolver = NmResolver::create(ctx);
    // If the resolver cannot be built, the header is already printed and nothing more is listed.
    if (!resolver) {
        ctx.err << "Error initializing NetworkManager resolver: " << resolver.error().message << "\n";
        return;
    }
    auto bonds = resolver->bonds_with_members();
    if (bonds.empty()) {
        ctx.out << "No bond interfaces found.\n";
        return;
    }
    for (const auto& [bond, members] : bonds) {
        // Mode and state are both read by the bond's profile name. A state that cannot be read
        // shows as "unknown" and is coloured red.
        std::string mode = mode_of(read_profile_setting_text(ctx, bond, "bond.options"));
        auto record = resolver->by_name.find(bond);
        // The device column stays empty when the resolver holds no record for that bond name.
        std::string device = record == resolver->by_name.end() ? std::string() : record->second.device;
        auto state_out = read_profile_setting_text(ctx, bond, "GENERAL.STATE");
        std::string state = state_out ? *state_out : "unknown";
        // Any state text containing "activated" colours the whole line green. `kReset` ends the
        // colour at the end of the line.
        const std::string_view colour = state.find("activated") != std::string::npos ? kGreen : kRed;
        ctx.out << colour << pad_right(bond, 25) << ' ' << pad_right(device, 12) << ' ' << pad_right("bond", 8) << ' '
                << state << " [mode: " << mode << "]" << kReset << "\n";
        if (members.empty()) ctx.out << "  └─ (no members)\n";
        for (const auto& member : members) ctx.out << "  └─ " << member << "\n";
    }
}

void create_bond(const Context& ctx, const std::optional<std::string>& name, const std::string& members_text,
                 const std::string& mode) {
    // The name goes into the ledger, and one with a line feed would be listed back cut in two.
    if (name && holds_control_character(*name)) {
        ctx.err << "Error: Invalid bond name '" << visible_controls(*name) << "': " << kControlCharacterRule << "\n";
        return;
    }
    const std::vector<std::string> members = split_list(members_text, ',');
    // Every member is checked before anything is created, so a refusal leaves the host as it was.
    auto host = members.empty() ? Result<HostProfiles>(HostProfiles::from_rows(ctx, {}, {})) : HostProfiles::take(ctx);
    // A member whose holder cannot be looked for is not taken.
    if (!host) {
        ctx.err << "Failed to list connections: " << host.error().message << "\n";
        return;
    }
    for (const auto& member : members) {
        // A member already enslaved to any profile aborts the whole command before the bond
        // profile is added.
        if (auto master = find_enslaved_profile(*host, member)) {
            ctx.err << "Error: Cannot add interface '" << member << "' to bond. Already member of '"
                    << master_shown(*host, *master) << "'. Aborting.\n";
            return;
        }
    }
    std::string bond;
    if (name) {
        bond = *name;
    } else if (auto free_name = find_available_bond_name(ctx)) {
        bond = *free_name;
    } else {
        ctx.err << "Failed to find available bond name\n";
        return;
    }

    ctx.out << "Creating bond '" << bond << "' with members '" << members_text << "'\n";
    // The bond profile and its interface share one name. The mode goes both to `mode` and into
    // `bond.options` with miimon=100. IPv4 is disabled and IPv6 ignored on the bond profile.
    auto added = ctx.run(connection_add_argv({"type", "bond", "con-name", bond, "ifname", bond, "mode", mode,
                                              "bond.options", "mode=" + mode + ",miimon=100",
                                              "connection.autoconnect-slaves", "1", "ipv4.method", "disabled",
                                              "ipv6.method", "ignore"},
                                             "con"),
                         RunMode::Change);
    if (!added) return print_stop(ctx, "Failed to execute nmcli bond creation", added.error());
    // A refused bond ends the command before any member profile is added.
    if (!added->success()) {
        ctx.err << "Failed to create bond '" << bond << "'\n";
        return;
    }

    for (const auto& member : members) {
        ctx.out << "Adding '" << member << "' as member to '" << bond << "'\n";
        auto r = ctx.run(member_add(member, bond), RunMode::Change);
        if (!r) return print_stop(ctx, "Failed to execute nmcli member creation", r.error());
        // A member that nmcli refuses is only reported. The remaining members are still added and
        // the bond is still activated.
        if (!r->success()) ctx.err << "Failed to add '" << member << "' as a member to '" << bond << "'.\n";
    }

    ctx.out << "[+] Activating bond '" << bond << "'\n";
    // The bond is brought up by name before any member, and a refusal ends the command untracked.
    auto up = ctx.run(connection_up_argv(bond), RunMode::Change);
    if (!up) return print_stop(ctx, "Failed to execute nmcli bond activation", up.error());
    if (!up->success()) {
        ctx.err << "Failed to activate bond '" << bond << "'\n";
        return;
    }
    for (const auto& member : members) {
        ctx.out << "[+] Activating member interface '" << member << "'\n";
        auto r = ctx.run(connection_up_argv(member), RunMode::Change);
        if (!r) return print_stop(ctx, "Failed to execute nmcli member activation", r.error());
        // A member that fails to come up is only a warning, and the bond is still tracked.
        if (!r->success()) ctx.err << "Warning: Failed to activate member interface '" << member << "'\n";
    }

    // The bond reaches the ledger only here, so every earlier return leaves it untracked.
    track_managed_resource(ctx, "bond", bond);
    ctx.out << "[+] Bond '" << bond << "' created and activated successfully\n";
}

Status change_bond(const Context& ctx, const std::string& name, const std::optional<std::string>& members_text,
                   const std::optional<std::string>& mode) {
    auto host = HostProfiles::take(ctx);
    if (!host) return fail("Failed to check if bond '" + name + "' exists: " + host.error().message);
    const auto found = find_bond(*host, name);
    if (!found) return fail("Bond '" + name + "' not found");
    // The bond is looked up first, so a missing bond reports "not found" even when neither option
    // was given.
    if (!members_text && !mode) return fail("Must specify either --members or --mode (or both)");
    // `self` is the bond as its ports name it. It is used both to accept members already in this
    // bond and to find the old ports.
    const ControllerRef self = host->controller(found->profile);

    ctx.out << "[+] Changing bond '" << name << "'...\n";
    if (mode) {
        ctx.out << "[+] Changing bond mode to '" << *mode << "'\n";
        auto r = change_showing_stderr(ctx, connection_modify_argv(found->selector, {"bond.options", "mode=" + *mode}));
        if (!r) return fail("Failed to execute nmcli bond modify");
        // A refused mode change returns before the members are touched.
        if (!r->success()) return fail("Failed to change bond mode to '" + *mode + "'");
    }

    if (members_text) {
        ctx.out << "[+] Changing bond members to '" << *members_text << "'\n";
        const std::vector<std::string> members = split_list(*members_text, ',');
        // A member already in this bond names it by its interface or its UUID.
        for (const auto& member : members) {
            // A member enslaved to another controller refuses the whole change before any old
            // member is removed. A member already in this bond passes.
            auto master = find_enslaved_profile(*host, member);
            if (master && !names_controller(*master, self))
                return fail("Cannot add interface '" + member + "' to bond. Already member of '" +
                            master_shown(*host, *master) + "'");
        }

        ctx.out << "[+] Removing current members...\n";
        // Only the bond's ethernet ports are removed, and a removal that fails is ignored.
        for (const auto& old : host->ports_of(self, is_ethernet)) {
            ctx.out << "  - Removing member connection '" << old.name << "'\n";
            (void)host->remove(old, RunMode::ChangeShowingStderr);
        }

        ctx.out << "[+] Adding new members...\n";
        for (const auto& member : members) {
            ctx.out << "  + Adding '" << member << "' as member to '" << name << "'\n";
            // New member profiles name the bond's master as the name the user gave, not
            // `found->selector`.
            auto r = change_showing_stderr(ctx, member_add(member, name));
            if (!r) return fail("Failed to add member '" + member + "'");
            // A refused add only warns, and the rest of the members are still added.
            if (!r->success()) ctx.err << "Warning: Failed to add '" << member << "' as a member to '" << name << "'\n";
        }
    }

    ctx.out << "[+] Bringing up bond '" << name << "'...\n";
    (void)change_showing_stderr(ctx, connection_up_argv(found->selector));
    ctx.out << "[+] Bond '" << name << "' changed successfully\n";
    return {};
}

void delete_bond(const Context& ctx, const std::string& name) {
    ctx.out << "Deleting bond '" << name << "' and its members...\n";
    auto host = HostProfiles::take(ctx);
    if (!host) {
        ctx.err << "Failed to get bond UUID: " << host.error().message << "\n";
        return;
    }
    // An ambiguous name or a missing bond both end the command here, before anything is removed.
    const auto found = find_bond(*host, name);
    if (!found) {
        ctx.err << "Could not find UUID for bond '" << name << "'.\n";
        return;
    }
    // Each ethernet member is printed and deleted before the bond profile. The ledger entry is
    // removed under the name as given.
    auto removed = remove_bond(
        ctx, *host, found->profile,
        {.accept = is_ethernet,
         .delete_mode = RunMode::ChangeShowingStderr,
         .ledger_name = name,
         .on_found = {},
         .on_member = [&](const ListedProfile& m) { ctx.out << "Deleting member connection '" << m.name << "'\n"; },
         .on_bond = {}});
    // Only what the removal left without a device, and only once the bond is gone.
    if (removed.gone) sweep_ports_left_behind(ctx, *host, {removed.bond});
    ctx.out << "Bond '" << name << "' deleted.\n";
}

void fix_boot_priorities(const Context& ctx) {
    ctx.out << "[+] Fixing autoconnect priorities for all bonds to prevent boot-time race conditions\n";
    auto resolver = NmResolver::create(ctx);
    if (!resolver) {
        ctx.err << "[-] Error initializing NetworkManager resolver: " << resolver.error().message << "\n";
        return;
    }
    ctx.out << "[+] Fixing autoconnect priorities for all bonds...\n";
    for (const auto& [bond, members] : resolver->bonds_with_members()) {
        ctx.out << "  - Processing bond: " << bond << " with " << members.size() << " members\n";
        // A bond whose priority cannot be set is reported, and its members are skipped.
        if (auto set = set_autoconnect_priority(ctx, bond, kBondPriority); !set) {
            ctx.err << "    [-] Failed to set bond priority: " << set.error().message << "\n";
            continue;
        }
        for (const auto& member : members) {
            auto profile = member_profile_name(member);
            // A member text with no "(profile)" part is skipped silently.
            if (!profile) continue;
            if (auto set = set_autoconnect_priority(ctx, *profile, kMemberPriority); !set)
                ctx.err << "    [-] Failed to set member priority for " << *profile << ": " << set.error().message
                        << "\n";
            else
                ctx.out << "    [+] Set member " << *profile << " priority to " << kMemberPriority << "\n";
        }
        ctx.out << "    [+] Bond " << bond << " priorities configured\n";
    }
    ctx.out << "[+] Autoconnect priority fix completed\n";
}

}  // namespace qm
