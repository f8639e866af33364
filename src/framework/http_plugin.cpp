// The http plugin: requests of the pages leave through the host's own HTTP
// client, within the address scope granted to the calling window.
//
//   plugin:http|fetch {clientConfig}    -> request id
//   plugin:http|fetch_send {rid}        -> {status, statusText, url, headers, rid (of the body)}
//   plugin:http|fetch_read_body {rid}   -> bytes; the last byte is 1 at the end (the others
//                                          then carry nothing), else 0 after the next chunk
//   plugin:http|fetch_cancel {rid}      -> null
//   plugin:http|fetch_cancel_body {rid} -> null
#include <fmt/format.h>

#include "framework/http_client.hpp"
#include "framework/plugins.hpp"

namespace framework {

namespace {

// {method, url, headers: [[name, value], ...], data: null | [bytes...],
//  maxRedirections?, connectTimeout? (milliseconds)}
struct ClientConfig {
    static constexpr const char* record_name = "ClientConfig";

    // Method and URL are required. The three optional fields below stay empty when the page gave
    // nothing, so the handler can tell an explicit 0 from an omitted value.
    std::string method;
    std::string url;
    HeaderList headers;
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::uint32_t> max_redirections;
    std::optional<std::uint64_t> connect_timeout_ms;

    // Checks the fields in a fixed order and returns at the first failure, so a record with
    // several faults reports just one. Keys it does not look up are ignored.
    static std::expected<ClientConfig, std::string> from_json_record(const json& j) {
        ClientConfig c;
        // An absent key and an explicit null both come back as a null pointer. Hence `data: null`
        // means no body, and `url: null` is reported as a missing field.
        auto field = [&](const char* key) -> const json* {
            auto it = j.find(key);
            return it == j.end() || it->is_null() ? nullptr : &*it;
        };
        auto bad = [](const char* key, const std::string& reason) {
            return std::unexpected(fmt::format("field `{}`: {}", key, reason));
        };

        // Each key is paired with the address of the member it fills, so one loop body handles
        // both. Method comes first: a record lacking both names `method` in the error.
        for (auto [key, out] : {std::pair{"method", &c.method}, std::pair{"url", &c.url}}) {
            const json* v = field(key);
            if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
            auto s = ArgReader<std::string>::read(*v);
            if (!s) return bad(key, s.error());
            *out = std::move(*s);
        }

        // Pairs are appended in the order given and repeated names are kept, since the target is a
        // list and not a map.
        if (const json* v = field("headers")) {
            if (!v->is_array()) return bad("headers", invalid_type(*v, "a sequence of [name, value] pairs"));
            for (const auto& pair : *v) {
                // The array and size tests must come first, because the short-circuit is what
                // makes indexing elements 0 and 1 valid.
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                    return bad("headers", invalid_value(pair, "a [name, value] pair of strings"));
                c.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
        }

        if (const json* v = field("data")) {
            if (!v->is_array()) return bad("data", invalid_type(*v, "a sequence of bytes"));
            std::vector<std::uint8_t> bytes;
            bytes.reserve(v->size());
            for (const auto& b : *v) {
                // Fractions fail the integer test, even 1.0. An unsigned value too large for int64
                // turns negative in the conversion and fails the lower bound: 18446744073709551615
                // reads as -1.
                if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
                    return bad("data", invalid_value(b, "u8"));
                bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
            }
            // Set even when the array was empty, so `[]` gives a body of zero bytes while null
            // gives no body at all.
            c.data = std::move(bytes);
        }

        if (const json* v = field("maxRedirections")) {
            auto n = ArgReader<std::uint32_t>::read(*v);
            if (!n) return bad("maxRedirections", n.error());
            c.max_redirections = *n;
        }
        if (const json* v = field("connectTimeout")) {
            auto n = ArgReader<std::uint64_t>::read(*v);
            if (!n) return bad("connectTimeout", n.error());
            c.connect_timeout_ms = *n;
        }
        return c;
    }
};

constexpr std::uint32_t kDefaultRedirections = 10;
constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};
// Longer connect time-outs than this are taken as this (curl counts in a long).
constexpr std::uint64_t kMaxConnectTimeoutMs = 24ull * 3600 * 1000;

class HttpPlugin : public NamedPlugin {
public:
    HttpPlugin() : NamedPlugin("http"), client_(std::make_shared<HttpClient>()) {}

    void register_commands(CommandTable& t) override {
        // The handlers capture their own shared reference instead of `this`, so the client lives
        // as long as any handler does.
        auto client = client_;
        t.async("plugin:http|fetch", arg<ClientConfig>("clientConfig"),
                [client](Invocation& inv, ClientConfig config) -> CommandResult {
                    // Must run before `open`, which relies on the scope check having been made,
                    // and before the URL is moved out of `config`.
                    if (!inv.scope.allows_url(config.url))
                        return std::unexpected(fmt::format("url not allowed on the configured scope: {}", config.url));
                    HttpRequestSpec spec;
                    spec.method = std::move(config.method);
                    spec.url = std::move(config.url);
                    spec.headers = std::move(config.headers);
                    spec.body = std::move(config.data);
                    // An explicit 0 is kept; the default applies only when the field was omitted.
                    spec.max_redirections = config.max_redirections.value_or(kDefaultRedirections);
                    // The clamp is done on the unsigned value, before it becomes a signed
                    // duration: 100000000 ms becomes 86400000, which fits a 32-bit long.
                    spec.connect_timeout =
                        config.connect_timeout_ms
                            ? std::chrono::milliseconds(std::min(*config.connect_timeout_ms, kMaxConnectTimeoutMs))
                            : kDefaultConnectTimeout;
                    // The request carries the scope with it because redirect targets are checked
                    // later, after this handler has returned. `address_policy` is left unset, so
                    // the environment's proxies apply and addresses are not checked.
                    spec.scope = inv.scope;
                    auto id = client->open(std::move(spec));
                    if (!id) return std::unexpected(id.error());
                    return json(*id);
                });
        // The handler returns nothing itself: `defer` hands the client a responder, and the answer
        // is given through that later.
        t.sync("plugin:http|fetch_send", arg<std::uint64_t>("rid"),
               [client](Invocation& inv, std::uint64_t rid) { client->send(rid, inv.defer()); });
        t.sync("plugin:http|fetch_read_body", arg<std::uint64_t>("rid"),
               [client](Invocation& inv, std::uint64_t rid) { client->read_body(rid, inv.defer()); });
        t.sync("plugin:http|fetch_cancel", arg<std::uint64_t>("rid"),
               [client](std::uint64_t rid) { return client->cancel(rid); });
        t.sync("plugin:http|fetch_cancel_body", arg<std::uint64_t>("rid"),
               [client](std::uint64_t rid) { return client->cancel_body(rid); });
    }

    // Stops the client explicitly, since dropping `client_` would not destroy it while registered
    // handlers still hold references.
    void shutdown(App&) override { client_->shutdown(); }

private:
    std::shared_ptr<HttpClient> client_;
};

}  // namespace

std::unique_ptr<Plugin> http_plugin() { return std::make_unique<HttpPlugin>(); }

}  // namespace framework
