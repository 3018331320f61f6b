#pragma once

namespace qm::bench {

// `vswitch change --uplink` and `vswitch create --uplink` over 1,000 and 3,000 profiles, and
// `vswitch delete` of a bridge carrying a tenth as many VLANs as there are profiles, with as many
// machines defined; or over 40 profiles for a smoke run.
void register_uplink_benchmarks(bool smoke);

}  // namespace qm::bench
