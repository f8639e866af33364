#pragma once
// The interface files the host maps by name: the pages of the windows (with
// their window labels) and the files the pages load by a fixed name. A file
// whose feature has not landed yet names that feature: it is owed, not
// built. The embedding build tool holds the built folder to this list: a
// mapped file that is neither built nor owed stops the build, and so does an
// owed file that is built (it must then leave the owed list).
#include <string_view>

namespace lib {

struct MappedFile {
    std::string_view path;      // from the interface root: "/index.html"
    std::string_view window;    // the window whose page it is; empty for other files
    std::string_view owed_by;   // the feature that will build it; empty when built
};

inline constexpr MappedFile kMappedFiles[] = {
    {"/index.html", "main", ""},
    {"/pet.html", "pet", "the desktop pet window"},
    {"/overlay.html", "cu-overlay", "computer use and its companion windows"},
    {"/stop-button.html", "cu-stop-btn", "computer use and its companion windows"},
    {"/pdf.worker.min.mjs", "", ""},
};

}  // namespace lib
