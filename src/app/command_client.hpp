#pragma once
// The pages' typed client of the host's commands, written from the
// declarations of the command table.
#include <string>

namespace lib {

// The TypeScript module interface/src/platform/generated/hostCommands.ts.
std::string host_commands_typescript();

// The declarations as JSON: name, mode, windows, arguments and result.
std::string host_commands_json();

}  // namespace lib
