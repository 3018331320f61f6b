#include "utils/nmcli_tools/host_profiles.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_set>
#include <utility>

#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/text.hpp"

extern char** environ;

namespace qm {

namespace {

const std::string kListingFields = "NAME,UUID,TYPE,DEVICE";
const std::string kUuidField = "connection.uuid";

// What one argument takes of the system's limit: its bytes, its terminator and its pointer.
std::size_t argument_bytes(const std::string& arg) { return arg.size() + 1 + sizeof(char*); }

// What the arguments of one run may take: the system's limit, less the environment the child
// inherits and a margin.
std::size_t system_argument_bytes() {
    long limit = sysconf(_SC_ARG_MAX);
    if (limit <= 0) limit = 128 * 1024;
    std::size_t env = 0;
    for (char** e = environ; e && *e; ++e) env += std::strlen(*e) + 1 + sizeof(char*);
    const std::size_t total = static_cast<std::size_t>(limit);
    const std::size_t margin = 4096;
    return total > env + 2 * margin ? total - env - margin : margin;
}

// The blocks of a batched read, by UUID, each the values of its fields after the UUID; none when
// the output does not read as blocks that each hold, in order, the UUID of a profile asked and not
// yet seen and exactly the fields asked of it (`fields_of`, which gives none for a UUID not asked).
std::optional<std::unordered_map<std::string, std::vector<std::string>>> read_blocks(
    std::string_view out, const std::function<const std::vector<std::string>*(const std::string&)>& fields_of) {
    std::unordered_map<std::string, std::vector<std::string>> blocks;
    if (out.empty()) return blocks;
    if (out.back() == '\n') out.remove_suffix(1);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The value of `line` as the field's, or none when it is another field's line.
    auto value_of = [](std::string_view line, const std::string& field) -> std::optional<std::string> {
        if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':') return std::nullopt;
        return std::string(line.substr(field.size() + 1));
    };
    std::size_t i = 0;
    while (i < lines.size()) {
        if (!blocks.empty() && !lines[i++].empty()) return std::nullopt;  // the blank line between blocks
        if (i == lines.size()) return std::nullopt;
        auto uuid = value_of(lines[i++], kUuidField);
        if (!uuid || blocks.contains(*uuid)) return std::nullopt;
        const std::vector<std::string>* fields = fields_of(*uuid);
        if (!fields || lines.size() - i < fields->size()) return std::nullopt;
        std::vector<std::string> values;
        for (const auto& field : *fields) {
            auto value = value_of(lines[i++], field);
            if (!value) return std::nullopt;
            values.push_back(std::move(*value));
        }
        blocks.emplace(std::move(*uuid), std::move(values));
    }
    return blocks;
}

}  // namespace

bool is_ethernet_type(std::string_view type) { return type == "802-3-ethernet" || type == "ethernet"; }

bool is_controller_type(std::string_view type) { return type == "bridge" || type == "bond"; }

std::vector<ListedProfile> listed_profiles(const std::vector<std::vector<std::string>>& records) {
    std::vector<ListedProfile> rows;
    for (const auto& f : records) {
        if (f.size() != 4 || f[1].empty() || f[1] == "--") continue;
        rows.push_back({f[0], f[1], f[2], f[3] == "--" ? std::string() : f[3]});
    }
    return rows;
}

namespace {

// The settings the lookups use, read together for every row: a profile's master, autoconnect and
// interface name, and a VLAN's parent and id. The last field of each block holds no free text (an
// interface name, a VLAN id), so a line feed in a master or a parent, which may hold any text,
// puts a real line out of its place and the chunk does not read. 802-3-ethernet.mac-address is not
// among them: its line comes with the ethernet setting, which bridges and VLANs carry too and a
// bond only when one of its properties is set, so the type alone does not tell which blocks hold it.
const std::vector<std::string> kLinkKeys{"connection.master", "connection.autoconnect", "connection.interface-name"};
const std::vector<std::string> kVlanProfileKeys{"connection.master", "connection.autoconnect",
                                                "connection.interface-name", "vlan.parent", "vlan.id"};

bool batch_key(std::string_view key) {
    return std::find(kVlanProfileKeys.begin(), kVlanProfileKeys.end(), key) != kVlanProfileKeys.end();
}

// The batched settings a profile of this type has: nmcli prints no line for the others.
const std::vector<std::string>& batch_keys(std::string_view type) {
    return type == "vlan" ? kVlanProfileKeys : kLinkKeys;
}

}  // namespace

Result<HostProfiles> HostProfiles::take(const Context& ctx, Modes modes) {
    auto listing = list_profiles_checked(ctx, kListingFields);
    if (!listing) return unexpected(listing.error());
    return from_rows(ctx, modes, listed_profiles(*listing));
}

HostProfiles HostProfiles::from_rows(const Context& ctx, Modes modes, std::vector<ListedProfile> rows) {
    HostProfiles host(ctx, modes);
    host.set_rows(std::move(rows));
    return host;
}

void HostProfiles::set_rows(std::vector<ListedProfile> rows) {
    rows_ = std::move(rows);
    gone_.assign(rows_.size(), false);
    profiles_ = rows_;
    profiles_stale_ = false;
    by_uuid_.clear();
    by_name_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        by_uuid_.emplace(rows_[i].uuid, i);  // a UUID listed twice: the first row stands for it
        by_name_[rows_[i].name].push_back(i);
    }
    links_indexed_ = vlans_indexed_ = false;
}

const std::vector<ListedProfile>& HostProfiles::all() const {
    if (profiles_stale_) {
        profiles_.clear();
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (live(i)) profiles_.push_back(rows_[i]);
        profiles_stale_ = false;
    }
    return profiles_;
}

std::optional<std::size_t> HostProfiles::slot_of(std::string_view uuid) const {
    auto found = by_uuid_.find(std::string(uuid));
    if (found == by_uuid_.end() || !live(found->second)) return std::nullopt;
    return found->second;
}

std::vector<ListedProfile> HostProfiles::named(std::string_view name) const {
    std::vector<ListedProfile> found;
    if (auto slots = by_name_.find(std::string(name)); slots != by_name_.end())
        for (std::size_t i : slots->second)
            if (live(i)) found.push_back(rows_[i]);
    return found;
}

std::optional<ListedProfile> HostProfiles::with_uuid(std::string_view uuid) const {
    if (auto slot = slot_of(uuid)) return rows_[*slot];
    return std::nullopt;
}

void HostProfiles::read_failed(std::string message) {
    if (!failure_) failure_ = std::move(message);
}

Status HostProfiles::state() const {
    if (failure_) return fail(*failure_);
    return {};
}

const std::vector<std::string>& HostProfiles::keys_of(const std::string& uuid) const {
    auto slot = slot_of(uuid);
    return batch_keys(slot ? std::string_view(rows_[*slot].type) : std::string_view());
}

void HostProfiles::read_one_by_one(const std::vector<std::string>& uuids) {
    for (const auto& uuid : uuids) {
        for (const auto& key : keys_of(uuid)) {
            if (settings_[uuid].contains(key)) continue;
            auto value = read_uuid_setting_checked(*ctx_, uuid, key, modes_.settings);
            if (!value) return read_failed(value.error().message);
            settings_[uuid].emplace(key, *value);
        }
    }
}

void HostProfiles::read_chunk(std::vector<std::string> uuids) {
    while (!uuids.empty()) {
        std::vector<std::string> argv{"nmcli", "-t", "-f", batch_fields(), "connection", "show"};
        for (const auto& uuid : uuids) {
            argv.push_back("uuid");
            argv.push_back(uuid);
        }
        auto r = ctx_->run(argv, RunMode::QueryWithStderr);
        if (!r) return read_failed(r.error().message());
        if (r->signal != 0 || (r->exit_code != 0 && r->exit_code != 10)) {
            std::string said = trim(decode_utf8_lossy(r->err));
            return read_failed(said.empty() ? "nmcli exited with status " + std::to_string(r->exit_code) : said);
        }
        const std::unordered_set<std::string> asked(uuids.begin(), uuids.end());
        auto blocks = read_blocks(r->out, [&](const std::string& uuid) -> const std::vector<std::string>* {
            return asked.contains(uuid) ? &keys_of(uuid) : nullptr;
        });
        if (!blocks) return read_one_by_one(uuids);
        std::vector<std::string> lacking;
        for (const auto& uuid : uuids) {
            auto block = blocks->find(uuid);
            if (block == blocks->end()) {
                lacking.push_back(uuid);
                continue;
            }
            const auto& keys = keys_of(uuid);
            auto& known = settings_[uuid];
            for (std::size_t k = 0; k < keys.size(); ++k) {
                const std::string& value = block->second[k];
                known.insert_or_assign(keys[k], value.empty() ? std::nullopt : std::optional<std::string>(value));
            }
        }
        if (lacking.empty()) return;
        // Every profile asked was printed, unless nmcli stopped at one that is gone, and names it.
        if (r->exit_code == 0 || r->err.find(lacking.front()) == std::string::npos) return read_one_by_one(lacking);
        auto& gone = settings_[lacking.front()];
        for (const auto& key : keys_of(lacking.front())) gone.insert_or_assign(key, std::nullopt);
        uuids.assign(lacking.begin() + 1, lacking.end());
    }
}

const std::string& HostProfiles::batch_fields() {
    static const std::string fields = kUuidField + "," + join(kVlanProfileKeys, ",");
    return fields;
}

Status HostProfiles::read_settings() {
    if (failure_) return state();
    const std::size_t budget = modes_.batch_bytes ? modes_.batch_bytes : system_argument_bytes();
    std::size_t base = 0;
    for (const auto& arg : {std::string("nmcli"), std::string("-t"), std::string("-f"), batch_fields(),
                            std::string("connection"), std::string("show")})
        base += argument_bytes(arg);
    std::vector<std::string> chunk;
    std::size_t used = base;
    for (std::size_t i = 0; i < rows_.size() && !failure_; ++i) {
        if (!live(i)) continue;
        const std::string& uuid = rows_[i].uuid;
        if (auto known = settings_.find(uuid); known != settings_.end() && known->second.contains(kLinkKeys.front()))
            continue;
        const std::size_t cost = argument_bytes("uuid") + argument_bytes(uuid);
        if (!chunk.empty() && used + cost > budget) {
            read_chunk(std::move(chunk));
            chunk.clear();
            used = base;
        }
        chunk.push_back(uuid);
        used += cost;
    }
    if (!chunk.empty() && !failure_) read_chunk(std::move(chunk));
    return state();
}

Result<std::optional<std::string>> HostProfiles::ask(const ListedProfile& profile, const std::string& key) {
    if (auto known = settings_.find(profile.uuid); known != settings_.end())
        if (auto found = known->second.find(key); found != known->second.end()) return found->second;
    if (batch_key(key) && slot_of(profile.uuid)) {
        // A profile without the setting is printed without its line; nothing to ask.
        const auto& keys = keys_of(profile.uuid);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return std::optional<std::string>();
        if (auto read = read_settings(); !read) return unexpected(read.error());
        const auto& read = settings_[profile.uuid];
        if (auto found = read.find(key); found != read.end()) return found->second;
        return std::optional<std::string>();
    }
    auto value = read_uuid_setting_checked(*ctx_, profile.uuid, key, modes_.settings);
    if (!value) {
        // Nothing the table answers afterwards can be trusted to tell the host whole.
        read_failed(value.error().message);
        return unexpected(value.error());
    }
    settings_[profile.uuid].emplace(key, *value);
    return *value;
}

std::optional<std::string> HostProfiles::setting(const ListedProfile& profile, const std::string& key) {
    // One that cannot be read stands for nothing here; a caller that must know asks state().
    auto value = ask(profile, key);
    return value ? *value : std::nullopt;
}

void HostProfiles::modified(const ListedProfile& profile) {
    settings_.erase(profile.uuid);
    links_indexed_ = vlans_indexed_ = false;
}

void HostProfiles::modified_named(std::string_view name) {
    for (const auto& p : named(name)) modified(p);
}

std::string HostProfiles::interface(const ListedProfile& profile) {
    if (!profile.device.empty()) return profile.device;
    return setting(profile, "connection.interface-name").value_or("");
}

ControllerRef HostProfiles::controller(const ListedProfile& profile) {
    return {profile.uuid, interface(profile), profile.name};
}

bool names_controller(const std::string& master, const ControllerRef& controller, bool by_interface) {
    return !master.empty() &&
           (master == controller.uuid || (by_interface && master == controller.interface));
}

void HostProfiles::index_links() {
    if (links_indexed_) return;
    (void)read_settings();
    by_interface_.clear();
    by_master_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!live(i)) continue;
        const ListedProfile& p = rows_[i];
        if (std::string own = interface(p); !own.empty()) by_interface_[own].push_back(i);
        if (auto named = master(p)) by_master_[*named].push_back(i);
    }
    links_indexed_ = true;
}

void HostProfiles::index_vlans() {
    if (vlans_indexed_) return;
    (void)read_settings();
    by_parent_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (live(i) && rows_[i].type == "vlan")
            if (auto parent = setting(rows_[i], "vlan.parent")) by_parent_[*parent].push_back(i);
    vlans_indexed_ = true;
}

HostProfiles::Slots HostProfiles::live_in(const std::unordered_map<std::string, Slots>& index,
                                          const std::string& key) const {
    Slots slots;
    if (key.empty()) return slots;
    if (auto found = index.find(key); found != index.end())
        for (std::size_t i : found->second)
            if (live(i)) slots.push_back(i);
    return slots;
}

std::optional<ListedProfile> HostProfiles::controller_named(const std::string& master) {
    if (master.empty()) return std::nullopt;
    index_links();
    // The first controller in listing order that the master names, by its UUID or its interface.
    std::optional<std::size_t> first;
    if (auto slot = slot_of(master); slot && is_controller_type(rows_[*slot].type)) first = slot;
    for (std::size_t i : live_in(by_interface_, master))
        if (is_controller_type(rows_[i].type)) {
            if (!first || i < *first) first = i;
            break;
        }
    if (first) return rows_[*first];
    return std::nullopt;
}

bool HostProfiles::interface_shared(const ControllerRef& controller) {
    if (controller.interface.empty()) return false;
    index_links();
    for (std::size_t i : live_in(by_interface_, controller.interface))
        if (rows_[i].uuid != controller.uuid && is_controller_type(rows_[i].type)) return true;
    return false;
}

std::vector<ListedProfile> HostProfiles::ports_of(const ControllerRef& controller,
                                                  const std::function<bool(const ListedProfile&)>& accept,
                                                  SharedInterface shared_interface) {
    const bool by_interface =
        !controller.interface.empty() && (shared_interface == SharedInterface::Take || !interface_shared(controller));
    index_links();
    Slots slots = live_in(by_master_, controller.uuid);
    if (by_interface && controller.interface != controller.uuid) {
        Slots more = live_in(by_master_, controller.interface);
        Slots merged;
        std::merge(slots.begin(), slots.end(), more.begin(), more.end(), std::back_inserter(merged));
        slots.swap(merged);
    }
    std::vector<ListedProfile> ports;
    for (std::size_t i : slots) {
        // Copied first: `accept` may ask a setting, which never changes the rows.
        const ListedProfile p = rows_[i];
        if (p.uuid == controller.uuid || !accept(p)) continue;
        ports.push_back(p);
    }
    return ports;
}

std::vector<ListedProfile> HostProfiles::vlans_on(const ControllerRef& parent, bool by_interface) {
    index_vlans();
    Slots slots = live_in(by_parent_, parent.uuid);
    if (by_interface && !parent.interface.empty() && parent.interface != parent.uuid) {
        Slots more = live_in(by_parent_, parent.interface);
        Slots merged;
        std::merge(slots.begin(), slots.end(), more.begin(), more.end(), std::back_inserter(merged));
        slots.swap(merged);
    }
    std::vector<ListedProfile> vlans;
    for (std::size_t i : slots) vlans.push_back(rows_[i]);
    return vlans;
}

Status HostProfiles::remove(const ListedProfile& profile, RunMode mode) {
    const std::string failed = "Failed to delete connection '" + profile.name + "'";
    // What was decided from a table that could not be read is not acted on.
    if (failure_) return fail(failed + ": " + *failure_);
    auto r = ctx_->run(connection_delete_uuid_argv(profile.uuid), mode);
    if (!r) return fail(failed + ": " + r.error().message());
    if (!r->success()) return fail(failed);
    if (auto slot = slot_of(profile.uuid)) {
        gone_[*slot] = true;
        profiles_stale_ = true;
    }
    // Its settings stay known: a walk that still holds the row needs not ask them again.
    return {};
}

Status HostProfiles::refresh() {
    auto listing = list_profiles_checked(*ctx_, kListingFields);
    if (!listing) return unexpected(listing.error());
    set_rows(listed_profiles(*listing));
    std::erase_if(settings_, [&](const auto& entry) { return !with_uuid(entry.first); });
    // An activation can change which interface an inactive profile shows as its device, never
    // what it stores; only the stored settings are kept.
    return {};
}

std::optional<std::string> find_enslaved_profile(HostProfiles& host, const std::string& ifname) {
    for (const auto& p : std::vector<ListedProfile>(host.all())) {
        if (p.device != ifname || p.type.find("ethernet") == std::string::npos) continue;
        if (auto master = host.master(p)) return master;
    }
    return std::nullopt;
}

}  // namespace qm
