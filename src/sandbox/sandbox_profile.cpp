/*
 * Turns a command request into a process description that runs under macOS sandbox-exec, and
 * afterwards explains typical refusals in the command's error output. Both command builders take
 * the home folder from sandbox_home, have build_sandbox_profile write the rules for it, and set
 * the same folder as HOME, so paths and rules agree. Nothing is started here: the description goes
 * back to the caller, which completes and runs it. No state is kept between calls, but environment
 * variables are read afresh each time.
 */
#include "sandbox/sandbox_profile.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "identity/identity.hpp"
#include "process/command_runner.hpp"
#include "secrets/secret_store.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"

namespace lib {

namespace {

std::string user_shell() { return platform::env_text("SHELL").value_or("/bin/zsh"); }

// Backslashes doubled first, then each double quote preceded by a backslash.
std::string escape(std::string_view path) {
    std::string out;
    // One pass is enough, because an added backslash is never looked at again: a"b\c becomes
    // a\"b\\c. Left unescaped, a quote in a folder name would end the string in the profile and
    // the rest would be read as rules.
    for (char c : path) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}

void add_proxy_variables(platform::ProcessSpec& spec, std::uint16_t port) {
    std::string url = fmt::format("http://127.0.0.1:{}", port);
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY"})
        spec.env.emplace_back(name, url);
    // Loopback targets bypass the proxy; the isolated profile lets them through directly.
    spec.env.emplace_back("NO_PROXY", "localhost,127.0.0.1,::1");
    spec.env.emplace_back("no_proxy", "localhost,127.0.0.1,::1");
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Lower-cases for the phrase tests: ASCII, plus the two characters whose
// lower-case forms begin with an ASCII letter (KELVIN SIGN, capital I with dot).
std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Works on UTF-8 bytes. substr is cut short at the end of the text, so the multi-byte
    // comparisons need no length check of their own.
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            // Together with the loop's own step this passes over all three bytes of the character.
            i += 2;
        } else if (s.substr(i, 2) == "\xC4\xB0") {
            // Writes an i followed by the combining dot above (two bytes), so a phrase containing
            // the bare letter can still match up to it.
            out += "i\xCC\x87";
            i += 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string without(std::string text, std::string_view phrase) {
    // The search resumes at the erased place, since the following text has moved there. The phrase
    // must not be empty: it would be found at the same spot forever.
    for (auto p = text.find(phrase); p != std::string::npos; p = text.find(phrase, p)) text.erase(p, phrase.size());
    return text;
}

// The folder a variable names, when it is an absolute path.
std::optional<std::string> absolute_folder(const char* name) {
    auto value = platform::env_text(name);
    // Unset, empty and relative values all count as no folder. Trailing slashes then go, "/a//"
    // becoming "/a", but a lone "/" stays.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    while (value->size() > 1 && value->back() == '/') value->pop_back();
    return value;
}

}  // namespace

std::string sandbox_home() { return platform::home_dir().value_or("/tmp"); }

std::vector<std::string> shell_startup_paths(const std::string& home) {
    std::vector<std::string> paths;
    for (auto entry : SHELL_STARTUP_PATHS) paths.push_back(home + "/" + std::string(entry));
    if (auto zdotdir = absolute_folder("ZDOTDIR"))
        for (auto file : ZDOTDIR_STARTUP_FILES) paths.push_back(fmt::format("{}/{}", *zdotdir, file));
    if (auto config = absolute_folder("XDG_CONFIG_HOME")) paths.push_back(*config + "/fish");
    // Keeps the first of equal paths, in order. With home /Users/a and ZDOTDIR=/Users/a/ the
    // stripped slash makes all ten zsh paths repeat earlier ones, so they are dropped here.
    std::vector<std::string> unique;
    for (auto& p : paths)
        if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
    return unique;
}

std::vector<std::string> secret_store_folders(const std::string& home) {
    // Only the first folder follows the home argument; the two fallback folders come from their
    // own functions.
    return {
        fmt::format("{}/Library/Application Support/{}", home, kIdentifier),
        fallback_secrets_folder(),
        earlier_fallback_secrets_folder(),
    };
}

// The order of the lines is part of the meaning: where several rules match an operation, the last
// one decides. Hence the general denial comes first, each broad allowance precedes its exceptions,
// and moving a section can change what is permitted.
std::string build_sandbox_profile(const std::optional<std::string>& cwd,
                                  const std::vector<std::string>& extra_writable_paths, const std::string& home,
                                  bool network_isolated) {
    std::string p;
    auto line = [&p](std::string_view text) {
        p += text;
        p += '\n';
    };
    line("(version 1)");
    line("(deny default)");
    line("");
    line(";; Process operations");
    line("(allow process*)");
    line("(allow signal)");
    line("");
    line(";; Mach IPC (required by most macOS programs)");
    line("(allow mach*)");
    line("");
    line(";; System info queries");
    line("(allow sysctl*)");
    line("");
    line(";; POSIX IPC (pipes, shared memory, semaphores)");
    line("(allow ipc-posix*)");
    line("(allow ipc-sysv*)");
    line("");
    line(";; Terminal operations");
    line("(allow pseudo-tty)");
    line("");
    if (network_isolated) {
        line(";; Network: isolated — only localhost allowed (proxy)");
        line("(deny network-outbound)");
        // The port is a wildcard because this function is not told the proxy's port.
        line("(allow network-outbound (remote ip \"localhost:*\"))");
        line("(allow network-inbound)");
        line("(allow system-socket)");
    } else {
        line(";; Network: unrestricted");
        line("(allow network*)");
    }
    line("");
    line(";; File reads: allow most, deny sensitive paths");
    line("(allow file-read*)");
    // Must follow the general read allowance to take effect.
    for (auto entry : SENSITIVE_HOME_PATHS)
        line(fmt::format("(deny file-read* (subpath \"{}\"))", escape(home + "/" + std::string(entry))));
    // The secret store is sealed with a key any local process can derive, so
    // its folders are kept from sandboxed commands too.
    for (const auto& folder : secret_store_folders(home))
        line(fmt::format("(deny file-read* (subpath \"{}\"))", escape(folder)));
    line("");
    line(";; File writes: only specific directories");
    for (auto folder : FIXED_WRITABLE_FOLDERS) line(fmt::format("(allow file-write* (subpath \"{}\"))", folder));
    // A missing or empty working folder adds no write rule at all.
    if (cwd && !cwd->empty()) line(fmt::format("(allow file-write* (subpath \"{}\"))", escape(*cwd)));
    for (const auto& extra : extra_writable_paths)
        if (!extra.empty()) line(fmt::format("(allow file-write* (subpath \"{}\"))", escape(extra)));
    line("");
    line(";; File writes: never the shell's start-up files");
    // Comes after every write allowance, so it also holds when the working folder is the home
    // folder: writing /Users/a is allowed, /Users/a/.zshrc still denied. A subpath rule covers the
    // path itself and everything below it, so one form serves files and folders.
    for (const auto& path : shell_startup_paths(home))
        line(fmt::format("(deny file-write* (subpath \"{}\"))", escape(path)));
    line("");
    line(";; File ioctl");
    line("(allow file-ioctl)");
    return p;
}

platform::ProcessSpec build_shell_command(const std::string& command, const std::optional<std::string>& cwd,
                                          const std::vector<std::string>& extra_writable_paths, bool sandboxed,
                                          bool network_isolated, std::optional<std::uint16_t> proxy_port) {
    platform::ProcessSpec spec;
    std::string shell = user_shell();
    // The plain form returns early, without HOME or proxy variables, even if a port was given.
    if (!sandboxed) {
        spec.program = shell;
        spec.args = {"-lc", command};
        return spec;
    }
    const std::string home = sandbox_home();
    std::string profile = build_sandbox_profile(cwd, extra_writable_paths, home, network_isolated);
    // The caller's prepare step compares the program with exactly this name and replaces it with
    // the platform's own path, so both places must change together.
    spec.program = "sandbox-exec";
    // The command stays a single argument, so it needs no quoting here; the shell alone parses it.
    spec.args = {"-p", std::move(profile), shell, "-lc", command};
    // The confinement is planned for the home folder the profile names.
    spec.env.emplace_back("HOME", home);
    if (proxy_port) add_proxy_variables(spec, *proxy_port);
    return spec;
}

platform::ProcessSpec build_argv_command(const std::string& program, const std::vector<std::string>& args,
                                         const std::optional<std::string>& cwd,
                                         const std::vector<std::string>& extra_writable_paths, bool sandboxed,
                                         bool network_isolated, std::optional<std::uint16_t> proxy_port) {
    platform::ProcessSpec spec;
    if (sandboxed) {
        const std::string home = sandbox_home();
        std::string profile = build_sandbox_profile(cwd, extra_writable_paths, home, network_isolated);
        spec.program = "sandbox-exec";
        // The "--" ends sandbox-exec's own options, so a program name starting with a dash is not
        // taken for one.
        spec.args = {"-p", std::move(profile), "--", program};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.env.emplace_back("HOME", home);
    } else {
        spec.program = program;
        spec.args = args;
    }
    if (proxy_port) add_proxy_variables(spec, *proxy_port);
    return spec;
}

std::string annotate_sandbox_errors(const std::string& stderr_text, const std::string& command, bool sandboxed,
                                    bool network_isolated) {
    if (!sandboxed || stderr_text.empty()) return stderr_text;
    // Only the tests use the lower-cased copy; the text returned keeps its original case.
    const std::string text = lower(stderr_text);
    std::vector<std::string_view> hints;
    // Several tests can give the same hint, which is then listed once.
    auto hint = [&hints](std::string_view h) {
        if (std::find(hints.begin(), hints.end(), h) == hints.end()) hints.push_back(h);
    };
    constexpr std::string_view kRead = "file read blocked by sandbox policy";
    constexpr std::string_view kWriteOrNetwork = "file write or network access blocked by sandbox policy";

    // The macOS sandbox says "Operation not permitted"; a read-only mount
    // (the Linux confinement) says "Read-only file system", always for a write.
    const bool eperm = contains(text, "operation not permitted");
    const bool erofs = contains(text, "read-only file system");
    if (eperm || erofs) {
        // The phrase "read-only file system" itself contains "read", so it is removed first;
        // otherwise a refused write on such a mount would look like a read. The command is
        // searched as well, because an error line often names only the file.
        const bool reads = contains(without(text, "read-only file system"), "read") || contains(command, "cat ") ||
                           contains(command, "less ") || contains(command, "head ") || contains(command, "tail ");
        // The read hint needs "operation not permitted"; a read-only mount alone gives the write
        // hint, even for a cat command.
        hint(eperm && reads ? kRead : kWriteOrNetwork);
    }
    // With the network cut off outside the namespace's loopback.
    if (contains(text, "network is unreachable")) hint(kWriteOrNetwork);
    // Without isolation a refused connection usually just means that nothing is listening, so it
    // gets no hint.
    if (network_isolated && contains(text, "connection refused")) hint(kWriteOrNetwork);
    if (contains(text, "could not resolve host")) hint("DNS resolution blocked — network isolation is active");
    if (contains(text, "sandbox-network-blocked")) hint("domain not in network whitelist");
    // Text mentioning sudo is left out, as the refusal may then be about user rights.
    if (contains(text, "permission denied") && !contains(text, "sudo"))
        hint("access denied — possibly blocked by sandbox policy");
    if (hints.empty()) return stderr_text;
    std::string joined;
    // Hints appear in the order of the tests above. "cat: x: Operation not permitted" comes back
    // as "[sandbox-blocked] file read blocked by sandbox policy", an empty line, then the original
    // text.
    for (auto h : hints) {
        if (!joined.empty()) joined += "; ";
        joined += h;
    }
    return fmt::format("[sandbox-blocked] {}\n\n{}", joined, stderr_text);
}

}  // namespace lib
