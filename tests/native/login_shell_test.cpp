// The login-shell search path with real (scripted) shells.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "process/login_shell.hpp"
#include "process_probe.hpp"

using namespace std::chrono_literals;
using lib::ShellEnvironment;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

namespace fs = std::filesystem;

// A shell script standing in for the user's shell; it gets "-ilc" and the probe.
std::string make_shell(const std::string& dir, const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    tarnix_test::write_text(path, "#!/bin/sh\n" + body);
    // Starting the file as a program needs the execute bit, which a freshly written text file does
    // not have.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(LoginShell, PathBetweenTheMarkers) {
    tarnix_test::ScratchDir dir;
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // The banners script exits with 9 unless it is called with -ilc, and it runs the probe under
    // its own PATH, so the expected value cannot come from the environment passed in. In the
    // second body the octal bytes are U+3000, a space outside ASCII that must be trimmed too. The
    // third holds three markers: /one lies between the first two, and /two after them is ignored.
    const std::vector<Case> cases = {
        // The real probe, run by a shell whose start-up prints banners around it.
        {"banners", "echo 'welcome'\n[ \"$1\" = -ilc ] || exit 9\nPATH=/opt/tool/bin:/usr/bin:/bin\n"
                    "export PATH\n/bin/sh -c \"$2\"\necho 'goodbye'\n",
         "/opt/tool/bin:/usr/bin:/bin"},
        {"white space trimmed", "printf '__JUX_PATH__ \\t/p:/q\\343\\200\\200\\n__JUX_PATH__\\n'\n", "/p:/q"},
        {"first pair wins", "echo '__JUX_PATH__/one__JUX_PATH__/two__JUX_PATH__'\n", "/one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellEnvironment env{make_shell(dir.path, "shell", c.body), dir.path, "/usr/bin:/bin"};
        CaptureStderr();
        auto path = lib::resolve_login_shell_path(env);
        auto err = GetCapturedStderr();
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, c.expected);
        EXPECT_EQ(err, "[Tarnix PATH] Resolved from login shell: " + c.expected + "\n");
    }
}

TEST(LoginShell, FallbackWhenTheOutputHoldsNoPath) {
    tarnix_test::ScratchDir dir;
    // In turn: nothing between the markers, blanks only, a single marker, no marker, a byte that
    // is not UTF-8 (octal 377) before the closing marker, and a shell that fails without printing.
    for (std::string body : {"echo '__JUX_PATH____JUX_PATH__'\n", "echo '__JUX_PATH__   __JUX_PATH__'\n",
                             "echo '__JUX_PATH__/only-one'\n", "echo 'no markers'\n",
                             "printf '__JUX_PATH__/a\\377__JUX_PATH__'\n", "exit 1\n"}) {
        SCOPED_TRACE(body);
        ShellEnvironment env{make_shell(dir.path, "shell", body), dir.path, "/usr/bin:/bin"};
        CaptureStderr();
        auto path = lib::resolve_login_shell_path(env);
        auto err = GetCapturedStderr();
        auto fallback = lib::fallback_search_path(env);
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, fallback);
        EXPECT_EQ(err, "[Tarnix PATH] Using fallback PATH: " + fallback + "\n");
    }
}

TEST(LoginShell, NoShellNoValue) {
    tarnix_test::ScratchDir dir;
    CaptureStderr();
    // A shell that cannot be started gives no value and no log line, unlike a shell that runs and
    // prints nothing useful, which gives the fallback.
    auto missing = lib::resolve_login_shell_path({dir.path + "/no-shell", dir.path, "/usr/bin:/bin"});
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(missing.has_value());
    // Without SHELL the shell is /bin/zsh.
    if (!fs::exists("/bin/zsh")) {
        // Where zsh is installed this call would run it and its answer would depend on the
        // machine, hence the check above.
        EXPECT_FALSE(lib::resolve_login_shell_path({std::nullopt, dir.path, "/usr/bin:/bin"}).has_value());
    }
}

TEST(LoginShell, SlowShellIsKilledAfterEightSeconds) {
    tarnix_test::ScratchDir dir;
    // exec keeps the process number, so the number the script stores beside itself (shell.pid) is
    // that of the sleep. Forty seconds lie well beyond the upper time limit checked below.
    ShellEnvironment env{make_shell(dir.path, "shell", "echo $$ > \"$0.pid\"\nexec sleep 40\n"), dir.path,
                         "/usr/bin:/bin"};
    auto start = std::chrono::steady_clock::now();
    CaptureStderr();
    auto path = lib::resolve_login_shell_path(env);
    auto err = GetCapturedStderr();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 8s);
    EXPECT_LT(took, 12s);
    auto fallback = lib::fallback_search_path(env);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, fallback);
    EXPECT_EQ(err, "[Tarnix PATH] Login shell timed out after 8s, using fallback PATH\n"
                   "[Tarnix PATH] Using fallback PATH: " + fallback + "\n");
    int pid = std::atoi(tarnix_test::read_text(dir.path + "/shell.pid").c_str());
    ASSERT_GT(pid, 0);
    // A child that was killed but not waited for would still have a state, so an empty one needs
    // both steps.
    EXPECT_TRUE(tarnix_test::process_state(pid).empty()) << "the shell was not killed and reaped";
}

TEST(LoginShell, FallbackSearchPath) {
    tarnix_test::ScratchDir home;
    const std::string h = home.path;
    fs::create_directories(h + "/.cargo/bin");
    // The expected folder is v9.0.0 although 20 is the higher number: names compare as text, and
    // "v9" sorts after "v2" and "v1". The plain file v99-not-a-folder sorts later still and must
    // be passed over.
    for (auto v : {"v18.19.0", "v20.11.1", "v9.0.0"}) fs::create_directories(h + "/.nvm/versions/node/" + v + "/bin");
    tarnix_test::write_text(h + "/.nvm/versions/node/v99-not-a-folder", "");
    const std::string nvm = h + "/.nvm/versions/node/v9.0.0/bin";
    struct Case {
        const char* name;
        ShellEnvironment env;
        std::string expected;
    };
    // An unset PATH starts from /usr/bin:/bin. A PATH that is set stays in front unchanged, even
    // its two empty entries in "::/bin", and only folders it lacks are appended.
    const std::vector<Case> cases = {
        {"PATH unset", {std::nullopt, h, std::nullopt},
         "/usr/bin:/bin:/usr/local/bin:" + h + "/.cargo/bin:" + nvm},
        {"folders already there are not repeated", {std::nullopt, h, "/usr/local/bin:" + h + "/.cargo/bin"},
         "/usr/local/bin:" + h + "/.cargo/bin:" + nvm},
        {"empty entries count as entries", {std::nullopt, h, "::/bin"},
         "::/bin:/usr/local/bin:" + h + "/.cargo/bin:" + nvm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::fallback_search_path(c.env), c.expected);
    }
    // Without an nvm folder the seventh candidate is left out.
    fs::remove_all(h + "/.nvm");
    EXPECT_EQ(lib::fallback_search_path({std::nullopt, h, "/bin"}), "/bin:/usr/local/bin:" + h + "/.cargo/bin");
}

}  // namespace
