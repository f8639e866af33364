#pragma once
// The sandbox profile of a command and the process descriptions of shell and
// argument-vector commands, with the proxy variables, and the hints that turn
// typical sandbox refusals in a command's error output into short advice.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"

namespace lib {

// Paths below the home folder that sandboxed commands may not read.
inline constexpr std::array<std::string_view, 17> SENSITIVE_HOME_PATHS = {
    ".ssh",        ".gnupg",  ".gpg",    ".aws/credentials", ".azure",
    ".config/gcloud", ".env", ".env.local", ".env.production", ".npmrc",
    ".pypirc",     ".netrc",  ".docker/config.json", ".kube/config", ".git-credentials",
    ".password-store", "Library/Keychains",
};

// Paths below the home folder that a login shell (or the shells its start-up
// files hand over to) reads and runs: never writable for sandboxed commands,
// since the host's login-shell probe runs them outside the sandbox. With
// them the folders a default ~/.profile puts first on PATH, where a planted
// program would shadow a system one in every later unsandboxed run.
inline constexpr std::array<std::string_view, 25> SHELL_STARTUP_PATHS = {
    ".profile",  ".bash_profile", ".bash_login",  ".bash_logout", ".bashrc",      ".bash_aliases",
    ".zshenv",   ".zprofile",     ".zshrc",       ".zlogin",      ".zlogout",     ".zshenv.zwc",
    ".zprofile.zwc", ".zshrc.zwc", ".zlogin.zwc", ".zlogout.zwc", ".config/fish", ".shrc",        ".kshrc",
    ".cshrc",    ".tcshrc",       ".login",       ".logout",      ".local/bin",   "bin",
};

// The start-up files zsh reads from $ZDOTDIR instead of the home folder.
inline constexpr std::array<std::string_view, 10> ZDOTDIR_STARTUP_FILES = {
    ".zshenv",     ".zprofile",     ".zshrc",     ".zlogin",     ".zlogout",
    ".zshenv.zwc", ".zprofile.zwc", ".zshrc.zwc", ".zlogin.zwc", ".zlogout.zwc",
};

// The absolute start-up paths kept read-only for this home folder: those of
// SHELL_STARTUP_PATHS, then zsh's in $ZDOTDIR and fish's in
// $XDG_CONFIG_HOME/fish when those variables name an absolute folder (a
// relative one is ignored, as the shells' own lookups would depend on the
// working folder).
std::vector<std::string> shell_startup_paths(const std::string& home);

// The home folder the profile is written for and the sandboxed command gets
// as HOME: the one the data folder is found with, "/tmp" when there is none.
std::string sandbox_home();

// Folders every sandboxed command may write to.
inline constexpr std::array<std::string_view, 4> FIXED_WRITABLE_FOLDERS = {"/tmp", "/private/tmp", "/dev",
                                                                           "/private/var"};

// The folders holding this application's own secrets (the secret store and
// its fallback copy), unreadable for sandboxed commands as well.
std::vector<std::string> secret_store_folders(const std::string& home);

// The profile text given to `sandbox-exec -p`.
std::string build_sandbox_profile(const std::optional<std::string>& cwd,
                                  const std::vector<std::string>& extra_writable_paths, const std::string& home,
                                  bool network_isolated);

// A shell command: through the user's shell with "-lc", inside the sandbox
// when `sandboxed`. The caller adds PATH, pipes and the working folder.
// `network_isolated`: the sandbox's network is cut off, except the way to the
// filtering proxy when its port is given (no port: no network at all). Proxy
// variables only for a sandboxed command with a port.
platform::ProcessSpec build_shell_command(const std::string& command, const std::optional<std::string>& cwd,
                                          const std::vector<std::string>& extra_writable_paths, bool sandboxed,
                                          bool network_isolated, std::optional<std::uint16_t> proxy_port);

// A program with its arguments, no shell; through `sandbox-exec -p PROFILE --`
// when `sandboxed`, its network as for a shell command. Proxy variables
// whenever a port is given.
platform::ProcessSpec build_argv_command(const std::string& program, const std::vector<std::string>& args,
                                         const std::optional<std::string>& cwd,
                                         const std::vector<std::string>& extra_writable_paths, bool sandboxed,
                                         bool network_isolated, std::optional<std::uint16_t> proxy_port);

// The error output to report: prefixed with "[sandbox-blocked] " and hints
// when a sandboxed command's output shows a typical refusal; otherwise as is.
// `network_isolated` tells whether a refused connection may be the
// isolation's doing.
std::string annotate_sandbox_errors(const std::string& stderr_text, const std::string& command, bool sandboxed,
                                    bool network_isolated = false);

}  // namespace lib
