// The sandbox profile text, the shell and argument-vector invocations, and
// the sandbox hints in error output.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "env_override.hpp"
#include "sandbox/sandbox_profile.hpp"

namespace {

// The folders of the application's secrets as the profile names them: the
// application-data folder, the private folder of the fallback store and the
// folder earlier versions kept it in.
std::string secret_lines(const std::string& home) {
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR counts; unset, empty or relative values give /tmp. Trailing slashes
    // are then dropped so that the joins below have exactly one, while the size check keeps a bare
    // "/" from becoming empty.
    std::string temp = tmp && tmp[0] == '/' ? tmp : "/tmp";
    while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
    // The user id is part of both temporary folder names: with TMPDIR=/var/t/ and user id 501 the
    // second line names /var/t/tarnix-secrets-501. `home` goes in unchanged, so it must already be
    // escaped for the profile.
    return "(deny file-read* (subpath \"" + home + "/Library/Application Support/com.tarnix.app\"))\n"
           "(deny file-read* (subpath \"" + temp + "/tarnix-secrets-" + std::to_string(::getuid()) + "\"))\n"
           "(deny file-read* (subpath \"" + temp + "/tarnix-" + std::to_string(::getuid()) + "\"))\n";
}

// The part that is the same for every profile. It ends with a blank line, so the network section
// can be appended directly. Because of (deny default), whatever no later line allows is refused.
std::string head_lines() {
    return "(version 1)\n"
           "(deny default)\n"
           "\n"
           ";; Process operations\n"
           "(allow process*)\n"
           "(allow signal)\n"
           "\n"
           ";; Mach IPC (required by most macOS programs)\n"
           "(allow mach*)\n"
           "\n"
           ";; System info queries\n"
           "(allow sysctl*)\n"
           "\n"
           ";; POSIX IPC (pipes, shared memory, semaphores)\n"
           "(allow ipc-posix*)\n"
           "(allow ipc-sysv*)\n"
           "\n"
           ";; Terminal operations\n"
           "(allow pseudo-tty)\n"
           "\n";
}

// The denials have to follow the general allow, since the last matching rule decides. Some entries
// name one file in a folder, such as .aws/credentials, which leaves .aws/config readable. The
// order of the list is part of the expected text.
std::string read_lines(const std::string& home) {
    std::string s = ";; File reads: allow most, deny sensitive paths\n(allow file-read*)\n";
    for (const char* entry : {".ssh", ".gnupg", ".gpg", ".aws/credentials", ".azure", ".config/gcloud", ".env",
                              ".env.local", ".env.production", ".npmrc", ".pypirc", ".netrc", ".docker/config.json",
                              ".kube/config", ".git-credentials", ".password-store", "Library/Keychains"})
        s += "(deny file-read* (subpath \"" + home + "/" + entry + "\"))\n";
    return s + secret_lines(home);
}

// Lines for the working folder and the granted folders go straight after this block and before
// tail_lines, so it ends without a blank line.
const std::string kFixedWrites =
    ";; File writes: only specific directories\n"
    "(allow file-write* (subpath \"/tmp\"))\n"
    "(allow file-write* (subpath \"/private/tmp\"))\n"
    "(allow file-write* (subpath \"/dev\"))\n"
    "(allow file-write* (subpath \"/private/var\"))\n";

// The shell's start-up files stay read-only, whatever else is writable.
std::string tail_lines(const std::string& home) {
    // These denials come after every write permission, so they still win when the home folder
    // itself is the working folder. The leading newline makes the blank line that separates them
    // from the list of writable folders.
    std::string s = "\n;; File writes: never the shell's start-up files\n";
    for (const char* entry : {".profile", ".bash_profile", ".bash_login", ".bash_logout", ".bashrc", ".bash_aliases",
                              ".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout", ".zshenv.zwc", ".zprofile.zwc",
                              ".zshrc.zwc", ".zlogin.zwc", ".zlogout.zwc", ".config/fish", ".shrc", ".kshrc", ".cshrc",
                              ".tcshrc", ".login", ".logout", ".local/bin", "bin"})
        s += "(deny file-write* (subpath \"" + home + "/" + entry + "\"))\n";
    return s + "\n;; File ioctl\n(allow file-ioctl)\n";
}

// Without the variables that move zsh's and fish's start-up files.
struct NoMovedStartupFiles {
    // Tests that compare a whole profile create this object before building it, because the
    // builder reads both variables and would add lines for a developer's own settings.
    tarnix_test::EnvOverride env;
    NoMovedStartupFiles() {
        // nullopt removes the variable, which is a different case from setting it to an empty
        // string.
        env.set("ZDOTDIR", std::nullopt);
        env.set("XDG_CONFIG_HOME", std::nullopt);
    }
};

// The comparison covers the complete text, so a changed comment, blank line or order in the
// builder fails here too. The other tests can then use the builder's own output as their expected
// profile.
TEST(SandboxProfile, UnrestrictedNetworkWithoutExtraFolders) {
    NoMovedStartupFiles unmoved;
    std::string expected = head_lines() + ";; Network: unrestricted\n(allow network*)\n\n" + read_lines("/Users/ann") +
                           "\n" + kFixedWrites + tail_lines("/Users/ann");
    // nullopt stands for no working folder. The builder gets the plain home path, and here that
    // equals the escaped one because it has no quote or backslash.
    EXPECT_EQ(lib::build_sandbox_profile(std::nullopt, {}, "/Users/ann", false), expected);
    // An empty working folder and empty extra paths add no lines.
    EXPECT_EQ(lib::build_sandbox_profile(std::string(), {"", ""}, "/Users/ann", false), expected);
}

// Covers the isolated network section together with escaping. A backslash in the home path is
// doubled in the profile and a quote gets a backslash before it, so that neither can end the
// quoted string early.
TEST(SandboxProfile, IsolatedNetworkWithEscapedFolders) {
    NoMovedStartupFiles unmoved;
    // The expected home is written in its escaped form: the literal "a\\\\b" is a\\b in the
    // profile, while the call below passes a\b.
    std::string expected =
        head_lines() +
        ";; Network: isolated — only localhost allowed (proxy)\n"
        "(deny network-outbound)\n"
        "(allow network-outbound (remote ip \"localhost:*\"))\n"
        "(allow network-inbound)\n"
        "(allow system-socket)\n"
        "\n" +
        read_lines("/Users/a\\\\b") + "\n" + kFixedWrites +
        "(allow file-write* (subpath \"/work/say \\\"hi\\\"\"))\n"
        "(allow file-write* (subpath \"/granted/one\"))\n"
        "(allow file-write* (subpath \"relative/as/given\"))\n" +
        tail_lines("/Users/a\\\\b");
    // The working folder comes first, then the extra paths in the order given. The empty one in
    // the middle is skipped, and the relative one is written as it stands, not resolved against
    // the working folder.
    EXPECT_EQ(lib::build_sandbox_profile(std::string("/work/say \"hi\""), {"/granted/one", "", "relative/as/given"},
                                         "/Users/a\\b", true),
              expected);
}

// The fallback is for an unset variable only; one set to an empty string gives that empty string.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

using Env = std::vector<std::pair<std::string, std::string>>;

Env proxy_env(int port) {
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    return {{"HTTP_PROXY", url},  {"HTTPS_PROXY", url},
            {"http_proxy", url},  {"https_proxy", url},
            {"ALL_PROXY", url},   {"NO_PROXY", "localhost,127.0.0.1,::1"},
            {"no_proxy", "localhost,127.0.0.1,::1"}};
}

// A sandboxed command's environment: HOME first, then `rest`.
Env with_home(const std::string& home, Env rest) {
    // `rest` is a copy, so the insertion leaves the caller's list as it was.
    rest.insert(rest.begin(), {"HOME", home});
    return rest;
}

// The last three arguments are: sandboxed, network isolated, and the proxy port if one runs.
// Isolation and port are separate inputs, and the cases below combine them to show that isolation
// picks the profile while the port adds the variables.
TEST(SandboxProfile, ShellInvocation) {
    const std::string shell = env_or("SHELL", "/bin/zsh");
    const std::string home = env_or("HOME", "/tmp");

    // Not sandboxed: the shell alone, and no proxy variables even with a port.
    auto plain = lib::build_shell_command("ls | wc -l", std::string("/w"), {"/x"}, false, true, 4321);
    EXPECT_EQ(plain.program, shell);
    // The command line stays one argument, so the pipe in it is left for the shell to interpret.
    EXPECT_EQ(plain.args, (std::vector<std::string>{"-lc", "ls | wc -l"}));
    EXPECT_TRUE(plain.env.empty());

    // Sandboxed without a port: the unrestricted profile, no proxy variables.
    auto open = lib::build_shell_command("ls", std::string("/w"), {"/x"}, true, false, std::nullopt);
    EXPECT_EQ(open.program, "sandbox-exec");
    // The profile is the second argument, right after -p, which is why later checks look at
    // args[1]. This form has no "--" before the shell.
    EXPECT_EQ(open.args, (std::vector<std::string>{"-p", lib::build_sandbox_profile(std::string("/w"), {"/x"}, home, false),
                                                   shell, "-lc", "ls"}));
    EXPECT_EQ(open.env, (Env{{"HOME", home}}));

    // Sandboxed with a port: the isolated profile and the seven variables in order.
    auto isolated = lib::build_shell_command("ls", std::nullopt, {}, true, true, 4321);
    EXPECT_EQ(isolated.args[1], lib::build_sandbox_profile(std::nullopt, {}, home, true));
    EXPECT_EQ(isolated.env, with_home(home, proxy_env(4321)));

    // Isolated while no proxy runs: the isolated profile all the same, and no variables.
    auto cut_off = lib::build_shell_command("ls", std::nullopt, {}, true, true, std::nullopt);
    EXPECT_EQ(cut_off.args[1], lib::build_sandbox_profile(std::nullopt, {}, home, true));
    EXPECT_EQ(cut_off.env, (Env{{"HOME", home}}));
}

// Here the program is started without a shell, so $HOME and | must arrive as plain text, neither
// expanded nor treated as a pipe.
TEST(SandboxProfile, ArgumentVectorInvocation) {
    const std::string home = env_or("HOME", "/tmp");
    auto plain = lib::build_argv_command("grep", {"-r", "$HOME", "|"}, std::nullopt, {}, false, true, 4321);
    EXPECT_EQ(plain.program, "grep");
    EXPECT_EQ(plain.args, (std::vector<std::string>{"-r", "$HOME", "|"}));
    // Unlike the shell form, the variables come whenever a port is given.
    EXPECT_EQ(plain.env, proxy_env(4321));

    auto boxed = lib::build_argv_command("grep", {"-r", "x"}, std::string("/w"), {"/g"}, true, false, std::nullopt);
    EXPECT_EQ(boxed.program, "sandbox-exec");
    // The "--" ends sandbox-exec's own options, so that -r goes to grep.
    EXPECT_EQ(boxed.args, (std::vector<std::string>{"-p", lib::build_sandbox_profile(std::string("/w"), {"/g"}, home, false),
                                                    "--", "grep", "-r", "x"}));
    EXPECT_EQ(boxed.env, (Env{{"HOME", home}}));

    // A missing port must not loosen the profile: it still refuses outbound connections except to
    // localhost, and only the proxy variables are left out.
    auto cut_off = lib::build_argv_command("grep", {"x"}, std::nullopt, {}, true, true, std::nullopt);
    EXPECT_EQ(cut_off.args[1], lib::build_sandbox_profile(std::nullopt, {}, home, true));
    EXPECT_EQ(cut_off.env, (Env{{"HOME", home}}));

    // With both sandbox and port, HOME comes before the seven proxy variables, the same order as
    // in the shell form.
    auto proxied = lib::build_argv_command("grep", {"x"}, std::nullopt, {}, true, true, 4321);
    EXPECT_EQ(proxied.env, with_home(home, proxy_env(4321)));
}

// Without a usable HOME the profile is written for the home folder of the
// user database, the one the data folder is found with, and the sandboxed
// command is told that folder.
TEST(SandboxProfile, HomeFromTheUserDatabaseWithoutAUsableHome) {
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    // The cases below expect this folder as the replacement, so it must itself be a usable,
    // absolute path.
    ASSERT_TRUE(!home.empty() && home.front() == '/') << home;
    // The three kinds of unusable HOME: unset, empty and relative. Each must lead to the same
    // folder, both in the profile and in the command's environment.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/home")}) {
        // Names the failing value in the output; the quotes tell an empty HOME from an unset one.
        SCOPED_TRACE(value ? "\"" + *value + "\"" : "(unset)");
        tarnix_test::EnvOverride env;
        env.set("HOME", value);
        auto shell = lib::build_shell_command("ls", std::nullopt, {}, true, false, std::nullopt);
        EXPECT_EQ(shell.env, (Env{{"HOME", home}}));
        // Looks for the folder in the text itself, so this check doesn't depend on what the
        // builder returns for the same home, as the full comparison after it does.
        EXPECT_NE(shell.args[1].find("(deny file-read* (subpath \"" + home + "/.ssh\"))"), std::string::npos)
            << shell.args[1];
        EXPECT_EQ(shell.args[1], lib::build_sandbox_profile(std::nullopt, {}, home, false));
        // The argument-vector form goes through the same check, this time isolated and with a
        // port, so HOME has to be right beside the proxy variables as well.
        auto argv = lib::build_argv_command("ls", {}, std::nullopt, {}, true, true, 4321);
        EXPECT_EQ(argv.env, with_home(home, proxy_env(4321)));
        EXPECT_EQ(argv.args[1], lib::build_sandbox_profile(std::nullopt, {}, home, true));
    }
}

// zsh's start-up files in $ZDOTDIR and fish's in $XDG_CONFIG_HOME stay
// read-only as well; a relative value names nothing and adds nothing.
TEST(SandboxProfile, StartupFilesMovedByTheirVariables) {
    // Builds one expected line. It does no escaping, so the paths used here contain no quotes or
    // backslashes.
    auto deny = [](const std::string& path) { return "(deny file-write* (subpath \"" + path + "\"))\n"; };
    {
        tarnix_test::EnvOverride env;
        // The trailing slash is deliberate input: the expected lines have a single slash between
        // folder and file name.
        env.set("ZDOTDIR", "/Users/ann/.config/zsh/");
        env.set("XDG_CONFIG_HOME", "/etc/ann-config");
        std::string profile = lib::build_sandbox_profile(std::nullopt, {}, "/Users/ann", false);
        std::string moved;
        // The same ten zsh files as in the home folder, the compiled .zwc forms included, in the
        // order the builder writes them.
        for (const char* file : {".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout", ".zshenv.zwc",
                                 ".zprofile.zwc", ".zshrc.zwc", ".zlogin.zwc", ".zlogout.zwc"})
            moved += deny(std::string("/Users/ann/.config/zsh/") + file);
        // For fish the whole folder is denied, not single files, and it follows the zsh lines.
        moved += deny("/etc/ann-config/fish");
        // The search text runs from the last fixed denial, the home folder's bin, to the ioctl
        // heading. A match therefore proves that the moved lines are complete, in order and
        // directly between the two, after every write permission.
        EXPECT_NE(profile.find(deny("/Users/ann/bin") + moved + "\n;; File ioctl"), std::string::npos) << profile;
    }
    {
        // The same folder as the home folder: no line twice.
        tarnix_test::EnvOverride env;
        env.set("ZDOTDIR", std::nullopt);
        env.set("XDG_CONFIG_HOME", std::nullopt);
        // The baseline is built with both variables unset, and the two settings below must
        // reproduce it exactly.
        std::string unmoved = lib::build_sandbox_profile(std::nullopt, {}, "/Users/ann", false);
        // These are the places the fixed list already covers: .zshrc and the others in the home
        // folder, and .config/fish.
        env.set("ZDOTDIR", "/Users/ann");
        env.set("XDG_CONFIG_HOME", "/Users/ann/.config");
        EXPECT_EQ(lib::build_sandbox_profile(std::nullopt, {}, "/Users/ann", false), unmoved);
        // A relative folder and an empty one are both ignored, so the profile falls back to the
        // baseline.
        env.set("ZDOTDIR", "zsh");
        env.set("XDG_CONFIG_HOME", "");
        EXPECT_EQ(lib::build_sandbox_profile(std::nullopt, {}, "/Users/ann", false), unmoved);
    }
}

// Runs a table of error outputs through annotate_sandbox_errors. A recognised refusal gets one
// line in front with the prefix and the hint, then a blank line and the original text unchanged.
TEST(SandboxProfile, SandboxHints) {
    struct Case {
        const char* name;
        std::string stderr_text;
        std::string command;
        bool sandboxed;
        bool isolated;
        // Because empty means unchanged, the comparison at the end puts stderr_text in its place;
        // a row can't expect an empty result for non-empty input.
        std::string expected;   // empty: unchanged
    };
    const std::string read = "file read blocked by sandbox policy";
    // One text serves writes and network access, so the unreachable-network and refused-connection
    // rows expect it too.
    const std::string write = "file write or network access blocked by sandbox policy";
    const std::string prefix = "[sandbox-blocked] ";
    // Several rows guard a choice between hints. "OPERATION" shows that case is ignored. A refusal
    // counts as a read when the command is cat or the message speaks of reading, but a read-only
    // file system is a write even in a command that starts with cat. "Connection refused" gets a
    // hint only under isolation, since otherwise the server may simply be down. A denial from sudo
    // gets none. When two causes match, their hints are joined with "; " under one prefix.
    const std::vector<Case> cases = {
        {"read refused, cat", "cat: /x: OPERATION not permitted", "cat /x", true, false,
         prefix + read + "\n\ncat: /x: OPERATION not permitted"},
        {"refusal that mentions reading", "cannot read /x: Operation not permitted", "tool /x", true, false,
         prefix + read + "\n\ncannot read /x: Operation not permitted"},
        {"write refused", "touch: /x: Operation not permitted", "touch /x", true, false,
         prefix + write + "\n\ntouch: /x: Operation not permitted"},
        {"read-only file system is a write", "touch: cannot touch '/x': Read-only file system", "cat a; touch /x", true,
         false, prefix + write + "\n\ntouch: cannot touch '/x': Read-only file system"},
        {"DNS", "curl: (6) Could not resolve host: example.com", "curl example.com", true, false,
         prefix + "DNS resolution blocked — network isolation is active\n\ncurl: (6) Could not resolve host: example.com"},
        {"DNS unsandboxed", "curl: (6) Could not resolve host: example.com", "curl example.com", false, false, ""},
        {"proxy refusal with operation refused",
         "Operation not permitted\n<p>[sandbox-network-blocked] x.io is not in the network whitelist</p>", "curl x.io",
         true, true,
         prefix + write + "; domain not in network whitelist\n\nOperation not permitted\n<p>[sandbox-network-blocked] "
                          "x.io is not in the network whitelist</p>"},
        {"permission denied", "sh: /etc/x: Permission denied", "echo > /etc/x", true, false,
         prefix + "access denied — possibly blocked by sandbox policy\n\nsh: /etc/x: Permission denied"},
        {"permission denied with sudo", "sudo: /etc/sudoers: Permission denied", "sudo ls", true, false, ""},
        {"network unreachable", "connect: Network is unreachable", "nc 10.0.0.1 80", true, true,
         prefix + write + "\n\nconnect: Network is unreachable"},
        {"refused connection, isolated", "curl: (7) Connection refused", "curl localhost:3000", true, true,
         prefix + write + "\n\ncurl: (7) Connection refused"},
        {"refused connection, not isolated", "curl: (7) Connection refused", "curl localhost:3000", true, false, ""},
        {"empty", "", "cat x", true, true, ""},
        {"nothing known", "warning: something", "make", true, true, ""},
    };
    for (const auto& c : cases) {
        // Many rows share the same message text, so the name is what identifies a failing one.
        SCOPED_TRACE(c.name);
        auto out = lib::annotate_sandbox_errors(c.stderr_text, c.command, c.sandboxed, c.isolated);
        EXPECT_EQ(out, c.expected.empty() ? c.stderr_text : c.expected);
    }
}

}  // namespace
