/*
 * Builds the argument vectors the program hands to virsh. The network and domain builders share
 * one helper: it puts "--network" or "--domain" before a name that begins with "-", so virsh
 * cannot read that name as an option. The listing and define builders return fixed vectors, and
 * only the net-list builder adds "--name" when asked.
 */
#include "utils/virsh.hpp"

#include "utils/text.hpp"

namespace qm {
namespace {

std::vector<std::string> virsh_argv(const std::string& command, const char* option, const std::string& name,
                                    const std::vector<std::string>& rest) {
    std::vector<std::string> argv{"virsh", command};
    // Any leading dash counts, not only "--". For example, network "-x" with "net-info" gives
    // virsh, net-info, --network, -x, while "lab" gives virsh, net-info, lab.
    if (name.starts_with("-")) argv.emplace_back(option);
    argv.push_back(name);
    // Extra arguments always follow the name, so they come after the option and name pair when one
    // was added.
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

}  // namespace

std::vector<std::string> virsh_network_argv(const std::string& command, const std::string& network,
                                            const std::vector<std::string>& rest) {
    return virsh_argv(command, "--network", network, rest);
}

std::vector<std::string> virsh_domain_argv(const std::string& command, const std::string& domain,
                                           const std::vector<std::string>& rest) {
    return virsh_argv(command, "--domain", domain, rest);
}

std::vector<std::string> virsh_list_domains_argv() { return {"virsh", "list", "--all", "--name"}; }

std::vector<std::string> virsh_net_list_argv(bool names_only) {
    std::vector<std::string> argv{"virsh", "net-list", "--all"};
    if (names_only) argv.emplace_back("--name");
    return argv;
}

std::vector<std::string> virsh_net_define_argv(const std::string& file) { return {"virsh", "net-define", file}; }

}  // namespace qm
