// Measures `vswitch create --name Lab --uplink eth1` on the real daemon: the host-tool calls
// it makes and its wall time, each run on a fresh test host; and the calls of `vswitch create
// --uplink`, `vswitch change --uplink` and `vlan delete` on the baseline's host and on a larger
// one (--gtest_filter=Measure.CallsOnASmallAndALargerHost). Not part of the test suite (a
// timing is no assertion); run it by hand:
//
//     build/tests/realnm_measure [runs]      (default 11 runs; prints the calls of the first)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "realnm/realnm.hpp"

namespace {

int g_runs = 11;

std::string joined(const realnm::Args& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

TEST(Measure, VswitchCreateWithOneUplink) {
    if (auto why = realnm::RealNm::unavailable()) GTEST_SKIP() << *why;
    std::vector<double> wall_ms;
    std::vector<std::size_t> counts;
    for (int i = 0; i < g_runs; ++i) {
        realnm::RealNm nm;
        ASSERT_EQ(nm.failure(), "") << "the test host did not come up";
        const auto start = std::chrono::steady_clock::now();
        auto r = nm.run_quillmar({"vswitch", "create", "--name", "Lab", "--uplink", "eth1"});
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(r.status, 0) << r;
        wall_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        counts.push_back(r.calls.size());
        if (i == 0) {
            std::map<std::string, int> repeats;
            for (const auto& c : r.calls) {
                std::cout << "  " << joined(c.argv) << "\n";
                ++repeats[joined(c.argv)];
            }
            for (const auto& [call, n] : repeats)
                if (n > 1) std::cout << "  repeated " << n << "x: " << call << "\n";
        }
        std::cout << "run " << i + 1 << ": " << r.calls.size() << " calls, " << wall_ms.back() << " ms\n";
    }
    auto sorted = wall_ms;
    std::sort(sorted.begin(), sorted.end());
    std::cout << "calls (each run):";
    for (auto n : counts) std::cout << " " << n;
    std::cout << "\nwall time: median " << sorted[sorted.size() / 2] << " ms, min " << sorted.front() << " ms, max "
              << sorted.back() << " ms over " << sorted.size() << " runs\n";
}

// The host-tool calls of one command on a host laid by the baseline, with `extra` more inactive
// ethernet profiles, after `setup`. Prints the count and, with QM_MEASURE_SHOW set, the calls.
std::size_t calls_of(const realnm::Args& command, const std::vector<realnm::Args>& setup, int extra) {
    realnm::RealNm nm;
    EXPECT_EQ(nm.failure(), "") << "the test host did not come up";
    if (!nm.failure().empty()) return 0;
    auto laid = realnm::lay_baseline(nm);
    EXPECT_EQ(laid.status, 0) << laid;
    for (int i = 0; i < extra; ++i)
        nm.nmcli({"connection", "add", "type", "ethernet", "ifname", "enp" + std::to_string(i) + "s0", "con-name",
                  "spare " + std::to_string(i), "connection.autoconnect", "no"});
    for (const auto& step : setup) (void)nm.run_quillmar(step);
    auto r = nm.run_quillmar(command);
    EXPECT_EQ(r.status, 0) << r;
    if (std::getenv("QM_MEASURE_SHOW"))
        for (const auto& c : r.calls) std::cout << "    " << joined(c.argv) << "\n";
    std::cout << joined(command) << " with " << extra << " extra profiles: " << r.calls.size() << " calls ("
              << r.calls_of("nmcli").size() << " nmcli)\n";
    return r.calls.size();
}

// `vswitch create --uplink`, `vswitch change --uplink` and `vlan delete` on the baseline's host
// and on one with 40 more inactive ethernet profiles.
TEST(Measure, CallsOnASmallAndALargerHost) {
    if (auto why = realnm::RealNm::unavailable()) GTEST_SKIP() << *why;
    for (int extra : {0, 40}) {
        calls_of({"vswitch", "create", "--name", "Lab", "--uplink", "eth2"}, {}, extra);
        calls_of({"vswitch", "change", "--name", "Lab", "--uplink", "eth3"},
                 {{"vswitch", "create", "--name", "Lab", "--uplink", "eth2"}}, extra);
        calls_of({"vlan", "delete", "--vlan-id", "100"},
                 {{"vswitch", "create", "--name", "Lab", "--uplink", "none"},
                  {"vlan", "create", "--vlan-id", "100", "--vswitch", "Lab"}},
                 extra);
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_runs = std::max(1, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}
