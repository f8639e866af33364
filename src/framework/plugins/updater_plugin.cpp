// The updater plugin: registered and granted, but it never downloads or
// installs anything. The interface's update check reads the version manifest
// itself and points the user at the download page; every command here says so.
#include <string_view>

#include <fmt/format.h>

#include "framework/plugins/plugins.hpp"

namespace framework {

namespace {

Command refused(std::string_view name) {
    std::string command = fmt::format("plugin:updater|{}", name);
    return sync_command(command, returns<Null>(), [command]() -> CommandResult {
               return std::unexpected(fmt::format(
                   "{} is not available: this application never downloads or installs updates itself; its update "
                   "check only reads the version manifest",
                   command));
           })
        .allow({kMainWindow});
}

}  // namespace

namespace updater_commands {
Command check() { return refused("check"); }
Command download() { return refused("download"); }
Command download_and_install() { return refused("download_and_install"); }
Command install() { return refused("install"); }
}  // namespace updater_commands

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<NamedPlugin>("updater"); }

}  // namespace framework
