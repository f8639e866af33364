// The process plugin: the page ends the application, or has it start again.
// Both go through the application's ordinary exit, so the run events and
// every plugin's clean-up happen first; a restart then starts the program
// again in the same process once the application is gone.
#include <atomic>

#include "framework/plugins/plugins.hpp"

namespace framework {

namespace {
std::atomic<bool> g_restart_requested{false};
}  // namespace

bool restart_requested() { return g_restart_requested.load(); }

namespace process_commands {

Command exit() {
    return sync_command("plugin:process|exit", returns<Null>(), arg_or<std::int32_t>("code", 0),
                        [](Invocation& inv, std::int32_t code) -> CommandResult {
                            inv.app.exit(code);
                            return json(nullptr);
                        })
        .allow({kMainWindow});
}

Command restart() {
    return sync_command("plugin:process|restart", returns<Null>(), [](Invocation& inv) -> CommandResult {
               if (!g_restart_requested.exchange(true) && !inv.app.exit(0)) {
                   g_restart_requested = false;
                   return std::unexpected(std::string("cannot restart: the application is not running its loop"));
               }
               return json(nullptr);
           })
        .allow({kMainWindow});
}

}  // namespace process_commands

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<NamedPlugin>("process"); }

}  // namespace framework
