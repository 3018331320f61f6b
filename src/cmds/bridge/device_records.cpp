/*
 * Clears what a gone bridge left under a device number, so a new bridge made there inherits none
 * of it; a number still bound to a bridge profile keeps everything.
 */
#include "cmds/bridge/device_records.hpp"

#include <ostream>
#include <vector>

#include "cmds/bridge/mac_preservation.hpp"
#include "cmds/bridge/topology.hpp"
#include "cmds/bridge/veth.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"

namespace qm {

void forget_records_of_new_device(const Context& ctx, HostProfiles& host, const std::string& device) {
    if (bridge_profile_bound(host, device)) return;
    std::vector<std::string> failures;
    (void)remove_joins(ctx, joins_of_device(load_bridge_connections(ctx), device), {}, failures);
    for (const auto& failure : failures) ctx.err << "[!] Warning: " << failure << "\n";
    // Runs even when a join's pair failed to delete, after only warning.
    remove_master_bridge(ctx, device);
    if (device != "vswitch0") forget_bridge_mac(ctx, device);
}

}  // namespace qm
