// The profile table's batched read of settings against the real nmcli: one call answers every
// profile asked, with a block of "FIELD:value" lines each and a blank line between; values come as
// stored, ':' and '\' unescaped and a line feed as one; a profile gone meanwhile stops the answer
// with exit 10 and nmcli names it. The table is used in-process, its children run in the test host.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/realnm.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"

namespace {

using testing::IsEmpty;

const std::string kFields =
    "connection.uuid,connection.master,connection.autoconnect,connection.interface-name,vlan.parent,vlan.id";

bool batched(const realnm::ToolCall& c) {
    return c.argv.size() > 6 && c.argv[1] == "-t" && c.argv[2] == "-f" && c.argv[3] == kFields;
}
bool per_profile(const realnm::ToolCall& c) { return c.argv.size() > 1 && c.argv[1] == "-g"; }

class BatchedSettings : public realnm::RealNmTest {
protected:
    // An inactive port profile on `ifname` whose master is stored as `master`, typed as is.
    std::string port(const std::string& name, const std::string& ifname, const std::string& master) {
        nm.nmcli({"connection", "add", "type", "ethernet", "ifname", ifname, "con-name", name,
                  "connection.autoconnect", "no", "master", master, "slave-type", "bridge"});
        return nm.profile(name)->uuid;
    }
    std::string plain(const std::string& name, const std::string& ifname) {
        nm.nmcli({"connection", "add", "type", "ethernet", "ifname", ifname, "con-name", name,
                  "connection.autoconnect", "no"});
        return nm.profile(name)->uuid;
    }
    std::vector<realnm::ToolCall> nmcli_calls(const realnm::InProcess& host) const {
        return host.calls().calls_of("nmcli");
    }
};

// ':' and '\' come unescaped in this read, and the value is taken as it comes: one call.
TEST_F(BatchedSettings, ValuesComeAsStoredInOneCall) {
    const std::string odd = port("odd", "eth2", "br:x\\y");
    const std::string other = plain("other", "eth3");
    realnm::InProcess host(nm);
    auto table = qm::HostProfiles::take(host.ctx());
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->read_settings()) << table->state().error().message;
    EXPECT_EQ(table->master(*table->with_uuid(odd)), "br:x\\y");
    EXPECT_EQ(table->interface(*table->with_uuid(odd)), "eth2");
    EXPECT_EQ(table->setting(*table->with_uuid(odd), "connection.autoconnect"), "no");
    EXPECT_EQ(table->master(*table->with_uuid(other)), std::nullopt);
    EXPECT_EQ(table->interface(*table->with_uuid(other)), "eth3");
    const auto calls = nmcli_calls(host);
    ASSERT_EQ(calls.size(), 2u) << calls;  // the listing and the one read
    EXPECT_TRUE(batched(calls[1])) << calls;
    EXPECT_EQ(calls[1].status, 0) << calls;
}

// A line feed in a value comes as one and puts the next field's line out of place: that chunk is
// read per profile with `-g`, which gets the value whole.
TEST_F(BatchedSettings, AValueHoldingALineFeedIsReadWholePerProfile) {
    const std::string stored = "a:b\\c\nconnection.autoconnect:yes";
    const std::string odd = port("odd", "eth2", stored);
    const std::string other = plain("other", "eth3");
    realnm::InProcess host(nm);
    auto table = qm::HostProfiles::take(host.ctx());
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->read_settings()) << table->state().error().message;
    EXPECT_EQ(table->master(*table->with_uuid(odd)), stored);
    EXPECT_EQ(table->setting(*table->with_uuid(odd), "connection.autoconnect"), "no");
    EXPECT_EQ(table->interface(*table->with_uuid(odd)), "eth2");
    EXPECT_EQ(table->interface(*table->with_uuid(other)), "eth3");
    const auto calls = nmcli_calls(host);
    ASSERT_GE(calls.size(), 3u) << calls;
    EXPECT_TRUE(batched(calls[1])) << calls;
    EXPECT_TRUE(std::all_of(calls.begin() + 2, calls.end(), per_profile)) << calls;
}

// A profile deleted between the listing and the read: nmcli stops at it with exit 10 and names it;
// what came before stands, it reads as unset, and the rest is asked again.
TEST_F(BatchedSettings, AProfileGoneMeanwhileStopsTheAnswerAndTheRestIsAskedAgain) {
    const std::string first = port("first", "eth1", "vswitch4");
    const std::string gone = port("gone", "eth2", "vswitch5");
    const std::string last = port("last", "eth3", "vswitch6");
    realnm::InProcess host(nm);
    auto table = qm::HostProfiles::take(host.ctx());
    ASSERT_TRUE(table);
    nm.nmcli({"connection", "delete", "uuid", gone});
    ASSERT_TRUE(table->read_settings()) << table->state().error().message;
    EXPECT_EQ(table->master(*table->with_uuid(first)), "vswitch4");
    EXPECT_EQ(table->master(*table->with_uuid(gone)), std::nullopt);
    EXPECT_EQ(table->interface(*table->with_uuid(gone)), "");
    EXPECT_EQ(table->master(*table->with_uuid(last)), "vswitch6");
    const auto calls = nmcli_calls(host);
    ASSERT_GE(calls.size(), 2u) << calls;
    ASSERT_TRUE(batched(calls[1])) << calls;
    EXPECT_EQ(calls[1].status, 10) << calls;
    EXPECT_THAT(calls[1].err, testing::HasSubstr(gone)) << calls;
    // The UUIDs asked after the one gone, in listing order (the loopback's among them, maybe).
    const auto& asked = calls[1].argv;
    const auto at = std::find(asked.begin(), asked.end(), gone);
    ASSERT_NE(at, asked.end()) << calls;
    std::vector<std::string> rest;
    for (auto it = at + 1; it != asked.end(); ++it)
        if (*it != "uuid") rest.push_back(*it);
    if (rest.empty()) {
        EXPECT_EQ(calls.size(), 2u) << calls;
        return;
    }
    ASSERT_EQ(calls.size(), 3u) << calls;
    EXPECT_TRUE(batched(calls[2])) << calls;
    EXPECT_EQ(calls[2].status, 0) << calls;
    std::vector<std::string> again;
    for (auto it = calls[2].argv.begin() + 6; it != calls[2].argv.end(); ++it)
        if (*it != "uuid") again.push_back(*it);
    EXPECT_EQ(again, rest) << calls;
}

// 802-3-ethernet.mac-address asked in the same read prints after the fields before it, in the order
// asked: "FIELD:" alone when unset, the address as stored (upper case) when set. But its line
// follows the profile's ethernet setting, not its type: NetworkManager gives every bridge and VLAN
// profile one, a bond one only when a property of it is set, the loopback none. Which blocks carry
// that line cannot be told from the type, so the table does not read it in the batch.
TEST_F(BatchedSettings, TheMacAddressLineFollowsTheEthernetSettingNotTheType) {
    struct Case {
        std::string name;
        realnm::Args add;       // after "connection add"
        std::string interface;  // its connection.interface-name
        std::string vlan;       // its vlan.* lines
        std::string mac;        // its 802-3-ethernet.mac-address line, or ""
    };
    const std::string unset = "802-3-ethernet.mac-address:\n";
    const std::vector<Case> cases{
        {"by mac", {"type", "ethernet", "con-name", "by mac", "802-3-ethernet.mac-address", "52:54:00:ab:cd:ef"}, "", "",
         "802-3-ethernet.mac-address:52:54:00:AB:CD:EF\n"},
        {"by name", {"type", "ethernet", "ifname", "eth2", "con-name", "by name"}, "eth2", "", unset},
        {"bridge", {"type", "bridge", "ifname", "br9", "con-name", "bridge"}, "br9", "", unset},
        {"vlan", {"type", "vlan", "dev", "eth1", "id", "9", "con-name", "vlan"}, "", "vlan.parent:eth1\nvlan.id:9\n",
         unset},
        {"bond", {"type", "bond", "ifname", "bond9", "con-name", "bond"}, "bond9", "", ""},
        {"bond with mac",
         {"type", "bond", "ifname", "bond8", "con-name", "bond with mac", "802-3-ethernet.mac-address",
          "52:54:00:00:00:20"},
         "bond8", "", "802-3-ethernet.mac-address:52:54:00:00:00:20\n"},
    };
    realnm::Args read{"-t", "-f", kFields + ",802-3-ethernet.mac-address", "connection", "show"};
    std::string expected;
    for (const auto& c : cases) {
        realnm::Args add{"connection", "add"};
        add.insert(add.end(), c.add.begin(), c.add.end());
        add.insert(add.end(), {"connection.autoconnect", "no"});
        nm.nmcli(add);
        const std::string uuid = nm.profile(c.name)->uuid;
        read.insert(read.end(), {"uuid", uuid});
        if (!expected.empty()) expected += "\n";
        expected += "connection.uuid:" + uuid + "\nconnection.master:\nconnection.autoconnect:no\n" +
                    "connection.interface-name:" + c.interface + "\n" + c.vlan + c.mac;
    }
    EXPECT_EQ(nm.nmcli(read), expected);
    // The loopback's profile, where there is one, has no ethernet setting.
    for (const auto& p : nm.profiles()) {
        if (p.type != "loopback") continue;
        EXPECT_THAT(nm.nmcli({"-t", "-f", kFields + ",802-3-ethernet.mac-address", "connection", "show", "uuid", p.uuid}),
                    testing::Not(testing::HasSubstr("802-3-ethernet")));
    }
}

}  // namespace
