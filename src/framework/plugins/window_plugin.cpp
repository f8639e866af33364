// The window, webview and app plugins built into every application: what a
// page may learn about and do with the windows of the application, their web
// views and the application itself. Window commands name the window by its
// label (the calling window when none is given); serve mode has no windows
// and answers so.
#include <fmt/format.h>

#include "framework/plugins/plugins.hpp"

namespace framework {

namespace {

// The longest window title taken.
constexpr std::size_t kMaxTitleBytes = 4096;
// X11 keeps window sizes and positions in 16 bits.
constexpr std::uint32_t kMaxWindowSide = 32767;
// Used on both sides of zero: set_position takes -32767 to 32767.
constexpr std::int32_t kMaxCoordinate = 32767;

// What the answers look like in the pages.
struct SizeAnswer {
    // The answer types hold no data. They are only type arguments for returns<>, telling the pages
    // what to expect, while the handlers build the JSON separately. A key changed here must also
    // be changed in size_json, and likewise for the other pairs.
    static std::string ts_shape() { return "{ width: number; height: number }"; }
};
struct PositionAnswer {
    static std::string ts_shape() { return "{ x: number; y: number }"; }
};
struct MonitorAnswer {
    static std::string ts_shape() {
        // "name" may be null because monitor_json turns an empty name into null.
        return "{ name: string | null; size: { width: number; height: number }; position: { x: number; y: number }; "
               "scaleFactor: number }";
    }
};
struct WebviewAnswer {
    static std::string ts_shape() { return "{ label: string; windowLabel: string }"; }
};
struct ThemeAnswer {
    // The quotes are part of the text: the shape is a union of two string literals, not of two
    // type names.
    static std::string ts_shape() { return "\"light\" | \"dark\""; }
};

// A braced list whose elements are all pairs starting with a string becomes a JSON object, here
// with the keys "width" and "height". An element of another form would turn the whole list into an
// array.
json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
json monitor_json(const MonitorInfo& m) {
    // Both branches are wrapped in json because the conditional needs one common type for null and
    // string.
    return {{"name", m.name.empty() ? json(nullptr) : json(m.name)},
            {"size", size_json(m.size)},
            {"position", position_json(m.position)},
            {"scaleFactor", m.scale_factor}};
}

// The window a command is about: the one named, else the calling one.
std::expected<Window*, std::string> target_window(Invocation& inv, const std::optional<std::string>& label) {
    // This comes before the lookup so that serve mode is told there are no windows at all, rather
    // than that one label was not found.
    if (!inv.app.frontend().has_windows()) return std::unexpected(std::string(kServeHasNoWindows));
    // Only a missing label falls back to the calling window. An empty string counts as a given
    // label and is looked up as it stands.
    const std::string& name = label ? *label : inv.window;
    Window* w = inv.app.get_window(name);
    if (!w) {
        // A hostile label is not echoed at full length.
        constexpr std::size_t shown = 256;
        // Lengths are in bytes: a label of 300 bytes is shown as its first 256 followed by "…",
        // while one of exactly 256 is shown whole.
        return std::unexpected(fmt::format("window not found: {}{}", name.substr(0, shown),
                                           name.size() > shown ? "…" : ""));
    }
    // A successful result never holds a null pointer, so callers test the expected once and then
    // dereference the pointer without a second check. They do not own the window.
    return w;
}

// Turns a result without a value into a command answer: success becomes JSON null, matching
// returns<Null>(), and an error text is moved through unchanged.
CommandResult done(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return json(nullptr);
}

// A command answering one fact of the window.
template <class R, class Get>
Command window_fact(std::string name, Get get) {
    // R is named by the caller because it only sets the declared answer type; Get is deduced from
    // the lambda. Nothing checks the two against each other here, so a getter's value has to fit
    // the R it is paired with.
    return sync_command(std::move(name), returns<R>(), opt<std::string>("label"),
                        [get](Invocation& inv, const std::optional<std::string>& label) -> CommandResult {
                            auto w = target_window(inv, label);
                            if (!w) return std::unexpected(w.error());
                            // The facts are fetched anew for each call, and the getter runs only
                            // when both the window and its facts were obtained. Either error goes
                            // to the page as it is.
                            auto facts = (*w)->backend().facts();
                            if (!facts) return std::unexpected(facts.error());
                            // The parentheses matter. Some getters return a plain value to be
                            // converted and others return json already; for the latter this just
                            // passes the value on, whereas braces could wrap it in a one-element
                            // array.
                            return json(get(*facts));
                        });
}

// A command answering from the display the window is on.
template <class R, class Get>
Command display_fact(std::string name, Get get) {
    // The label only chooses the window whose backend is asked. The answer itself describes the
    // display: its monitors, the pointer or the theme.
    return sync_command(std::move(name), returns<R>(), opt<std::string>("label"),
                        [get](Invocation& inv, const std::optional<std::string>& label) -> CommandResult {
                            auto w = target_window(inv, label);
                            if (!w) return std::unexpected(w.error());
                            auto display = (*w)->backend().display();
                            if (!display) return std::unexpected(display.error());
                            // Unlike window_fact, this does no conversion, so the getters used
                            // with it build their json themselves, including the null for an
                            // absent value.
                            return get(*display);
                        });
}

// A command doing one thing to the window.
template <class Act>
Command window_action(std::string name, Act act) {
    return sync_command(std::move(name), returns<Null>(), opt<std::string>("label"),
                        [act](Invocation& inv, const std::optional<std::string>& label) -> CommandResult {
                            auto w = target_window(inv, label);
                            if (!w) return std::unexpected(w.error());
                            // The first star opens the expected and the second follows the
                            // pointer, so `act` receives a Window&. It must return
                            // std::expected<void, std::string>, which is what done() takes.
                            return done(act(**w));
                        });
}

// A command that has no meaning on this system.
Command unsupported(std::string name) {
    // No window is looked up, so the refusal is the same in serve mode and takes no label. The
    // list of allowed windows is left to the caller, which adds it to the returned command.
    return sync_command(std::move(name), returns<Null>(), [](Invocation&) -> CommandResult {
        return std::unexpected(std::string(kNotSupportedHere));
    });
}

// For actions whose call on the Window has no result to pass on. It gives their lambdas the return
// type window_action needs.
std::expected<void, std::string> ok() { return {}; }

// The argument of set_size. The sides are unsigned, so the handler's lower bound only has to
// exclude zero.
struct SizeValue : Record<SizeValue> {
    static constexpr const char* record_name = "PhysicalSize";
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    static auto fields() {
        // Each entry binds a key of the page's object to the member that receives it. A new member
        // needs an entry here, or it keeps its initial value.
        return std::tuple{into(field<std::uint32_t>("width"), &SizeValue::width),
                          into(field<std::uint32_t>("height"), &SizeValue::height)};
    }
};
// The argument of set_position. The coordinates are signed because a position may lie left of or
// above the origin.
struct PositionValue : Record<PositionValue> {
    static constexpr const char* record_name = "PhysicalPosition";
    std::int32_t x = 0;
    std::int32_t y = 0;
    static auto fields() {
        return std::tuple{into(field<std::int32_t>("x"), &PositionValue::x),
                          into(field<std::int32_t>("y"), &PositionValue::y)};
    }
};

// The left and top edges belong to the monitor, the right and bottom ones do not. With two
// monitors 1920 wide side by side at x = 0 and x = 1920, the point x = 1919 is on the first and x
// = 1920 only on the second, so neighbours never share a column.
bool contains(const MonitorInfo& m, int x, int y) {
    return x >= m.position.x && y >= m.position.y && x - m.position.x < m.size.width &&
           y - m.position.y < m.size.height;
}

// The usual pair of callers. Commands open to fewer windows, such as set_title and set_size, spell
// out their own list instead.
constexpr std::initializer_list<std::string_view> kMainAndPet = {kMainWindow, kPetWindow};

}  // namespace

namespace window_commands {

Command title() {
    return window_fact<std::string>("plugin:window|title", [](const WindowFacts& f) { return f.title; })
        .allow(kMainAndPet);
}

Command set_title() {
    return sync_command("plugin:window|set_title", returns<Null>(), opt<std::string>("label"),
                        arg<std::string>("value"),
                        [](Invocation& inv, const std::optional<std::string>& label,
                           const std::string& value) -> CommandResult {
                            // The text is judged before the window is looked up, so an unusable
                            // title is reported as such even when the label is wrong or there are
                            // no windows. The limit counts bytes, not characters.
                            if (auto reason = unusable_text_reason("the title", value, kMaxTitleBytes))
                                return std::unexpected(std::move(*reason));
                            auto w = target_window(inv, label);
                            if (!w) return std::unexpected(w.error());
                            (*w)->backend().set_title(value);
                            // Null here means that the title was accepted and the window found;
                            // the backend call above gives the handler nothing to check.
                            return json(nullptr);
                        })
        .allow({kMainWindow});
}

Command show() {
    // show, hide and close go through the Window itself rather than its backend, and end with ok()
    // since they have no failure to report. Only a failed window lookup gives the page an error.
    return window_action("plugin:window|show", [](Window& w) { w.show(); return ok(); }).allow(kMainAndPet);
}
Command hide() {
    return window_action("plugin:window|hide", [](Window& w) { w.hide(); return ok(); }).allow(kMainAndPet);
}
Command close() {
    return window_action("plugin:window|close", [](Window& w) { w.close(); return ok(); }).allow(kMainAndPet);
}
Command internal_toggle_maximize() {
    // The backend's own result is returned, so a failure to maximize or restore reaches the page
    // as an error. start_dragging below works the same way.
    return window_action("plugin:window|internal_toggle_maximize",
                         [](Window& w) { return w.backend().toggle_maximize(); })
        .allow(kMainAndPet);
}
Command start_dragging() {
    return window_action("plugin:window|start_dragging", [](Window& w) { return w.backend().start_dragging(); })
        .allow(kMainAndPet);
}

// Every front end with windows knows these two.
Command is_visible() {
    // Asks the Window directly instead of going through window_fact, so the answer does not depend
    // on facts() succeeding. is_minimized does the same.
    return sync_command("plugin:window|is_visible", returns<bool>(), opt<std::string>("label"),
                        [](Invocation& inv, const std::optional<std::string>& label) -> CommandResult {
                            auto w = target_window(inv, label);
                            if (!w) return std::unexpected(w.error());
                            return json((*w)->is_visible());
                        })
        .allow(kMainAndPet);
}
Command is_focused() {
    // This and the other window_fact queries below each pick one member of the same WindowFacts. A
    // page asking several of them makes separate calls, and the window may change in between.
    return window_fact<bool>("plugin:window|is_focused", [](const WindowFacts& f) { return f.focused; })
        .allow(kMainAndPet);
}
Command is_minimized() {
    return sync_command("plugin:window|is_minimized", returns<bool>(), opt<std::string>("label"),
                        [](Invocation& inv, const std::optional<std::string>& label) -> CommandResult {
                            auto w = target_window(inv, label);
                            if (!w) return std::unexpected(w.error());
                            return json((*w)->is_minimized());
                        })
        .allow(kMainAndPet);
}
Command is_maximized() {
    return window_fact<bool>("plugin:window|is_maximized", [](const WindowFacts& f) { return f.maximized; })
        .allow(kMainAndPet);
}
Command is_fullscreen() {
    return window_fact<bool>("plugin:window|is_fullscreen", [](const WindowFacts& f) { return f.fullscreen; })
        .allow(kMainAndPet);
}
Command is_resizable() {
    return window_fact<bool>("plugin:window|is_resizable", [](const WindowFacts& f) { return f.resizable; })
        .allow(kMainAndPet);
}
Command is_decorated() {
    return window_fact<bool>("plugin:window|is_decorated", [](const WindowFacts& f) { return f.decorated; })
        .allow(kMainAndPet);
}
Command is_closable() {
    return window_fact<bool>("plugin:window|is_closable", [](const WindowFacts& f) { return f.closable; })
        .allow(kMainAndPet);
}
Command is_maximizable() {
    return window_fact<bool>("plugin:window|is_maximizable", [](const WindowFacts& f) { return f.maximizable; })
        .allow(kMainAndPet);
}
Command is_minimizable() {
    return window_fact<bool>("plugin:window|is_minimizable", [](const WindowFacts& f) { return f.minimizable; })
        .allow(kMainAndPet);
}
Command is_enabled() {
    return window_fact<bool>("plugin:window|is_enabled", [](const WindowFacts& f) { return f.enabled; })
        .allow(kMainAndPet);
}
Command is_always_on_top() {
    return window_fact<bool>("plugin:window|is_always_on_top", [](const WindowFacts& f) { return f.always_on_top; })
        .allow(kMainAndPet);
}

Command inner_size() {
    // The getter returns ready-made json, while SizeAnswer merely declares its shape to the pages.
    return window_fact<SizeAnswer>("plugin:window|inner_size", [](const WindowFacts& f) { return size_json(f.inner_size); })
        .allow(kMainAndPet);
}
Command outer_size() {
    return window_fact<SizeAnswer>("plugin:window|outer_size", [](const WindowFacts& f) { return size_json(f.outer_size); })
        .allow(kMainAndPet);
}
Command inner_position() {
    return window_fact<PositionAnswer>("plugin:window|inner_position",
                                       [](const WindowFacts& f) { return position_json(f.inner_position); })
        .allow(kMainAndPet);
}
Command outer_position() {
    return window_fact<PositionAnswer>("plugin:window|outer_position",
                                       [](const WindowFacts& f) { return position_json(f.outer_position); })
        .allow(kMainAndPet);
}
Command scale_factor() {
    // Sent as a floating-point number, so fractional scales such as 1.5 are kept.
    return window_fact<double>("plugin:window|scale_factor", [](const WindowFacts& f) { return f.scale_factor; })
        .allow(kMainAndPet);
}

Command set_size() {
    return sync_command("plugin:window|set_size", returns<Null>(), opt<std::string>("label"), arg<SizeValue>("value"),
                        [](Invocation& inv, const std::optional<std::string>& label,
                           const SizeValue& v) -> CommandResult {
                            // The range is checked while the values are still unsigned, before the
                            // casts to int below. A width of 4294967295 is refused here instead of
                            // turning into -1. Both 1 and 32767 are accepted; 0 and 32768 are not.
                            if (v.width < 1 || v.height < 1 || v.width > kMaxWindowSide || v.height > kMaxWindowSide)
                                return std::unexpected(
                                    fmt::format("a window size is 1 to {} pixels each way", kMaxWindowSide));
                            auto w = target_window(inv, label);
                            if (!w) return std::unexpected(w.error());
                            // The values fit an int by now, and the backend's error, if there is
                            // one, becomes the command's error.
                            return done((*w)->backend().set_size(
                                {static_cast<int>(v.width), static_cast<int>(v.height)}));
                        })
        .allow({kPetWindow});
}

Command set_position() {
    return sync_command("plugin:window|set_position", returns<Null>(), opt<std::string>("label"),
                        arg<PositionValue>("value"),
                        [](Invocation& inv, const std::optional<std::string>& label,
                           const PositionValue& v) -> CommandResult {
                            // The limits are symmetric and inclusive, so -32767 passes and -32768
                            // is refused. As in set_size, the values are checked before the window
                            // lookup, and a bad position is reported first.
                            if (v.x < -kMaxCoordinate || v.y < -kMaxCoordinate || v.x > kMaxCoordinate ||
                                v.y > kMaxCoordinate)
                                return std::unexpected(
                                    fmt::format("a window position is -{0} to {0} pixels each way", kMaxCoordinate));
                            auto w = target_window(inv, label);
                            if (!w) return std::unexpected(w.error());
                            return done((*w)->backend().set_position({v.x, v.y}));
                        })
        .allow({kPetWindow});
}

Command current_monitor() {
    return display_fact<std::optional<MonitorAnswer>>("plugin:window|current_monitor", [](const DisplayFacts& d) {
               // `current` is an optional index into `monitors`, not a monitor. When it is absent
               // the page gets null; when present, at() checks the index and throws rather than
               // reading past the end.
               return d.current ? monitor_json(d.monitors.at(*d.current)) : json(nullptr);
           })
        .allow(kMainAndPet);
}
Command primary_monitor() {
    return display_fact<std::optional<MonitorAnswer>>("plugin:window|primary_monitor", [](const DisplayFacts& d) {
               // An index as well, handled like `current`: having no primary monitor is an
               // ordinary null answer, not an error.
               return d.primary ? monitor_json(d.monitors.at(*d.primary)) : json(nullptr);
           })
        .allow(kMainAndPet);
}
Command available_monitors() {
    return display_fact<std::vector<MonitorAnswer>>("plugin:window|available_monitors", [](const DisplayFacts& d) {
               // Starting from an empty array keeps the declared list type when there are no
               // monitors: the page gets [], where a default json would give null.
               json out = json::array();
               for (const auto& m : d.monitors) out.push_back(monitor_json(m));
               return out;
           })
        .allow(kMainAndPet);
}
Command cursor_position() {
    return display_fact<PositionAnswer>("plugin:window|cursor_position",
                                        [](const DisplayFacts& d) { return position_json(d.cursor); })
        .allow(kMainAndPet);
}
Command theme() {
    // The optional in the type adds null to the two theme names, for a display that reports no
    // theme.
    return display_fact<std::optional<ThemeAnswer>>(
               "plugin:window|theme", [](const DisplayFacts& d) { return d.theme ? json(*d.theme) : json(nullptr); })
        .allow(kMainAndPet);
}

Command monitor_from_point() {
    return sync_command("plugin:window|monitor_from_point", returns<std::optional<MonitorAnswer>>(),
                        opt<std::string>("label"), arg<std::int32_t>("x"), arg<std::int32_t>("y"),
                        [](Invocation& inv, const std::optional<std::string>& label, std::int32_t x,
                           std::int32_t y) -> CommandResult {
                            // The label decides only which backend is asked. The point is compared
                            // with the monitors' own positions and is not relative to this window.
                            auto w = target_window(inv, label);
                            if (!w) return std::unexpected(w.error());
                            auto display = (*w)->backend().display();
                            if (!display) return std::unexpected(display.error());
                            // The first match in the list wins, which settles the answer when
                            // monitors overlap, for instance when one mirrors another.
                            for (const auto& m : display->monitors)
                                if (contains(m, x, y)) return monitor_json(m);
                            // A point outside every monitor, such as a gap between two of
                            // different heights, is a valid question and gets null rather than an
                            // error.
                            return json(nullptr);
                        })
        .allow(kMainAndPet);
}

Command get_all_windows() {
    // Does not use target_window, so there is no error for having no windows: the page gets
    // whatever labels the application holds.
    return sync_command("plugin:window|get_all_windows", returns<std::vector<std::string>>(),
                        [](Invocation& inv) -> CommandResult { return json(inv.app.window_labels()); })
        .allow(kMainAndPet);
}

// Android and iOS only; nothing in the pages calls them.
Command activity_name() { return unsupported("plugin:window|activity_name").allow(kMainAndPet); }
Command scene_identifier() { return unsupported("plugin:window|scene_identifier").allow(kMainAndPet); }

}  // namespace window_commands

namespace webview_commands {

Command get_all_webviews() {
    // Each window shows one web view of the same label.
    return sync_command("plugin:webview|get_all_webviews", returns<std::vector<WebviewAnswer>>(),
                        [](Invocation& inv) -> CommandResult {
                            // Begins as an array so that an application with no labels answers []
                            // and not null.
                            json out = json::array();
                            // The same label fills both keys, so a page can use either one to name
                            // the window in other commands.
                            for (const auto& label : inv.app.window_labels())
                                out.push_back({{"label", label}, {"windowLabel", label}});
                            return out;
                        })
        .allow(kMainAndPet);
}
Command webview_size() {
    // The web view's size and position come from the window's facts, so the label argument names a
    // window here too.
    return window_fact<SizeAnswer>("plugin:webview|webview_size",
                                   [](const WindowFacts& f) { return size_json(f.webview_size); })
        .allow(kMainAndPet);
}
Command webview_position() {
    return window_fact<PositionAnswer>("plugin:webview|webview_position",
                                       [](const WindowFacts& f) { return position_json(f.webview_position); })
        .allow(kMainAndPet);
}
Command webview_show() {
    // Shares one backend call with webview_hide, and only the flag differs. Both are limited to
    // the pet window, unlike the window's own show and hide.
    return window_action("plugin:webview|webview_show", [](Window& w) { return w.backend().set_webview_visible(true); })
        .allow({kPetWindow});
}
Command webview_hide() {
    return window_action("plugin:webview|webview_hide",
                         [](Window& w) { return w.backend().set_webview_visible(false); })
        .allow({kPetWindow});
}
Command internal_toggle_devtools() {
    return window_action("plugin:webview|internal_toggle_devtools",
                         [](Window& w) { return w.backend().toggle_devtools(); })
        .allow(kMainAndPet);
}

}  // namespace webview_commands

namespace app_commands {

Command name() {
    // name, version and identifier read the configuration in the application's context. They need
    // no window and so also answer in serve mode.
    return sync_command("plugin:app|name", returns<std::string>(), [](Invocation& inv) -> CommandResult {
               return json(inv.app.context().config.product_name);
           })
        .allow(kMainAndPet);
}
Command version() {
    return sync_command("plugin:app|version", returns<std::string>(), [](Invocation& inv) -> CommandResult {
               return json(inv.app.context().config.version);
           })
        .allow(kMainAndPet);
}
Command identifier() {
    return sync_command("plugin:app|identifier", returns<std::string>(), [](Invocation& inv) -> CommandResult {
               return json(inv.app.context().config.identifier);
           })
        .allow(kMainAndPet);
}
// The framework is built into the host: its version is the host's.
Command quenor_version() {
    // Reads the same configuration entry as `version`, so the two answers cannot differ.
    return sync_command("plugin:app|quenor_version", returns<std::string>(), [](Invocation& inv) -> CommandResult {
               return json(inv.app.context().config.version);
           })
        .allow(kMainAndPet);
}
Command bundle_type() {
    // The host runs from the build or an installed folder, never from a package
    // format it could name.
    return sync_command("plugin:app|bundle_type", returns<std::optional<std::string>>(),
                        [](Invocation&) -> CommandResult { return json(nullptr); })
        .allow(kMainAndPet);
}
Command supports_multiple_windows() {
    // Follows the front end in use: false in serve mode, where target_window refuses every window
    // command for the same reason.
    return sync_command("plugin:app|supports_multiple_windows", returns<bool>(), [](Invocation& inv) -> CommandResult {
               return json(inv.app.frontend().has_windows());
           })
        .allow(kMainAndPet);
}
// The back-button listeners of Android; nothing in the pages calls them.
Command register_listener() { return unsupported("plugin:app|register_listener").allow(kMainAndPet); }
Command remove_listener() { return unsupported("plugin:app|remove_listener").allow(kMainAndPet); }

}  // namespace app_commands

namespace core_commands {

// Copies the name into a string of its own, so the command does not depend on the caller's text
// staying alive. The template in the header ends up here as well.
Command not_supported_here(std::string_view name) { return unsupported(std::string(name)).allow(kMainAndPet); }

Command resources_close() {
    // The host hands the pages no resources: no id names one.
    return sync_command("plugin:resources|close", returns<Null>(), arg<json>("rid"),
                        [](const json& rid) -> CommandResult {
                            // The id is taken as arbitrary JSON, so any value gets this same error
                            // instead of a complaint about its type. It is printed as JSON: 7
                            // stays 7 and a string keeps its quotes. The text is cut to 64 bytes
                            // to keep the message short.
                            return std::unexpected(fmt::format("resource id {} is invalid", rid.dump().substr(0, 64)));
                        })
        .allow(kMainAndPet);
}

Command tray_get_by_id() {
    return sync_command("plugin:tray|get_by_id", returns<std::optional<std::string>>(), arg<std::string>("id"),
                        [](Invocation& inv, const std::string& id) -> CommandResult {
                            // The tray item itself is only tested for existence. The page gets
                            // back the id it sent, which confirms that the item is there, or null.
                            return inv.app.tray_by_id(id) ? json(id) : json(nullptr);
                        })
        .allow(kMainAndPet);
}

}  // namespace core_commands

// These plugins carry just a name. The commands above are separate functions and are not attached
// to the objects made here.
std::unique_ptr<Plugin> window_plugin() { return std::make_unique<NamedPlugin>("window"); }
std::unique_ptr<Plugin> webview_plugin() { return std::make_unique<NamedPlugin>("webview"); }
std::unique_ptr<Plugin> app_plugin() { return std::make_unique<NamedPlugin>("app"); }
std::unique_ptr<Plugin> menu_plugin() { return std::make_unique<NamedPlugin>("menu"); }
std::unique_ptr<Plugin> tray_plugin() { return std::make_unique<NamedPlugin>("tray"); }
std::unique_ptr<Plugin> image_plugin() { return std::make_unique<NamedPlugin>("image"); }
std::unique_ptr<Plugin> resources_plugin() { return std::make_unique<NamedPlugin>("resources"); }

}  // namespace framework
