// How our sandbox-exec starts a command: the sandbox's first process is its
// own inner stage (it reaps what the command leaves behind), the command is
// started as exec would start it, and the kernel settings in /proc that
// bubblewrap covers by itself stay read-only.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process/command_runner.hpp"
#include "sandbox/sandbox_profile.hpp"
#include "platform/child_process.hpp"
#include "process_probe.hpp"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string describe(const lib::CommandOutput& r) {
    return fmt::format("code {}\nstdout: {}\nstderr: {}", r.code, r.stdout_text, r.stderr_text);
}

// `program` under the profile the host writes for a home folder in `dir`,
// the working folder beside it.
lib::CommandOutput run_confined(const tarnix_test::ScratchDir& dir, const std::vector<std::string>& program) {
    const std::string home = dir.path + "/home";
    const std::string work = dir.path + "/work";
    fs::create_directories(home);
    fs::create_directories(work);
    platform::ProcessSpec spec;
    spec.program = platform::sandbox_exec_program();
    spec.args = {"-p", lib::build_sandbox_profile(work, {}, home, false), "--"};
    spec.args.insert(spec.args.end(), program.begin(), program.end());
    spec.env = {{"HOME", home}};
    spec.cwd = work;
    auto r = lib::run_command_with_timeout(spec, 30);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(lib::CommandOutput{});
}

bool read_only_mount(const std::string& path) {
    struct statvfs vfs {};
    return ::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY);
}

// bubblewrap binds these read-only itself when it may write to them, so
// sandbox-exec started by root leaves them to it: they must still be
// read-only mounts inside, and no file in them may be opened for writing.
TEST(SandboxStart, KernelSettingsBubblewrapCoversStayReadOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "sandbox-exec binds them itself when not started by root";
    tarnix_test::ScratchDir dir;
    std::vector<std::string> present;
    for (const char* p : {"/proc/sysrq-trigger", "/proc/irq", "/proc/bus"})
        if (fs::exists(p)) present.push_back(p);
    ASSERT_FALSE(present.empty()) << "nothing to check on this system";
    // So that the checks inside can fail: outside they are not read-only.
    for (const auto& p : present) EXPECT_FALSE(read_only_mount(p)) << p;

    std::string probe;
    for (const auto& p : present)
        probe += fmt::format(
            "python3 -c 'import os,sys; print(\"{0}\", \"ro\" if os.statvfs(sys.argv[1]).f_flag & os.ST_RDONLY else "
            "\"WRITABLE\")' '{0}'; "
            "find '{0}' -type f -perm -u+w 2>/dev/null | while read -r f; do "
            "if (exec 3>>\"$f\") 2>/dev/null; then echo \"WRITABLE $f\"; fi; done; ",
            p);
    auto r = run_confined(dir, {"/bin/sh", "-c", probe});
    EXPECT_EQ(r.code, 0) << describe(r);
    for (const auto& p : present) EXPECT_TRUE(contains(r.stdout_text, p + " ro")) << p << "\n" << describe(r);
    EXPECT_FALSE(contains(r.stdout_text, "WRITABLE")) << describe(r);
}

// Processes the command leaves behind come to the sandbox's first process,
// which reaps them while the command runs: none stays a zombie. Each orphan's
// pid is noted as it starts, and the check waits until every one of them is
// gone from /proc; one that is never reaped stays there as a zombie.
TEST(SandboxStart, OrphansAreReapedWhileTheCommandRuns) {
    tarnix_test::ScratchDir dir;
    const std::string script =
        "pids=; for i in 1 2 3 4 5 6 7 8; do pids=\"$pids $( (/bin/true >/dev/null 2>&1 & echo $!) )\"; done; "
        "left() { n=0; z=0; for p in $pids; do "
        "if read -r line < /proc/$p/stat 2>/dev/null; then n=$((n+1)); "
        "case \"${line##*) }\" in Z*) z=$((z+1));; esac; fi; done; echo \"$n left, $z zombies\"; }; "
        "n=0; while [ \"$(left)\" != '0 left, 0 zombies' ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done; "
        "echo \"orphans: $(left)\"";
    auto r = run_confined(dir, {"/bin/bash", "-c", script});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.stdout_text, "orphans: 0 left, 0 zombies") << describe(r);
}

// The program is started as exec starts it: a script without "#!" runs
// through /bin/sh, and the name is looked up on the search path.
TEST(SandboxStart, ProgramStartsAsExecStartsIt) {
    tarnix_test::ScratchDir dir;
    const std::string script = dir.path + "/plain-script";
    tarnix_test::write_text(script, "echo \"plain script ran with $1\"\n");
    fs::permissions(script, fs::perms::owner_all);
    auto plain = run_confined(dir, {script, "an argument"});
    EXPECT_EQ(plain.code, 0) << describe(plain);
    EXPECT_EQ(plain.stdout_text, "plain script ran with an argument") << describe(plain);

    auto looked_up = run_confined(dir, {"sh", "-c", "exit 3"});
    EXPECT_EQ(looked_up.code, 3) << describe(looked_up);

    const std::string data = dir.path + "/not-a-program";
    tarnix_test::write_text(data, "data\n");
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_write);
    auto not_executable = run_confined(dir, {data});
    EXPECT_EQ(not_executable.code, 126) << describe(not_executable);
    EXPECT_TRUE(contains(not_executable.stderr_text, "[sandbox-exec] " + data + ": Permission denied"))
        << describe(not_executable);
}

}  // namespace
