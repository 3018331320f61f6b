// `vswitch create` when the administrator already has a profile of the vswitch's name: an
// ethernet profile "Lab" on eth3, autoconnect off, with an address of its own. nmcli brings up
// whichever profile of a name it finds first, so the bridge and its uplink are brought up by
// UUID, by the create and by a later `vswitch change`: the bridge comes up, his profile stays
// down, and nothing else of the host changes.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class SharedNameUp : public realnm::ApplianceTest {
protected:
    // The administrator's own "Lab"; its UUID.
    std::string add_admin_ethernet() {
        nm.nmcli({"connection", "add", "type", "ethernet", "ifname", "eth3", "con-name", "Lab",
                  "connection.autoconnect", "no", "ipv4.method", "manual", "ipv4.addresses", "192.168.99.5/24",
                  "ipv6.method", "ignore"});
        return uuid_of("Lab", "802-3-ethernet");
    }
    std::string uuid_of(const std::string& name, const std::string& type) {
        for (const auto& p : nm.profiles())
            if (p.name == name && p.type == type) return p.uuid;
        return {};
    }
    std::string device_with_uuid(const std::string& uuid) {
        for (const auto& p : nm.profiles())
            if (p.uuid == uuid) return p.device;
        return "(no profile " + uuid + ")";
    }

    // Creates Lab with `uplink` and checks the bridge (and the uplink, with `uplink_nic`) came up,
    // by UUID, the administrator's profile untouched and nothing else of the host changed.
    void create_beside_the_administrators_lab(const std::string& uplink, const std::string& uplink_nic) {
        const std::string admin = add_admin_ethernet();
        ASSERT_FALSE(admin.empty()) << nm.diagnostics();
        const auto before = nm.picture();

        auto r = nm.run_quillmar({"vswitch", "create", "--name", "Lab", "--uplink", uplink});
        EXPECT_EQ(r.status, 0) << r;
        expect_only_harmless_refusals(r);
        const std::string bridge = uuid_of("Lab", "bridge");
        ASSERT_FALSE(bridge.empty()) << r << nm.diagnostics();
        // Nothing on standard error but nmcli's own note on the add, which it shows with an uplink.
        const std::string note = "Warning: There is another connection with the name 'Lab'. Reference the "
                                 "connection by its uuid '" + bridge + "'\n";
        EXPECT_THAT(r.err, testing::AnyOf("", note)) << r;
        EXPECT_THAT(r.out, Not(HasSubstr("\n\n"))) << r;
        const auto ups = [&] {
            std::vector<realnm::Args> v;
            for (const auto& argv : r.argvs_of("nmcli"))
                if (argv.size() > 3 && argv[1] == "connection" && argv[2] == "up") v.push_back(argv);
            return v;
        }();
        EXPECT_THAT(ups, Contains(realnm::Args{"nmcli", "connection", "up", "uuid", bridge})) << r;
        if (!uplink_nic.empty()) {
            const std::string port = uuid_of("Lab Uplink", "802-3-ethernet");
            EXPECT_THAT(ups, Contains(realnm::Args{"nmcli", "connection", "up", "uuid", port})) << r;
        }
        for (const auto& argv : ups) {
            EXPECT_NE(argv.back(), "Lab") << testing::PrintToString(argv);
            EXPECT_NE(argv.back(), admin) << testing::PrintToString(argv);
        }

        EXPECT_TRUE(nm.wait_for([&] {
            return device_with_uuid(bridge) == "vswitch1" &&
                   (uplink_nic.empty() || nm.link_master(uplink_nic) == "vswitch1");
        })) << nm.diagnostics();
        EXPECT_EQ(device_with_uuid(admin), "") << "the administrator's profile was brought up" << nm.diagnostics();
        EXPECT_THAT(address_of("eth3"), Not(HasSubstr("192.168.99.5")));
        std::vector<std::string> links{"vswitch1"};
        if (!uplink_nic.empty()) links.push_back(uplink_nic);
        EXPECT_THAT(nm.bystanders_changed(
                        before, {.changed_links = links,
                                 .profile_may_differ =
                                     [](const realnm::ProfileFacts* was, const realnm::ProfileFacts* now) {
                                         // Only the bridge and its uplink appear.
                                         return !was && now &&
                                                ((now->name == "Lab" && now->type == "bridge") ||
                                                 now->name == "Lab Uplink");
                                     }}),
                    IsEmpty());
    }
};

TEST_F(SharedNameUp, AnIsolatedBridgeComesUpAndTheAdministratorsLabStaysDown) {
    create_beside_the_administrators_lab("none", "");
    // Given an uplink afterwards, the bridge and its uplink come up the same way.
    const std::string admin = uuid_of("Lab", "802-3-ethernet");
    const std::string bridge = uuid_of("Lab", "bridge");
    const auto before = nm.picture();
    auto r = run({"vswitch", "change", "--name", "Lab", "--uplink", "eth2"});
    const std::string port = uuid_of("Lab Uplink", "802-3-ethernet");
    EXPECT_THAT(r.argvs_of("nmcli"), Contains(realnm::Args{"nmcli", "connection", "up", "uuid", bridge})) << r;
    EXPECT_THAT(r.argvs_of("nmcli"), Contains(realnm::Args{"nmcli", "connection", "up", "uuid", port})) << r;
    EXPECT_TRUE(nm.wait_for([&] {
        return device_with_uuid(bridge) == "vswitch1" && nm.link_master("eth2") == "vswitch1";
    })) << nm.diagnostics();
    EXPECT_EQ(device_with_uuid(admin), "") << "the administrator's profile was brought up" << nm.diagnostics();
    EXPECT_THAT(address_of("eth3"), Not(HasSubstr("192.168.99.5")));
    const auto uplink_or_bridge = [](const realnm::ProfileFacts* was, const realnm::ProfileFacts* now) {
        // The uplink appears; the bridge takes on its ports.
        return (!was && now && now->name == "Lab Uplink") ||
               (was && now && was->name == "Lab" && was->type == "bridge");
    };
    EXPECT_THAT(nm.bystanders_changed(before, {.changed_links = {"vswitch1", "eth2"},
                                               .profile_may_differ = uplink_or_bridge}),
                IsEmpty());
}

TEST_F(SharedNameUp, ABridgeWithAnUplinkComesUpAndTheAdministratorsLabStaysDown) {
    create_beside_the_administrators_lab("eth2", "eth2");
}

}  // namespace
