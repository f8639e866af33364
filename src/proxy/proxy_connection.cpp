#include "proxy/proxy_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/thread.hpp"
#include "proxy/proxy_http.hpp"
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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t relay_chunk = 8192;

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

void log_connection_error(std::string_view what) { fmt::print(stderr, "[proxy] connection error: {}\n", what); }

bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Ends sockets of the connection when its deadline passes: a fixed one, or
// one that every byte moved pushes back (from any thread). Its timer runs on
// the strand.
class Watchdog {
public:
    enum class Ends { client, upstream, both };

    explicit Watchdog(ConnectionSlot& slot) : slot_(slot), timer_(slot.strand) {}

    void start_until(Clock::time_point deadline, Ends ends) { start(deadline, Clock::duration::zero(), ends); }
    void start_idle(Clock::duration idle, Ends ends) { start(Clock::now(), idle, ends); }
    void touch() {
        activity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        slot_.touch();
    }
    // On the strand, or while the context is not running.
    void stop() {
        ++generation_;
        timer_.cancel();
    }
    std::uint64_t generation() const { return generation_; }
    bool fired() const { return fired_; }

private:
    Clock::time_point deadline() const {
        if (idle_ == Clock::duration::zero()) return fixed_;
        return Clock::time_point(Clock::duration(activity_.load(std::memory_order_relaxed))) + idle_;
    }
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
            if (Clock::now() < deadline()) return arm();
            fired_ = true;
            error_code ignored;
            for (auto* socket : {&slot_.client, &slot_.upstream}) {
                if (ends_ == Ends::client && socket != &slot_.client) continue;
                if (ends_ == Ends::upstream && socket != &slot_.upstream) continue;
                if (slot_.relaying)
                    socket->shutdown(tcp::socket::shutdown_both, ignored);
                else
                    socket->close(ignored);
            }
        });
    }

    ConnectionSlot& slot_;
    asio::steady_timer timer_;
    Clock::time_point fixed_{};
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
    std::atomic<bool> response_started{false};   // bytes of a response reached the client
    std::atomic<bool> response_done{false};      // the whole response reached the client
    std::atomic<bool> response_over{false};
    std::atomic<bool> keep_alive{false};  // the response allows another request
};

// Reads some bytes; an interrupted receive is retried.
std::size_t receive_some(tcp::socket& socket, asio::mutable_buffer into, error_code& ec) {
    for (;;) {
        std::size_t n = socket.receive(into, 0, ec);
        if (ec != asio::error::interrupted) return n;
    }
}

// Writes every byte of the pieces; an interrupted send is retried.
template <class Buffers>
bool send_all(tcp::socket& socket, const Buffers& pieces) {
    beast::buffers_suffix<Buffers> rest(pieces);
    while (beast::buffer_bytes(rest) > 0) {
        error_code ec;
        std::size_t n = socket.send(rest, 0, ec);
        if (ec == asio::error::interrupted) continue;
        if (ec) return false;
        rest.consume(n);
    }
    return true;
}

class Connection {
public:
    Connection(ProxyShared& shared, ConnectionSlot& slot)
        : shared_(shared),
          slot_(slot),
          limits_(shared.limits),
          dog_(slot),
          client_buffer_(limits_.max_head_bytes + relay_chunk) {}

    // `handle_proxy_connection`: requests one after another, each checked.
    void run() {
        for (;;) {
            if (slot_.closing) return;
            auto parser = std::make_unique<RequestParser>();
            parser->header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
            parser->body_limit(boost::none);

            error_code ec;
            slot_.awaiting_request = true;
            dog_.start_until(Clock::now() + limits_.head_timeout, Watchdog::Ends::client);
            run_alone(read_head(*parser, ec));
            slot_.touch();
            slot_.awaiting_request = false;

            if (slot_.closing) return;
            if (dog_.fired())
                return log_connection_error(asio::error::make_error_code(asio::error::timed_out).message());
            if (ec == http::error::end_of_stream) return;  // closed before a request began
            if (ec) {
                if (is_parse_error(ec)) return write_proxy_error(400, "Bad Request");
                return log_connection_error(ec.message());
            }
            if (!serve(*parser)) return;
        }
    }

private:
    // Runs `work` on this thread until it is done.
    void run_alone(asio::awaitable<void> work) {
        slot_.context.restart();
        std::exception_ptr failure;
        asio::co_spawn(slot_.strand, std::move(work), [&](std::exception_ptr e) { failure = e; });
        slot_.context.run();
        if (failure) std::rethrow_exception(failure);
    }

    // Runs the two relays on two threads of their own while this one keeps
    // the idle deadline (started before); waits for both.
    void run_relays(const std::function<void()>& first, const std::function<void()>& second) {
        // The relays block in the kernel rather than poll; asynchronous use
        // later turns the sockets back.
        error_code ignored;
        slot_.client.native_non_blocking(false, ignored);
        slot_.upstream.native_non_blocking(false, ignored);
        slot_.relaying = true;
        slot_.context.restart();
        std::atomic<int> left{2};
        const std::uint64_t generation = dog_.generation();
        auto relay = [&](const std::function<void()>& body) {
            try {
                body();
            } catch (const std::exception& e) {
                log_connection_error(e.what());
            }
            if (--left == 0)
                asio::post(slot_.strand, [this, generation] {
                    if (dog_.generation() == generation) dog_.stop();
                });
        };
        std::thread a, b;
        try {
            a = platform::spawn_thread("proxy-relay", [&] { relay(first); });
            b = platform::spawn_thread("proxy-relay", [&] { relay(second); });
        } catch (const std::system_error& e) {
            // Without its second thread a relay could wait on the other for
            // ever: the connection ends instead.
            log_connection_error(e.what());
            slot_.end_sockets();
            if (!a.joinable()) --left;
            if (--left == 0) dog_.stop();
        }
        slot_.context.run();
        if (a.joinable()) a.join();
        if (b.joinable()) b.join();
        slot_.relaying = false;
    }

    asio::awaitable<void> read_head(RequestParser& parser, error_code& result) {
        auto [ec, n] = co_await http::async_read_header(slot_.client, client_buffer_, parser, use_tuple);
        result = ec;
        dog_.stop();
    }

    asio::awaitable<void> write_all(tcp::socket& socket, const std::string& bytes, error_code& result) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
        result = ec;
        dog_.stop();
    }

    // Writes within a relay; every write pushes the idle deadline back.
    bool send(tcp::socket& socket, asio::const_buffer bytes) {
        if (!send_all(socket, std::array<asio::const_buffer, 1>{bytes})) return false;
        dog_.touch();
        return true;
    }

    bool send_body(tcp::socket& socket, bool chunked, const char* data, std::size_t size) {
        if (!chunked) return send(socket, asio::buffer(data, size));
        const std::string size_line = fmt::format("{:x}\r\n", size);
        const std::array<asio::const_buffer, 3> pieces = {asio::buffer(size_line), asio::buffer(data, size),
                                                          asio::buffer("\r\n", 2)};
        if (!send_all(socket, pieces)) return false;
        dog_.touch();
        return true;
    }

    // `write_proxy_error`: the status reply, then the connection ends.
    void write_proxy_error(unsigned code, std::string_view message) {
        const std::string reply = proxy_error_reply(code, message);
        error_code ec;
        dog_.start_until(Clock::now() + limits_.forward_idle, Watchdog::Ends::client);
        run_alone(write_all(slot_.client, reply, ec));
    }

    std::expected<std::vector<ip::address>, std::string> resolve(const std::string& host) {
        tcp::resolver resolver(slot_.context);
        error_code ec;
        auto results = resolver.resolve(host, "0", ec);
        if (ec) return std::unexpected(ec.message());
        std::vector<ip::address> addresses;
        for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
        return addresses;
    }

    // One request head has been read: decide, then tunnel or forward.
    // True when the connection may carry another request.
    bool serve(RequestParser& parser) {
        const auto& request = parser.get();
        const std::string method(request.method_string());
        const std::string target(request.target());

        auto where = determine_target(method, target);
        if (!where) {
            write_proxy_error(400, where.error().message);
            return false;
        }
        if (!where->tunnel && !transfer_encoding_acceptable(request)) {
            write_proxy_error(400, "Bad Request");
            return false;
        }

        const auto rules = shared_.rules->current();
        const TargetVerdict verdict =
            check_target(*rules, where->host_key, [this](const std::string& host) { return resolve(host); });
        if (verdict.outcome == TargetVerdict::Outcome::blocked) {
            fmt::print(stderr, "[proxy] BLOCKED: {}\n", where->host);
            write_proxy_error(403,
                              fmt::format("[sandbox-network-blocked] {} is not in the network whitelist", where->host));
            return false;
        }
        if (verdict.outcome == TargetVerdict::Outcome::unresolved) {
            cannot_connect(where->address, verdict.error);
            return false;
        }
        const auto port = parse_port(where->port);
        if (!port) {
            cannot_connect(where->address, "invalid port");
            return false;
        }
        if (where->tunnel) {
            tunnel_connect(*where, verdict.addresses, *port);
            return false;
        }
        return forward_plain_http(parser, *where, verdict.addresses, *port);
    }

    void cannot_connect(std::string_view address, std::string_view error) {
        const std::string message = fmt::format("Cannot connect to {}: {}", address, error);
        write_proxy_error(502, message);
        log_connection_error(message);
    }

    // Tries the vetted addresses in order; the first that answers is kept.
    error_code connect_upstream(const std::vector<ip::address>& addresses, std::uint16_t port) {
        error_code result = asio::error::host_not_found;
        dog_.start_until(Clock::now() + limits_.forward_idle, Watchdog::Ends::upstream);
        run_alone(connect_to(addresses, port, result));
        if (dog_.fired()) result = asio::error::timed_out;
        return result;
    }

    asio::awaitable<void> connect_to(const std::vector<ip::address>& addresses, std::uint16_t port,
                                     error_code& result) {
        for (const auto& address : addresses) {
            if (dog_.fired() || slot_.closing) break;
            // Whatever let it through, an unspecified address would reach
            // this machine itself: it is never connected.
            if (is_unspecified_address(address)) {
                result = asio::error::access_denied;
                continue;
            }
            error_code ignored;
            slot_.upstream.close(ignored);
            auto [ec] = co_await slot_.upstream.async_connect(tcp::endpoint(address, port), use_tuple);
            result = ec;
            if (!ec) break;
        }
        dog_.stop();
    }

    // `tunnel_connect`: the 39-byte acceptance, then bytes both ways.
    void tunnel_connect(const ProxyTarget& where, const std::vector<ip::address>& addresses, std::uint16_t port) {
        if (auto ec = connect_upstream(addresses, port)) return cannot_connect(where.address, ec.message());

        error_code ec;
        dog_.start_until(Clock::now() + limits_.forward_idle, Watchdog::Ends::both);
        run_alone(write_all(slot_.client, std::string(tunnel_established), ec));
        if (ec || slot_.closing) return;

        // Bytes the client sent right behind its request head go first.
        const std::string early = beast::buffers_to_string(client_buffer_.data());
        client_buffer_.consume(client_buffer_.size());
        dog_.start_idle(limits_.tunnel_idle, Watchdog::Ends::both);
        run_relays([&] { relay_socket(slot_.client, slot_.upstream, early); },
                   [&] { relay_socket(slot_.upstream, slot_.client, {}); });
    }

    // `relay_socket`: copies until end of stream or an error, then shuts the
    // destination's sending side.
    void relay_socket(tcp::socket& from, tcp::socket& to, const std::string& early) {
        bool ok = early.empty() || send(to, asio::buffer(early));
        std::array<char, relay_chunk> chunk;
        while (ok) {
            error_code ec;
            const std::size_t n = receive_some(from, asio::buffer(chunk), ec);
            if (ec) break;
            dog_.touch();
            ok = send(to, asio::buffer(chunk.data(), n));
        }
        error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
    }

    // `forward_plain_http`: the request upstream on a connection of its own,
    // the response back. True when the client may send another request.
    bool forward_plain_http(RequestParser& parser, const ProxyTarget& where, const std::vector<ip::address>& addresses,
                            std::uint16_t port) {
        if (auto ec = connect_upstream(addresses, port)) {
            cannot_connect(where.address, ec.message());
            return false;
        }
        const auto& request = parser.get();
        Exchange x;
        x.address = where.address;
        x.client_version = request.version();
        x.head_request = request.method_string() == "HEAD";
        x.client_keep_alive = request.version() >= 11 && request.keep_alive();

        const Framing framing = parser.chunked()                      ? Framing::chunked
                                : parser.content_length().has_value() ? Framing::length
                                                                      : Framing::none;
        const std::string head =
            upstream_request_head(request.method_string(), request.target(), request.version(), request,
                                  where.authority, framing, parser.content_length().value_or(0));

        dog_.start_idle(limits_.forward_idle, Watchdog::Ends::both);
        run_relays([&] { send_request(parser, head, framing, x); }, [&] { relay_response(x); });
        error_code ignored;
        slot_.upstream.close(ignored);

        if (slot_.closing) return false;
        if (dog_.fired()) {
            log_connection_error(asio::error::make_error_code(asio::error::timed_out).message());
            return false;
        }
        if (x.request_malformed && !x.response_started) {
            write_proxy_error(400, "Bad Request");
            return false;
        }
        return x.request_done && x.response_done && x.keep_alive;
    }

    // Client to upstream: the head, then the body as its framing delimits it.
    void send_request(RequestParser& parser, const std::string& head, Framing framing, Exchange& x) {
        const bool chunked = framing == Framing::chunked;
        bool ok = send(slot_.upstream, asio::buffer(head));
        std::array<char, relay_chunk> chunk;
        while (ok && !parser.is_done() && !x.response_over) {
            auto& body = parser.get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            error_code ec;
            http::read_some(slot_.client, client_buffer_, parser, ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                if (!x.response_over) x.request_malformed = is_parse_error(ec);
                ok = false;
                break;
            }
            dog_.touch();
            const std::size_t got = chunk.size() - parser.get().body().size;
            if (got > 0 && !x.response_over) ok = send_body(slot_.upstream, chunked, chunk.data(), got);
        }
        if (ok && chunked && parser.is_done()) ok = send(slot_.upstream, asio::buffer("0\r\n\r\n", 5));
        x.request_done = ok && parser.is_done();
        x.request_over = true;
        if (!x.request_done && !x.response_over) {
            // The client broke off: the response has nowhere to go.
            error_code ignored;
            slot_.upstream.shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    // Upstream to client: interim responses, then the final one, re-framed.
    void relay_response(Exchange& x) {
        beast::flat_buffer buffer(limits_.max_head_bytes + relay_chunk);
        std::string failure;
        bool ok = true;
        for (;;) {
            ResponseParser parser;
            parser.header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
            parser.body_limit(boost::none);
            if (x.head_request) parser.skip(true);

            error_code ec;
            http::read_header(slot_.upstream, buffer, parser, ec);
            if (ec) {
                failure = ec.message();
                break;
            }
            dog_.touch();
            const auto& response = parser.get();
            const unsigned status = response.result_int();
            if (status == 101) {
                failure = "unexpected switch of protocols";
                break;
            }
            if (status / 100 == 1) {
                if (x.client_version < 11) continue;
                const std::string interim =
                    client_response_head(status, response.reason(), response, Framing::none, 0, true);
                x.response_started = true;
                if (!(ok = send(slot_.client, asio::buffer(interim)))) break;
                continue;
            }
            if (!transfer_encoding_acceptable(response)) {
                failure = "unsupported transfer coding";
                break;
            }

            Framing framing = Framing::until_close;
            if (parser.is_done())
                framing = Framing::none;
            else if (parser.chunked())
                framing = x.client_version >= 11 ? Framing::chunked : Framing::until_close;
            else if (parser.content_length())
                framing = Framing::length;
            x.keep_alive = x.client_keep_alive && framing != Framing::until_close;

            const std::string head = client_response_head(status, response.reason(), response, framing,
                                                          parser.content_length().value_or(0), x.keep_alive);
            x.response_started = true;
            ok = send(slot_.client, asio::buffer(head));

            std::array<char, relay_chunk> chunk;
            while (ok && !parser.is_done() && !(x.request_over && !x.request_done)) {
                auto& body = parser.get().body();
                body.data = chunk.data();
                body.size = chunk.size();
                http::read_some(slot_.upstream, buffer, parser, ec);
                if (ec == http::error::need_buffer) ec = {};
                if (ec) {
                    ok = false;
                    break;
                }
                dog_.touch();
                const std::size_t got = chunk.size() - parser.get().body().size;
                if (got > 0) ok = send_body(slot_.client, framing == Framing::chunked, chunk.data(), got);
            }
            if (ok && framing == Framing::chunked && parser.is_done())
                ok = send(slot_.client, asio::buffer("0\r\n\r\n", 5));
            x.response_done = ok && parser.is_done();
            break;
        }

        const bool client_gone = x.request_over && !x.request_done;
        if (!failure.empty() && !x.response_started && !client_gone && !dog_.fired() && !slot_.closing) {
            const std::string message = fmt::format("Invalid response from {}: {}", x.address, failure);
            send(slot_.client, asio::buffer(proxy_error_reply(502, message)));
            log_connection_error(message);
        }
        x.response_over = true;
        if (!x.request_over) {
            // The exchange is over while the client still sends: this
            // connection cannot carry another request.
            x.keep_alive = false;
            error_code ignored;
            slot_.client.shutdown(tcp::socket::shutdown_receive, ignored);
        }
    }

    ProxyShared& shared_;
    ConnectionSlot& slot_;
    const ProxyLimits limits_;
    Watchdog dog_;
    beast::flat_buffer client_buffer_;
};

}  // namespace

void handle_proxy_connection(std::shared_ptr<ProxyShared> shared, std::shared_ptr<ConnectionSlot> slot) {
    try {
        Connection(*shared, *slot).run();
    } catch (const std::exception& e) {
        log_connection_error(e.what());
    }
    error_code ignored;
    slot->client.close(ignored);
    slot->upstream.close(ignored);
    shared->leave(slot.get());
}

}  // namespace proxy::detail
