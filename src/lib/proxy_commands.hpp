#pragma once
// The filtering proxy's three commands.
#include "framework/commands.hpp"

namespace lib {

// start_network_proxy, update_network_whitelist, get_network_proxy_port:
// synchronous; the proxy they start runs until the process ends.
void register_proxy_commands(framework::CommandTable& table);

}  // namespace lib
