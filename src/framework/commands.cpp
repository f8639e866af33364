/*
 * Turns JSON arguments into checked values, words the reasons given when they are refused, and
 * keeps the table of commands by name. Readers report failure as text in std::expected and do not
 * throw for bad input, while declaring a command twice throws, being a mistake in the program. A
 * request's raw bytes are first put into the argument object as binary JSON by place_byte_body;
 * the ByteBody reader later takes them out again.
 */
#include "framework/commands.hpp"

#include <stdexcept>

#include "platform/text.hpp"

namespace framework {

std::expected<ByteBody, std::string> ArgReader<ByteBody>::read(const json& v) {
    ByteBody out;
    if (v.is_binary()) {
        const auto& b = v.get_binary();
        out.bytes.assign(b.begin(), b.end());
        return out;
    }
    if (!v.is_array()) return std::unexpected(invalid_type(v, "bytes"));
    out.bytes.reserve(v.size());
    for (const auto& e : v) {
        // A fraction is a wrong type even when its value is whole: 1.0 is refused here, while 300
        // passes and is refused below as a wrong value.
        if (!e.is_number_integer()) return std::unexpected(invalid_type(e, "u8"));
        // Unsigned numbers are compared as unsigned, since one above the signed 64-bit range would
        // turn negative if read as signed.
        if (e.is_number_unsigned() ? e.get<std::uint64_t>() > 255
                                   : (e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255))
            return std::unexpected(invalid_value(e, "u8"));
        out.bytes.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
    }
    return out;
}

std::expected<void, std::string> place_byte_body(json& args, const json& at, std::vector<std::uint8_t> bytes) {
    constexpr std::size_t kMaxDepth = 8;
    if (!at.is_array() || at.empty() || at.size() > kMaxDepth)
        return std::unexpected(std::string("invalid byte body: its place must be a list of 1 to 8 argument keys"));
    // A request without arguments has null here and needs an object to hold the bytes.
    if (args.is_null()) args = json::object();
    json* node = &args;
    for (std::size_t i = 0; i < at.size(); ++i) {
        // Checked at every step, so each lookup below runs on an object. With ["clientConfig",
        // "data"] the first pass steps into "clientConfig" and the second stores the bytes there
        // as "data".
        if (!at[i].is_string() || !node->is_object())
            return std::unexpected(std::string("invalid byte body: its place is not an object member of the arguments"));
        const auto& key = at[i].get_ref<const std::string&>();
        if (i + 1 == at.size()) {
            auto it = node->find(key);
            if (it != node->end() && !it->is_null())
                return std::unexpected(fmt::format("invalid byte body: the argument `{}` is given twice", key));
            (*node)[key] = json::binary(std::move(bytes));
            return {};
        }
        auto it = node->find(key);
        // Objects along the way are never created; only the last member may be new.
        if (it == node->end())
            return std::unexpected(std::string("invalid byte body: its place is not an object member of the arguments"));
        node = &*it;
    }
    return {};
}

std::string describe_json(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        // Kept apart from the signed case so that values above the signed 64-bit maximum print
        // correctly.
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: {
            // Long strings are cut so a hostile argument cannot blow up the error text.
            const auto& s = v.get_ref<const std::string&>();
            std::string shown = s.size() > 64 ? s.substr(0, 64) + "..." : s;
            // The cut above counts bytes and may split a UTF-8 character. The replace handler
            // substitutes such bytes, where the default one would throw. dump also adds the quotes
            // and escapes control characters.
            return fmt::format("string {}", json(shown).dump(-1, ' ', false, json::error_handler_t::replace));
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "bytes";
        case json::value_t::discarded: return "invalid value";
    }
    return "value";
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

// For a value of the right kind but out of range, such as 300 for a u8; invalid_type is for the
// wrong kind.
std::string invalid_value(const json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json(v), expected);
}

std::optional<std::string> unusable_path_reason(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::string("path contains a NUL byte");
    return std::nullopt;
}

std::optional<std::string> unusable_text_reason(std::string_view what, std::string_view text, std::size_t max_bytes) {
    // The limit is inclusive, and testing it first keeps the scans below from running over an
    // overlong text.
    if (text.size() > max_bytes) return fmt::format("{} is longer than {} bytes", what, max_bytes);
    if (!platform::is_valid_utf8(text)) return fmt::format("{} is not valid UTF-8", what);
    if (text.find('\0') != std::string_view::npos) return fmt::format("{} contains a NUL byte", what);
    return std::nullopt;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

// Wraps a reason from the readers or from missing_key_reason, so a missing key names the command
// twice: "invalid args `id` for command `open`: command open missing required key id".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string not_managed_text(std::string_view field, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        field, command);
}

// The pointer refers to the table's own entry and stays valid when more commands are added, as
// unordered_map does not move its elements. Unknown names give null.
const CommandSpec* CommandTable::find(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : &it->second;
}

// The order is that of the hash map and must not be relied on.
std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(by_name_.size());
    for (auto& [name, _] : by_name_) out.push_back(name);
    return out;
}

void CommandTable::insert(CommandSpec spec) {
    // Copied first because spec is moved into the table, and the name is still needed for the
    // error text.
    auto name = spec.name;
    if (!by_name_.emplace(name, std::move(spec)).second)
        throw std::logic_error("command declared twice: " + name);
}

}  // namespace framework
