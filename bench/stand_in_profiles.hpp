// The profiles the in-process benchmarks lay on the stand-in NetworkManager.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "support/fake_nm.hpp"

namespace qm::bench {

inline constexpr const char* kEthernet = "802-3-ethernet";

// A UUID of its own for the n-th profile of a group.
inline std::string uuid(unsigned group, unsigned n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", group, n);
    return text;
}

// Members set one by one: the stand-in's record has more fields than a profile here uses. A
// master makes it a bridge port.
inline test::NmProfile profile(std::string name, std::string id, std::string type, std::string device,
                               std::string interface, std::string master = {}) {
    test::NmProfile p;
    p.name = std::move(name);
    p.uuid = std::move(id);
    p.type = std::move(type);
    p.device = std::move(device);
    p.interface = std::move(interface);
    if (!master.empty()) {
        p.master = std::move(master);
        p.slave_type = "bridge";
    }
    return p;
}

}  // namespace qm::bench
