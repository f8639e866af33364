/*
 * Decides whether a window may call a plugin command and which paths or addresses that call may
 * touch. Acl::check looks up the command key, keeps the grants whose window pattern fits, and
 * merges their patterns, with variables substituted, into a ResolvedScope. The caller then tests
 * concrete values against that scope: paths are normalised and matched component by component,
 * addresses are parsed and matched with a simpler "*" matcher. Grants added at run time form a
 * separate list behind a shared mutex, and fs_path_allowed consults it after the scope. The
 * capability table and the variables are set in the constructor and only read afterwards, so check
 * takes no lock.
 */
#include "framework/acl.hpp"

#include "framework/commands.hpp"

#include <algorithm>
#include <expected>
#include <mutex>
#include <utility>

#include <fmt/core.h>

namespace framework {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Keeps empty parts: "/a/b" gives "", "a", "b", and an empty text gives one empty part. Pattern
// and path are split alike, so the leading "" of an absolute pattern pairs with the leading "" of
// an absolute path.
std::vector<std::string_view> split_slash(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// ---------------------------------------------------------------------------
// Path globs
// ---------------------------------------------------------------------------

enum class TokenKind { literal, any, star, klass };

// Both ends are included. A reversed range such as "z-a" holds no character.
struct CharRange {
    unsigned char lo;
    unsigned char hi;
};

// Which fields count depends on `kind`; the defaults make a fresh token a literal, so the parser
// only has to fill in `ch` for ordinary characters.
struct Token {
    TokenKind kind = TokenKind::literal;
    unsigned char ch = 0;            // literal
    bool negated = false;            // klass
    std::vector<CharRange> ranges;   // klass
};

// Compares one byte, not one code point, so a "?" covers a single byte of a multi-byte UTF-8
// character. A star has no fixed width and yields false here; component_matches must deal with it
// before calling.
bool token_matches(const Token& token, unsigned char c) {
    switch (token.kind) {
    case TokenKind::literal:
        return token.ch == c;
    case TokenKind::any:
        return true;
    case TokenKind::klass: {
        const bool in = std::any_of(token.ranges.begin(), token.ranges.end(),
                                    [c](const CharRange& r) { return r.lo <= c && c <= r.hi; });
        return in != token.negated;
    }
    case TokenKind::star:
        break;
    }
    return false;
}

// One pattern component: either "**" or a sequence of tokens.
struct Component {
    bool globstar = false;
    bool has_wildcard = false;
    std::vector<Token> tokens;
};

// Reads one (possibly escaped) character of a class at `i`.
unsigned char class_char(std::string_view seg, std::size_t& i) {
    // The caller guarantees that i is inside seg. An escape moves i by two and returns the second
    // byte, which lets "\]" or "\-" stand for themselves in a class.
    if (seg[i] == '\\' && i + 1 < seg.size()) {
        i += 2;
        return static_cast<unsigned char>(seg[i - 1]);
    }
    return static_cast<unsigned char>(seg[i++]);
}

// Parses "[...]" starting at `open`; nothing when unterminated (the "[" is
// then an ordinary character).
std::optional<std::pair<Token, std::size_t>> parse_class(std::string_view seg, std::size_t open) {
    Token token;
    token.kind = TokenKind::klass;
    std::size_t i = open + 1;
    if (i < seg.size() && (seg[i] == '!' || seg[i] == '^')) {
        token.negated = true;
        ++i;
    }
    // A "]" in first place is a member, not the end: "[]a]" holds "]" and "a". It also means that
    // a class has at least one range when it closes.
    bool first = true;
    while (i < seg.size() && (seg[i] != ']' || first)) {
        first = false;
        const unsigned char lo = class_char(seg, i);
        unsigned char hi = lo;
        // A "-" makes a range only when something other than "]" follows it. "[a-c]" becomes the
        // range a to c, while "[a-]" becomes the two single characters "a" and "-".
        if (i + 1 < seg.size() && seg[i] == '-' && seg[i + 1] != ']') {
            ++i;
            hi = class_char(seg, i);
        }
        token.ranges.push_back({lo, hi});
    }
    if (i >= seg.size()) return std::nullopt;
    // The second value is the index just past "]", where the component parser goes on.
    return std::pair{std::move(token), i + 1};
}

std::optional<Component> parse_component(std::string_view seg) {
    Component comp;
    // Only a component that is exactly "**" spans folders. In "a**" the stars are ordinary and
    // stay within one component.
    if (seg == "**") {
        comp.globstar = true;
        comp.has_wildcard = true;
        return comp;
    }
    std::size_t i = 0;
    while (i < seg.size()) {
        const char c = seg[i];
        Token token;
        if (c == '\\') {
            if (i + 1 == seg.size()) return std::nullopt;  // dangling escape
            // An escaped character becomes a plain literal token and leaves has_wildcard alone, so
            // "\*" names a file called "*".
            token.ch = static_cast<unsigned char>(seg[i + 1]);
            i += 2;
        } else if (c == '*') {
            ++i;
            comp.has_wildcard = true;
            // A run of stars means the same as one, so the repeats are dropped: "a**b" gets the
            // three tokens a, star, b.
            if (!comp.tokens.empty() && comp.tokens.back().kind == TokenKind::star) continue;
            token.kind = TokenKind::star;
        } else if (c == '?') {
            ++i;
            comp.has_wildcard = true;
            token.kind = TokenKind::any;
        } else if (c == '[') {
            if (auto parsed = parse_class(seg, i)) {
                token = std::move(parsed->first);
                i = parsed->second;
                comp.has_wildcard = true;
            } else {
                token.ch = '[';
                ++i;
            }
        } else {
            token.ch = static_cast<unsigned char>(c);
            ++i;
        }
        comp.tokens.push_back(std::move(token));
    }
    return comp;
}

// Whether a wildcard may stand for (part of) this path component at all.
bool wildcard_may_match(std::string_view name) {
    return !name.empty() && name.front() != '.';
}

// Matches one path component against one non-"**" pattern component. Greedy
// with a single resume point for the last "*": O(tokens * length).
bool component_matches(const Component& comp, std::string_view name) {
    const auto& tokens = comp.tokens;
    // An empty name fits only an empty component, which is how the leading slashes of pattern and
    // path pair up. A lone "*" has a token and therefore fails.
    if (name.empty()) return tokens.empty();
    if (name == "." || name == "..") {
        if (comp.has_wildcard) return false;
    } else if (name.front() == '.') {
        // The leading dot must be spelled out by the pattern.
        if (tokens.empty() || tokens.front().kind != TokenKind::literal || tokens.front().ch != '.')
            return false;
    }
    std::size_t ti = 0;
    std::size_t ni = 0;
    // Position of the latest star, and below it the index in name where the text after that star
    // is currently tried. An earlier star need not be revisited, since the latest one can absorb
    // whatever it could have gained.
    std::optional<std::size_t> star_ti;
    std::size_t star_ni = 0;
    while (ni < name.size()) {
        if (ti < tokens.size() && tokens[ti].kind == TokenKind::star) {
            // The star first stands for nothing; it grows only when a later token fails.
            star_ti = ti++;
            star_ni = ni;
            continue;
        }
        if (ti < tokens.size() && token_matches(tokens[ti], static_cast<unsigned char>(name[ni]))) {
            ++ti;
            ++ni;
            continue;
        }
        if (!star_ti) return false;
        // Let the star take one more character and retry the tokens behind it. For "*.c" against
        // "a.b.c" the retries start at index 1, 2 and 3; the last succeeds with the star standing
        // for "a.b".
        ti = *star_ti + 1;
        ni = ++star_ni;
    }
    while (ti < tokens.size() && tokens[ti].kind == TokenKind::star) ++ti;
    // The name is used up, so tokens left over other than stars mean that it was too short.
    return ti == tokens.size();
}

// ---------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------

char ascii_lower(char c) {
    // These three helpers handle ASCII only and ignore the locale, so scheme and port checks give
    // the same result on every system.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "*" matches any run of characters; everything else is literal.
bool star_match(std::string_view pattern, std::string_view text) {
    // Works like the loop in component_matches, but on raw characters: "*" also crosses "/", dots
    // get no special treatment and there is no escape. Text from glob_escape therefore does not
    // belong in these patterns.
    std::size_t pi = 0;
    std::size_t ti = 0;
    std::optional<std::size_t> star_pi;
    std::size_t star_ti = 0;
    while (ti < text.size()) {
        if (pi < pattern.size() && pattern[pi] == '*') {
            star_pi = pi++;
            star_ti = ti;
            continue;
        }
        if (pi < pattern.size() && pattern[pi] == text[ti]) {
            ++pi;
            ++ti;
            continue;
        }
        if (!star_pi) return false;
        pi = *star_pi + 1;
        ti = ++star_ti;
    }
    while (pi < pattern.size() && pattern[pi] == '*') ++pi;
    return pi == pattern.size();
}

// Splits "scheme:rest"; the scheme is returned in lower case.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    // The first character must be a letter. Patterns pass through here too, so one such as
    // "*://host" has no valid scheme and matches nothing.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(ascii_lower(c));
    }
    return std::pair{std::move(scheme), text.substr(colon + 1)};
}

// The views point into the text given to parse_url, which must outlive this object. Only the
// scheme is a copy, since it is lowered. Without "//" after the scheme, `hierarchical` stays false
// and just `scheme` and `opaque` are filled.
struct ParsedUrl {
    std::string scheme;
    bool hierarchical = false;
    std::string_view host;                // with brackets for IPv6 literals
    std::optional<std::string_view> port;
    std::string_view rest;                // path, query and fragment
    std::string_view opaque;              // everything after "scheme:"
};

bool valid_port(std::string_view port) {
    // Five digits at most keep the value at or below 99999, so the sum below cannot overflow.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool valid_reg_name(std::string_view host) {
    constexpr std::string_view kForbidden = "<>\"`{}|\\^[]@:/?#";
    return !host.empty() && host.find_first_of(kForbidden) == std::string_view::npos;
}

// Looks at the characters only and does not count groups or check their length.
bool valid_ip_literal(std::string_view inside) {
    if (inside.empty()) return false;
    return std::all_of(inside.begin(), inside.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
}

// Cuts an address into views without decoding or rewriting it, and returns nothing as soon as a
// part is malformed. The order matters: the authority is cut off first, then user information is
// dropped, and only then are host and port separated.
std::optional<ParsedUrl> parse_url(std::string_view url) {
    for (char c : url) {
        // Where char is signed, bytes above 0x7f would be negative and count as control characters
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return std::nullopt;
    }
    auto split = split_scheme(url);
    if (!split) return std::nullopt;
    ParsedUrl parsed;
    parsed.scheme = std::move(split->first);
    parsed.opaque = split->second;
    const bool web = parsed.scheme == "http" || parsed.scheme == "https";

    if (!parsed.opaque.starts_with("//")) {
        // http and https need "//"; other schemes may go without, as "mailto:a" does, but
        // something must follow the colon.
        if (web || parsed.opaque.empty()) return std::nullopt;
        return parsed;
    }
    // Browsers read "\" as "/" in web addresses; such an address would be
    // understood differently by different parsers, so it is not well formed.
    if (web && url.find('\\') != std::string_view::npos) return std::nullopt;
    parsed.hierarchical = true;
    const std::string_view after = parsed.opaque.substr(2);
    const std::size_t end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, end);
    parsed.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view port_text;
    bool has_port = false;
    // An IPv6 literal contains colons, so its end has to be found by the bracket before a port can
    // be looked for.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !valid_ip_literal(authority.substr(1, close - 1)))
            return std::nullopt;
        parsed.host = authority.substr(0, close + 1);
        const std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            // Only a port may follow the closing bracket; "[::1]x" is refused.
            if (tail.front() != ':') return std::nullopt;
            has_port = true;
            port_text = tail.substr(1);
        }
    } else {
        // Cutting at the first colon leaves any second one in the port text, where valid_port
        // rejects it.
        const std::size_t colon = authority.find(':');
        parsed.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (!valid_reg_name(parsed.host)) return std::nullopt;
    }
    if (has_port) {
        if (!valid_port(port_text)) return std::nullopt;
        parsed.port = port_text;
    }
    if (parsed.host.empty()) return std::nullopt;
    return parsed;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

std::expected<std::string, std::string> normalize_path(std::string_view path) {
    // Returns the one spelling that scopes and run-time grants compare: "//a/./b/" becomes "/a/b".
    // Nothing is looked up on disk, so links stay unresolved.
    if (path.empty()) return std::unexpected(std::string("path is empty"));
    if (auto reason = unusable_path_reason(path)) return std::unexpected(std::move(*reason));
    if (path.front() != '/') return std::unexpected(std::string("path is not absolute"));
    std::string out;
    out.reserve(path.size());
    for (std::string_view part : split_slash(path)) {
        if (part.empty() || part == ".") continue;
        // Folding ".." by text could name another place than the file system would reach when the
        // folder before it is a link, so it is an error.
        if (part == "..") return std::unexpected(std::string("path contains a \"..\" component"));
        out.push_back('/');
        out.append(part);
    }
    // A path made only of slashes and dots, such as "/./", leaves nothing behind and means the
    // root.
    if (out.empty()) out = "/";
    return out;
}

bool is_path_pattern(std::string_view pattern) {
    return pattern.starts_with('/');
}

// Variable values are used as literal folders: normalised, and unusable when
// they are not absolute paths.
std::string normalize_variable(std::string_view value) {
    auto normalized = normalize_path(value);
    return normalized ? *normalized : std::string{};
}

void append_unique(std::vector<std::string>& list, std::string value) {
    // Several grants may share a scope, or repeat the plugin's patterns. The first occurrence
    // keeps its place.
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

bool path_glob_match(std::string_view pattern, std::string_view path) {
    std::vector<Component> comps;
    for (std::string_view part : split_slash(pattern)) {
        auto comp = parse_component(part);
        // One component with a dangling escape makes the whole pattern match nothing.
        if (!comp) return false;
        comps.push_back(std::move(*comp));
    }
    const std::size_t m = comps.size();

    // Set simulation over pattern positions: active[i] means "the next path
    // component is matched against pattern component i"; m is the end.
    std::vector<char> active(m + 1, 0);
    std::vector<char> next(m + 1, 0);
    // A "**" that is not the last component may match zero components.
    const auto close = [&](std::vector<char>& set) {
        for (std::size_t i = 0; i + 1 < m; ++i) {
            if (set[i] && comps[i].globstar) set[i + 1] = 1;
        }
    };
    active[0] = 1;
    close(active);
    for (std::string_view name : split_slash(path)) {
        // After the swap this buffer still holds older positions, which would otherwise leak into
        // this step.
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t i = 0; i < m; ++i) {
            if (!active[i]) continue;
            if (comps[i].globstar) {
                if (wildcard_may_match(name)) {
                    // "**" may take this name and stay for further ones, or take it as its last.
                    next[i] = 1;
                    next[i + 1] = 1;
                    any = true;
                }
            } else if (component_matches(comps[i], name)) {
                next[i + 1] = 1;
                any = true;
            }
        }
        if (!any) return false;
        close(next);
        active.swap(next);
    }
    // Position m counts only if it was reached by the very last name; the loop does not carry it
    // further.
    return active[m] != 0;
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
    const auto pat = split_scheme(pattern);
    if (!pat) return false;
    const auto parsed = parse_url(url);
    if (!parsed || parsed->scheme != pat->first) return false;

    const std::string_view pat_rest = pat->second;
    // Without "//" the pattern is compared with everything after the scheme's colon.
    if (!pat_rest.starts_with("//")) return star_match(pat_rest, parsed->opaque);
    if (!parsed->hierarchical) return false;

    const std::string_view after = pat_rest.substr(2);
    const std::size_t end = after.find_first_of("/?#");
    const std::string_view pat_authority = after.substr(0, end);
    const std::string_view pat_path =
        end == std::string_view::npos ? std::string_view{} : after.substr(end);

    // The pattern's port is what follows its last ":" outside "[...]".
    const std::size_t bracket = pat_authority.rfind(']');
    const std::size_t colon = pat_authority.rfind(':');
    const bool pat_has_port =
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    if (pat_has_port) {
        if (!parsed->port) return false;
        if (!star_match(pat_authority.substr(0, colon), parsed->host) ||
            !star_match(pat_authority.substr(colon + 1), *parsed->port))
            return false;
    } else {
        std::string host_port(parsed->host);
        if (parsed->port) {
            host_port.push_back(':');
            host_port.append(*parsed->port);
        }
        if (!star_match(pat_authority, host_port)) return false;
    }
    if (!pat_path.empty()) return star_match(pat_path, parsed->rest);
    // A pattern without a path: its trailing "*" runs on over the rest of the
    // address; otherwise only the bare authority (or "/") matches.
    if (pat_authority.ends_with('*')) return true;
    return parsed->rest.empty() || parsed->rest == "/";
}

std::string glob_escape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size());
    for (char c : literal) {
        // parse_component turns each escaped character back into a literal token: "/a[1]" becomes
        // "/a\[1\]" and matches just that name. Slashes stay bare because they separate
        // components.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool ResolvedScope::allows_path(std::string_view path) const {
    // Patterns see only the normalised form. An empty allow list permits nothing, and one matching
    // deny pattern outweighs all allow patterns.
    const auto normalized = normalize_path(path);
    if (!normalized) return false;
    const auto matches = [&](const std::string& pattern) {
        return is_path_pattern(pattern) && path_glob_match(pattern, *normalized);
    };
    return std::any_of(allow.begin(), allow.end(), matches) &&
           std::none_of(deny.begin(), deny.end(), matches);
}

bool ResolvedScope::allows_url(std::string_view url) const {
    // A malformed address matches no pattern and is thus refused by the allow test.
    const auto matches = [&](const std::string& pattern) {
        return !is_path_pattern(pattern) && url_pattern_match(pattern, url);
    };
    return std::any_of(allow.begin(), allow.end(), matches) &&
           std::none_of(deny.begin(), deny.end(), matches);
}

Acl::Acl(CapabilityTable table, PathVariables vars)
    : table_(std::move(table)),
      vars_{normalize_variable(vars.home), normalize_variable(vars.resource),
            normalize_variable(vars.temp)} {}

std::optional<std::string> Acl::resolve_vars(std::string_view pattern) const {
    const std::pair<std::string_view, const std::string*> variables[] = {
        {"$HOME", &vars_.home}, {"$RESOURCE", &vars_.resource}, {"$TEMP", &vars_.temp}};
    for (const auto& [name, value] : variables) {
        if (!pattern.starts_with(name)) continue;
        const std::string_view tail = pattern.substr(name.size());
        if (!tail.empty() && tail.front() != '/') continue;  // "$HOMEX" is no variable
        // Returning nothing lets check tell an unusable variable from a pattern that has none.
        if (value->empty()) return std::nullopt;
        // A root folder would otherwise turn "$X/**" into "//**".
        const std::string base = *value == "/" ? std::string{} : glob_escape(*value);
        // For a bare variable that names the root, both halves are empty, and an empty pattern
        // would not be a path.
        if (tail.empty() && base.empty()) return std::string("/");
        return base + std::string(tail);
    }
    // An unknown "$NAME/x" also ends here. It does not start with "/", and "$" cannot begin a
    // scheme, so it matches nothing.
    return std::string(pattern);
}

AclDecision Acl::check(std::string_view command_key, std::string_view window_label) const {
    AclDecision decision;
    if (!command_key.starts_with(kPluginPrefix)) {
        decision.allowed = true;
        return decision;
    }
    const auto refuse = [&] {
        decision.allowed = false;
        decision.scope = {};
        decision.error = fmt::format("Command {} not allowed by ACL", command_key);
        return decision;
    };
    const std::string_view rest = command_key.substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    // Both the plugin name before "|" and the command after it must be present.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return refuse();
    const std::string key(command_key);
    // The denied map is tested by key alone; the window patterns stored in it are not read.
    if (table_.denied.contains(key)) return refuse();
    const auto grants = table_.allowed.find(key);
    if (grants == table_.allowed.end()) return refuse();

    bool matched = false;
    // Only remembered here and applied at the end, because later grants can still add allow
    // patterns.
    bool deny_unresolved = false;
    const auto add_entries = [&](const ScopeEntries& entries) {
        for (const auto& pattern : entries.allow) {
            if (auto resolved = resolve_vars(pattern)) append_unique(decision.scope.allow, std::move(*resolved));
        }
        for (const auto& pattern : entries.deny) {
            if (auto resolved = resolve_vars(pattern)) {
                append_unique(decision.scope.deny, std::move(*resolved));
            } else {
                deny_unresolved = true;
            }
        }
    };
    // There is no early exit: the scopes of all grants that fit the window are united.
    for (const auto& grant : grants->second) {
        if (!star_match(grant.window, window_label)) continue;
        matched = true;
        // A grant without a scope still permits the command; it just adds no patterns.
        if (!grant.scope_id) continue;
        if (const auto scope = table_.scopes.find(*grant.scope_id); scope != table_.scopes.end()) {
            add_entries(scope->second);
        }
    }
    if (!matched) return refuse();
    // Reached only after a grant has matched, so a plugin scope widens or narrows a permitted call
    // but cannot permit one by itself.
    if (const auto plugin = table_.plugin_scopes.find(std::string(rest.substr(0, bar)));
        plugin != table_.plugin_scopes.end()) {
        add_entries(plugin->second);
    }
    // A deny pattern that cannot be resolved could cover anything: nothing
    // in the scope is allowed then.
    if (deny_unresolved) decision.scope.allow.clear();
    decision.allowed = true;
    return decision;
}

std::optional<std::string> Acl::add_runtime_grant(std::string_view path, GrantKind kind) {
    auto normalized = normalize_path(path);
    if (!normalized) return std::move(normalized.error());
    std::unique_lock lock(mutex_);
    // The same path may be stored once per kind. Search and insertion share one exclusive lock, so
    // two threads cannot both add the same grant.
    const auto same = [&](const RuntimeGrant& g) { return g.path == *normalized && g.kind == kind; };
    if (std::none_of(runtime_fs_grants_.begin(), runtime_fs_grants_.end(), same)) {
        runtime_fs_grants_.push_back({std::move(*normalized), kind});
    }
    return std::nullopt;
}

std::optional<std::string> Acl::allow_directory(std::string_view path, bool recursive) {
    return add_runtime_grant(path, recursive ? GrantKind::directory_recursive : GrantKind::directory);
}

std::optional<std::string> Acl::allow_file(std::string_view path) {
    return add_runtime_grant(path, GrantKind::file);
}

std::optional<std::string> Acl::allow_fs_path(std::string_view path, bool recursive) {
    // False means a single file here, not a folder without its subfolders; that form is available
    // only through allow_directory.
    if (recursive) {
        if (auto err = allow_directory(path, true)) return fmt::format("allow_directory({}) failed: {}", path, *err);
    } else {
        if (auto err = allow_file(path)) return fmt::format("allow_file({}) failed: {}", path, *err);
    }
    return std::nullopt;
}

bool Acl::fs_path_allowed(const ResolvedScope& scope, std::string_view path) const {
    // Either source is enough. The scope belongs to the caller and needs no lock, so the mutex is
    // taken only when it does not allow the path.
    if (scope.allows_path(path)) return true;
    const auto normalized = normalize_path(path);
    if (!normalized) return false;
    const std::string& p = *normalized;
    std::shared_lock lock(mutex_);
    return std::any_of(runtime_fs_grants_.begin(), runtime_fs_grants_.end(), [&](const RuntimeGrant& g) {
        if (p == g.path) return true;
        if (g.kind == GrantKind::file) return false;
        // The closing slash keeps a grant for "/data" from covering "/database". The root already
        // ends in one and would otherwise become "//".
        const std::string prefix = g.path == "/" ? std::string("/") : g.path + "/";
        if (!p.starts_with(prefix)) return false;
        if (g.kind == GrantKind::directory_recursive) return true;
        // For a plain folder grant no further slash may follow the prefix: with "/data", "/data/x"
        // passes and "/data/x/y" does not.
        return p.find('/', prefix.size()) == std::string::npos;
    });
}

}  // namespace framework
