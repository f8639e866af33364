#pragma once
// Handing addresses and files to other applications, and showing files in
// the file manager. Nothing here goes through a shell: addresses and paths
// reach the chosen application as single arguments.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Whether a graphical session is there to open things in.
bool has_desktop_session();

// Opens an address with the system's handler for its scheme, or with the
// installed application named by `with` (its desktop id, with or without
// ".desktop", its display name in any case, or its program name).
std::expected<void, std::string> open_url(const std::string& url, const std::optional<std::string>& with);

// Opens an absolute path with the default application for its type, or
// with the application named by `with` as above.
std::expected<void, std::string> open_path(const std::string& path, const std::optional<std::string>& with);

// Shows the items (absolute paths) selected in the file manager; where the
// file manager cannot do that, opens their folders instead.
std::expected<void, std::string> reveal_in_file_manager(const std::vector<std::string>& paths);

}  // namespace platform
