#include "utils/nmcli_tools/host_profiles.hpp"

#include <algorithm>
#include <utility>

#include "utils/nmcli_tools/nmcli_tools.hpp"

namespace qm {

namespace {

const std::string kListingFields = "NAME,UUID,TYPE,DEVICE";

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

Result<HostProfiles> HostProfiles::take(const Context& ctx, Modes modes) {
    auto listing = list_profiles_checked(ctx, kListingFields);
    if (!listing) return unexpected(listing.error());
    return from_rows(ctx, modes, listed_profiles(*listing));
}

HostProfiles HostProfiles::from_rows(const Context& ctx, Modes modes, std::vector<ListedProfile> rows) {
    HostProfiles host(ctx, modes);
    host.profiles_ = std::move(rows);
    return host;
}

std::vector<ListedProfile> HostProfiles::named(std::string_view name) const {
    std::vector<ListedProfile> found;
    for (const auto& p : profiles_)
        if (p.name == name) found.push_back(p);
    return found;
}

std::optional<ListedProfile> HostProfiles::with_uuid(std::string_view uuid) const {
    for (const auto& p : profiles_)
        if (p.uuid == uuid) return p;
    return std::nullopt;
}

Expected<std::optional<std::string>, OsError> HostProfiles::ask(const ListedProfile& profile, const std::string& key) {
    auto& known = settings_[profile.uuid];
    if (auto found = known.find(key); found != known.end()) return found->second;
    auto value = read_uuid_setting(*ctx_, profile.uuid, key, {.mode = modes_.settings});
    if (!value) return unexpected(value.error());
    known.emplace(key, *value);
    return *value;
}

std::optional<std::string> HostProfiles::setting(const ListedProfile& profile, const std::string& key) {
    // One that cannot be asked stands for nothing here; a caller that must know asks again.
    auto value = ask(profile, key);
    return value ? *value : std::nullopt;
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

std::optional<ListedProfile> HostProfiles::controller_named(const std::string& master) {
    // By index: asking a setting never changes the rows.
    for (std::size_t i = 0; i < profiles_.size(); ++i)
        if (is_controller_type(profiles_[i].type) && names_controller(master, controller(profiles_[i])))
            return profiles_[i];
    return std::nullopt;
}

bool HostProfiles::interface_shared(const ControllerRef& controller) {
    if (controller.interface.empty()) return false;
    // By index: asking a setting never changes the rows.
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        const ListedProfile& other = profiles_[i];
        if (other.uuid == controller.uuid || !is_controller_type(other.type)) continue;
        if (interface(other) == controller.interface) return true;
    }
    return false;
}

std::vector<ListedProfile> HostProfiles::ports_of(const ControllerRef& controller,
                                                  const std::function<bool(const ListedProfile&)>& accept,
                                                  SharedInterface shared_interface) {
    const bool by_interface =
        !controller.interface.empty() && (shared_interface == SharedInterface::Take || !interface_shared(controller));
    std::vector<ListedProfile> ports;
    // By index: asking a setting, here or in `accept`, never changes the rows.
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        const ListedProfile& p = profiles_[i];
        if (p.uuid == controller.uuid || !accept(p)) continue;
        if (auto named = master(p); named && names_controller(*named, controller, by_interface)) ports.push_back(p);
    }
    return ports;
}

Status HostProfiles::remove(const ListedProfile& profile, RunMode mode) {
    auto r = ctx_->run(connection_delete_uuid_argv(profile.uuid), mode);
    const std::string failed = "Failed to delete connection '" + profile.name + "'";
    if (!r) return fail(failed + ": " + r.error().message());
    if (!r->success()) return fail(failed);
    std::erase_if(profiles_, [&](const ListedProfile& p) { return p.uuid == profile.uuid; });
    settings_.erase(profile.uuid);
    return {};
}

Status HostProfiles::refresh() {
    auto listing = list_profiles_checked(*ctx_, kListingFields);
    if (!listing) return unexpected(listing.error());
    profiles_ = listed_profiles(*listing);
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
