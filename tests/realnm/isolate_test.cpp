// `vswitch quarantine` (and so `vswitch isolate`) against a real NetworkManager and kernel: a
// bridge named by its profile, joined to a master, is cut from its join, and nothing else of
// the host moves; a name that is no bridge is reported and changes nothing.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/realnm.hpp"

namespace {

using testing::IsEmpty;

constexpr const char* kJoins = "/var/lib/quillmar/bridge_connections.json";

class Isolate : public realnm::RealNmTest {
protected:
    void create(const std::string& name) {
        run_ok({"vswitch", "create", "--name", name, "--uplink", "none"});
        ASSERT_TRUE(nm.wait_for([&] { return nm.active(name); })) << name << nm.diagnostics();
    }

    // Every link with its master ("" for none), from the kernel.
    std::map<std::string, std::string> links() {
        std::map<std::string, std::string> out;
        std::istringstream listing(nm.ip({"-o", "link", "show"}));
        for (std::string line; std::getline(listing, line);) {
            // "7: vvs2_vs1@vvs1_vs2: <...> mtu 1500 ... master vswitch2 state UP ..."
            const auto colon = line.find(": ");
            if (colon == std::string::npos) continue;
            std::string name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
            name = name.substr(0, name.find('@'));
            std::string master;
            if (auto at = line.find(" master "); at != std::string::npos) {
                master = line.substr(at + 8);
                master = master.substr(0, master.find(' '));
            }
            out[name] = master;
        }
        return out;
    }
    // Every profile by UUID, with its name, type, device, master and autoconnect.
    std::map<std::string, std::string> profiles() {
        std::map<std::string, std::string> out;
        for (const auto& p : nm.profiles())
            out[p.uuid] = p.name + " | " + p.type + " | " + p.device + " | " +
                          nm.field(p.uuid, "connection.master").value_or("?") + " | " +
                          nm.field(p.uuid, "connection.autoconnect").value_or("?");
        return out;
    }
    // What NetworkManager shows for a join's end is its own generated profile, gone with the end.
    static void drop_ends(std::map<std::string, std::string>& profiles, const std::vector<std::string>& ends) {
        std::erase_if(profiles, [&](const auto& entry) {
            for (const auto& end : ends)
                if (entry.second.rfind(end + " | ", 0) == 0) return true;
            return false;
        });
    }
};

TEST_F(Isolate, QuarantineByProfileNameCutsTheJoinOfAJoinedBridgeAndNothingElse) {
    create("Lab");      // vswitch1, the master
    create("Storage");  // vswitch2, joined to Lab
    create("Edge");     // vswitch3, joined to Lab too: a bystander
    run_ok({"vswitch", "connect", "--bridge", "Storage", "--to", "Lab"});
    run_ok({"vswitch", "connect", "--bridge", "Edge", "--to", "Lab"});
    ASSERT_TRUE(nm.wait_for([&] {
        return nm.link_master("vvs2_vs1") == "vswitch2" && nm.link_master("vvs1_vs2") == "vswitch1" &&
               nm.link_master("vvs3_vs1") == "vswitch3" && nm.link_master("vvs1_vs3") == "vswitch1";
    })) << nm.diagnostics();
    const auto links_before = links();
    const auto profiles_before = profiles();
    const auto joins_before = nm.read(kJoins);
    const auto ledger_before = nm.ledger();
    EXPECT_EQ(ledger_before, realnm::ledger_json({"Lab", "Storage", "Edge"}, {},
                                                 {"vvs2_vs1", "vvs1_vs2", "vvs3_vs1", "vvs1_vs3"}));

    // A name that is no bridge: said on standard error, and nothing changes.
    auto unknown = nm.run_quillmar({"vswitch", "quarantine", "--bridge", "Nowhere"});
    EXPECT_EQ(unknown.status, 0) << unknown;
    EXPECT_EQ(unknown.out, "[+] Quarantining bridge 'Nowhere'\n[+] Isolating bridge 'Nowhere'\n") << unknown;
    EXPECT_EQ(unknown.err, "[-] Bridge 'Nowhere' not found\n") << unknown;
    EXPECT_THAT(unknown.argvs_of("ip"), IsEmpty()) << unknown;
    EXPECT_THAT(unknown.refusals(), IsEmpty()) << unknown;
    EXPECT_EQ(nm.read(kJoins), joins_before);
    EXPECT_EQ(nm.ledger(), ledger_before);
    EXPECT_EQ(links(), links_before);
    EXPECT_EQ(profiles(), profiles_before);

    auto r = run_ok({"vswitch", "quarantine", "--bridge", "Storage"});
    EXPECT_EQ(r.out,
              "[+] Quarantining bridge 'Storage'\n"
              "[+] Isolating bridge 'Storage'\n"
              "[+] Disconnecting bridge 'vswitch2' from master 'vswitch1'\n"
              "[+] Successfully disconnected bridge 'vswitch2' from master 'vswitch1'\n"
              "[+] Bridge 'Storage' is now isolated\n"
              "[+] Bridge 'Storage' is now quarantined\n")
        << r;
    EXPECT_EQ(r.argvs_of("ip"), (std::vector<realnm::Args>{{"ip", "link", "delete", "vvs2_vs1"}}));
    // Refused: only the deletes of the profiles a restored join would have.
    EXPECT_THAT(r.refusals_except({realnm::kAbsentProfile}), IsEmpty()) << r;
    EXPECT_THAT(r.device_as_profile(), IsEmpty()) << r;
    ASSERT_TRUE(nm.wait_for([&] { return !nm.link_exists("vvs2_vs1") && !nm.link_exists("vvs1_vs2"); }))
        << nm.diagnostics();
    EXPECT_EQ(nm.read(kJoins), "{\n  \"vswitch1\": [\n    \"vswitch3\"\n  ]\n}");
    EXPECT_EQ(nm.ledger(), realnm::ledger_json({"Lab", "Storage", "Edge"}, {}, {"vvs3_vs1", "vvs1_vs3"}));

    // Everything else as it was: the bystander join, every bridge and its profile.
    auto links_expected = links_before;
    links_expected.erase("vvs2_vs1");
    links_expected.erase("vvs1_vs2");
    EXPECT_EQ(links(), links_expected) << nm.diagnostics();
    auto profiles_now = profiles();
    auto profiles_expected = profiles_before;
    drop_ends(profiles_expected, {"vvs2_vs1", "vvs1_vs2"});
    EXPECT_EQ(profiles_now, profiles_expected) << nm.diagnostics();
    for (const char* name : {"Lab", "Storage", "Edge"}) EXPECT_TRUE(nm.active(name)) << name;

    // Quarantined once, it has nothing left to cut.
    auto again = nm.run_quillmar({"vswitch", "quarantine", "--bridge", "Storage"});
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_EQ(again.out, "[+] Quarantining bridge 'Storage'\n[+] Isolating bridge 'Storage'\n") << again;
    EXPECT_EQ(again.err, "[-] Bridge 'Storage' has no joins\n") << again;
    EXPECT_THAT(again.argvs_of("ip"), IsEmpty()) << again;
}

}  // namespace
