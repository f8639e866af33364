#pragma once
// Windows by label. The front end supplies the native side; the rest of the
// host only sees this interface.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/context.hpp"

namespace framework {

// What a front end does for one window.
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
