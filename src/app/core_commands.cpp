/*
 * Declares two commands granted to the main window, each built by sync_command from a name, a
 * result shape, its arguments and a body whose parameters follow the order of those arguments,
 * after an Invocation where the body needs the application.
 */
#include "app/core_commands.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/grants.hpp"

namespace lib {

using framework::arg;
using framework::CommandResult;
using framework::Invocation;
using framework::json;

std::string greeting(const std::string& name) { return fmt::format("Hello, {}! Welcome to JUX.", name); }

namespace core_commands {

framework::Command greet() {
    return framework::sync_command("greet", framework::returns<std::string>(), arg<std::string>("name"),
                                   [](const std::string& name) -> CommandResult { return json(greeting(name)); })
        .allow({framework::kMainWindow});
}

framework::Command allow_fs_path() {
    return framework::sync_command(
               "allow_fs_path", framework::returns<framework::Null>(), arg<framework::Path>("path"), arg<bool>("recursive"),
               [](Invocation& inv, const std::string& path, bool recursive) -> CommandResult {
                   // The call yields an error or nothing, so a true value means failure here,
                   // unlike std::expected; success is answered as JSON null.
                   if (auto err = inv.app.acl().allow_fs_path(path, recursive)) return std::unexpected(std::move(*err));
                   return json(nullptr);
               })
        .allow({framework::kMainWindow});
}

}  // namespace core_commands

}  // namespace lib
