/*
 * Serves pages, commands and events to a browser over HTTP on 127.0.0.1. One io thread accepts
 * sockets and wraps them in Sessions, which loop through header, token check, body and answer
 * while the connection is kept alive. Commands hop to the app's main thread and their results are
 * posted back to the io thread, so sessions and streams need no lock; the connection list has a
 * mutex of its own. A request for events hands its socket and slot to an EventStream. start() must
 * come before after_setup(), which prints the address, and stop() joins the io thread before it
 * touches the sockets.
 */
#include "framework/serve/serve_frontend.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <set>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/assets.hpp"
#include "framework/commands.hpp"
#include "framework/json_limits.hpp"
#include "framework/random.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace framework {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// CRYPTO_memcmp reads the same count from both sides, so unequal lengths must end the test first.
// For equal lengths its time does not depend on where the texts differ, so an answer does not show
// how much of a token was right.
bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; nothing when an escape is malformed or decodes to NUL.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2
            // reaches the size 3, so it is refused instead of read past the end.
            if (i + 2 >= s.size()) return std::nullopt;
            int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            char c = static_cast<char>(h * 16 + l);
            if (c == '\0') return std::nullopt;
            out.push_back(c);
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Walks the parts between ampersands and decodes the value of the first one with the name; later
// duplicates are not looked at. A name without an equals sign counts as present with an empty
// value, while a missing name and a malformed escape both give nothing. Names are compared
// undecoded, and a plus sign stays a plus sign.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        auto eq = part.find('=');
        if (part.substr(0, eq) == name) return percent_decode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Splits a header such as "a=1; b=2" at the semicolons, drops the spaces in front of each part and
// takes what follows the first equals sign, so a value may itself contain one. The first match
// wins and, unlike a query value, is not percent-decoded.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        auto part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 32) return false;
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Puts the page-start script in front of the page's own scripts.
void inject_script(std::string& html, const std::string& script) {
    // The HTML parser ends a script at its first closing tag, even inside a string literal. A
    // backslash before the slash changes nothing in a JavaScript string, so this keeps the script
    // whole. The step of 3 passes the longer replacement.
    std::string safe = script;
    for (std::size_t pos = 0; (pos = safe.find("</", pos)) != std::string::npos; pos += 3) safe.replace(pos, 2, "<\\/");
    std::string tag = "<script>" + safe + "</script>";
    // The tag is searched for in a lowered copy of at most 4096 bytes, so a large page is not
    // copied whole. Lowering changes bytes one for one, so a position found in the copy is valid
    // in html too.
    auto lower = html.substr(0, std::min<std::size_t>(html.size(), 4096));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto head = lower.find("<head");
    if (head != std::string::npos) {
        auto close = html.find('>', head);
        if (close != std::string::npos) {
            html.insert(close + 1, tag);
            return;
        }
    }
    html.insert(0, tag);
}

// A browser's navigation to a page: a GET asking for HTML, of anything but
// the bridge and the event stream.
template <class Request>
bool wants_page(const Request& req, std::string_view raw_path) {
    if (req.method() != http::verb::get) return false;
    if (raw_path.starts_with("/ipc/") || raw_path.starts_with("/ipc-body/") || raw_path == "/events") return false;
    auto accept = req[http::field::accept];
    return std::string_view(accept.data(), accept.size()).find("text/html") != std::string_view::npos;
}

// What a browser shows for a page whose token was refused: no script, no
// style, nothing the token could be read from.
constexpr std::string_view kRefusedPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Tarnix: open the address the host printed</title>\n</head>\n<body>\n"
    "<h1>This address of Tarnix is not valid now</h1>\n"
    "<p>The page did not come with the token that Tarnix asks for: the address is incomplete, "
    "or Tarnix was started with a new token.</p>\n"
    "<p>Open the address that Tarnix printed on its standard output when it started: the line that begins with "
    "<code>TARNIX_SERVE url=</code>. Copy the whole address after <code>url=</code> into this browser.</p>\n"
    "</body>\n</html>\n";

class ServeFrontend;

// The size of the reads of a large request body.
constexpr std::size_t kLargeBodyRead = 64 * 1024;

// Parameters and the spaces before them are cut off and case is ignored, so
// "Application/Octet-Stream ; x=1" is a byte body too. handle() reads the body of other types as
// JSON text.
bool is_byte_body(std::string_view content_type) {
    auto type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    return beast::iequals(type, "application/octet-stream");
}

// A command whose request carries bytes: the body is the JSON argument text
// (its length in Tarnix-Args-Length) followed by the bytes, which go into the
// arguments where Tarnix-Bytes-At (a JSON list of keys, percent-encoded) says.
struct ByteBodyRequest {
    // A view into the body of the request it was read from, so it is valid only while that request
    // is kept unchanged.
    std::string_view args_text;
    json args;
};

// Splits the body at the declared length: with length 7 and a body of 10 bytes, the first 7 are
// parsed as JSON and the last 3 go to place_byte_body() with the list of keys. A failure comes
// back as a message, which handle() sends with status 400.
std::expected<ByteBodyRequest, std::string> read_byte_body(const http::request<http::string_body>& req) {
    auto length_field = req["Tarnix-Args-Length"];
    std::string_view length_text(length_field.data(), length_field.size());
    std::size_t length = 0;
    // At most 12 decimal digits are taken, so the sum below stays under a million million and
    // cannot overflow a 64-bit size_t. Signs, spaces and an absent field are refused here.
    if (length_text.empty() || length_text.size() > 12 ||
        !std::all_of(length_text.begin(), length_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(std::string("invalid byte body: Tarnix-Args-Length must give the length of the argument text"));
    for (char c : length_text) length = length * 10 + static_cast<std::size_t>(c - '0');
    const std::string& body = req.body();
    // Checked before the split, because the byte range below would otherwise start past the end of
    // the body. A length equal to the body's is allowed and leaves no bytes.
    if (length > body.size())
        return std::unexpected(fmt::format(
            "invalid byte body: it is shorter ({} bytes) than its argument text ({} bytes): the request was cut short",
            body.size(), length));
    auto at_field = req["Tarnix-Bytes-At"];
    auto at_text = percent_decode(std::string_view(at_field.data(), at_field.size()));
    std::expected<json, std::string> at = std::unexpected(std::string());
    if (at_text) at = parse_untrusted_json(*at_text);
    if (!at || !at->is_array())
        return std::unexpected(std::string("invalid byte body: Tarnix-Bytes-At must be a list of argument keys"));
    ByteBodyRequest out{std::string_view(body).substr(0, length), nullptr};
    auto args = parse_untrusted_json(out.args_text);
    if (!args) return std::unexpected(args.error());
    std::vector<std::uint8_t> bytes(body.begin() + static_cast<std::ptrdiff_t>(length), body.end());
    if (auto placed = place_byte_body(*args, *at, std::move(bytes)); !placed) return std::unexpected(placed.error());
    out.args = std::move(*args);
    return out;
}

// The sockets the front end holds, oldest first. Mostly touched on the io
// thread, but a session whose command ran elsewhere may be let go there.
struct Connection {
    std::function<void()> close;   // closes the socket at once
    bool authenticated = false;    // a request on it showed the token
};
struct Connections {
    // Guards the list and the fields of its entries. It is not recursive, so a close function that
    // releases its slot must be called without it.
    std::mutex mutex;
    // Slots keep iterators into it, which stay valid while other entries come and go. New entries
    // go to the end, and that order makes the first match in admit() the oldest.
    std::list<Connection> list;
};

// A socket's entry among the connections, left when its owner goes.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(Connections& connections, std::function<void()> close) : connections_(&connections) {
        std::lock_guard lock(connections.mutex);
        it_ = connections.list.insert(connections.list.end(), Connection{std::move(close), false});
    }
    // The source is left with a null pointer, so its destructor does nothing and the entry is
    // erased once, by the new owner. The iterator stays good because the node itself does not
    // move.
    ConnectionSlot(ConnectionSlot&& o) noexcept : connections_(std::exchange(o.connections_, nullptr)), it_(o.it_) {}
    ConnectionSlot& operator=(ConnectionSlot&& o) noexcept {
        if (this != &o) {
            release();
            connections_ = std::exchange(o.connections_, nullptr);
            it_ = o.it_;
        }
        return *this;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { release(); }

    // Erases the entry and so frees the place for another connection. On an empty, moved-from or
    // released slot it does nothing, which lets close_now(), drop() and the destructor call it
    // without asking.
    void release() {
        if (!connections_) return;
        std::lock_guard lock(connections_->mutex);
        connections_->list.erase(it_);
        connections_ = nullptr;
    }
    // Marks the entry for as long as it lives, so admit() no longer picks this connection to make
    // room. A socket that becomes an event stream keeps the mark, since its slot moves along.
    void authenticate() {
        if (!connections_) return;
        std::lock_guard lock(connections_->mutex);
        it_->authenticated = true;
    }
    void on_close(std::function<void()> close) {
        if (!connections_) return;
        std::lock_guard lock(connections_->mutex);
        it_->close = std::move(close);
    }

private:
    Connections* connections_ = nullptr;
    std::list<Connection>::iterator it_;
};

// One open event stream. Frames are shared between the streams they go to.
struct EventStream {
    tcp::socket socket;
    std::string label;
    // The front is the frame now being written. It stays there until the write ends, because the
    // write reads from it.
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;
    bool closed = false;
    asio::steady_timer heartbeat;
    ConnectionSlot slot;
    EventStream(tcp::socket s, std::string l, ConnectionSlot c)
        : socket(std::move(s)), label(std::move(l)), heartbeat(socket.get_executor()), slot(std::move(c)) {}
};

// One HTTP connection and the requests that follow one another on it. Pending handlers and running
// commands hold shared pointers to it; when none is left, the session is destroyed and its socket
// and slot go with it. The deadline and the connection list hold weak pointers, so neither keeps a
// finished session alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(ServeFrontend& fe, tcp::socket socket)
        : fe_(fe), socket_(std::move(socket)), deadline_(socket_.get_executor()) {}
    void start(ConnectionSlot slot);
    // Closes the socket now; what is pending on it ends with an error.
    void close_now();

private:
    void arm(std::chrono::milliseconds limit);
    void disarm();
    void next_request();
    void read_header();
    void on_header(beast::error_code ec);
    bool admitted();
    void on_body(beast::error_code ec);
    void handle();
    void send(http::response<http::string_body> res);
    void send_text(http::status status, std::string text);
    void refuse(http::status status, std::string text);
    void refuse_page();
    bool from_served_origin();
    void stream_body(std::uint64_t rid, std::string label);
    void read_piece(std::uint64_t rid, const std::string& label);
    void on_piece(std::uint64_t rid, const std::string& label, CommandResult piece);
    void end_body_stream(std::uint64_t rid, const std::string& label, bool cancel);

    ServeFrontend& fe_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    // Keeps bytes read past the end of one request, which are the start of the next.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> req_;
    bool keep_alive_ = false;
    // The proofs of the token that the current request gave; more than one may be set. The origin
    // checks and the cookie answer read them after admitted() has set them.
    bool by_query_ = false, by_cookie_ = false, by_bearer_ = false;
    bool body_head_sent_ = false;   // a streamed body's answer has begun
    bool body_done_ = false;        // ... and has ended, well or not
    // The text now being written. It is a member because the write reads from it after on_piece()
    // has returned; the next piece is asked for when that write is over, so one buffer is enough.
    std::string body_out_;
    ConnectionSlot slot_;   // last: the entry goes before anything else of the session
};

// Owns the listener, the io thread and the event streams. The address, token and cookie name are
// written in start() before the thread begins and not changed after, so they are read without a
// lock. streams_ and streamed_bodies_ belong to the io thread until stop() has joined it.
class ServeFrontend : public Frontend {
public:
    explicit ServeFrontend(ServeOptions options)
        : options_(std::move(options)), acceptor_(io_), accept_retry_(io_) {
        // Connections may take at most a quarter of the descriptors the process can open, which
        // leaves room for other files: with a limit of 1024 and 1000 asked for, 256 are used. One
        // is allowed even when either number is 0.
        max_connections_ = std::max<std::size_t>(1, std::min(options_.max_connections, platform::open_file_limit() / 4));
    }

    std::expected<void, std::string> start(App& app) override {
        app_ = &app;
        token_ = options_.token.empty() ? random_hex(32) : options_.token;
        beast::error_code ec;
        tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options_.port);
        acceptor_.open(ep.protocol(), ec);
        // The steps share one error code and are skipped after the first failure, so the message
        // tells what went wrong first.
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec == asio::error::address_in_use)
            return std::unexpected(fmt::format(
                "port {0} of 127.0.0.1 is taken: another program or another Tarnix holds it. Start with --port N "
                "to choose another port, or --port 0 for a free one.",
                options_.port));
        if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", options_.port, ec.message()));
        // Asked from the socket because port 0 lets the system choose; the host, origin and cookie
        // name need the real number.
        port_ = acceptor_.local_endpoint().port();
        host_ = fmt::format("127.0.0.1:{}", port_);
        origin_ = "http://" + host_;
        cookie_name_ = fmt::format("tarnix_token_{}", port_);
        // Queued before the thread starts, since io_context::run() returns at once when it has no
        // work.
        accept();
        thread_ = platform::spawn_thread("serve-io", [this] { io_.run(); });
        return {};
    }

    void after_setup(App&) override {
        std::printf("TARNIX_SERVE url=http://%s/?token=%s\n", host_.c_str(), token_.c_str());
        std::fflush(stdout);
    }

    std::unique_ptr<WindowBackend> create_window(App&, const WindowConfig&) override { return nullptr; }
    bool has_windows() const override { return false; }

    // Must be called from another thread than the io thread, which cannot join itself. Handlers
    // still queued are not run; they are destroyed with io_, and the sessions they hold go then. A
    // second call finds the thread joined and no streams.
    void stop() override {
        io_.stop();
        if (thread_.joinable()) thread_.join();
        // The io thread is gone: nothing else touches the sockets now.
        beast::error_code ec;
        acceptor_.close(ec);
        accept_retry_.cancel();
        for (auto& s : streams_) {
            s->closed = true;
            s->socket.close(ec);
        }
        streams_.clear();
    }

    // Can be called off the io thread: the frame is built here, and the streams are touched in the
    // posted handler. With no stream open for the label the event is dropped.
    void deliver_event(std::string_view label, std::string_view event, const json& payload) override {
        json msg = {{"event", event}, {"payload", payload}};
        // A compact dump escapes line breaks inside strings, so the message stays on one data
        // line, and the empty line ends the event. Event "x" with payload 1 becomes data:
        // {"event":"x","payload":1}. Invalid UTF-8 is replaced, where the default would throw.
        auto frame = std::make_shared<const std::string>(
            "data: " + msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n");
        asio::post(io_, [this, label = std::string(label), frame = std::move(frame)] {
            // Taken first: a stream that overflows leaves the list on the way.
            std::vector<std::shared_ptr<EventStream>> to;
            for (auto& s : streams_)
                if (s->label == label) to.push_back(s);
            for (auto& s : to) queue_write(s, frame);
        });
    }

    // --- used by sessions (io thread) ---
    App& app() { return *app_; }
    asio::io_context& io() { return io_; }
    const ServeOptions& options() const { return options_; }
    const std::string& host() const { return host_; }
    const std::string& origin() const { return origin_; }
    const std::string& token() const { return token_; }
    const std::string& cookie_name() const { return cookie_name_; }
    // A response body is streamed to one connection only (io thread).
    bool claim_body(std::uint64_t rid) { return streamed_bodies_.insert(rid).second; }
    void unclaim_body(std::uint64_t rid) { streamed_bodies_.erase(rid); }

    // Takes over the socket of a session. The HTTP head goes through the same queue as the events,
    // ahead of them, and gives no length, so the answer lasts until the socket closes.
    void open_stream(tcp::socket socket, std::string label, ConnectionSlot slot) {
        auto s = std::make_shared<EventStream>(std::move(socket), std::move(label), std::move(slot));
        // Replaces the session's close function. A shared pointer here would keep the stream alive
        // through the very entry that its slot is to erase.
        s->slot.on_close([this, weak = std::weak_ptr<EventStream>(s)] {
            if (auto stream = weak.lock()) drop(stream);
        });
        streams_.push_back(s);
        queue_write(s, std::make_shared<const std::string>(
                           "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                           "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n: connected\n\n"));
        schedule_heartbeat(s);
        // A read that ends tells us the client went away.
        auto buf = std::make_shared<std::array<char, 256>>();
        watch_close(s, buf);
    }

private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors, most likely: trying again at once would
                // only spin. The waiting connections stay queued meanwhile.
                accept_retry_.expires_after(options_.accept_retry);
                accept_retry_.async_wait([this](beast::error_code e) {
                    if (!e) accept();
                });
                return;
            }
            admit(std::move(socket));
            accept();
        });
    }

    // A new connection gets a slot; when none is free, the oldest connection
    // that has not shown the token gives up its own. With every slot taken by
    // one that has, the newcomer is closed.
    void admit(tcp::socket socket) {
        std::function<void()> close_victim;
        {
            std::lock_guard lock(connections_.mutex);
            auto& list = connections_.list;
            // The newcomer is not in the list yet, so closing one victim brings the count back to
            // the maximum, not above it.
            if (list.size() >= max_connections_) {
                auto victim =
                    std::find_if(list.begin(), list.end(), [](const Connection& c) { return !c.authenticated; });
                if (victim == list.end()) {
                    beast::error_code ec;
                    socket.close(ec);
                    return;
                }
                close_victim = victim->close;   // called unlocked: closing takes the entry away
            }
        }
        if (close_victim) close_victim();
        // Answers go out as they are written: with Nagle's delay a large answer
        // stalls on every partial segment until the browser's delayed ACK.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Room for a whole large answer (a body piece of the HTTP plugin) in one write.
        socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
        // The session must be owned by a shared pointer before start(), which makes weak and
        // shared pointers to it. Once this function returns, the pending read is what keeps it
        // alive.
        auto session = std::make_shared<Session>(*this, std::move(socket));
        session->start(ConnectionSlot(connections_, [weak = std::weak_ptr<Session>(session)] {
            if (auto s = weak.lock()) s->close_now();
        }));
    }

    // Ends a stream once, however many of its handlers fail. Closing the socket makes the pending
    // read and write finish with errors; they come back here and stop at the flag. A caller must
    // hold its own pointer, since the list gives up its one.
    void drop(const std::shared_ptr<EventStream>& s) {
        if (s->closed) return;
        s->closed = true;
        s->heartbeat.cancel();
        beast::error_code ec;
        s->socket.close(ec);
        s->slot.release();
        // The queue goes with the stream: a write in progress still reads its front.
        streams_.remove(s);
    }

    // What the client sends is read into the same buffer and ignored; the failure of a read is
    // what matters. The handler holds the stream and the buffer, so both outlive the read.
    void watch_close(std::shared_ptr<EventStream> s, std::shared_ptr<std::array<char, 256>> buf) {
        s->socket.async_read_some(asio::buffer(*buf), [this, s, buf](beast::error_code ec, std::size_t) {
            if (ec) drop(s);
            else watch_close(s, buf);
        });
    }

    // A line that starts with a colon is a comment in an event stream, so the page's code does not
    // see it. It keeps a quiet connection in use, and a client that vanished shows up as a failed
    // write, which drops the stream.
    void schedule_heartbeat(std::shared_ptr<EventStream> s) {
        static const auto ping = std::make_shared<const std::string>(": ping\n\n");
        s->heartbeat.expires_after(std::chrono::seconds(15));
        s->heartbeat.async_wait([this, s](beast::error_code ec) {
            if (ec || s->closed) return;
            queue_write(s, ping);
            schedule_heartbeat(s);
        });
    }

    void queue_write(const std::shared_ptr<EventStream>& s, std::shared_ptr<const std::string> frame) {
        if (s->closed) return;
        // A page that stops reading must not make the host hoard its events:
        // past the bound its stream is closed (a frame alone always goes).
        if (!s->queue.empty() && s->queued_bytes + frame->size() > options_.max_queued_event_bytes) {
            // With a bound of 100 and 80 bytes waiting, a frame of 30 makes 110 and ends the
            // stream, while one of 20 still fits. No frame is skipped, so a page does not lose an
            // event on a stream that stays open.
            drop(s);
            return;
        }
        s->queued_bytes += frame->size();
        s->queue.push_back(std::move(frame));
        if (!s->writing) write_next(s);
    }

    // Writes the front frame and then the one after it, until the queue is empty. The writing flag
    // keeps a second async_write off the socket, where overlapping writes could mix their parts.
    void write_next(std::shared_ptr<EventStream> s) {
        if (s->queue.empty() || s->closed) {
            s->writing = false;
            return;
        }
        s->writing = true;
        asio::async_write(s->socket, asio::buffer(*s->queue.front()), [this, s](beast::error_code ec, std::size_t) {
            if (ec || s->closed) {
                drop(s);
                return;
            }
            // The size is taken off before the pop, which may free the frame, and the pop waits
            // for the end of the write, which reads the frame's text.
            s->queued_bytes -= s->queue.front()->size();
            s->queue.pop_front();
            write_next(s);
        });
    }

    ServeOptions options_;
    App* app_ = nullptr;
    // Before the io context: sessions it still holds leave their entries when it goes.
    Connections connections_;
    std::size_t max_connections_ = 0;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::string host_, origin_, token_, cookie_name_;
    std::list<std::shared_ptr<EventStream>> streams_;
    std::set<std::uint64_t> streamed_bodies_;
};

// The slot comes after construction, because its close function needs a weak pointer to the
// finished session. The limit starts here, so a client that connects and sends nothing is closed.
void Session::start(ConnectionSlot slot) {
    slot_ = std::move(slot);
    arm(fe_.options().header_time);
    read_header();
}

void Session::close_now() {
    beast::error_code ec;
    socket_.close(ec);
    disarm();
    slot_.release();
}

// The session is closed when the limit passes before disarm() or the next arm().
void Session::arm(std::chrono::milliseconds limit) {
    // A new expiry cancels the wait before it, whose handler then ends with an error.
    deadline_.expires_after(limit);
    deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        // A wait that ended as the deadline moved is no expiry.
        if (self->deadline_.expiry() > std::chrono::steady_clock::now()) return;
        self->close_now();
    });
}

// The far expiry cancels the pending wait, and a handler already queued sees a deadline in the
// future and leaves the session open.
void Session::disarm() { deadline_.expires_at(asio::steady_timer::time_point::max()); }

// After an answer: the next request on a kept-alive connection.
void Session::next_request() {
    // Bytes already in the buffer belong to a request the client sent early. They have left the
    // socket, so waiting for it to become readable could last until the idle limit.
    if (buffer_.size() > 0) {
        arm(fe_.options().header_time);
        read_header();
        return;
    }
    arm(fe_.options().idle_time);
    // Waits without reading, so that the header limit starts when the first bytes arrive and not
    // while the connection is idle.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->arm(self->fe_.options().header_time);
        self->read_header();
    });
}

void Session::read_header() {
    parser_.emplace();
    parser_->body_limit(fe_.options().max_body_bytes);
    parser_->header_limit(static_cast<std::uint32_t>(fe_.options().max_header_bytes));
    // The proofs belong to one request: a kept-alive connection must show the token again with the
    // next.
    by_query_ = by_cookie_ = by_bearer_ = false;
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void Session::on_header(beast::error_code ec) {
    // The client closed between requests or broke off. Nothing is answered and no new operation is
    // started, so the session ends when this handler returns.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) {
        disarm();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        return;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket_.is_open()) return;
    if (ec == http::error::body_limit) {
        refuse(http::status::payload_too_large, "request body too large");
        return;
    }
    if (ec) {
        refuse(http::status::bad_request, "malformed HTTP request");
        return;
    }
    if (!admitted()) return;
    if (parser_->is_done()) {
        on_body({});
        return;
    }
    // A large body is read in large pieces: the buffer's free room sets the size of each read.
    if (auto length = parser_->content_length(); !length || *length > kLargeBodyRead) buffer_.reserve(kLargeBodyRead);
    arm(fe_.options().transfer_time);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code e, std::size_t) { self->on_body(e); });
}

// The checks a request header alone decides: where it is addressed and who
// sends it. A refused request's body is never read.
bool Session::admitted() {
    const auto& req = parser_->get();
    // DNS-rebinding guard: the one Host header must name the bound address.
    if (req.count(http::field::host) > 1) {
        refuse(http::status::bad_request, "request refused: more than one Host header");
        return false;
    }
    if (req[http::field::host] != fe_.host()) {
        refuse(http::status::forbidden, "request refused: wrong Host header");
        return false;
    }
    std::string_view target(req.target().data(), req.target().size());
    auto qpos = target.find('?');
    std::string_view raw_path = target.substr(0, qpos);
    std::string_view query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);

    // Authentication: the query token on the load of a page (which trades it
    // for the cookie), the cookie, or the bearer token.
    const bool page_load = req.method() == http::verb::get &&
                           (raw_path == "/" || fe_.options().page_labels.contains(std::string(raw_path)));
    // A token in the query counts only for a GET of the root or a listed page; commands, events
    // and response bodies need the cookie or the bearer token.
    if (page_load) {
        if (auto t = query_param(query, "token"); t && constant_time_equal(*t, fe_.token())) by_query_ = true;
    }
    auto cookies = req[http::field::cookie];
    if (auto c = cookie_value(std::string_view(cookies.data(), cookies.size()), fe_.cookie_name());
        c && constant_time_equal(*c, fe_.token()))
        by_cookie_ = true;
    auto authz = req[http::field::authorization];
    std::string_view az(authz.data(), authz.size());
    if (az.starts_with("Bearer ") && constant_time_equal(az.substr(7), fe_.token())) by_bearer_ = true;
    if (!by_query_ && !by_cookie_ && !by_bearer_) {
        if (wants_page(req, raw_path)) refuse_page();
        else refuse(http::status::unauthorized, "request refused: missing or invalid token");
        return false;
    }
    // From here on the connection is not closed to make room, even if a later request on it is
    // refused.
    slot_.authenticate();
    return true;
}

void Session::on_body(beast::error_code ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket_.is_open()) return;
    if (ec == http::error::body_limit) {
        refuse(http::status::payload_too_large, "request body too large");
        return;
    }
    if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
        // The client went away before the end of its body.
        disarm();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        return;
    }
    if (ec) {
        refuse(http::status::bad_request, "malformed HTTP request");
        return;
    }
    // No limit runs while a command works; send() sets one again for the answer.
    disarm();
    req_ = parser_->release();
    keep_alive_ = req_.keep_alive();
    handle();
}

// An answer that ends the connection: the rest of the request is not read.
void Session::refuse(http::status status, std::string text) {
    if (parser_ && parser_->is_header_done()) {
        // A request without a body may leave the connection open as asked.
        keep_alive_ = parser_->is_done() && parser_->get().keep_alive();
    } else {
        // Where this request ends is not known, so what follows could not be told from the next
        // one.
        keep_alive_ = false;
    }
    req_ = {};
    send_text(status, std::move(text));
}

void Session::refuse_page() {
    keep_alive_ = parser_->is_done() && parser_->get().keep_alive();
    req_ = {};
    http::response<http::string_body> res{http::status::unauthorized, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set("Content-Security-Policy", "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set("X-Frame-Options", "DENY");
    res.body() = std::string(kRefusedPage);
    send(std::move(res));
}

// The way out for answers held whole in memory; event streams and streamed bodies write their own
// head. It adds the common headers and the length, then goes on to the next request or ends the
// connection, as keep_alive_ says.
void Session::send(http::response<http::string_body> res) {
    res.set(http::field::server, "tarnix");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    // The write reads the message after this function has returned, so its handler shares
    // ownership.
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    arm(fe_.options().transfer_time);
    http::async_write(socket_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
        // The sending side alone is shut down, so what was written can still reach the client; the
        // socket closes when the session goes.
        if (ec || !sp->keep_alive()) {
            self->disarm();
            beast::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        self->next_request();
    });
}

// An Origin header must match the served origin, even beside a bearer token. Without one only a
// bearer token passes, because a browser adds the cookie on its own and that does not show which
// page made the request. On false the refusal is already sent and the caller must return.
bool Session::from_served_origin() {
    auto origin = req_[http::field::origin];
    std::string_view o(origin.data(), origin.size());
    if (!o.empty() ? o != fe_.origin() : !by_bearer_) {
        send_text(http::status::forbidden, "request refused: the request does not come from the served origin");
        return false;
    }
    return true;
}

// The rest of a native-fetch body as one chunked answer, written as the
// transfer's bytes come: each piece is read through the window's own
// fetch_read_body (so its permissions hold) once the last one is on the
// socket, so a page that reads slowly pauses the transfer. An upstream error
// ends the answer without its last chunk; a closed connection cancels the body.
void Session::stream_body(std::uint64_t rid, std::string label) {
    if (!fe_.claim_body(rid)) {
        keep_alive_ = false;
        send_text(http::status::conflict, fmt::format("the response body {} is already being read", rid));
        return;
    }
    keep_alive_ = false;
    body_head_sent_ = body_done_ = false;
    read_piece(rid, label);
}

// Asks for one piece on the main thread and posts the result back to the io thread, where the
// socket and the flags belong. The captured shared pointer keeps the session alive between the
// two.
void Session::read_piece(std::uint64_t rid, const std::string& label) {
    App& app = fe_.app();
    auto self = shared_from_this();
    app.run_on_main([&app, self, rid, label] {
        app.invoke(Request{"plugin:http|fetch_read_body", json{{"rid", rid}}, label, [self, rid, label](CommandResult r) {
            asio::post(self->fe_.io(), [self, rid, label, r = std::move(r)]() mutable {
                self->on_piece(rid, label, std::move(r));
            });
        }});
    });
}

// Takes effect once per body, whichever path ends it first: the last piece, a bad piece, a failed
// write or the client's leaving. The id can be claimed again at once. With cancel the app is also
// asked to cancel the transfer, and the reply is ignored.
void Session::end_body_stream(std::uint64_t rid, const std::string& label, bool cancel) {
    if (body_done_) return;
    body_done_ = true;
    fe_.unclaim_body(rid);
    if (!cancel) return;
    App& app = fe_.app();
    app.run_on_main([&app, rid, label] {
        app.invoke(Request{"plugin:http|fetch_cancel_body", json{{"rid", rid}}, label, [](const CommandResult&) {}});
    });
}

void Session::on_piece(std::uint64_t rid, const std::string& label, CommandResult piece) {
    if (body_done_) return;
    if (!socket_.is_open()) {
        end_body_stream(rid, label, true);
        return;
    }
    // A good piece is binary data followed by one flag byte, so it is never empty.
    if (!piece || !piece->is_binary() || piece->get_binary().empty()) {
        bool began = body_head_sent_;
        // An error result is not followed by a cancel; a value of the wrong shape is, since its
        // transfer may still be open.
        end_body_stream(rid, label, piece.has_value());
        if (began) close_now();   // no last chunk: the page's read fails
        else send_text(http::status::not_found, piece ? "the host sent a body chunk without its end flag" : piece.error());
        return;
    }
    const auto& bytes = piece->get_binary();
    // The flag 1 marks the last piece. Five bytes that end in 0 are four bytes of data with more
    // to come.
    const bool last = bytes.back() == 1;
    body_out_.clear();
    if (!body_head_sent_) {
        body_out_ =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nServer: tarnix\r\nConnection: close\r\n\r\n";
        body_head_sent_ = true;
        // The page going away (its reader cancelled, the page closed) shows as the end of its side.
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), rid, label](beast::error_code ec) {
            // After a normal end this wait is still pending and completes when the client closes
            // its side; there is nothing left to cancel then.
            if (ec == asio::error::operation_aborted || self->body_done_) return;
            self->end_body_stream(rid, label, true);
            self->close_now();
        });
    }
    // A piece with the flag alone must write no chunk, since a chunk of size 0 means the end. A
    // piece of 27 bytes carries 26 of data, and its size line is 1a.
    if (bytes.size() > 1) {
        body_out_ += fmt::format("{:x}\r\n", bytes.size() - 1);
        body_out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
        body_out_ += "\r\n";
    }
    if (last) body_out_ += "0\r\n\r\n";
    asio::async_write(socket_, asio::buffer(body_out_), [self = shared_from_this(), rid, label, last](beast::error_code ec, std::size_t) {
        // The wait for the client's side may have ended the body while this write ran.
        if (self->body_done_) return;
        if (ec) {
            self->end_body_stream(rid, label, true);
            self->close_now();
            return;
        }
        if (!last) {
            self->read_piece(rid, label);
            return;
        }
        self->end_body_stream(rid, label, false);
        beast::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    });
}

void Session::send_text(http::status status, std::string text) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
    send(std::move(res));
}

// Takes an authenticated request to one of four ends, tested in this order: command, response
// body, event stream, asset. The path is decoded once, before the tests. An early answer must be
// followed by a return, or a second one would be written to the same socket.
void Session::handle() {
    std::string_view target(req_.target().data(), req_.target().size());
    auto qpos = target.find('?');
    std::string_view raw_path = target.substr(0, qpos);
    std::string_view query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);

    auto path = percent_decode(raw_path);
    if (!path) {
        send_text(http::status::bad_request, "malformed request path");
        return;
    }

    if (path->starts_with("/ipc/")) {
        if (req_.method() != http::verb::post) {
            send_text(http::status::method_not_allowed, "commands are sent with POST");
            return;
        }
        if (!from_served_origin()) return;
        std::string label = "main";
        auto lh = req_["Tarnix-Window"];
        if (!lh.empty()) label = std::string(lh.data(), lh.size());
        if (!valid_label(label)) {
            send_text(http::status::bad_request, "request refused: invalid window label");
            return;
        }
        auto content_type = req_[http::field::content_type];
        std::string_view args_text = req_.body();
        std::expected<json, std::string> args;
        if (is_byte_body(std::string_view(content_type.data(), content_type.size()))) {
            auto request = read_byte_body(req_);
            if (request) {
                args_text = request->args_text;
                args = std::move(request->args);
            } else {
                args = std::unexpected(std::move(request.error()));
            }
        } else {
            args = parse_untrusted_json(args_text);
        }
        if (!args) {
            send_text(http::status::bad_request, args.error());
            return;
        }
        std::string command = path->substr(5);
        App& app = fe_.app();
        auto self = shared_from_this();
        // The captures are made on the io thread, so args_text is searched for duplicate keys
        // while req_ still holds its text. The shared pointer keeps the session until the command
        // answers, and no further request is read from the connection before that.
        app.run_on_main([&app, self, command = std::move(command), args = std::move(*args), label,
                         duplicates = duplicate_keys(args_text)]() mutable {
            app.invoke(Request{std::move(command), std::move(args), std::move(label), [self](CommandResult r) {
                // The result may arrive on another thread, while the socket belongs to the io
                // thread.
                asio::post(self->fe_.io(), [self, r = std::move(r)] {
                    if (!self->socket_.is_open()) return;   // closed while the command ran
                    if (r && r->is_binary()) {
                        // Bytes travel as they are, not as a JSON list of numbers.
                        const auto& bytes = r->get_binary();
                        http::response<http::string_body> res{http::status::ok, 11};
                        res.set(http::field::content_type, "application/octet-stream");
                        res.body().assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                        self->send(std::move(res));
                    } else if (r) {
                        http::response<http::string_body> res{http::status::ok, 11};
                        res.set(http::field::content_type, "application/json");
                        res.body() = r->dump(-1, ' ', false, json::error_handler_t::replace);
                        self->send(std::move(res));
                    } else {
                        self->send_text(http::status::bad_request, r.error());
                    }
                });
            }, std::move(duplicates)});
        });
        return;
    }

    if (path->starts_with("/ipc-body/")) {
        if (req_.method() != http::verb::get) {
            send_text(http::status::method_not_allowed, "response bodies are read with GET");
            return;
        }
        // A same-origin GET carries no Origin header; the browser's fetch
        // metadata tells where it comes from instead.
        auto site = req_["Sec-Fetch-Site"];
        const bool same_origin = std::string_view(site.data(), site.size()) == "same-origin";
        if (req_[http::field::origin].empty() && !by_bearer_ && !same_origin) {
            send_text(http::status::forbidden, "request refused: the request does not come from the served origin");
            return;
        }
        // Asked only when there is an Origin header: without one it would refuse the cookie
        // requests that the fetch metadata has just let through.
        if (!req_[http::field::origin].empty() && !from_served_origin()) return;
        auto lh = req_["Tarnix-Window"];
        std::string label = lh.empty() ? "main" : std::string(lh.data(), lh.size());
        auto digits = std::string_view(*path).substr(10);
        std::uint64_t rid = 0;
        // The text after the 10 characters of /ipc-body/ must be a whole decimal number: 42
        // passes, 42x stops before the end, and a number past 64 bits gives an error.
        auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), rid);
        if (!valid_label(label) || digits.empty() || err != std::errc() || end != digits.data() + digits.size()) {
            send_text(http::status::bad_request, "request refused: invalid window label or body id");
            return;
        }
        stream_body(rid, std::move(label));
        return;
    }

    if (req_.method() != http::verb::get && req_.method() != http::verb::head) {
        send_text(http::status::method_not_allowed, "method not allowed");
        return;
    }

    if (*path == "/events") {
        std::string label = query_param(query, "label").value_or("main");
        if (!valid_label(label)) {
            send_text(http::status::bad_request, "request refused: invalid window label");
            return;
        }
        // The session gives away its socket and slot and starts no further operation, so it ends
        // with the current handler, while the stream goes on under the same connection entry.
        fe_.open_stream(std::move(socket_), std::move(label), std::move(slot_));
        return;
    }

    const auto& ctx = fe_.app().context();
    CspConfig csp{ctx.config.security.csp, ctx.config.security.nonce_exempt};
    AssetResponse asset = resolve_asset(ctx.assets, *path, csp);
    http::response<http::string_body> res{asset.status == 200 ? http::status::ok : http::status::not_found, 11};
    res.set(http::field::content_type, asset.mime_type);
    // An asset without a policy is sent unchanged; one with a policy is treated as a page and gets
    // the start script for its window.
    if (asset.csp) {
        res.set("Content-Security-Policy", *asset.csp);
        res.set("X-Frame-Options", "DENY");
        auto it = fe_.options().page_labels.find(asset.path);
        std::string label = it == fe_.options().page_labels.end() ? "main" : it->second;
        std::string script = fe_.app().page_init_script(label, "serve");
        if (fe_.options().page_script) script += fe_.options().page_script(label) + "\n";
        inject_script(asset.body, script);
    }
    // The token came in the address; from now on the browser sends it as a cookie, which page
    // scripts cannot read and which is not sent with requests from other sites.
    if (by_query_)
        res.set(http::field::set_cookie,
                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", fe_.cookie_name(), fe_.token()));
    if (req_.method() == http::verb::head) {
        res.content_length(asset.body.size());
    } else {
        res.body() = std::move(asset.body);
    }
    send(std::move(res));
}

}  // namespace

// The port is not opened here but in start(), which can report a failure.
std::unique_ptr<Frontend> make_serve_frontend(ServeOptions options) {
    return std::make_unique<ServeFrontend>(std::move(options));
}

}  // namespace framework
