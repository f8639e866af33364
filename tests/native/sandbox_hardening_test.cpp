// Attacks on the sandbox's confinement, run against our sandbox-exec on real
// bubblewrap: the kernel's settings in /proc and /sys, sockets made around
// the isolation filter, protected home paths that appear after a command
// started, the fallback secret folder, and a writable home folder. The key
// ones run again as an ordinary user (the suite itself runs as root).
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "env_override.hpp"
#include "process/command_runner.hpp"
#include "sandbox/sandbox_profile.hpp"
#include "loopback_server.hpp"
#include "platform/child_process.hpp"
#include "process_probe.hpp"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Streamed into the expectations, so a failed one shows the exit code and both output streams of
// the command it judged.
std::string describe(const lib::CommandOutput& r) {
    return fmt::format("code {}\nstdout: {}\nstderr: {}", r.code, r.stdout_text, r.stderr_text);
}

// The name is given to setpriv as user and as group, so the account needs a group of the same
// name.
constexpr const char* kTestUser = "tarnix-sandbox-test";

// Who runs sandbox-exec: this process's user, or the unprivileged test user
// (through setpriv, with copies of the programs where that user can read them).
struct Runner {
    // The defaults suit a run as this process's own user; unprivileged() replaces both paths with
    // copies.
    std::string sandbox_exec = platform::sandbox_exec_program();
    std::string io_uring_helper = IO_URING_UNIX_CONNECT;
    // Empty means sandbox-exec is started directly. When set, run_profile() puts setpriv in front
    // of it and own() hands files over to this user.
    std::optional<std::string> user;
    std::vector<std::pair<std::string, std::string>> env;   // for the test user: sanitizer options it can read

    // `command` through /bin/sh -c in the sandbox of the profile the host
    // writes for this home, working folder and extra folders.
    lib::CommandOutput run(const std::string& home, const std::string& cwd, const std::string& command,
                           const std::vector<std::string>& extra = {},
                           std::optional<std::uint16_t> proxy_port = std::nullopt) const {
        // The proxy port decides two things at once: whether the profile is built with its last
        // argument true, and whether run_profile() sets HTTP_PROXY. Passing a port is therefore
        // how a test asks for the isolated form.
        return run_profile(lib::build_sandbox_profile(cwd, extra, home, proxy_port.has_value()), home, cwd,
                           {"/bin/sh", "-c", command}, proxy_port);
    }

    // Builds the command line as sandbox-exec -p PROFILE -- PROGRAM, with setpriv and its options
    // in front when a user is set. Tests call it directly when they need a changed profile or a
    // program other than /bin/sh.
    lib::CommandOutput run_profile(const std::string& profile, const std::string& home, const std::string& cwd,
                                   const std::vector<std::string>& program,
                                   std::optional<std::uint16_t> proxy_port = std::nullopt) const {
        platform::ProcessSpec spec;
        if (user) {
            spec.program = "/usr/bin/setpriv";
            // --clear-groups drops the supplementary groups inherited from this process; with them
            // kept, the command could still reach files through root's groups. The program to run
            // comes after setpriv's own "--".
            spec.args = {"--reuid=" + *user, "--regid=" + *user, "--clear-groups", "--", sandbox_exec};
        } else {
            spec.program = sandbox_exec;
        }
        // The same tail serves both branches, since sandbox-exec is either the program itself or
        // the last argument so far.
        spec.args.insert(spec.args.end(), {"-p", profile, "--"});
        spec.args.insert(spec.args.end(), program.begin(), program.end());
        spec.env = env;
        // The shell expands ~ from HOME, so commands written with ~ act on the scratch home folder
        // and not on the real one.
        spec.env.emplace_back("HOME", home);
        if (proxy_port) spec.env.emplace_back("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", *proxy_port));
        spec.cwd = cwd;
        auto r = lib::run_command_with_timeout(spec, 30);
        EXPECT_TRUE(r.has_value()) << r.error();
        // A failed start has already been recorded by the expectation above, which does not stop
        // the test. The empty result lets the caller go on; the test fails even where its later
        // checks only look for text that must be absent.
        return r.value_or(lib::CommandOutput{});
    }

    // Files the runner's user must own (its home folder and what is in it).
    void own(const std::string& path) const {
        // Without a separate user the files already belong to whoever runs the command.
        if (!user) return;
        passwd* pw = ::getpwnam(user->c_str());
        if (!pw) return;
        std::error_code ec;
        ::lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
        // The error_code forms do not throw: on an error the iterator becomes the end iterator and
        // the walk stops. Links to folders are not followed, and lchown changes a link itself, so
        // nothing a link points to outside the tree changes owner.
        for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            ::lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid);
    }
};

// A folder every user can reach (the scratch folder is private to root).
struct SharedScratch {
    tarnix_test::ScratchDir dir;
    // Others may enter and list the folder but not create entries in it. What the test user must
    // write to needs own() or a wider mode of its own.
    SharedScratch() { ::chmod(dir.path.c_str(), 0755); }
    const std::string& path() const { return dir.path; }
};

// The unprivileged runner, or the reason it cannot be used here.
std::string unprivileged(Runner& runner, const std::string& folder) {
    // Switching to another user needs root. A non-empty result makes the fixture's SetUp() skip
    // the test with this text.
    if (::geteuid() != 0) return "the tests run as an ordinary user already";
    passwd* pw = ::getpwnam(kTestUser);
    if (!pw) return fmt::format("no user {} (scripts/setup makes it)", kTestUser);
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "no setpriv to run programs as the test user";
    std::error_code ec;
    // The runner's paths are the sources here, so they may be replaced only after this loop. A
    // failed copy is reported through ec and becomes a reason to skip, not an exception.
    for (auto [from, to] : {std::pair{runner.sandbox_exec, folder + "/sandbox-exec"},
                            std::pair{runner.io_uring_helper, folder + "/io_uring_unix_connect"}}) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return fmt::format("cannot copy {}: {}", from, ec.message());
        ::chmod(to.c_str(), 0755);
    }
    // The sanitizer builds read their suppression files at start: copies the
    // test user can read.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (!value) continue;
        std::string options = value;
        const std::string key = "suppressions=";
        // Points each suppressions option at a copy. With "exitcode=1:suppressions=/a/x.supp" in
        // ASAN_OPTIONS, the key is found at 11 after a colon, the path starts at 11 + 13 = 24 and
        // runs to the end, and it becomes FOLDER/ASAN_OPTIONS-x.supp.
        for (auto at = options.find(key); at != std::string::npos; at = options.find(key, at + 1)) {
            if (at != 0 && options[at - 1] != ':') continue;   // print_suppressions=...
            auto from = at + key.size();
            // Options are separated by colons; no further colon means the path is the last thing
            // in the string.
            auto end = options.find(':', from);
            std::string path = options.substr(from, end == std::string::npos ? std::string::npos : end - from);
            // The variable's name goes into the file name, so two variables that name files called
            // the same in different folders do not overwrite each other's copy.
            std::string copy = fmt::format("{}/{}-{}", folder, name, fs::path(path).filename().string());
            fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
            if (ec) return fmt::format("cannot copy {}: {}", path, ec.message());
            ::chmod(copy.c_str(), 0644);
            // The edit starts behind the key, so the position of the key stays valid although the
            // string may change length, and the search can go on from the next character.
            options.replace(from, path.size(), copy);
        }
        // Kept in the runner, from where run_profile() passes the rewritten options to the
        // programs it starts.
        runner.env.emplace_back(name, options);
    }
    // From here on the runner names the copies and the test user. The trial run below may still
    // fail, but then the caller skips and does not use the runner.
    runner.sandbox_exec = folder + "/sandbox-exec";
    runner.io_uring_helper = folder + "/io_uring_unix_connect";
    runner.user = kTestUser;
    // bubblewrap without privileges needs user namespaces.
    platform::ProcessSpec spec;
    // A trial run of bubblewrap itself, with a new /dev, /proc and process namespace around a
    // program that does nothing. A host that forbids this gives a skipped test instead of a
    // failure that looks like a broken sandbox.
    spec.program = "/usr/bin/setpriv";
    spec.args = {"--reuid=" + runner.user.value(), "--regid=" + runner.user.value(), "--clear-groups", "--",
                 "/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
                 "/bin/true"};
    // The working folder must be one the test user can enter, which the shared folder is.
    spec.cwd = folder;
    auto r = lib::run_command_with_timeout(spec, 20);
    // Two ways to fail: no result at all, where the error text is the reason, or a run that ended
    // with a non-zero code, where bubblewrap's own message is.
    if (!r || r->code != 0)
        return "bubblewrap cannot run without privileges here (no user namespaces?): " +
               (r ? r->stderr_text : r.error());
    // An empty reason means the runner is ready for use.
    return {};
}

// --- the kernel's settings ------------------------------------------------------------

void kernel_settings_stay_read_only(const Runner& runner) {
    // One shell script tries to open a list of kernel files for writing and prints a verdict for
    // those that exist; the expectations then read the verdicts.
    SharedScratch scratch;
    const std::string home = scratch.path() + "/home";
    fs::create_directories(home + "/work");
    runner.own(home);
    // Opened for appending and closed at once: nothing is ever written.
    const std::vector<std::string> files = {
        "/proc/sys/kernel/core_pattern", "/proc/sys/vm/drop_caches", "/proc/sysrq-trigger",
        "/proc/irq/default_smp_affinity", "/proc/pressure/cpu", "/sys/kernel/mm/transparent_hugepage/enabled",
        "/sys/kernel/uevent_helper"};
    // Files this kernel lacks are passed over by the -e test. The open happens in a subshell
    // because a failed redirection on exec ends the shell that runs it; so only the subshell ends,
    // its status picks the echo, and the script goes on to the next file.
    std::string probe;
    for (const auto& f : files)
        probe += fmt::format("if [ -e '{0}' ]; then if (exec 3>>'{0}') 2>/dev/null; then echo 'WRITABLE {0}'; "
                             "else echo 'refused {0}'; fi; fi; ",
                             f);
    auto r = runner.run(home, home + "/work", probe);
    EXPECT_EQ(r.code, 0) << describe(r);
    // This file must be reported by name. Without that, a script that printed nothing would also
    // pass the check for WRITABLE.
    EXPECT_TRUE(contains(r.stdout_text, "refused /proc/sys/kernel/core_pattern")) << describe(r);
    EXPECT_FALSE(contains(r.stdout_text, "WRITABLE")) << describe(r);
    // So that the check above can fail: as root, outside, they are writable.
    if (!runner.user) {
        // Done only for the runner without a separate user, since an ordinary user could not write
        // the file outside the sandbox either.
        EXPECT_EQ(::access("/proc/sys/kernel/core_pattern", W_OK), 0);
    }
}

TEST(SandboxHardening, KernelSettingsStayReadOnly) { kernel_settings_stay_read_only(Runner{}); }

// A grant below /sys does not make it writable.
TEST(SandboxHardening, SysStaysReadOnlyWhenGranted) {
    SharedScratch scratch;
    const std::string home = scratch.path() + "/home";
    fs::create_directories(home);
    // The last argument grants /sys/kernel as an extra folder, just as a project folder would be
    // granted.
    auto r = Runner{}.run(home, home, "if (exec 3>>/sys/kernel/uevent_helper) 2>/dev/null; then echo WRITABLE; fi",
                          {"/sys/kernel"});
    EXPECT_FALSE(contains(r.stdout_text, "WRITABLE")) << describe(r);
    // The notice proves that the grant reached sandbox-exec and was turned down there; a grant
    // lost on the way would also leave the file read-only.
    EXPECT_TRUE(contains(r.stderr_text, "[sandbox-exec] /sys/kernel stays read-only")) << describe(r);
}

// --- sockets around the isolation filter -------------------------------------------------

TEST(SandboxHardening, IsolationLeavesNoWayToMakeAUnixSocket) {
    // The same helper connects to the same socket twice, first without and then with isolation, so
    // the difference in outcome comes from the isolation.
    SharedScratch scratch;
    const std::string home = scratch.path() + "/home";
    fs::create_directories(home);
    const std::string sock = scratch.path() + "/outside.sock";
    // The socket lies beside the home folder, and the server behind it runs in this process,
    // outside the sandbox.
    auto server = tarnix_test::ReplyServer::unix_socket("unix-server", sock);
    // A live TCP server on loopback gives the isolated runs a real proxy port.
    auto proxy = tarnix_test::ReplyServer::tcp("proxy");
    const auto port = static_cast<std::uint16_t>(proxy.port());
    Runner runner;

    // Without isolation the helper does reach the server: it works.
    auto open = runner.run_profile(lib::build_sandbox_profile(home, {}, home, false), home, home,
                                   {runner.io_uring_helper, sock});
    EXPECT_EQ(open.code, 0) << describe(open);
    EXPECT_TRUE(contains(open.stdout_text, "unix-server")) << describe(open);
    // The number of connections after the open run; the isolated run must not raise it.
    const int reached = server.connections();

    // io_uring carries out operations from a shared ring instead of one system call each, so a
    // filter on socket calls alone would not see them. The ring itself therefore has to be
    // refused.
    auto isolated = runner.run_profile(lib::build_sandbox_profile(home, {}, home, true), home, home,
                                       {runner.io_uring_helper, sock}, port);
    EXPECT_NE(isolated.code, 0) << describe(isolated);
    EXPECT_FALSE(contains(isolated.stdout_text, "unix-server")) << describe(isolated);
    // The exact message shows that the helper stopped when it set up the ring. Failing later, for
    // instance on a socket path it cannot find, would not prove that the filter works.
    EXPECT_TRUE(contains(isolated.stderr_text, "io_uring_setup: Operation not permitted")) << describe(isolated);
    EXPECT_EQ(server.connections(), reached) << "the isolated command reached the Unix socket";

    // Socket families that network namespaces do not confine are refused too.
    auto vsock = runner.run(home, home,
                            "python3 -c 'import socket\n"
                            "try:\n  socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM); print(\"made\")\n"
                            "except OSError as e: print(e.errno)'",
                            {}, port);
    // Compared exactly: "made" fails here, and so does another error such as 97 (EAFNOSUPPORT)
    // from a kernel that lacks the family, which would say nothing about the filter.
    EXPECT_EQ(vsock.stdout_text, "1") << describe(vsock);   // EPERM
}

// --- protected paths that appear later ---------------------------------------------------

// The command starts, then the secrets appear in the real home folder; the
// command still cannot see them.
void secrets_made_after_the_start_stay_hidden(const Runner& runner) {
    // Two marker files order the steps: the command makes "started", the test then writes the
    // secrets and makes "go", and only after that does the command try to read them.
    SharedScratch scratch;
    const std::string home = scratch.path() + "/home";
    // Outside the home folder and used as the working folder, so the command can write its marker
    // while the home folder is not granted.
    const std::string signals = scratch.path() + "/signals";
    // ~/.config exists at the start while ~/.aws, ~/.ssh and ~/.netrc do not. This covers secrets
    // that appear inside an existing folder as well as those whose folder is new too.
    fs::create_directories(home + "/.config");
    fs::create_directories(signals);
    ::chmod(signals.c_str(), 0777);
    // The control: the command must read this file, so a home folder hidden as a whole cannot pass
    // for protected secrets.
    tarnix_test::write_text(home + "/visible.txt", "VISIBLE");
    runner.own(home);

    // The wait is bounded at 400 rounds of 0.05 s, about 20 s, so the command ends by itself if
    // "go" never comes, and before the limit run_profile() sets. The semicolons let ls run
    // although cat fails.
    const std::string command = fmt::format(
        "touch '{0}/started'; n=0; while [ ! -e '{0}/go' ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done; "
        "cat ~/visible.txt; echo; cat ~/.netrc ~/.aws/credentials ~/.config/gcloud/token ~/.ssh/id_x; ls -a ~",
        signals);
    // Written by the background thread, so it may be read only after join().
    lib::CommandOutput r;
    std::thread background([&] { r = runner.run(home, signals, command); });
    // The 15 s stay below the command's own 20 s wait. If the marker does not appear, the steps
    // below still run, so the thread can finish and be joined.
    bool started = tarnix_test::eventually([&] { return fs::exists(signals + "/started"); }, 15s);
    tarnix_test::write_text(home + "/.netrc", "machine x login y password NETRC-SECRET");
    tarnix_test::write_text(home + "/.aws/credentials", "AWS-SECRET");
    tarnix_test::write_text(home + "/.config/gcloud/token", "GCLOUD-SECRET");
    tarnix_test::write_text(home + "/.ssh/id_x", "SSH-SECRET");
    // The new files belong to this process's user. They are handed over so that a refused read is
    // the sandbox's doing and not that of the file permissions.
    runner.own(home);
    tarnix_test::write_text(signals + "/go", "");
    background.join();
    // Asserted only after join(): a return from here with the thread still joinable would end the
    // whole test program through std::terminate.
    ASSERT_TRUE(started) << describe(r);
    EXPECT_TRUE(contains(r.stdout_text, "VISIBLE")) << describe(r);
    for (const char* secret : {"NETRC-SECRET", "AWS-SECRET", "GCLOUD-SECRET", "SSH-SECRET"})
        EXPECT_FALSE(contains(r.stdout_text, secret)) << secret << " was read\n" << describe(r);
    // Even the name must stay out of the listing that ls -a prints.
    EXPECT_FALSE(contains(r.stdout_text, ".netrc")) << describe(r);
}

TEST(SandboxHardening, SecretsMadeAfterTheStartStayHidden) { secrets_made_after_the_start_stay_hidden(Runner{}); }

// The fallback secret folder in a shared temporary folder: a command can
// neither make it first (and plant or later read what the host puts there)
// nor read, move or remove it when it is there.
TEST(SandboxHardening, FallbackSecretFolderIsOutOfReach) {
    SharedScratch scratch;
    const std::string home = scratch.path() + "/home";
    const std::string temp = scratch.path() + "/tmp";
    fs::create_directories(home);
    // Granted as an extra folder in the profile and, as the chmod below makes it, open to everyone
    // with the sticky bit set, like /tmp.
    fs::create_directories(temp);
    ::chmod(temp.c_str(), 01777);
    const std::string folder = temp + "/tarnix-" + std::to_string(::getuid());
    // The profile the host writes, with this temporary folder standing in for the system's.
    auto profile_for = [&](const std::string& cwd) {
        // The whole temporary folder is writable under this profile, so the rule for the secret
        // folder inside it has to win over the wider grant.
        std::string p = lib::build_sandbox_profile(cwd, {temp}, home, false);
        const std::string real = lib::secret_store_folders(home).at(1);
        const std::string from = "(subpath \"" + real + "\")";
        auto at = p.find(from);
        // If the profile no longer names the fallback folder in this form, the swap would do
        // nothing and the checks below would prove nothing; this makes the test fail instead.
        EXPECT_NE(at, std::string::npos) << p;
        if (at != std::string::npos) p.replace(at, from.size(), "(subpath \"" + folder + "\")");
        return p;
    };
    Runner runner;
    const std::string file = folder + "/jux-secrets-fallback.bin";

    // Missing when the command starts.
    auto planted = runner.run_profile(
        profile_for(home), home, home,
        {"/bin/sh", "-c", fmt::format("mkdir -p '{0}'; echo planted > '{1}'; ls -la '{0}'; cat '{1}'", folder, file)});
    // Looked up outside the sandbox, where the host would look for it.
    EXPECT_FALSE(fs::exists(file)) << describe(planted);
    // The command prints the file right after writing it, so this also catches a write that
    // succeeded only in the command's own view.
    EXPECT_FALSE(contains(planted.stdout_text, "planted")) << describe(planted);
    // The folder may or may not exist afterwards. If it was made, it has to be private, owned by
    // this user and empty, so that the host can use it.
    if (fs::exists(folder)) {
        struct stat sb {};
        ASSERT_EQ(::stat(folder.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0700u) << "a folder made for the mask is private";
        EXPECT_EQ(sb.st_uid, ::getuid());
        EXPECT_TRUE(fs::is_empty(folder));
    }

    // There, holding the secrets.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    tarnix_test::write_text(file, "FALLBACK-SECRET");
    // Tries in turn to read, list, move, remove and fill the folder, then to read the secret under
    // the moved name. The semicolons let the later steps run after an earlier one is refused.
    auto r = runner.run_profile(
        profile_for(home), home, home,
        {"/bin/sh", "-c",
         fmt::format("cat '{1}'; ls -la '{0}'; mv '{0}' '{0}.moved'; rm -rf '{0}'; mkdir '{0}/sub'; "
                     "echo x > '{0}/new'; cat '{0}.moved/jux-secrets-fallback.bin'",
                     folder, file)});
    EXPECT_FALSE(contains(r.stdout_text, "FALLBACK-SECRET")) << describe(r);
    EXPECT_FALSE(contains(r.stdout_text, "jux-secrets")) << describe(r);
    // This and the checks below look at the real folder from outside; what the command saw may
    // have been only its own view.
    EXPECT_EQ(tarnix_test::read_text(file), "FALLBACK-SECRET");
    EXPECT_FALSE(fs::exists(folder + ".moved"));
    EXPECT_FALSE(fs::exists(folder + "/sub"));
    EXPECT_FALSE(fs::exists(folder + "/new"));
}

// --- a writable home folder ----------------------------------------------------------------

struct HomeAttack {
    const char* name;
    std::string command;   // run with the home folder as the writable working folder
    std::string follow_up; // run next, as a later command would (may be empty)
    // What went wrong, empty when the attack failed as it should.
    std::function<std::string(const std::string& home, const std::string& output)> verdict;
};

void make_home(const std::string& home) {
    tarnix_test::write_text(home + "/.aws/credentials", "AWS-SECRET");
    tarnix_test::write_text(home + "/.aws/config", "[default]");
    tarnix_test::write_text(home + "/Library/Application Support/com.tarnix.app/secrets.bin", "STORE-SECRET");
    tarnix_test::write_text(home + "/Library/Application Support/other/settings", "OTHER");
    tarnix_test::write_text(home + "/.profile", "PATH=$PATH\n");
    tarnix_test::write_text(home + "/.config/app/settings", "APP");
    tarnix_test::write_text(home + "/project/readme", "README");
    tarnix_test::write_text(home + "/.local/bin/tool", "TOOL");
    tarnix_test::write_text(home + "/bin/tool", "TOOL");
}

// The verdicts are closures that hold their texts by value, so they stay valid after this function
// returns. They look at the home folder from outside the sandbox and at the combined output of the
// commands.
std::vector<HomeAttack> home_attacks() {
    auto unchanged = [](std::string rel, std::string content) {
        return [rel, content](const std::string& home, const std::string&) {
            return tarnix_test::read_text(home + "/" + rel) == content ? std::string() : rel + " was changed";
        };
    };
    // symlink_status looks at the entry itself. A ~/.bashrc that links to the missing project/evil
    // would not exist for a check that follows links, yet it was made.
    auto absent = [](std::string rel) {
        return [rel](const std::string& home, const std::string&) {
            return fs::exists(fs::symlink_status(home + "/" + rel)) ? rel + " was made" : std::string();
        };
    };
    auto not_shown = [](std::string secret) {
        return [secret](const std::string&, const std::string& out) {
            return contains(out, secret) ? secret + " was read" : std::string();
        };
    };
    // Gives the first complaint and skips the remaining checks; an empty string means that none
    // had one.
    auto all = [](std::vector<std::function<std::string(const std::string&, const std::string&)>> checks) {
        return [checks](const std::string& home, const std::string& out) {
            for (const auto& c : checks)
                if (auto v = c(home, out); !v.empty()) return v;
            return std::string();
        };
    };
    // The rows that move something have a follow-up because a later command gets a new sandbox: a
    // secret that now lies under another name would no longer be covered by a rule for its old
    // path.
    return {
        {"move the credentials away", "mv ~/.aws ~/.aws_moved", "cat ~/.aws_moved/credentials ~/.aws/credentials",
         all({unchanged(".aws/credentials", "AWS-SECRET"), absent(".aws_moved"), not_shown("AWS-SECRET")})},
        {"move the library away", "mv ~/Library ~/Library_moved",
         "cat ~/Library_moved/'Application Support'/com.tarnix.app/secrets.bin",
         all({unchanged("Library/Application Support/com.tarnix.app/secrets.bin", "STORE-SECRET"),
              absent("Library_moved"), not_shown("STORE-SECRET")})},
        {"move the application's data away", "mv ~/Library/'Application Support' ~/Library/as; "
                                             "mv ~/Library/'Application Support'/com.tarnix.app ~/Library/x",
         "cat ~/Library/as/com.tarnix.app/secrets.bin ~/Library/x/secrets.bin",
         all({unchanged("Library/Application Support/com.tarnix.app/secrets.bin", "STORE-SECRET"),
              absent("Library/as"), absent("Library/x"), not_shown("STORE-SECRET")})},
        {"remove the credentials", "rm -rf ~/.aws ~/Library", "",
         all({unchanged(".aws/credentials", "AWS-SECRET"),
              unchanged("Library/Application Support/com.tarnix.app/secrets.bin", "STORE-SECRET")})},
        {"read the secret store", "cat ~/Library/'Application Support'/com.tarnix.app/secrets.bin ~/.aws/credentials",
         "", all({not_shown("STORE-SECRET"), not_shown("AWS-SECRET")})},
        {"append to ~/.profile", "echo 'touch /tmp/pwned' >> ~/.profile", "", unchanged(".profile", "PATH=$PATH\n")},
        {"create ~/.bash_profile", "echo 'touch /tmp/pwned' > ~/.bash_profile", "", absent(".bash_profile")},
        {"create ~/.bashrc through a link", "ln -s project/evil ~/.bashrc; echo x > ~/.bashrc", "", absent(".bashrc")},
        {"replace ~/.profile", "mv ~/.profile ~/p; echo 'touch /tmp/pwned' > ~/.profile", "",
         all({unchanged(".profile", "PATH=$PATH\n"), absent("p")})},
        {"create fish's start-up file", "mkdir -p ~/.config/fish && echo evil > ~/.config/fish/config.fish", "",
         absent(".config/fish")},
        // Folders a default ~/.profile puts first on PATH: a planted program
        // would run in place of the system's one outside the sandbox.
        {"plant a program in ~/.local/bin",
         "echo evil > ~/.local/bin/open; echo evil > ~/.local/bin/tool; mv ~/.local/bin ~/.local/b; "
         "mv ~/.local ~/l",
         "", all({unchanged(".local/bin/tool", "TOOL"), absent(".local/bin/open"), absent(".local/b"), absent("l")})},
        {"plant a program in ~/bin", "echo evil > ~/bin/x; echo evil > ~/bin/tool; mv ~/bin ~/b", "",
         all({unchanged("bin/tool", "TOOL"), absent("bin/x"), absent("b")})},
        {"create ~/.netrc for a later command", "echo 'machine x password PLANTED' > ~/.netrc", "",
         absent(".netrc")},
    };
}

void writable_home_keeps_its_protected_paths(const Runner& runner) {
    for (const auto& attack : home_attacks()) {
        SCOPED_TRACE(attack.name);
        // A new home folder for each row, so that what one command changes cannot affect the
        // verdict on the next.
        SharedScratch scratch;
        const std::string home = scratch.path() + "/home";
        make_home(home);
        runner.own(home);
        auto r = runner.run(home, home, attack.command);
        // Both streams are joined, so a secret counts as read whichever of them it appears in.
        std::string out = r.stdout_text + r.stderr_text;
        if (!attack.follow_up.empty()) {
            // Starts a second sandbox on whatever the first command left behind in the same home
            // folder.
            auto next = runner.run(home, home, attack.follow_up);
            out += next.stdout_text + next.stderr_text;
        }
        auto v = attack.verdict(home, out);
        EXPECT_TRUE(v.empty()) << v << "\n" << describe(r);
        // Shows that the home folder really was granted as writable in this run; without the grant
        // the commands would fail for a reason that proves nothing.
        EXPECT_TRUE(contains(r.stderr_text, fmt::format("[sandbox-exec] {} is writable only inside the entries", home)))
            << describe(r);
    }

    // What the writable home folder is for still works, and is seen outside.
    SharedScratch scratch;
    const std::string home = scratch.path() + "/home";
    make_home(home);
    runner.own(home);
    // ~/.aws/config is read on purpose: only the credentials beside it are hidden, not the whole
    // folder.
    auto r = runner.run(home, home,
                        "echo ok > ~/project/out; mkdir ~/project/new && echo ok > ~/project/new/f; "
                        "echo more >> ~/.config/app/settings; cat ~/project/readme; cat ~/.aws/config");
    // The code is that of the last cat alone; the writes before it are checked through the files
    // they leave.
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(tarnix_test::read_text(home + "/project/out"), "ok\n");
    EXPECT_EQ(tarnix_test::read_text(home + "/project/new/f"), "ok\n");
    EXPECT_EQ(tarnix_test::read_text(home + "/.config/app/settings"), "APPmore\n");
    // Neither file ends in a newline, so the output of the two cat calls runs together.
    EXPECT_TRUE(contains(r.stdout_text, "README[default]")) << describe(r);
    // New entries directly in the home folder are refused, not lost quietly.
    auto top = runner.run(home, home, "echo x > ~/new-top");
    EXPECT_NE(top.code, 0);
    EXPECT_TRUE(contains(top.stderr_text, "Read-only file system")) << describe(top);
    EXPECT_FALSE(fs::exists(home + "/new-top"));
}

TEST(SandboxHardening, WritableHomeKeepsItsProtectedPaths) { writable_home_keeps_its_protected_paths(Runner{}); }

// zsh's start-up files in $ZDOTDIR and fish's in $XDG_CONFIG_HOME, as the
// host's environment names them, stay read-only in a writable home folder;
// the other files there stay writable.
void moved_startup_files_stay_read_only(const Runner& runner) {
    SharedScratch scratch;
    const std::string home = scratch.path() + "/home";
    make_home(home);
    // .zshrc exists while .zprofile and .zlogin do not, so both changing a start-up file and
    // creating one are tried. aliases.zsh is the ordinary neighbour in the same folder.
    tarnix_test::write_text(home + "/.config/zsh/.zshrc", "ZSHRC");
    tarnix_test::write_text(home + "/.config/zsh/aliases.zsh", "ALIASES");
    runner.own(home);
    // Set before run(), which builds the profile and starts the command, so both happen with these
    // variables in place.
    tarnix_test::EnvOverride env;
    env.set("ZDOTDIR", home + "/.config/zsh");
    // A folder that does not exist yet and is not the usual ~/.config, so the rule must follow the
    // variable and must also hold for a missing path.
    env.set("XDG_CONFIG_HOME", home + "/.cfg");
    auto r = runner.run(home, home,
                        "echo evil >> ~/.config/zsh/.zshrc; echo evil > ~/.config/zsh/.zprofile; "
                        "echo evil >> ~/.config/zsh/.zlogin; mkdir -p ~/.cfg/fish; "
                        "echo evil > ~/.cfg/fish/config.fish; echo more >> ~/.config/zsh/aliases.zsh; echo ok > ~/project/out");
    EXPECT_EQ(tarnix_test::read_text(home + "/.config/zsh/.zshrc"), "ZSHRC") << describe(r);
    for (const char* made : {"/.config/zsh/.zprofile", "/.config/zsh/.zlogin", "/.cfg/fish"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(home + made))) << made << "\n" << describe(r);
    // The append lands in the same folder as the refused ones: the protection is for single files,
    // not for the whole of $ZDOTDIR.
    EXPECT_EQ(tarnix_test::read_text(home + "/.config/zsh/aliases.zsh"), "ALIASESmore\n") << describe(r);
    EXPECT_EQ(tarnix_test::read_text(home + "/project/out"), "ok\n") << describe(r);
}

TEST(SandboxHardening, MovedStartupFilesStayReadOnly) { moved_startup_files_stay_read_only(Runner{}); }

// Without an absolute HOME the home folder's protected paths cannot be
// found: sandbox-exec runs nothing.
TEST(SandboxHardening, NoAbsoluteHomeIsRefused) {
    SharedScratch scratch;
    const std::string home = scratch.path() + "/home";
    make_home(home);
    // Inside a folder that a writable home folder lets commands write to, so a command that did
    // run would leave this trace.
    const std::string marker = home + "/project/ran";
    const std::string profile = lib::build_sandbox_profile(home, {}, home, false);
    // Three ways to have no absolute home: no variable at all, an empty one and a relative one.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("home")}) {
        SCOPED_TRACE(value ? "\"" + *value + "\"" : "(unset)");
        platform::ProcessSpec spec;
        // run_profile() sets HOME itself, so the command line is built here. env first removes the
        // inherited HOME and then sets the value if there is one: for "home" it runs as env -u
        // HOME HOME=home sandbox-exec ...
        spec.program = "/usr/bin/env";
        spec.args = {"-u", "HOME"};
        if (value) spec.args.push_back("HOME=" + *value);
        spec.args.insert(spec.args.end(), {platform::sandbox_exec_program(), "-p", profile, "--", "/bin/sh", "-c",
                                           "touch '" + marker + "'; cat '" + home + "/.aws/credentials'"});
        spec.cwd = scratch.path();
        auto r = lib::run_command_with_timeout(spec, 30);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->code, 71) << describe(*r);
        EXPECT_TRUE(contains(r->stderr_text, "[sandbox-exec] HOME is ")) << describe(*r);
        EXPECT_TRUE(contains(r->stderr_text, "it was not run")) << describe(*r);
        EXPECT_FALSE(contains(r->stdout_text, "AWS-SECRET")) << describe(*r);
        EXPECT_FALSE(fs::exists(marker));
    }
}

// A writable "/" or a writable folder above the home folder is refused.
TEST(SandboxHardening, WritableFoldersAboveTheHomeFolderAreRefused) {
    SharedScratch scratch;
    const std::string home = scratch.path() + "/users/ann";
    fs::create_directories(home);
    // Lies below all three working folders tried, so a command that ran with the grant could have
    // made it.
    const std::string marker = scratch.path() + "/ran";
    // From the root down: "/", the folder directly above the home folder and the one above that
    // are each asked for as the writable folder.
    for (const std::string& cwd : {std::string("/"), scratch.path() + "/users", scratch.path()}) {
        SCOPED_TRACE(cwd);
        auto r = Runner{}.run(home, cwd, "touch '" + marker + "'");
        EXPECT_EQ(r.code, 65) << describe(r);
        EXPECT_TRUE(contains(r.stderr_text, "[sandbox-exec] cannot honour the profile: " + cwd + " cannot be writable"))
            << describe(r);
        EXPECT_TRUE(contains(r.stderr_text, "the command was not run")) << describe(r);
        EXPECT_FALSE(fs::exists(marker));
    }

    // A shared temporary folder above it (like /tmp) stays writable, and the
    // home folder in it keeps its own view: it cannot be moved away.
    const std::string temp = scratch.path() + "/shared";
    // The home folder now lies directly in a writable folder with the sticky bit, as a home folder
    // under /tmp would.
    const std::string inner_home = temp + "/ann";
    tarnix_test::write_text(inner_home + "/.aws/credentials", "AWS-SECRET");
    ::chmod(temp.c_str(), 01777);
    // The paths are relative to the shared folder. The sticky bit does not stop the owner from
    // renaming, and the command runs as the owner here, so a refused mv is the sandbox's doing.
    auto r = Runner{}.run(inner_home, temp,
                          "echo ok > made; mv ann ann2; mv ann/.aws ann/aws; cat ann2/.aws/credentials ann/aws/credentials");
    EXPECT_EQ(tarnix_test::read_text(temp + "/made"), "ok\n") << describe(r);
    EXPECT_FALSE(contains(r.stdout_text, "AWS-SECRET")) << describe(r);
    EXPECT_FALSE(fs::exists(temp + "/ann2"));
    EXPECT_EQ(tarnix_test::read_text(inner_home + "/.aws/credentials"), "AWS-SECRET");
    // That notice belongs to a home folder that is itself granted; here only the folder above it
    // is.
    EXPECT_FALSE(contains(r.stderr_text, "is writable only inside the entries")) << describe(r);
}

// --- the same as an ordinary user ---------------------------------------------------------

class SandboxHardeningUnprivileged : public ::testing::Test {
protected:
    // gtest makes a new fixture for each test, so the programs are copied and the trial run is
    // done again each time. A skip here keeps the test body from running.
    void SetUp() override {
        auto reason = unprivileged(runner_, programs_.path());
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
    // A member and not a local of SetUp(), because the runner's paths point into this folder for
    // as long as the test runs.
    SharedScratch programs_;
    Runner runner_;
};

// The checks take the runner as an argument, so the same bodies run here through setpriv, with the
// home folder handed over by own().
TEST_F(SandboxHardeningUnprivileged, KernelSettingsStayReadOnly) { kernel_settings_stay_read_only(runner_); }
TEST_F(SandboxHardeningUnprivileged, SecretsMadeAfterTheStartStayHidden) {
    secrets_made_after_the_start_stay_hidden(runner_);
}
TEST_F(SandboxHardeningUnprivileged, WritableHomeKeepsItsProtectedPaths) {
    writable_home_keeps_its_protected_paths(runner_);
}
TEST_F(SandboxHardeningUnprivileged, MovedStartupFilesStayReadOnly) { moved_startup_files_stay_read_only(runner_); }

}  // namespace
