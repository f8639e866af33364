#pragma once
// The filtering proxy's three commands.
#include "framework/commands.hpp"

namespace lib {

// start_network_proxy, update_network_whitelist, get_network_proxy_port:
// synchronous; the proxy they start runs until the process ends.
namespace proxy_commands {
framework::Command start_network_proxy();
framework::Command update_network_whitelist();
framework::Command get_network_proxy_port();
}  // namespace proxy_commands

}  // namespace lib
