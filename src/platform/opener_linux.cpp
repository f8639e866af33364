/*
 * Launches applications through GIO for addresses and paths, and asks the file manager over D-Bus
 * to select items. open_url and open_path require a desktop session and end in launch, which uses
 * either the default handler or an application found by name; paths become file URIs on the way.
 * reveal_in_file_manager tries the D-Bus call first and falls back to launching parent folders.
 * The D-Bus exchange is synchronous and blocks the calling thread until it answers or fails.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "platform/session_bus.hpp"

namespace platform {
namespace {

// Drops one reference, so a GPtr must be given a reference of its own, not a borrowed one.
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFreeChars {
    void operator()(gchar* p) const { g_free(p); }
};
using CharsPtr = std::unique_ptr<gchar, GFreeChars>;

constexpr int kDbusTimeoutMs = 5000;

// A variable set to the empty string counts as unset.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] != '\0';
}

// Folds only A to Z; the bytes of other letters must match exactly, so "É" and "é" differ.
bool same_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
    }
    return true;
}

// The installed application `name` stands for; nothing when none matches.
GPtr<GAppInfo> find_application(const std::string& name) {
    GList* all = g_app_info_get_all();
    GAppInfo* found = nullptr;
    // The first match in GIO's list wins, whichever way it matched: "foo" fits the id
    // "foo.desktop", the display name "Foo" and the program "/usr/bin/foo".
    for (GList* it = all; it && !found; it = it->next) {
        auto* info = static_cast<GAppInfo*>(it->data);
        const char* id = g_app_info_get_id(info);
        const char* display = g_app_info_get_display_name(info);
        const char* exe = g_app_info_get_executable(info);
        const std::string_view id_text = id ? id : "";
        const bool by_id = !id_text.empty() && (id_text == name || id_text == name + ".desktop");
        const bool by_name = display && same_ascii_case(display, name);
        bool by_program = false;
        if (exe) {
            CharsPtr base(g_path_get_basename(exe));
            by_program = name == base.get();
        }
        // The list's own references are released below, so the match needs one more to outlive it.
        if (by_id || by_name || by_program) found = G_APP_INFO(g_object_ref(info));
    }
    g_list_free_full(all, g_object_unref);
    return GPtr<GAppInfo>(found);
}

// `what` is the name shown in error messages and may differ from `uri`: open_path passes the plain
// path there and its file URI as `uri`.
std::expected<void, std::string> launch(const std::string& uri, const std::optional<std::string>& with,
                                        std::string_view what, std::string_view verb = "open") {
    GError* raw = nullptr;
    gboolean ok = FALSE;
    if (with) {
        auto app = find_application(*with);
        if (!app) return std::unexpected(fmt::format("cannot {} {}: no application named {}", verb, what, *with));
        // A one-element list on the stack, ended by its zeroed next pointer. It borrows the
        // characters of `uri` for the length of the call, so it must not be freed.
        GList uris{};
        uris.data = const_cast<char*>(uri.c_str());
        ok = g_app_info_launch_uris(app.get(), &uris, nullptr, &raw);
    } else {
        ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    }
    ErrorPtr error(raw);
    if (!ok) {
        return std::unexpected(
            fmt::format("cannot {} {}: {}", verb, what, error ? error->message : "the application did not start"));
    }
    return {};
}

std::expected<std::string, std::string> file_uri(const std::string& path, std::string_view verb) {
    GError* raw = nullptr;
    CharsPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
    ErrorPtr error(raw);
    if (!uri) return std::unexpected(fmt::format("cannot {} {}: {}", verb, path, error ? error->message : "bad path"));
    return std::string(uri.get());
}

// The file manager's own "show these items" call over D-Bus.
bool show_items_over_dbus(const std::vector<std::string>& uris) {
    auto address = session_bus_address();
    if (!address) return false;
    GError* raw = nullptr;
    // A private connection for this one call, so closing it below disturbs no other user of the
    // bus.
    GPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    ErrorPtr connect_error(raw);
    if (!bus) return false;
    std::vector<const char*> list;
    list.reserve(uris.size() + 1);
    for (const auto& u : uris) list.push_back(u.c_str());
    // The "^as" format reads pointers until a null, hence this entry and the extra slot reserved
    // above.
    list.push_back(nullptr);
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", list.data(), ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs,
        nullptr, &raw);
    ErrorPtr call_error(raw);
    // The result of closing is ignored, since the reply alone decides whether the items were
    // shown.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

std::string parent_folder(const std::string& path) {
    CharsPtr dir(g_path_get_dirname(path.c_str()));
    return dir.get();
}

}  // namespace

bool has_desktop_session() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

std::expected<void, std::string> open_url(const std::string& url, const std::optional<std::string>& with) {
    if (!has_desktop_session()) return std::unexpected(fmt::format("cannot open {}: no desktop session", url));
    return launch(url, with, url);
}

std::expected<void, std::string> open_path(const std::string& path, const std::optional<std::string>& with) {
    if (!has_desktop_session()) return std::unexpected(fmt::format("cannot open {}: no desktop session", path));
    auto uri = file_uri(path, "open");
    if (!uri) return std::unexpected(uri.error());
    return launch(*uri, with, path);
}

std::expected<void, std::string> reveal_in_file_manager(const std::vector<std::string>& paths) {
    // An empty list succeeds even without a desktop session.
    if (paths.empty()) return {};
    if (!has_desktop_session())
        return std::unexpected(fmt::format("cannot reveal {}: no desktop session", paths.front()));
    // All paths are converted before anything opens, so one bad path fails the call with no window
    // shown.
    std::vector<std::string> uris;
    for (const auto& p : paths) {
        auto uri = file_uri(p, "reveal");
        if (!uri) return std::unexpected(uri.error());
        uris.push_back(std::move(*uri));
    }
    if (show_items_over_dbus(uris)) return {};
    // No file manager answers the call: open each distinct parent folder.
    std::vector<std::string> opened;
    for (const auto& p : paths) {
        std::string folder = parent_folder(p);
        // "/a/x" and "/a/y" share the folder "/a", which opens once.
        if (std::find(opened.begin(), opened.end(), folder) != opened.end()) continue;
        auto uri = file_uri(folder, "reveal");
        if (!uri) return std::unexpected(uri.error());
        // The error names the item rather than its folder. A failure ends the loop, and folders
        // opened before it stay open.
        if (auto r = launch(*uri, std::nullopt, p, "reveal"); !r) return r;
        opened.push_back(std::move(folder));
    }
    return {};
}

}  // namespace platform
