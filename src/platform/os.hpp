#pragma once
// Operating-system facts and folders.
#include <optional>
#include <string>

namespace platform {

// The platform value the interface sees. The host stands in for the macOS
// target, so this reports "macos" (the services the interface expects of that
// platform are supplied from this folder).
std::string os_platform_value();

// The user's home folder: HOME, else the password database; nothing when
// neither names an absolute folder.
std::optional<std::string> home_dir();

// "Library/Application Support/{identifier}" under the home folder.
std::optional<std::string> app_data_dir(const std::string& identifier);

// The system temporary folder: TMPDIR, else "/tmp".
std::string temp_dir();

// Folder of the running executable, where shipped resources sit beside it.
std::string resource_dir();

// Absolute path of the running executable.
std::string executable_path();

}  // namespace platform
