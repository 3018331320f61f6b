// libxml2 is opened where a definition is read, not at start: a program whose libxml2 cannot be
// loaded still starts and runs every command, and the restore says, on the network's own line,
// why that network's definition cannot be read.

#include <string>

#include <gmock/gmock.h>

#include "sandbox/sandbox.hpp"

namespace {

using testing::HasSubstr;

class XmlLibrary : public sb::SandboxTest {
protected:
    // The library the loader finds first under its soname is no library at all.
    void break_libxml2() {
        sb.write("/opt/broken/libxml2.so.2", "not a library\n");
        sb.env("LD_LIBRARY_PATH", "/opt/broken");
    }
};

const std::string kBackup = R"({
  "metadata": {"name": "lab", "description": null, "created_at": "2024-01-02T03:04:05Z",
               "version": "1.0.0", "is_default": false},
  "network_manager": {"connections": []},
  "libvirt_networks": [
    {"name": "labnet", "uuid": "0b1c", "active": true, "persistent": true, "autostart": false,
     "bridge": "vswitch1", "xml_config": "<network>\n  <name>labnet</name>\n  <bridge name='vswitch1'/>\n</network>\n"}
  ],
  "bridge_mac_addresses": {},
  "veth_connections": [],
  "bridge_topology": {"master_bridges": [], "bridge_connections": {}, "veth_pairs": []},
  "managed_resources": null
})";

TEST_F(XmlLibrary, WithoutALoadableLibraryTheProgramStartsAndTheRestoreSaysWhy) {
    break_libxml2();
    auto version = sb.run({"--version"});
    EXPECT_EQ(version.status, 0) << version;
    EXPECT_EQ(version.err, "") << version;

    sb.write("/var/lib/quillmar/backups/lab.json", kBackup);
    sb.tool("virsh").on({"net-info", "labnet"}, sb::fail(1, "error: network not found\n"));
    auto r = sb.run({"config", "restore", "--name", "lab"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_THAT(r.out, HasSubstr("[+] Restoring libvirt networks...\n"
                                 "  - Skipping libvirt network 'labnet': its definition cannot be read: libxml2 "
                                 "cannot be loaded (/opt/broken/libxml2.so.2: file too short)\n"))
        << r;
    // Nothing was defined from it.
    for (const auto& argv : sb.argvs_of("virsh")) EXPECT_NE(argv[1], "net-define") << sb.dump();
}

// The same restore with the library in place defines the network.
TEST_F(XmlLibrary, WithTheLibraryTheDefinitionIsRead) {
    sb.write("/var/lib/quillmar/backups/lab.json", kBackup);
    sb.tool("virsh").on({"net-info", "labnet"}, sb::fail(1, "error: network not found\n"));
    auto r = sb.run({"config", "restore", "--name", "lab"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_THAT(r.out, HasSubstr("  + Restored libvirt network 'labnet'\n")) << r;
}

}  // namespace
