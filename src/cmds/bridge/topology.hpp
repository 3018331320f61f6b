// The bridge topology files: which bridges are masters, and which bridges are joined to each.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/context.hpp"
#include "utils/paths.hpp"

namespace qm {

using MasterBridgeList = std::vector<std::string>;
// Master bridge device -> bridge devices joined to it by veth pairs.
using BridgeConnectionMap = std::map<std::string, std::vector<std::string>>;

void add_master_bridge(const Context& ctx, const std::string& device);
// Drops the device's master mark; the file is not written when it holds none.
void remove_master_bridge(const Context& ctx, const std::string& device);
MasterBridgeList load_master_bridges(const Context& ctx);
void record_bridge_connection(const Context& ctx, const std::string& bridge, const std::string& master);
void remove_bridge_connection(const Context& ctx, const std::string& bridge, const std::string& master);
BridgeConnectionMap load_bridge_connections(const Context& ctx);
// Removes both files, for a host reset to its baseline: the bridges they speak of are gone.
void remove_topology_files(const Context& ctx);

// One recorded join: `bridge` joined to `master` (devices).
struct BridgeJoin {
    std::string bridge;
    std::string master;
    bool operator==(const BridgeJoin&) const = default;
};
// Every join of `joins` that `device` takes part in, as master or as joined bridge, in the
// map's order and each once.
std::vector<BridgeJoin> joins_of_device(const BridgeConnectionMap& joins, const std::string& device);

}  // namespace qm
