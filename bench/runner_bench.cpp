// Cost of running `true`: through the command runner without and with the
// sandbox (our sandbox-exec over bubblewrap), beside a plain spawn-and-wait
// and a bare bubblewrap start, all from this process.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/command_runner.hpp"
#include "lib/sandbox_profile.hpp"
#include "platform/child_process.hpp"

extern char** environ;

namespace {

void spawn_and_wait(benchmark::State& state, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            state.SkipWithError("cannot start the program");
            return;
        }
        int st;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("the program failed");
            return;
        }
    }
}

void run(benchmark::State& state, const platform::ProcessSpec& spec) {
    for (auto _ : state) {
        auto r = lib::run_command_with_timeout(spec, 30);
        if (!r || r->code != 0) {
            state.SkipWithError(r ? r->stderr_text.c_str() : r.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(r->stdout_text);
    }
}

// With the sandbox: the profile the host writes, through our sandbox-exec.
platform::ProcessSpec sandboxed_true(std::optional<std::uint16_t> proxy_port) {
    auto spec = lib::build_argv_command("/bin/true", {}, std::nullopt, {}, true, proxy_port.has_value(), proxy_port);
    spec.program = platform::sandbox_exec_program();
    return spec;
}

void BM_PlainSpawnAndWait(benchmark::State& state) { spawn_and_wait(state, {"/bin/true"}); }
BENCHMARK(BM_PlainSpawnAndWait)->Unit(benchmark::kMillisecond);

void BM_BareBubblewrap(benchmark::State& state) {
    spawn_and_wait(state, {"/usr/bin/bwrap", "--ro-bind", "/", "/", "/bin/true"});
}
BENCHMARK(BM_BareBubblewrap)->Unit(benchmark::kMillisecond);

void BM_RunnerUnsandboxed(benchmark::State& state) {
    platform::ProcessSpec spec;
    spec.program = "/bin/true";
    run(state, spec);
}
BENCHMARK(BM_RunnerUnsandboxed)->Unit(benchmark::kMillisecond);

void BM_RunnerSandboxed(benchmark::State& state) { run(state, sandboxed_true(std::nullopt)); }
BENCHMARK(BM_RunnerSandboxed)->Unit(benchmark::kMillisecond);

// Network isolation adds a network namespace, the system-call filter and the
// relay's listener (the port needs no proxy behind it for `true`).
void BM_RunnerSandboxedIsolated(benchmark::State& state) { run(state, sandboxed_true(45678)); }
BENCHMARK(BM_RunnerSandboxedIsolated)->Unit(benchmark::kMillisecond);

}  // namespace
