/*
 * Registers two synchronous commands, one that answers with a greeting and one that passes a path
 * to the application's ACL at run time.
 */
#include "lib/core_commands.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"

namespace lib {

using framework::arg;
using framework::CommandResult;
using framework::Invocation;
using framework::json;

std::string greeting(const std::string& name) { return fmt::format("Hello, {}! Welcome to JUX.", name); }

void register_core_commands(framework::CommandTable& table) {
    table.sync("greet", arg<std::string>("name"),
               [](const std::string& name) -> CommandResult { return json(greeting(name)); });

    table.sync("allow_fs_path", arg<std::string>("path"), arg<bool>("recursive"),
               [](Invocation& inv, const std::string& path, bool recursive) -> CommandResult {
                   auto& acl = inv.app.acl();
                   // The ACL calls report failure by returning a value, so a truthy err is the
                   // error case and becomes the command's error text. With path "/data" and
                   // recursive false, only allow_file runs.
                   if (recursive) {
                       if (auto err = acl.allow_directory(path, true))
                           return std::unexpected(fmt::format("allow_directory({}) failed: {}", path, *err));
                   } else {
                       if (auto err = acl.allow_file(path))
                           return std::unexpected(fmt::format("allow_file({}) failed: {}", path, *err));
                   }
                   return json(nullptr);
               });
}

}  // namespace lib
