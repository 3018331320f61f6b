// `vswitch list` against the real nmcli: a bridge's ports, whether they name it by its device or
// by its profile's UUID, are shown in the order the listing gives them.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/realnm.hpp"
#include "utils/text.hpp"

namespace {

class VswitchListOrder : public realnm::RealNmTest {};

TEST_F(VswitchListOrder, PortsAreShownInTheOrderFoundHoweverTheyNameTheBridge) {
    nm.nmcli({"connection", "add", "type", "bridge", "con-name", "Storage", "ifname", "vswitch1", "ipv4.method",
              "disabled", "ipv6.method", "ignore"});
    const std::string uuid = nm.profile("Storage")->uuid;
    struct Port {
        std::string name, ifname, master;
    };
    const std::vector<Port> ports{{"Port A", "eth2", "vswitch1"}, {"Port B", "eth3", uuid}, {"Port C", "eth1", "vswitch1"}};
    for (const auto& p : ports)
        nm.nmcli({"connection", "add", "type", "ethernet", "con-name", p.name, "ifname", p.ifname, "master", p.master,
                  "slave-type", "bridge", "connection.autoconnect", "no"});
    ASSERT_EQ(nm.field("Port A", "connection.master"), "vswitch1");
    ASSERT_EQ(nm.field("Port B", "connection.master"), uuid);

    // The order nmcli lists them in.
    std::string expected;
    for (const auto& line : qm::split_lines(nm.nmcli({"-t", "-f", "NAME", "connection", "show"})))
        for (const auto& p : ports)
            if (line == p.name) expected += "  └─ " + p.ifname + " (" + p.name + ")\n";
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 3) << expected;

    auto listed = nm.run_quillmar({"vswitch", "list"});
    EXPECT_EQ(listed.status, 0) << listed;
    const auto row = listed.out.find("Storage ");
    ASSERT_NE(row, std::string::npos) << listed;
    const auto first_port = listed.out.find('\n', row) + 1;
    EXPECT_EQ(listed.out.substr(first_port, expected.size()), expected) << listed;
}

}  // namespace
