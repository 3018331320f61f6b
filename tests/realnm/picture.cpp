// Pictures of the whole test host and their comparison (see HostPicture in realnm.hpp).

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "realnm/realnm.hpp"
#include "utils/json_value.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/text.hpp"

namespace qm::realnm {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Quoted for a difference line, so that an empty value and spaces show.
std::string q(const std::string& s) { return "'" + s + "'"; }

// A device state in which NetworkManager is still adding a device to its controller or taking it
// away. A device waiting for an address (DHCP) has its ports and controller already.
bool unsettled(const std::string& state) {
    // Any state beginning with "connecting" counts as unsettled unless it names one of the two IP
    // stages. So "connecting (prepare)" is unsettled, while "connecting (getting IP
    // configuration)" is settled. "deactivating" is always unsettled, and every other state is
    // settled.
    if (state == "deactivating") return true;
    if (state.rfind("connecting", 0) != 0) return false;
    return state.find("getting IP configuration") == std::string::npos &&
           state.find("checking IP connectivity") == std::string::npos;
}

// The links of `ip -d -j link show`, sorted by name.
std::vector<LinkFacts> parse_links(const std::string& json) {
    // On output that is not a JSON array, this records a non-fatal test failure and returns no
    // links. A comparison against such a picture then reports each earlier link as vanished.
    std::vector<LinkFacts> out;
    auto doc = qm::parse_json(json);
    if (!doc || !doc->is_array()) {
        ADD_FAILURE() << "cannot read the output of ip -d -j link show: " << json;
        return out;
    }
    for (const auto& item : doc->items) {
        LinkFacts l;
        if (auto* v = item.find("ifname"); v && v->is_string()) l.name = v->text;
        if (auto* v = item.find("master"); v && v->is_string()) l.master = v->text;
        if (auto* info = item.find("linkinfo"); info && info->is_object())
            if (auto* kind = info->find("info_kind"); kind && kind->is_string()) l.kind = kind->text;
        // up is true when any flag is exactly "UP". A link with no ifname, master or info_kind
        // keeps empty strings there.
        if (auto* flags = item.find("flags"); flags && flags->is_array())
            for (const auto& f : flags->items) l.up = l.up || (f.is_string() && f.text == "UP");
        out.push_back(std::move(l));
    }
    // Sorting by name gives two pictures of the same host the same printed order.
    std::sort(out.begin(), out.end(), [](const LinkFacts& a, const LinkFacts& b) { return a.name < b.name; });
    return out;
}

// The listing and then each profile's settings, asked in one `connection show` by UUID. False
// when a profile went away in between (the caller asks again).
bool read_profiles(RealNm& nm, std::vector<ProfileFacts>& out) {
    // Cleared first so that a retry by picture() starts from nothing rather than adding to a
    // half-read list.
    out.clear();
    auto listing = nm.nmcli_result({"-t", "-f", "NAME,UUID,TYPE,DEVICE,FILENAME", "connection", "show"});
    if (listing.status != 0) return false;
    for (const auto& line : qm::split_lines(listing.out)) {
        auto f = qm::split_terse(line);
        // Lines that do not split into exactly the five asked columns are skipped rather than
        // guessed at.
        if (f.size() != 5) continue;
        ProfileFacts p;
        p.name = f[0];
        p.uuid = f[1];
        p.type = f[2];
        p.device = f[3];
        // A profile counts as in memory when its file lies under /run/NetworkManager/; any other
        // FILENAME, empty included, counts as stored.
        p.in_memory = f[4].rfind("/run/NetworkManager/", 0) == 0;
        out.push_back(std::move(p));
    }
    // With no profiles there is no UUID to ask for, so the second call is skipped.
    if (out.empty()) return true;
    Args show{"-t", "-f",
              "connection.uuid,connection.interface-name,connection.master,connection.slave-type,"
              "connection.autoconnect",
              "connection", "show"};
    // Every profile is named as "uuid <UUID>" in one call, so one nmcli run covers the whole list.
    // If any of them went away since the listing, that run fails and the caller reads both again.
    for (const auto& p : out) {
        show.push_back("uuid");
        show.push_back(p.uuid);
    }
    auto settings = nm.nmcli_result(show);
    if (settings.status != 0) return false;
    ProfileFacts* current = nullptr;
    // Each profile's block starts with its connection.uuid line, which picks the entry the
    // following keys belong to. Keys before a known UUID, or after an unknown one, are dropped.
    for (const auto& line : qm::split_lines(settings.out)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Only the first ':' divides key from value, so a value that holds colons stays whole
        // before it is unescaped.
        const std::string key = line.substr(0, colon), value = qm::unescape_terse(line.substr(colon + 1));
        if (key == "connection.uuid") {
            current = nullptr;
            for (auto& p : out)
                if (p.uuid == value) current = &p;
            continue;
        }
        if (!current) continue;
        if (key == "connection.interface-name") current->interface = value;
        if (key == "connection.master") current->master = value;
        if (key == "connection.slave-type") current->slave_type = value;
        if (key == "connection.autoconnect") current->autoconnect = value;
    }
    // A master given as a profile's UUID is shown as that profile's name.
    for (auto& p : out)
        for (const auto& m : out)
            if (!p.master.empty() && p.master == m.uuid) {
                p.master = m.name + " (uuid)";
                break;
            }
    return true;
}

std::string describe(const ProfileFacts& p) {
    // For example: 'Lab' (stored, uuid U): bridge, interface 'vswitch1', master 'Hub' (bridge),
    // autoconnect yes, on 'vswitch1'. The slave type shows only together with a master.
    std::string s = q(p.name) + (p.in_memory ? " (in memory" : " (stored") + ", uuid " + p.uuid + "): " + p.type;
    if (!p.interface.empty()) s += ", interface " + q(p.interface);
    if (!p.master.empty()) s += ", master " + q(p.master) + " (" + p.slave_type + ")";
    s += ", autoconnect " + p.autoconnect;
    s += p.device.empty() ? ", not active" : ", on " + q(p.device);
    return s;
}

std::string describe(const LinkFacts& l) {
    std::string s = q(l.name) + ": " + (l.kind.empty() ? std::string("no kind") : l.kind);
    if (!l.master.empty()) s += ", master " + q(l.master);
    return s + (l.up ? ", up" : ", down");
}

// whole_host adds two checks to the bystander comparison: the device of stored profiles, and the
// up/down state of links.
std::vector<std::string> compare(const HostPicture& before, const HostPicture& after, const Allowances& allowed,
                                 bool whole_host) {
    std::vector<std::string> out;
    // A difference is allowed when either side's name is listed, or when the optional predicate
    // accepts it. The predicate gets nullptr for the missing side of a vanished or appeared
    // profile.
    auto profile_allowed = [&](const ProfileFacts* b, const ProfileFacts* a) {
        if ((b && contains(allowed.changed_profiles, b->name)) || (a && contains(allowed.changed_profiles, a->name)))
            return true;
        return allowed.profile_may_differ && allowed.profile_may_differ(b, a);
    };
    auto link_allowed = [&](const LinkFacts* b, const LinkFacts* a) {
        if ((b && contains(allowed.changed_links, b->name)) || (a && contains(allowed.changed_links, a->name)))
            return true;
        return allowed.link_may_differ && allowed.link_may_differ(b, a);
    };

    // Pairs of profiles: by UUID; then those held in memory by name and device; then the stored
    // ones that may have been made again by name, type and interface.
    const auto& bp = before.profiles;
    const auto& ap = after.profiles;
    // partner[i] is the index in `after` paired with before-profile i, or -1. taken keeps each
    // after-profile in at most one pair.
    std::vector<int> partner(bp.size(), -1);
    std::vector<bool> taken(ap.size(), false);
    // Each pass looks only at before-profiles still unpaired and takes the first free match, so
    // the order of the three calls below decides the pairing.
    auto pair_by = [&](auto&& eligible, auto&& same) {
        for (std::size_t i = 0; i < bp.size(); ++i) {
            if (partner[i] >= 0 || !eligible(bp[i])) continue;
            for (std::size_t j = 0; j < ap.size(); ++j)
                if (!taken[j] && same(bp[i], ap[j])) {
                    partner[i] = static_cast<int>(j);
                    taken[j] = true;
                    break;
                }
        }
    };
    pair_by([](const ProfileFacts&) { return true; },
            [](const ProfileFacts& b, const ProfileFacts& a) { return b.uuid == a.uuid; });
    // An in-memory profile whose UUID changed still pairs when its name and device are unchanged.
    pair_by([](const ProfileFacts& b) { return b.in_memory; },
            [](const ProfileFacts& b, const ProfileFacts& a) {
                return a.in_memory && a.name == b.name && a.device == b.device;
            });
    // A stored profile pairs without its UUID only when it is listed in recreated_profiles.
    // Otherwise a profile deleted and made again shows up as one vanished and one appeared.
    pair_by([&](const ProfileFacts& b) { return !b.in_memory && contains(allowed.recreated_profiles, b.name); },
            [](const ProfileFacts& b, const ProfileFacts& a) {
                return !a.in_memory && a.name == b.name && a.type == b.type && a.interface == b.interface;
            });

    for (std::size_t i = 0; i < bp.size(); ++i) {
        const ProfileFacts& b = bp[i];
        if (partner[i] < 0) {
            if (!profile_allowed(&b, nullptr)) out.push_back("profile vanished: " + describe(b));
            continue;
        }
        const ProfileFacts& a = ap[static_cast<std::size_t>(partner[i])];
        std::vector<std::string> changes;
        auto field = [&](const char* label, const std::string& was, const std::string& now) {
            if (was != now) changes.push_back(std::string(label) + " " + q(was) + " -> " + q(now));
        };
        field("name", b.name, a.name);
        field("master", b.master, a.master);
        // Two in-memory profiles are compared on name, master and device only. Their type,
        // interface, slave type and autoconnect are not read here.
        if (b.in_memory && a.in_memory) {
            field("device", b.device, a.device);
        } else {
            if (b.in_memory != a.in_memory)
                changes.push_back(std::string(b.in_memory ? "in memory -> stored" : "stored -> in memory"));
            field("type", b.type, a.type);
            field("interface", b.interface, a.interface);
            field("slave type", b.slave_type, a.slave_type);
            field("autoconnect", b.autoconnect, a.autoconnect);
            // Outside whole-host mode, which device a stored profile is active on is not a
            // difference.
            if (whole_host) field("device", b.device, a.device);
        }
        // Allowances are checked only once there is a change. This way an allowed profile with no
        // change costs nothing, and one with a change is silently accepted.
        if (changes.empty() || profile_allowed(&b, &a)) continue;
        // The after UUID is shown behind an arrow when the pair was made by name rather than UUID.
        std::string line = "profile changed: " + q(b.name) + (b.in_memory ? " (in memory" : " (stored") + ", uuid " +
                           b.uuid + (a.uuid != b.uuid ? " -> " + a.uuid : std::string()) + "):";
        for (std::size_t k = 0; k < changes.size(); ++k) line += (k ? "; " : " ") + changes[k];
        out.push_back(line);
    }
    for (std::size_t j = 0; j < ap.size(); ++j)
        if (!taken[j] && !profile_allowed(nullptr, &ap[j])) out.push_back("profile appeared: " + describe(ap[j]));

    // Links pair by name alone; a link deleted and made again under the same name is compared as
    // the same link.
    for (const auto& b : before.links) {
        const LinkFacts* a = after.link(b.name);
        if (!a) {
            if (!link_allowed(&b, nullptr)) out.push_back("link vanished: " + describe(b));
            continue;
        }
        std::vector<std::string> changes;
        if (b.kind != a->kind) changes.push_back("kind " + q(b.kind) + " -> " + q(a->kind));
        if (b.master != a->master) changes.push_back("master " + q(b.master) + " -> " + q(a->master));
        if (whole_host && b.up != a->up) changes.push_back(b.up ? "up -> down" : "down -> up");
        if (changes.empty() || link_allowed(&b, a)) continue;
        std::string line = "link changed: " + q(b.name) + ":";
        for (std::size_t k = 0; k < changes.size(); ++k) line += (k ? "; " : " ") + changes[k];
        out.push_back(line);
    }
    for (const auto& a : after.links)
        if (!before.link(a.name) && !link_allowed(nullptr, &a)) out.push_back("link appeared: " + describe(a));
    return out;
}

}  // namespace

const LinkFacts* HostPicture::link(const std::string& name) const {
    for (const auto& l : links)
        if (l.name == name) return &l;
    return nullptr;
}

std::vector<const ProfileFacts*> HostPicture::profiles_named(const std::string& name) const {
    std::vector<const ProfileFacts*> out;
    for (const auto& p : profiles)
        if (p.name == name) out.push_back(&p);
    return out;
}

std::ostream& operator<<(std::ostream& os, const LinkFacts& l) { return os << describe(l); }
std::ostream& operator<<(std::ostream& os, const ProfileFacts& p) { return os << describe(p); }

std::ostream& operator<<(std::ostream& os, const HostPicture& h) {
    os << "links:\n";
    for (const auto& l : h.links) os << "  " << l << "\n";
    os << "profiles:\n";
    for (const auto& p : h.profiles) os << "  " << p << "\n";
    return os;
}

// GoogleTest uses this to print a Changes value in a failed assertion. It lists each difference
// and then both pictures in full.
void PrintTo(const Changes& c, std::ostream* os) {
    if (c.empty()) {
        *os << "no differences";
        return;
    }
    *os << c.size() << " differences:\n";
    for (const auto& line : c) *os << "  " << line << "\n";
    *os << "--- before ---\n" << c.before << "--- after ---\n" << c.after;
}

std::vector<std::string> differences(const HostPicture& before, const HostPicture& after, const Allowances& allowed) {
    return compare(before, after, allowed, false);
}

std::vector<std::string> host_differences(const HostPicture& before, const HostPicture& after,
                                          const Allowances& allowed) {
    return compare(before, after, allowed, true);
}

// The wait for settled devices is bounded by `settle`, and its outcome is ignored. After a timeout
// the picture is taken anyway, and differences still in flight show in it.
HostPicture RealNm::picture(std::chrono::milliseconds settle) {
    (void)wait_for(
        [&] {
            auto states = nmcli_result({"-t", "-f", "DEVICE,STATE", "device", "status"});
            if (states.status != 0) return false;
            for (const auto& line : qm::split_lines(states.out)) {
                auto f = qm::split_terse(line);
                if (f.size() == 2 && unsettled(f[1])) return false;
            }
            return true;
        },
        settle);
    HostPicture h;
    bool read = false;
    // Up to five tries; each failed read is a profile that vanished between the listing and the
    // settings.
    for (int attempt = 0; attempt < 5 && !read; ++attempt) read = read_profiles(*this, h.profiles);
    if (!read) ADD_FAILURE() << "cannot read the profiles: they kept changing while being read";
    auto links = exec({"ip", "-d", "-j", "link", "show"});
    if (links.status != 0) ADD_FAILURE() << "ip -d -j link show => exit " << links.status << ": " << links.err;
    h.links = parse_links(links.out);
    return h;
}

namespace {

// Pictures the host until `compare` finds nothing against `before` in two pictures in a row, or
// `limit` passes.
Changes settled_changes(RealNm& nm, const HostPicture& before, std::chrono::milliseconds limit,
                        const std::function<std::vector<std::string>(const HostPicture&)>& compare) {
    // One deadline serves the whole loop. Each picture is given only the time still left as its
    // settle budget.
    const auto deadline = Clock::now() + limit;
    auto left = [&] {
        return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    };
    Changes out;
    out.before = before;
    for (;;) {
        out.after = nm.picture(left());
        // Changes is used as a vector of difference lines, and this replaces only those lines. The
        // before and after pictures stay for printing.
        static_cast<std::vector<std::string>&>(out) = compare(out.after);
        // An empty comparison is trusted only if a second picture 500 ms later is also empty. A
        // difference in that second picture sends the loop on.
        if (out.empty()) {
            // The same a moment later: nothing was still on its way.
            std::this_thread::sleep_for(milliseconds(500));
            out.after = nm.picture(left());
            static_cast<std::vector<std::string>&>(out) = compare(out.after);
            if (out.empty()) return out;
        }
        // At the deadline the last differences are returned with the picture that produced them.
        if (left() == milliseconds(0)) return out;
        std::this_thread::sleep_for(milliseconds(300));
    }
}

}  // namespace

// This compares without whole-host checks, so link up/down state and the devices of stored
// profiles are ignored. host_changed below includes them.
Changes RealNm::bystanders_changed(const HostPicture& before, const Allowances& allowed,
                                   std::chrono::milliseconds limit) {
    return settled_changes(*this, before, limit,
                           [&](const HostPicture& now) { return differences(before, now, allowed); });
}

Changes RealNm::host_changed(const HostPicture& before, const Allowances& allowed, std::chrono::milliseconds limit) {
    return settled_changes(*this, before, limit,
                           [&](const HostPicture& now) { return host_differences(before, now, allowed); });
}

}  // namespace qm::realnm
