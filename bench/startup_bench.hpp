// Start-up of two builds of the program side by side: the CPU each start of `quillmar --version`
// and `quillmar usage` costs (the child's own user and system time, from wait4), the two builds
// alternating round by round in one run so that the machine's load falls on both alike.
#pragma once

#include <string>

namespace qm::bench {

// Prints, per command, the median CPU per start of each build and the ratio after / before.
// 0 when every start ran and exited 0.
int compare_startup(const std::string& before, const std::string& after, int rounds);

}  // namespace qm::bench
