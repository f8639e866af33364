#pragma once
// Small commands of the host core: `greet` and `allow_fs_path`.
#include <string>

#include "framework/commands.hpp"

namespace lib {

std::string greeting(const std::string& name);

namespace core_commands {
framework::Command greet();
framework::Command allow_fs_path();
}  // namespace core_commands

}  // namespace lib
