/*
 * Tests build_active_backup_bond against a fake host and a fake NetworkManager whose runner
 * records every nmcli call with its run mode. The expected order is: add the bond and set its IP
 * methods, read every row's settings in one batched call, delete the old profiles of each member
 * interface by UUID, add each member as a bond port, list the profiles again, then bring up the
 * bond and each member. Pauses and progress lines come between stages. A refused member is
 * reported while the other steps go on; a refused bond ends the build after its one call.
 */
#include "cmds/bond/bond_building.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"

namespace qm {
namespace {

using std::chrono::milliseconds;
using test::Answer;
using test::Call;
using test::FakeHost;

// What a member's interface had goes by UUID: its own stand-alone profile and an old member
// profile whose bond is gone. A profile of that name that is a port of another bridge still
// there is not ours, and stays.
TEST(BondBuilding, AddsTheBondThenItsMembersThenBringsThemUpInOrder) {
    FakeHost host;
    test::FakeNm nm(host.runner);
    nm.add({.name = "Storage", .uuid = "u-st", .type = "bridge", .device = "vswitch2"});
    nm.add({.name = "br9", .uuid = "u-br9", .type = "bridge", .device = "br9"});
    nm.add({.name = "eth1", .uuid = "u-e1", .device = "eth1"});
    nm.add({.name = "eth2", .uuid = "u-e2", .master = "bond0", .slave_type = "bond"});
    // Same name as u-e2, but this one is a port of br9, whose profile still exists, so it is kept;
    // u-e2 points at bond0, which has no profile here, so it is deleted.
    nm.add({.name = "eth2", .uuid = "u-e2b", .master = "u-br9", .slave_type = "bridge"});
    auto profiles = HostProfiles::take(host.ctx);
    ASSERT_TRUE(profiles);
    // Drops the listing call so the expected sequence starts at the bond add.
    host.runner.calls.clear();
    // A member nmcli refuses is said, and every other step is tried.
    auto refused = Answer::exit(4);
    refused.err = "Error: no such interface.\n";
    host.runner.on_prefix({"nmcli", "connection", "add", "type", "ethernet", "ifname", "eth1"}, refused);
    // The delete reports the program as missing, yet the eth1 member add after it is still tried.
    host.runner.on({"nmcli", "connection", "delete", "uuid", "u-e1"}, Answer::missing());

    // Still true even though the eth1 member is refused: a failed member does not fail the build.
    EXPECT_TRUE(build_active_backup_bond(host.ctx, *profiles, {"u-st", "vswitch2", "Storage"},
                                         {"bond3", "Storage Uplink", "disabled", {"eth1", "eth2"}}));

    // Adds run with stderr captured so nmcli's message can be quoted, as in the eth1 error below;
    // the other changes do not capture it.
    auto change = [](std::vector<std::string> argv) { return Call{std::move(argv), RunMode::Change}; };
    auto add = [](std::vector<std::string> argv) { return Call{std::move(argv), RunMode::ChangeWithStderr}; };
    EXPECT_EQ(host.runner.calls,
              (std::vector<Call>{
                  add({"nmcli", "connection", "add", "type", "bond", "ifname", "bond3", "con-name", "Storage Uplink",
                       "mode", "active-backup", "bond.options", "mode=active-backup,miimon=100",
                       "connection.autoconnect", "yes", "connection.autoconnect-slaves", "1"}),
                  change({"nmcli", "connection", "mod", "Storage Uplink", "ipv4.method", "disabled", "ipv6.method",
                          "ignore"}),
                  // Every row's settings, read at once.
                  Call{{"nmcli", "-t", "-f",
                        "connection.uuid,connection.master,connection.autoconnect,connection.interface-name,"
                        "vlan.parent,vlan.id",
                        "connection", "show", "uuid", "u-st", "uuid", "u-br9", "uuid", "u-e1", "uuid", "u-e2", "uuid",
                        "u-e2b"},
                       RunMode::QueryWithStderr},
                  change({"nmcli", "connection", "delete", "uuid", "u-e1"}),
                  add({"nmcli", "connection", "add", "type", "ethernet", "ifname", "eth1", "con-name", "eth1",
                       "master", "bond3", "slave-type", "bond"}),
                  change({"nmcli", "connection", "delete", "uuid", "u-e2"}),
                  add({"nmcli", "connection", "add", "type", "ethernet", "ifname", "eth2", "con-name", "eth2",
                       "master", "bond3", "slave-type", "bond"}),
                  Call{{"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"}, RunMode::QueryWithStderr},
                  change({"nmcli", "connection", "up", "bond3"}),
                  change({"nmcli", "connection", "up", "eth1"}),
                  change({"nmcli", "connection", "up", "eth2"}),
              }));
    // One pause per stage, in the order of the three progress lines: 300 ms after the bond add,
    // 500 ms after the members, 300 ms after activation.
    EXPECT_EQ(host.sleeper.pauses,
              (std::vector<milliseconds>{milliseconds(300), milliseconds(500), milliseconds(300)}));
    EXPECT_EQ(host.out.str(),
              "[+] Allowing NetworkManager to process bond creation...\n"
              "[+] Allowing NetworkManager to process slave connections...\n"
              "[+] Allowing NetworkManager to process bond activation...\n");
    EXPECT_EQ(host.err.str(), "[-] Failed to create bond member 'eth1': Error: no such interface.\n");
    // The build writes nothing to the managed-resources ledger.
    EXPECT_FALSE(host.read_file("/var/lib/quillmar/managed_resources.json")) << "not entered into the ledger";
    EXPECT_TRUE(nm.has("u-e2b"));
}

// A bond nmcli refuses is said, and nothing is made for it: no member, no activation.
TEST(BondBuilding, ARefusedBondIsSaidAndNothingFollows) {
    FakeHost host;
    auto refused = Answer::exit(4);
    refused.err = "Error: bad bond.\n";
    host.runner.on_prefix({"nmcli", "connection", "add", "type", "bond"}, refused);
    // An empty table makes no listing or settings call, so the bond add is the only call counted
    // below.
    auto profiles = HostProfiles::from_rows(host.ctx, {}, {});
    EXPECT_FALSE(build_active_backup_bond(host.ctx, profiles, {"u-st", "vswitch2", "Storage"},
                                          {"bond3", "Storage Uplink", "disabled", {"eth1", "eth2"}}));
    EXPECT_EQ(host.err.str(), "[-] Failed to create uplink 'Storage Uplink': Error: bad bond.\n");
    EXPECT_EQ(host.runner.calls.size(), 1u);
}

// On a real host nmcli knows the bond only by its profile: it is brought up by that, found by
// its interface name while it is not active.
TEST(BondBuilding, BringsTheBondUpByItsProfile) {
    FakeHost host;
    // The bond's profile is listed with an empty device, meaning it is not active.
    host.runner.on({"nmcli", "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"},
                   Answer::ok("Storage:u-st:bridge:vswitch2\nStorage Uplink:u-bond:bond:\n"));
    // Its interface name, read with `-g`, is what ties profile u-bond to bond3, so the bond is
    // brought up by UUID instead of by its interface name.
    host.runner.on({"nmcli", "-g", "connection.interface-name", "connection", "show", "uuid", "u-bond"},
                   Answer::ok("bond3\n"));
    auto profiles = HostProfiles::from_rows(host.ctx, {}, {});
    build_active_backup_bond(host.ctx, profiles, {"u-st", "vswitch2", "Storage"},
                             {"bond3", "Storage Uplink", "disabled", {"eth1", "eth2"}});
    auto ups = host.runner.argvs();
    // Keeps only the `connection up` calls, whatever else the build asked.
    std::erase_if(ups, [](const auto& argv) { return argv.size() < 3 || argv[2] != "up"; });
    EXPECT_EQ(ups, (std::vector<std::vector<std::string>>{{"nmcli", "connection", "up", "u-bond"},
                                                         {"nmcli", "connection", "up", "eth1"},
                                                         {"nmcli", "connection", "up", "eth2"}}));
}

}  // namespace
}  // namespace qm
