// The restore defines a saved libvirt network only when the definition's own <name> is the
// entry's name. That holds only where the program reads the name as libvirt does; these cases
// put the reader beside the real virsh on its test hypervisor (LIBVIRT_DEFAULT_URI=test:///default,
// nothing kept between two virsh processes, so each definition is defined and dumped in one).

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/realnm.hpp"
#include "utils/xml.hpp"

namespace {

using testing::HasSubstr;

class DefinitionName : public realnm::RealNmTest {
protected:
    // The definition in a file on the test host, under a path virsh there reads.
    std::string put(realnm::InProcess& host, const std::string& file, const std::string& xml) {
        const std::string path = host.ctx().path("/" + file).string();
        std::ofstream(path, std::ios::binary) << xml;
        return path;
    }
};

const std::string kTail = "<forward mode='bridge'/><bridge name='vswitch9'/></network>";

// Blanks, then markup, then the name: libvirt drops the blanks and defines "prod", where the
// name's text is " prod". The reader refuses each, so the restore never reports one network and
// defines (or, under a known UUID, replaces) another.
TEST_F(DefinitionName, ANameOfMoreThanItsTextIsRefusedWhereVirshDefinesAnotherName) {
    const std::vector<std::string> markup{"<!---->", "<?q?>", "<b/>", "<![CDATA[]]>"};
    realnm::InProcess host(nm);
    for (std::size_t i = 0; i < markup.size(); ++i) {
        const std::string xml = "<network><name> " + markup[i] + "prod</name>" + kTail;
        SCOPED_TRACE(xml);
        const std::string path = put(host, "blanks-" + std::to_string(i) + ".xml", xml);
        auto r = nm.exec({"virsh", "-c", nm.libvirt_uri, "net-define", path});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_THAT(r.out, HasSubstr("Network prod defined from " + path + "\n")) << r;
        auto name = qm::xml_root_child_text(xml, "name");
        ASSERT_FALSE(name) << (*name ? **name : "(no name)");
        EXPECT_THAT(name.error().message, testing::StartsWith("its <name> holds ")) << name.error().message;
    }
}

// What virsh writes of a network it holds is always taken, and gives the name it holds: blanks,
// tabs, quotes, non-ASCII text and the characters XML escapes included.
TEST_F(DefinitionName, WhatNetDumpxmlWritesIsTakenUnderTheNameVirshHolds) {
    const std::string uuid = "ecdea85e-a2f0-4c05-ba8b-aac5dcbdd23c";
    const std::vector<std::string> names{"prod", " prod ", "a&b <c> 'd' \"e\"", "\tlab\t", "caf\xC3\xA9 \xE2\x80\x94 x"};
    realnm::InProcess host(nm);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string path =
            put(host, "dump-" + std::to_string(i) + ".xml",
                "<network><name>" + qm::xml_escape(names[i]) + "</name><uuid>" + uuid + "</uuid>" + kTail);
        // One virsh process: what it defines is gone with it.
        auto r = nm.exec({"virsh", "-c", nm.libvirt_uri, "net-define " + path + "; net-dumpxml " + uuid});
        ASSERT_EQ(r.status, 0) << r;
        ASSERT_THAT(r.out, HasSubstr("Network " + names[i] + " defined from " + path + "\n")) << r;
        const auto start = r.out.find("<network");
        ASSERT_NE(start, std::string::npos) << r;
        auto name = qm::xml_root_child_text(r.out.substr(start), "name");
        ASSERT_TRUE(name) << name.error().message << "\n" << r;
        EXPECT_EQ(*name, std::optional<std::string>(names[i])) << r;
    }
}

}  // namespace
