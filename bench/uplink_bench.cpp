// `vswitch change --uplink`, `vswitch create --uplink`, and `vswitch delete` of a bridge that
// carries VLANs with machines defined, in-process against the stand-in NetworkManager (which
// forgets what is deleted and, here, learns what is added) and a virsh stand-in that answers at
// once. The host has `profiles` profiles, mostly inactive ethernet ones as on a host with many
// NICs, with one in twenty a bridge with a port; for the deletion, the bridge carries a tenth as
// many VLANs as there are profiles ("Vlan N" with its bridge "vlanNbr" and libvirt network
// "VLAN N"), and as many machines are defined, on another network. `children` counts the host-tool runs of one
// command, `stand_in_ms` the time the stand-ins took to answer them, and `own_ms` the rest: the
// program's own work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bench/uplink_bench.hpp"
#include "cmds/bridge/vswitch.hpp"
#include "bench/stand_in_profiles.hpp"
#include "support/fake_host.hpp"
#include "support/fake_nm.hpp"
#include "utils/managed_resources/managed_resources.hpp"
#include "utils/paths.hpp"

namespace {

using qm::test::NmProfile;

using qm::bench::kEthernet;
using qm::bench::uuid;

// Autoconnecting, as the profiles of a host's NICs are.
NmProfile profile(std::string name, std::string id, std::string type, std::string device, std::string interface,
                  std::string master = {}) {
    NmProfile p = qm::bench::profile(std::move(name), std::move(id), std::move(type), std::move(device),
                                     std::move(interface), std::move(master));
    p.settings["connection.autoconnect"] = "yes";
    return p;
}

struct Shape {
    std::vector<NmProfile> profiles;
    std::string ledger;
    long vms = 0;
};

// "Lab" on vswitch1 with its uplink on eth1, `vlans` VLANs on it, then the administrator's
// profiles up to `profiles`.
Shape host_shape(int profiles, int vlans) {
    Shape shape;
    qm::ManagedResources ledger;
    ledger.created_at = "2024-03-05T07:08:09Z";
    ledger.vswitches.push_back("Lab");
    shape.profiles.push_back(profile("Lab", uuid(1, 0), "bridge", "vswitch1", "vswitch1"));
    shape.profiles.push_back(profile("Lab Uplink", uuid(2, 0), kEthernet, "eth1", "eth1", uuid(1, 0)));
    for (int k = 0; k < vlans; ++k) {
        const std::string n = std::to_string(k + 2);
        const std::string bridge = "vlan" + n + "br";
        ledger.vlan_bridges.push_back(bridge);
        auto vlan = profile("Vlan " + n, uuid(3, k), "vlan", "vswitch1." + n, "vswitch1." + n, bridge);
        vlan.settings["vlan.parent"] = "vswitch1";
        vlan.settings["vlan.id"] = n;
        shape.profiles.push_back(vlan);
        shape.profiles.push_back(profile(bridge, uuid(4, k), "bridge", bridge, bridge));
    }
    std::string admin_bridge;
    for (int i = 0; shape.profiles.size() < static_cast<std::size_t>(profiles); ++i) {
        const std::string n = std::to_string(i);
        if (i % 20 == 0) {
            admin_bridge = uuid(5, i);
            shape.profiles.push_back(profile("Admin net " + n, admin_bridge, "bridge", "abr" + n, "abr" + n));
        } else if (i % 20 == 1) {
            shape.profiles.push_back(
                profile("adm-port-" + n, uuid(5, i), kEthernet, "enp" + n, "enp" + n, admin_bridge));
        } else {
            // Inactive, as the profiles of unplugged NICs are.
            shape.profiles.push_back(profile("adm-eth-" + n, uuid(5, i), kEthernet, "", "enp" + n));
        }
    }
    shape.ledger = qm::managed_resources_to_json(ledger);
    return shape;
}

// The word after `key` in an argument vector; empty when there is none.
std::string after(const std::vector<std::string>& argv, const std::string& key) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == key) return argv[i + 1];
    return {};
}

template <typename Command>
void run_command(benchmark::State& state, const Shape& shape, Command command) {
    qm::test::FakeHost host;
    qm::test::FakeNm nm(host.runner);
    std::chrono::steady_clock::duration stand_in{};
    unsigned added = 0;
    host.runner.model = [&](const std::vector<std::string>& argv) -> std::optional<qm::test::Answer> {
        const auto start = std::chrono::steady_clock::now();
        std::optional<qm::test::Answer> answer;
        if (argv.size() > 3 && argv[0] == "nmcli" && argv[2] == "add") {
            // The profile is there from now on, not active.
            const std::string ifname = after(argv, "ifname");
            const std::string type = after(argv, "type") == "bridge" ? "bridge" : kEthernet;
            nm.add(profile(after(argv, "con-name"), uuid(9, added++), type, "", ifname, after(argv, "master")));
            answer = qm::test::Answer::ok();
        } else if (argv.size() == 4 && argv[0] == "virsh" && argv[1] == "list") {
            std::string names;
            for (long i = 0; i < shape.vms; ++i) names += "vm" + std::to_string(i) + "\n";
            answer = qm::test::Answer::ok(names);
        } else if (argv.size() == 3 && argv[0] == "virsh" && argv[1] == "net-dumpxml" &&
                   argv[2].starts_with("VLAN ")) {
            // Each VLAN's network is bound to that VLAN's bridge, so its removal goes through.
            answer = qm::test::Answer::ok("<network>\n  <name>" + argv[2] + "</name>\n  <bridge name='vlan" +
                                          argv[2].substr(5) + "br' stp='on' delay='0'/>\n</network>\n");
        } else if (argv.size() == 3 && argv[0] == "virsh" && argv[1] == "dumpxml") {
            answer = qm::test::Answer::ok("<domain>\n  <devices>\n    <interface type='network'>\n"
                                          "      <source network='default'/>\n    </interface>\n  </devices>\n"
                                          "</domain>\n");
        } else {
            answer = nm.answer(argv);
        }
        stand_in += std::chrono::steady_clock::now() - start;
        return answer;
    };
    std::size_t children = 0;
    double own_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nm.profiles = shape.profiles;
        nm.deleted.clear();
        added = 0;
        host.runner.calls.clear();
        host.write_file(qm::kManagedResourcesPath, shape.ledger);
        host.out.str({});
        host.err.str({});
        stand_in = {};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        command(host.ctx);
        const auto took = std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        children = host.runner.calls.size();
        own_ms += std::chrono::duration<double, std::milli>(took - stand_in).count();
        if (host.err.str().find("[-]") != std::string::npos || host.err.str().find("Error") != std::string::npos)
            state.SkipWithError(("the command failed: " + host.err.str()).c_str());
        state.ResumeTiming();
    }
    state.counters["children"] = static_cast<double>(children);
    state.counters["own_ms"] = benchmark::Counter(own_ms, benchmark::Counter::kAvgIterations);
    state.counters["stand_in_ms"] = benchmark::Counter(
        std::chrono::duration<double, std::milli>(stand_in).count());
}

void BM_VswitchChangeUplink(benchmark::State& state) {
    const Shape shape = host_shape(static_cast<int>(state.range(0)), 0);
    run_command(state, shape,
                [](const qm::Context& ctx) { (void)qm::configure_bridge_uplink(ctx, "Lab", "eth2", false); });
}

void BM_VswitchCreateUplink(benchmark::State& state) {
    const Shape shape = host_shape(static_cast<int>(state.range(0)), 0);
    run_command(state, shape, [](const qm::Context& ctx) { qm::create_vswitch(ctx, "vswitch7", "eth2", false); });
}

void BM_VswitchDeleteCarryingVlans(benchmark::State& state) {
    Shape shape = host_shape(static_cast<int>(state.range(0)), static_cast<int>(state.range(0) / 10));
    shape.vms = state.range(0) / 10;
    run_command(state, shape, [](const qm::Context& ctx) { qm::delete_vswitch(ctx, "Lab"); });
    state.counters["vlans"] = static_cast<double>(state.range(0) / 10);
    state.counters["vms"] = static_cast<double>(shape.vms);
}

}  // namespace

namespace qm::bench {

void register_uplink_benchmarks(bool smoke) {
    for (auto [name, fn] : {std::pair{"VswitchChangeUplink", &BM_VswitchChangeUplink},
                            std::pair{"VswitchCreateUplink", &BM_VswitchCreateUplink},
                            std::pair{"VswitchDeleteCarryingVlans", &BM_VswitchDeleteCarryingVlans}}) {
        auto* b = benchmark::RegisterBenchmark(name, fn)->ArgName("profiles")->Unit(benchmark::kMillisecond);
        if (smoke) {
            b->Arg(40)->Iterations(1);
        } else {
            b->Arg(1000)->Arg(3000)->Iterations(3);
        }
    }
}

}  // namespace qm::bench
