/*
 * Starts each of two builds as a child process over and over, collects the CPU each child used,
 * and reports the medians. compare_startup drives the rounds and hands every start to start_once,
 * which spawns the program with its output discarded and reads the child's resource usage from
 * wait4; median then reduces each build's samples per command. Any start that fails to spawn or
 * exits non-zero ends the whole comparison with 1, before anything is printed.
 */
#include "bench/startup_bench.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

extern char** environ;

namespace qm::bench {
namespace {

// The child's own CPU in microseconds, its output sent to /dev/null; absent when it could not be
// started or did not exit 0.
std::optional<double> start_once(const std::string& program, const std::vector<std::string>& words) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : argv_text) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams go to /dev/null, so the child's own time does not depend on a terminal
    // or pipe reading what it prints.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn takes the path as given without searching PATH, so each build must be named by a
    // path.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the two middle values: four samples sorted as 10, 12, 14, 20 give 13.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int compare_startup(const std::string& before, const std::string& after, int rounds) {
    const std::vector<std::vector<std::string>> commands{{"--version"}, {"usage"}};
    // [command][build] -> CPU per start
    std::vector<std::vector<std::vector<double>>> cpu(commands.size(), std::vector<std::vector<double>>(2));
    const std::string builds[2] = {before, after};
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t c = 0; c < commands.size(); ++c) {
            // Each round starts with the other build, so neither always runs on a warmer cache.
            for (int k = 0; k < 2; ++k) {
                // Round 0 runs build 0 then build 1, round 1 runs build 1 then build 0, and so on.
                const int b = (round + k) % 2;
                auto used = start_once(builds[b], commands[c]);
                if (!used) {
                    std::cerr << builds[b] << " " << commands[c][0] << " did not run and exit 0\n";
                    return 1;
                }
                cpu[c][b].push_back(*used);
            }
        }
    }
    for (std::size_t c = 0; c < commands.size(); ++c) {
        const double b = median(cpu[c][0]);
        const double a = median(cpu[c][1]);
        std::printf("quillmar %-9s  before %7.0f us  after %7.0f us  ratio %.3f  (%d starts each, medians)\n",
                    commands[c][0].c_str(), b, a, a / b, rounds);
    }
    return 0;
}

}  // namespace qm::bench
