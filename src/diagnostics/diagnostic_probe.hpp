#pragma once
// The diagnostics page tests whether a folder is writable by writing a small
// probe file into it. The file plugin may remove files only in the product's
// dot folders, so the probe is taken away here: only a file whose name has
// the probe's shape, never a folder, and no link on the way is entered.
#include <expected>
#include <string>

#include "framework/commands.hpp"

namespace lib {

// "tarnix-diag-" followed by 1 to 20 digits and ".tmp".
bool is_diagnostic_probe_name(const std::string& name);

// Removes the probe file at `path` (absolute, without "." or ".." parts, its
// last part a probe name). A missing file is no error; a folder there is.
std::expected<void, std::string> remove_diagnostic_probe_file(const std::string& path);

// `remove_diagnostic_probe` (path): asynchronous, on the blocking pool; answers null.
namespace diagnostic_probe_commands {
framework::Command remove_diagnostic_probe();
}

}  // namespace lib
