// The removals of what the ledger tracks: `config smart-cleanup`, and the restore's profile step
// with a backup that holds none of the tracked bridges. The host has `profiles` profiles: a
// tenth are tracked bridges, each with an uplink that names it by UUID and every other one with
// a second, inactive port that names it by its interface; the rest are the administrator's own
// (bridges with a port each, and plain ethernet profiles), which stay. Both run in-process
// against the stand-in NetworkManager, which forgets what is deleted; the host and the ledger are
// laid afresh before each run, outside the timing. `children` counts the host-tool runs of one
// removal, to show how they grow with the host; `stand_in_ms` is the part of the time the
// stand-in took to answer them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bench/removal_bench.hpp"
#include "cmds/config/maintenance.hpp"
#include "cmds/config/restore.hpp"
#include "bench/stand_in_profiles.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/paths.hpp"

namespace {

using qm::test::NmProfile;

using qm::bench::kEthernet;
using qm::bench::uuid;
using qm::bench::profile;

struct Shape {
    std::vector<NmProfile> profiles;
    std::string ledger;
    std::size_t kept = 0;  // the administrator's profiles, which every run leaves
};

Shape host_shape(int profiles) {
    Shape shape;
    qm::ManagedResources ledger;
    ledger.created_at = "2024-03-05T07:08:09Z";
    const int bridges = profiles / 10;
    for (int k = 0; k < bridges; ++k) {
        const std::string n = std::to_string(k);
        const std::string name = "Lab " + n;
        const std::string device = "vsw" + n;
        ledger.vswitches.push_back(name);
        shape.profiles.push_back(profile(name, uuid(1, k), "bridge", device, device));
        shape.profiles.push_back(profile(name + " Uplink", uuid(2, k), kEthernet, "eth" + n, "eth" + n, uuid(1, k)));
        if (k % 2 == 0)
            shape.profiles.push_back(profile("lab-" + n + "-port", uuid(3, k), kEthernet, "", "ens" + n, device));
    }
    std::string admin_bridge;
    for (int i = 0; shape.profiles.size() < static_cast<std::size_t>(profiles); ++i) {
        const std::string n = std::to_string(i);
        if (i % 10 == 0) {
            admin_bridge = uuid(4, i);
            shape.profiles.push_back(profile("Admin net " + n, admin_bridge, "bridge", "abr" + n, "abr" + n));
        } else if (i % 10 == 1) {
            shape.profiles.push_back(profile("adm-port-" + n, uuid(4, i), kEthernet, "enp" + n, "enp" + n, admin_bridge));
        } else {
            shape.profiles.push_back(profile("adm-eth-" + n, uuid(4, i), kEthernet, "enp" + n, "enp" + n));
        }
        ++shape.kept;
    }
    shape.ledger = qm::managed_resources_to_json(ledger);
    return shape;
}

template <typename Removal>
void run_removal(benchmark::State& state, Removal removal) {
    const Shape shape = host_shape(static_cast<int>(state.range(0)));
    qm::test::FakeHost host;
    qm::test::FakeNm nm(host.runner);
    // The stand-in's own time (it looks every profile up in a list), to tell it from the program's.
    std::chrono::steady_clock::duration stand_in{};
    host.runner.model = [&nm, &stand_in](const std::vector<std::string>& argv) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = nm.answer(argv);
        stand_in += std::chrono::steady_clock::now() - start;
        return answer;
    };
    std::size_t children = 0;
    double own_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nm.profiles = shape.profiles;
        nm.deleted.clear();
        host.runner.calls.clear();
        host.write_file(qm::kManagedResourcesPath, shape.ledger);
        host.out.str({});
        host.err.str({});
        const auto stand_in_before = stand_in;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        removal(host.ctx);
        const auto took = std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        own_ms += std::chrono::duration<double, std::milli>(took - (stand_in - stand_in_before)).count();
        children = host.runner.calls.size();
        if (nm.profiles.size() != shape.kept) state.SkipWithError("the removal left tracked profiles or took others");
        if (!host.err.str().empty()) state.SkipWithError("the removal warned");
        state.ResumeTiming();
    }
    state.counters["children"] = static_cast<double>(children);
    state.counters["stand_in_ms"] = benchmark::Counter(std::chrono::duration<double, std::milli>(stand_in).count(),
                                                       benchmark::Counter::kAvgIterations);
    // The removal's own work: its time without the stand-in's.
    state.counters["own_ms"] = benchmark::Counter(own_ms, benchmark::Counter::kAvgIterations);
    state.counters["tracked_bridges"] = static_cast<double>(state.range(0) / 10);
}

void BM_SmartCleanup(benchmark::State& state) {
    run_removal(state, [](const qm::Context& ctx) { qm::smart_cleanup(ctx); });
}

void BM_RestoreRemoval(benchmark::State& state) {
    run_removal(state, [&](const qm::Context& ctx) {
        // An empty backup: it holds none of the tracked bridges, and there is nothing to add.
        if (!qm::restore_nm_connections(ctx, {}, qm::BackupHolds{})) state.SkipWithError("the restore failed");
    });
}

}  // namespace

namespace qm::bench {

void register_removal_benchmarks(bool smoke) {
    for (auto [name, fn] : {std::pair{"SmartCleanup", &BM_SmartCleanup}, std::pair{"RestoreRemoval", &BM_RestoreRemoval}}) {
        auto* b = benchmark::RegisterBenchmark(name, fn)->ArgName("profiles")->Unit(benchmark::kMillisecond);
        if (smoke) {
            b->Arg(30)->Iterations(1);
        } else {
            b->Arg(300)->Arg(3000)->Arg(10000)->Iterations(3);
        }
    }
}

}  // namespace qm::bench
