// The test host's control channel for the desktop window. With
// TARNIX_TEST_CONTROL naming a path, the host listens on a Unix socket there
// and runs scripts in a window's page for the desktop tests: each request is
// one line {"id": n, "window": label, "script": body}, where body is the body
// of an async function; each answer is one line {"id": n, "ok": true,
// "value": result} or {"id": n, "ok": false, "error": text}. Only the test
// host (tarnix-test) links this file; the shipped host has no such channel.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/desktop/desktop_frontend.hpp"
#include "framework/json_limits.hpp"
#include "framework/window.hpp"

namespace framework {

namespace {

using nlohmann::json;

// One connected test: reads request lines, writes answer lines.
struct Client {
    App* app;
    GSocketConnection* connection;
    GDataInputStream* in;
    GOutputStream* out;

    ~Client() {
        g_object_unref(in);
        g_object_unref(connection);
    }

    void answer(const json& reply) {
        const std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
    }

    void read_next(std::shared_ptr<Client> self) {
        g_data_input_stream_read_line_async(
            in, G_PRIORITY_DEFAULT, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Client>> held(static_cast<std::shared_ptr<Client>*>(data));
                std::shared_ptr<Client> client = *held;
                gsize length = 0;
                char* line = g_data_input_stream_read_line_finish(client->in, result, &length, nullptr);
                if (!line) return;  // closed: the client goes with the last reference
                std::string text(line, length);
                g_free(line);
                client->handle(client, text);
                client->read_next(client);
            },
            new std::shared_ptr<Client>(std::move(self)));
    }

    void handle(const std::shared_ptr<Client>& self, const std::string& text) {
        auto request = parse_untrusted_json(text);
        if (!request || !request->is_object() || !(*request)["script"].is_string()) {
            answer({{"id", nullptr}, {"ok", false}, {"error", "expected {id, window, script}"}});
            return;
        }
        json id = request->value("id", json(nullptr));
        std::string label = request->value("window", std::string("main"));
        Window* window = app->get_window(label);
        if (!window) {
            answer({{"id", id}, {"ok", false}, {"error", "no window " + label}});
            return;
        }
        window->backend().evaluate_script((*request)["script"].get<std::string>(),
                                          [self, id](std::expected<json, std::string> result) {
                                              if (result)
                                                  self->answer({{"id", id}, {"ok", true}, {"value", *result}});
                                              else
                                                  self->answer({{"id", id}, {"ok", false}, {"error", result.error()}});
                                          });
    }
};

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer app_ptr) {
    auto client = std::make_shared<Client>();
    client->app = static_cast<App*>(app_ptr);
    client->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
    client->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    client->out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    client->read_next(client);
    return TRUE;
}

}  // namespace

void start_test_control(App& app) {
    const char* path = std::getenv("TARNIX_TEST_CONTROL");
    if (!path || !*path) return;
    ::unlink(path);
    GSocketAddress* address = g_unix_socket_address_new(path);
    GSocketService* service = g_socket_service_new();
    GError* error = nullptr;
    const mode_t old_mask = ::umask(0077);  // the socket is this user's alone
    const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    ::umask(old_mask);
    g_object_unref(address);
    if (!listening) {
        std::fprintf(stderr, "[test-control] cannot listen on %s: %s\n", path, error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(service);
        return;
    }
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &app);
    g_socket_service_start(service);
    // Lives as long as the process.
    std::fprintf(stderr, "[test-control] listening on %s\n", path);
}

}  // namespace framework
