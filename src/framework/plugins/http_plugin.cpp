// The http plugin: requests of the pages leave through the host's own HTTP
// client, within the address scope granted to the calling window.
//
//   plugin:http|fetch_read_body {rid}   -> bytes; the last byte is 1 at the end (the others
//                                          then carry nothing), else 0 after the next chunk
//   plugin:http|fetch_cancel {rid}      -> null
//   plugin:http|fetch_cancel_body {rid} -> null
//   plugin:http|fetch_start {clientConfig, key} -> bytes: the head and the first body bytes in one
//                                          answer (see HttpClient::start)
//   plugin:http|fetch_abort {key}       -> null
//
// A request body (clientConfig.data) comes as the request's byte body.
#include <fmt/format.h>

#include "framework/http_client.hpp"
#include "framework/plugins/plugins.hpp"

namespace framework {

namespace {

// Request headers as [[name, value], ...].
struct HeaderPairs {
    HeaderList list;
};

}  // namespace

template <>
struct FieldReader<HeaderPairs> {
    static std::expected<HeaderPairs, std::string> read(const json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence of [name, value] pairs"));
        HeaderPairs out;
        for (const auto& pair : v) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return std::unexpected(invalid_value(pair, "a [name, value] pair of strings"));
            out.list.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
        return out;
    }
};
template <>
struct TsType<HeaderPairs> {
    static std::string name() { return "[string, string][]"; }
};

namespace {

// {allowPrivateNetworks}: the addresses a request may connect to (see
// framework/address_policy.hpp).
struct AddressPolicyConfig : Record<AddressPolicyConfig> {
    static constexpr const char* record_name = "AddressPolicy";

    bool allow_private_networks = false;

    static auto fields() {
        return std::tuple{into(field<bool>("allowPrivateNetworks"), &AddressPolicyConfig::allow_private_networks)};
    }
};

// {method, url, headers: [[name, value], ...], data: null | bytes,
//  maxRedirections?, connectTimeout? (milliseconds), addressPolicy?}
struct ClientConfig : Record<ClientConfig> {
    static constexpr const char* record_name = "ClientConfig";

    std::string method;
    std::string url;
    HeaderPairs headers;
    std::optional<ByteBody> data;
    std::optional<std::uint32_t> max_redirections;
    std::optional<std::uint64_t> connect_timeout_ms;
    std::optional<AddressPolicyConfig> address_policy;

    static auto fields() {
        return std::tuple{into(field<std::string>("method").null_as_missing(), &ClientConfig::method),
                          into(field<std::string>("url").null_as_missing(), &ClientConfig::url),
                          into(field_or<HeaderPairs>("headers", {}), &ClientConfig::headers),
                          into(optional_field<ByteBody>("data"), &ClientConfig::data),
                          into(optional_field<std::uint32_t>("maxRedirections"), &ClientConfig::max_redirections),
                          into(optional_field<std::uint64_t>("connectTimeout"), &ClientConfig::connect_timeout_ms),
                          into(optional_field<AddressPolicyConfig>("addressPolicy"), &ClientConfig::address_policy)};
    }
};

constexpr std::uint32_t kDefaultRedirections = 10;
constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};
// Longer connect time-outs than this are taken as this (curl counts in a long).
constexpr std::uint64_t kMaxConnectTimeoutMs = 24ull * 3600 * 1000;

class HttpPlugin : public NamedPlugin, public PluginState<HttpPluginState> {
public:
    HttpPlugin() : NamedPlugin("http") { state_.client = std::make_shared<HttpClient>(); }

    void shutdown(App&) override { state_.client->shutdown(); }
    const HttpPluginState& command_state() const override { return state_; }

private:
    HttpPluginState state_;
};

}  // namespace

namespace http_commands {

namespace {

std::expected<HttpRequestSpec, std::string> request_spec(Invocation& inv, ClientConfig config) {
    if (!inv.scope.allows_url(config.url))
        return std::unexpected(fmt::format("url not allowed on the configured scope: {}", config.url));
    HttpRequestSpec spec;
    spec.method = std::move(config.method);
    spec.url = std::move(config.url);
    spec.headers = std::move(config.headers.list);
    if (config.data) spec.body = std::move(config.data->bytes);
    spec.max_redirections = config.max_redirections.value_or(kDefaultRedirections);
    spec.connect_timeout = config.connect_timeout_ms
                               ? std::chrono::milliseconds(std::min(*config.connect_timeout_ms, kMaxConnectTimeoutMs))
                               : kDefaultConnectTimeout;
    spec.scope = inv.scope;
    if (config.address_policy) spec.address_policy = AddressPolicy{config.address_policy->allow_private_networks};
    return spec;
}

}  // namespace

// One round trip for a request: registered, sent, and answered with its head
// and the body bytes that came with it.
Command fetch_start(const HttpPluginState& state) {
    auto client = state.client;
    return sync_command("plugin:http|fetch_start", returns<Bytes>(), arg<ClientConfig>("clientConfig"),
                        arg<std::string>("key"), [client](Invocation& inv, ClientConfig config, std::string key) {
                            auto spec = request_spec(inv, std::move(config));
                            auto respond = inv.defer();
                            if (!spec) return respond(std::unexpected(spec.error()));
                            client->start(std::move(*spec), std::move(key), std::move(respond));
                        })
        .allow({kMainWindow}, Scope::http_fetch);
}

Command fetch_abort(const HttpPluginState& state) {
    auto client = state.client;
    return sync_command("plugin:http|fetch_abort", returns<Null>(), arg<std::string>("key"),
                        [client](const std::string& key) -> CommandResult {
                            client->abort(key);
                            return json(nullptr);
                        })
        .allow({kMainWindow}, Scope::http_fetch_cancel);
}

// The last byte is 1 at the end (the others then carry nothing), else 0 after the next chunk.
Command fetch_read_body(const HttpPluginState& state) {
    auto client = state.client;
    return sync_command("plugin:http|fetch_read_body", returns<Bytes>(), arg<std::uint64_t>("rid"),
                        [client](Invocation& inv, std::uint64_t rid) { client->read_body(rid, inv.defer()); })
        .allow({kMainWindow}, Scope::http_fetch_read_body);
}

Command fetch_cancel(const HttpPluginState& state) {
    auto client = state.client;
    return sync_command("plugin:http|fetch_cancel", returns<Null>(), arg<std::uint64_t>("rid"),
                        [client](std::uint64_t rid) { return client->cancel(rid); })
        .allow({kMainWindow}, Scope::http_fetch_cancel);
}

Command fetch_cancel_body(const HttpPluginState& state) {
    auto client = state.client;
    return sync_command("plugin:http|fetch_cancel_body", returns<Null>(), arg<std::uint64_t>("rid"),
                        [client](std::uint64_t rid) { return client->cancel_body(rid); })
        .allow({kMainWindow}, Scope::http_fetch_cancel_body);
}

}  // namespace http_commands

std::unique_ptr<Plugin> http_plugin() { return std::make_unique<HttpPlugin>(); }

}  // namespace framework
