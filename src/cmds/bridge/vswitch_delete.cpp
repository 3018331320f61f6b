// `vswitch delete`: the bridge with its ports, VLANs, joins and ledger entry, then what that left
// without a device.
// `vswitch set-master`: marks a bridge as a master in the topology file only.
#include <ostream>
#include <string>
#include <vector>

#include "cmds/bridge/bridge_removal.hpp"
#include "cmds/bridge/topology.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "utils/host_calls.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"

namespace qm {

void delete_vswitch(const Context& ctx, const std::string& name) {
    auto host = HostProfiles::take(ctx);
    if (!host) {
        ctx.err << "Failed to list connections: " << host.error().message << "\n";
        return;
    }
    // A vswitch is a bridge: a profile of another type only shares its name, and `nmcli
    // connection delete NAME` would take every one of them.
    auto found = host->named(name);
    std::erase_if(found, [](const ListedProfile& p) { return p.type != "bridge"; });
    if (found.empty()) {
        ctx.err << "Could not find UUID for bridge '" << name << "'.\n";
        return;
    }
    if (found.size() != 1) {
        ctx.err << "[-] More than one bridge profile is named '" << name
                << "'; nothing was deleted (delete the one meant by its UUID)\n";
        return;
    }
    std::vector<std::string> failures;
    const auto removed = remove_bridge(ctx, *host, found.front(), {.ledger_kind = "vswitch", .announce = true}, failures);
    for (const auto& failure : failures) ctx.err << failure << "\n";
    // Takes only what the removal left without a device, and only once the bridge is gone: the
    // ports of a bridge that is still there are still its own.
    if (removed.gone) sweep_ports_left_behind(ctx, *host, removed.controllers);
}

void set_master_bridge(const Context& ctx, const std::string& name) {
    const std::string device = resolve_bridge_device(ctx, name).value_or(name);
    if (!device_exists_lines(ctx, device)) {
        ctx.err << "[-] Bridge '" << name << "' not found\n";
        return;
    }
    ctx.out << "[+] Marking bridge '" << device << "' as master (metadata only)\n";
    add_master_bridge(ctx, device);
}

}  // namespace qm
