#pragma once
// Permission checks of plugin commands: per-window grants, path scopes and
// address scopes. The table itself is data of the application (built with the
// application context); this unit holds the mechanism.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// Glob over slash-separated paths: "*" and "?" never cross "/", "**" as a
// whole component spans any number of components (zero or more in the middle
// of a pattern, one or more at its end), and no wildcard matches a component
// that begins with a dot (hidden entries are reachable only through patterns
// that spell the dot out; "." and ".." only through the literal text). No
// wildcard matches an empty component either. "[...]" is a character class
// ("[!...]" or "[^...]" negated) and a backslash makes the next character
// literal. A pattern ending in a lone backslash matches nothing. Matching is
// polynomial in the input sizes, never exponential.
bool path_glob_match(std::string_view pattern, std::string_view path);

// Address patterns of the http and opener scopes ("https://*", "http://*:*",
// "mailto:*"). The address must be well formed for its scheme: no whitespace
// or control characters; for http and https an authority with a non-empty
// host and, when given, a numeric port 1-65535. In the pattern "*" matches
// any run of characters; a pattern that names a port ("https://*:*") only
// matches an address with an explicit port. Schemes compare case-insensitively.
bool url_pattern_match(std::string_view pattern, std::string_view url);

struct CommandGrant {
    std::optional<std::uint64_t> scope_id;
    std::string window;  // window-label pattern
};

struct ScopeEntries {
    std::vector<std::string> allow;  // path or url patterns (variables unresolved)
    std::vector<std::string> deny;
};

// Variables a path pattern may start with, resolved once when the table is
// put to use: "$HOME", "$RESOURCE", "$TEMP". A variable left empty (or not an
// absolute path) resolves to nothing: allow patterns that use it are dropped.
struct PathVariables {
    std::string home;
    std::string resource;
    std::string temp;
};

struct CapabilityTable {
    // "plugin:fs|read_file" -> grants
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, ScopeEntries> scopes;
    // plugin name -> scope applying to all its commands
    std::map<std::string, ScopeEntries> plugin_scopes;
};

// Scopes resolved for one permitted call. Path patterns (those starting with
// "/") and address patterns (the others) may share the lists; each test only
// looks at its own kind.
struct ResolvedScope {
    std::vector<std::string> allow;  // variables substituted
    std::vector<std::string> deny;
    // The path must be absolute; it is normalised lexically ("//" collapsed,
    // "." dropped, trailing "/" dropped) and refused outright when it holds a
    // ".." component or a NUL byte. The file system is never consulted.
    bool allows_path(std::string_view path) const;
    bool allows_url(std::string_view url) const;
};

struct AclDecision {
    bool allowed = false;
    ResolvedScope scope;   // union of the matching grants' scopes and the plugin scope
    std::string error;     // refusal text when !allowed
};

class Acl {
public:
    Acl(CapabilityTable table, PathVariables vars);

    // Checks a command key for the calling window. A "plugin:NAME|COMMAND" key
    // passes when a grant of that key names the window (label glob, "*" any
    // run) and the denied map does not hold the key; otherwise it is refused
    // with "Command {key} not allowed by ACL". A key without the "plugin:"
    // prefix is an own command of the application and passes with an empty
    // scope.
    AclDecision check(std::string_view command_key, std::string_view window_label) const;

    // Run-time widening of the fs plugin's allow list, for the rest of the
    // run. A recursive directory grant covers the folder and everything below
    // it (hidden entries included); a non-recursive one the folder and its
    // direct entries; a file grant exactly that path. The path is normalised
    // as in ResolvedScope::allows_path. Errors name the reason.
    std::optional<std::string> allow_directory(std::string_view path, bool recursive);
    std::optional<std::string> allow_file(std::string_view path);
    // A folder (recursively) or a file, as `allow_fs_path` and the file
    // dialogs widen the list; the error names the step that failed.
    std::optional<std::string> allow_fs_path(std::string_view path, bool recursive);

    // Whether an fs path is allowed by a decision's scope or by a run-time grant.
    bool fs_path_allowed(const ResolvedScope& scope, std::string_view path) const;

private:
    enum class GrantKind { file, directory, directory_recursive };
    struct RuntimeGrant {
        std::string path;  // normalised absolute path
        GrantKind kind;
    };

    // Nothing when the pattern names a variable that has no value.
    std::optional<std::string> resolve_vars(std::string_view pattern) const;
    std::optional<std::string> add_runtime_grant(std::string_view path, GrantKind kind);

    CapabilityTable table_;
    PathVariables vars_;  // normalised; empty when unusable
    mutable std::shared_mutex mutex_;
    std::vector<RuntimeGrant> runtime_fs_grants_;
};

// Escapes glob metacharacters ("*", "?", "[", "]", "\") so a literal path can
// be used as a pattern.
std::string glob_escape(std::string_view literal);

}  // namespace framework
