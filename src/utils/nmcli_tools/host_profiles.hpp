// The host's profiles as one command sees them: listed once with their UUIDs, the settings its
// lookups use read for all rows in a few calls (by UUID, see below), indexed by UUID, name,
// interface, master and VLAN parent, and kept up to date with the command's own deletions. A name
// may be carried by several profiles, and `nmcli connection delete NAME` deletes every one of
// them, so whatever a command removes it has first found here and then deletes by UUID.
//
// Ports and their controllers. NetworkManager resolves a port's `connection.master` only as an
// interface name (a device's, or for a virtual device not made yet a profile's
// `connection.interface-name`) or as a profile's UUID; a master given to nmcli as a profile name
// is stored as that profile's UUID, any other text as typed. So a master names a controller
// profile exactly when it equals the controller's interface or its own UUID, nothing else.
//
// Settings. The ones the lookups use (a profile's master, interface name and autoconnect; a
// VLAN's parent and id) are read for every row that lacks them at once, the first time any of
// them is needed: `nmcli -t -f connection.uuid,FIELDS connection show uuid A uuid B ...`, in
// chunks that keep each argument vector within the system's limit. nmcli prints one block per
// profile, a line per field ("FIELD:" and the value as stored, nothing escaped, a line feed
// printed as one) and a blank line between blocks; it prints no line for a setting the profile
// does not have, so the VLAN fields are asked of VLAN profiles only. A block counts when it
// holds exactly the asked fields in order and a UUID asked and not yet seen; a chunk that does
// not read that way (a value holding a line feed) is asked profile by profile with `-g`. A
// profile deleted meanwhile makes nmcli stop at it with exit 10: the blocks printed stand, the
// first asked profile without one reads as unset, and the rest is asked again. Any other
// failure of a read makes the table fail (state()): from then on no profile is deleted through
// it, and what it would answer is not to be decided from.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
        // Each `-g SETTING connection show uuid UUID`; its standard error is read for the failure.
        RunMode settings = RunMode::QueryWithStderr;
        // The bytes of arguments (each counted with its terminator and its pointer) one batched
        // read may take; 0: what the system allows, less the environment.
        std::size_t batch_bytes = 0;
    };

    // Lists the profiles. A listing that fails (nmcli cannot be started, or exits non-zero, as it
    // does with NetworkManager stopped) is an error whose message is the text to show: the
    // system's description, or nmcli's own complaint. Never read as a host without profiles.
    static Result<HostProfiles> take(const Context& ctx, Modes modes);
    static Result<HostProfiles> take(const Context& ctx) { return take(ctx, Modes{}); }
    // A table made from rows already listed (`nmcli -t -f NAME,UUID,TYPE,DEVICE`).
    static HostProfiles from_rows(const Context& ctx, Modes modes, std::vector<ListedProfile> rows);

    // The profiles as listed, minus those this command deleted, in listing order.
    const std::vector<ListedProfile>& all() const;
    // Every profile carrying exactly this name (no trimming, case counts).
    std::vector<ListedProfile> named(std::string_view name) const;
    std::optional<ListedProfile> with_uuid(std::string_view uuid) const;

    // A setting of a listed profile, read once: with those of every row through the batched read
    // when it is one the lookups use (the value as stored; empty is unset), else by itself
    // (`nmcli -g SETTING connection show uuid UUID`, trimmed and unescaped; "" or "--" is unset).
    // Absent when unset, and when it could not be read.
    std::optional<std::string> setting(const ListedProfile& profile, const std::string& key);
    // The same, with the error when it could not be read (that answer is not kept).
    Result<std::optional<std::string>> ask(const ListedProfile& profile, const std::string& key);
    // Reads now what the lookups use of every row that lacks it, so a command learns before it
    // decides anything whether the table can answer. The table's state afterwards.
    Status read_settings();
    // A failed read of settings (it cannot start, or exits other than 0 and 10) with nmcli's own
    // message; the failure stays for the rest of the command.
    Status state() const;
    // The command changed these profiles: their settings are read again when next needed.
    void modified(const ListedProfile& profile);
    void modified_named(std::string_view name);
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
    // The listed VLAN profiles whose vlan.parent names `parent` (by its interface only when
    // `by_interface`), in listing order.
    std::vector<ListedProfile> vlans_on(const ControllerRef& parent, bool by_interface);

    // `nmcli connection delete uuid UUID` in `mode`; on success the profile leaves the table. The
    // failure's text is "Failed to delete connection '<name>'", with ": " and the system's reason
    // when nmcli could not be started, or the table's failure when it has failed (nothing is run).
    Status remove(const ListedProfile& profile, RunMode mode = RunMode::Change);
    // Lists the host again (after an activation, or a step whose effects cannot be foreseen);
    // the settings asked so far are kept for the profiles still there. A failed listing is an
    // error as in `take`; the table is then left as it was.
    Status refresh();

private:
    HostProfiles(const Context& ctx, Modes modes) : ctx_(&ctx), modes_(modes) {}

    using Slots = std::vector<std::size_t>;  // rows, in listing order
    // The rows as listed, those deleted since included (`gone_`); `profiles_` is the live ones,
    // made again from them when asked after a deletion.
    void set_rows(std::vector<ListedProfile> rows);
    bool live(std::size_t slot) const { return !gone_[slot]; }
    std::optional<std::size_t> slot_of(std::string_view uuid) const;
    // The batched read: its fields, those a listed profile has of them, one chunk of UUIDs, and
    // the per-profile read of a chunk that did not read as blocks.
    static const std::string& batch_fields();
    const std::vector<std::string>& keys_of(const std::string& uuid) const;
    void read_chunk(std::vector<std::string> uuids);
    void read_one_by_one(const std::vector<std::string>& uuids);
    void read_failed(std::string message);
    // The indexes by interface and master (and by VLAN parent), made when first needed after a
    // listing or a change of settings; a deleted row is passed over where they are read.
    void index_links();
    void index_vlans();
    Slots live_in(const std::unordered_map<std::string, Slots>& index, const std::string& key) const;

    const Context* ctx_;
    Modes modes_;
    std::vector<ListedProfile> rows_;
    std::vector<bool> gone_;
    mutable std::vector<ListedProfile> profiles_;
    mutable bool profiles_stale_ = false;
    std::unordered_map<std::string, std::size_t> by_uuid_;
    std::unordered_map<std::string, Slots> by_name_;
    std::unordered_map<std::string, Slots> by_interface_, by_master_, by_parent_;
    bool links_indexed_ = false, vlans_indexed_ = false;
    // UUID -> setting -> value as answered.
    std::unordered_map<std::string, std::map<std::string, std::optional<std::string>>> settings_;
    std::optional<std::string> failure_;
};

// Which master already holds an interface: the master of the first ethernet profile active on
// it that has one, as stored (an interface name or a profile's UUID).
std::optional<std::string> find_enslaved_profile(HostProfiles& host, const std::string& ifname);

// The rows of a NAME,UUID,TYPE,DEVICE listing; a row without a UUID is left out.
std::vector<ListedProfile> listed_profiles(const std::vector<std::vector<std::string>>& records);

}  // namespace qm
