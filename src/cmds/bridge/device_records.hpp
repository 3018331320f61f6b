// What a vswitch leaves under its device number besides its profiles: the joins recorded for the
// number, its master mark, its stored MAC and its network identity record.
#pragma once

#include <string>

#include "utils/context.hpp"
#include "utils/nmcli_tools/host_profiles.hpp"

namespace qm {

// Before a bridge is made on `device`: when the number is new (no bridge profile in `host` is
// bound to it), what a bridge gone from it left is removed, so that the new one inherits none of
// it. Each join whose record names the number goes as `vswitch delete` removes a join (with its
// lines), then the number's master mark, and, except on vswitch0, whose stored MAC the baseline
// keeps for the management network, its stored MAC and network identity record. A number a bridge
// profile is bound to, even one that is only down, keeps all of them. A pair that could not be
// deleted is named in a warning on standard error; the bridge is made all the same.
void forget_records_of_new_device(const Context& ctx, HostProfiles& host, const std::string& device);

}  // namespace qm
