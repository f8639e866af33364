#pragma once
// Windows by label. The front end supplies the native side; the rest of the
// host only sees this interface.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/context.hpp"

namespace framework {

// Sizes and positions in physical pixels of the screen.
struct PhysicalSize {
    int width = 0;
    int height = 0;
};
struct PhysicalPosition {
    int x = 0;
    int y = 0;
};

struct MonitorInfo {
    std::string name;  // the model as the system names it; may be empty
    PhysicalSize size;
    PhysicalPosition position;
    double scale_factor = 1.0;
};

// What a window shows of itself, read at one moment.
struct WindowFacts {
    std::string title;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool resizable = false;
    bool decorated = false;
    bool closable = false;
    bool maximizable = false;
    bool minimizable = false;
    bool enabled = false;
    bool always_on_top = false;
    double scale_factor = 1.0;
    PhysicalSize inner_size;       // the content area
    PhysicalSize outer_size;       // with the frame the window manager adds
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
    PhysicalSize webview_size;     // the web view inside the window
    PhysicalPosition webview_position;  // relative to the content area
    bool webview_visible = false;
};

// The screens of the display a window is on, and the pointer.
struct DisplayFacts {
    std::vector<MonitorInfo> monitors;
    std::optional<std::size_t> primary;   // index into monitors
    std::optional<std::size_t> current;   // the monitor showing most of the window
    PhysicalPosition cursor;
    std::optional<std::string> theme;     // "light" or "dark", when the system says
};

inline constexpr std::string_view kNotSupportedHere = "not supported on this platform";
// What a window command answers in a front end without native windows (serve mode).
inline constexpr std::string_view kServeHasNoWindows = "windows need the desktop window; serve mode has none";

// What a front end does for one window. The members with a body are those a
// front end without native windows need not provide: they answer
// kNotSupportedHere.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual void minimize() = 0;
    virtual void unminimize() = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_always_on_top(bool on) = 0;
    // Asks the window to close: a close request goes through the window-event handler first.
    virtual void close() = 0;
    // Destroys the window at once, without a close request.
    virtual void destroy() = 0;
    // Delivers an event to the page shown in the window.
    virtual void deliver_event(std::string_view event, const nlohmann::json& payload) = 0;
    // Native window number for screen capture and ordering (0 when none).
    virtual unsigned long native_id() const = 0;
    // Runs `body` as the body of an async function in the window's page and
    // hands over its awaited result as JSON, or the error text. Main thread.
    using ScriptDone = std::function<void(std::expected<nlohmann::json, std::string>)>;
    virtual void evaluate_script(const std::string& body, ScriptDone done) {
        (void)body;
        done(std::unexpected(std::string("this window shows no page")));
    }

    virtual std::expected<WindowFacts, std::string> facts() const { return unsupported<WindowFacts>(); }
    virtual std::expected<DisplayFacts, std::string> display() const { return unsupported<DisplayFacts>(); }
    virtual std::expected<void, std::string> set_size(PhysicalSize) { return unsupported<void>(); }
    virtual std::expected<void, std::string> set_position(PhysicalPosition) { return unsupported<void>(); }
    virtual std::expected<void, std::string> toggle_maximize() { return unsupported<void>(); }
    // Starts moving the window with the pointer, as a press on its title bar would.
    virtual std::expected<void, std::string> start_dragging() { return unsupported<void>(); }
    virtual std::expected<void, std::string> set_webview_visible(bool) { return unsupported<void>(); }
    virtual std::expected<void, std::string> toggle_devtools() { return unsupported<void>(); }
    // The toolkit's top-level window (a GtkWindow*) for dialogs made transient
    // for it; null when the front end has none.
    virtual void* toplevel() const { return nullptr; }

protected:
    template <class T>
    static std::expected<T, std::string> unsupported() {
        return std::unexpected(std::string(kNotSupportedHere));
    }
};

class Window {
public:
    Window(std::string label, std::unique_ptr<WindowBackend> backend)
        : label_(std::move(label)), backend_(std::move(backend)) {}
    const std::string& label() const { return label_; }
    WindowBackend& backend() { return *backend_; }

    void show() { backend_->show(); }
    void hide() { backend_->hide(); }
    void set_focus() { backend_->set_focus(); }
    void minimize() { backend_->minimize(); }
    void unminimize() { backend_->unminimize(); }
    bool is_visible() const { return backend_->is_visible(); }
    bool is_minimized() const { return backend_->is_minimized(); }
    void close() { backend_->close(); }
    void destroy() { backend_->destroy(); }

private:
    std::string label_;
    std::unique_ptr<WindowBackend> backend_;
};

enum class WindowEventKind { close_requested, destroyed, focused, blurred };

struct WindowEvent {
    WindowEventKind kind;
    // For close_requested: set by a handler to keep the window open.
    bool prevent_close = false;
};

enum class RunEventKind { ready, exit_requested, exit, reopen };

struct RunEvent {
    RunEventKind kind;
    int exit_code = 0;
};

}  // namespace framework
