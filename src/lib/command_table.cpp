#include "lib/command_table.hpp"

#include <set>

#include "atomic_write/atomic_write_commands.hpp"
#include "lib/core_commands.hpp"
#include "lib/menu_bar.hpp"
#include "lib/proxy_commands.hpp"
#include "lib/secret_commands.hpp"
#include "lib/shell_commands.hpp"
#include "lib/window_control.hpp"

namespace lib {

void invoke_handler(framework::CommandTable& table) {
    register_core_commands(table);
    register_window_commands(table);
    register_menu_bar_commands(table);
    register_command_commands(table);
    register_secret_commands(table);
    register_proxy_commands(table);
    atomic_write::register_atomic_write_commands(table);
}

bool own_command_allowed(std::string_view window_label, std::string_view command) {
    if (window_label == "main") return true;
    // The companion pages (pet, screen-border overlay, stop button) reach the
    // host through event commands; they are given none of the program's own.
    static const std::set<std::string, std::less<>> pet_commands = {};
    if (window_label == "pet") return pet_commands.contains(command);
    return false;
}

}  // namespace lib
