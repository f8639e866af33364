#pragma once
// Small commands of the host core: `greet` and `allow_fs_path`.
#include <string>

#include "framework/commands.hpp"

namespace lib {

std::string greeting(const std::string& name);

void register_core_commands(framework::CommandTable& table);

}  // namespace lib
