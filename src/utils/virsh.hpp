// Argument vectors for virsh. For the commands that name one network or one domain: virsh reads a
// word beginning with "--" as an option even where the name belongs ("net-info --help" prints
// help and exits 0), so a name beginning with "-" goes after "--network" or "--domain", which
// virsh takes literally. Any other name stays in its place, so those vectors are as they were.
#pragma once

#include <string>
#include <vector>

namespace qm {

// "virsh", `command`, the network, then `rest`.
std::vector<std::string> virsh_network_argv(const std::string& command, const std::string& network,
                                            const std::vector<std::string>& rest = {});
// "virsh", `command`, the domain, then `rest`.
std::vector<std::string> virsh_domain_argv(const std::string& command, const std::string& domain,
                                           const std::vector<std::string>& rest = {});

// "virsh", "list", "--all", "--name": every machine's name, one a line.
std::vector<std::string> virsh_list_domains_argv();
// "virsh", "net-list", "--all", then "--name" when only the names are wanted.
std::vector<std::string> virsh_net_list_argv(bool names_only);
// "virsh", "net-define", the definition's file.
std::vector<std::string> virsh_net_define_argv(const std::string& file);

}  // namespace qm
