// Atomic writes per second: the host's atomic write (temporary file, full
// flush, rename, folder flush) for 1 KiB and 1 MiB, with and without a backup
// copy, through the command bridge once, and beside them a plain C loop of
// write + fsync + rename as the floor of what the storage allows.
// The files live in a fresh folder under /var/tmp (TMPDIR overrides).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "atomic_write/atomic_write.hpp"
#include "framework/app.hpp"
#include "app/command_table.hpp"

namespace {

namespace fs = std::filesystem;
using framework::json;

const fs::path& bench_dir() {
    static const fs::path dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/var/tmp") + "/tarnix-atomic-bench-XXXXXX";
        if (!::mkdtemp(templ.data())) {
            std::perror("[bench] mkdtemp");
            std::exit(1);
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(bench_dir(), ec);
        });
        return fs::path(templ);
    }();
    return dir;
}

std::string content_of(std::int64_t size) { return std::string(static_cast<std::size_t>(size), 'x'); }

void report(benchmark::State& state, std::int64_t size) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_AtomicWrite(benchmark::State& state) {
    const auto content = content_of(state.range(0));
    const auto path = (bench_dir() / "plain-target").string();
    for (auto _ : state) {
        auto r = atomic_write::atomic_write_bytes(path, content);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    report(state, state.range(0));
}

void BM_AtomicWriteWithBackup(benchmark::State& state) {
    const auto content = content_of(state.range(0));
    const auto path = (bench_dir() / "backup-target").string();
    (void)atomic_write::atomic_write_bytes(path, content);
    for (auto _ : state) {
        auto r = atomic_write::atomic_write_with_backup(path, content);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
        state.PauseTiming();   // backups pile up otherwise; their removal is not part of the write
        std::error_code ec;
        fs::remove(*r->backup_path, ec);
        state.ResumeTiming();
    }
    report(state, state.range(0));
}

// The floor: open a fixed temporary name, write, fsync, close, rename. No
// folder creation, no random name, no mode carried over, no folder flush.
void BM_PlainWriteFsyncRename(benchmark::State& state) {
    const auto content = content_of(state.range(0));
    const auto path = (bench_dir() / "c-target").string();
    const auto temp = (bench_dir() / "c-target.tmp").string();
    for (auto _ : state) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
        ::rename(temp.c_str(), path.c_str());
    }
    report(state, state.range(0));
}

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

// One atomic_write_text request as the interface sends it: bridge, async
// run time, blocking pool, per-file queue, the write, the answer.
void BM_AtomicWriteTextCommand(benchmark::State& state) {
    framework::Builder builder;
    builder.frontend(std::make_unique<NoFrontend>()).commands(lib::command_table());
    auto app = builder.build(framework::AppContext{});
    if (!app) {
        state.SkipWithError(app.error().c_str());
        return;
    }
    const json args = {{"path", (bench_dir() / "command-target").string()}, {"content", content_of(state.range(0))}};
    for (auto _ : state) {
        std::promise<framework::CommandResult> answered;
        auto answer = answered.get_future();
        (*app)->invoke(framework::Request{"atomic_write_text", args, "main",
                                          [&answered](framework::CommandResult r) { answered.set_value(std::move(r)); }});
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            state.SkipWithError("no answer within 30 s");
            break;
        }
        if (auto r = answer.get(); !r) state.SkipWithError(r.error().c_str());
    }
    report(state, state.range(0));
}

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

BENCHMARK(BM_AtomicWrite)->Arg(kKiB)->Arg(kMiB)->UseRealTime();
BENCHMARK(BM_AtomicWriteWithBackup)->Arg(kKiB)->Arg(kMiB)->UseRealTime();
BENCHMARK(BM_PlainWriteFsyncRename)->Arg(kKiB)->Arg(kMiB)->UseRealTime();
BENCHMARK(BM_AtomicWriteTextCommand)->Arg(kKiB)->UseRealTime();

}  // namespace
