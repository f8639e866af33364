#pragma once
// What the proxy reads from a request head and what it writes on each side:
// the target of a request, the head sent upstream and the head sent back.
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

// Where a request wants to go.
struct ProxyTarget {
    bool tunnel = false;    // CONNECT
    std::string host;       // as determined, for messages ("[proxy] BLOCKED: {host}", the 403)
    std::string host_key;   // lower-cased, for the rules and the resolver
    std::string authority;  // plain requests: the URL's "host[:port]"; tunnels: the whole target
    std::string address;    // what the 502 names: the tunnel target, or host:port (":80" added)
    std::string port;       // the text after the first ":" ("80" when a URL gives none)
};

// The 400 message for a request whose target cannot be used.
struct TargetError {
    std::string message;  // "Bad Request" or "Cannot determine target host"
};

// CONNECT (any letter case) takes "host:port"; every other method needs an
// absolute "http://" URL.
std::expected<ProxyTarget, TargetError> determine_target(std::string_view method, std::string_view target);

// 1..65535 in decimal, nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// How a message body is delimited on the wire.
enum class Framing { none, length, chunked, until_close };

// Transfer codings the proxy accepts on a message: none, or exactly "chunked".
bool transfer_encoding_acceptable(const boost::beast::http::fields& fields);

// The request as sent upstream: the request line as received (absolute URL
// included; `version` 10 or 11), the client's fields without hop-by-hop
// ones, Host set to the URL's authority, the proxy's own framing, and
// "Connection: close".
std::string upstream_request_head(std::string_view method, std::string_view target, unsigned version,
                                  const boost::beast::http::fields& fields, std::string_view authority, Framing framing,
                                  std::uint64_t content_length);

// The response as sent to the client: status line, fields without hop-by-hop
// ones, the proxy's framing, and "Connection: close" unless kept alive.
// Bodiless responses (HEAD, 204, 304) keep a Content-Length they were given.
std::string client_response_head(unsigned status, std::string_view reason, const boost::beast::http::fields& fields,
                                 Framing framing, std::uint64_t content_length, bool keep_alive);

// An error reply: "HTTP/1.1 {code} {reason}" with a small HTML body naming
// the message, and "Connection: close".
std::string proxy_error_reply(unsigned code, std::string_view message);

// The 39-byte answer that opens a tunnel.
inline constexpr std::string_view tunnel_established = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace proxy
