#pragma once
// The user's own folders for the desktop, documents and downloads.
#include <optional>
#include <string>

namespace platform {

enum class UserFolder { desktop, documents, downloads };

// The folder the user's desktop configuration names for `which` (the XDG
// user-dirs file here), else "Desktop", "Documents" or "Downloads" in the
// home folder, as on macOS. Nothing when the home folder is unknown. The
// folder need not exist.
std::optional<std::string> user_folder(UserFolder which);

}  // namespace platform
