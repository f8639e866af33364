#pragma once
// The application builder and the running application: plugins, managed state,
// the setup step, window and run events, the command bridge, events and windows.
#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.hpp"
#include "framework/commands.hpp"
#include "framework/context.hpp"
#include "framework/events.hpp"
#include "framework/runtime.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace framework {

class App;

// A plugin contributes commands and may prepare itself once the app exists.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    virtual void register_commands(CommandTable&) {}
    virtual void init(App&) {}
    // Called once when the event loop has ended, before the front end stops:
    // the last moment to answer calls still waiting.
    virtual void shutdown(App&) {}
    // Script run in every page before its own scripts (may be empty).
    virtual std::string page_script(App&, std::string_view /*window_label*/) { return {}; }
};

// The desktop window or the local HTTP server: how pages are shown and reached.
class Frontend {
public:
    virtual ~Frontend() = default;
    // Called once when the event loop is ready, before the windows are made.
    virtual std::expected<void, std::string> start(App& app) = 0;
    virtual std::unique_ptr<WindowBackend> create_window(App& app, const WindowConfig& config) = 0;
    // Called once when the loop has ended.
    virtual void stop() = 0;
    virtual bool has_windows() const = 0;
    // Called once after the setup step succeeded.
    virtual void after_setup(App&) {}
    // Delivers an event to the page(s) of a window label. Main thread.
    virtual void deliver_event(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
    // A menu-bar item; without a native one it lives in memory only.
    virtual std::expected<std::unique_ptr<Tray>, std::string> create_tray(App&, TrayOptions options) {
        return std::make_unique<Tray>(std::move(options));
    }
    // Undoes a hide of the whole application, where the system has one.
    virtual void show_application() {}
};

// The state a plugin hands to its declared commands (see CommandEntry).
template <class S>
class PluginState {
public:
    virtual ~PluginState() = default;
    virtual const S& command_state() const = 0;
};

// One line of an application's command table: a command's name and the
// function that declares it. Own commands are declared by `Command f()`;
// a plugin's commands by `Command f(const PluginStateType&)`, built with the
// state of the plugin named in the command ("plugin:NAME|...").
struct CommandEntry {
    std::string_view name;
    // Declares the command for `plugin` (null: with a blank state, to describe it).
    std::function<Command(const Plugin* plugin)> declare;

    CommandEntry(std::string_view n, Command (*d)()) : name(n), declare([d](const Plugin*) { return d(); }) {}
    template <class S>
    CommandEntry(std::string_view n, Command (*d)(const S&))
        : name(n), declare([d](const Plugin* p) -> Command {
              if (!p) {
                  static const S blank{};
                  return d(blank);
              }
              const auto* holder = dynamic_cast<const PluginState<S>*>(p);
              if (!holder) throw std::logic_error("plugin without the state of its commands: " + p->name());
              return d(holder->command_state());
          }) {}

    // The plugin's name for "plugin:NAME|command", empty for an own command.
    std::string_view plugin() const;
};

using SetupFn = std::function<std::expected<void, std::string>(App&)>;
using WindowEventFn = std::function<void(App&, Window&, WindowEvent&)>;
using RunEventFn = std::function<void(App&, const RunEvent&)>;
using CommandsFn = std::function<void(CommandTable&)>;
// Whether a window may call one of the program's own (non-plugin) commands.
using OwnCommandPolicy = std::function<bool(std::string_view window_label, std::string_view command)>;

class Builder {
public:
    Builder();
    Builder& plugin(std::unique_ptr<Plugin> p);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_.emplace_back(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
        return *this;
    }
    Builder& setup(SetupFn fn);
    Builder& on_window_event(WindowEventFn fn);
    Builder& invoke_handler(CommandsFn fn);
    // The application's command table: every own command, and the commands
    // of those plugins the builder was given.
    Builder& commands(std::span<const CommandEntry> table);
    Builder& frontend(std::unique_ptr<Frontend> fe);
    Builder& own_command_policy(OwnCommandPolicy policy);

    // Builds the application from this builder and the context.
    std::expected<std::unique_ptr<App>, std::string> build(AppContext context);

private:
    friend class App;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    SetupFn setup_;
    WindowEventFn window_event_;
    CommandsFn commands_;
    std::span<const CommandEntry> table_;
    OwnCommandPolicy own_policy_;
    std::unique_ptr<Frontend> frontend_;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- managed state: one value per type ---
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(state_mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::shared_lock lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // --- the event loop ---
    // Runs the loop on the calling (main) thread until exit; returns the exit code.
    int run(RunEventFn on_run_event);
    // Asks the loop to end with `code` (safe from any thread). False when no
    // loop is running to take the request.
    bool exit(int code);
    // Ends the process with `code` at once, after the clean-up that follows
    // the end of the loop (run events, plugins, front end).
    [[noreturn]] void exit_now(int code);
    // Runs fn on the main thread (at once when already there).
    void run_on_main(std::function<void()> fn);
    bool on_main_thread() const;
    // Queues fn for the main loop; touches no application, so a thread that
    // may outlive its application can use it. On the main thread fn runs at
    // once.
    static void post_to_main(std::function<void()> fn);
    // Queues fn for a later turn of the main loop, from any thread, the main
    // thread included: work cut into turns lets the loop serve what else is
    // waiting in between.
    static void post_to_next_turn(std::function<void()> fn);
    // Shows the application again after the system hid it as a whole.
    void show_application() { frontend_->show_application(); }

    // --- the command bridge ---
    // Entry for front ends; call on the main thread.
    void invoke(Request request);
    const CommandTable& commands() const { return commands_; }

    // --- events ---
    // Sends a declared event to the windows its declaration reaches: the
    // main window, or every window listening. An event that reaches the
    // window it concerns goes by emit_to.
    void emit(const EventName& event, const nlohmann::json& payload);
    void emit_to(std::string_view label, const EventName& event, const nlohmann::json& payload);
    // Passes on an event a page sent (the event plugin's emit and emit_to):
    // its name is the page's, not a declaration of the host.
    void relay(std::string_view event, const nlohmann::json& payload);
    void relay_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
    // Page subscriptions (made by the event plugin's listen command).
    std::uint64_t add_page_listener(std::string_view label, std::string_view event);
    void remove_page_listener(std::string_view label, std::string_view event, std::uint64_t id);
    void clear_page_listeners(std::string_view label);   // the page was (re)loaded
    // Host-side listener for events emitted by pages; returns an id.
    std::uint64_t listen(std::string event, std::function<void(const nlohmann::json&)> handler);

    // --- windows ---
    Window* get_window(std::string_view label);
    std::vector<std::string> window_labels() const;
    Window* create_window(const WindowConfig& config);
    void window_event(Window& window, WindowEvent& event);   // from the front end
    void forget_window(std::string_view label);              // the window is gone

    // --- menu-bar items, by id ---
    // Creates the item through the front end; refused without a valid icon or
    // when the id is taken.
    std::expected<Tray*, std::string> create_tray(TrayOptions options);
    Tray* tray_by_id(std::string_view id);

    // Page-start script for a window: the bridge's internals and the plugins' scripts.
    std::string page_init_script(std::string_view label, std::string_view transport);

    const AppContext& context() const { return context_; }
    Acl& acl() { return acl_; }
    Runtime& runtime() { return *runtime_; }
    Frontend& frontend() { return *frontend_; }
    // Platform value reported to pages.
    std::string platform() const;

private:
    friend class Builder;
    App(Builder& builder, AppContext context);
    void on_ready();
    void dispatch_run_event(const RunEvent& ev);
    void deliver(std::string_view label, std::string_view event, const nlohmann::json& payload);

    AppContext context_;
    Acl acl_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    CommandTable commands_;
    SetupFn setup_;
    WindowEventFn window_event_;
    RunEventFn run_event_;
    OwnCommandPolicy own_policy_;
    std::unique_ptr<Frontend> frontend_;
    std::unique_ptr<Runtime> runtime_;

    mutable std::shared_mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;

    std::mutex listeners_mutex_;
    // label -> event -> listener ids
    std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> page_listeners_;
    std::multimap<std::string, std::pair<std::uint64_t, std::function<void(const nlohmann::json&)>>, std::less<>> host_listeners_;
    std::atomic<std::uint64_t> next_listener_id_{1};

    void* loop_ = nullptr;   // GMainLoop
    std::atomic<int> exit_code_{0};
    std::atomic<bool> exiting_{false};
    std::thread::id main_thread_;
};

template <class T>
std::shared_ptr<T> find_state(App& app) { return app.try_state<T>(); }

// The platform value reported to pages and plugins.
std::string platform_value();

}  // namespace framework
