// A tracked name stands for the object the program made under it, of the entry's kind; a profile
// that only shares the name is the administrator's and stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmds/bridge/bridge_removal.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "cmds/config/maintenance.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"

namespace qm {
namespace {

using test::Answer;
using test::FakeHost;
using test::FakeNm;
using Names = std::vector<std::string>;

constexpr const char* kLedger = "/var/lib/quillmar/managed_resources.json";

void write_ledger(FakeHost& host, Names vswitches, Names vlan_bridges, Names bonds) {
    ManagedResources m;
    m.vswitches = std::move(vswitches);
    m.vlan_bridges = std::move(vlan_bridges);
    m.bonds = std::move(bonds);
    m.created_at = "c";
    host.write_file(kLedger, managed_resources_to_json(m));
}

std::string shares(const char* name, const char* type, const char* uuid, const char* kind) {
    return std::string("[!] Warning: Profile '") + name + "' (" + type + ", UUID " + uuid +
           ") stays: it only shares its name with the tracked " + kind + "\n";
}

// Each entry removes only a profile of its kind: the bridge of "Lab" goes and the administrator's
// ethernet "Lab" stays; "Storage", carried only by an ethernet profile, is dropped without a
// deletion; a "bonds" entry carried by a bridge, and a VLAN bridge's entry carried by an ethernet
// profile, leave those alone. The baseline's uplink goes as an ethernet profile; its control
// interface does on a virtual appliance only.
TEST(TrackedKinds, SmartCleanupRemovesOnlyProfilesOfTheEntrysKind) {
    for (const bool virtual_appliance : {false, true}) {
        SCOPED_TRACE(virtual_appliance ? "virtual" : "physical");
        FakeHost host;
        FakeNm nm(host.runner);
        host.runner.on({"systemd-detect-virt"}, Answer::ok(virtual_appliance ? "kvm\n" : "none\n"));
        write_ledger(host, {"Lab", "Storage", "Management Uplink", "Internal Control Network"}, {"vlan7br"},
                     {"bond1"});
        nm.add({.name = "Lab", .uuid = "u-adm", .interface = "eth6"});
        nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .interface = "vswitch1"});
        nm.add({.name = "Storage", .uuid = "u-st", .interface = "eth4"});
        nm.add({.name = "Management Uplink", .uuid = "u-mu", .device = "eth1", .master = "vswitch0"});
        nm.add({.name = "Internal Control Network", .uuid = "u-icn", .device = "eth2"});
        nm.add({.name = "vlan7br", .uuid = "u-v7", .interface = "eth7"});
        nm.add({.name = "bond1", .uuid = "u-b1", .type = "bridge", .interface = "br-bond1"});

        smart_cleanup(host.ctx);

        Names deleted{"Lab", "Management Uplink"};
        if (virtual_appliance) deleted.push_back("Internal Control Network");
        EXPECT_EQ(nm.deleted, deleted);
        std::string warnings = shares("vlan7br", "802-3-ethernet", "u-v7", "VLAN bridge") +
                               shares("Lab", "802-3-ethernet", "u-adm", "vswitch") +
                               shares("Storage", "802-3-ethernet", "u-st", "vswitch");
        if (!virtual_appliance)
            warnings += shares("Internal Control Network", "802-3-ethernet", "u-icn", "vswitch");
        warnings += shares("bond1", "bridge", "u-b1", "bond");
        EXPECT_EQ(host.err.str(), warnings);
        EXPECT_NE(host.out.str().find("  - Cleaned up vswitch: Lab\n"), std::string::npos) << host.out.str();
        EXPECT_EQ(host.out.str().find("Cleaned up vswitch: Storage"), std::string::npos) << host.out.str();
        // What it stood for is gone: nothing of it stays tracked.
        EXPECT_FALSE(load_managed_resources(host.ctx).state == LedgerFile::State::Loaded &&
                     !has_no_entries(load_managed_resources(host.ctx).value))
            << host.read_file(kLedger).value_or("");
    }
}

// The baseline's uplink as a bond goes with its members, and leaves the ledger once it went.
TEST(TrackedKinds, TheManagementUplinkAsABondGoesWithItsMembers) {
    FakeHost host;
    FakeNm nm(host.runner);
    write_ledger(host, {"Management Uplink"}, {}, {});
    nm.add({.name = "Management Uplink", .uuid = "u-mu", .type = "bond", .device = "bond0"});
    nm.add({.name = "bond0-eth1", .uuid = "u-m1", .device = "eth1", .master = "bond0", .slave_type = "bond"});
    nm.add({.name = "other", .uuid = "u-o", .device = "eth3"});

    smart_cleanup(host.ctx);

    EXPECT_EQ(nm.deleted, (Names{"bond0-eth1", "Management Uplink"}));
    EXPECT_EQ(host.err.str(), "");
    EXPECT_NE(host.out.str().find("  - Cleaned up vswitch: Management Uplink\n"), std::string::npos);
}

// A tracked bond whose deletion failed is still on the host: smart-cleanup keeps it tracked.
// `bond delete` and the uplink clean-up drop the entry in any case.
TEST(TrackedKinds, ABondThatDidNotGoStaysTrackedForTheTrackedRemovalOnly) {
    {
        FakeHost host;
        FakeNm nm(host.runner);
        write_ledger(host, {}, {}, {"bond2"});
        nm.add({.name = "bond2", .uuid = "u-b2", .type = "bond", .interface = "bond2"});
        host.runner.on({"nmcli", "connection", "delete", "uuid", "u-b2"}, Answer::exit(4));
        smart_cleanup(host.ctx);
        EXPECT_EQ(host.err.str(), "[!] Warning: Failed to delete connection 'bond2'\n");
        EXPECT_EQ(load_managed_resources(host.ctx).value.bonds, Names{"bond2"});
    }
    {
        FakeHost host;
        FakeNm nm(host.runner);
        write_ledger(host, {}, {}, {"bond2"});
        nm.add({.name = "bond2", .uuid = "u-b2", .type = "bond", .interface = "bond2"});
        host.runner.on({"nmcli", "connection", "delete", "uuid", "u-b2"}, Answer::exit(4));
        auto table = HostProfiles::take(host.ctx);
        ASSERT_TRUE(table);
        auto removed = remove_bond(host.ctx, *table, *table->with_uuid("u-b2"),
                                   {.accept = [](const ListedProfile&) { return true; }, .ledger_name = "bond2"});
        EXPECT_FALSE(removed.gone);
        EXPECT_EQ(load_managed_resources(host.ctx).value.bonds, Names{});
    }
}

// A removal that deleted the bridge it identified untracks the entry, whoever else carries the
// name; the administrator's ethernet profile of that name stays, and a later smart-cleanup
// leaves it alone.
TEST(TrackedKinds, VswitchDeleteUntracksItsEntryThoughAnotherProfileCarriesTheName) {
    FakeHost host;
    FakeNm nm(host.runner);
    write_ledger(host, {"Lab"}, {}, {});
    nm.add({.name = "Lab", .uuid = "u-adm", .interface = "eth6"});
    nm.add({.name = "Lab", .uuid = "u-lab", .type = "bridge", .interface = "vswitch1"});

    delete_vswitch(host.ctx, "Lab");

    EXPECT_EQ(nm.deleted, Names{"Lab"});
    EXPECT_EQ(nm.names(), Names{"Lab"});
    EXPECT_EQ(load_managed_resources(host.ctx).value.vswitches, Names{});
    smart_cleanup(host.ctx);
    EXPECT_EQ(nm.names(), Names{"Lab"});
}

// `vswitch delete` names a vswitch, which is a bridge: a lone profile of that name of another
// type is not one.
TEST(TrackedKinds, VswitchDeleteTakesNoProfileButABridge) {
    FakeHost host;
    FakeNm nm(host.runner);
    write_ledger(host, {"Storage"}, {}, {});
    nm.add({.name = "Storage", .uuid = "u-st", .interface = "eth4"});

    delete_vswitch(host.ctx, "Storage");

    EXPECT_TRUE(nm.deleted.empty());
    EXPECT_EQ(host.err.str(), "Could not find UUID for bridge 'Storage'.\n");
}

}  // namespace
}  // namespace qm
