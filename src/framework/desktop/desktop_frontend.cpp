/*
 * Runs the application's windows on GTK 3 and WebKitGTK: each window holds one web view whose
 * files come from the embedded table through the tarnix scheme. DesktopFrontend owns what the
 * windows share, the web context and the invoke key, so start() has to succeed before
 * create_window(). A page's request travels from the relay script to on_message, which checks
 * origin and key, hands the command to App::invoke and answers through finish_reply on the main
 * thread. Events go the other way, as scripts evaluated in the page. Closing passes through
 * on_delete and on_destroy, and the backend itself is released later from an idle callback.
 */
#include "framework/desktop/desktop_frontend.hpp"

#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "framework/assets.hpp"
#include "framework/desktop/file_drop.hpp"
#include "framework/desktop/gtk_window_facts.hpp"
#include "framework/json_limits.hpp"
#include "framework/random.hpp"
#include "framework/desktop/web_notifications.hpp"
#include "platform/native_window.hpp"
#include "platform/os.hpp"

namespace framework {

using nlohmann::json;

namespace {

// Owning handle for GObject references.
template <class T>
struct GObjectRef {
    // Left public so that start() can fill an empty handle in whichever branch creates the object.
    T* p = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* raw) : p(raw) {}
    // Copying is off because two handles on one pointer would each drop the same single reference.
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
    T* get() const { return p; }
};

// Builds the script that hands one event to the page. The name and payload are written as JSON,
// which makes them valid JavaScript literals with quotes and line breaks escaped: event "saved"
// with payload 3 ends in t.dispatch("saved",3). A page that has not set up its dispatch function
// yet ignores the event, and broken UTF-8 in the payload is replaced instead of throwing.
std::string dispatch_script(std::string_view event, const json& payload) {
    return fmt::format(
        "(function(){{var t=window.__TARNIX_INTERNALS__;if(t&&typeof t.dispatch==='function')t.dispatch({},{});}})();",
        json(std::string(event)).dump(), payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The script world that holds the host's message handler.
constexpr const char* kBridgeWorld = "tarnix-bridge";

// The bridge world's script. The page asks by dispatching "tarnix:request" on
// its window, the detail the request's id, a line break and the JSON text
// {cmd, args}; the relay cancels the event (so the page knows it was heard),
// posts the key, a line break and the JSON text as one text, unparsed, and
// answers with "tarnix:reply", the detail the id, a line break and the host's
// reply text {ok, value | bytes | error} as it came. Only scripts that can
// reach the top window (the page's own) can dispatch there; subframes of
// other origins cannot. A request with a byte body adds {bytes: base64 text,
// bytesAt: [keys]} to its JSON text.
std::string relay_script(std::string_view key) {
    // Doubled braces are fmt's escape for single ones; the lone pair after "key=" takes the key as
    // a quoted JSON string. A detail with no line break, or with nothing before it, is dropped
    // without cancelling the event. A post that fails is turned into an {ok: false, error} text,
    // so the page gets its reply on that road too.
    return fmt::format(R"JS((function(){{
var key={},h=window.webkit.messageHandlers.tarnix;
function text(e){{return typeof e==='string'?e:(e&&e.message?e.message:String(e));}}
window.addEventListener('tarnix:request',function(e){{
var d=e.detail;if(typeof d!=='string')return;var cut=d.indexOf('\n');if(cut<1)return;
e.preventDefault();var id=d.slice(0,cut),q=key+'\n'+d.slice(cut+1);
function answer(t){{window.dispatchEvent(new CustomEvent('tarnix:reply',{{detail:id+'\n'+t}}));}}
Promise.resolve().then(function(){{return h.postMessage(q);}})
.then(function(r){{answer(typeof r==='string'?r:JSON.stringify(r));}},
function(x){{answer(JSON.stringify({{ok:false,error:text(x)}}));}});
}});
}})();)JS",
                       json(std::string(key)).dump());
}

class DesktopFrontend;

// One GTK window with its web view. The two pointers end differently: view_ becomes null in
// on_destroy, after which the methods that need the page do nothing or report an error, while
// window_ stays set, kept alive by the reference taken in the constructor until the destructor
// drops it.
class DesktopWindow : public WindowBackend {
public:
    DesktopWindow(DesktopFrontend& fe, App& app, const WindowConfig& config);
    ~DesktopWindow() override;

    void show() override {
        if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
    }
    void hide() override {
        if (window_) gtk_widget_hide(GTK_WIDGET(window_));
    }
    void set_focus() override {
        if (window_) gtk_window_present(window_);
    }
    void minimize() override {
        if (window_) gtk_window_iconify(window_);
    }
    void unminimize() override {
        if (window_) gtk_window_deiconify(window_);
    }
    bool is_visible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
    bool is_minimized() const override {
        if (!window_) return false;
        // The GdkWindow exists only once the widget is realized; before that the window counts as
        // not minimized.
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
        return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    }
    // The window keeps its native title bar here, where an empty title (what
    // a page with its own title area asks for) would leave it blank: the
    // product's name stands in for it, as when the window opened.
    void set_title(const std::string& title) override {
        if (window_)
            gtk_window_set_title(window_, title.empty() ? app_.context().config.product_name.c_str() : title.c_str());
    }
    void set_always_on_top(bool on) override {
        // Remembered here because GTK 3 has no getter for this hint, and facts() has to report it.
        keep_above_ = on;
        if (window_) gtk_window_set_keep_above(window_, on);
    }
    void close() override {
        if (!window_) return;
        // A synthetic delete event takes the same road as the title-bar button.
        GdkEvent* ev = gdk_event_new(GDK_DELETE);
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
        if (gw) {
            // gdk_event_free drops a reference on the event's window, so the event needs one of
            // its own; without it the window would lose a reference it still needs.
            ev->any.window = GDK_WINDOW(g_object_ref(gw));
            ev->any.send_event = TRUE;
            gtk_main_do_event(ev);
        } else {
            // With no GdkWindow there is nothing to address the event to, so the widget is
            // destroyed directly and on_delete, with its chance to prevent the close, is not run.
            destroy();
        }
        gdk_event_free(ev);
    }
    void destroy() override {
        // The widget's "destroy" signal leads to on_destroy, which tells the application and
        // schedules the release of this object.
        if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    }
    void deliver_event(std::string_view event, const json& payload) override {
        if (!view_) return;
        auto script = dispatch_script(event, payload);
        // Fire and forget: with no callback, an error thrown by the page's listener is not
        // reported back here. The length is passed explicitly, and the null world name means the
        // page's own script world, where its dispatch function lives.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    unsigned long native_id() const override;
    void evaluate_script(const std::string& body, ScriptDone done) override;

    std::expected<WindowFacts, std::string> facts() const override {
        if (!window_) return std::unexpected(gone());
        // Once the page is gone the facts are gathered with a null view.
        return gtk_window_facts(window_, view_ ? GTK_WIDGET(view_) : nullptr, keep_above_);
    }
    std::expected<DisplayFacts, std::string> display() const override {
        if (!window_) return std::unexpected(gone());
        return gtk_display_facts(window_);
    }
    std::expected<void, std::string> set_size(PhysicalSize size) override {
        if (!window_) return std::unexpected(gone());
        gtk_window_set_physical_size(window_, size);
        return {};
    }
    std::expected<void, std::string> set_position(PhysicalPosition position) override {
        if (!window_) return std::unexpected(gone());
        gtk_window_set_physical_position(window_, position);
        return {};
    }
    std::expected<void, std::string> toggle_maximize() override {
        if (!window_) return std::unexpected(gone());
        if (!gtk_window_get_resizable(window_)) return {};  // as the title bar: no maximizing a fixed window
        if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
        else gtk_window_maximize(window_);
        return {};
    }
    std::expected<void, std::string> start_dragging() override {
        if (!window_) return std::unexpected(gone());
        return gtk_window_start_pointer_move(window_);
    }
    std::expected<void, std::string> set_webview_visible(bool visible) override {
        if (!view_) return std::unexpected(gone());
        gtk_widget_set_visible(GTK_WIDGET(view_), visible);
        return {};
    }
    std::expected<void, std::string> toggle_devtools() override {
        if (!view_) return std::unexpected(gone());
        // The constructor sets this flag from the environment, so it is fixed when the window is
        // created.
        if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_)))
            return std::unexpected(std::string("the developer tools are off (TARNIX_DEVTOOLS turns them on)"));
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
        if (devtools_open_) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        devtools_open_ = !devtools_open_;
        return {};
    }
    void* toplevel() const override { return window_; }

    WebKitWebView* view() const { return view_; }
    const std::string& label() const { return label_; }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                     gpointer self);
    // Returning null refuses the new view, so a page's window.open or a link aimed at a new window
    // opens nothing.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_focus(GtkWidget*, GdkEvent* ev, gpointer self);
    std::string gone() const { return fmt::format("window not found: {}", label_); }

    // Both references must outlive the window: the destructor still calls fe_, and the signal
    // handlers use app_.
    DesktopFrontend& fe_;
    App& app_;
    // The key to this window everywhere: in the frontend's map, in App's lookups and in the
    // requests sent on to App::invoke.
    std::string label_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool keep_above_ = false;
    bool devtools_open_ = false;
};

// The frontend behind all desktop windows. It does not own them: create_window gives ownership to
// its caller and keeps a raw pointer by label, which the window's destructor takes out again
// through forget().
class DesktopFrontend : public Frontend {
public:
    std::expected<void, std::string> start(App& app) override {
        app_ = &app;
        // gtk_init_check reports a missing display as false, where gtk_init would end the process;
        // the caller gets an error it can handle.
        if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display for the window");
        // Drawn afresh on each start and shared by all windows. It must exist before the first
        // window is built, since the constructor writes it into the relay script.
        invoke_key_ = random_hex(32);
        GObjectRef<WebKitWebsiteDataManager> manager;
        // With a data directory, cookies and page storage last between runs, under "webview" with
        // the cache in a folder inside it. Without one the session is ephemeral and WebKit writes
        // nothing of it to disk.
        if (auto data = platform::app_data_dir(app.context().config.identifier)) {
            auto base = *data + "/webview";
            manager.p = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                        "base-cache-directory", (base + "/cache").c_str(), nullptr);
        } else {
            manager.p = webkit_website_data_manager_new_ephemeral();
        }
        // The context holds its own reference to the manager, so the handle may drop the first one
        // when start() returns.
        context_ = webkit_web_context_new_with_website_data_manager(manager.get());
        // Every file comes from the embedded table, which answers at once: no
        // memory cache of resources or decoded pages is worth its memory.
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
        // Registered as secure, the scheme counts like https, so pages may use features kept for
        // secure contexts and are not treated as mixed content. The CORS registration lets
        // cross-origin rules be applied to its requests instead of their being refused outright.
        webkit_security_manager_register_uri_scheme_as_secure(sm, "tarnix");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "tarnix");
        // The context keeps this raw pointer for on_scheme, so the frontend must stay alive for as
        // long as pages can ask for files.
        webkit_web_context_register_uri_scheme(context_, "tarnix", &DesktopFrontend::on_scheme, this, nullptr);
        return {};
    }

    std::unique_ptr<WindowBackend> create_window(App& app, const WindowConfig& config) override {
        auto w = std::make_unique<DesktopWindow>(*this, app, config);
        // on_scheme refuses views that are not in this map. The constructor has already begun the
        // load, but its first request is handled from the main loop, after this entry is in place.
        windows_[config.label] = w.get();
        return w;
    }

    void stop() override {
        if (context_) {
            g_object_unref(context_);
            context_ = nullptr;
        }
    }
    bool has_windows() const override { return true; }
    void after_setup(App& app) override {
        // The hook is optional and is called only when one has been set.
        if (start_test_control) start_test_control(app);
    }

    std::expected<std::unique_ptr<Tray>, std::string> create_tray(App&, TrayOptions options) override {
        return make_indicator_tray(std::move(options));
    }

    void deliver_event(std::string_view label, std::string_view event, const json& payload) override {
        auto it = windows_.find(std::string(label));
        // An event for an unknown or already released label is dropped without an error.
        if (it != windows_.end()) it->second->deliver_event(event, payload);
    }

    void forget(const std::string& label) { windows_.erase(label); }
    WebKitWebContext* context() const { return context_; }
    const std::string& invoke_key() const { return invoke_key_; }
    // Valid only after start() has stored the pointer.
    App& app() { return *app_; }
    // Compares against the live view of each window; one whose page is gone returns null and so
    // cannot match a real view.
    bool owns_view(WebKitWebView* v) const {
        for (auto& [_, w] : windows_)
            if (w->view() == v) return true;
        return false;
    }

private:
    // Answers one request for an embedded file. Each request must be finished exactly once, with
    // an error or a response, or the page would wait on it for ever.
    static void on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<DesktopFrontend*>(self_ptr);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string_view u = uri ? uri : "";
        // Two conditions must both hold: the asking view belongs to one of our windows, and the
        // address is under the application's origin. The slash after the host matters, since
        // without it a longer host name beginning with "localhost" would match as well.
        if (!view || !self->owns_view(view) || !u.starts_with("tarnix://localhost/")) {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "request refused");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        CspConfig csp{self->app_->context().config.security.csp, self->app_->context().config.security.nonce_exempt};
        AssetResponse res = resolve_asset(self->app_->context().assets, path ? path : "", csp);
        // g_bytes_new copies the body and the stream takes its own reference to the copy, so
        // WebKit can go on reading after res and the local reference are gone.
        auto* bytes = g_bytes_new(res.body.data(), res.body.size());
        GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(res.body.size()));
        // The reason text knows two cases: 200 is "OK", and whatever other status resolve_asset
        // returns is sent as "Not Found".
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status),
                                              res.status == 200 ? "OK" : "Not Found");
        webkit_uri_scheme_response_set_content_type(response, res.mime_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (res.csp) soup_message_headers_append(headers, "Content-Security-Policy", res.csp->c_str());
        // The browser must keep to the type given here and not guess another from the content, so
        // a wrong MIME type in the table shows up as a file that fails to load.
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Content-Type", res.mime_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    App* app_ = nullptr;
    // Created in start() and released in stop(); null outside that span.
    WebKitWebContext* context_ = nullptr;
    std::string invoke_key_;
    std::map<std::string, DesktopWindow*> windows_;
};

// The order matters: scripts and the message handler go into the content manager before the view
// is made with it, and the view's signals are connected before the load begins, so the first page
// already has its bridge and no early signal is missed. Showing the window comes last.
DesktopWindow::DesktopWindow(DesktopFrontend& fe, App& app, const WindowConfig& config)
    : fe_(fe), app_(app), label_(config.label) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // This extra reference keeps window_ a valid pointer after GTK has destroyed the widget; the
    // destructor gives it back.
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, config.title.empty() ? app.context().config.product_name.c_str()
                                                       : config.title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    // One limit is enough to set the hint; the other axis then goes in as 0, which asks for no
    // minimum there.
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geom{};
        geom.min_width = config.min_width;
        geom.min_height = config.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &geom, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorations);
    gtk_window_set_keep_above(window_, config.always_on_top);
    keep_above_ = config.always_on_top;
    gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
    const auto& icon = app.context().default_window_icon;
    int iw = app.context().default_window_icon_width, ih = app.context().default_window_icon_height;
    // The pixbuf reads four bytes a pixel from the context's own buffer without copying, so the
    // sizes must agree and the context must outlive the icon. A 32 by 32 icon needs exactly 32 *
    // 32 * 4 = 4096 bytes; with any other length the window simply has no icon.
    if (!icon.empty() && iw > 0 && ih > 0 && icon.size() == static_cast<std::size_t>(iw) * ih * 4) {
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, iw, ih, iw * 4,
                                                 nullptr, nullptr);
        gtk_window_set_icon(window_, pb);
        g_object_unref(pb);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Runs in the page's own world before any of the page's scripts, so they find it already set
    // up.
    auto script = app.page_init_script(label_, "desktop");
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    // The message handler and the launch's key live in a script world of
    // their own, put into the top frame only: no frame of the page, and no
    // script of the page's own world, sees either. The page reaches the
    // host through the relay that world's script keeps.
    auto relay = relay_script(fe.invoke_key());
    WebKitUserScript* rs =
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, rs);
    webkit_user_script_unref(rs);
    // The world's name must be the one the relay was added with: the handler object appears in
    // that world alone, and the relay looks for it there.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tarnix", kBridgeWorld);
    g_signal_connect(ucm, "script-message-with-reply-received::tarnix", G_CALLBACK(&DesktopWindow::on_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", fe.context(), "user-content-manager",
                                         ucm, nullptr));
    // The view holds its own reference to the manager by now.
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Being set is enough for this switch and the next: even an empty value turns them on.
    webkit_settings_set_enable_developer_extras(settings, std::getenv("TARNIX_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("TARNIX_CONSOLE") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // One page per window that never navigates away: nothing to keep for "back".
    webkit_settings_set_enable_page_cache(settings, FALSE);

    g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopWindow::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&DesktopWindow::on_create), this);
    if (config.drag_drop) {
        // Files dropped from other programs become the window's drag events.
        take_file_drops(view_, [&app, label = label_](const Event& event, const json& payload) {
            app.emit_to(label, event(), payload);
        });
    }
    connect_web_notifications(view_, app);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopWindow::on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&DesktopWindow::on_focus), this);
    // Both focus signals share one handler, which tells them apart by the event's "in" field.
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&DesktopWindow::on_focus), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    auto url = fmt::format("{}/{}", kDesktopOrigin, config.url);
    // Development and benchmark runs may hand the pages a query of their own.
    if (const char* q = std::getenv("TARNIX_URL_QUERY"); q && *q && url.find('?') == std::string::npos)
        url += fmt::format("?{}", q);
    webkit_web_view_load_uri(view_, url.c_str());
    if (config.visible) {
        gtk_widget_show_all(GTK_WIDGET(window_));
        if (config.focus) gtk_window_present(window_);
    } else {
        // Realizing creates the underlying GdkWindow without showing it, so native_id() and
        // close() work on a window that starts hidden.
        gtk_widget_realize(GTK_WIDGET(window_));
    }
}

// Takes the window out of the frontend's map first, so no event or file request can find it during
// teardown. The handlers are disconnected before the widget is destroyed; otherwise on_destroy
// would run on an object that is half gone and schedule a second release. After a normal close
// view_ is already null and its step is skipped.
DesktopWindow::~DesktopWindow() {
    fe_.forget(label_);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
    }
}

// Runs the text as the body of an async function in the page, so it hands back a value with
// "return", and a returned promise is awaited. The callback is called once on each path: at once
// when the page is gone, otherwise later from the main loop.
void DesktopWindow::evaluate_script(const std::string& body, ScriptDone done) {
    if (!view_) {
        done(std::unexpected(std::string("the window's page is gone")));
        return;
    }
    // GLib's callback carries a single pointer, so the C++ callable is moved into a heap object
    // that travels with the call.
    struct Pending {
        ScriptDone done;
    };
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Taking ownership first frees the object on the failure return as well as on success.
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                   &error);
            if (!value) {
                std::string text = error ? error->message : "the script failed";
                if (error) g_error_free(error);
                pending->done(std::unexpected(std::move(text)));
                return;
            }
            json answer = nullptr;
            // JSON has no undefined, so a script that returns nothing gives null. A value that
            // cannot be written as JSON, or read back from it, gives null too and not an error.
            if (!jsc_value_is_undefined(value)) {
                char* raw = jsc_value_to_json(value, 0);
                if (raw) {
                    answer = json::parse(raw, nullptr, false);
                    if (answer.is_discarded()) answer = nullptr;
                    g_free(raw);
                }
            }
            g_object_unref(value);
            pending->done(std::move(answer));
        },
        new Pending{std::move(done)});
}

// Returns 0 when there is no native window yet, as before the widget is realized.
unsigned long DesktopWindow::native_id() const {
    if (!window_) return 0;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return 0;
    return platform::native_window_id(gw);
}

// GTK reads the result as "handled": TRUE keeps the window open, FALSE lets the default action
// destroy it, which leads to on_destroy. A listener vetoes the close by setting prevent_close
// while window_event runs. A window App no longer knows is closed without asking.
gboolean DesktopWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    Window* w = self->app_.get_window(self->label_);
    if (!w) return FALSE;
    WindowEvent ev{WindowEventKind::close_requested};
    self->app_.window_event(*w, ev);
    return ev.prevent_close ? TRUE : FALSE;
}

void DesktopWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    // Cleared before the event goes out, so a listener that sends something to this window finds
    // no page instead of a view being torn down.
    self->view_ = nullptr;
    App& app = self->app_;
    // Copied because the idle callback needs the label at a time when this object may no longer
    // exist.
    std::string label = self->label_;
    if (Window* w = app.get_window(label)) {
        WindowEvent ev{WindowEventKind::destroyed};
        app.window_event(*w, ev);
    }
    // The Window (and this backend) is released once GTK has finished with the widget.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // Forgetting the window comes first, so that the list of labels no longer counts it;
            // when the list is empty, that was the last window and the application exits with code
            // 0.
            auto* args = static_cast<std::pair<App*, std::string>*>(data);
            args->first->forget_window(args->second);
            if (args->first->window_labels().empty()) args->first->exit(0);
            return G_SOURCE_REMOVE;
        },
        new std::pair<App*, std::string>(&app, label),
        [](gpointer data) { delete static_cast<std::pair<App*, std::string>*>(data); });
}

void DesktopWindow::on_focus(GtkWidget*, GdkEvent* ev, gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    // Focus can still change while a window is going away, so the lookup may find nothing and the
    // event is then dropped.
    if (Window* w = self->app_.get_window(self->label_)) {
        WindowEvent we{ev->focus_change.in ? WindowEventKind::focused : WindowEventKind::blurred};
        self->app_.window_event(*w, we);
    }
}

void DesktopWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self_ptr) {
    // At commit the new document replaces the old one, whose listeners would otherwise stay
    // registered with nobody to hear them. Waiting until the load has finished would also wipe
    // those the new page had registered in the meantime.
    if (ev == WEBKIT_LOAD_COMMITTED) static_cast<DesktopWindow*>(self_ptr)->app_.clear_page_listeners(
        static_cast<DesktopWindow*>(self_ptr)->label_);
}

gboolean DesktopWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                         gpointer) {
    // Other kinds of decision, such as those on responses, are left to WebKit's default.
    if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(req);
    // The page may move within the application's own origin only; frames may
    // also load about:blank, data and blob documents.
    if (uri.starts_with("tarnix://localhost/") || uri == "about:blank" || uri.starts_with("about:srcdoc") ||
        uri.starts_with("blob:") || uri.starts_with("data:"))
        return FALSE;
    // An ignored navigation leaves the current page where it is, so a click on an outside https
    // link does nothing here. TRUE tells WebKit that the decision has been made.
    webkit_policy_decision_ignore(d);
    return TRUE;
}

// Keeps what a late answer needs. It holds a reference to the reply and one to the script context,
// so both are still there when a command finishes long after on_message has returned.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Sends the answer and releases everything the pending reply holds, the object included. It must
// therefore be called exactly once for each one: a second call would use freed memory, and a
// missed one would leave the page's promise open.
void finish_reply(PendingReply* pending, const CommandResult& result) {
    std::string text;
    if (result && result->is_binary()) {
        // Bytes go as {ok: true, bytes: base64 text}, not as a JSON list of
        // numbers; the page decodes the text natively. Base64 needs no escapes.
        const auto& bytes = result->get_binary();
        // The bytes 1, 2, 3 become "AQID", and the text sent is {"ok":true,"bytes":"AQID"}.
        gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
        text = fmt::format(R"({{"ok":true,"bytes":"{}"}})", encoded);
        g_free(encoded);
    } else {
        json answer = result ? json{{"ok", true}, {"value", *result}} : json{{"ok", false}, {"error", result.error()}};
        // Broken UTF-8 in a result is replaced, so dump does not throw and the page still gets an
        // answer. Control characters are escaped, so a zero byte inside a value cannot cut the C
        // string short.
        text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // A text crosses in one copy; the relay hands it to the page unparsed.
    JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;  // allocated in on_message
}

// A request's byte body, sent as base64 text, put in place in the arguments.
std::expected<void, std::string> byte_body_of(const json& text, const json& at, json& args) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!text.is_string()) return std::unexpected(std::string("invalid byte body: the bytes must be base64 text"));
    const auto& encoded = text.get_ref<const std::string&>();
    // Steps back over at most two padding signs, so that end marks where the real base64
    // characters must stop: for "TQ==" it is 2.
    std::size_t end = encoded.size();
    while (end > 0 && encoded.size() - end < 2 && encoded[end - 1] == '=') --end;
    // g_base64_decode skips characters it does not know, so malformed text has to be caught
    // beforehand. "TQ==" passes, its first foreign character being at 2, not before end; "T=Q=" is
    // refused, with one at 1 and end at 3. Empty text passes as zero bytes.
    if (encoded.size() % 4 != 0 || encoded.find_first_not_of(kAlphabet) < end)
        return std::unexpected(std::string("invalid byte body: the bytes must be base64 text"));
    gsize size = 0;
    guchar* raw = g_base64_decode(encoded.c_str(), &size);
    // Copied into a vector because the decoded block belongs to GLib and must go back through
    // g_free.
    std::vector<std::uint8_t> bytes(raw, raw + size);
    g_free(raw);
    return place_byte_body(args, at, std::move(bytes));
}

// Takes a request through its checks in order: the page's origin, the key, then the JSON. The key
// comes before parsing, so text without it does not reach the parser. Every refusal answers
// through finish_reply, and every path returns TRUE because the reply has been taken over.
gboolean DesktopWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // Only pages of our own origin, holding this launch's key, reach the commands.
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!page || !std::string_view(page).starts_with("tarnix://localhost/")) {
        finish_reply(pending, std::unexpected(std::string("request refused: the page is not the application's own")));
        return TRUE;
    }
    // The relay's message: the key, a line break, then the page's JSON text.
    std::string message;
    // Anything but a string leaves the message empty, and it is then refused below for having no
    // line break.
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        message = raw ? raw : "";
        g_free(raw);
    }
    // The first break ends the key; later ones belong to the JSON text, where they are ordinary
    // white space.
    const auto cut = message.find('\n');
    if (cut == std::string::npos) {
        finish_reply(pending, std::unexpected(std::string("invalid request: expected the key and {cmd, args}")));
        return TRUE;
    }
    const std::string_view key(message.data(), cut);
    const std::string_view text = std::string_view(message).substr(cut + 1);
    const auto& expected = self->fe_.invoke_key();
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match
    // first. Its running time does not depend on where the keys differ, unlike that of an ordinary
    // comparison.
    if (key.size() != expected.size() || CRYPTO_memcmp(key.data(), expected.data(), key.size()) != 0) {
        finish_reply(pending, std::unexpected(std::string("request refused: invalid invoke key")));
        return TRUE;
    }
    auto msg = parse_untrusted_json(text);
    // Indexing a missing "cmd" adds a null member instead of throwing, so absent and non-string
    // commands fail the same test.
    if (!msg || !msg->is_object() || !(*msg)["cmd"].is_string()) {
        finish_reply(pending, std::unexpected(msg ? std::string("invalid request: expected {cmd, args}") : msg.error()));
        return TRUE;
    }
    // A request without arguments goes on with null.
    json args = msg->contains("args") ? std::move((*msg)["args"]) : json(nullptr);
    // The byte body is put in before the command sees the arguments, and a bad one ends the
    // request. Without "bytesAt" the place is passed on as null, and place_byte_body decides what
    // that means.
    if (auto bytes = msg->find("bytes"); bytes != msg->end()) {
        auto placed = byte_body_of(*bytes, msg->contains("bytesAt") ? (*msg)["bytesAt"] : json(nullptr), args);
        if (!placed) {
            finish_reply(pending, std::unexpected(std::move(placed.error())));
            return TRUE;
        }
    }
    // The keys repeated inside the arguments, placed from the argument object.
    std::vector<DuplicateKey> duplicates;
    // The parsed object keeps one value for a repeated key, so repeats have to be found in the raw
    // text. Paths outside "args" are skipped and the leading "args" is cut off: ["args", "filter"]
    // becomes ["filter"], and ["args"] alone becomes empty, meaning the argument object itself.
    for (auto& d : duplicate_keys(text)) {
        if (d.object.empty() || d.object.front() != "args") continue;
        d.object.erase(d.object.begin());
        duplicates.push_back(std::move(d));
    }
    App& app = self->app_;
    // The window's label comes from this object and not from the message, so a page cannot speak
    // for another window. The callback holds the pending reply but not the window, which may close
    // before the result arrives. Results pass through run_on_main because WebKit and
    // JavaScriptCore objects must be used on the GTK thread.
    app.invoke(Request{(*msg)["cmd"].get<std::string>(), std::move(args), self->label_,
                       [&app, pending](CommandResult r) {
                           app.run_on_main([pending, r = std::move(r)] { finish_reply(pending, r); });
                       },
                       std::move(duplicates)});
    return TRUE;
}

}  // namespace

// Looks at the environment only, for X11 or Wayland; a variable set to nothing counts as absent. A
// true result is no promise that the display can be opened, which start() finds out.
bool desktop_available() {
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (d && *d) || (w && *w);
}

// The frontend comes back unstarted: it has no context, key or application until start() is
// called.
std::unique_ptr<Frontend> make_desktop_frontend() { return std::make_unique<DesktopFrontend>(); }

}  // namespace framework
