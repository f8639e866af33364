#pragma once
// Files dragged onto a window's web view from other programs: the drag is
// taken from the web view (which would otherwise hand it to the page or load
// the file) and reported as the window's drag events, with the dropped files
// as absolute local paths:
//   "tarnix://drag-enter" {paths, position}, "tarnix://drag-over" {position},
//   "tarnix://drag-leave" null, "tarnix://drag-drop" {paths, position}
// Positions are physical pixels in the web view. Drags started inside the web
// view and drags that offer no URI list stay the web view's own.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework {

class Event;

// Each reaches the window the files are dragged over.
extern const Event kDragEnterEvent;
extern const Event kDragOverEvent;
extern const Event kDragLeaveEvent;
extern const Event kDragDropEvent;

// The most of a URI list that is read, and the most paths taken from it; the
// rest is ignored.
inline constexpr std::size_t kMaxUriListBytes = 1 << 20;
inline constexpr std::size_t kMaxDroppedPaths = 1024;

// The local files of a text/uri-list (RFC 2483): one URI a line, "#" lines
// are comments. A file URI of this machine (no host or "localhost") gives its
// decoded absolute path; every other line, a path that is not UTF-8 or holds a
// NUL byte, and whatever lies beyond the bounds above are left out.
std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list);

using DragEventSink = std::function<void(const Event& event, const nlohmann::json& payload)>;

// Takes file drags on `web_view` (a WebKitWebView) and reports them to `sink`
// on the main thread, for as long as the widget lives.
void take_file_drops(void* web_view, DragEventSink sink);

}  // namespace framework
