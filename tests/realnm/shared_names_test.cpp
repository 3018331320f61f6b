// The administrator's profile that carries the name of a vswitch is not the vswitch: the restore
// does not bring it up or track it, and no removal of what the ledger tracks (smart-cleanup, the
// restore's removal, the forced reset) deletes it. Each case starts from the appliance baseline;
// the administrator's profile is an ethernet profile on eth3 with an address of its own, left
// down, so that bringing it up shows on the link.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class SharedNames : public realnm::ApplianceTest {
protected:
    // The administrator's own profile of that name; its UUID.
    std::string add_admin_ethernet(const std::string& name) {
        nm.nmcli({"connection", "add", "type", "ethernet", "ifname", "eth3", "con-name", name,
                  "connection.autoconnect", "no", "ipv4.method", "manual", "ipv4.addresses", "192.168.99.5/24",
                  "ipv6.method", "ignore"});
        for (const auto& p : nm.profiles())
            if (p.name == name && p.type == "802-3-ethernet") return p.uuid;
        ADD_FAILURE() << "no ethernet profile '" << name << "'" << nm.diagnostics();
        return {};
    }
    // The administrator's profile is still there, down, and eth3 does not carry its address.
    void expect_admin_profile_untouched(const std::string& uuid) {
        bool found = false;
        for (const auto& p : nm.profiles())
            if (p.uuid == uuid) {
                found = true;
                EXPECT_EQ(p.device, "") << "the administrator's profile was brought up" << nm.diagnostics();
            }
        EXPECT_TRUE(found) << "the administrator's profile " << uuid << " was deleted" << nm.diagnostics();
        EXPECT_THAT(address_of("eth3"), Not(HasSubstr("192.168.99.5")));
    }
    // No call of the run brought up or took down or deleted the administrator's profile, by
    // name or by UUID.
    static void expect_no_call_on(const realnm::Result& r, const std::string& name, const std::string& uuid) {
        for (const auto& argv : r.argvs_of("nmcli")) {
            if (argv.size() < 4 || argv[1] != "connection") continue;
            if (argv[2] != "up" && argv[2] != "down" && argv[2] != "delete") continue;
            EXPECT_NE(argv.back(), uuid) << testing::PrintToString(argv);
            EXPECT_NE(argv.back(), name) << testing::PrintToString(argv);
        }
    }
    std::string shell(const std::string& line) {
        auto r = nm.exec({"/bin/sh", "-c", "PATH=/run/qm/bin:$PATH; " + line});
        last_ = r;
        return r.out;
    }
    realnm::Result last_;
};

// What the forced reset and smart-cleanup take of the baseline: the management bridge with its
// uplink, the internal pair (the networks on it lose their device).
const realnm::Allowances kBaselineGoes{
    .changed_profiles = {"Management Network", "Management Uplink", "Internal Control Network", "Hypervisor Network"},
    .changed_links = {"vswitch0", "eth1", "veth0", "veth1"}};

// Road A: a backup holds the vswitch Storage; it is deleted and the administrator adds his own
// ethernet profile "Storage". The restore skips it and leaves it down, does not track "Storage"
// again, and says that the vswitch did not come back. A restore of the older backup and
// smart-cleanup then leave it where it is.
TEST_F(SharedNames, TheRestoreLeavesTheAdministratorsProfileAloneAndDoesNotTrackItsName) {
    run({"config", "backup", "-n", "before-storage"});
    run({"vswitch", "create", "--name", "Storage", "--uplink", "none"});
    ASSERT_EQ(device_of("Storage"), "vswitch1");
    run({"config", "backup", "-n", "with-storage"});
    run({"vswitch", "delete", "--name", "Storage"});
    const std::string admin = add_admin_ethernet("Storage");
    ASSERT_TRUE(nm.wait_for([&] { return !nm.link_exists("vswitch1"); })) << nm.diagnostics();

    auto before = nm.picture();
    auto restored = nm.run_quillmar({"config", "restore", "--name", "with-storage"});
    EXPECT_EQ(restored.status, 0) << restored;
    expect_only_harmless_refusals(restored);
    EXPECT_THAT(restored.out, HasSubstr("  - Connection 'Storage' already exists, skipping\n")) << restored;
    EXPECT_THAT(restored.out, Not(HasSubstr("Brought up bridge connection 'Storage'"))) << restored;
    EXPECT_THAT(restored.err, HasSubstr("[!] Warning: Bridge 'Storage' (vswitch1) did not come back: the profile of "
                                        "that name on this host (802-3-ethernet " +
                                        admin + ") is not it, and was left alone\n"))
        << restored;
    // Its MAC address had no bridge to go on either.
    EXPECT_THAT(restored.out, HasSubstr("[!] Configuration restore incomplete: 2 items did not come back")) << restored;
    expect_no_call_on(restored, "Storage", admin);
    expect_admin_profile_untouched(admin);
    EXPECT_THAT(nm.ledger().value_or(""), Not(HasSubstr("Storage")));
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());

    before = nm.picture();
    auto older = nm.run_quillmar({"config", "restore", "--name", "before-storage"});
    EXPECT_EQ(older.status, 0) << older;
    expect_only_harmless_refusals(older);
    EXPECT_THAT(older.out, Not(HasSubstr("Removing managed connection 'Storage'"))) << older;
    expect_no_call_on(older, "Storage", admin);
    expect_admin_profile_untouched(admin);
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());

    before = nm.picture();
    auto cleaned = nm.run_quillmar({"config", "smart-cleanup"});
    EXPECT_EQ(cleaned.status, 0) << cleaned;
    EXPECT_THAT(cleaned.out, Not(HasSubstr("Cleaned up vswitch: Storage"))) << cleaned;
    expect_no_call_on(cleaned, "Storage", admin);
    expect_admin_profile_untouched(admin);
    EXPECT_THAT(nm.bystanders_changed(before, kBaselineGoes), IsEmpty());
}

// The restore's removal with a tracked name whose vswitch the administrator deleted by hand and
// whose name his own profile now carries: the entry is dropped, the profile stays, and the verdict
// names it.
TEST_F(SharedNames, TheRestoresRemovalTakesNoProfileButTheTrackedKind) {
    run({"config", "backup", "-n", "plain"});
    run({"vswitch", "create", "--name", "Storage", "--uplink", "none"});
    nm.nmcli({"connection", "delete", "uuid", nm.field("Storage", "connection.uuid").value_or("")});
    const std::string admin = add_admin_ethernet("Storage");
    ASSERT_TRUE(nm.wait_for([&] { return !nm.link_exists("vswitch1"); })) << nm.diagnostics();
    ASSERT_THAT(nm.ledger().value_or(""), HasSubstr("\"Storage\""));

    auto before = nm.picture();
    auto r = nm.run_quillmar({"config", "restore", "--name", "plain"});
    EXPECT_EQ(r.status, 0) << r;
    expect_only_harmless_refusals(r);
    EXPECT_THAT(r.err, HasSubstr("[!] Warning: Profile 'Storage' (802-3-ethernet, UUID " + admin +
                                 ") stays: it only shares its name with the tracked vswitch\n"))
        << r;
    expect_no_call_on(r, "Storage", admin);
    expect_admin_profile_untouched(admin);
    EXPECT_THAT(nm.bystanders_changed(before), IsEmpty());
}

// Road B: the vswitch Lab and the administrator's ethernet "Lab". `vswitch delete` takes the
// bridge and untracks "Lab" although his profile still carries the name; smart-cleanup then has
// nothing of Lab to remove.
TEST_F(SharedNames, DeleteThenSmartCleanupLeaveTheAdministratorsProfile) {
    // There before the vswitch: `vswitch create` brings its bridge up by UUID.
    const std::string admin = add_admin_ethernet("Lab");
    run({"vswitch", "create", "--name", "Lab", "--uplink", "none"});
    ASSERT_TRUE(nm.wait_for([&] { return nm.link_exists("vswitch1"); })) << nm.diagnostics();
    ASSERT_THAT(nm.ledger().value_or(""), HasSubstr("\"Lab\""));

    auto before = nm.picture();
    auto deleted = run({"vswitch", "delete", "--name", "Lab"});
    expect_no_call_on(deleted, "Lab", admin);
    expect_admin_profile_untouched(admin);
    EXPECT_THAT(nm.ledger().value_or(""), Not(HasSubstr("\"Lab\"")));
    EXPECT_THAT(nm.bystanders_changed(before,
                                      {.changed_links = {"vswitch1"},
                                       .profile_may_differ =
                                           [](const realnm::ProfileFacts* was, const realnm::ProfileFacts* now) {
                                               return was && !now && was->name == "Lab" && was->type == "bridge";
                                           }}),
                IsEmpty());

    before = nm.picture();
    auto cleaned = nm.run_quillmar({"config", "smart-cleanup"});
    EXPECT_EQ(cleaned.status, 0) << cleaned;
    EXPECT_THAT(cleaned.out, Not(HasSubstr("Cleaned up vswitch: Lab"))) << cleaned;
    expect_no_call_on(cleaned, "Lab", admin);
    expect_admin_profile_untouched(admin);
    EXPECT_THAT(nm.bystanders_changed(before, kBaselineGoes), IsEmpty());
}

// The forced reset takes down and deletes by UUID only the profiles of each entry's kind: the
// bridge Lab goes, the administrator's "Lab" and "Storage" (whose vswitch he deleted by hand)
// stay, each named in a warning.
TEST_F(SharedNames, TheForcedResetTakesOnlyTheTrackedKindByUuid) {
    run({"vswitch", "create", "--name", "Storage", "--uplink", "none"});
    nm.nmcli({"connection", "delete", "uuid", nm.field("Storage", "connection.uuid").value_or("")});
    const std::string storage = add_admin_ethernet("Storage");
    run({"vswitch", "create", "--name", "Lab", "--uplink", "none"});
    const std::string device = device_of("Lab");
    const std::string bridge = nm.field("Lab", "connection.uuid").value_or("");
    const std::string lab = add_admin_ethernet("Lab");
    // Down, the bridge shows no device, so the comprehensive cleanup does not select it and it is
    // left to the removal of what the ledger tracks.
    nm.nmcli({"connection", "down", "uuid", bridge});
    ASSERT_TRUE(nm.wait_for([&] { return nm.active("Management Network") && !nm.link_exists(device); }))
        << nm.diagnostics();

    auto before = nm.picture();
    const std::size_t earlier_calls = nm.calls().size();
    shell("echo yes | /run/qm/quillmar baseline --force");
    const realnm::Result force = last_;
    EXPECT_EQ(force.status, 0) << force;
    EXPECT_THAT(force.out, HasSubstr("[+] All managed resources reset\n")) << force;
    EXPECT_EQ(force.err,
              "[!] Warning: Profile 'Storage' (802-3-ethernet, UUID " + storage +
                  ") stays: it only shares its name with the tracked vswitch\n"
                  "[!] Warning: Profile 'Lab' (802-3-ethernet, UUID " + lab +
                  ") stays: it only shares its name with the tracked vswitch\n"
                  "Error: No physical network interfaces found\n")
        << force;
    realnm::Result logged;
    logged.calls = nm.calls();
    logged.calls.erase(logged.calls.begin(), logged.calls.begin() + static_cast<std::ptrdiff_t>(earlier_calls));
    auto argvs = logged.argvs_of("nmcli");
    EXPECT_THAT(argvs, testing::Contains(realnm::Args{"nmcli", "connection", "down", "uuid", bridge})) << logged;
    EXPECT_THAT(argvs, testing::Contains(realnm::Args{"nmcli", "connection", "delete", "uuid", bridge})) << logged;
    for (const auto& argv : argvs)
        if (argv.size() > 2 && argv[1] == "connection" && (argv[2] == "down" || argv[2] == "delete"))
            EXPECT_EQ(argv.at(3), "uuid") << testing::PrintToString(argv);
    expect_no_call_on(logged, "Lab", lab);
    expect_no_call_on(logged, "Storage", storage);
    expect_admin_profile_untouched(lab);
    bool storage_kept = false;
    for (const auto& p : nm.profiles()) storage_kept = storage_kept || p.uuid == storage;
    EXPECT_TRUE(storage_kept) << nm.diagnostics();
    realnm::Allowances allowed = kBaselineGoes;
    allowed.profile_may_differ = [](const realnm::ProfileFacts* was, const realnm::ProfileFacts* now) {
        return was && !now && was->name == "Lab" && was->type == "bridge";
    };
    EXPECT_THAT(nm.bystanders_changed(before, allowed), IsEmpty());
}

}  // namespace
