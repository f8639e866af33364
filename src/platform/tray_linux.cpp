/*
 * Shows a tray item through the Ayatana app indicator, with a GTK menu. create_tray first writes
 * the icon as a PNG, then builds an IndicatorTray that finds the file by folder and name. Each
 * set_menu builds a whole new menu whose items carry their ids, and a click passes the id to the
 * on_menu callback. The tray keeps copies of the entries and title, so reading them back does not
 * ask GTK. GTK must be initialised before a tray is created.
 */
#include "platform/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/os.hpp"

namespace platform {

namespace {

// The indicator takes its icon from a file: write the pixels as PNG into a
// folder only this user can reach.
std::expected<std::string, std::string> write_icon(const std::string& id, const TrayIcon& icon) {
    // GdkPixbuf reads the buffer by the given dimensions without knowing its size, so the match
    // must be exact: 32 by 32 needs 4096 bytes. The cast comes first so that the product is
    // computed as size_t.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return std::unexpected(std::string("a default window icon must be set in the configuration"));
    std::string base;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') base = rt;
    else base = temp_dir();
    // The user id keeps users apart where the base folder is a shared temporary one.
    std::string dir = fmt::format("{}/tarnix-{}-icons", base, getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("cannot create the icon folder {}", dir));
    // mkdir also passes when the name already exists, so what is there has to be checked. lstat
    // does not follow links, so a symbolic link fails the directory test.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return std::unexpected(fmt::format("the icon folder {} is not ours", dir));
    ::chmod(dir.c_str(), 0700);
    // The IndicatorTray constructor builds the same name from the id; change both together, or the
    // icon is not found.
    std::string name = "tarnix-tray-" + id;
    std::string path = dir + "/" + name + ".png";
    // The pixbuf borrows the pixels without copying them, so icon must live until the unref below.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
    GError* err = nullptr;
    bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return std::unexpected(fmt::format("cannot write the tray icon: {}", msg));
    }
    return dir;
}

class IndicatorTray : public Tray {
public:
    // The parameter is moved from at once, so the body reads options_ instead.
    IndicatorTray(TrayOptions options, const std::string& icon_dir) : options_(std::move(options)) {
        std::string icon_name = "tarnix-tray-" + options_.id;
        indicator_ = app_indicator_new(options_.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
        app_indicator_set_icon_full(indicator_, icon_name.c_str(), options_.tooltip.c_str());
        app_indicator_set_title(indicator_, options_.tooltip.c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // Needs indicator_, so it comes after the indicator is created.
        set_menu(options_.menu);
    }
    ~IndicatorTray() override {
        if (menu_) g_object_unref(menu_);
        if (indicator_) g_object_unref(indicator_);
    }

    void set_menu(const std::vector<TrayMenuEntry>& entries) override {
        GtkWidget* menu = gtk_menu_new();
        for (const auto& e : entries) {
            GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
            gtk_widget_set_sensitive(item, e.enabled);
            // The item owns this copy of the id and frees it with g_free, so the handler does not
            // depend on the caller's entries.
            g_object_set_data_full(G_OBJECT(item), "tarnix-id", g_strdup(e.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                                 auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tarnix-id"));
                                 auto* tray = static_cast<IndicatorTray*>(self);
                                 if (id && tray->options_.on_menu) tray->options_.on_menu(id);
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        // A new menu starts with a floating reference; sinking it makes the tray an owner, which
        // the later unref balances.
        g_object_ref_sink(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        // The old menu is let go only after the indicator has taken the new one.
        if (menu_) g_object_unref(menu_);
        menu_ = menu;
        entries_ = entries;
    }

    void set_title(const std::optional<std::string>& title) override {
        title_ = title;
        // The indicator takes an empty label where there is no title; title_ still tells the two
        // apart.
        app_indicator_set_label(indicator_, title ? title->c_str() : "", "");
    }
    void set_tooltip(const std::string& tooltip) override { app_indicator_set_title(indicator_, tooltip.c_str()); }
    std::vector<TrayMenuEntry> menu() const override { return entries_; }
    std::optional<std::string> title() const override { return title_; }

private:
    TrayOptions options_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::vector<TrayMenuEntry> entries_;
    std::optional<std::string> title_;
};

}  // namespace

// The icon must be written before the options are moved into the tray. A failure there means no
// indicator is created.
std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions options) {
    auto dir = write_icon(options.id, options.icon);
    if (!dir) return std::unexpected(dir.error());
    return std::make_unique<IndicatorTray>(std::move(options), *dir);
}

}  // namespace platform
