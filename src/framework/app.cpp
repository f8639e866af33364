/*
 * Turns a filled Builder into an App and drives it through a GLib main loop. The constructor
 * gathers plugins and commands; run() then starts the front end, windows and setup step from
 * inside the loop, and stops plugins, front end and runtime in that order once the loop ends. Page
 * calls enter through invoke(), pass a permission check and run in place or on the runtime. Events
 * go out through relay() and relay_to() on the main thread. The listener maps are guarded by
 * listeners_mutex_, while windows and trays have no lock.
 */
#include "framework/app.hpp"
#include "framework/global_script.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "framework/grants.hpp"
#include "framework/plugins/plugins.hpp"
#include "platform/os.hpp"

namespace framework {

using nlohmann::json;

std::string platform_value() { return platform::os_platform_value(); }

// --- Builder -----------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}
Builder& Builder::setup(SetupFn fn) {
    setup_ = std::move(fn);
    return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
    window_event_ = std::move(fn);
    return *this;
}
Builder& Builder::invoke_handler(CommandsFn fn) {
    commands_ = std::move(fn);
    return *this;
}
// Keeps a view, not a copy: the array behind `table` must live until build() has returned.
Builder& Builder::commands(std::span<const CommandEntry> table) {
    table_ = table;
    return *this;
}
std::string_view CommandEntry::plugin() const {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return {};
    auto rest = name.substr(prefix.size());
    // "plugin:event|listen" gives "event". Without a '|', find returns npos and the whole rest is
    // taken as the name.
    return rest.substr(0, rest.find('|'));
}
Builder& Builder::frontend(std::unique_ptr<Frontend> fe) {
    frontend_ = std::move(fe);
    return *this;
}
Builder& Builder::own_command_policy(OwnCommandPolicy policy) {
    own_policy_ = std::move(policy);
    return *this;
}

// Building moves the parts out of the builder, so it works once: a second call finds frontend_
// null and returns the error. A table line that does not fit its command throws std::logic_error
// out of here instead of being returned.
std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context) {
    if (!frontend_) return std::unexpected("no front end was chosen");
    std::unique_ptr<App> app(new App(*this, std::move(context)));
    return app;
}

// --- App -----------------------------------------------------------------------

namespace {

PathVariables path_variables_for(const AppContext&) {
    PathVariables v;
    // When no home directory is found the variable is an empty string, not an error.
    v.home = platform::home_dir().value_or("");
    v.resource = platform::resource_dir();
    v.temp = platform::temp_dir();
    return v;
}

}  // namespace

// Members are initialised in the order the class declares them. acl_ reads context_.permissions,
// so context_ has to stay declared before acl_.
App::App(Builder& b, AppContext context)
    : context_(std::move(context)),
      acl_(context_.permissions, path_variables_for(context_)),
      setup_(std::move(b.setup_)),
      window_event_(std::move(b.window_event_)),
      own_policy_(std::move(b.own_policy_)),
      frontend_(std::move(b.frontend_)),
      runtime_(std::make_unique<Runtime>()),
      main_thread_(std::this_thread::get_id()) {
    plugins_.push_back(event_plugin());
    plugins_.push_back(path_plugin());
    plugins_.push_back(window_plugin());
    plugins_.push_back(webview_plugin());
    plugins_.push_back(app_plugin());
    plugins_.push_back(menu_plugin());
    plugins_.push_back(tray_plugin());
    plugins_.push_back(image_plugin());
    plugins_.push_back(resources_plugin());
    // The builder's plugins follow the built-in ones, and that order holds for registering, init,
    // shutdown and page scripts.
    for (auto& p : b.plugins_) plugins_.push_back(std::move(p));
    // emplace keeps the first value given for a type; a later one of the same type is dropped.
    for (auto& [type, value] : b.states_) states_.emplace(type, std::move(value));
    // Commands come from three sources in turn: the plugins, the table, then the invoke handler.
    // Only after that does init run, so a plugin being initialised already finds the full command
    // table.
    for (auto& p : plugins_) p->register_commands(commands_);
    for (const auto& entry : b.table_) {
        const Plugin* owner = nullptr;
        if (auto plugin = entry.plugin(); !plugin.empty()) {
            for (auto& p : plugins_) {
                if (p->name() == plugin) owner = p.get();
            }
            if (!owner) continue;  // the application runs without that plugin
        }
        // For an own command `owner` is null, and its declare function ignores the argument. For a
        // plugin command it supplies the state the command is built with.
        auto command = entry.declare(owner);
        // The table repeats the name that the declaration itself carries. A mismatch would
        // register a command under another name than the one its line promises, so start-up fails.
        if (command.name != entry.name)
            throw std::logic_error(fmt::format("command table line {} declares {}", entry.name, command.name));
        commands_.add(std::move(command));
    }
    if (b.commands_) b.commands_(commands_);
    for (auto& p : plugins_) p->init(*this);
}

App::~App() {
    // Spawned command bodies hold `this`, so the runtime is stopped before anything they may use
    // is destroyed. After run() this is a second call, which Runtime::shutdown() has to accept.
    if (runtime_) runtime_->shutdown();
    // Cleared here and not left to member destruction, so that windows go while all the other
    // members still exist.
    windows_.clear();
    if (loop_) g_main_loop_unref(static_cast<GMainLoop*>(loop_));
}

bool App::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void App::run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    post_to_main(std::move(fn));
}

namespace {

// A task handed to the main loop. GLib's own hand-off orders the task's
// construction before its run, but through locks a thread checker cannot
// see; the flag says the same in terms it can.
struct PostedTask {
    std::function<void()> fn;
    std::atomic<bool> published{false};
};

gboolean run_posted_task(gpointer data) {
    auto* task = static_cast<PostedTask*>(data);
    // The acquire load pairs with the release store in publish(), making the construction of fn
    // visible to the thread that runs it.
    if (task->published.load(std::memory_order_acquire)) task->fn();
    return G_SOURCE_REMOVE;
}

void delete_posted_task(gpointer data) { delete static_cast<PostedTask*>(data); }

PostedTask* publish(std::function<void()> fn) {
    auto* boxed = new PostedTask{std::move(fn)};  // owned by the source that runs it
    boxed->published.store(true, std::memory_order_release);
    return boxed;
}

}  // namespace

void App::post_to_main(std::function<void()> fn) {
    // GLib runs the task within this call when the calling thread owns the default context. While
    // the loop runs elsewhere, the task is queued instead. Either way delete_posted_task frees it.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted_task, publish(std::move(fn)), delete_posted_task);
}

// Attaches a source instead of invoking, so fn does not run inside this call even on the main
// thread.
void App::post_to_next_turn(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where a steady flow of ordinary events could hold
    // the work back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted_task, publish(std::move(fn)), delete_posted_task);
    g_source_attach(source, nullptr);
    // The context took its own reference on attach; this gives up the creator's.
    g_source_unref(source);
}

int App::run(RunEventFn on_run_event) {
    run_event_ = std::move(on_run_event);
    // Replaces the thread noted by the constructor, so the App may be built on one thread and run
    // on another.
    main_thread_ = std::this_thread::get_id();
    auto* loop = g_main_loop_new(nullptr, FALSE);
    loop_ = loop;
    // GLib calls this from the loop and not from the signal handler itself, so exit() may take
    // locks and call back into the application. The source is kept, because run() removes it by id
    // after the loop.
    auto on_signal = [](gpointer self) -> gboolean {
        static_cast<App*>(self)->exit(0);
        return G_SOURCE_CONTINUE;
    };
    guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
    guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
    // Start-up is queued so that it runs inside the loop: exit() returns false while no loop is
    // running, and a failure in on_ready() could not end the application.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            static_cast<App*>(self)->on_ready();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_main_loop_run(loop);
    g_source_remove(sigint);
    g_source_remove(sigterm);
    // Plugins shut down while the front end can still carry their last answers; the runtime stops
    // last.
    dispatch_run_event({RunEventKind::exit, exit_code_.load()});
    for (auto& p : plugins_) p->shutdown(*this);
    frontend_->stop();
    runtime_->shutdown();
    return exit_code_.load();
}

void App::on_ready() {
    if (auto started = frontend_->start(*this); !started) {
        std::fprintf(stderr, "[framework] failed to start the front end: %s\n", started.error().c_str());
        exit(1);
        return;
    }
    if (frontend_->has_windows()) {
        for (const auto& wc : context_.config.windows) create_window(wc);
    }
    if (setup_) {
        std::expected<void, std::string> r;
        try {
            r = setup_(*this);
        } catch (const std::exception& e) {
            // An exception from the setup step is treated like a returned error, so it does not
            // unwind through GLib's C frames.
            r = std::unexpected(std::string(e.what()));
        }
        if (!r) {
            std::fprintf(stderr, "[framework] the application could not be set up: %s\n", r.error().c_str());
            // The loop ends with code 1, and neither after_setup nor the ready event follows.
            exit(1);
            return;
        }
    }
    frontend_->after_setup(*this);
    dispatch_run_event({RunEventKind::ready, 0});
}

// True means that a running loop was there to take the request, not that this code will be used.
// The first request wins: exit(0) followed by exit(1) ends with 0.
bool App::exit(int code) {
    auto* loop = static_cast<GMainLoop*>(loop_);
    if (!loop || !g_main_loop_is_running(loop)) return false;
    run_on_main([this, loop, code] {
        if (exiting_.exchange(true)) return;
        exit_code_ = code;
        dispatch_run_event({RunEventKind::exit_requested, code});
        g_main_loop_quit(loop);
    });
    return true;
}

// Repeats the clean-up of run() because std::exit does not return to it. Unlike exit(), the code
// given here wins even after an earlier request; exit_requested is then not sent again.
void App::exit_now(int code) {
    if (!exiting_.exchange(true)) {
        exit_code_ = code;
        dispatch_run_event({RunEventKind::exit_requested, code});
    }
    dispatch_run_event({RunEventKind::exit, code});
    for (auto& p : plugins_) p->shutdown(*this);
    frontend_->stop();
    runtime_->shutdown();
    std::fflush(nullptr);
    std::exit(code);
}

void App::dispatch_run_event(const RunEvent& ev) {
    if (run_event_) run_event_(*this, ev);
}

// --- the command bridge ---------------------------------------------------------

void App::invoke(Request req) {
    // Taken out first, since every path below must answer through it, refusals included.
    auto respond = std::move(req.respond);
    // Null counts as "no arguments" and reaches the handler as null; arrays and plain values are
    // refused.
    if (!req.args.is_null() && !req.args.is_object()) {
        respond(std::unexpected(fmt::format("invalid args for command `{}`: the arguments must be a JSON object", req.command)));
        return;
    }
    ResolvedScope scope;
    // The prefix picks the rule. Plugin commands need a grant from the ACL, which also yields
    // their scope; own commands ask own_policy_, are open to every window when none is set, and
    // run with an empty scope.
    if (req.command.starts_with("plugin:")) {
        auto decision = acl_.check(req.command, req.window);
        if (!decision.allowed) {
            respond(std::unexpected(std::move(decision.error)));
            return;
        }
        scope = std::move(decision.scope);
    } else if (own_policy_ && !own_policy_(req.window, req.command)) {
        respond(std::unexpected(fmt::format("Command {} not allowed by ACL", req.command)));
        return;
    }
    // Looked up after the permission check, so an own command that the policy refuses gets the
    // same answer whether it exists or not.
    const CommandSpec* spec = commands_.find(req.command);
    if (!spec) {
        respond(std::unexpected(fmt::format("Command {} not found", req.command)));
        return;
    }
    // Takes over the request's fields, so only req.args may still be used below. It moves its
    // captures into the Invocation and can therefore run once. `spec` points into commands_, whose
    // entries must stay in place while spawned bodies run.
    auto run_body = [this, spec, cmd = std::move(req.command), win = std::move(req.window), scope = std::move(scope),
                     duplicates = std::move(req.duplicate_keys)](const json& args, Responder respond) mutable {
        Invocation inv{*this,          std::move(cmd), std::move(win), std::move(scope), false, std::move(respond),
                       std::move(duplicates)};
        CommandResult result;
        try {
            result = spec->handler(inv, args);
        } catch (const std::exception& e) {
            // Once a handler has deferred, its responder may already be in use elsewhere;
            // answering here too would give a second reply, so the exception is dropped.
            if (inv.deferred) return;  // the body owns the answer now
            result = std::unexpected(fmt::format("command {} failed: {}", inv.command, e.what()));
        }
        if (!inv.deferred) inv.responder(std::move(result));
    };
    // A sync command runs on the caller's thread before invoke() returns. Any other mode moves the
    // arguments into the task, since the request is gone by the time it runs.
    if (spec->mode == RunMode::sync) {
        run_body(req.args, std::move(respond));
    } else {
        runtime_->spawn([run_body = std::move(run_body), args = std::move(req.args),
                         respond = std::move(respond)]() mutable { run_body(args, std::move(respond)); });
    }
}

// --- events -----------------------------------------------------------------------

void App::deliver(std::string_view label, std::string_view event, const json& payload) {
    frontend_->deliver_event(label, event, payload);
}

void App::emit(const EventName& event, const json& payload) {
    switch (event.event().reach()) {
        case EventReach::all_windows:
            relay(event.name(), payload);
            return;
        case EventReach::main_window:
            relay_to(kMainWindow, event.name(), payload);
            return;
        case EventReach::asking_window:
            break;
    }
    // Reached for asking_window: without a label there is no telling which window is meant.
    throw std::logic_error("event " + event.event().pattern() + " reaches one window: send it with emit_to");
}

void App::emit_to(std::string_view label, const EventName& event, const json& payload) {
    if (event.event().reach() != EventReach::asking_window)
        throw std::logic_error("event " + event.event().pattern() + " is not for one window: send it with emit");
    relay_to(label, event.name(), payload);
}

void App::relay(std::string_view event, const json& payload) {
    // Name and payload are copied because the work may run after the caller has returned.
    run_on_main([this, event = std::string(event), payload] {
        std::vector<std::string> targets;
        std::vector<std::function<void(const json&)>> host;
        {
            // Targets and handlers are collected under the lock but called after its release: a
            // handler that calls listen() would otherwise block on the same mutex. A listener
            // removed in between can still get this event.
            std::lock_guard lock(listeners_mutex_);
            for (auto& [label, events] : page_listeners_) {
                auto it = events.find(event);
                if (it != events.end() && !it->second.empty()) targets.push_back(label);
            }
            auto [b, e] = host_listeners_.equal_range(event);
            for (auto it = b; it != e; ++it) host.push_back(it->second.second);
        }
        for (auto& label : targets) deliver(label, event, payload);
        for (auto& h : host) h(payload);
    });
}

// Reaches the pages of one label, and only if they subscribed; unlike relay(), it does not call
// host listeners.
void App::relay_to(std::string_view label, std::string_view event, const json& payload) {
    run_on_main([this, label = std::string(label), event = std::string(event), payload] {
        bool subscribed = false;
        {
            std::lock_guard lock(listeners_mutex_);
            auto l = page_listeners_.find(label);
            if (l != page_listeners_.end()) {
                auto it = l->second.find(event);
                subscribed = it != l->second.end() && !it->second.empty();
            }
        }
        if (subscribed) deliver(label, event, payload);
    });
}

std::uint64_t App::add_page_listener(std::string_view label, std::string_view event) {
    std::lock_guard lock(listeners_mutex_);
    auto id = next_listener_id_++;
    page_listeners_[std::string(label)][std::string(event)].insert(id);
    return id;
}

// An unknown label, event or id changes nothing. An event whose last listener goes is erased,
// while the label's entry stays until clear_page_listeners().
void App::remove_page_listener(std::string_view label, std::string_view event, std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    auto l = page_listeners_.find(label);
    if (l == page_listeners_.end()) return;
    auto e = l->second.find(event);
    if (e == l->second.end()) return;
    e->second.erase(id);
    if (e->second.empty()) l->second.erase(e);
}

void App::clear_page_listeners(std::string_view label) {
    std::lock_guard lock(listeners_mutex_);
    auto l = page_listeners_.find(label);
    if (l != page_listeners_.end()) page_listeners_.erase(l);
}

// Handlers run on the main thread, for one event in the order they were added. They stay
// registered as long as the App lives, so whatever they capture must last that long.
std::uint64_t App::listen(std::string event, std::function<void(const json&)> handler) {
    std::lock_guard lock(listeners_mutex_);
    auto id = next_listener_id_++;
    host_listeners_.emplace(std::move(event), std::make_pair(id, std::move(handler)));
    return id;
}

// --- windows ------------------------------------------------------------------------

Window* App::get_window(std::string_view label) {
    // windows_ has no mutex, unlike the listener maps, so it must not be read on one thread while
    // another adds or removes a window.
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> App::window_labels() const {
    std::vector<std::string> out;
    for (auto& [label, _] : windows_) out.push_back(label);
    return out;
}

Window* App::create_window(const WindowConfig& config) {
    // Labels are unique: asking again for an existing one returns that window and ignores the new
    // config.
    if (auto* existing = get_window(config.label)) return existing;
    auto backend = frontend_->create_window(*this, config);
    if (!backend) return nullptr;
    auto w = std::make_unique<Window>(config.label, std::move(backend));
    auto* raw = w.get();
    // Entered only after the front end made the backend, so get_window() does not find the label
    // while that call is under way.
    windows_.emplace(config.label, std::move(w));
    return raw;
}

void App::window_event(Window& window, WindowEvent& event) {
    if (window_event_) window_event_(*this, window, event);
}

// Destroys the Window, so pointers from get_window() or create_window() are invalid afterwards.
// `label` is not read after the erase and may be a view into the window's own data.
void App::forget_window(std::string_view label) {
    clear_page_listeners(label);
    auto it = windows_.find(label);
    if (it != windows_.end()) windows_.erase(it);
}

// --- menu-bar items ------------------------------------------------------------------

std::expected<Tray*, std::string> App::create_tray(TrayOptions options) {
    if (!options.icon.valid()) return std::unexpected(std::string("a menu-bar item needs an icon"));
    if (trays_.contains(options.id))
        return std::unexpected(fmt::format("a menu-bar item with the id {} exists already", options.id));
    // Copied because `options` is moved into the front end, while the id is still needed as the
    // map key.
    auto id = options.id;
    auto tray = frontend_->create_tray(*this, std::move(options));
    if (!tray) return std::unexpected(tray.error());
    auto* raw = tray->get();
    trays_.emplace(std::move(id), std::move(*tray));
    return raw;
}

Tray* App::tray_by_id(std::string_view id) {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second.get();
}

std::string App::platform() const { return platform_value(); }

std::string App::page_init_script(std::string_view label, std::string_view transport) {
    const json internals = {{"transport", transport}, {"label", label}};
    // The first placeholder is filled with a literal "{}", an empty JavaScript object, and the
    // second with the JSON; doubled braces come out as single ones. Page scripts cannot reassign
    // or redefine the resulting property.
    std::string script = fmt::format(
        "Object.defineProperty(window,'__TARNIX_INTERNALS__',{{value:Object.assign({},{}),writable:false,configurable:false}});\n",
        "{}", internals.dump());
    std::vector<std::string> names;
    for (const auto& p : plugins_) names.push_back(p->name());
    // Comes after the internals and before the plugins' scripts, so each part can use what the
    // earlier ones set up.
    script += global_bridge_script(names) + "\n";
    for (auto& p : plugins_) {
        auto extra = p->page_script(*this, label);
        if (!extra.empty()) script += extra + "\n";
    }
    return script;
}

}  // namespace framework
