// A stand-in for NetworkManager's profiles behind the fake runner: it answers the listings, the
// settings asked by name or by UUID, the existence probes and the deletions the way nmcli does,
// and forgets a profile once it is deleted. Rules set on the runner still win over it.
//
// It can be stopped, as NetworkManager can: then every nmcli call exits 8 with nothing on standard
// output and "Error: NetworkManager is not running." on standard error, as nmcli 1.42 does.
// `stop_at_listing` stops it as the n-th profile listing of the run is asked (counted from 1).
//
//     FakeHost host;
//     FakeNm nm(host.runner);
//     nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .device = "vswitch1", .interface = "vswitch1"});
//     nm.add({.name = "Lab Uplink", .uuid = "u-up", .type = "802-3-ethernet", .device = "eth2",
//             .interface = "eth2", .master = "u-lab", .slave_type = "bridge"});
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_host.hpp"

namespace qm::test {

// The fields of the profile table's one read of every row's settings, and that read's vector.
inline const std::string kBatchFields =
    "connection.uuid,connection.master,connection.autoconnect,connection.interface-name,vlan.parent,vlan.id";
inline std::vector<std::string> batched_read(const std::vector<std::string>& uuids) {
    std::vector<std::string> argv{"nmcli", "-t", "-f", kBatchFields, "connection", "show"};
    for (const auto& uuid : uuids) {
        argv.push_back("uuid");
        argv.push_back(uuid);
    }
    return argv;
}

struct NmProfile {
    std::string name;
    std::string uuid;
    std::string type = "802-3-ethernet";
    std::string device;     // empty when not active
    std::string interface;  // connection.interface-name
    std::string master;     // connection.master as stored
    std::string slave_type;
    bool in_memory = false;  // its file is under /run/NetworkManager
    std::map<std::string, std::string> settings;  // any other setting, e.g. "vlan.parent"
};

class FakeNm {
public:
    explicit FakeNm(FakeRunner& runner) {
        runner.model = [this](const std::vector<std::string>& argv) { return answer(argv); };
    }
    FakeNm(const FakeNm&) = delete;
    FakeNm& operator=(const FakeNm&) = delete;

    NmProfile& add(NmProfile p) {
        if (p.interface.empty()) p.interface = p.device;
        profiles.push_back(std::move(p));
        return profiles.back();
    }
    bool has(const std::string& uuid) const {
        return std::any_of(profiles.begin(), profiles.end(), [&](const NmProfile& p) { return p.uuid == uuid; });
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (const auto& p : profiles) v.push_back(p.name);
        return v;
    }

    std::vector<NmProfile> profiles;
    std::vector<std::string> deleted;  // names of the deleted profiles, in order
    bool stopped = false;
    std::optional<int> stop_at_listing;
    int listings = 0;  // profile listings asked so far

    static Answer not_running() {
        Answer a = Answer::exit(8);
        a.err = "Error: NetworkManager is not running.\n";
        return a;
    }

    std::optional<Answer> answer(const std::vector<std::string>& argv) {
        if (argv.empty() || argv[0] != "nmcli") return std::nullopt;
        std::vector<std::string> a(argv.begin() + 1, argv.end());
        if (auto batched = batched_read(a)) return batched;
        // -t -f FIELDS connection show | -g FIELDS connection show
        const bool terse_listing =
            a.size() == 5 && a[0] == "-t" && a[1] == "-f" && a[3] == "connection" && a[4] == "show";
        const bool values_listing = a.size() == 4 && a[0] == "-g" && a[2] == "connection" && a[3] == "show";
        if (terse_listing || values_listing) {
            ++listings;
            if (stop_at_listing && listings == *stop_at_listing) stopped = true;
        }
        if (stopped) return not_running();
        if (terse_listing) return listing(a[2]);
        if (values_listing) return listing(a[1]);
        if (a.size() >= 5 && a[0] == "-g" && a[2] == "connection" && a[3] == "show") {
            auto found = select(std::vector<std::string>(a.begin() + 4, a.end()));
            if (!found) return std::nullopt;
            if (found->empty()) return missing_profile();
            std::string out;
            for (std::size_t i = 0; i < found->size(); ++i) {
                if (i > 0) out += "\n";
                for (const auto& key : split(a[1])) out += escape(value(profiles[(*found)[i]], key)) + "\n";
            }
            return Answer::ok(out);
        }
        if (a.size() >= 3 && a[0] == "connection" && (a[1] == "show" || a[1] == "delete")) {
            auto found = select(std::vector<std::string>(a.begin() + 2, a.end()));
            if (!found) return std::nullopt;
            if (found->empty()) return missing_profile();
            if (a[1] == "delete") {
                // In place: a benchmark's host holds thousands of profiles.
                for (std::size_t i : *found) deleted.push_back(profiles[i].name);
                std::size_t kept = 0;
                for (std::size_t i = 0; i < profiles.size(); ++i) {
                    if (std::find(found->begin(), found->end(), i) != found->end()) continue;
                    if (kept != i) profiles[kept] = std::move(profiles[i]);
                    ++kept;
                }
                profiles.erase(profiles.begin() + static_cast<std::ptrdiff_t>(kept), profiles.end());
            }
            return Answer::ok();
        }
        if (a == std::vector<std::string>{"device", "status"}) {
            std::string out = "DEVICE  TYPE  STATE  CONNECTION\n";
            for (const auto& p : profiles)
                if (!p.device.empty()) out += p.device + "  " + p.type + "  connected  " + p.name + "\n";
            return Answer::ok(out);
        }
        if (a == std::vector<std::string>{"-t", "-f", "DEVICE,TYPE", "device", "status"}) {
            std::string out;
            for (const auto& p : profiles)
                if (!p.device.empty()) out += p.device + ":" + p.type + "\n";
            return Answer::ok(out);
        }
        return std::nullopt;
    }

private:
    // `-t -f FIELDS connection show uuid A uuid B ...` as nmcli 1.42 answers it: a block per
    // profile, in the order asked, a line per field it has ("FIELD:" and the value, nothing
    // escaped) and a blank line between blocks; at a UUID that is not there it stops, exit 10.
    std::optional<Answer> batched_read(const std::vector<std::string>& a) const {
        if (a.size() < 7 || a[0] != "-t" || a[1] != "-f" || a[3] != "connection" || a[4] != "show" ||
            (a.size() - 5) % 2 != 0)
            return std::nullopt;
        for (std::size_t i = 5; i < a.size(); i += 2)
            if (a[i] != "uuid") return std::nullopt;
        std::map<std::string, std::size_t> by_uuid;
        for (std::size_t i = 0; i < profiles.size(); ++i) by_uuid.emplace(profiles[i].uuid, i);
        std::string out;
        for (std::size_t i = 6; i < a.size(); i += 2) {
            auto found = by_uuid.find(a[i]);
            if (found == by_uuid.end()) {
                Answer stopped = Answer::exit(10, out);
                stopped.err = "Error: " + a[i] + " - no such connection profile.\n";
                return stopped;
            }
            if (i > 6) out += "\n";
            const NmProfile& p = profiles[found->second];
            for (const auto& key : split(a[2]))
                if (has_setting(p, key)) out += key + ":" + value(p, key) + "\n";
        }
        return Answer::ok(out);
    }
    // nmcli prints no line for a setting the profile's type does not have.
    static bool has_setting(const NmProfile& p, const std::string& key) {
        return !key.starts_with("vlan.") || p.type == "vlan";
    }
    static std::vector<std::string> split(const std::string& fields) {
        std::vector<std::string> out(1);
        for (char c : fields) {
            if (c == ',')
                out.emplace_back();
            else
                out.back() += c;
        }
        return out;
    }
    static std::string escape(const std::string& v) {
        std::string out;
        for (char c : v) {
            if (c == ':' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    }
    static Answer missing_profile() {
        Answer a = Answer::exit(10);
        a.err = "Error: no such connection profile.\n";
        return a;
    }
    std::string value(const NmProfile& p, const std::string& key) const {
        if (key == "NAME" || key == "connection.id") return p.name;
        if (key == "UUID" || key == "connection.uuid") return p.uuid;
        if (key == "TYPE" || key == "connection.type") return p.type;
        if (key == "DEVICE") return p.device;
        if (key == "STATE" || key == "GENERAL.STATE") return p.device.empty() ? "" : "activated";
        if (key == "FILENAME")
            return (p.in_memory ? "/run/NetworkManager/system-connections/" : "/etc/NetworkManager/system-connections/") +
                   p.name + ".nmconnection";
        if (key == "connection.interface-name") return p.interface;
        if (key == "connection.master") return p.master;
        if (key == "connection.slave-type") return p.slave_type;
        auto found = p.settings.find(key);
        return found == p.settings.end() ? "" : found->second;
    }
    Answer listing(const std::string& fields) const {
        std::string out;
        for (const auto& p : profiles) {
            std::string line;
            bool first = true;
            for (const auto& key : split(fields)) {
                if (!first) line += ":";
                first = false;
                line += escape(value(p, key));
            }
            out += line + "\n";
        }
        return Answer::ok(out);
    }
    // The profiles a selector names: "uuid U", "id NAME" or NAME. Nothing when the words are not
    // one selector.
    std::optional<std::vector<std::size_t>> select(const std::vector<std::string>& words) const {
        std::vector<std::size_t> found;
        if (words.size() == 2 && words[0] == "uuid") {
            for (std::size_t i = 0; i < profiles.size(); ++i)
                if (profiles[i].uuid == words[1]) found.push_back(i);
            return found;
        }
        std::string name;
        if (words.size() == 2 && words[0] == "id")
            name = words[1];
        else if (words.size() == 1)
            name = words[0];
        else
            return std::nullopt;
        for (std::size_t i = 0; i < profiles.size(); ++i)
            if (profiles[i].name == name || profiles[i].uuid == name) found.push_back(i);
        return found;
    }
};

}  // namespace qm::test
