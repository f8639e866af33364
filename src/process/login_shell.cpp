/*
 * Finds the search path for child processes by asking the user's login shell, or builds one from
 * known folders. resolve_login_shell_path starts the shell, hands its standard output to a
 * detached reader thread and waits for the collected text up to kLoginShellDeadline. The trimmed
 * text between two kPathMarker strings is the answer; otherwise fallback_search_path extends the
 * inherited PATH. The returned optional is empty only when the shell cannot be spawned, so a
 * time-out still gives a path.
 */
#include "process/login_shell.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process/command_runner.hpp"
#include "platform/child_process.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace lib {

namespace fs = std::filesystem;

namespace {

// What is kept of the shell's output; the markers come long before this.
constexpr std::size_t kMaxProbeOutput = 4 * 1024 * 1024;

// True when the path can be looked up; a missing path sets the error code too. The file type is
// not checked.
bool status_readable(const std::string& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// Length of the Unicode white-space character at s[i] (0 when there is none).
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // Bytes past the end read as 0, so a multi-byte sequence cut off by the end of the text
    // matches nothing.
    auto u = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned c = u(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;   // U+1680
    if (c == 0xE2 && u(i + 1) == 0x80) {
        unsigned d = u(i + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;   // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && u(i + 1) == 0x81 && u(i + 2) == 0x9F) return 3;   // U+205F
    if (c == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;   // U+3000
    return 0;
}

}  // namespace

// Skips leading white space, then walks forward character by character, noting where the last
// other character ended. For " a b " b is 1 and last_non_ws_end is 4, giving "a b"; text that is
// all white space gives an empty string.
std::string trim_unicode(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto n = white_space_at(s, b);
        if (!n) break;
        b += n;
    }
    std::size_t e = s.size();
    // Scan forward to find where the trailing run of white space begins.
    std::size_t i = b, last_non_ws_end = b;
    while (i < e) {
        auto n = white_space_at(s, i);
        if (n) {
            i += n;
        } else {
            // Steps over the lead byte and its continuation bytes, so that in valid UTF-8
            // white_space_at is asked only where a character starts.
            ++i;
            while (i < e && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            last_non_ws_end = i;
        }
    }
    return std::string(s.substr(b, last_non_ws_end - b));
}

ShellEnvironment ShellEnvironment::current() {
    return {platform::env_text("SHELL"), platform::env_text("HOME"), platform::env_text("PATH")};
}

std::string fallback_search_path(const ShellEnvironment& env) {
    std::string home = env.home.value_or("/tmp");
    std::string base = env.path.value_or("/usr/bin:/bin");
    // The parts of base, compared as exact strings: "/usr/bin:/bin" is cut at index 8 into
    // "/usr/bin" and "/bin".
    std::set<std::string> entries;
    for (std::size_t start = 0;;) {
        auto end = base.find(':', start);
        entries.insert(base.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<std::string> candidates = {
        "/usr/local/bin", "/opt/homebrew/bin", "/opt/homebrew/sbin",
        home + "/.volta/bin", home + "/.cargo/bin", home + "/.local/bin",
    };
    std::string nvm = home + "/.nvm/versions/node";
    std::error_code ec;
    fs::directory_iterator it(nvm, ec);
    if (!ec) {
        std::vector<std::string> versions;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code sec;
            if (fs::is_directory(it->path(), sec) && !sec) versions.push_back(it->path().filename().string());
        }
        std::sort(versions.begin(), versions.end());
        if (!versions.empty()) candidates.push_back(nvm + "/" + versions.back() + "/bin");
    }
    // Candidates go after base, so a program found through the inherited path keeps precedence
    // over one in an added folder.
    std::string result = base;
    for (const auto& c : candidates) {
        if (entries.contains(c) || !status_readable(c)) continue;
        result += ":" + c;
    }
    return result;
}

std::optional<std::string> resolve_login_shell_path() { return resolve_login_shell_path(ShellEnvironment::current()); }

std::optional<std::string> resolve_login_shell_path(const ShellEnvironment& env) {
    platform::ProcessSpec spec;
    spec.program = env.shell.value_or("/bin/zsh");
    // The braces end the variable's name: written as "$PATH" followed by the
    // marker, the shell would expand a variable named PATH__JUX_PATH__.
    spec.args = {"-ilc", fmt::format("echo {}${{PATH}}{}", kPathMarker, kPathMarker)};
    spec.pipe_stdout = true;
    spec.pipe_stderr = false;
    spec.discard_stderr = true;
    // The shell stays in our process group: an interactive shell in another
    // group would stop itself waiting for a terminal it does not own.
    spec.own_process_group = false;
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) return std::nullopt;

    std::string output;
    auto reader = platform::StreamReader::open(child->take_stdout());
    if (reader) {
        // Must be taken before the reader is moved into the thread; the time-out branch needs it
        // to end the read.
        auto interrupter = reader->handle();
        // Shared because the detached thread may outlive this call after a time-out and still
        // fulfils the promise.
        auto channel = std::make_shared<std::promise<std::string>>();
        auto received = channel->get_future();
        bool started = true;
        try {
            platform::spawn_detached_thread("login-shell-out", [reader = std::move(*reader), channel]() mutable {
                std::string all;
                std::array<char, 8192> buf;
                for (;;) {
                    auto n = reader.read(buf);
                    if (!n || *n == 0) break;
                    // Past the cap the bytes are dropped but reading goes on, so the shell does
                    // not block on a full pipe.
                    if (all.size() < kMaxProbeOutput) all.append(buf.data(), std::min(*n, kMaxProbeOutput - all.size()));
                }
                reader.close();
                if (!platform::is_valid_utf8(all)) all.clear();
                channel->set_value(std::move(all));
            });
        } catch (const std::system_error&) {
            started = false;
        }
        // The flag is tested first: without a thread nobody fulfils the promise, and the wait
        // would use up the whole deadline.
        if (started && received.wait_for(kLoginShellDeadline) == std::future_status::ready) {
            output = received.get();
        } else {
            std::fputs(fmt::format("[Tarnix PATH] Login shell timed out after {}s, using fallback PATH\n",
                                   kLoginShellDeadline.count())
                           .c_str(),
                       stderr);
            // Ends the shell so that the wait() below can return. The reader needs its own
            // interrupt, since a program started by the shell may still hold the pipe's write end
            // open.
            child->kill();
            interrupter.interrupt();   // the reader's answer is no longer awaited
        }
    } else {
        child->kill();
    }
    (void)child->wait();

    // Start-up files may print text around the answer. With "hello\n" before the first marker,
    // first is 6 and from is 18, as the marker has 12 characters; "/usr/bin:/bin" then puts second
    // at 31.
    auto first = output.find(kPathMarker);
    if (first != std::string::npos) {
        auto from = first + std::string_view(kPathMarker).size();
        auto second = output.find(kPathMarker, from);
        if (second != std::string::npos) {
            auto path = trim_unicode(std::string_view(output).substr(from, second - from));
            if (!path.empty()) {
                std::fputs(fmt::format("[Tarnix PATH] Resolved from login shell: {}\n", path).c_str(), stderr);
                return path;
            }
        }
    }
    auto fallback = fallback_search_path(env);
    std::fputs(fmt::format("[Tarnix PATH] Using fallback PATH: {}\n", fallback).c_str(), stderr);
    return fallback;
}

}  // namespace lib
