/*
 * Works out where a request wants to go and writes the heads and error replies the proxy sends, as
 * plain text. `determine_target` leaves the port as text, for `parse_port` to judge later. The
 * head builders copy the fields that may travel on, then add the framing the caller chose, so that
 * the head matches the way the body is really sent. Nothing here keeps state.
 */
#include "proxy/proxy_http.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace proxy {

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

// The lambda takes `unsigned char` because `std::tolower` is undefined for negative values, which
// bytes above 127 may be as plain `char`.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Strips spaces and tabs only; the result points into the caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Fields that describe one hop only, and those a Connection field names.
std::vector<std::string> hop_by_hop(const http::fields& fields) {
    std::vector<std::string> names = {
        "connection", "keep-alive",        "proxy-connection", "proxy-authorization", "proxy-authenticate", "te",
        "trailer",    "transfer-encoding", "upgrade"};
    // "Connection: close, X-Trace" adds "close" and "x-trace" to the fixed names, so an X-Trace
    // field is dropped as well. Empty items between commas are skipped.
    for (const auto& f : fields) {
        if (!iequals(f.name_string(), "connection")) continue;
        std::string_view value = f.value();
        while (!value.empty()) {
            auto comma = value.find(',');
            auto token = trim(value.substr(0, comma));
            if (!token.empty()) names.push_back(lower(token));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return names;
}

bool named(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, name); });
}

// `also_drop` names fields that the caller leaves out or writes itself, so that they do not appear
// twice.
void append_fields(std::string& out, const http::fields& fields, std::initializer_list<std::string_view> also_drop) {
    const auto drop = hop_by_hop(fields);
    for (const auto& f : fields) {
        const std::string_view name = f.name_string();
        if (named(drop, name)) continue;
        if (std::any_of(also_drop.begin(), also_drop.end(), [&](std::string_view d) { return iequals(d, name); }))
            continue;
        out.append(name).append(": ").append(f.value()).append("\r\n");
    }
}

// `none` and `until_close` add nothing: the first has no body, and the second is ended by the
// close of the connection.
void append_framing(std::string& out, Framing framing, std::uint64_t content_length) {
    if (framing == Framing::length) out += fmt::format("Content-Length: {}\r\n", content_length);
    if (framing == Framing::chunked) out += "Transfer-Encoding: chunked\r\n";
}

}  // namespace

// At most five digits are let through, so the conversion cannot overflow and its result needs no
// check. "443" gives 443; "", "0", "+80" and "65536" give nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    unsigned v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

std::expected<ProxyTarget, TargetError> determine_target(std::string_view method, std::string_view target) {
    ProxyTarget t;
    if (iequals(method, "CONNECT")) {
        t.tunnel = true;
        // "Example.com:443" gives the host "Example.com", the key "example.com" and the port
        // "443". With no colon, `substr` takes the whole target.
        const auto colon = target.find(':');
        t.host = std::string(target.substr(0, colon));
        if (t.host.empty()) return std::unexpected(TargetError{"Cannot determine target host"});
        t.host_key = lower(t.host);
        t.authority = std::string(target);
        t.address = std::string(target);
        // A CONNECT gets no default port: the empty text fails in `parse_port`, and the client is
        // told the port is invalid.
        t.port = colon == std::string_view::npos ? "" : std::string(target.substr(colon + 1));
        return t;
    }
    if (target.size() > 6 && target.starts_with("http://")) {
        const std::string_view rest = target.substr(7);
        const std::string_view authority = rest.substr(0, rest.find('/'));
        const auto colon = authority.find(':');
        t.host = lower(authority.substr(0, colon));
        if (t.host.empty()) return std::unexpected(TargetError{"Cannot determine target host"});
        t.host_key = t.host;
        t.authority = std::string(authority);
        t.address = colon == std::string_view::npos ? t.authority + ":80" : t.authority;
        t.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
        return t;
    }
    // Origin-form and every other form: the proxy forwards absolute http URLs only.
    return std::unexpected(TargetError{"Bad Request"});
}

// No such field is fine. A second one, or any value but "chunked" alone, is not: "gzip, chunked"
// is refused.
bool transfer_encoding_acceptable(const http::fields& fields) {
    int seen = 0;
    for (const auto& f : fields) {
        if (!iequals(f.name_string(), "transfer-encoding")) continue;
        if (++seen > 1 || !iequals(trim(f.value()), "chunked")) return false;
    }
    return true;
}

// The client's Host and Content-Length are dropped and written anew, so the upstream sees the
// authority that was checked and a single framing.
std::string upstream_request_head(std::string_view method, std::string_view target, unsigned version,
                                  const http::fields& fields, std::string_view authority, Framing framing,
                                  std::uint64_t content_length) {
    std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", method, target, version / 10, version % 10);
    append_fields(out, fields, {"host", "content-length"});
    out.append("Host: ").append(authority).append("\r\n");
    append_framing(out, framing, content_length);
    // Tells the upstream to close after its response, as its connection is not used again.
    out += "Connection: close\r\n\r\n";
    return out;
}

std::string client_response_head(unsigned status, std::string_view reason, const http::fields& fields, Framing framing,
                                 std::uint64_t content_length, bool keep_alive) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
    // A response without a body may still state a length, as for a HEAD or a 304, and that is
    // passed on. In the other cases it is dropped: `append_framing` writes its own, or, for 1xx
    // and 204, none belongs there.
    const bool keeps_length = framing == Framing::none && status != 204 && status / 100 != 1;
    if (keeps_length)
        append_fields(out, fields, {});
    else
        append_fields(out, fields, {"content-length"});
    append_framing(out, framing, content_length);
    // An interim head says nothing about closing; the final response does.
    if (!keep_alive && status / 100 != 1) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

std::string proxy_error_reply(unsigned code, std::string_view message) {
    std::string_view reason = code == 400   ? "Bad Request"
                              : code == 403 ? "Forbidden"
                              : code == 502 ? "Bad Gateway"
                                            : "Error";
    // Built before the head, because Content-Length must count its bytes.
    std::string body = fmt::format("<html><body><h1>{} {}</h1><p>{}</p></body></html>", code, reason, message);
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", code, reason, body.size(),
                       body);
}

}  // namespace proxy
