#pragma once
// The command bridge: how a command is declared, how its arguments are read
// from the JSON argument object, and the table that finds it by name.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/acl.hpp"
#include "framework/grants.hpp"
#include "framework/json_limits.hpp"

namespace framework {

using json = nlohmann::json;
using CommandResult = std::expected<json, std::string>;

class App;

using Responder = std::function<void(CommandResult)>;

// What a command body may learn about the request that called it.
struct Invocation {
    App& app;
    std::string command;
    std::string window;   // label of the calling window
    ResolvedScope scope;  // scopes granted to this call (plugin commands only)

    // Takes over answering: the returned responder must be called exactly
    // once, from any thread, and what the body returns is then ignored. For
    // commands that wait on something else (a network transfer, a child)
    // without holding a thread of the run time.
    Responder defer() {
        deferred = true;
        return std::move(responder);
    }
    bool deferred = false;
    Responder responder;
    // Keys repeated in the argument text, the argument object being the top.
    std::vector<DuplicateKey> duplicate_keys = {};
};

// A deferred answer given exactly once. Dropped unanswered (the blocking pool
// shut down before the task that held it ran), it answers with `dropped`, so
// no caller waits forever.
class OnceAnswer {
public:
    OnceAnswer(Responder respond, std::string dropped) : respond_(std::move(respond)), dropped_(std::move(dropped)) {}
    OnceAnswer(OnceAnswer&& o) noexcept : respond_(std::exchange(o.respond_, nullptr)), dropped_(std::move(o.dropped_)) {}
    OnceAnswer& operator=(OnceAnswer&&) = delete;
    OnceAnswer(const OnceAnswer&) = delete;
    OnceAnswer& operator=(const OnceAnswer&) = delete;
    ~OnceAnswer() {
        if (respond_) respond_(std::unexpected(std::move(dropped_)));
    }
    void operator()(CommandResult result) { std::exchange(respond_, nullptr)(std::move(result)); }

private:
    Responder respond_;
    std::string dropped_;
};

// One request as a front end delivers it. `respond` must be called exactly once.
struct Request {
    std::string command;
    json args;            // the argument object (null = none given)
    std::string window;
    Responder respond;
    std::vector<DuplicateKey> duplicate_keys = {};   // of the argument text, where it came as text
};

// --- reading one JSON value into an argument type ----------------------------

// Describes a JSON value the way the reasons of rejected arguments name it.
std::string describe_json(const json& v);
std::string invalid_type(const json& v, std::string_view expected);
std::string invalid_value(const json& v, std::string_view expected);

template <class T, class Enable = void>
struct ArgReader;  // specialised below; records provide from_json_record

// An argument kind whose value is an ordinary type: what a declared argument
// of kind T gives the body.
template <class T>
struct ArgValue {
    using type = T;
};
template <class T>
using arg_value_t = typename ArgValue<T>::type;

// A path of the file system, as text: read like a string, refused when it
// holds a NUL byte (no system call could take it whole: it would end there).
// The body receives a std::string. Declare every path argument with it:
//   arg<Path>("path"), opt<Path>("cwd"), arg_or<std::vector<Path>>("extraWritablePaths", {})
struct Path {};
template <>
struct ArgValue<Path> {
    using type = std::string;
};
template <>
struct ArgValue<std::vector<Path>> {
    using type = std::vector<std::string>;
};

// Why a text cannot name a file (a NUL byte in it), or nothing when it can.
std::optional<std::string> unusable_path_reason(std::string_view path);

// Why a text cannot be shown by the system (a window title, a dialog's
// label): not UTF-8, a NUL byte in it, or more than `max_bytes` bytes; nothing
// when it can. The reason names the text as `what`.
std::optional<std::string> unusable_text_reason(std::string_view what, std::string_view text, std::size_t max_bytes);

template <>
struct ArgReader<std::string> {
    static std::expected<std::string, std::string> read(const json& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct ArgReader<bool> {
    static std::expected<bool, std::string> read(const json& v) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <class T> inline constexpr std::string_view int_type_name = "";
template <> inline constexpr std::string_view int_type_name<std::uint16_t> = "u16";
template <> inline constexpr std::string_view int_type_name<std::uint32_t> = "u32";
template <> inline constexpr std::string_view int_type_name<std::uint64_t> = "u64";
template <> inline constexpr std::string_view int_type_name<std::int32_t> = "i32";
template <> inline constexpr std::string_view int_type_name<std::int64_t> = "i64";

template <class T>
struct ArgReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::expected<T, std::string> read(const json& v) {
        constexpr auto name = int_type_name<T>;
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_value(v, name));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
                    return std::unexpected(invalid_value(v, name));
            } else {
                if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return std::unexpected(invalid_value(v, name));
            }
            return static_cast<T>(i);
        }
        return std::unexpected(invalid_type(v, name));
    }
};

template <>
struct ArgReader<std::vector<std::string>> {
    static std::expected<std::vector<std::string>, std::string> read(const json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
            out.push_back(e.get<std::string>());
        }
        return out;
    }
};

template <>
struct ArgReader<Path> {
    static std::expected<std::string, std::string> read(const json& v) {
        auto text = ArgReader<std::string>::read(v);
        if (!text) return text;
        if (auto reason = unusable_path_reason(*text)) return std::unexpected(std::move(*reason));
        return text;
    }
};

// Bytes from the page (a file's content, a request body), declared with
// arg<ByteBody>("data") or as a record field. The page hands a Uint8Array; its
// bridge carries it beside the JSON arguments as the request's byte body, and
// the front end puts it in place as binary JSON (see place_byte_body). A list
// of numbers 0-255 is read too.
struct ByteBody {
    std::vector<std::uint8_t> bytes;
};

template <>
struct ArgReader<ByteBody> {
    static std::expected<ByteBody, std::string> read(const json& v);
};

// Where a request's byte body goes: the keys of nested argument objects, the
// last one the member that takes the bytes (["clientConfig", "data"]). The
// objects on the way must be there; the member itself absent or null.
std::expected<void, std::string> place_byte_body(json& args, const json& at, std::vector<std::uint8_t> bytes);

template <>
struct ArgReader<std::vector<Path>> {
    static std::expected<std::vector<std::string>, std::string> read(const json& v) {
        auto texts = ArgReader<std::vector<std::string>>::read(v);
        if (!texts) return texts;
        for (const auto& text : *texts)
            if (auto reason = unusable_path_reason(text)) return std::unexpected(std::move(*reason));
        return texts;
    }
};

template <>
struct ArgReader<std::map<std::string, std::string>> {
    static std::expected<std::map<std::string, std::string>, std::string> read(const json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
        std::map<std::string, std::string> out;
        for (const auto& [k, e] : v.items()) {
            if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
            out.emplace(k, e.get<std::string>());
        }
        return out;
    }
};

// Any JSON value, taken as it is (event payloads).
template <>
struct ArgReader<json> {
    static std::expected<json, std::string> read(const json& v) { return v; }
};

// Records: a type with `static std::expected<T, std::string> from_json_record(const json&)`.
template <class T>
struct ArgReader<T, std::void_t<decltype(T::from_json_record(std::declval<const json&>()))>> {
    static std::expected<T, std::string> read(const json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", T::record_name)));
        return T::from_json_record(v);
    }
};

template <class T>
struct ArgReader<std::vector<T>, std::void_t<decltype(T::from_json_record(std::declval<const json&>()))>> {
    static std::expected<std::vector<T>, std::string> read(const json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        for (const auto& e : v) {
            auto r = ArgReader<T>::read(e);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// --- the TypeScript shape of an argument or result type ---------------------

// Raw bytes (answered as binary JSON; a Uint8Array in the page).
struct Bytes {};
// No value (JSON null).
struct Null {};

template <class T, class Enable = void>
struct TsType;  // specialised below; records provide ts_shape()

template <>
struct TsType<std::string> {
    static std::string name() { return "string"; }
};
template <>
struct TsType<Path> {
    static std::string name() { return "string"; }
};
template <>
struct TsType<bool> {
    static std::string name() { return "boolean"; }
};
template <class T>
struct TsType<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string name() { return "number"; }
};
template <class T>
struct TsType<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static std::string name() { return "number"; }
};
template <>
struct TsType<json> {
    static std::string name() { return "unknown"; }
};
template <>
struct TsType<Bytes> {
    static std::string name() { return "Uint8Array"; }
};
template <>
struct TsType<ByteBody> {
    static std::string name() { return "Uint8Array"; }
};
template <>
struct TsType<Null> {
    static std::string name() { return "null"; }
};
template <>
struct TsType<void> {
    static std::string name() { return "null"; }
};
template <class T>
struct TsType<std::vector<T>> {
    static std::string name() { return TsType<T>::name() + "[]"; }
};
template <>
struct TsType<std::map<std::string, std::string>> {
    static std::string name() { return "Record<string, string>"; }
};
template <class T>
struct TsType<std::optional<T>> {
    static std::string name() { return TsType<T>::name() + " | null"; }
};
template <class T>
struct TsType<T, std::void_t<decltype(T::ts_shape())>> {
    static std::string name() { return T::ts_shape(); }
};

template <class T>
std::string ts_type() {
    return TsType<T>::name();
}

// --- reading the fields of a record -------------------------------------------

enum class Presence { required, defaulted, optional };

// One field of a record: read from `key` of the record's JSON object.
template <class T>
struct Field {
    using value_type = T;
    std::string_view key;
    Presence presence = Presence::required;
    std::optional<T> default_value;
    bool null_is_missing = false;  // a null value counts as a missing field
    bool named_errors = true;      // a wrong value reads "field `key`: reason"

    Field null_as_missing() && {
        null_is_missing = true;
        return std::move(*this);
    }
    Field bare_errors() && {
        named_errors = false;
        return std::move(*this);
    }
};

// A required field: missing is refused with "missing field `key`".
template <class T>
Field<T> field(std::string_view key) {
    return {key, Presence::required, std::nullopt};
}
// A field with a default for missing and null.
template <class T>
Field<T> field_or(std::string_view key, T fallback) {
    return {key, Presence::defaulted, std::move(fallback)};
}
// A field that may be missing or null: an empty optional then.
template <class T>
Field<std::optional<T>> optional_field(std::string_view key) {
    return {key, Presence::optional, std::nullopt};
}

namespace detail {
template <class T>
struct is_optional_field : std::false_type {};
template <class T>
struct is_optional_field<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T, class Enable = void>
struct FieldReader {
    static std::expected<T, std::string> read(const json& v) { return ArgReader<T>::read(v); }
};

// Reads one field; errors of the value read "field `key`: reason".
template <class T>
std::expected<T, std::string> read_field(const Field<T>& f, const json& record) {
    auto it = record.find(f.key);
    const bool missing = it == record.end() || (f.null_is_missing && it->is_null());
    auto failed = [&f](std::string reason) -> std::unexpected<std::string> {
        if (!f.named_errors) return std::unexpected(std::move(reason));
        return std::unexpected(fmt::format("field `{}`: {}", f.key, reason));
    };
    if constexpr (detail::is_optional_field<T>::value) {
        using Inner = typename T::value_type;
        if (missing || it->is_null()) return T{};
        auto r = FieldReader<Inner>::read(*it);
        if (!r) return failed(std::move(r.error()));
        return T{std::move(*r)};
    } else {
        if (f.presence == Presence::defaulted && (missing || it->is_null())) return *f.default_value;
        if (missing) return std::unexpected(fmt::format("missing field `{}`", f.key));
        auto r = FieldReader<T>::read(*it);
        if (!r) return failed(std::move(r.error()));
        return std::move(*r);
    }
}

// The TypeScript member of one field: `key: type`, `key?: type`, or `key?: type | null`
// for a field that may also be null.
template <class T>
std::string ts_field(const Field<T>& f) {
    if constexpr (detail::is_optional_field<T>::value) {
        return fmt::format("{}?: {} | null", f.key, ts_type<typename T::value_type>());
    } else {
        return fmt::format("{}{}: {}", f.key, f.presence == Presence::defaulted ? "?" : "", ts_type<T>());
    }
}

// Reads a record's fields in order into `out` (each with its member); the
// first failure ends the reading:
//   return read_record<Options>(j, field_into(field_or<bool>("append", false), &Options::append), ...);
template <class R, class T>
struct FieldInto {
    Field<T> field;
    T R::*member;
};
template <class R, class T>
FieldInto<R, T> into(Field<T> f, T R::*member) {
    return {std::move(f), member};
}

template <class R, class... Fs>
std::expected<R, std::string> read_record(const json& record, const Fs&... fields) {
    R out{};
    std::optional<std::string> error;
    auto one = [&](const auto& f) {
        if (error) return;
        auto v = read_field(f.field, record);
        if (!v)
            error = std::move(v.error());
        else
            out.*(f.member) = std::move(*v);
    };
    (one(fields), ...);
    if (error) return std::unexpected(std::move(*error));
    return out;
}

// The TypeScript object type of a record from its fields.
template <class... Fs>
std::string ts_record(const Fs&... fields) {
    std::string out = "{ ";
    bool first = true;
    auto one = [&](const auto& f) {
        if (!first) out += "; ";
        first = false;
        out += ts_field(f.field);
    };
    (one(fields), ...);
    out += " }";
    return out;
}

// A record read from its field list: the deriving type provides
//   static constexpr const char* record_name = "Name";
//   static auto fields() { return std::tuple{into(field<...>("key"), &Name::member), ...}; }
// and gets `from_json_record` (fields read in order, the first failure ends
// the reading) and `ts_shape` (its TypeScript object type).
template <class R>
struct Record {
    static std::expected<R, std::string> from_json_record(const json& j) {
        return std::apply([&j](const auto&... f) { return read_record<R>(j, f...); }, R::fields());
    }
    static std::string ts_shape() {
        return std::apply([](const auto&... f) { return ts_record(f...); }, R::fields());
    }
};

// --- declaring arguments and state ------------------------------------------

template <class T>
struct ArgValue<std::optional<T>> {
    using type = std::optional<arg_value_t<T>>;
};

// An argument of kind T (a value type, Path, or std::optional of one).
template <class T>
struct Arg {
    using value_type = arg_value_t<T>;  // what the body receives
    std::string_view key;
    Presence presence = Presence::required;
    std::optional<value_type> default_value;
};

// A required argument: missing or null are refused.
template <class T>
Arg<T> arg(std::string_view key) { return {key, Presence::required, std::nullopt}; }

// An optional argument with a default for missing and null.
template <class T>
Arg<T> arg_or(std::string_view key, arg_value_t<T> fallback) {
    return {key, Presence::defaulted, std::move(fallback)};
}

// An optional argument without a default: the body sees an empty optional.
template <class T>
Arg<std::optional<T>> opt(std::string_view key) { return {key, Presence::optional, std::nullopt}; }

template <class T>
struct StateArg {
    using value_type = std::shared_ptr<T>;
    std::string_view field = "state";
};

// Managed state of type T, read like an argument.
template <class T>
StateArg<T> state(std::string_view field = "state") { return {field}; }

std::string missing_key_reason(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string not_managed_text(std::string_view field, std::string_view command);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct has_field_list : std::false_type {};
template <class T>
struct has_field_list<T, std::void_t<decltype(T::fields())>> : std::true_type {};

// The record type an argument of kind T is read as (itself or the elements
// of a list), and whether the list form it is.
template <class T>
struct RecordOf {
    using type = T;
    static constexpr bool list = false;
};
template <class T>
struct RecordOf<std::vector<T>> {
    using type = T;
    static constexpr bool list = true;
};
template <class T>
struct RecordOf<std::optional<T>> : RecordOf<T> {};

inline bool is_index(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A record's field given twice in the argument `key` is refused, as a
// missing one is: "duplicate field `name`". Keys the record does not read
// may repeat.
template <class T>
std::optional<std::string> duplicate_field(std::string_view key, const std::vector<DuplicateKey>& duplicates) {
    using R = typename RecordOf<T>::type;
    if constexpr (!has_field_list<R>::value) {
        return std::nullopt;
    } else {
        for (const auto& d : duplicates) {
            const auto& at = d.object;
            const bool here = RecordOf<T>::list ? at.size() == 2 && at[0] == key && is_index(at[1])
                                                : at.size() == 1 && at[0] == key;
            if (!here) continue;
            bool known = false;
            std::apply([&](const auto&... f) { ((known = known || f.field.key == d.key), ...); }, R::fields());
            if (known) return fmt::format("duplicate field `{}`", d.key);
        }
        return std::nullopt;
    }
}

template <class T>
std::expected<arg_value_t<T>, std::string> read_arg(const Arg<T>& a, const json& args, std::string_view command,
                                                    const std::vector<DuplicateKey>& duplicates = {}) {
    if (auto repeated = duplicate_field<T>(a.key, duplicates))
        return std::unexpected(invalid_args_text(a.key, command, *repeated));
    const json* v = nullptr;
    if (args.is_object()) {
        auto it = args.find(a.key);
        if (it != args.end()) v = &*it;
    }
    const bool absent = v == nullptr || v->is_null();
    if constexpr (is_optional<T>::value) {
        using Inner = typename T::value_type;
        if (absent) return a.default_value ? *a.default_value : arg_value_t<T>{};
        auto r = ArgReader<Inner>::read(*v);
        if (!r) return std::unexpected(invalid_args_text(a.key, command, r.error()));
        return arg_value_t<T>{std::move(*r)};
    } else {
        if (absent) {
            if (a.presence == Presence::defaulted) return *a.default_value;
            if (v == nullptr)
                return std::unexpected(invalid_args_text(a.key, command, missing_key_reason(command, a.key)));
        }
        auto r = ArgReader<T>::read(*v);
        if (!r) return std::unexpected(invalid_args_text(a.key, command, r.error()));
        return std::move(*r);
    }
}

}  // namespace detail

// --- the table ----------------------------------------------------------------

enum class RunMode { sync, async };

using CommandHandler = std::function<CommandResult(Invocation&, const json& args)>;

struct CommandSpec {
    std::string name;
    RunMode mode = RunMode::sync;
    CommandHandler handler;
};

// One argument as a page passes it: its key, its TypeScript type and
// whether it may be left out.
struct ArgShape {
    std::string key;
    std::string ts;
    bool optional = false;
};

// The result type of a declared command (Bytes, Null, or a value type).
template <class R>
struct Returns {};
template <class R>
Returns<R> returns() {
    return {};
}

// A declared command: its name, how it runs, the shapes of its arguments and
// result, its body, and the windows (with their scopes) that may call it.
struct Command {
    std::string name;
    RunMode mode = RunMode::sync;
    std::vector<ArgShape> args;
    std::string result;  // TypeScript type
    CommandHandler handler;
    std::vector<CommandGrant> grants;

    // Lets each of `windows` call the command, with the scope of `scope`.
    Command allow(std::initializer_list<std::string_view> windows,
                  std::optional<std::uint64_t> scope = std::nullopt) && {
        for (auto w : windows) grants.push_back(CommandGrant{scope, std::string(w)});
        return std::move(*this);
    }
};

template <class T>
std::shared_ptr<T> find_state(App& app);  // defined in app.hpp

class CommandTable {
public:
    // Declares a command run on the main thread:
    //   table.sync("greet", arg<std::string>("name"), [](const std::string& name) { ... });
    // The declarations (arg<...>, arg_or, opt, state<...>) come first, in the
    // order they are read; the body comes last and receives their values in
    // the same order, optionally preceded by the Invocation.
    template <class... Ts>
    void sync(std::string name, Ts... parts_then_body) {
        split_add(std::move(name), RunMode::sync, std::make_tuple(std::move(parts_then_body)...),
                  std::make_index_sequence<sizeof...(Ts) - 1>{});
    }
    // Declares a command run on the async run time (same shape as sync).
    template <class... Ts>
    void async(std::string name, Ts... parts_then_body) {
        split_add(std::move(name), RunMode::async, std::make_tuple(std::move(parts_then_body)...),
                  std::make_index_sequence<sizeof...(Ts) - 1>{});
    }

    // Adds a declared command (its grants are the permission table's business).
    void add(Command command) {
        insert(CommandSpec{std::move(command.name), command.mode, std::move(command.handler)});
    }

    const CommandSpec* find(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t size() const { return by_name_.size(); }

private:
    template <class Tuple, std::size_t... I>
    void split_add(std::string name, RunMode mode, Tuple all, std::index_sequence<I...>) {
        add(std::move(name), mode, std::move(std::get<sizeof...(I)>(all)), std::move(std::get<I>(all))...);
    }
    template <class Body, class... Parts>
    void add(std::string name, RunMode mode, Body body, Parts... parts);
    void insert(CommandSpec spec);

    std::unordered_map<std::string, CommandSpec> by_name_;
};

namespace detail {

template <class T>
std::expected<arg_value_t<T>, std::string> read_part(const Arg<T>& a, Invocation& inv, const json& args) {
    return read_arg(a, args, inv.command, inv.duplicate_keys);
}

template <class T>
std::expected<std::shared_ptr<T>, std::string> read_part(const StateArg<T>& s, Invocation& inv, const json&) {
    auto p = find_state<T>(inv.app);
    if (!p) return std::unexpected(not_managed_text(s.field, inv.command));
    return p;
}

template <class Body, class Tuple, std::size_t... I>
CommandResult call_body(Body& body, Invocation& inv, Tuple& values, std::index_sequence<I...>) {
    constexpr bool with_invocation =
        std::is_invocable_v<Body&, Invocation&, decltype(std::move(*std::get<I>(values)))...>;
    auto call = [&]() -> decltype(auto) {
        if constexpr (with_invocation)
            return body(inv, std::move(*std::get<I>(values))...);
        else
            return body(std::move(*std::get<I>(values))...);
    };
    using R = decltype(call());
    if constexpr (std::is_void_v<R>) {
        call();
        return json(nullptr);
    } else {
        return CommandResult(call());
    }
}

// Reads the parts one by one; the first failure ends the request.
template <std::size_t I = 0, class Tuple, class PartsTuple>
std::optional<std::string> read_parts(Tuple& values, const PartsTuple& parts, Invocation& inv, const json& args) {
    if constexpr (I == std::tuple_size_v<PartsTuple>) {
        return std::nullopt;
    } else {
        auto r = read_part(std::get<I>(parts), inv, args);
        if (!r) return r.error();
        std::get<I>(values) = std::move(*r);
        return read_parts<I + 1>(values, parts, inv, args);
    }
}

}  // namespace detail

namespace detail {

template <class Body, class... Parts>
CommandHandler make_handler(Body body, Parts... parts) {
    auto parts_tuple = std::make_tuple(std::move(parts)...);
    return [body = std::move(body), parts_tuple](Invocation& inv, const json& args) mutable -> CommandResult {
        std::tuple<std::optional<typename Parts::value_type>...> values;
        if (auto err = detail::read_parts(values, parts_tuple, inv, args)) return std::unexpected(std::move(*err));
        return detail::call_body(body, inv, values, std::index_sequence_for<Parts...>{});
    };
}

template <class T>
void add_shape(std::vector<ArgShape>& out, const Arg<T>& a) {
    if constexpr (is_optional<T>::value)
        out.push_back({std::string(a.key), ts_type<typename T::value_type>(), true});
    else
        out.push_back({std::string(a.key), ts_type<T>(), a.presence != Presence::required});
}
template <class T>
void add_shape(std::vector<ArgShape>&, const StateArg<T>&) {}

template <class R, class Tuple, std::size_t... I>
Command make_command(std::string name, RunMode mode, Tuple all, std::index_sequence<I...>) {
    Command c;
    c.name = std::move(name);
    c.mode = mode;
    c.result = ts_type<R>();
    (add_shape(c.args, std::get<I>(all)), ...);
    c.handler = make_handler(std::move(std::get<sizeof...(I)>(all)), std::move(std::get<I>(all))...);
    return c;
}

}  // namespace detail

template <class Body, class... Parts>
void CommandTable::add(std::string name, RunMode mode, Body body, Parts... parts) {
    insert(CommandSpec{std::move(name), mode, detail::make_handler(std::move(body), std::move(parts)...)});
}

// Declares a command with its result type, run on the main thread:
//   sync_command("secret_get", returns<std::optional<std::string>>(), state<SecretStore>(),
//                arg<std::string>("key"), [](const Store& store, const std::string& key) { ... })
//       .allow({kMainWindow});
// The parts and the body are those of CommandTable::sync.
template <class R, class... Ts>
Command sync_command(std::string name, Returns<R>, Ts... parts_then_body) {
    return detail::make_command<R>(std::move(name), RunMode::sync, std::make_tuple(std::move(parts_then_body)...),
                                   std::make_index_sequence<sizeof...(Ts) - 1>{});
}
// Declares a command run on the async run time (same shape as sync_command).
template <class R, class... Ts>
Command async_command(std::string name, Returns<R>, Ts... parts_then_body) {
    return detail::make_command<R>(std::move(name), RunMode::async, std::make_tuple(std::move(parts_then_body)...),
                                   std::make_index_sequence<sizeof...(Ts) - 1>{});
}

}  // namespace framework
