// The host's profiles as one command sees them: listed once with their UUIDs, each profile's
// settings asked at most once and by UUID, and kept up to date with the command's own
// deletions. A name may be carried by several profiles, and `nmcli connection delete NAME`
// deletes every one of them, so whatever a command removes it has first found here and then
// deletes by UUID.
//
// Ports and their controllers. NetworkManager resolves a port's `connection.master` only as an
// interface name (a device's, or for a virtual device not made yet a profile's
// `connection.interface-name`) or as a profile's UUID; a master given to nmcli as a profile name
// is stored as that profile's UUID, any other text as typed. So a master names a controller
// profile exactly when it equals the controller's interface or its own UUID, nothing else.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.hpp"

namespace qm {

// One row of `nmcli -t -f NAME,UUID,TYPE,DEVICE connection show`.
struct ListedProfile {
    std::string name;
    std::string uuid;
    std::string type;    // as nmcli prints it: "bridge", "802-3-ethernet", "bond", "vlan", "tun", ...
    std::string device;  // the device it is active on; empty when it is not active
    bool operator==(const ListedProfile&) const = default;
};

// What a port's master may name a controller by: its profile's UUID and its interface. Kept
// apart from the table, so a controller still names its ports after it is deleted.
struct ControllerRef {
    std::string uuid;
    std::string interface;  // empty when the profile has none
    std::string name;       // its profile's name, for messages
    bool operator==(const ControllerRef&) const = default;
};

bool is_ethernet_type(std::string_view type);
// Types whose profiles can control ports.
bool is_controller_type(std::string_view type);

// Whether a port's master, as stored, names the controller: by its UUID, or by its interface
// unless `by_interface` is false (another profile stands for that interface too).
bool names_controller(const std::string& master, const ControllerRef& controller, bool by_interface = true);

class HostProfiles {
public:
    // The listing always runs with its standard error captured: that is a failed listing's text.
    struct Modes {
        RunMode settings = RunMode::Query;  // each `-g SETTING connection show uuid UUID`
    };

    // Lists the profiles. A listing that fails (nmcli cannot be started, or exits non-zero, as it
    // does with NetworkManager stopped) is an error whose message is the text to show: the
    // system's description, or nmcli's own complaint. Never read as a host without profiles.
    static Result<HostProfiles> take(const Context& ctx, Modes modes);
    static Result<HostProfiles> take(const Context& ctx) { return take(ctx, Modes{}); }
    // A table made from rows already listed (`nmcli -t -f NAME,UUID,TYPE,DEVICE`).
    static HostProfiles from_rows(const Context& ctx, Modes modes, std::vector<ListedProfile> rows);

    // The profiles as listed, minus those this command deleted, in listing order.
    const std::vector<ListedProfile>& all() const { return profiles_; }
    // Every profile carrying exactly this name (no trimming, case counts).
    std::vector<ListedProfile> named(std::string_view name) const;
    std::optional<ListedProfile> with_uuid(std::string_view uuid) const;

    // A setting of a listed profile, asked once (`nmcli -g SETTING connection show uuid UUID`),
    // trimmed and unescaped; absent when unset ("" or "--"), or when nmcli cannot be started.
    std::optional<std::string> setting(const ListedProfile& profile, const std::string& key);
    // The same, with the error when nmcli cannot be started (that answer is not kept).
    Expected<std::optional<std::string>, OsError> ask(const ListedProfile& profile, const std::string& key);
    std::optional<std::string> master(const ListedProfile& profile) { return setting(profile, "connection.master"); }
    // The interface a profile stands for: its device while it is active, otherwise its
    // connection.interface-name. Empty when it has none.
    std::string interface(const ListedProfile& profile);

    // The names a port's master may give this profile.
    ControllerRef controller(const ListedProfile& profile);
    // The listed bridge or bond profile a master names; none when it names nothing that is here.
    std::optional<ListedProfile> controller_named(const std::string& master);
    // Whether a listed bridge or bond profile other than `controller` stands for the same
    // interface: a port that names that interface is then not only this controller's port.
    bool interface_shared(const ControllerRef& controller);
    // The listed profiles whose master names `controller`, in listing order, among those
    // `accept` takes. Ports that name it by an interface another profile stands for too are
    // left out unless `shared_interface` says otherwise.
    enum class SharedInterface { Skip, Take };
    std::vector<ListedProfile> ports_of(const ControllerRef& controller,
                                        const std::function<bool(const ListedProfile&)>& accept,
                                        SharedInterface shared_interface = SharedInterface::Skip);

    // `nmcli connection delete uuid UUID` in `mode`; on success the profile leaves the table. The
    // failure's text is "Failed to delete connection '<name>'", with ": " and the system's reason
    // when nmcli could not be started.
    Status remove(const ListedProfile& profile, RunMode mode = RunMode::Change);
    // Lists the host again (after an activation, or a step whose effects cannot be foreseen);
    // the settings asked so far are kept for the profiles still there. A failed listing is an
    // error as in `take`; the table is then left as it was.
    Status refresh();

private:
    HostProfiles(const Context& ctx, Modes modes) : ctx_(&ctx), modes_(modes) {}

    const Context* ctx_;
    Modes modes_;
    std::vector<ListedProfile> profiles_;
    // UUID -> setting -> value as answered.
    std::map<std::string, std::map<std::string, std::optional<std::string>>> settings_;
};

// Which master already holds an interface: the master of the first ethernet profile active on
// it that has one, as stored (an interface name or a profile's UUID).
std::optional<std::string> find_enslaved_profile(HostProfiles& host, const std::string& ifname);

// The rows of a NAME,UUID,TYPE,DEVICE listing; a row without a UUID is left out.
std::vector<ListedProfile> listed_profiles(const std::vector<std::vector<std::string>>& records);

}  // namespace qm
