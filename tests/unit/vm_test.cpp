/*
 * Unit tests for the libvirt side of VM handling: checking that a machine exists, attaching it to
 * a network and detaching it from one through a temporary interface definition handed to virsh,
 * moving it between networks, and listing machines. Each test drives the code through a FakeHost
 * whose runner answers scripted virsh argvs and records every call with its run mode; its output
 * streams and fake root are inspected afterwards. VirshFileSpy captures the definition file at the
 * moment virsh runs, so its content, mode and name can be checked even though the code removes it
 * afterwards. Expected argv lists fix the order of checks that must come before any change.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cmds/libvirt/definition_files.hpp"
#include "cmds/vm/vm.hpp"
#include "support/fake_host.hpp"
#include "support/transcripts.hpp"
#include "unit/virsh_file_spy.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::Call;
using test::FakeHost;
using test::VirshFileSpy;
using Argv = std::vector<std::string>;

// Domain dump shared by the detach, move and list tests. Of its three interfaces only the third
// has source network 'lab', so detaching from 'lab' must pick MAC 52:54:00:aa:00:03 even though
// the 'lab2' interface, with ...:02, comes first. The first interface is a bridge and has no
// network attribute at all.
constexpr const char* kRunningDomain =
    "<domain type='kvm' id='3'>\n"
    "  <name>web 1</name>\n"
    "  <devices>\n"
    "    <interface type='bridge'>\n"
    "      <mac address='52:54:00:aa:00:01'/>\n"
    "      <source bridge='br0'/>\n"
    "      <target dev='vnet0'/>\n"
    "    </interface>\n"
    "    <interface type='network'>\n"
    "      <mac address='52:54:00:aa:00:02'/>\n"
    "      <source network='lab2' portid='7d1e' bridge='vswitch1'/>\n"
    "    </interface>\n"
    "    <interface type='network'>\n"
    "      <mac address='52:54:00:aa:00:03'/>\n"
    "      <source network='lab' portid='a1f0' bridge='vswitch0'/>\n"
    "      <target dev='vnet2'/>\n"
    "      <model type='virtio'/>\n"
    "      <alias name='net2'/>\n"
    "    </interface>\n"
    "  </devices>\n"
    "</domain>\n";

// Counts the entries in the fake root's /tmp to prove definition files were removed;
// std::filesystem::directory_iterator throws if that directory does not exist, so call it only
// where /tmp was created.
std::size_t tmp_entry_count(const FakeHost& host) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(host.file("/tmp"))) ++n;
    return n;
}

// Creates /tmp below the fake root before each test so the code can write its temporary
// definitions; tests that need that write to fail build their own FakeHost instead.
class Vm : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(host.file("/tmp")); }
    FakeHost host;
};

// Single quote, ampersand, angle brackets and double quote must all become XML entities inside the
// attribute, and each document ends at its closing tag with no newline. The removal document puts
// the MAC before the source, and that MAC is what names the one interface to remove.
TEST(InterfaceXml, DocumentsAreEscapedAndHaveNoFinalLineEnd) {
    EXPECT_EQ(interface_definition_xml("lab"),
              "<interface type='network'>\n  <source network='lab'/>\n  <model type='virtio'/>\n</interface>");
    EXPECT_EQ(interface_definition_xml("a'b&<c>\""),
              "<interface type='network'>\n  <source network='a&apos;b&amp;&lt;c&gt;&quot;'/>\n"
              "  <model type='virtio'/>\n</interface>");
    EXPECT_EQ(interface_removal_xml("a'b", "52:54:00:aa:00:03"),
              "<interface type='network'>\n  <mac address='52:54:00:aa:00:03'/>\n  <source network='a&apos;b'/>\n"
              "</interface>");
}

// Only the exit status of dominfo decides: 0 means present and 1 means absent. The probe runs in
// QueryWithStderr mode, and a virsh that cannot be started reads as absent rather than as an
// error.
TEST_F(Vm, ExistsOnlyWhenDominfoSucceeds) {
    host.runner.on({"virsh", "dominfo", "web 1"}, Answer::ok());
    host.runner.on({"virsh", "dominfo", "gone"}, Answer::exit(1));
    EXPECT_TRUE(vm_exists(host.ctx, "web 1"));
    EXPECT_FALSE(vm_exists(host.ctx, "gone"));
    EXPECT_EQ(host.runner.calls.front(), (Call{{"virsh", "dominfo", "web 1"}, RunMode::QueryWithStderr}));
    host.runner.missing("virsh");
    EXPECT_FALSE(vm_exists(host.ctx, "web 1"));
}

// --- attach ---

TEST_F(Vm, AttachHandsVirshAPrivateDefinitionAndRemovesIt) {
    // Spies on the attach-device call; the 3 matches the position of the file path in that argv
    // (virsh, attach-device, web 1, path), as the 4 used where a --domain option is inserted
    // shows.
    VirshFileSpy spy(host, "attach-device", 3);
    ASSERT_TRUE(attach_vm_to_network(spy.ctx, "my \"lab\"", "web 1"));
    EXPECT_EQ(host.out.str(),
              "[+] Attaching VM 'web 1' to network 'my \"lab\"'\n"
              "[+] VM 'web 1' successfully attached to network 'my \"lab\"'\n");
    ASSERT_EQ(spy.seen.size(), 1u);
    EXPECT_EQ(spy.seen[0].content,
              "<interface type='network'>\n  <source network='my &quot;lab&quot;'/>\n  <model type='virtio'/>\n"
              "</interface>");
    // The definition must be a regular file with mode 0600 at the moment virsh reads it.
    EXPECT_TRUE(spy.seen[0].regular);
    EXPECT_EQ(spy.seen[0].perms, 0600u);
    // The file name percent-encodes both names: 'web 1' becomes web%201 and my "lab" becomes
    // my%20%22lab%22, followed by a dot and a random part.
    EXPECT_TRUE(fs::path(spy.seen[0].path).filename().string().starts_with("network-attach_web%201_my%20%22lab%22."));
    EXPECT_TRUE(spy.seen[0].held);
    // The network is checked before the machine, and only then is attach-device run in Shown mode
    // with --live and --config, so the change applies to the running domain and to its stored
    // definition.
    std::vector<Call> calls = {
        {{"virsh", "net-info", "my \"lab\""}, RunMode::QueryWithStderr},
        {{"virsh", "dominfo", "web 1"}, RunMode::QueryWithStderr},
        {{"virsh", "attach-device", "web 1", spy.seen[0].path, "--live", "--config"}, RunMode::Shown},
    };
    EXPECT_EQ(host.runner.calls, calls);
    // After success the definition is gone from /tmp.
    EXPECT_EQ(tmp_entry_count(host), 0u);
}

// A missing network ends the command after the single net-info call, with the network-not-found
// error rather than a command failure.
TEST_F(Vm, AttachStopsAtAMissingNetworkOrMachine) {
    host.runner.on({"virsh", "net-info", "gone"}, Answer::exit(1));
    auto r = attach_vm_to_network(host.ctx, "gone", "web");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Libvirt network 'gone' not found");
    EXPECT_EQ(host.runner.argvs(), (std::vector<Argv>{{"virsh", "net-info", "gone"}}));

    // Network 'lab' has no rule here and passes, so the machine check is reached; a missing
    // machine is wrapped as a command failure, no file is left and dominfo is the last virsh run.
    host.runner.on({"virsh", "dominfo", "ghost"}, Answer::exit(1));
    r = attach_vm_to_network(host.ctx, "lab", "ghost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Libvirt command failed: VM 'ghost' not found");
    EXPECT_EQ(tmp_entry_count(host), 0u);
    EXPECT_EQ(host.runner.argvs().back(), (Argv{"virsh", "dominfo", "ghost"}));
}

// Even when attach-device exits 1, the temporary definition is removed, and the failure names both
// the machine and the network.
TEST_F(Vm, AttachFailureStillRemovesTheDefinition) {
    host.runner.on_prefix({"virsh", "attach-device"}, Answer::exit(1));
    auto r = attach_vm_to_network(host.ctx, "lab", "web");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Libvirt command failed: Failed to attach VM 'web' to network 'lab'");
    EXPECT_EQ(tmp_entry_count(host), 0u);
}

TEST_F(Vm, AttachReportsAVirshThatCannotStart) {
    // A virsh that cannot be started at the attach step is reported with the OS error text instead
    // of the exit-failure message.
    host.runner.on_prefix({"virsh", "attach-device"}, Answer::missing());
    auto r = attach_vm_to_network(host.ctx, "lab", "web");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Libvirt command failed: Failed to execute virsh: No such file or directory (os error 2)");
    EXPECT_EQ(tmp_entry_count(host), 1u);
}

// Without /tmp the write fails after both checks ran (two virsh calls, no attach-device); the
// message names the full path, with the random part masked, and the OS reason.
TEST(VmAttach, FailsWhenTheDefinitionCannotBeWrittenNamingTheFileAndTheReason) {
    FakeHost host;  // no temporary directory below the root
    auto r = attach_vm_to_network(host.ctx, "lab", "web");
    ASSERT_FALSE(r);
    EXPECT_EQ(test::masked_random_part(r.error().display()),
              "Libvirt command failed: Failed to create temporary XML file " + host.file("/tmp").string() +
                  "/network-attach_web_lab.<random>.xml: No such file or directory (os error 2)");
    EXPECT_TRUE(host.runner.argvs_of("virsh").size() == 2u);
}

// With no virsh at all, each operation fails at its first step, the net-info on 'lab'; for a move
// 'lab' is the source network, and it is checked before the target.
TEST_F(Vm, WithoutVirshTheNetworkIsNotFound) {
    host.runner.missing("virsh");
    for (auto r : {attach_vm_to_network(host.ctx, "lab", "web"), detach_vm_from_network(host.ctx, "lab", "web"),
                   move_vm_between_networks(host.ctx, "web", "lab", "lab2")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), LibvirtError::network_not_found("lab"));
    }
}

// --- detach ---

TEST_F(Vm, DetachNamesTheInterfaceOnTheNetworkByItsMac) {
    host.runner.on({"virsh", "dumpxml", "web 1"}, Answer::ok(kRunningDomain));
    VirshFileSpy spy(host, "detach-device", 3);
    ASSERT_TRUE(detach_vm_from_network(spy.ctx, "lab", "web 1"));
    EXPECT_EQ(host.out.str(),
              "[+] Detaching VM 'web 1' from network 'lab'\n"
              "[+] VM 'web 1' successfully detached from network 'lab'\n");
    ASSERT_EQ(spy.seen.size(), 1u);
    // The removal document carries the MAC of the 'lab' interface and the network name; dumpxml is
    // read after the two existence checks to find that MAC.
    EXPECT_EQ(spy.seen[0].content,
              "<interface type='network'>\n  <mac address='52:54:00:aa:00:03'/>\n  <source network='lab'/>\n"
              "</interface>");
    EXPECT_EQ(spy.seen[0].perms, 0600u);
    std::vector<Call> calls = {
        {{"virsh", "net-info", "lab"}, RunMode::QueryWithStderr},
        {{"virsh", "dominfo", "web 1"}, RunMode::QueryWithStderr},
        {{"virsh", "dumpxml", "web 1"}, RunMode::QueryWithStderr},
        {{"virsh", "detach-device", "web 1", spy.seen[0].path, "--live", "--config"}, RunMode::Shown},
    };
    EXPECT_EQ(host.runner.calls, calls);
    EXPECT_EQ(tmp_entry_count(host), 0u);
}

// Names beginning with a dash get virsh's --network or --domain option placed before them so virsh
// does not read them as options; list --all --name takes no name and stays as is. The spies use
// index 4 because of that inserted option, and the listing still prints the network '-net' read
// from dumpxml.
TEST_F(Vm, MachinesAndNetworksNamedLikeOptionsFollowTheirOptions) {
    host.runner.on({"virsh", "list", "--all", "--name"}, Answer::ok("--vm\n"));
    host.runner.on({"virsh", "dumpxml", "--domain", "--vm"},
                   Answer::ok("<interface type='network'>\n  <mac address='52:54:00:00:00:09'/>\n"
                              "  <source network='-net'/>\n</interface>\n"));
    VirshFileSpy attach(host, "attach-device", 4);
    ASSERT_TRUE(attach_vm_to_network(attach.ctx, "-net", "--vm"));
    VirshFileSpy detach(host, "detach-device", 4);
    ASSERT_TRUE(detach_vm_from_network(detach.ctx, "-net", "--vm"));
    list_vms(host.ctx);
    ASSERT_EQ(attach.seen.size(), 1u);
    ASSERT_EQ(detach.seen.size(), 1u);
    EXPECT_NE(host.out.str().find("  └─ Network: -net\n"), std::string::npos) << host.out.str();
    EXPECT_EQ(host.runner.argvs(), (std::vector<Argv>{
                                       {"virsh", "net-info", "--network", "-net"},
                                       {"virsh", "dominfo", "--domain", "--vm"},
                                       {"virsh", "attach-device", "--domain", "--vm", attach.seen[0].path, "--live",
                                        "--config"},
                                       {"virsh", "net-info", "--network", "-net"},
                                       {"virsh", "dominfo", "--domain", "--vm"},
                                       {"virsh", "dumpxml", "--domain", "--vm"},
                                       {"virsh", "detach-device", "--domain", "--vm", detach.seen[0].path, "--live",
                                        "--config"},
                                       {"virsh", "list", "--all", "--name"},
                                       {"virsh", "domstate", "--domain", "--vm"},
                                       {"virsh", "dominfo", "--domain", "--vm"},
                                       {"virsh", "dumpxml", "--domain", "--vm"},
                                       {"virsh", "domiflist", "--domain", "--vm"},
                                   }));
}

// The network name in the dump is entity-encoded; it must be decoded to match "it's & co" and
// encoded again in the removal document.
TEST_F(Vm, DetachMatchesEscapedNetworkNames) {
    host.runner.on({"virsh", "dumpxml", "web"},
                   Answer::ok("<interface type='network'>\n  <mac address='52:54:00:00:00:09'/>\n"
                              "  <source network='it&apos;s &amp; co'/>\n</interface>\n"));
    VirshFileSpy spy(host, "detach-device", 3);
    ASSERT_TRUE(detach_vm_from_network(spy.ctx, "it's & co", "web"));
    ASSERT_EQ(spy.seen.size(), 1u);
    EXPECT_NE(spy.seen[0].content.find("<mac address='52:54:00:00:00:09'/>"), std::string::npos);
    EXPECT_NE(spy.seen[0].content.find("<source network='it&apos;s &amp; co'/>"), std::string::npos);
}

// Each case scripts the dumpxml and detach-device answers. virsh_runs counts net-info, dominfo and
// dumpxml (3), plus detach-device (4) once an interface was found. A dump without a 'lab'
// interface and a failed dumpxml give the same 'No interface found' message.
TEST_F(Vm, DetachErrors) {
    struct Case {
        Answer dumpxml;
        Answer detach;
        std::string text;
        std::size_t virsh_runs;
    };
    std::vector<Case> cases = {
        {Answer::ok("<domain>\n  <interface type='network'>\n    <mac address='52:54:00:00:00:01'/>\n"
                    "    <source network='lab2'/>\n  </interface>\n</domain>\n"),
         Answer::ok(), "No interface found for VM 'web' on network 'lab'", 3},
        {Answer::exit(1), Answer::ok(), "No interface found for VM 'web' on network 'lab'", 3},
        {Answer::missing(), Answer::ok(), "Failed to execute virsh: No such file or directory (os error 2)", 3},
        {Answer::ok(kRunningDomain), Answer::exit(1), "Failed to detach VM 'web' from network 'lab'", 4},
        {Answer::ok(kRunningDomain), Answer::missing(),
         "Failed to execute virsh: No such file or directory (os error 2)", 4},
    };
    for (const auto& c : cases) {
        // A fresh host per case keeps call counts and output from adding up; it is not the
        // fixture's host, so /tmp is made by hand.
        FakeHost h;
        fs::create_directories(h.file("/tmp"));
        h.runner.on({"virsh", "dumpxml", "web"}, c.dumpxml);
        h.runner.on_prefix({"virsh", "detach-device"}, c.detach);
        auto r = detach_vm_from_network(h.ctx, "lab", "web");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), LibvirtError::command_failed(c.text));
        EXPECT_EQ(h.runner.argvs_of("virsh").size(), c.virsh_runs) << c.text;
        EXPECT_EQ(tmp_entry_count(h), 0u) << c.text;
        // Each failure leaves only the opening line of progress output and no file in /tmp.
        EXPECT_EQ(h.out.str(), "[+] Detaching VM 'web' from network 'lab'\n");
    }
}

TEST_F(Vm, DetachStopsAtAMissingMachine) {
    host.runner.on({"virsh", "dominfo", "ghost"}, Answer::exit(1));
    auto r = detach_vm_from_network(host.ctx, "lab", "ghost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Libvirt command failed: VM 'ghost' not found");
    // Only net-info and dominfo run: the dump is never read for a machine that is not there.
    EXPECT_EQ(host.runner.argvs().size(), 2u);
}

// --- move ---

TEST_F(Vm, MoveDetachesThenAttaches) {
    host.runner.on({"virsh", "dumpxml", "web 1"}, Answer::ok(kRunningDomain));
    // 'lab3' and 'web 1' get no rule of their own and pass their checks; the dump of
    // kRunningDomain gives the 'lab' interface to detach.
    ASSERT_TRUE(move_vm_between_networks(host.ctx, "web 1", "lab", "lab3"));
    EXPECT_EQ(host.out.str(),
              "[+] Moving VM 'web 1' from network 'lab' to network 'lab3'\n"
              "[+] Detaching VM 'web 1' from network 'lab'\n"
              "[+] VM 'web 1' successfully detached from network 'lab'\n"
              "[+] Attaching VM 'web 1' to network 'lab3'\n"
              "[+] VM 'web 1' successfully attached to network 'lab3'\n"
              "[+] VM 'web 1' successfully moved from network 'lab' to network 'lab3'\n");
    std::vector<Argv> verbs;
    // Keeps only the verb and the first argument of each virsh argv.
    for (const auto& a : host.runner.argvs()) verbs.push_back({a[1], a[2]});
    // The move checks the source network, the target network and the machine, then runs a full
    // detach and a full attach, each repeating its own checks: ten virsh calls in all.
    std::vector<Argv> want = {{"net-info", "lab"},      {"net-info", "lab3"},     {"dominfo", "web 1"},
                              {"net-info", "lab"},      {"dominfo", "web 1"},     {"dumpxml", "web 1"},
                              {"detach-device", "web 1"}, {"net-info", "lab3"},   {"dominfo", "web 1"},
                              {"attach-device", "web 1"}};
    EXPECT_EQ(verbs, want);
    EXPECT_EQ(tmp_entry_count(host), 0u);
}

TEST_F(Vm, MoveChecksBothNetworksAndTheMachineBeforeDetaching) {
    host.runner.on({"virsh", "net-info", "nowhere"}, Answer::exit(1));
    host.runner.on({"virsh", "dominfo", "ghost"}, Answer::exit(1));
    struct Case {
        std::string vm, from, to, text;
    };
    // Cases cover a missing target, a missing source and a missing machine. Rules stay on the
    // shared host across cases, so the loop below checks every call from all three runs: none may
    // reach dumpxml or detach-device.
    std::vector<Case> cases = {
        {"web", "lab", "nowhere", "Libvirt network 'nowhere' not found"},
        {"web", "nowhere", "lab", "Libvirt network 'nowhere' not found"},
        {"ghost", "lab", "lab2", "Libvirt command failed: VM 'ghost' not found"},
    };
    for (const auto& c : cases) {
        auto r = move_vm_between_networks(host.ctx, c.vm, c.from, c.to);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.text);
    }
    for (const auto& a : host.runner.argvs()) {
        EXPECT_NE(a[1], "dumpxml");
        EXPECT_NE(a[1], "detach-device");
    }
}

TEST_F(Vm, MoveAttachesNothingWhenTheDetachmentFails) {
    host.runner.on({"virsh", "dumpxml", "web"}, Answer::ok(kRunningDomain));
    host.runner.on_prefix({"virsh", "detach-device"}, Answer::exit(1));
    auto r = move_vm_between_networks(host.ctx, "web", "lab", "lab3");
    ASSERT_FALSE(r);
    // The detach failure is returned unchanged, and the loop below shows that attach-device never
    // runs.
    EXPECT_EQ(r.error(), LibvirtError::command_failed("Failed to detach VM 'web' from network 'lab'"));
    for (const auto& a : host.runner.argvs()) EXPECT_NE(a[1], "attach-device");
}

// --- list ---

TEST_F(Vm, ListWithoutMachinesOrWithoutVirsh) {
    // An empty name list and a missing virsh both print the same heading with '(no VMs found)'.
    host.runner.on({"virsh", "list", "--all", "--name"}, Answer::ok("\n"));
    list_vms(host.ctx);
    EXPECT_EQ(host.out.str(), "\n=== VMs ===\n  (no VMs found)\n\n");

    FakeHost h;
    h.runner.missing("virsh");
    list_vms(h.ctx);
    EXPECT_EQ(h.out.str(), "\n=== VMs ===\n  (no VMs found)\n\n");
}

TEST_F(Vm, ListPrintsOneColouredBlockPerMachine) {
    // The name list is used even though list exits 1; CR and surrounding spaces are trimmed and
    // blank lines skipped, giving web 1, a-machine-name-of-25-chr, stuck, odd, lost and gone.
    host.runner.on({"virsh", "list", "--all", "--name"},
                   Answer::exit(1, "web 1\r\n  a-machine-name-of-25-chr \n\nstuck\nodd\nlost\ngone\n\n"));
    host.runner.on({"virsh", "domstate", "web 1"}, Answer::ok("running\n\n"));
    host.runner.on({"virsh", "dominfo", "web 1"},
                   Answer::ok("Id:             3\nName:           web 1\nState:          running\n"
                              "Persistent:     yes\nAutostart:      enable\nManaged save:   no\n\n"));
    // Only single-quoted, closed network attributes count: 'quoted' in double quotes and the
    // unclosed one are dropped, and it&apos;s prints as it's. Bridge sources are not networks.
    host.runner.on({"virsh", "dumpxml", "web 1"},
                   Answer::ok(std::string(kRunningDomain) +
                              "<source network=\"quoted\"/>\n<source network='unclosed\n"
                              "<source network='it&apos;s'/>\n"));
    // domiflist rows: the header and dash line are skipped, the vnet1 row lacking a MAC is not
    // printed, and the extra column of the vnet2 row is ignored.
    host.runner.on({"virsh", "domiflist", "web 1"},
                   Answer::ok(" Interface   Type      Source     Model    MAC\n"
                              "-------------------------------------------------------\n"
                              " vnet0       bridge    br0        virtio   52:54:00:aa:00:01\n"
                              " vnet1       network   lab2       virtio\n"
                              " vnet2       network   lab        virtio   52:54:00:aa:00:03   extra\n"
                              "\n"));
    host.runner.on({"virsh", "domstate", "a-machine-name-of-25-chr"}, Answer::ok("shut off\n"));
    host.runner.on({"virsh", "dominfo", "a-machine-name-of-25-chr"},
                   Answer::ok("Name:           a-machine-name-of-25-chr\nAutostart:      disable\n"));
    // A missing domiflist gives no interface lines, and with no dumpxml rule this machine shows no
    // networks either.
    host.runner.on({"virsh", "domiflist", "a-machine-name-of-25-chr"}, Answer::missing());
    host.runner.on({"virsh", "domstate", "stuck"}, Answer::exit(1));
    // stuck: a failed domstate leaves the state column blank and the block red, while dominfo's
    // output is still read despite exit 1, so the trimmed 'enable' gives autostart:yes.
    host.runner.on({"virsh", "dominfo", "stuck"}, Answer::exit(1, "Name: stuck\r\nAutostart:  enable \r\n"));
    host.runner.on({"virsh", "domstate", "odd"}, Answer::ok("running\n"));
    // odd is expected to show autostart:no: 'enabled' is not taken as enable, a description
    // mentioning autostart does not count, and the later 'Autostart: enable' line does not change
    // the result.
    host.runner.on({"virsh", "dominfo", "odd"},
                   Answer::ok("Description: autostart enable\nAutostart:      enabled\nAutostart: enable\n"));
    // 'lost' stops after its failed domstate and 'gone' after its failed dominfo; neither gets a
    // block or further calls.
    host.runner.on({"virsh", "domstate", "lost"}, Answer::missing());
    host.runner.on({"virsh", "dominfo", "gone"}, Answer::missing());

    list_vms(host.ctx);
    // Each block holds the name padded to 20 characters, a space, the state padded to 12, a space
    // and the autostart flag; green for running and red otherwise, then network and interface
    // lines and a reset. A name longer than 20, like the 24-character one, is followed by a single
    // space.
    EXPECT_EQ(host.out.str(),
              "\n=== VMs ===\n"
              "\x1b[32mweb 1                running      autostart:yes\n"
              "  └─ Network: lab2\n"
              "  └─ Network: lab\n"
              "  └─ Network: it's\n"
              "  └─ Interface: vnet0 (bridge) -> br0 [virtio] 52:54:00:aa:00:01\n"
              "  └─ Interface: vnet2 (network) -> lab [virtio] 52:54:00:aa:00:03\n"
              "\x1b[0m\n"
              "\x1b[31ma-machine-name-of-25-chr shut off     autostart:no\n"
              "\x1b[0m\n"
              "\x1b[31mstuck                             autostart:yes\n"
              "\x1b[0m\n"
              "\x1b[32modd                  running      autostart:no\n"
              "\x1b[0m\n");
    // Listing only queries: each call is in plain Query mode.
    for (const auto& c : host.runner.calls) EXPECT_EQ(c.mode, RunMode::Query);
    std::vector<Argv> want = {
        {"virsh", "list", "--all", "--name"},
        {"virsh", "domstate", "web 1"},
        {"virsh", "dominfo", "web 1"},
        {"virsh", "dumpxml", "web 1"},
        {"virsh", "domiflist", "web 1"},
        {"virsh", "domstate", "a-machine-name-of-25-chr"},
        {"virsh", "dominfo", "a-machine-name-of-25-chr"},
        {"virsh", "dumpxml", "a-machine-name-of-25-chr"},
        {"virsh", "domiflist", "a-machine-name-of-25-chr"},
        {"virsh", "domstate", "stuck"},
        {"virsh", "dominfo", "stuck"},
        {"virsh", "dumpxml", "stuck"},
        {"virsh", "domiflist", "stuck"},
        {"virsh", "domstate", "odd"},
        {"virsh", "dominfo", "odd"},
        {"virsh", "dumpxml", "odd"},
        {"virsh", "domiflist", "odd"},
        {"virsh", "domstate", "lost"},
        {"virsh", "domstate", "gone"},
        {"virsh", "dominfo", "gone"},
    };
    EXPECT_EQ(host.runner.argvs(), want);
}

TEST_F(Vm, ListPadsNamesByCharacters) {
    // Gäste-VM has 8 characters but 9 bytes; padding to 20 counts characters, so 12 spaces plus
    // the separator follow, and a paused machine is red.
    host.runner.on({"virsh", "list", "--all", "--name"}, Answer::ok("Gäste-VM\n"));
    host.runner.on({"virsh", "domstate", "Gäste-VM"}, Answer::ok("paused\n"));
    list_vms(host.ctx);
    EXPECT_EQ(host.out.str(), "\n=== VMs ===\n\x1b[31mGäste-VM             paused       autostart:no\n\x1b[0m\n");
}

}  // namespace
}  // namespace qm
