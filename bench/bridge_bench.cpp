// Native cost of the command bridge: dispatching `greet` (table look-up,
// argument reading, body) and parsing a large JSON body from a page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/commands.hpp"
#include "framework/json_limits.hpp"
#include "app/core_commands.hpp"
#include "app/command_table.hpp"

namespace {

using framework::json;

// A front end that shows nothing: the bridge is driven directly.
class NoFrontend : public framework::Frontend {
public:
    std::expected<void, std::string> start(framework::App&) override { return {}; }
    std::unique_ptr<framework::WindowBackend> create_window(framework::App&, const framework::WindowConfig&) override {
        return nullptr;
    }
    void stop() override {}
    bool has_windows() const override { return false; }
    void deliver_event(std::string_view, std::string_view, const json&) override {}
};

std::unique_ptr<framework::App> make_app() {
    framework::Builder builder;
    builder.frontend(std::make_unique<NoFrontend>()).commands(lib::command_table());
    auto app = builder.build(framework::AppContext{});
    if (!app) {
        std::fprintf(stderr, "[bench] cannot build the application: %s\n", app.error().c_str());
        std::exit(1);
    }
    return std::move(*app);
}

framework::App& shared_app() {
    static std::unique_ptr<framework::App> app = make_app();
    return *app;
}

// The command as the table holds it: look-up, argument reading, body.
void BM_GreetHandler(benchmark::State& state) {
    framework::CommandTable table;
    table.add(lib::core_commands::greet());
    framework::Invocation inv{.app = shared_app(), .command = "greet", .window = "main", .scope = {}, .responder = {}};
    const json args = {{"name", "x"}};
    for (auto _ : state) {
        const framework::CommandSpec* spec = table.find("greet");
        framework::CommandResult result = spec->handler(inv, args);
        benchmark::DoNotOptimize(result);
    }
    if (!table.find("greet")->handler(inv, args)) state.SkipWithError("greet was refused");
}
BENCHMARK(BM_GreetHandler);

// A whole request through App::invoke, as a front end hands it over on the
// main thread: body text parsed, policy checked, answered, answer serialised.
void BM_GreetRequest(benchmark::State& state) {
    framework::App& app = shared_app();
    const std::string body = R"({"name":"x"})";
    std::string answer;
    for (auto _ : state) {
        auto args = framework::parse_untrusted_json(body);
        app.invoke(framework::Request{"greet", std::move(*args), "main", [&answer](framework::CommandResult r) {
                                          answer = r ? r->dump() : r.error();
                                      }});
        benchmark::DoNotOptimize(answer);
    }
    if (answer != R"("Hello, x! Welcome to JUX.")") state.SkipWithError(("unexpected answer: " + answer).c_str());
}
BENCHMARK(BM_GreetRequest);

constexpr std::size_t kMiB = 1 << 20;

// One large string value: a long message pasted into the page.
std::string large_string_body() {
    std::string text;
    text.reserve(kMiB);
    const std::string_view line = "The quick brown fox jumps over the lazy dog, \\\"quoted\\\" and \\u00e9\\n";
    while (text.size() + line.size() < kMiB - 32) text += line;
    return R"({"name":")" + text + R"("})";
}

// Many small records: a long list of messages with fields.
std::string large_records_body() {
    json list = json::array();
    std::string out;
    for (int i = 0; out.size() < kMiB - 256; ++i) {
        list.push_back({{"id", i}, {"role", i % 2 ? "user" : "assistant"}, {"content", "short text"},
                        {"tokens", i * 7}, {"done", true}, {"score", 0.5 + i}});
        if (i % 512 == 0) out = list.dump();
    }
    return json{{"messages", list}}.dump();
}

void BM_ParseUntrustedJson(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto parsed = framework::parse_untrusted_json(body);
        if (!parsed) {
            state.SkipWithError(parsed.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(BM_ParseUntrustedJson, string_1MiB, large_string_body())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseUntrustedJson, records_1MiB, large_records_body())->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
