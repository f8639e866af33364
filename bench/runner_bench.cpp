// Cost of running `true`: through the command runner without and with the
// sandbox (our sandbox-exec over bubblewrap), beside a plain spawn-and-wait
// and a bare bubblewrap start, all from this process; and the sandboxed
// `run_shell_command` of `true` against a bare bubblewrap login shell, in
// interleaved pairs.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process/command_runner.hpp"
#include "sandbox/sandbox_profile.hpp"
#include "sandbox/shell_commands.hpp"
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

// A home folder like a developer's, 60 entries at its top (some of them
// credentials the profile denies) and 20 in .config, in /var/tmp; with
// `entries` above 60, that many at its top, the rest files and folders of a
// long-used home.
class BenchHome {
public:
    explicit BenchHome(int entries) {
        std::string templ = "/var/tmp/tarnix-bench-home-XXXXXX";
        if (char* made = ::mkdtemp(templ.data())) path = made;
        namespace fs = std::filesystem;
        auto file = [&](const std::string& rel) {
            fs::create_directories(fs::path(path + "/" + rel).parent_path());
            // Shell start-up files hold what they usually hold when nothing is set up: comments.
            bool startup = rel == ".profile" || rel == ".bashrc" || rel == ".bash_logout" || rel == ".zshrc";
            std::ofstream(path + "/" + rel) << (startup ? "# ~/" + rel + "\n" : std::string("x\n"));
        };
        for (const char* f : {".bash_history", ".bashrc", ".profile", ".bash_logout", ".gitconfig", ".viminfo",
                              ".lesshst", ".wget-hsts", ".python_history", ".selected_editor", ".zshrc", ".npmrc",
                              ".netrc", ".tmux.conf", ".vimrc", ".inputrc", ".dircolors", ".Xresources", ".Xauthority",
                              ".ICEauthority", ".node_repl_history", ".psql_history", ".sqlite_history",
                              ".git-credentials", "notes.txt", "todo.md"})
            file(f);
        for (const char* d : {".ssh/id_ed25519", ".gnupg/pubring.kbx", ".aws/credentials", ".aws/config",
                              ".docker/config.json", ".kube/config", ".cache/x", ".local/share/x", ".npm/x",
                              ".cargo/env", ".rustup/settings.toml", ".vscode/argv.json", ".mozilla/x", ".java/x",
                              ".m2/settings.xml", ".gradle/x", ".nvm/nvm.sh", ".pyenv/version", ".oh-my-zsh/x",
                              ".ipython/x", ".jupyter/x", "Desktop/x", "Documents/x", "Downloads/x", "Music/x",
                              "Pictures/x", "Public/x", "Templates/x", "Videos/x", "go/x", "snap/x", "bin/x",
                              "projects/x", "project/README"})
            file(d);
        for (int i = 0; i < 19; ++i) file(".config/app" + std::to_string(i) + "/settings");
        file(".config/gcloud/credentials.db");
        int made = static_cast<int>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
        for (int i = 0; made < entries; ++i, ++made)
            file(i % 2 ? "old-folder-" + std::to_string(i) + "/x" : "old-file-" + std::to_string(i));
    }
    ~BenchHome() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

const BenchHome& bench_home(int entries) {
    static std::map<int, std::unique_ptr<BenchHome>> homes;
    auto& home = homes[entries];
    if (!home) home = std::make_unique<BenchHome>(entries);
    return *home;
}

// The sandboxed start in that home: the profile the host writes, through our
// sandbox-exec, with the working folder a project in the home folder, or the
// home folder itself (writable, so narrowed).
void sandboxed_in_home(benchmark::State& state, bool cwd_is_home) {
    const auto& home = bench_home(static_cast<int>(state.range(0))).path;
    const std::string cwd = cwd_is_home ? home : home + "/project";
    platform::ProcessSpec spec;
    spec.program = platform::sandbox_exec_program();
    spec.args = {"-p", lib::build_sandbox_profile(cwd, {}, home, false), "--", "/bin/true"};
    spec.env = {{"HOME", home}};
    spec.cwd = cwd;
    run(state, spec);
}
void BM_RunnerSandboxedRealisticHome(benchmark::State& state) { sandboxed_in_home(state, false); }
BENCHMARK(BM_RunnerSandboxedRealisticHome)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond);
void BM_RunnerSandboxedRealisticHomeWritable(benchmark::State& state) { sandboxed_in_home(state, true); }
BENCHMARK(BM_RunnerSandboxedRealisticHomeWritable)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond);

// The same command under a bare bubblewrap, through the same runner.
void BM_RunnerBareBubblewrap(benchmark::State& state) {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/bwrap";
    spec.args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "/bin/true"};
    run(state, spec);
}
BENCHMARK(BM_RunnerBareBubblewrap)->Unit(benchmark::kMillisecond);

// `run_shell_command` of `true`, sandboxed, through the process the host
// command starts (in the made-up home of 60 or of 300 entries, working
// folder a project in it),
// against the reference `bwrap --ro-bind / / --dev /dev --proc /proc
// --unshare-pid $SHELL -lc true` with the same environment, both through the
// same runner. Google Benchmark runs one case after the other, so this one
// runs its own interleaved pairs (reference, ours, reference, ours, ...;
// TARNIX_BENCH_PAIRS of them, 40 unless set) and reports the medians and
// their ratio as counters.
void BM_SandboxedShellTrueVsBareBubblewrap(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    const auto& home = bench_home(entries).path;
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    auto ours = lib::shell_command_process("true", home + "/project", {}, true, false, std::nullopt);
    ::setenv("HOME", saved.c_str(), 1);
    if (!old_home) ::unsetenv("HOME");
    const char* shell = std::getenv("SHELL");
    platform::ProcessSpec reference = ours;
    reference.program = "/usr/bin/bwrap";
    reference.args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
                      shell && *shell ? shell : "/bin/zsh", "-lc", "true"};
    if (std::find_if(reference.env.begin(), reference.env.end(), [](const auto& kv) { return kv.first == "HOME"; }) ==
        reference.env.end())
        reference.env.emplace_back("HOME", home);

    const char* pairs_text = std::getenv("TARNIX_BENCH_PAIRS");
    const int pairs = pairs_text ? std::max(1, std::atoi(pairs_text)) : 40;
    using Clock = std::chrono::steady_clock;
    auto timed = [](const platform::ProcessSpec& spec) -> std::optional<double> {
        auto start = Clock::now();
        auto r = lib::run_command_with_timeout(spec, 30);
        if (!r || r->code != 0) return std::nullopt;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    for (auto _ : state) {
        std::vector<double> ref_ms, ours_ms, ratios;
        for (int i = 0; i < pairs; ++i) {
            auto r = timed(reference);
            auto o = timed(ours);
            if (!r || !o) {
                state.SkipWithError(r ? "the sandboxed run failed" : "the reference run failed");
                return;
            }
            ref_ms.push_back(*r);
            ours_ms.push_back(*o);
            ratios.push_back(*o / *r);
        }
        state.counters["reference_ms"] = median(ref_ms);
        state.counters["sandboxed_ms"] = median(ours_ms);
        state.counters["ratio"] = median(ours_ms) / median(ref_ms);
        state.counters["pair_ratio_median"] = median(ratios);
        std::fprintf(stderr,
                     "[sandboxed true, home of %d entries] %d pairs: reference %.1f ms, run_shell_command %.1f ms, "
                     "ratio %.2f (median of pair ratios %.2f)\n",
                     entries, pairs, median(ref_ms), median(ours_ms), median(ours_ms) / median(ref_ms), median(ratios));
    }
}
BENCHMARK(BM_SandboxedShellTrueVsBareBubblewrap)->Arg(60)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
