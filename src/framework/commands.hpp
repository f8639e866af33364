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
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/acl.hpp"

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
};

// One request as a front end delivers it. `respond` must be called exactly once.
struct Request {
    std::string command;
    json args;            // the argument object (null = none given)
    std::string window;
    Responder respond;
};

// --- reading one JSON value into an argument type ----------------------------

// Describes a JSON value the way the reasons of rejected arguments name it.
std::string describe_json(const json& v);
std::string invalid_type(const json& v, std::string_view expected);
std::string invalid_value(const json& v, std::string_view expected);

template <class T, class Enable = void>
struct ArgReader;  // specialised below; records provide from_json_record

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

// --- declaring arguments and state ------------------------------------------

enum class Presence { required, defaulted, optional };

template <class T>
struct Arg {
    using value_type = T;  // what the body receives
    std::string_view key;
    Presence presence = Presence::required;
    std::optional<T> default_value;
};

// A required argument: missing or null are refused.
template <class T>
Arg<T> arg(std::string_view key) { return {key, Presence::required, std::nullopt}; }

// An optional argument with a default for missing and null.
template <class T>
Arg<T> arg_or(std::string_view key, T fallback) { return {key, Presence::defaulted, std::move(fallback)}; }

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

template <class T>
std::expected<T, std::string> read_arg(const Arg<T>& a, const json& args, std::string_view command) {
    const json* v = nullptr;
    if (args.is_object()) {
        auto it = args.find(a.key);
        if (it != args.end()) v = &*it;
    }
    const bool absent = v == nullptr || v->is_null();
    if constexpr (is_optional<T>::value) {
        using Inner = typename T::value_type;
        if (absent) return a.default_value ? *a.default_value : T{};
        auto r = ArgReader<Inner>::read(*v);
        if (!r) return std::unexpected(invalid_args_text(a.key, command, r.error()));
        return T{std::move(*r)};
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
std::expected<T, std::string> read_part(const Arg<T>& a, Invocation& inv, const json& args) {
    return read_arg(a, args, inv.command);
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

template <class Body, class... Parts>
void CommandTable::add(std::string name, RunMode mode, Body body, Parts... parts) {
    auto parts_tuple = std::make_tuple(std::move(parts)...);
    CommandHandler handler = [body = std::move(body), parts_tuple](Invocation& inv, const json& args) mutable -> CommandResult {
        std::tuple<std::optional<typename Parts::value_type>...> values;
        if (auto err = detail::read_parts(values, parts_tuple, inv, args)) return std::unexpected(std::move(*err));
        return detail::call_body(body, inv, values, std::index_sequence_for<Parts...>{});
    };
    insert(CommandSpec{std::move(name), mode, std::move(handler)});
}

}  // namespace framework
