// The desktop menu-bar item: a status-notifier item (libayatana-appindicator)
// with a GTK menu. The indicator shows its tooltip as the item's title and the
// text beside the icon as its label.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "framework/tray.hpp"
#include "platform/os.hpp"

namespace framework {

namespace {

// The indicator takes its icon from a file: the pixels go as PNG into a
// folder only this user can reach. Answers the folder.
std::expected<std::string, std::string> write_icon(const std::string& id, const TrayIcon& icon) {
    std::string base;
    // A relative XDG_RUNTIME_DIR is ignored, since the folder would then depend on the working
    // directory. The user id in the folder name keeps users apart when the shared temporary folder
    // is used.
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') base = rt;
    else base = platform::temp_dir();
    std::string dir = fmt::format("{}/tarnix-{}-icons", base, getuid());
    // An existing folder is accepted here because tray icons share it; the check below decides
    // whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("cannot create the icon folder {}", dir));
    struct stat st{};
    // lstat does not follow a symbolic link, so a link under this name fails the directory test. A
    // folder owned by another user is refused too. This has to come before the permissions are
    // changed and anything is written.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return std::unexpected(fmt::format("the icon folder {} is not ours", dir));
    ::chmod(dir.c_str(), 0700);
    std::string path = fmt::format("{}/tarnix-tray-{}.png", dir, id);
    // The pixbuf borrows the RGBA bytes without copying them, so `icon` must stay alive until it
    // is released. Each row is width * 4 bytes: a 32 pixel wide icon has rows of 128 bytes.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
    GError* err = nullptr;
    bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
        // The message is copied before the error that owns it is freed.
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return std::unexpected(fmt::format("cannot write the tray icon: {}", msg));
    }
    return dir;
}

// Owns one reference to the indicator and one to the menu now shown. The menu is never edited in
// place: each change builds a new one and swaps it in.
class IndicatorTray : public Tray {
public:
    // The base gets its own copy, so `options` is still whole for the calls in the body.
    IndicatorTray(TrayOptions options, const std::string& icon_dir) : Tray(copy_of(options)) {
        // Must match the file written by write_icon without its ".png": the id "main" gives
        // "tarnix-tray-main", which the indicator looks up in the theme path set below.
        std::string icon_name = "tarnix-tray-" + options.id;
        indicator_ = app_indicator_new(options.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
        app_indicator_set_icon_full(indicator_, icon_name.c_str(), options.tooltip.c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // Virtual calls in a constructor reach this class's own overrides, and those use
        // `indicator_`, so it has to be created first.
        show_tooltip(options.tooltip);
        show_title(options.title);
        show_menu(options.menu);
    }
    ~IndicatorTray() override {
        if (menu_) g_object_unref(menu_);
        if (indicator_) g_object_unref(indicator_);
    }

protected:
    void show_menu(const std::vector<TrayMenuItem>& items) override {
        GtkWidget* menu = gtk_menu_new();
        for (const auto& e : items) {
            GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
            if (!item) continue;
            gtk_widget_set_sensitive(item, e.enabled);
            // The item owns a copy of its id and frees it when destroyed, so the handler does not
            // depend on `items`, which may be gone when the user clicks.
            g_object_set_data_full(G_OBJECT(item), "tarnix-id", g_strdup(e.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                                 auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tarnix-id"));
                                 if (id) static_cast<IndicatorTray*>(self)->menu_item_chosen(id);
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        // A new widget has a floating reference; sinking it makes it ours. The new menu is handed
        // to the indicator before the old one is released, so the indicator is not left with a
        // menu that has just been dropped.
        g_object_ref_sink(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        if (menu_) g_object_unref(menu_);
        menu_ = menu;
    }
    void show_title(const std::string& title) override { app_indicator_set_label(indicator_, title.c_str(), ""); }
    void show_tooltip(const std::string& tooltip) override { app_indicator_set_title(indicator_, tooltip.c_str()); }

private:
    static TrayOptions copy_of(const TrayOptions& o) { return o; }

    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> make_indicator_tray(TrayOptions options) {
    // The icon file has to exist before the indicator is created, as the indicator loads it by
    // name; if it cannot be written, no tray is made.
    auto dir = write_icon(options.id, options.icon);
    if (!dir) return std::unexpected(dir.error());
    return std::make_unique<IndicatorTray>(std::move(options), *dir);
}

}  // namespace framework
