/*
 * Keeps two state files: a list of master bridge devices, and a map from each master device to the
 * bridges joined to it. Writers take the state lock, load the file, return without writing when
 * nothing would change, and write only when set_aside_if_damaged allows. Readers return whatever
 * value the load gives, with no lock. Names are resolved to bridge devices before anything is
 * recorded or removed. The first join recorded on a host also installs the units that re-create
 * veth pairs at boot. joins_of_device only reads a map that is already loaded.
 */
#include "cmds/bridge/topology.hpp"

#include <algorithm>
#include <ostream>

#include "cmds/bridge/veth_units.hpp"
#include "utils/fs.hpp"
#include "utils/nmcli_tools/nmcli_tools.hpp"
#include "utils/state_file.hpp"

namespace qm {
namespace {

// A name that resolves to no bridge device is used as it stands, so entries name a device whenever
// one can be found.
std::string bridge_device_of(const Context& ctx, const std::string& name) {
    return resolve_bridge_device(ctx, name).value_or(name);
}

}  // namespace

void add_master_bridge(const Context& ctx, const std::string& device) {
    create_directories_quietly(ctx.path(kStateDir));
    StateLock lock(ctx);
    const auto file = ctx.path(kMasterBridgesPath);
    auto masters = load_state_file<MasterBridgeList>(file);
    // An existing entry ends the call without a write, so add never lists a device twice.
    if (std::find(masters.value.begin(), masters.value.end(), device) != masters.value.end()) return;
    if (!set_aside_if_damaged(ctx, masters.state, file)) return;
    masters.value.push_back(device);
    (void)save_state_file(file, masters.value);
}

void remove_master_bridge(const Context& ctx, const std::string& device) {
    StateLock lock(ctx);
    const auto file = ctx.path(kMasterBridgesPath);
    auto masters = load_state_file<MasterBridgeList>(file);
    if (std::find(masters.value.begin(), masters.value.end(), device) == masters.value.end()) return;
    std::erase(masters.value, device);
    (void)save_state_file(file, masters.value);
}

MasterBridgeList load_master_bridges(const Context& ctx) {
    return load_state_file<MasterBridgeList>(ctx.path(kMasterBridgesPath)).value;
}

void record_bridge_connection(const Context& ctx, const std::string& bridge, const std::string& master) {
    create_directories_quietly(ctx.path(kStateDir));
    const std::string bridge_device = bridge_device_of(ctx, bridge);
    const std::string master_device = bridge_device_of(ctx, master);

    const auto file = ctx.path(kBridgeConnectionsPath);
    StateLock lock(ctx);
    auto joins = load_state_file<BridgeConnectionMap>(file);
    if (joins.state == StateFileState::Missing) {
        // The first join of a host installs the units that re-create veth pairs at boot.
        if (auto st = setup_veth_persistence_service(ctx); !st)
            ctx.err << "[-] Warning: Failed to create systemd service: " << st.error().message << "\n";
    }
    // A damaged file is not a first join: joins were recorded before, so the units are not
    // installed again.
    if (!set_aside_if_damaged(ctx, joins.state, file)) return;
    // This appends without checking, so recording the same join twice lists the bridge twice.
    // remove_bridge_connection's std::erase drops every copy.
    joins.value[master_device].push_back(bridge_device);
    (void)save_state_file(file, joins.value);
}

void remove_bridge_connection(const Context& ctx, const std::string& bridge, const std::string& master) {
    const std::string bridge_device = bridge_device_of(ctx, bridge);
    const std::string master_device = bridge_device_of(ctx, master);

    const auto file = ctx.path(kBridgeConnectionsPath);
    StateLock lock(ctx);
    auto joins = load_state_file<BridgeConnectionMap>(file);
    // With no file there is nothing to remove, and returning here keeps the file from being
    // created.
    if (joins.state == StateFileState::Missing) return;
    if (!set_aside_if_damaged(ctx, joins.state, file)) return;
    if (auto it = joins.value.find(master_device); it != joins.value.end()) {
        std::erase(it->second, bridge_device);
        // An emptied list is dropped, so a master with no joins leaves no key.
        if (it->second.empty()) joins.value.erase(it);
    }
    (void)save_state_file(file, joins.value);
}

BridgeConnectionMap load_bridge_connections(const Context& ctx) {
    return load_state_file<BridgeConnectionMap>(ctx.path(kBridgeConnectionsPath)).value;
}

void remove_topology_files(const Context& ctx) {
    StateLock lock(ctx);
    (void)remove_file(ctx.path(kBridgeConnectionsPath));
    (void)remove_file(ctx.path(kMasterBridgesPath));
}

// For example, {"br0": ["br1","br2"], "br3": ["br0"]} and device "br0" give {br1,br0}, {br2,br0},
// then {br0,br3}.
std::vector<BridgeJoin> joins_of_device(const BridgeConnectionMap& joins, const std::string& device) {
    std::vector<BridgeJoin> found;
    const auto add = [&](BridgeJoin join) {
        // This skips duplicates, because a recorded list may hold the same bridge twice.
        if (std::find(found.begin(), found.end(), join) == found.end()) found.push_back(std::move(join));
    };
    for (const auto& [master, bridges] : joins) {
        if (master == device)
            for (const auto& joined : bridges) add({joined, master});
        else if (std::find(bridges.begin(), bridges.end(), device) != bridges.end())
            add({device, master});
    }
    return found;
}

}  // namespace qm
