#pragma once
// The search path every child process started on the user's behalf gets: the
// PATH the user's interactive login shell reports, or a fallback built from
// this process's PATH and well-known tool folders. Computed once per run.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lib {

// The environment values the resolution reads.
struct ShellEnvironment {
    std::optional<std::string> shell;   // SHELL
    std::optional<std::string> home;    // HOME
    std::optional<std::string> path;    // PATH

    static ShellEnvironment current();
};

// The marker written before and after the path by the probe command.
inline constexpr const char* kPathMarker = "__JUX_PATH__";
// How long the login shell may take.
inline constexpr std::chrono::seconds kLoginShellDeadline{8};

// Starts the login shell and reads its PATH, else builds the fallback.
// Nothing when the shell cannot be started at all. Diagnostics go to stderr.
std::optional<std::string> resolve_login_shell_path();
std::optional<std::string> resolve_login_shell_path(const ShellEnvironment& env);

// The text without Unicode white space (the White_Space property) at either end.
std::string trim_unicode(std::string_view s);

// The fallback: `env.path` (or "/usr/bin:/bin"), then each well-known folder
// that exists and is not on it yet.
std::string fallback_search_path(const ShellEnvironment& env);

// `LOGIN_SHELL_PATH`: a once-only cell; the first caller runs the resolution,
// concurrent first callers wait for it, every later caller gets the value.
class LoginShellPathCell {
public:
    const std::optional<std::string>& get() {
        std::call_once(once_, [this] { value_ = resolve_login_shell_path(); });
        return value_;
    }

private:
    std::once_flag once_;
    std::optional<std::string> value_;
};

inline LoginShellPathCell LOGIN_SHELL_PATH;

}  // namespace lib
