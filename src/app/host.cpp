#include "app/host.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "atomic_write/atomic_write.hpp"
#include "framework/desktop/desktop_frontend.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/serve/serve_frontend.hpp"
#include "app/app_context.hpp"
#include "process/command_runner.hpp"
#include "app/command_table.hpp"
#include "app/embedded.hpp"
#include "conversations/kept_records.hpp"
#include "app/mapped_files.hpp"
#include "mcp/mcp_state.hpp"
#include "desktop/menu_bar.hpp"
#include "notices/notice_db.hpp"
#include "secrets/secret_store.hpp"
#include "app/serve_token.hpp"
#include "desktop/window_control.hpp"
#include "platform/file_io.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/self_exec.hpp"

namespace lib {

using framework::App;

std::string app_data_file(const std::string& name) {
    auto dir = platform::app_data_dir(kIdentifier);
    return dir ? *dir + "/" + name : name;
}

namespace {

struct LaunchOptions {
    bool serve = false;
    std::optional<std::uint16_t> port;   // none: the default port of serve mode
    bool new_token = false;
};

constexpr const char* kUsage = "usage: tarnix [--serve [--port N] [--new-token]]";

std::expected<LaunchOptions, std::string> parse_launch_options(const std::vector<std::string>& args) {
    LaunchOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "--serve") {
            o.serve = true;
        } else if (a == "--new-token") {
            o.new_token = true;
        } else if (a == "--port" || a.starts_with("--port=")) {
            std::string v = a == "--port" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(7);
            char* end = nullptr;
            long n = v.empty() ? -1 : std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 0 || n > 65535)
                return std::unexpected(fmt::format("invalid port: '{}' (use a number from 0 to 65535)", v));
            o.port = static_cast<std::uint16_t>(n);
        } else {
            return std::unexpected(fmt::format("unknown argument: '{}' ({})", a, kUsage));
        }
    }
    return o;
}

void setup_notice_db(App& app) {
    auto db = open_notice_db(app_data_file("notice.sqlite"));
    if (!db) {
        std::fprintf(stderr, "[notice_db] Failed to init: %s. Audit/inbox will be unavailable.\n",
                     db.error().c_str());
        return;
    }
    auto state = std::make_shared<NoticeDbState>();
    state->db = std::move(*db);
    app.manage(state);
}

// The primary file, else the fallback file; without either no store is managed
// and the secret commands are refused. The fallback folder is claimed first,
// whether it is needed or not: no command runs before this, so a sandboxed
// command never gets to make it.
void setup_secret_store(App& app) {
    auto fallback_folder = claim_fallback_secrets_folder();
    if (!fallback_folder)
        std::fprintf(stderr, "[secrets] The fallback store is unavailable: %s.\n", fallback_folder.error().c_str());
    auto secrets = load_secret_store(app_data_file("secrets.bin"));
    if (!secrets) {
        std::fprintf(stderr, "[secrets] Failed to load secret store: %s. Starting with empty store.\n",
                     secrets.error().display().c_str());
        if (!fallback_folder) return;
        secrets = load_secret_store(fallback_secrets_path(), SecretFolder::private_temp);
        if (!secrets) return;
    }
    app.manage(std::make_shared<SecretStore>(std::move(*secrets)));
}

// The data folder is this user's alone (0700), also when an older build made
// it open to others; the stores below put their files in it.
void setup_data_folder() {
    auto dir = platform::app_data_dir(kIdentifier);
    if (!dir) return;
    if (auto ok = platform::make_private_folder(*dir); !ok)
        std::fprintf(stderr, "[data] Cannot make the data folder private: %s\n", ok.error().c_str());
}

// Writes that a crash cut short leave their temporary files behind, in the
// data folder and in the product folder of the home folder (skills, agents,
// per-project files); those older than a minute are cleared before anything
// writes again.
void remove_leftover_temporaries() {
    if (auto dir = platform::app_data_dir(kIdentifier))
        atomic_write::remove_leftover_temporaries(*dir, std::chrono::minutes(1));
    if (auto home = platform::home_dir())
        atomic_write::remove_leftover_temporaries(*home + "/" + kHomeFolder, std::chrono::minutes(1));
}

}  // namespace

std::expected<void, std::string> setup_app(App& app) {
    setup_data_folder();
    remove_leftover_temporaries();
    setup_secret_store(app);
    setup_notice_db(app);
    // Serve mode keeps the item in memory only: nothing shows it there.
    if (auto item = create_menu_bar_item(app); !item) return item;
    return {};
}

void handle_run_event(App& app, const framework::RunEvent& event) {
    switch (event.kind) {
        case framework::RunEventKind::exit_requested:
        case framework::RunEventKind::exit:
            if (auto mcp = app.try_state<McpState>()) kill_all_mcp_children(*mcp);
            // Commands started through the shell commands end with the application
            // (background starts are meant to outlive it).
            stop_running_commands();
            break;
        case framework::RunEventKind::reopen:
            show_main_window(app);
            break;
        default:
            break;
    }
}

void run() {
    platform::prepare_process();
    auto options = parse_launch_options(platform::command_line_args());
    if (!options) {
        std::fprintf(stderr, "tarnix: %s\n", options.error().c_str());
        std::exit(2);
    }

    framework::Builder builder;
    for (auto& plugin : host_plugins()) builder.plugin(std::move(plugin));
    builder.manage(std::make_shared<McpState>());
    builder.manage(std::make_shared<CloseRequests>(close_watchdog_delay_from_environment()));
    builder.setup(setup_app).on_window_event(on_main_window_event).commands(command_table());
    builder.own_command_policy(own_command_allowed);

    if (!options->serve && !framework::desktop_available()) {
        std::fprintf(stderr, "[window] No display found: serving the interface on 127.0.0.1 instead.\n");
        options->serve = true;
    }
    if (options->serve) {
        framework::ServeOptions so;
        so.port = options->port.value_or(kDefaultServePort);
        // The token and the kept records live in the data folder, which is
        // made private before either is read.
        setup_data_folder();
        auto data_dir = platform::app_data_dir(kIdentifier);
        if (data_dir) so.token = kept_serve_token(*data_dir + "/serve-token", options->new_token);
        auto kept = load_kept_records(data_dir ? *data_dir + "/kept-records.json" : std::string());
        builder.manage(kept);
        so.page_script = [kept](std::string_view) { return kept_records_page_script(*kept); };
        for (const auto& file : kMappedFiles) {
            if (!file.window.empty()) so.page_labels.emplace(file.path, file.window);
        }
        builder.frontend(framework::make_serve_frontend(std::move(so)));
    } else {
        builder.frontend(framework::make_desktop_frontend());
    }

    std::optional<std::expected<framework::AppContext, std::string>> context;
    bool started = platform::run_on_thread_with_stack(8 * 1024 * 1024, [&] {
        context = generate_context(framework::EmbeddedAssets(embedded_interface_files()));
    });
    if (!started) {
        std::fprintf(stderr, "tarnix: fatal: cannot start the thread that builds the application context\n");
        std::abort();
    }
    if (!context || !*context) {
        std::fprintf(stderr, "tarnix: failed to build the application context: %s\n",
                     context ? context->error().c_str() : "unknown error");
        std::exit(101);
    }

    auto app = builder.build(std::move(**context));
    if (!app) {
        std::fprintf(stderr, "tarnix: fatal: the application cannot be built: %s\n", app.error().c_str());
        std::abort();
    }
    int code = (*app)->run(handle_run_event);
    app->reset();
    if (framework::restart_requested()) {
        std::fprintf(stderr, "[process] Restarting.\n");
        auto failed = platform::exec_self();
        std::fprintf(stderr, "[process] %s\n", failed.c_str());
        std::exit(1);
    }
    std::exit(code);
}

}  // namespace lib
