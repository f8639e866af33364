// The reference for the desktop figures of bench/run.mjs: a bare GTK window
// with one WebKit web view, a minimal page served from a custom scheme and a
// script message handler with reply. It logs the same readiness marks as the
// interface (the page's first paint, then one answered round trip) and, with
// benchRun=N in TARNIX_URL_QUERY, times N round trips the way the interface
// does (benchDelay=MS after ready), so both print the same console lines.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title></head>
<body><div id="root">Hello</div>
<script>
const h = window.webkit.messageHandlers.bare;
const greet = (name) => h.postMessage({ cmd: "greet", args: { name } }).then((r) => JSON.parse(r).value);
function clockResolution() {
  let smallest = Infinity, last = performance.now();
  for (let ticks = 0; ticks < 5; ) {
    const now = performance.now();
    if (now !== last) { smallest = Math.min(smallest, now - last); last = now; ticks++; }
  }
  return smallest;
}
async function run(n) {
  const times = new Float64Array(n), blocks = [], BLOCK = 16;
  const begin = performance.now();
  let blockStart = begin;
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    await greet("x");
    const end = performance.now();
    times[i] = end - start;
    if ((i + 1) % BLOCK === 0) { blocks.push(end - blockStart); blockStart = end; }
  }
  const mean = (performance.now() - begin) / n;
  times.sort();
  blocks.sort((a, b) => a - b);
  const at = (q) => times[Math.min(n - 1, Math.max(0, Math.ceil(q * n) - 1))];
  const p50block = blocks.length ? blocks[blocks.length >> 1] / BLOCK : 0;
  console.log("TARNIX_BENCH " + JSON.stringify({ n, p50: at(0.5), p99: at(0.99), p50block, mean, clockMs: clockResolution() }));
}
requestAnimationFrame(() => setTimeout(() => {
  const paintMs = performance.now();
  greet("bare").then(() => {
    document.documentElement.dataset.ready = "true";
    console.log("TARNIX_BENCH_READY " + JSON.stringify({ paintMs, readyMs: performance.now(), timeOrigin: performance.timeOrigin }));
    const query = new URLSearchParams(location.search);
    const n = Number(query.get("benchRun"));
    if (Number.isInteger(n) && n > 0) setTimeout(() => void run(n), Number(query.get("benchDelay")) || 0);
  });
}, 0));
</script></body></html>)HTML";

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), static_cast<gssize>(kPage.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kPage.size()), "text/html");
    g_object_unref(stream);
}

// Answers {cmd, args: {name}} as the host's greet does: a JSON text {ok, value}.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* args = jsc_value_object_get_property(value, "args");
    JSCValue* name = args ? jsc_value_object_get_property(args, "name") : nullptr;
    char* text = name ? jsc_value_to_string(name) : g_strdup("");
    std::string answer = "{\"ok\":true,\"value\":\"Hello, ";
    answer += text;
    answer += "! Welcome to JUX.\"}";
    g_free(text);
    if (name) g_object_unref(name);
    if (args) g_object_unref(args);
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", on_scheme, nullptr, nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    std::string url = "bare://localhost/index.html";
    if (const char* q = std::getenv("TARNIX_URL_QUERY"); q && *q) url += std::string("?") + q;
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
