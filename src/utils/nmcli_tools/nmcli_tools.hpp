// The NetworkManager toolkit: every profile and device operation the commands use, and the only
// place that builds an nmcli argument vector. Each operation runs nmcli once (probes, searches and
// the bond removal run it a few times) and prints nothing of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/context.hpp"

namespace qm {

// --- nmcli's terse output (`-t`, and `-g` with several fields) ---

// One line of a terse listing cut into its fields, in the order of the listing's columns.
using TerseRecord = std::vector<std::string>;

// Cuts a terse line into its values at each ':' that separates. nmcli writes a ':' inside a
// value as "\:" and a '\' as "\\" (even when the listing has one column); those are undone
// here, so a name holding a ':' is one field and compares with the name itself. Any other
// backslash stays.
std::vector<std::string> split_terse(std::string_view line);
// One value as nmcli's terse and "-g" output escapes it, unescaped: "\:" is ':' and "\\" is '\'
// ("52\:54\:00\:5E\:00\:01" is 52:54:00:5E:00:01). Any other backslash stays.
std::string unescape_terse(std::string_view value);
// The lines of a terse listing (split_lines), each cut by split_terse; an empty text gives none.
std::vector<TerseRecord> terse_records(std::string_view listing);

// How a profile is named to `nmcli connection show|up|down|delete|modify`: the name alone, or
// after the keyword "id" when it begins with "-" or is one of nmcli's own words there ("id",
// "uuid", "path", "apath", "filename", "ifname", "help" and its abbreviations "h" to "hel").
// There nmcli reads such a word as an option or keyword ("connection up --help" and
// "connection up help" print help and exit 0); after "id" it takes it literally. A UUID is none
// of these, so "id" loses nothing. Every such vector is built with these.
std::vector<std::string> profile_selector(const std::string& name);
// "nmcli", `words`, the profile as profile_selector names it, then `rest`.
std::vector<std::string> nmcli_profile_argv(std::vector<std::string> words, const std::string& profile,
                                            const std::vector<std::string>& rest = {});

// The argument vectors of the operations on one profile, for callers that run them their own
// way (run mode, what they make of the outcome). The profile is named by profile_selector.
std::vector<std::string> connection_up_argv(const std::string& profile);
std::vector<std::string> connection_down_argv(const std::string& profile);
std::vector<std::string> connection_delete_argv(const std::string& profile);
// "nmcli", `words`, nmcli's selector word "uuid" and the UUID, then `rest`: one profile for
// certain, where a name may be carried by several.
std::vector<std::string> nmcli_uuid_argv(std::vector<std::string> words, const std::string& uuid,
                                         const std::vector<std::string>& rest = {});
// "connection delete uuid UUID", "connection up uuid UUID", "connection down uuid UUID".
std::vector<std::string> connection_delete_uuid_argv(const std::string& uuid);
std::vector<std::string> connection_up_uuid_argv(const std::string& uuid);
std::vector<std::string> connection_down_uuid_argv(const std::string& uuid);
// "connection modify PROFILE settings…"; `verb` may be nmcli's short form "mod".
std::vector<std::string> connection_modify_argv(const std::string& profile, const std::vector<std::string>& settings,
                                                std::string_view verb = "modify");
// "connection add settings…" (type, names and settings, in the caller's order); `object` may
// be nmcli's short form "con".
std::vector<std::string> connection_add_argv(const std::vector<std::string>& settings,
                                             std::string_view object = "connection");

// Profile operations (change runs unless noted).
Status add_connection(const Context& ctx, const std::string& conn_type, const std::string& con_name,
                      const std::string& ifname, const std::vector<std::string>& extra = {});
Status delete_connection(const Context& ctx, const std::string& name);
Status up_connection(const Context& ctx, const std::string& name);
Status modify_connection(const Context& ctx, const std::string& name, const std::string& property,
                         const std::string& value);
// Several properties in one `nmcli connection modify`, for those nmcli only takes together.
Status modify_connection_settings(const Context& ctx, const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& settings);
Status set_autoconnect_priority(const Context& ctx, const std::string& con_name, std::uint32_t priority);
// `extra`: further setting and value words, after the parent and the id.
Status create_vlan_connection(const Context& ctx, const std::string& con_name, const std::string& ifname,
                              const std::string& parent, std::uint16_t vlan_id,
                              const std::vector<std::string>& extra = {});
// `nmcli connection show NAME` started and exited 0 (by default a change run: no output kept).
bool connection_exists(const Context& ctx, const std::string& name, RunMode mode = RunMode::Change);
// Whether a profile carries exactly this name, asked of nmcli by the name itself (`nmcli -g
// connection.uuid connection show id NAME`, a query): for a name the listing cannot show whole,
// such as one holding a line feed, which nmcli prints as it stands. True on exit 0, false on exit
// 10 (no such profile); absent when nmcli cannot be started or says anything else.
std::optional<bool> profile_named_exists(const Context& ctx, const std::string& name);
// Strict queries: the whole standard output, unchanged.
Result<std::string> get_connection_info(const Context& ctx, const std::string& name);
Result<std::string> get_all_connections(const Context& ctx);
Result<std::string> get_all_devices(const Context& ctx);
// The names of the profiles that live only in NetworkManager's memory (their file is under
// /run/NetworkManager/), such as the ones it makes up for devices it did not create; a name that
// a stored profile also carries is not among them. Empty when nmcli cannot say.
std::set<std::string> in_memory_profile_names(const Context& ctx);
// Lenient query: trimmed output, absent when empty or when nmcli cannot start ("--" is kept).
std::optional<std::string> get_connection_master(const Context& ctx, const std::string& name);

// --- Settings of one profile: `nmcli -g SETTINGS connection show PROFILE` ---

// How the answer is read. nmcli's exit status is not looked at unless asked.
struct SettingRead {
    RunMode mode = RunMode::Query;
    // Output that is not valid UTF-8 reads as empty (otherwise invalid sequences are replaced).
    bool valid_utf8_only = false;
    // A run that exits other than 0 reads as empty.
    bool success_only = false;
};
// The answer for one or more settings (comma-separated; nmcli prints one line each), with
// nmcli's escapes undone ("\:" is ':', "\\" is '\'; unescape_terse).
// An error only when nmcli cannot be started.
Expected<std::string, OsError> read_profile_settings(const Context& ctx, const std::string& profile,
                                                     const std::string& settings, SettingRead how = {});
// One setting, trimmed; an unset one reads as nmcli printed it (empty, or "--").
Expected<std::string, OsError> read_profile_setting_text(const Context& ctx, const std::string& profile,
                                                         const std::string& setting, SettingRead how = {});
// One setting, trimmed; absent when unset (empty or "--").
Expected<std::optional<std::string>, OsError> read_profile_setting(const Context& ctx, const std::string& profile,
                                                                   const std::string& setting, SettingRead how = {});

// The same for the one profile of a UUID: `nmcli -g SETTING connection show uuid UUID`.
Expected<std::optional<std::string>, OsError> read_uuid_setting(const Context& ctx, const std::string& uuid,
                                                                const std::string& setting, SettingRead how = {});

// The same, where a failed read must not pass for an unset setting: an error also when nmcli
// exits other than 0 and 10 (NetworkManager stopped, say), with what nmcli said when `mode`
// captures it. Exit 10 (the profile has gone since it was listed) reads as unset.
Result<std::optional<std::string>> read_uuid_setting_checked(const Context& ctx, const std::string& uuid,
                                                             const std::string& setting, RunMode mode);

// --- The profile listing: `nmcli -t -f FIELDS connection show` ---

// How the listing's output is decoded.
enum class ListingText {
    Lossy,        // invalid UTF-8 replaced
    ValidLines,   // a line that is not valid UTF-8 is left out
    ValidOrNone,  // output that is not valid UTF-8 as a whole gives no records
};
// One record per line, fields as named. An error only when nmcli cannot be started; the exit
// status is not looked at.
Expected<std::vector<TerseRecord>, OsError> list_profiles(const Context& ctx, const std::string& fields,
                                                          RunMode mode = RunMode::Query,
                                                          ListingText text = ListingText::Lossy);
// The records of a listing's standard output, decoded as `text` says.
std::vector<TerseRecord> listing_records(std::string_view out, ListingText text);
// "nmcli -t -f FIELDS connection show".
std::vector<std::string> profile_listing_argv(const std::string& fields);
// A listing that must not be mistaken for a host without profiles: nmcli that cannot be started
// or that exits non-zero (NetworkManager stopped: 8; no system bus: 1; either prints nothing on
// standard output) is a failure. Its text is the system's description, or nmcli's own message
// from its standard error ("Error: NetworkManager is not running."). Run with standard error
// captured; otherwise read as `list_profiles` with ListingText::Lossy.
Result<std::vector<TerseRecord>> list_profiles_checked(const Context& ctx, const std::string& fields);
// The same for a listing already run with standard error captured.
Result<std::vector<TerseRecord>> checked_listing(const RunResult& run);
// The same listing as `nmcli -g FIELDS connection show` gives it (decoded with replacement).
Expected<std::vector<TerseRecord>, OsError> list_profile_values(const Context& ctx, const std::string& fields,
                                                                RunMode mode);
// get_all_connections (NAME,DEVICE,TYPE,STATE, exit status and UTF-8 checked), one record per line.
Result<std::vector<TerseRecord>> get_all_connection_records(const Context& ctx);

// Name resolution probes: never an error, failures fold into false or absent.
bool device_exists(const Context& ctx, const std::string& name);
bool device_exists_lines(const Context& ctx, const std::string& name);
std::optional<std::string> resolve_vswitch_device(const Context& ctx, const std::string& name);
// The interface of the first bridge profile of that name that has one (its profiles asked by
// UUID when another profile carries the name too), else the name when a bridge device has it.
std::optional<std::string> resolve_bridge_device(const Context& ctx, const std::string& name);
std::optional<std::string> find_available_bond_name(const Context& ctx);

// A bridge profile of the table, whatever its name, is bound to the device: active on it, or not
// active with the device as its connection.interface-name. A device number to which no bridge
// profile is bound is new: no record a bridge there left belongs to a bridge made on it now.
class HostProfiles;
bool bridge_profile_bound(HostProfiles& host, const std::string& device);

// What to name in `nmcli connection show|modify|up|down` for a bridge or bond device. A step
// that holds only the device name cannot pass it as a profile: the profile is often named
// otherwise ("Management Network" on vswitch0). The answer, in this order:
//  1. the device name, when a bridge or bond profile of exactly that name exists and is not active
//     on another device; except when that profile lives only in memory (its file is under
//     /run/NetworkManager, as for the profile NetworkManager makes up for a bridge it finds
//     already configured, e.g. after its restart) and another bridge or bond profile bound to the
//     device is stored on disk: then the UUID of that one;
//  2. the UUID of the first bridge or bond profile bound to the device, active or not (an inactive
//     profile shows no DEVICE, so its connection.interface-name is asked);
//  3. the device name, so the step fails with nmcli's own answer.
// A profile of another type named like the device does not count.
std::string profile_for_device(const Context& ctx, const std::string& device);
// The same from a listing the command already holds.
std::string profile_for_device(const Context& ctx, HostProfiles& host, const std::string& device);

// Entries of /sys/class/net with a device link, ordered by PCI address (stable).
std::vector<std::string> physical_interfaces_pci_order(const Context& ctx);

}  // namespace qm
