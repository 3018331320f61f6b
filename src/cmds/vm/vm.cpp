/*
 * Handles libvirt machines through virsh: checking they exist, attaching and detaching an
 * interface on a named network, moving a machine between networks, and listing machines with their
 * networks and interfaces. Attaching and detaching each write a temporary XML device definition,
 * pass it to attach-device or detach-device with both --live and --config, and remove the file
 * afterwards. Detaching finds the interface by the MAC address of the first interface in the
 * dumped definition whose source is the network. Listing asks virsh for each machine's state,
 * autostart setting, definition and interface list, then prints a coloured summary.
 */
#include "cmds/vm/vm.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "cmds/libvirt/definition_files.hpp"
#include "utils/colours.hpp"
#include "utils/fs.hpp"
#include "utils/host_calls.hpp"
#include "utils/text.hpp"
#include "utils/virsh.hpp"
#include "utils/xml.hpp"

namespace qm {

namespace {

// MAC address of the first interface of a machine definition whose source is the network.
std::optional<std::string> interface_mac_on_network(std::string_view definition, const std::string& network) {
    // The network name is escaped the same way it appears in the dumped XML, so a name containing
    // characters such as & or ' still matches.
    const std::string source = "<source network='" + xml_escape(network) + "'";
    bool inside = false;
    bool on_network = false;
    std::optional<std::string> mac;
    for (const auto& raw : split_lines(definition)) {
        auto line = trim(raw);
        // Each opening tag resets the flags and the MAC, so nothing carries over from the previous
        // interface.
        if (line.starts_with("<interface ") || line == "<interface>") {
            inside = true;
            on_network = false;
            mac.reset();
        } else if (inside && line.starts_with("</interface>")) {
            // Only the first interface that both names the network and has a MAC is returned; one
            // on the network without a MAC is passed over.
            if (on_network && mac) return mac;
            inside = false;
        } else if (inside) {
            // An address with no closing quote gives no MAC at all.
            if (line.starts_with("<mac ")) mac = attribute_after(line, "address='", UnclosedQuote::Absent);
            if (line.find(source) != std::string::npos) on_network = true;
        }
    }
    return std::nullopt;
}

struct VmInterface {
    std::string interface;
    std::string if_type;
    std::string source;
    std::string model;
    std::string mac;
};

struct VmInfo {
    std::string name;
    std::string state;
    std::vector<std::string> networks;
    std::vector<VmInterface> interfaces;
    bool autostart = false;
};

// `virsh dominfo` shows the setting as "Autostart:" followed by "enable" or "disable".
bool autostart_enabled(std::string_view dominfo) {
    static constexpr std::string_view kKey = "Autostart:";
    for (const auto& raw : split_lines(dominfo)) {
        const std::string line = trim(raw);
        // The first "Autostart:" line decides; only the exact value "enable" counts as on, and a
        // missing line counts as off.
        if (line.starts_with(kKey)) return trim(std::string_view(line).substr(kKey.size())) == "enable";
    }
    return false;
}

// A failure of the state, info or definition query drops the machine from the listing, while a
// failed interface list only leaves its interfaces empty.
std::optional<VmInfo> query_vm(const Context& ctx, const std::string& name) {
    VmInfo vm;
    vm.name = name;
    auto state = query_text(ctx, virsh_domain_argv("domstate", name), RunMode::Query);
    if (!state) return std::nullopt;
    vm.state = trim(*state);
    auto info = query_text(ctx, virsh_domain_argv("dominfo", name), RunMode::Query);
    if (!info) return std::nullopt;
    vm.autostart = autostart_enabled(*info);
    auto definition = query_text(ctx, virsh_domain_argv("dumpxml", name), RunMode::Query);
    if (!definition) return std::nullopt;
    for (const auto& line : split_lines(*definition)) {
        // Every line with a network source adds a name, so a machine with two interfaces on one
        // network lists it twice.
        if (line.find("<source network=") == std::string::npos) continue;
        if (auto network = attribute_after(line, "network='", UnclosedQuote::Absent)) vm.networks.push_back(*network);
    }
    if (auto iflist = query_text(ctx, virsh_domain_argv("domiflist", name), RunMode::Query)) {
        for (const auto& line : split_lines(*iflist)) {
            // Header and separator lines are skipped, as are rows with fewer than five columns;
            // the columns are read as interface, type, source, model and MAC.
            if (line.find("Interface") != std::string::npos || line.find("---") != std::string::npos) continue;
            auto cols = split_whitespace(trim(line));
            if (cols.size() < 5) continue;
            vm.interfaces.push_back({cols[0], cols[1], cols[2], cols[3], cols[4]});
        }
    }
    return vm;
}

}  // namespace

// A machine exists exactly when `virsh dominfo` on it succeeds.
bool vm_exists(const Context& ctx, const std::string& vm) {
    return run_succeeded(ctx, virsh_domain_argv("dominfo", vm), RunMode::QueryWithStderr);
}

LibvirtStatus attach_vm_to_network(const Context& ctx, const std::string& network, const std::string& vm) {
    ctx.out << "[+] Attaching VM '" << vm << "' to network '" << network << "'\n";
    // The network is checked before the machine, so when both are missing NetworkNotFound is
    // reported.
    if (!libvirt_network_exists(ctx, network)) return unexpected(LibvirtError::network_not_found(network));
    if (!vm_exists(ctx, vm)) return unexpected(LibvirtError::command_failed("VM '" + vm + "' not found"));

    auto file = write_temp_xml(ctx, definition_file_stem("network-attach", {vm, network}),
                               interface_definition_xml(network));
    if (!file)
        return unexpected(LibvirtError::command_failed("Failed to create temporary XML file " + file.error().message()));
    // --live and --config apply the change both to the running machine and to its stored
    // definition.
    auto r = ctx.run(virsh_domain_argv("attach-device", vm, {file->path().string(), "--live", "--config"}),
                     RunMode::Shown);
    if (!r) {
        // If virsh could not be run, the XML file is kept; otherwise it is removed before the exit
        // status is judged.
        file->keep();
        return unexpected(LibvirtError::command_failed("Failed to execute virsh: " + r.error().message()));
    }
    file->remove();
    // A virsh run that started but failed still gives CommandFailed.
    if (!r->success())
        return unexpected(
            LibvirtError::command_failed("Failed to attach VM '" + vm + "' to network '" + network + "'"));

    ctx.out << "[+] VM '" << vm << "' successfully attached to network '" << network << "'\n";
    return {};
}

LibvirtStatus detach_vm_from_network(const Context& ctx, const std::string& network, const std::string& vm) {
    ctx.out << "[+] Detaching VM '" << vm << "' from network '" << network << "'\n";
    if (!libvirt_network_exists(ctx, network)) return unexpected(LibvirtError::network_not_found(network));
    if (!vm_exists(ctx, vm)) return unexpected(LibvirtError::command_failed("VM '" + vm + "' not found"));

    // The interface is identified by its MAC address, which the detachment matches on.
    auto definition = query_text(ctx, virsh_domain_argv("dumpxml", vm), RunMode::QueryWithStderr);
    if (!definition)
        return unexpected(LibvirtError::command_failed("Failed to execute virsh: " + definition.error().message()));
    // Without a MAC on the network there is nothing to match, so no definition file is written.
    auto mac = interface_mac_on_network(*definition, network);
    if (!mac)
        return unexpected(
            LibvirtError::command_failed("No interface found for VM '" + vm + "' on network '" + network + "'"));

    auto file = write_temp_xml(ctx, definition_file_stem("network-detach", {vm, network}),
                               interface_removal_xml(network, *mac));
    if (!file)
        return unexpected(LibvirtError::command_failed("Failed to create temporary XML file " + file.error().message()));
    auto r = ctx.run(virsh_domain_argv("detach-device", vm, {file->path().string(), "--live", "--config"}),
                     RunMode::Shown);
    // Here the file is removed whether or not virsh could be run.
    file->remove();
    if (!r) return unexpected(LibvirtError::command_failed("Failed to execute virsh: " + r.error().message()));
    if (!r->success())
        return unexpected(
            LibvirtError::command_failed("Failed to detach VM '" + vm + "' from network '" + network + "'"));

    ctx.out << "[+] VM '" << vm << "' successfully detached from network '" << network << "'\n";
    return {};
}

// Both networks and the machine are checked first, then detach and attach check them again.
// Detaching runs before attaching and is not undone if attaching fails, which leaves the machine
// on neither network.
LibvirtStatus move_vm_between_networks(const Context& ctx, const std::string& vm, const std::string& from,
                                       const std::string& to) {
    ctx.out << "[+] Moving VM '" << vm << "' from network '" << from << "' to network '" << to << "'\n";
    if (!libvirt_network_exists(ctx, from)) return unexpected(LibvirtError::network_not_found(from));
    if (!libvirt_network_exists(ctx, to)) return unexpected(LibvirtError::network_not_found(to));
    if (!vm_exists(ctx, vm)) return unexpected(LibvirtError::command_failed("VM '" + vm + "' not found"));
    if (auto detached = detach_vm_from_network(ctx, from, vm); !detached) return detached;
    if (auto attached = attach_vm_to_network(ctx, to, vm); !attached) return attached;
    ctx.out << "[+] VM '" << vm << "' successfully moved from network '" << from << "' to network '" << to << "'\n";
    return {};
}

void list_vms(const Context& ctx) {
    std::vector<VmInfo> vms;
    // A failed listing leaves `vms` empty, so it prints "(no VMs found)" like a host without
    // machines.
    if (auto listing = query_text(ctx, virsh_list_domains_argv(), RunMode::Query)) {
        for (const auto& line : split_lines(*listing)) {
            auto name = trim(line);
            if (name.empty()) continue;
            if (auto vm = query_vm(ctx, name)) vms.push_back(std::move(*vm));
        }
    }
    ctx.out << "\n=== VMs ===\n";
    if (vms.empty()) {
        ctx.out << "  (no VMs found)\n\n";
        return;
    }
    for (const auto& vm : vms) {
        // Running machines are printed in green and all others in red; the colour holds through
        // the machine's network and interface lines until `kReset`.
        ctx.out << (vm.state == "running" ? kGreen : kRed) << pad_right(vm.name, 20) << ' '
                << pad_right(vm.state, 12) << " autostart:" << (vm.autostart ? "yes" : "no") << '\n';
        for (const auto& n : vm.networks) ctx.out << "  └─ Network: " << n << '\n';
        for (const auto& i : vm.interfaces)
            ctx.out << "  └─ Interface: " << i.interface << " (" << i.if_type << ") -> " << i.source << " ["
                    << i.model << "] " << i.mac << '\n';
        ctx.out << kReset << "\n";
    }
}

}  // namespace qm
