/*
 * Builds the commands that start the local network proxy, change its whitelist while it runs and
 * report its port. The start command creates one rule set and gives it to the server while also
 * keeping it in RunningProxy, so the update command changes the rules by replacing the contents of
 * that same object. Start and update take the RunningProxy lock; the port itself is kept apart,
 * behind proxy_port() and set_proxy_port().
 */
#include "proxy/proxy_commands.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proxy/proxy_port.hpp"
#include "proxy/proxy_server.hpp"

namespace lib {

using framework::arg;
using framework::CommandResult;
using framework::json;

namespace {

// The running proxy and its shared rule set (`PROXY_RULES`): set by the first
// successful start and kept for the life of the process.
struct RunningProxy {
    std::mutex lock;
    std::shared_ptr<proxy::SharedRuleSet> rules;
    // Declared last, so it is destroyed before the rules and the lock.
    std::unique_ptr<proxy::ProxyServer> server;
};

// The local static is built on the first call, once even with concurrent callers, and every
// command gets the same object.
RunningProxy& running_proxy() {
    static RunningProxy running;
    return running;
}

}  // namespace

namespace proxy_commands {

framework::Command start_network_proxy() {
    return framework::sync_command(
               "start_network_proxy", framework::returns<std::uint16_t>(), arg<std::vector<std::string>>("whitelist"),
               arg<bool>("allowPrivateNetworks"),
               [](const std::vector<std::string>& whitelist, bool allow_private) -> CommandResult {
                   auto& running = running_proxy();
                   // Held from the port check to the stores below, so two concurrent starts cannot
                   // both find no port and each launch a server.
                   std::lock_guard lock(running.lock);
                   if (proxy_port()) return std::unexpected(std::string("Proxy already running"));
                   auto rules =
                       std::make_shared<proxy::SharedRuleSet>(proxy::build_proxy_rules(whitelist, allow_private));
                   auto server = proxy::ProxyServer::start(rules);
                   // A failed start returns before the port, rules or server are stored, so a
                   // later call can try again.
                   if (!server) return std::unexpected(std::move(server.error()));
                   const std::uint16_t port = (*server)->port();
                   set_proxy_port(port);
                   running.rules = std::move(rules);
                   running.server = std::move(*server);
                   fmt::print(stderr, "[proxy] listening on 127.0.0.1:{}\n", port);
                   return json(port);
               })
        .allow({framework::kMainWindow});
}

framework::Command update_network_whitelist() {
    return framework::sync_command("update_network_whitelist", framework::returns<framework::Null>(),
                                   arg<std::vector<std::string>>("whitelist"), arg<bool>("allowPrivateNetworks"),
                                   [](const std::vector<std::string>& whitelist, bool allow_private) -> CommandResult {
                                       auto& running = running_proxy();
                                       std::lock_guard lock(running.lock);
                                       // Before a successful start there is no rule set: the call
                                       // still answers null, and the list passed is not kept for
                                       // later. A start builds its rules from its own arguments.
                                       if (running.rules)
                                           running.rules->replace(proxy::build_proxy_rules(whitelist, allow_private));
                                       return json(nullptr);
                                   })
        .allow({framework::kMainWindow});
}

framework::Command get_network_proxy_port() {
    return framework::sync_command("get_network_proxy_port", framework::returns<std::optional<std::uint16_t>>(),
                                   []() -> CommandResult {
                                       // Does not take the RunningProxy lock; answers null until a
                                       // start has set the port.
                                       auto port = proxy_port();
                                       return port ? json(*port) : json(nullptr);
                                   })
        .allow({framework::kMainWindow});
}

}  // namespace proxy_commands

}  // namespace lib
