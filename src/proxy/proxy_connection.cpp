/*
 * Carries one client connection from its first request head to its close, as a coroutine on the
 * slot's strand. The target of each request is worked out and checked against the rules, and only
 * the addresses that check returned are connected to. A CONNECT becomes a byte tunnel and uses the
 * connection up. A plain http request is sent upstream by one coroutine while another relays the
 * response, and the two coordinate through the flags of a shared `Exchange`. The watchdog limits
 * socket waits by closing sockets, so a timeout surfaces as a failed operation and callers ask
 * `fired()` to tell the two apart.
 */
#include "proxy/proxy_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cstdio>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "proxy/proxy_http.hpp"
#include "proxy/relay.hpp"
#include "proxy/target_check.hpp"

namespace proxy::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ip = asio::ip;
using tcp = ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

using namespace asio::experimental::awaitable_operators;

// Makes an awaited operation return its error in a tuple instead of throwing, so a closed socket
// is handled inline as an ordinary result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Also the room the read buffers have beyond the largest head, for body bytes that arrive together
// with it.
constexpr std::size_t relay_chunk = 8192;

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

void log_connection_error(std::string_view what) { fmt::print(stderr, "[proxy] connection error: {}\n", what); }

// Compares categories, not values: the errors of Beast's HTTP parser share one category, so any of
// them matches, while a socket error such as a reset does not.
bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Closes sockets of the connection when its deadline passes: a fixed one, or
// one that every byte moved pushes back. Everything runs on the strand.
class Watchdog {
public:
    // Which sockets an expiry closes. The other stays usable: a connect that times out under
    // `upstream` can still be answered with a 502 on the client socket.
    enum class Ends { client, upstream, both };

    explicit Watchdog(ConnectionSlot& slot) : slot_(slot), timer_(slot.strand) {}

    // The zero idle span marks the deadline as fixed; `touch()` does not move it.
    void start_until(Clock::time_point deadline, Ends ends) { start(deadline, Clock::duration::zero(), ends); }
    void start_idle(Clock::duration idle, Ends ends) { start(Clock::now(), idle, ends); }
    // Only records the time. The pending timer is left alone and looks at the new value when it
    // wakes, so moving a chunk costs no timer operation.
    void touch() {
        activity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        slot_.touch();
    }
    // On the strand, or while the context is not running.
    void stop() {
        // Cancelling cannot recall a handler that is already queued as expired; the new generation
        // makes it return without closing anything. `fired_` is kept, so callers can ask after
        // stopping.
        ++generation_;
        timer_.cancel();
    }
    bool fired() const { return fired_; }

private:
    Clock::time_point deadline() const {
        if (idle_ == Clock::duration::zero()) return fixed_;
        return Clock::time_point(Clock::duration(activity_.load(std::memory_order_relaxed))) + idle_;
    }
    // The fields are set before `arm()`, which computes the first expiry from them. Starting again
    // replaces a wait still pending, whose handler then carries an outdated generation.
    void start(Clock::time_point at, Clock::duration idle, Ends ends) {
        ++generation_;
        slot_.touch();
        fixed_ = at;
        activity_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
        idle_ = idle;
        ends_ = ends;
        fired_ = false;
        arm();
    }
    void arm() {
        timer_.expires_at(deadline());
        timer_.async_wait([this, generation = generation_](error_code ec) {
            if (ec || generation != generation_) return;
            // Bytes moved since the timer was set, so it sleeps again for the rest. With an idle
            // span of 30 s, armed at 0 and touched at 20, it wakes at 30, finds a deadline of 50
            // and waits until then.
            if (Clock::now() < deadline()) return arm();
            // Set before the sockets close, so that the coroutine which the close wakes with an
            // error already sees a timeout.
            fired_ = true;
            error_code ignored;
            if (ends_ != Ends::upstream) slot_.client.close(ignored);
            if (ends_ != Ends::client) slot_.upstream.close(ignored);
        });
    }

    ConnectionSlot& slot_;
    asio::steady_timer timer_;
    Clock::time_point fixed_{};
    // A raw clock count, because a `time_point` is not what the atomic holds; `deadline()` turns
    // it back.
    std::atomic<Clock::rep> activity_{0};
    Clock::duration idle_{};
    Ends ends_ = Ends::both;
    std::uint64_t generation_ = 0;
    std::atomic<bool> fired_{false};
};

// One forwarded request and its response, as the two relays see them.
struct Exchange {
    std::string address;  // what a 502 names
    unsigned client_version = 11;
    bool head_request = false;
    bool client_keep_alive = false;

    std::atomic<bool> request_done{false};       // the whole request went upstream
    std::atomic<bool> request_malformed{false};  // its body broke the framing its head announced
    std::atomic<bool> request_over{false};       // the request relay has ended
    // Once set, no error reply may be written: its bytes would land inside the response already
    // begun.
    std::atomic<bool> response_started{false};   // bytes of a response reached the client
    std::atomic<bool> response_done{false};      // the whole response reached the client
    std::atomic<bool> response_over{false};
    std::atomic<bool> keep_alive{false};  // the response allows another request
};

// Serves the requests of one slot in turn. It holds what must outlast a single request: the
// watchdog, and the client buffer, which may already contain body bytes or the start of the next
// request.
class Connection {
public:
    Connection(ProxyShared& shared, ConnectionSlot& slot)
        : shared_(shared),
          slot_(slot),
          limits_(shared.limits),
          dog_(slot),
          client_buffer_(limits_.max_head_bytes + relay_chunk) {}

    // `handle_proxy_connection`: requests one after another, each checked.
    asio::awaitable<void> run() {
        for (;;) {
            if (slot_.closing) co_return;
            // A Beast parser reads one message, so every request gets a new one; bytes read beyond
            // the head stay in `client_buffer_`.
            auto parser = std::make_unique<RequestParser>();
            parser->header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
            // Beast would otherwise fail a body above its default limit. Bodies are streamed a
            // chunk at a time, so their size costs no memory here.
            parser->body_limit(boost::none);

            slot_.awaiting_request = true;
            // The deadline is fixed: a client that trickles its head byte by byte gains no time by
            // it.
            dog_.start_until(Clock::now() + limits_.head_timeout, Watchdog::Ends::client);
            auto [ec, n] = co_await http::async_read_header(slot_.client, client_buffer_, *parser, use_tuple);
            dog_.stop();
            slot_.touch();
            slot_.awaiting_request = false;

            // The order of these tests matters. A close from outside ends quietly, and a timeout
            // must be recognised before `ec` is read, since `ec` would only show that the socket
            // was closed.
            if (slot_.closing) co_return;
            if (dog_.fired())
                co_return log_connection_error(asio::error::make_error_code(asio::error::timed_out).message());
            if (ec == http::error::end_of_stream) co_return;  // closed before a request began
            if (ec) {
                if (is_parse_error(ec)) co_return co_await write_proxy_error(400, "Bad Request");
                co_return log_connection_error(ec.message());
            }
            if (!co_await serve(*parser)) co_return;
        }
    }

private:
    // Unlike `send`, does not touch the watchdog; it is used under fixed deadlines.
    asio::awaitable<error_code> write_all(tcp::socket& socket, std::string_view bytes) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
        co_return ec;
    }

    // Writes within a relay; every write pushes the idle deadline back.
    asio::awaitable<bool> send(tcp::socket& socket, asio::const_buffer bytes) {
        auto [ec, n] = co_await asio::async_write(socket, bytes, use_tuple);
        if (ec) co_return false;
        dog_.touch();
        co_return true;
    }

    // Sends one piece of body, as a chunk of its own when `chunked`: 26 bytes go out as "1a",
    // CRLF, the data, CRLF. `size` must not be zero then, because a zero size line would end the
    // body; both relays check this before calling.
    asio::awaitable<bool> send_body(tcp::socket& socket, bool chunked, const char* data, std::size_t size) {
        if (!chunked) co_return co_await send(socket, asio::buffer(data, size));
        const std::string size_line = fmt::format("{:x}\r\n", size);
        const std::array<asio::const_buffer, 3> pieces = {asio::buffer(size_line), asio::buffer(data, size),
                                                          asio::buffer("\r\n", 2)};
        auto [ec, n] = co_await asio::async_write(socket, pieces, use_tuple);
        if (ec) co_return false;
        dog_.touch();
        co_return true;
    }

    // `write_proxy_error`: the status reply, then the connection ends.
    asio::awaitable<void> write_proxy_error(unsigned code, std::string_view message) {
        // The reply stays in this frame until the write ends, as `write_all` only holds a view of
        // it. The fixed deadline keeps a client that does not read from holding the connection
        // open.
        const std::string reply = proxy_error_reply(code, message);
        dog_.start_until(Clock::now() + limits_.forward_idle, Watchdog::Ends::client);
        co_await write_all(slot_.client, reply);
        dog_.stop();
    }

    // Names are looked up on the lookup threads, so that a slow resolver
    // never holds up the other connections; literals are judged here.
    asio::awaitable<TargetVerdict> check(const std::string& host) {
        // The shared pointer keeps this rule set alive for the whole check, even if another
        // becomes current during a slow look-up.
        auto rules = shared_.rules->current();
        // Blocks the thread that calls it. The service "0" is a placeholder: only the addresses
        // are used, and the port is added when connecting.
        const HostResolver resolve = [&executor = shared_.lookups](const std::string& name)
            -> std::expected<std::vector<ip::address>, std::string> {
            tcp::resolver resolver(executor);
            error_code ec;
            auto results = resolver.resolve(name, "0", ec);
            if (ec) return std::unexpected(ec.message());
            std::vector<ip::address> addresses;
            for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
            return addresses;
        };
        if (parse_dotted_ipv4(host)) co_return check_target(*rules, host, resolve);
        // The check runs on a lookup thread, but the await resumes on the strand, so the caller
        // may go on using the slot directly.
        auto checked = asio::co_spawn(shared_.lookups, check_elsewhere(std::move(rules), host, resolve),
                                      asio::use_awaitable);
        co_return co_await std::move(checked);
    }

    // Takes its arguments by value, so that its own frame holds them while it runs on another
    // thread.
    static asio::awaitable<TargetVerdict> check_elsewhere(std::shared_ptr<const ProxyRuleSet> rules, std::string host,
                                                          HostResolver resolve) {
        co_return check_target(*rules, host, resolve);
    }

    // One request head has been read: decide, then tunnel or forward.
    // True when the connection may carry another request.
    asio::awaitable<bool> serve(RequestParser& parser) {
        const auto& request = parser.get();
        const std::string method(request.method_string());
        const std::string target(request.target());

        auto where = determine_target(method, target);
        if (!where) {
            co_await write_proxy_error(400, where.error().message);
            co_return false;
        }
        // A body the proxy cannot delimit is refused before anything is looked up or connected. A
        // CONNECT is exempt, as its bytes are relayed without framing.
        if (!where->tunnel && !transfer_encoding_acceptable(request)) {
            co_await write_proxy_error(400, "Bad Request");
            co_return false;
        }

        // The verdict carries the addresses that are later connected to. The name is not resolved
        // again, so it cannot point elsewhere between check and connect.
        const TargetVerdict verdict = co_await check(where->host_key);
        if (slot_.closing) co_return false;
        if (verdict.outcome == TargetVerdict::Outcome::blocked) {
            fmt::print(stderr, "[proxy] BLOCKED: {}\n", where->host);
            const std::string message =
                fmt::format("[sandbox-network-blocked] {} is not in the network whitelist", where->host);
            co_await write_proxy_error(403, message);
            co_return false;
        }
        if (verdict.outcome == TargetVerdict::Outcome::unresolved) {
            co_await cannot_connect(where->address, verdict.error);
            co_return false;
        }
        // Judged after the rules, so a blocked host gets its 403 even when its port is malformed.
        const auto port = parse_port(where->port);
        if (!port) {
            co_await cannot_connect(where->address, "invalid port");
            co_return false;
        }
        if (where->tunnel) {
            co_await tunnel_connect(*where, verdict.addresses, *port);
            co_return false;
        }
        co_return co_await forward_plain_http(parser, *where, verdict.addresses, *port);
    }

    asio::awaitable<void> cannot_connect(std::string_view address, std::string_view error) {
        const std::string message = fmt::format("Cannot connect to {}: {}", address, error);
        co_await write_proxy_error(502, message);
        log_connection_error(message);
    }

    // Tries the vetted addresses in order; the first that answers is kept.
    asio::awaitable<error_code> connect_upstream(const std::vector<ip::address>& addresses, std::uint16_t port) {
        // The answer when `addresses` is empty; otherwise it is replaced by the outcome of the
        // latest address tried.
        error_code result = asio::error::host_not_found;
        // One deadline covers all the attempts together, not each address.
        dog_.start_until(Clock::now() + limits_.forward_idle, Watchdog::Ends::upstream);
        for (const auto& address : addresses) {
            if (dog_.fired() || slot_.closing) break;
            // Whatever let it through, an unspecified address would reach
            // this machine itself and a metadata address the cloud's
            // credentials: neither is ever connected.
            if (is_never_a_target(address)) {
                result = asio::error::access_denied;
                continue;
            }
            error_code ignored;
            // A socket left over from a failed attempt is closed first; `async_connect` then opens
            // it for the family of the new address, so IPv4 can follow IPv6.
            slot_.upstream.close(ignored);
            auto [ec] = co_await slot_.upstream.async_connect(tcp::endpoint(address, port), use_tuple);
            result = ec;
            if (!ec) break;
        }
        dog_.stop();
        // Replaces the cancellation error that closing the socket produced, and overrides a
        // connect that finished just as the deadline passed.
        if (dog_.fired()) result = asio::error::timed_out;
        co_return result;
    }

    // `tunnel_connect`: the 39-byte acceptance, then bytes both ways.
    asio::awaitable<void> tunnel_connect(const ProxyTarget& where, const std::vector<ip::address>& addresses,
                                         std::uint16_t port) {
        // The client is told of acceptance only after the upstream has answered, so a failure can
        // still be reported as an HTTP 502.
        if (auto ec = co_await connect_upstream(addresses, port)) {
            const std::string error = ec.message();
            co_return co_await cannot_connect(where.address, error);
        }

        dog_.start_until(Clock::now() + limits_.forward_idle, Watchdog::Ends::both);
        const error_code ec = co_await write_all(slot_.client, tunnel_established);
        dog_.stop();
        if (ec || slot_.closing || dog_.fired()) co_return;

        // Bytes the client sent right behind its request head go first.
        const std::string early = beast::buffers_to_string(client_buffer_.data());
        client_buffer_.consume(client_buffer_.size());
        dog_.start_idle(limits_.tunnel_idle, Watchdog::Ends::both);
        // `&&` runs both directions at once and waits for both, so the end of one does not cut off
        // the other. Early bytes exist only from client to upstream.
        auto both_ways =
            relay_tunnel(slot_.client, slot_.upstream, early) && relay_tunnel(slot_.upstream, slot_.client, "");
        co_await std::move(both_ways);
        dog_.stop();
    }

    // One direction of a tunnel; see `relay_socket`.
    asio::awaitable<void> relay_tunnel(tcp::socket& from, tcp::socket& to, std::string early) {
        if (!early.empty() && !co_await send(to, asio::buffer(early))) {
            error_code ignored;
            // Only the sending half is shut, leaving the opposite direction to finish by itself.
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        const std::function<void()> progress = [this] { dog_.touch(); };
        co_await relay_socket(from, to, shared_.pipes, progress);
    }

    // `forward_plain_http`: the request upstream on a connection of its own,
    // the response back. True when the client may send another request.
    asio::awaitable<bool> forward_plain_http(RequestParser& parser, const ProxyTarget& where,
                                             const std::vector<ip::address>& addresses, std::uint16_t port) {
        if (auto ec = co_await connect_upstream(addresses, port)) {
            const std::string error = ec.message();
            co_await cannot_connect(where.address, error);
            co_return false;
        }
        const auto& request = parser.get();
        Exchange x;
        x.address = where.address;
        x.client_version = request.version();
        x.head_request = request.method_string() == "HEAD";
        // Beast writes HTTP/1.1 as 11, so a 1.0 client (10) gets one request per connection even
        // if it asks for more.
        x.client_keep_alive = request.version() >= 11 && request.keep_alive();

        // A request with neither chunked coding nor a length has no body, unlike a response, which
        // may run until the close.
        const Framing framing = parser.chunked()                      ? Framing::chunked
                                : parser.content_length().has_value() ? Framing::length
                                                                      : Framing::none;
        const std::string head =
            upstream_request_head(request.method_string(), request.target(), request.version(), request,
                                  where.authority, framing, parser.content_length().value_or(0));

        // Both relays share this deadline: bytes moving either way keep the exchange alive, so a
        // long upload does not time out the waiting response.
        dog_.start_idle(limits_.forward_idle, Watchdog::Ends::both);
        // `x`, `head` and `parser` are passed by reference; they stay valid because this frame
        // waits for both relays to end.
        auto both_ways = send_request(parser, head, framing, x) && relay_response(x);
        co_await std::move(both_ways);
        dog_.stop();
        error_code ignored;
        // The upstream connection serves one request. The next may name another host and gets its
        // own check and connect.
        slot_.upstream.close(ignored);

        if (slot_.closing) co_return false;
        if (dog_.fired()) {
            log_connection_error(asio::error::make_error_code(asio::error::timed_out).message());
            co_return false;
        }
        // `send_request` only records the malformed body, and the 400 is written here, once the
        // response relay has ended and cannot write to the client as well.
        if (x.request_malformed && !x.response_started) {
            co_await write_proxy_error(400, "Bad Request");
            co_return false;
        }
        // Reuse needs both messages complete; otherwise leftover bytes could be taken for the next
        // request or response.
        co_return x.request_done && x.response_done && x.keep_alive;
    }

    // Client to upstream: the head, then the body as its framing delimits it.
    asio::awaitable<void> send_request(RequestParser& parser, const std::string& head, Framing framing, Exchange& x) {
        const bool chunked = framing == Framing::chunked;
        bool ok = co_await send(slot_.upstream, asio::buffer(head));
        std::array<char, relay_chunk> chunk;
        while (ok && !parser.is_done() && !x.response_over) {
            auto& body = parser.get().body();
            // The parser writes decoded body bytes here, advancing `data` and lowering `size`, so
            // both are set anew before each read.
            body.data = chunk.data();
            body.size = chunk.size();
            auto [ec, n] = co_await http::async_read_some(slot_.client, client_buffer_, parser, use_tuple);
            // Only says that the chunk is full; the bytes in it are good and the next round goes
            // on.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                // After the response is over, a failed read is the doing of `relay_response`,
                // which shuts the receiving side, and not a malformed body.
                if (!x.response_over) x.request_malformed = is_parse_error(ec);
                ok = false;
                break;
            }
            dog_.touch();
            // `size` now holds the room left: 8192 offered with 3000 left means 5192 bytes
            // arrived.
            const std::size_t got = chunk.size() - parser.get().body().size;
            if (got > 0 && !x.response_over) ok = co_await send_body(slot_.upstream, chunked, chunk.data(), got);
        }
        // Sent only once the client's own body has ended, so that one cut short never looks
        // complete upstream.
        if (ok && chunked && parser.is_done()) ok = co_await send(slot_.upstream, asio::buffer("0\r\n\r\n", 5));
        x.request_done = ok && parser.is_done();
        // Set before the shutdown below, which wakes `relay_response`; it must find the flag to
        // know that the client broke off.
        x.request_over = true;
        if (!x.request_done && !x.response_over) {
            // The client broke off: the response has nowhere to go.
            error_code ignored;
            slot_.upstream.shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    // Upstream to client: interim responses, then the final one, re-framed.
    asio::awaitable<void> relay_response(Exchange& x) {
        // Outlives the parsers of the loop: bytes read behind an interim response belong to the
        // next one.
        beast::flat_buffer buffer(limits_.max_head_bytes + relay_chunk);
        std::string failure;
        bool ok = true;
        for (;;) {
            ResponseParser parser;
            parser.header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
            parser.body_limit(boost::none);
            // The answer to a HEAD may announce a length but has no body; without this the parser
            // would wait for one.
            if (x.head_request) parser.skip(true);

            auto [ec, n] = co_await http::async_read_header(slot_.upstream, buffer, parser, use_tuple);
            if (ec) {
                failure = ec.message();
                break;
            }
            dog_.touch();
            const auto& response = parser.get();
            const unsigned status = response.result_int();
            // The Upgrade field is dropped from the request head, and what follows a 101 would no
            // longer be HTTP.
            if (status == 101) {
                failure = "unexpected switch of protocols";
                break;
            }
            if (status / 100 == 1) {
                // HTTP/1.0 knows no interim responses, so they are dropped and the final one
                // awaited.
                if (x.client_version < 11) continue;
                const std::string interim =
                    client_response_head(status, response.reason(), response, Framing::none, 0, true);
                x.response_started = true;
                if (!(ok = co_await send(slot_.client, asio::buffer(interim)))) break;
                continue;
            }
            if (!transfer_encoding_acceptable(response)) {
                failure = "unsupported transfer coding";
                break;
            }

            // Without a length or chunked coding, the body runs until the upstream closes.
            Framing framing = Framing::until_close;
            // Done right after the head means no body: a HEAD, a 204, a 304 or a length of zero.
            if (parser.is_done())
                framing = Framing::none;
            else if (parser.chunked())
                framing = x.client_version >= 11 ? Framing::chunked : Framing::until_close;
            else if (parser.content_length())
                framing = Framing::length;
            x.keep_alive = x.client_keep_alive && framing != Framing::until_close;

            const std::string head = client_response_head(status, response.reason(), response, framing,
                                                          parser.content_length().value_or(0), x.keep_alive);
            // Set before the write, which can fail after part of the head has gone out.
            x.response_started = true;
            ok = co_await send(slot_.client, asio::buffer(head));

            std::array<char, relay_chunk> chunk;
            while (ok && !parser.is_done() && !(x.request_over && !x.request_done)) {
                auto& body = parser.get().body();
                body.data = chunk.data();
                body.size = chunk.size();
                auto [rec, m] = co_await http::async_read_some(slot_.upstream, buffer, parser, use_tuple);
                if (rec == http::error::need_buffer) rec = {};
                if (rec) {
                    ok = false;
                    break;
                }
                dog_.touch();
                const std::size_t got = chunk.size() - parser.get().body().size;
                if (got > 0) ok = co_await send_body(slot_.client, framing == Framing::chunked, chunk.data(), got);
            }
            if (ok && framing == Framing::chunked && parser.is_done())
                ok = co_await send(slot_.client, asio::buffer("0\r\n\r\n", 5));
            // For a body that runs until the close, Beast takes the upstream's end of stream as
            // the end of the message, so it counts as done too.
            x.response_done = ok && parser.is_done();
            break;
        }

        const bool client_gone = x.request_over && !x.request_done;
        // A 502 is sent only for a failure of the upstream's own. When the client broke off, the
        // read failed because `send_request` shut the upstream socket.
        if (!failure.empty() && !x.response_started && !client_gone && !dog_.fired() && !slot_.closing) {
            const std::string message = fmt::format("Invalid response from {}: {}", x.address, failure);
            const std::string reply = proxy_error_reply(502, message);
            co_await send(slot_.client, asio::buffer(reply));
            log_connection_error(message);
        }
        // Set before the shutdown below, so that `send_request`, woken by it, neither reports a
        // malformed body nor shuts the upstream.
        x.response_over = true;
        if (!x.request_over) {
            // The exchange is over while the client still sends: this
            // connection cannot carry another request.
            x.keep_alive = false;
            error_code ignored;
            // Ends a read of the client's body that may be pending; the sending side stays open.
            slot_.client.shutdown(tcp::socket::shutdown_receive, ignored);
        }
    }

    ProxyShared& shared_;
    ConnectionSlot& slot_;
    const ProxyLimits limits_;
    Watchdog dog_;
    // Its size is computed from `limits_`, which must therefore be declared before it.
    beast::flat_buffer client_buffer_;
};

}  // namespace

// The shared pointers live in this frame and keep both objects alive for the references
// `Connection` holds. Exceptions stop at the catch, so the closing steps follow however `run()`
// ended.
asio::awaitable<void> handle_proxy_connection(std::shared_ptr<ProxyShared> shared,
                                              std::shared_ptr<ConnectionSlot> slot) {
    try {
        Connection connection(*shared, *slot);
        co_await connection.run();
    } catch (const std::exception& e) {
        log_connection_error(e.what());
    }
    error_code ignored;
    slot->client.close(ignored);
    slot->upstream.close(ignored);
    // Comes last: whoever waits for connections to leave `open` finds the sockets already closed.
    shared->leave(slot.get());
}

}  // namespace proxy::detail
