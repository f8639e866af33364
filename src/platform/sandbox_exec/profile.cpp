/*
 * Turns the text of a profile into a Policy, or into a message naming what cannot be honoured.
 * Reader cuts the text into nested Expr values that each keep their own source text, and
 * parse_profile then walks the top-level forms once, in order, filling the policy and a few flags.
 * Order counts because a later rule wins over an earlier one, so file rules that would undo a
 * denial by their position are refused, not reordered. A form that no branch recognises ends the
 * parse with an error. Checks that need the whole profile run after the loop.
 */
#include "platform/sandbox_exec/profile.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace sandbox_exec {

namespace {

// One parsed expression: an atom, a string, or a list.
struct Expr {
    enum Kind { atom, string, list } kind = atom;
    std::string text;            // atom or string
    std::vector<Expr> items;     // list
    std::string source;          // the form as written, for messages

    // Quoted text does not match: ("subpath" "/a") starts with a string, so it is not taken for a
    // subpath filter.
    bool is_atom(std::string_view t) const { return kind == atom && text == t; }
};

// Recursive descent in which pos_ only moves forward. The reader holds a view, so the text must
// outlive it, but the expressions it returns own their strings and may be kept after it is gone.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    // Every top-level form; each must be a list.
    std::expected<std::vector<Expr>, std::string> forms() {
        // Text holding only spaces and comments gives an empty list here, not an error;
        // parse_profile refuses that case itself.
        std::vector<Expr> out;
        for (;;) {
            skip_space();
            if (pos_ >= s_.size()) return out;
            if (s_[pos_] == ')') return std::unexpected(fmt::format("unbalanced \")\" at offset {}", pos_));
            if (s_[pos_] != '(') return std::unexpected(fmt::format("expected \"(\" at offset {}", pos_));
            auto e = expr(0);
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
        }
    }

private:
    // Bounds the recursion, so deeply nested text ends in an error instead of exhausting the
    // stack. A top-level form has depth 0 and its items depth 1, so whatever stands inside nine
    // nested lists has depth 9 and is refused.
    static constexpr int kMaxDepth = 8;

    void skip_space() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == ';') {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else {
                return;
            }
        }
    }

    // Reads one expression and leaves pos_ just past it. For (deny default) at offset 0 the result
    // is a list of two atoms, pos_ ends at 14 and source holds all 14 characters.
    std::expected<Expr, std::string> expr(int depth) {
        if (depth > kMaxDepth) return std::unexpected(std::string("expressions nested too deeply"));
        skip_space();
        if (pos_ >= s_.size()) return std::unexpected(std::string("unexpected end of the profile"));
        // Taken after the spaces and comments are skipped, so that source begins with the form
        // itself.
        std::size_t start = pos_;
        char c = s_[pos_];
        Expr e;
        if (c == '(') {
            ++pos_;
            e.kind = Expr::list;
            for (;;) {
                skip_space();
                if (pos_ >= s_.size()) return std::unexpected(std::string("unbalanced \"(\": the profile ends inside a form"));
                if (s_[pos_] == ')') {
                    ++pos_;
                    break;
                }
                auto item = expr(depth + 1);
                if (!item) return item;
                e.items.push_back(std::move(*item));
            }
        } else if (c == ')') {
            return std::unexpected(fmt::format("unbalanced \")\" at offset {}", pos_));
        } else if (c == '"') {
            ++pos_;
            e.kind = Expr::string;
            for (;;) {
                if (pos_ >= s_.size()) return std::unexpected(std::string("unterminated string"));
                char d = s_[pos_++];
                if (d == '"') break;
                if (d == '\\') {
                    if (pos_ >= s_.size()) return std::unexpected(std::string("unterminated string"));
                    char n = s_[pos_++];
                    // Only a backslash and a quote can be escaped, so "a\"b" reads as a"b. Other
                    // escapes are refused, since guessing their meaning could yield a different
                    // path from the one intended.
                    if (n != '\\' && n != '"')
                        return std::unexpected(fmt::format("unsupported escape \"\\{}\" in a string", n));
                    e.text += n;
                } else {
                    e.text += d;
                }
            }
        } else {
            e.kind = Expr::atom;
            while (pos_ < s_.size()) {
                char d = s_[pos_];
                // The delimiter stays unread for the caller, so (subpath"/a") splits correctly
                // without a space. The first character was already found to be none of these, so
                // an atom has at least one character and the reader always advances.
                if (d == '(' || d == ')' || d == '"' || d == ';' || d == ' ' || d == '\t' || d == '\n' ||
                    d == '\r' || d == '\f' || d == '\v')
                    break;
                e.text += d;
                ++pos_;
            }
        }
        e.source = std::string(s_.substr(start, pos_ - start));
        return e;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Operations the confinement never restricts: a profile must allow them all,
// since a denial of them could not be enforced here.
const std::set<std::string, std::less<>> kAlwaysAllowed = {
    "process*", "signal", "sysctl*", "ipc-posix*", "ipc-sysv*", "pseudo-tty", "file-read*", "file-ioctl",
};
// Allowances that need nothing of the confinement.
const std::set<std::string, std::less<>> kHarmless = {"mach*", "network-inbound", "system-socket"};

// The path of a (subpath "...") filter.
std::optional<std::string> subpath_of(const Expr& f) {
    // The path must be a quoted string and the only argument. An empty string still passes here
    // and is refused by checked_path.
    if (f.kind != Expr::list || f.items.size() != 2 || !f.items[0].is_atom("subpath") ||
        f.items[1].kind != Expr::string)
        return std::nullopt;
    return f.items[1].text;
}

// Returns the path unchanged once it has passed. A NUL is refused because a C string would end
// there and name a shorter path.
std::expected<std::string, std::string> checked_path(const std::string& p, const Expr& form) {
    if (p.empty() || p.front() != '/')
        return std::unexpected(fmt::format("{}: the path must be absolute", form.source));
    if (p.find('\0') != std::string::npos)
        return std::unexpected(fmt::format("{}: the path holds a NUL character", form.source));
    return p;
}

}  // namespace

std::expected<Policy, std::string> parse_profile(std::string_view text) {
    auto forms = Reader(text).forms();
    if (!forms) return std::unexpected(forms.error());
    if (forms->empty()) return std::unexpected(std::string("the profile is empty"));

    Policy policy;
    bool version = false, deny_default = false, read_allowed = false, network_all = false, outbound_denied = false;
    bool write_denied = false;
    std::set<std::string, std::less<>> allowed;

    for (std::size_t i = 0; i < forms->size(); ++i) {
        const Expr& f = (*forms)[i];
        const auto& it = f.items;
        auto unsupported = [&] { return std::unexpected(fmt::format("unsupported rule {}", f.source)); };
        // The empty form () is caught here, before its first item is looked at.
        if (it.empty() || it[0].kind != Expr::atom) return unsupported();
        const std::string& head = it[0].text;

        if (head == "version") {
            // Requiring index 0 also refuses a second version form further down.
            if (i != 0 || it.size() != 2 || !it[1].is_atom("1")) return unsupported();
            version = true;
            continue;
        }
        if (!version) return std::unexpected(std::string("the profile must begin with (version 1)"));
        if (head != "allow" && head != "deny") return unsupported();
        if (it.size() < 2 || it[1].kind != Expr::atom) return unsupported();
        const std::string& op = it[1].text;
        const bool allow = head == "allow";

        if (!allow && op == "default" && it.size() == 2) {
            if (deny_default) return unsupported();
            deny_default = true;
            continue;
        }
        // Since later rules win, a default denial placed after an allowance would cancel it;
        // insisting on it first keeps every accepted allowance in force.
        if (!deny_default) return std::unexpected(fmt::format("{} comes before (deny default)", f.source));

        // Only the unfiltered form counts. An allowance narrowed by a filter, such as (allow
        // file-read* (subpath "/a")), matches no branch and is refused at the end of the loop.
        if (allow && it.size() == 2 && (kAlwaysAllowed.contains(op) || kHarmless.contains(op))) {
            allowed.insert(op);
            if (op == "file-read*") read_allowed = true;
            continue;
        }
        if (allow && op == "network*" && it.size() == 2) {
            network_all = true;
            continue;
        }
        if (!allow && op == "network-outbound" && it.size() == 2) {
            outbound_denied = true;
            policy.localhost_allowed = false;   // the later denial wins
            continue;
        }
        if (allow && op == "network-outbound" && it.size() == 3) {
            const Expr& r = it[2];
            // The policy keeps just a yes or no for localhost, so a single port such as
            // "localhost:8080" could not be expressed and is refused.
            if (r.kind == Expr::list && r.items.size() == 3 && r.items[0].is_atom("remote") &&
                r.items[1].is_atom("ip") && r.items[2].kind == Expr::string && r.items[2].text == "localhost:*") {
                // Holds unless a later form denies network-outbound: denial then allowance leaves
                // true, allowance then denial leaves false.
                policy.localhost_allowed = true;
                continue;
            }
            return unsupported();
        }
        if (!allow && op == "file-read*" && it.size() == 3) {
            auto p = subpath_of(it[2]);
            if (!p) return unsupported();
            // A later allowance would win over this denial.
            if (!read_allowed)
                return std::unexpected(fmt::format("{} comes before (allow file-read*)", f.source));
            auto checked = checked_path(*p, f);
            if (!checked) return std::unexpected(checked.error());
            policy.read_denied.push_back(*checked);
            continue;
        }
        if (allow && op == "file-write*" && it.size() == 3) {
            auto p = subpath_of(it[2]);
            if (!p) return unsupported();
            auto checked = checked_path(*p, f);
            if (!checked) return std::unexpected(checked.error());
            // It would win over the denial before it.
            if (write_denied)
                return std::unexpected(fmt::format("{} comes after a (deny file-write* ...)", f.source));
            policy.writable.push_back(*checked);
            continue;
        }
        if (!allow && op == "file-write*" && it.size() == 3) {
            auto p = subpath_of(it[2]);
            if (!p) return unsupported();
            auto checked = checked_path(*p, f);
            if (!checked) return std::unexpected(checked.error());
            policy.write_denied.push_back(*checked);
            // From here on a further write allowance is refused. Allowing /a and then denying /a/b
            // is accepted; the reverse order is not.
            write_denied = true;
            continue;
        }
        return unsupported();
    }

    if (!version) return std::unexpected(std::string("the profile must begin with (version 1)"));
    if (!deny_default) return std::unexpected(std::string("the profile must contain (deny default)"));
    // The set is sorted, so with several operations missing the message names the first in that
    // order.
    for (const auto& op : kAlwaysAllowed)
        if (!allowed.contains(op))
            return std::unexpected(fmt::format("the profile does not allow {}, which this sandbox cannot deny", op));
    // Tested after the loop so that the clash is found whichever form came first.
    if (network_all && (outbound_denied || policy.localhost_allowed))
        return std::unexpected(std::string("the profile both opens and restricts the network"));
    // A profile that says nothing about the network gets loopback, in keeping with its default
    // denial. In that case localhost_allowed decides whether outer() looks for a proxy port to
    // relay to.
    policy.network = network_all ? Network::open : Network::loopback;
    return policy;
}

}  // namespace sandbox_exec
