#pragma once
// The MCP process bridge: host commands that start an MCP server child for a
// transport id, write message lines to its standard input, kill it, and read
// a filtered set of this process's environment; and the two reader threads
// per child that turn its output lines into the events "mcp-msg-{id}",
// "mcp-err-{id}" and "mcp-close-{id}". Messages are never parsed here.
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "framework/commands.hpp"

namespace lib {

// Each output stream is read in chunks of this size.
inline constexpr std::size_t kMcpReadBufferBytes = 8192;
// The longest output line taken whole; a longer one is cut (standard error)
// or dropped (standard output), and the rest of it up to its line feed is
// skipped unread into memory.
inline constexpr std::size_t kMaxMcpLineBytes = 16 * 1024 * 1024;

// Told on standard error instead of a standard-output line over the bound.
inline constexpr std::string_view kMcpLineCutNotice = "[MCP] output line over 16 MiB cut";
// Follows the kept part of a standard-error line over the bound.
inline constexpr std::string_view kMcpCutMark = " …[cut]";

// Fills the buffer with the next bytes of a stream: how many (0 at its end),
// or the system's error text.
using ReadChunk = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

struct LineHandlers {
    // A whole line: without its line feed and one carriage return before it;
    // bytes that are not UTF-8 replaced with U+FFFD.
    std::function<void(std::string line)> line;
    // A line over the bound: its first bytes up to the bound (a character cut
    // there dropped), made valid UTF-8 the same way.
    std::function<void(std::string kept)> cut;
};

// Reads the stream line by line until its end or a read error. The last line
// needs no line feed. Memory stays within about max_line_bytes plus one
// chunk, however long a line is.
void read_lines(const ReadChunk& read, std::size_t max_line_bytes, const LineHandlers& on);

// The names and prefixes (ending in "_") whose values `get_env_vars` may
// answer, in their order.
inline constexpr std::array<std::string_view, 35> kGetEnvVarsAllowlist = {
    "HOME",         "USER",       "LANG",         "LC_",          "PATH",
    "SHELL",        "TERM",       "TMPDIR",       "XDG_",         "NODE_",
    "NPM_",         "NVM_",       "CARGO_",       "RUSTUP_",      "GOPATH",
    "GOROOT",       "JAVA_HOME",  "PYTHON",       "VIRTUAL_ENV",  "CONDA_",
    "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY", "GITHUB_TOKEN", "GITHUB_PERSONAL_TOKEN",
    "GH_TOKEN",     "TAVILY_API_KEY", "BRAVE_API_KEY", "SERP_API_KEY", "FIRECRAWL_API_KEY",
    "EXA_API_KEY",  "JINA_API_KEY", "JUX_",       "MCP_",         "CLAUDE_",
};

// Whether `get_env_vars` may answer the variable (case-sensitive).
bool env_var_allowed(std::string_view name);

// Whether an MCP child inherits this process's variable of that name: the
// session's basics (home, user, search path, shell, terminal, locale, XDG
// folders, display, session bus, temporary folder) and nothing else; what a
// server needs beyond them comes through the spawn's `env`.
bool inherited_by_mcp_child(std::string_view name);

namespace mcp_commands {
framework::Command mcp_spawn();
framework::Command mcp_write();
framework::Command mcp_kill();
framework::Command get_env_vars();
}  // namespace mcp_commands

}  // namespace lib
