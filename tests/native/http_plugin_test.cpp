// The http plugin against a real HTTP server on 127.0.0.1: request and
// response as sent, streaming chunk by chunk, redirects, scopes, cancelling,
// unknown ids, the bound on what is held for a slow reader, and the address
// policy a request may carry.
#include <gtest/gtest.h>
#include "app/command_table.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "env_override.hpp"
#include "framework/app.hpp"
#include "framework/http_client.hpp"
#include "framework/plugins/plugins.hpp"
#include "host_process.hpp"
#include "app/permissions.hpp"
#include "loopback_server.hpp"
#include "test_app.hpp"

using framework::CommandResult;
using framework::json;
using namespace std::chrono_literals;

namespace {

// The bound on waiting for an answer or a gate. A wait that runs out gives false or an error
// result, so a stalled transfer shows up as a failed check and not as a hang.
constexpr auto kWait = 10s;

// --- a scripted HTTP server ------------------------------------------------------

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Two owners would close the same descriptor number twice, and the second close could hit a
    // descriptor that another thread had just been given. The deleted copies leave one owner for
    // each number.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// One request as the server parsed it. Headers are assigned by name, so a name sent twice keeps
// only its last value here.
struct Received {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return; without it the SIGPIPE would end the whole test process. False means the
// peer is gone, which handlers that stream a long body use as their cue to stop.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Whether the peer closed the connection within `bound` (anything it sends is read and dropped).
bool wait_closed(int fd, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls in slices of 50 ms, so the deadline is looked at again even when the peer stays
        // silent.
        if (::poll(&p, 1, 50) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative result a reset or other socket error; both
            // count as closed, since a cancelled transfer may end in either way.
            if (n <= 0) return true;
        }
    }
    return false;
}

// A server of one request per connection: the acceptor thread hands each connection to a thread of
// its own, which parses the request, records it and calls the handler. The connection closes when
// the handler returns, so a handler keeps a stream open by not returning. Whatever a handler
// captures by reference must be declared before the server, because the destructor joins the
// threads that use it.
class TestServer {
public:
    using Handler = std::function<void(int fd, const Received&)>;

    explicit TestServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still zero, so the kernel picks a free one and getsockname reads it
        // back into the same struct. Tests can then run side by side without agreeing on a port.
        if (::bind(listener_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_->fd, 64) != 0 ||
            ::getsockname(listener_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        // Started last: accept_loop uses the listener at once, and a throw above must not leave a
        // running thread behind.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. The flag stops the acceptor within one poll slice, and only once it is
    // joined can connections_ be walked without a lock. Each connection thread is then waited for,
    // so a handler that is still blocked holds up the end of the test.
    ~TestServer() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
    }

    // The host can be replaced to reach the same listener under another name, such as localhost,
    // which makes a different origin of it.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return fmt::format("http://{}:{}{}", host, port_, path);
    }
    std::uint16_t port() const { return port_; }
    // Gives a copy taken under the lock, as connection threads may still be adding. A request is
    // recorded before its handler runs, so a client that holds a response will find its request in
    // here.
    std::vector<Received> received() {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_->fd, POLLIN, 0};
            // The timeout is what lets the loop notice stop_; a blocking accept would keep the
            // destructor waiting for a connection that never comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listener_->fd, nullptr, nullptr);
            if (fd < 0) continue;
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int raw) {
        // Takes over the descriptor, so each early return below closes the connection as well.
        Fd conn(raw);
        // A client that connects and then says nothing would otherwise hold this thread, and the
        // destructor that joins it, without end.
        timeval tv{10, 0};
        ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string data;
        char buf[8192];
        std::size_t head_end;
        // The head may arrive in pieces, so the gathered data is searched again after each read.
        // The last read may also have brought the start of the body, which is picked up further
        // down.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        Received r;
        std::string_view head(data.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        // Splits at the first and the last space. In "POST /hello?x=1 HTTP/1.1" they are at 4 and
        // 15, so the target starts at 5 and is 15 - 4 - 1 = 10 characters long.
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        r.method = std::string(request_line.substr(0, sp1));
        r.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        // pos stands on the line break before a header line, hence the + 2 to reach its text. The
        // last header has no line break after it within head, so next becomes npos: the line then
        // runs to the end of head and the loop stops.
        for (auto pos = line_end; pos != std::string_view::npos && pos < head.size();) {
            auto next = head.find("\r\n", pos + 2);
            auto line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                // Header names are case-insensitive in HTTP, and lower case lets tests look them
                // up whatever spelling was sent. The cast to unsigned char is needed because
                // tolower is undefined for negative values.
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                r.headers[name] = std::string(value);
            }
            pos = next;
        }
        // The body is measured by Content-Length alone. Without that header the length is 0 and
        // nothing is awaited beyond what came with the head.
        std::size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        r.body = data.substr(head_end + 4);
        while (r.body.size() < length) {
            ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            r.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            // The lock is released before the handler runs. Handlers may block for seconds, and
            // received() and other connections must not wait for them.
            std::lock_guard lock(mu_);
            received_.push_back(r);
        }
        handler_(conn.fd, r);
    }

    Handler handler_;
    std::unique_ptr<Fd> listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
    // Guards received_ only; the other members are set before the acceptor starts, are atomic, or
    // belong to one thread at a time.
    std::mutex mu_;
    std::vector<Received> received_;
};

// Builds a complete response with a matching Content-Length. Every extra header must bring its own
// line break, because the one that follows extra_headers in the format is the blank line that ends
// the head. Connection: close tells the client what serve does anyway.
std::string response(std::string_view status, std::string_view body, std::string_view extra_headers = "") {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                       extra_headers, body);
}

// A level that test and server raise and wait for.
class Gate {
public:
    void raise(int to) {
        std::lock_guard lock(mu_);
        // The level only rises, so a raise to a lower value changes nothing for those who already
        // passed.
        level_ = std::max(level_, to);
        cv_.notify_all();
    }
    bool wait_for(int at_least) {
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping, so a raise that came first is not missed. The
        // result is false when kWait runs out.
        return cv_.wait_for(lock, kWait, [&] { return level_ >= at_least; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int level_ = 0;
};

// --- the application and its commands ---------------------------------------------

std::unique_ptr<framework::App> make_app() {
    framework::Builder b;
    b.plugin(framework::http_plugin());
    b.commands(lib::command_table());
    // The frontend records what is delivered to it, so no window is needed; the list it fills is
    // not looked at by these tests.
    b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>()));
    framework::AppContext ctx;
    // The permissions are the application's own table, which is what makes the refusal of another
    // window further down a check of the real grants.
    ctx.permissions = lib::build_capability_table();
    auto app = b.build(std::move(ctx));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
}

// Answers may come from any thread, late or never: each request gets a future.
std::future<CommandResult> start(framework::App& app, const std::string& command, json args,
                                 const std::string& window = "main") {
    // The callback shares ownership of the promise, so an answer that comes after the test has
    // given up still has somewhere to go. A promise takes one value: a second answer to the same
    // request would throw.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    app.invoke(framework::Request{command, std::move(args), window,
                                  [promise](CommandResult r) { promise->set_value(std::move(r)); }});
    return future;
}

// A timeout is turned into an ordinary command error, so callers need one check for both. Getting
// the result uses the future up, so each future can be awaited once.
CommandResult await(std::future<CommandResult>& f) {
    if (f.wait_for(kWait) != std::future_status::ready)
        return std::unexpected(std::string("<no answer within the bound>"));
    return f.get();
}

CommandResult call(framework::App& app, const std::string& command, json args, const std::string& window = "main") {
    auto f = start(app, command, std::move(args), window);
    return await(f);
}

json config(const std::string& url, std::string method = "GET") {
    // The smallest valid configuration: no headers and no body. Headers are a list of pairs and
    // not an object, so one name can be given more than once.
    return {{"method", std::move(method)}, {"url", url}, {"headers", json::array()}, {"data", nullptr}};
}

std::string text_of(const json& binary) {
    const auto& b = binary.get_binary();
    return std::string(b.begin(), b.end());
}

// Reads the body to its end; the bytes before the end flag.
std::expected<std::string, std::string> read_all(framework::App& app, std::uint64_t body) {
    // Each read answers with body bytes followed by one flag byte, 0 for more to come and 1 for
    // the end. The four bytes "abc" and 0 thus add "abc" and lead to another read. An answer with
    // no bytes at all lacks even the flag and is treated as an error.
    std::string out;
    // The bound keeps a body whose end flag never comes from looping without end, even if every
    // single read is answered.
    for (int reads = 0; reads < 100000; ++reads) {
        auto r = call(app, "plugin:http|fetch_read_body", {{"rid", body}});
        if (!r) return std::unexpected(r.error());
        if (!r->is_binary() || r->get_binary().empty()) return std::unexpected(std::string("not bytes: ") + r->dump());
        auto chunk = text_of(*r);
        out.append(chunk, 0, chunk.size() - 1);
        if (chunk.back() == 1) return out;
        EXPECT_EQ(chunk.back(), 0);
    }
    return std::unexpected(std::string("the body did not end"));
}

// fetch_start's answer taken apart: the head, the body bytes that came with it, and the end flag.
struct Started {
    // The JSON part of the answer, with status, statusText, url, headers and rid, the id under
    // which the rest of the body is read.
    json head;
    std::string first;
    bool ended = false;
};

// The answer is one block of bytes: a length n in four bytes, n bytes of JSON, the first body
// bytes, and the end flag. The lengths are checked before anything is cut out, so a malformed
// answer becomes an error and not a read past the end.
std::expected<Started, std::string> started(const CommandResult& r) {
    if (!r) return std::unexpected(r.error());
    if (!r->is_binary()) return std::unexpected("not bytes: " + r->dump());
    const auto& b = r->get_binary();
    // Four length bytes and the flag are the least an answer can have.
    if (b.size() < 5) return std::unexpected(std::string("cut short"));
    // The length has its highest byte first: 0, 0, 1, 44 is 256 + 44 = 300. Each byte is widened
    // before the shift, as shifting a plain int by 24 could overflow it.
    const std::size_t n = (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
    if (4 + n + 1 > b.size()) return std::unexpected(std::string("cut short"));
    Started out;
    out.head = json::parse(std::string(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(n)));
    // What lies between the JSON and the flag. With n = 300 and 316 bytes in all, these are bytes
    // 304 to 314, eleven of them, and byte 315 is the flag. The range may be empty.
    out.first.assign(b.begin() + 4 + static_cast<std::ptrdiff_t>(n), b.end() - 1);
    out.ended = b.back() == 1;
    return out;
}

// The fixed default key is enough for a test that has one request open at a time in its own app.
// Tests with several open responses go through fetch, which numbers the keys.
CommandResult fetch_start(framework::App& app, json client_config, const std::string& key = "k1") {
    return call(app, "plugin:http|fetch_start", {{"clientConfig", std::move(client_config)}, {"key", key}});
}

// fetch_start under a key of its own (an unread body keeps its key taken).
std::expected<Started, std::string> fetch(framework::App& app, json client_config) {
    // The counter is shared by all tests in the process and atomic, so no two calls get the same
    // key, whichever app or thread they come from.
    static std::atomic<int> requests{0};
    return started(fetch_start(app, std::move(client_config), fmt::format("request-{}", ++requests)));
}

// The whole body of a started response: what came with the head, then the rest.
std::expected<std::string, std::string> body_of(framework::App& app, const Started& s) {
    // Once the end came with the head, the id is already gone and a read would be refused, so
    // nothing more may be asked for.
    if (s.ended) return s.first;
    auto rest = read_all(app, s.head["rid"].get<std::uint64_t>());
    if (!rest) return rest;
    return s.first + *rest;
}

// --- request and response as sent ---------------------------------------------------

TEST(HttpPlugin, SendsTheRequestAndAnswersWithStatusHeadersAndBody) {
    TestServer server([](int fd, const Received&) {
        send_all(fd, response("201 Created", "hello world", "X-One: a\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"));
    });
    auto app = make_app();
    json cfg = config(server.url("/hello?x=1"), "POST");
    cfg["headers"] = json::array({json::array({"X-Req", "v1"}), json::array({"Content-Type", "application/octet-stream"})});
    // The bytes of "ping" followed by 0 and 255. A body cut at the NUL or converted as text would
    // not reach the server in this form.
    cfg["data"] = json::array({112, 105, 110, 103, 0, 255});
    auto s = fetch(*app, cfg);
    ASSERT_TRUE(s.has_value()) << s.error();
    const auto& head = s->head;
    EXPECT_EQ(head["status"], 201);
    EXPECT_EQ(head["statusText"], "Created");
    EXPECT_EQ(head["url"], server.url("/hello?x=1"));
    const auto& headers = head["headers"];
    // Exactly one match is asked for, so a header that is dropped and one that is reported twice
    // both fail.
    auto has = [&](const char* n, const char* v) { return std::count(headers.begin(), headers.end(), json::array({n, v})) == 1; };
    EXPECT_TRUE(has("X-One", "a")) << headers.dump();
    // The two cookies must stay two pairs; joined into one value they could not be told apart
    // reliably.
    EXPECT_TRUE(has("Set-Cookie", "a=1") && has("Set-Cookie", "b=2")) << headers.dump();
    ASSERT_TRUE(head["rid"].is_number_unsigned());

    auto body = body_of(*app, *s);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, "hello world");

    auto seen = server.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/hello?x=1");
    EXPECT_EQ(seen[0].headers["x-req"], "v1");
    // The length is given because the literal holds a NUL, at which a string made from the bare
    // pointer would stop after "ping".
    EXPECT_EQ(seen[0].body, std::string("ping\0\xff", 6));
    // The server reads the whole body before it answers and never sends an interim 100 response,
    // so a client that announced Expect and held its body back would be left waiting.
    EXPECT_FALSE(seen[0].headers.contains("expect"));

    // Once the end has been read the body's id is gone.
    auto again = call(*app, "plugin:http|fetch_read_body", {{"rid", head["rid"]}});
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find("unknown response body id"), std::string::npos) << again.error();
}

TEST(HttpPlugin, ResponsesWithoutBodyEndWithNothingToRead) {
    TestServer server([](int fd, const Received& r) {
        // A 204 carries no Content-Length, so the end of the body has to be concluded from the
        // status itself.
        if (r.target == "/none") send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        else send_all(fd, response("200 OK", "", "Content-Type: text/plain\r\n"));
    });
    auto app = make_app();
    struct Case {
        const char* path;
        const char* method;
        int status;
    };
    // Three ways to have no body: a status that forbids one, a length of 0, and a HEAD request,
    // given here in lower case.
    for (auto [path, method, status] : {Case{"/none", "GET", 204}, Case{"/empty", "GET", 200}, Case{"/empty", "head", 200}}) {
        auto s = fetch(*app, config(server.url(path), method));
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(s->head["status"], status);
        EXPECT_EQ(s->first, "") << path << " " << method;
        // The end came with the head, or it is the whole of the first read.
        if (!s->ended) {
            auto first = call(*app, "plugin:http|fetch_read_body", {{"rid", s->head["rid"]}});
            ASSERT_TRUE(first.has_value()) << first.error();
            EXPECT_EQ(text_of(*first), std::string(1, '\1')) << path << " " << method;
        }
        // Whichever way the end was told, the id must be gone afterwards.
        EXPECT_FALSE(call(*app, "plugin:http|fetch_read_body", {{"rid", s->head["rid"]}}).has_value());
    }
    EXPECT_EQ(server.received().back().method, "HEAD");  // the standard method names are normalised
}

// --- streaming -------------------------------------------------------------------

TEST(HttpPlugin, EachChunkArrivesBeforeTheServerSendsTheNext) {
    constexpr int kEvents = 5;
    Gate seen;          // raised by the test: events the reader has received
    std::atomic<int> sent{0};
    TestServer server([&](int fd, const Received&) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                     "Connection: close\r\n\r\n");
        for (int i = 0; i < kEvents; ++i) {
            auto event = fmt::format("data: event {}\n\n", i);
            // Counted before it leaves: the reader may have it before send_all returns.
            sent = i + 1;
            // A chunk is its size in hexadecimal, a line break, the data and another line break.
            // "data: event 0" with its two newlines is 15 bytes, so the size line is "f".
            send_all(fd, fmt::format("{:x}\r\n{}\r\n", event.size(), event));
            // The server goes no further until the test has the event. A host that held data back
            // to gather more would starve both sides, and the read would run into the bound.
            if (!seen.wait_for(i + 1)) return;
        }
        // The chunk of size 0 ends the body and a trailer follows it. The last read of the test
        // shows that the trailer does not turn up as body bytes.
        send_all(fd, "0\r\nX-Trailer: after the body\r\n\r\n");
    });
    auto app = make_app();
    auto s = fetch(*app, config(server.url("/events")));
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_FALSE(s->ended);
    const auto body = s->head["rid"];

    for (int i = 0; i < kEvents; ++i) {
        const auto want = fmt::format("data: event {}\n\n", i);
        // The first event may have come with the head.
        std::string got = i == 0 ? s->first : "";
        // An event need not match one read: it may come in pieces, so pieces are joined until the
        // expected length is there.
        while (got.size() < want.size()) {
            auto r = call(*app, "plugin:http|fetch_read_body", {{"rid", body}});
            ASSERT_TRUE(r.has_value()) << "event " << i << ": " << r.error();
            auto chunk = text_of(*r);
            ASSERT_EQ(chunk.back(), 0) << "the body ended early";
            got.append(chunk, 0, chunk.size() - 1);
        }
        EXPECT_EQ(got, want);
        // Holds exactly, without a race, because the server is stuck in wait_for(i + 1) until the
        // raise below lets it count on.
        EXPECT_EQ(sent.load(), i + 1) << "the server went on before the reader had event " << i;
        seen.raise(i + 1);
    }
    auto end = call(*app, "plugin:http|fetch_read_body", {{"rid", body}});
    ASSERT_TRUE(end.has_value()) << end.error();
    EXPECT_EQ(text_of(*end), std::string(1, '\1'));
}

// --- redirects -------------------------------------------------------------------

TEST(HttpPlugin, FollowsRedirectsWithinTheLimitAndChecksEachTarget) {
    // /chain/N redirects (relatively) to /chain/N-1; /chain/0 answers.
    // /to/TARGET redirects to TARGET.
    TestServer server([](int fd, const Received& r) {
        std::string_view t = r.target;
        if (t.starts_with("/chain/")) {
            // "/chain/3" without its first 7 characters is "3". The answer then names "2", which
            // resolved against /chain/3 replaces the last segment and gives /chain/2.
            int n = std::stoi(std::string(t.substr(7)));
            if (n == 0) send_all(fd, response("200 OK", "final"));
            else send_all(fd, response("302 Found", "", fmt::format("Location: {}\r\n", n - 1)));
        } else if (t.starts_with("/to/")) {
            // Whatever follows "/to/" becomes the Location unchanged, so a test row can aim the
            // redirect at an address of any scheme.
            send_all(fd, response("301 Moved Permanently", "", fmt::format("Location: {}\r\n", t.substr(4))));
        }
    });
    auto app = make_app();
    struct Case {
        std::string path;
        std::optional<std::uint32_t> limit;
        std::string error;  // empty: reaches /chain/0
    };
    // The rows sit on both sides of each limit: /chain/10 takes ten redirects and passes under the
    // default, /chain/11 needs one more and fails. With the limit given, /chain/3 passes at 3 and
    // fails at 2. The last two redirect to schemes outside the scope, which must be refused
    // although the first address was allowed.
    const Case cases[] = {
        {"/chain/3", std::nullopt, ""},
        {"/chain/10", std::nullopt, ""},
        {"/chain/11", std::nullopt, "error sending request: too many redirects (the limit is 10)"},
        {"/chain/3", 3, ""},
        {"/chain/3", 2, "error sending request: too many redirects (the limit is 2)"},
        {"/to/ftp://127.0.0.1:2121/file", std::nullopt, "url not allowed on the configured scope: ftp://127.0.0.1:2121/file"},
        {"/to/file:///etc/passwd", std::nullopt, "url not allowed on the configured scope: file:///etc/passwd"},
    };
    for (const auto& c : cases) {
        json cfg = config(server.url(c.path));
        // The field is left out and not set to null when a row has no limit, so those rows run
        // under the default.
        if (c.limit) cfg["maxRedirections"] = *c.limit;
        auto s = fetch(*app, cfg);
        if (c.error.empty()) {
            ASSERT_TRUE(s.has_value()) << c.path << ": " << s.error();
            EXPECT_EQ(s->head["status"], 200);
            // The reported address is that of the last hop, not the one asked for.
            EXPECT_EQ(s->head["url"], server.url("/chain/0"));
            EXPECT_EQ(body_of(*app, *s).value_or("<error>"), "final");
        } else {
            ASSERT_FALSE(s.has_value()) << c.path;
            EXPECT_EQ(s.error(), c.error);
        }
    }
}

TEST(HttpPlugin, RedirectsChangeMethodAndCredentialsAsBrowsersDo) {
    TestServer server([](int fd, const Received& r) {
        std::string_view t = r.target;
        if (t == "/see-other") send_all(fd, response("303 See Other", "", "Location: /landing\r\n"));
        else if (t == "/temporary") send_all(fd, response("307 Temporary Redirect", "", "Location: /landing\r\n"));
        else if (t.starts_with("/elsewhere/"))
            send_all(fd, response("302 Found", "", fmt::format("Location: {}\r\n", t.substr(11))));
        else send_all(fd, response("200 OK", "landed"));
    });
    auto app = make_app();
    // Posts with credentials, a content type and a plain header, then returns the last request the
    // server recorded. That is the one after the redirect, as the hops arrive in order and the
    // final answer is sent only after its request was recorded.
    auto post_to = [&](const std::string& url) {
        json cfg = config(url, "POST");
        cfg["headers"] = json::array({json::array({"Authorization", "Bearer k"}), json::array({"Content-Type", "text/plain"}),
                                      json::array({"X-Keep", "1"})});
        cfg["data"] = json::array({104, 105});
        auto s = fetch(*app, cfg);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
        return server.received().back();
    };
    // After a 303 the next request is a GET. It has no body, so the header that described the body
    // must go too, while credentials stay within the same origin.
    auto after_303 = post_to(server.url("/see-other"));
    EXPECT_EQ(after_303.method, "GET");
    EXPECT_EQ(after_303.body, "");
    EXPECT_FALSE(after_303.headers.contains("content-type"));
    EXPECT_EQ(after_303.headers["authorization"], "Bearer k");  // same origin

    // A 307 asks for the same request again, so the method and the body must both be repeated.
    auto after_307 = post_to(server.url("/temporary"));
    EXPECT_EQ(after_307.method, "POST");
    EXPECT_EQ(after_307.body, "hi");

    // 127.0.0.1 and localhost are different origins.
    auto other_origin = post_to(server.url("/elsewhere/" + server.url("/landing", "localhost")));
    // A POST answered with 302 goes on as a GET, as after a 303.
    EXPECT_EQ(other_origin.method, "GET");
    EXPECT_EQ(other_origin.headers["host"].substr(0, 9), "localhost");
    // Credentials must not follow to another origin, while the ordinary header checked below is
    // still sent along.
    EXPECT_FALSE(other_origin.headers.contains("authorization"));
    EXPECT_EQ(other_origin.headers["x-keep"], "1");
}

// --- refusals ----------------------------------------------------------------------

TEST(HttpPlugin, RefusesAddressesOutsideTheScopeAndMalformedRequests) {
    // The server would answer any request; it is there so that the test can show that none
    // arrives.
    TestServer server([](int fd, const Received&) { send_all(fd, response("200 OK", "")); });
    auto app = make_app();
    // Starts from a valid configuration and applies one change, so that each row has a single
    // thing wrong and its error can be tied to it.
    auto with = [&](std::function<void(json&)> change) {
        json cfg = config(server.url("/x"));
        change(cfg);
        return cfg;
    };
    struct Case {
        json cfg;
        std::string error;
    };
    // The rows cover, in turn, addresses outside the scope, a method and headers that could not be
    // written safely into a request head, and arguments of the wrong shape. The whole text of each
    // error is compared, so a change of wording in the host needs a change here.
    const Case cases[] = {
        {config("file:///etc/passwd"), "url not allowed on the configured scope: file:///etc/passwd"},
        {config("ftp://127.0.0.1/x"), "url not allowed on the configured scope: ftp://127.0.0.1/x"},
        {config("gopher://127.0.0.1:70/"), "url not allowed on the configured scope: gopher://127.0.0.1:70/"},
        {config("not an address"), "url not allowed on the configured scope: not an address"},
        {with([](json& c) { c["method"] = "GE T"; }), "invalid HTTP method: a method is 1 to 64 token characters"},
        {with([](json& c) { c["headers"] = json::array({json::array({"X-A", "1\r\nX-Injected: 2"})}); }),
         "invalid value of the header X-A: it holds a line break or NUL"},
        {with([](json& c) { c["headers"] = json::array({json::array({"Bad Name", "1"})}); }),
         "invalid header name: a name is token characters only"},
        {with([](json& c) { c["headers"] = json::array({json::array({"X-A"})}); }),
         "invalid args `clientConfig` for command `plugin:http|fetch_start`: field `headers`: invalid value: sequence, "
         "expected a [name, value] pair of strings"},
        {with([](json& c) { c["data"] = json::array({1, 256}); }),
         "invalid args `clientConfig` for command `plugin:http|fetch_start`: field `data`: invalid value: integer `256`, "
         "expected u8"},
        {with([](json& c) { c.erase("url"); }),
         "invalid args `clientConfig` for command `plugin:http|fetch_start`: missing field `url`"},
        {with([](json& c) { c["maxRedirections"] = -1; }),
         "invalid args `clientConfig` for command `plugin:http|fetch_start`: field `maxRedirections`: invalid value: "
         "integer `-1`, expected u32"},
        // A malformed address policy refuses the request rather than dropping the check.
        {with([](json& c) { c["addressPolicy"] = json::object(); }),
         "invalid args `clientConfig` for command `plugin:http|fetch_start`: field `addressPolicy`: missing field "
         "`allowPrivateNetworks`"},
        {with([](json& c) { c["addressPolicy"] = "off"; }),
         "invalid args `clientConfig` for command `plugin:http|fetch_start`: field `addressPolicy`: invalid type: string "
         "\"off\", expected struct AddressPolicy"},
        {with([](json& c) { c["addressPolicy"] = {{"allowPrivateNetworks", "yes"}}; }),
         "invalid args `clientConfig` for command `plugin:http|fetch_start`: field `addressPolicy`: field "
         "`allowPrivateNetworks`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        // All rows share the default key and one app, so a refusal that left the key taken could
        // surface in the rows after it.
        auto r = fetch_start(*app, c.cfg);
        ASSERT_FALSE(r.has_value()) << c.cfg.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    // The errors alone would not show this: a request could be sent first and refused afterwards.
    EXPECT_TRUE(server.received().empty());

    // Only the main window holds the http grants.
    auto pet = call(*app, "plugin:http|fetch_start", {{"clientConfig", config(server.url("/x"))}, {"key", "k1"}}, "pet");
    // The request itself is valid and differs from an allowed one only in the window it names, so
    // the refusal can come from nothing but the grants.
    ASSERT_FALSE(pet.has_value());
    EXPECT_EQ(pet.error(), "Command plugin:http|fetch_start not allowed by ACL");
}

TEST(HttpPlugin, UnknownIdsAreRefusedAndIdsAreNeverReused) {
    TestServer server([](int fd, const Received&) { send_all(fd, response("200 OK", "x")); });
    auto app = make_app();
    struct Case {
        const char* command;
        const char* error;
    };
    // The id is far above anything a new app has handed out, and each command must name it in its
    // refusal instead of ignoring it.
    const Case cases[] = {
        {"plugin:http|fetch_cancel", "unknown request id 987654321: it was never issued or its request has ended"},
        {"plugin:http|fetch_read_body", "unknown response body id 987654321: it was never issued or the body has ended"},
        {"plugin:http|fetch_cancel_body", "unknown response body id 987654321: it was never issued or the body has ended"},
    };
    for (const auto& c : cases) {
        auto r = call(*app, c.command, {{"rid", 987654321}});
        ASSERT_FALSE(r.has_value()) << c.command;
        EXPECT_EQ(r.error(), c.error);
    }

    auto first = fetch(*app, config(server.url("/a")));
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto first_body = first->head["rid"].get<std::uint64_t>();
    // Reading to the end is what retires the first id; the next request would then be free to take
    // it if ids were reused.
    ASSERT_EQ(body_of(*app, *first).value_or("<error>"), "x");
    auto second = fetch(*app, config(server.url("/a")));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_GT(second->head["rid"].get<std::uint64_t>(), first_body);
    // The ended body is gone for good.
    auto ended = call(*app, "plugin:http|fetch_read_body", {{"rid", first_body}});
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), fmt::format("unknown response body id {}: it was never issued or the body has ended", first_body));
}

// --- cancelling --------------------------------------------------------------------

TEST(HttpPlugin, CancellingMidStreamClosesTheConnection) {
    // The same stream is stopped once by the key of its request and once by the id of its body.
    // Both must have the same effect and differ only in the error given to a waiting read.
    for (const char* command : {"plugin:http|fetch_abort", "plugin:http|fetch_cancel_body"}) {
        // Made anew for each round, since a promise can be set once, and declared before the
        // server so that it outlives the thread that sets it.
        std::promise<bool> closed;
        auto closed_future = closed.get_future();
        TestServer server([&](int fd, const Received&) {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "7\r\ndata: 1\r\n");
            // Keeps the connection open from this side, so a close can only come from the host.
            // The chunk of size 0 was never sent, and for the reader the body is still going on.
            closed.set_value(wait_closed(fd, kWait));
        });
        auto app = make_app();
        auto s = started(fetch_start(*app, config(server.url("/stream")), "stream"));
        ASSERT_TRUE(s.has_value()) << s.error();
        ASSERT_FALSE(s->ended);
        const auto body = s->head["rid"];
        // The first chunk, with the head or right after it.
        std::string first = s->first;
        while (first.size() < 7) {
            auto r = call(*app, "plugin:http|fetch_read_body", {{"rid", body}});
            ASSERT_TRUE(r.has_value()) << r.error();
            auto chunk = text_of(*r);
            ASSERT_EQ(chunk.back(), 0) << "the body ended early";
            first.append(chunk, 0, chunk.size() - 1);
        }
        EXPECT_EQ(first, "data: 1");

        // This read is left open on purpose: cancelling must answer a read that is already
        // waiting, not only refuse later ones.
        auto pending = start(*app, "plugin:http|fetch_read_body", {{"rid", body}});
        EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "a read answered without data";
        const bool by_request = std::string_view(command) == "plugin:http|fetch_abort";
        // The abort command knows the request by its key, the other one knows the body by its id,
        // so each gets its own argument.
        auto cancelled = call(*app, command, by_request ? json{{"key", "stream"}} : json{{"rid", body}});
        ASSERT_TRUE(cancelled.has_value()) << cancelled.error();

        auto answer = await(pending);
        ASSERT_FALSE(answer.has_value()) << "the waiting read got data";
        EXPECT_EQ(answer.error(), by_request ? "the request was cancelled" : "the response body was cancelled");
        // Waits with a bound before get, which would block without one if the handler never
        // reported.
        ASSERT_EQ(closed_future.wait_for(kWait), std::future_status::ready);
        EXPECT_TRUE(closed_future.get()) << command << ": the server did not see the connection close";

        // The id is retired by either command, so reading and cancelling again are both refused.
        EXPECT_FALSE(call(*app, "plugin:http|fetch_read_body", {{"rid", body}}).has_value());
        EXPECT_FALSE(call(*app, "plugin:http|fetch_cancel_body", {{"rid", body}}).has_value());
    }
}

TEST(HttpPlugin, ConnectionErrorsRejectTheRequest) {
    // A port that was just listened on and is closed again: nothing answers there.
    std::uint16_t port;
    {
        TestServer gone([](int, const Received&) {});
        // The port is kept while the server is destroyed at the end of this block, which closes
        // the listener.
        port = gone.port();
    }
    auto app = make_app();
    auto s = fetch(*app, config(fmt::format("http://127.0.0.1:{}/", port)));
    ASSERT_FALSE(s.has_value());
    // Only the start of the message is compared, as the rest describes the failure of the
    // connection itself.
    EXPECT_TRUE(s.error().starts_with("error sending request: ")) << s.error();
}

// --- a slow reader, and keys -------------------------------------------------------

TEST(HttpPluginStart, AnswersWithTheHeadAndASmallBodyWholeAndTakesABodyOfBytes) {
    TestServer server([](int fd, const Received&) {
        send_all(fd, response("200 OK", "hello world", "X-One: a\r\n"));
    });
    auto app = make_app();
    json cfg = config(server.url("/small"), "POST");
    // One of each byte value, so any conversion of the body as text would change it on the way.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // The body is given here as one binary value and not as a list of numbers; the host has to
    // accept both forms.
    cfg["data"] = json::binary(all);
    auto s = started(fetch_start(*app, cfg));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->head["status"], 200);
    EXPECT_EQ(s->head["url"], server.url("/small"));
    EXPECT_EQ(std::count(s->head["headers"].begin(), s->head["headers"].end(), json::array({"X-One", "a"})), 1);
    // A body this small is expected complete in the answer to fetch_start, with the end flag set,
    // so that no second command is needed.
    EXPECT_EQ(s->first, "hello world");
    EXPECT_TRUE(s->ended);
    // Nothing is left to read: the body's id is gone already.
    EXPECT_FALSE(call(*app, "plugin:http|fetch_read_body", {{"rid", s->head["rid"]}}).has_value());

    auto seen = server.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, std::string(all.begin(), all.end()));
}

TEST(HttpPluginStart, ALargeBodyArrivesWholeAndInOrderThroughASlowReaderWithinTheBound) {
    // 64256 bytes, a multiple of 251, so the pattern runs on without a break from block to block.
    // As 251 does not divide the usual buffer sizes, a lost or swapped piece shows: 4096 % 251 is
    // 80, and everything after a missing piece of 4096 bytes would be shifted by 80.
    constexpr std::size_t kBlock = 251 * 256;     // byte i of the body is i % 251
    constexpr std::size_t kTotal = kBlock * 600;   // about 37 MiB
    std::string block(kBlock, '\0');
    for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i % 251);
    std::atomic<std::size_t> written{0};
    TestServer server([&](int fd, const Received&) {
        // A small send buffer keeps the count of written bytes close to what the host has taken
        // in, with less of it sitting in the kernel on the server's side.
        int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (!send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kTotal))) return;
        for (std::size_t sent = 0; sent < kTotal; sent += kBlock) {
            if (!send_all(fd, block)) return;
            // Counted after the block was handed over in full, so a blocked send leaves the count
            // standing still.
            written += kBlock;
        }
    });
    auto app = make_app();
    auto s = started(fetch_start(*app, config(server.url("/big"))));
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_FALSE(s->ended);
    const auto body = s->head["rid"];

    // The reader is away: the transfer comes to a stop long before the end.
    std::size_t last = 0;
    auto stable_since = std::chrono::steady_clock::now();
    // Waits for the count to stand still for more than 500 ms and gives up after 20 s, when the
    // check below decides with whatever was written by then.
    const auto deadline = stable_since + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        auto now = written.load();
        if (now != last) {
            last = now;
            stable_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stable_since > 500ms) {
            break;
        }
    }
    // 24 MiB of about 37: the limit leaves room for the socket buffers on top of what the host
    // itself holds, and is still well short of the whole body.
    EXPECT_LT(written.load(), std::size_t(24) << 20) << "the host took in the body without a reader";

    // A slow reader then gets everything, in order, never more than the bound at once.
    std::string got = s->first;
    std::size_t largest = got.size();
    for (int reads = 0;; ++reads) {
        ASSERT_LT(reads, 100000);
        auto r = call(*app, "plugin:http|fetch_read_body", {{"rid", body}});
        ASSERT_TRUE(r.has_value()) << r.error();
        auto chunk = text_of(*r);
        ASSERT_FALSE(chunk.empty());
        // The flag byte is not part of the body and is left out of the size compared with the
        // bound.
        largest = std::max(largest, chunk.size() - 1);
        got.append(chunk, 0, chunk.size() - 1);
        if (chunk.back() == 1) break;
        // A short pause after every eighth read keeps the reader behind the server, so the
        // transfer has to stop and go on many times.
        if (reads % 8 == 0) std::this_thread::sleep_for(2ms);
    }
    // ASSERT, because the loop below indexes got up to kTotal and must not run on a shorter
    // string.
    ASSERT_EQ(got.size(), kTotal);
    bool in_order = true;
    // The cast is needed where char is signed: bytes from 128 up would be negative and never equal
    // i % 251.
    for (std::size_t i = 0; i < kTotal && in_order; ++i) in_order = static_cast<unsigned char>(got[i]) == i % 251;
    EXPECT_TRUE(in_order);
    EXPECT_LE(largest, framework::kBodyBufferCap);
}

TEST(HttpPluginStart, AbortingByKeyStopsTheTransferBeforeAndAfterTheHead) {
    // Without the head the request itself is still waiting for its answer; with it the answer is
    // in and only the body is open. The same key must reach the transfer in both states.
    for (bool after_head : {false, true}) {
        std::promise<bool> closed;
        auto closed_future = closed.get_future();
        TestServer server([&](int fd, const Received&) {
            if (after_head)
                send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "7\r\ndata: 1\r\n");
            closed.set_value(wait_closed(fd, kWait));
        });
        auto app = make_app();
        // Started without waiting, because in the first round no answer comes until the abort.
        auto pending = start(*app, "plugin:http|fetch_start", {{"clientConfig", config(server.url("/slow"))}, {"key", "abc"}});
        std::optional<Started> s;
        if (after_head) {
            auto r = started(await(pending));
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->first, "data: 1");
            EXPECT_FALSE(r->ended);
            s = *r;
        } else {
            // Shows that the request is really open when it is aborted, so the answer further down
            // is the result of the abort.
            EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "answered without a head";
        }
        auto aborted = call(*app, "plugin:http|fetch_abort", {{"key", "abc"}});
        ASSERT_TRUE(aborted.has_value()) << aborted.error();
        if (!after_head) {
            // Before the head there is no body whose read could report the end, so the pending
            // fetch_start has to be answered with the error.
            auto answer = await(pending);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), "the request was cancelled");
        }
        ASSERT_EQ(closed_future.wait_for(kWait), std::future_status::ready);
        EXPECT_TRUE(closed_future.get()) << "after the head: " << after_head;
        // Only the second round got a body id; it must be gone although the abort named the key
        // and not the id.
        if (s) {
            EXPECT_FALSE(call(*app, "plugin:http|fetch_read_body", {{"rid", s->head["rid"]}}).has_value());
        }
        // The key is free again, and aborting an unknown key is no error.
        EXPECT_TRUE(call(*app, "plugin:http|fetch_abort", {{"key", "abc"}}).has_value());
    }
}

TEST(HttpPluginStart, RefusesAKeyInUseAndBadKeys) {
    // Holds back the answer to the first request, so that its key is still in use when the second
    // one asks for it.
    Gate done;
    TestServer server([&](int fd, const Received&) {
        done.wait_for(1);
        send_all(fd, response("200 OK", "x"));
    });
    auto app = make_app();
    auto first = start(*app, "plugin:http|fetch_start", {{"clientConfig", config(server.url("/a"))}, {"key", "same"}});
    auto second = fetch_start(*app, config(server.url("/b")), "same");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "a request with this key is already open");
    // The two lengths just outside the allowed range of 1 to 128 characters.
    for (const std::string& key : {std::string(), std::string(129, 'k')}) {
        auto bad = fetch_start(*app, config(server.url("/c")), key);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error(), "invalid request key: a key is 1 to 128 characters");
    }
    done.raise(1);
    // The refused second request must not have disturbed the first, which still ends normally
    // under the same key.
    auto s = started(await(first));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->first, "x");
}

// --- the address policy --------------------------------------------------------------

json with_policy(json cfg, bool allow_private_networks) {
    // The configuration is a copy, so the caller's own stays without a policy and can be used for
    // both settings.
    cfg["addressPolicy"] = {{"allowPrivateNetworks", allow_private_networks}};
    return cfg;
}

// The expected error text. A metadata address is refused under either setting, so its message must
// not blame the setting; for the others the last clause says what would allow them.
std::string refusal(const std::string& address, const std::string& why, bool metadata) {
    return fmt::format("error sending request: the address policy refused a connection to {}: {}{}", address, why,
                       metadata ? "" : ", and this request does not allow private networks");
}

bool ipv6_sockets_work() {
    // Tries the real thing, as a machine may lack IPv6 at run time. Rows with an IPv4-mapped
    // address need it too, since those are connected through an IPv6 socket.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// This machine's own IPv4 address that is neither loopback nor one the
// policy refuses without private networks (192.0.2.2 here), when it has one.
std::optional<std::string> own_outside_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An interface may have no address at all, in which case the pointer is null.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        // Turned into host byte order, so that the leading part of the address sits in the high
        // bits for the comparison below.
        const auto a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        auto in = [a](std::uint32_t net, int len) { return (a >> (32 - len)) == (net >> (32 - len)); };
        if (in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
            in(0xA9FE0000, 16) || in(0x64400000, 10) || in(0x00000000, 8))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(HttpPluginAddressPolicy, RefusesInternalAddressesInEverySpellingAndAfterNameResolution) {
    auto inside = tarnix_test::ReplyServer::tcp("inside");
    const int port = inside.port();
    // No DNS here: the test build's resolver stands in for it.
    tarnix_test::EnvOverride env;
    // Each entry is a name, a port and the address to give for it. The port belongs to the entry,
    // so the two names served on the test port carry that port, and the metadata name carries 80
    // because its address below names none.
    env.set("TARNIX_TEST_RESOLVE",
            fmt::format("metadata.google.internal:80:169.254.169.254; intranet.test:{0}:10.0.0.1; inward.test:{0}:127.0.0.1",
                        port));
    const bool ipv6 = ipv6_sockets_work();
    auto app = make_app();

    struct Row {
        std::string url;
        std::string address;  // as connected to
        std::string why;
        bool metadata;  // refused with private networks allowed too
        bool here;      // served by `inside` once allowed
        bool needs_ipv6 = false;
    };
    const Row rows[] = {
        {fmt::format("http://127.0.0.1:{}/", port), "127.0.0.1", "a loopback address", false, true},
        {fmt::format("http://0x7f.1:{}/", port), "127.0.0.1", "a loopback address", false, true},
        {fmt::format("http://2130706433:{}/", port), "127.0.0.1", "a loopback address", false, true},
        {fmt::format("http://0177.0.0.1:{}/", port), "127.0.0.1", "a loopback address", false, true},
        {fmt::format("http://[::ffff:127.0.0.1]:{}/", port), "::ffff:127.0.0.1",
         "the IPv4-mapped form of a loopback address", false, true, true},
        {fmt::format("http://inward.test:{}/", port), "127.0.0.1", "a loopback address", false, true},
        {"http://169.254.169.254/latest/meta-data/", "169.254.169.254", "a cloud metadata address", true, false},
        {"http://metadata.google.internal/computeMetadata/v1/", "169.254.169.254", "a cloud metadata address", true,
         false},
        {"http://[::ffff:169.254.169.254]/", "::ffff:169.254.169.254",
         "the IPv4-mapped form of a cloud metadata address", true, false, true},
        {"http://100.100.100.200/", "100.100.100.200", "a cloud metadata address", true, false},
        {fmt::format("http://intranet.test:{}/", port), "10.0.0.1", "a private network address", false, false},
    };

    // Private networks not allowed: every row is refused before it connects.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        if (row.needs_ipv6 && !ipv6) {
            std::cout << "[ SKIPPED ROW ] " << row.url << ": this machine has no IPv6 sockets\n";
            continue;
        }
        auto head = fetch(*app, with_policy(config(row.url), false));
        ASSERT_FALSE(head.has_value()) << "status " << head->head["status"];
        EXPECT_EQ(head.error(), refusal(row.address, row.why, row.metadata));
    }
    // The errors alone could also come after a connection was made; the count shows that none was.
    EXPECT_EQ(inside.connections(), 0) << "a refused address was connected to";

    // Private networks allowed: only the metadata rows stay refused.
    int expected = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        if (row.needs_ipv6 && !ipv6) continue;
        json cfg = with_policy(config(row.url), true);
        cfg["connectTimeout"] = 1000;  // 10.0.0.1 is nowhere here
        auto head = fetch(*app, cfg);
        if (row.metadata) {
            ASSERT_FALSE(head.has_value());
            EXPECT_EQ(head.error(), refusal(row.address, row.why, true));
        } else if (row.here) {
            ASSERT_TRUE(head.has_value()) << head.error();
            EXPECT_EQ(body_of(*app, *head).value_or("<error>"), "inside");
            // One new connection for each row that `inside` serves, no more and no fewer.
            EXPECT_EQ(inside.connections(), ++expected);
        } else if (!head) {
            EXPECT_EQ(head.error().find("address policy"), std::string::npos) << head.error();
        }
    }

    // Without a policy a request connects wherever its address leads.
    for (const char* host : {"127.0.0.1", "0x7f.1", "inward.test"}) {
        auto head = fetch(*app, config(fmt::format("http://{}:{}/", host, port)));
        ASSERT_TRUE(head.has_value()) << host << ": " << head.error();
        // Without a policy the same spellings and the resolved name go through, which shows that
        // the refusals above came from the policy and not from the addresses being unusable.
        EXPECT_EQ(inside.connections(), ++expected);
    }
}

TEST(HttpPluginAddressPolicy, ChecksTheAddressOfEveryRedirectHop) {
    const auto own = own_outside_address();
    // The first hop has to be an address the policy allows. From loopback the request would be
    // refused at once and the redirect never tried.
    if (!own) GTEST_SKIP() << "this machine has no IPv4 address outside loopback and the private ranges";
    auto inside = tarnix_test::ReplyServer::tcp("inside");
    auto outside = tarnix_test::ReplyServer::tcp_at(
        *own, fmt::format("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{}/secret\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n",
                          inside.port()));
    // A port of 0 means that the server could not be set up on that address.
    ASSERT_NE(outside.port(), 0) << "cannot listen on " << *own;
    auto app = make_app();
    const auto url = fmt::format("http://{}:{}/start", *own, outside.port());

    auto refused = fetch(*app, with_policy(config(url), false));
    ASSERT_FALSE(refused.has_value());
    // The refusal names the target of the redirect, not the address first asked for.
    EXPECT_EQ(refused.error(), refusal("127.0.0.1", "a loopback address", false));
    // The counts show where it stopped: the first hop was made, the second was not.
    EXPECT_EQ(outside.connections(), 1);
    EXPECT_EQ(inside.connections(), 0);

    auto allowed = fetch(*app, with_policy(config(url), true));
    ASSERT_TRUE(allowed.has_value()) << allowed.error();
    // With private networks allowed the same redirect is followed to its end, so it was the check
    // of the second address that stopped it before.
    EXPECT_EQ(allowed->head["url"], fmt::format("http://127.0.0.1:{}/secret", inside.port()));
    EXPECT_EQ(outside.connections(), 2);
    EXPECT_EQ(inside.connections(), 1);
}

TEST(HttpPluginAddressPolicy, RequestsUnderAPolicyGoPastTheEnvironmentsProxy) {
    auto target = tarnix_test::ReplyServer::tcp("direct");
    auto proxy = tarnix_test::ReplyServer::tcp("through the proxy");
    tarnix_test::EnvOverride env;
    env.set("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, std::nullopt);
    auto app = make_app();
    const auto url = fmt::format("http://127.0.0.1:{}/", target.port());

    // Without a policy the environment's proxy carries the request, as before.
    auto proxied = fetch(*app, config(url));
    ASSERT_TRUE(proxied.has_value()) << proxied.error();
    // The two servers answer with different texts, so the body tells which one was reached.
    EXPECT_EQ(body_of(*app, *proxied).value_or("<error>"), "through the proxy");
    // With one it goes to the address the policy checked.
    auto direct = fetch(*app, with_policy(config(url), true));
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_EQ(body_of(*app, *direct).value_or("<error>"), "direct");
    // One connection each: the first request did not touch the target, and the second did not
    // touch the proxy.
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_EQ(target.connections(), 1);
}

TEST(HttpPluginAddressPolicy, OnlyTheTestBuildsResolveNamesFromTheTestResolver) {
    auto server = tarnix_test::ReplyServer::tcp("reached");
    const auto entry = fmt::format("mapped.test:{}:127.0.0.1", server.port());
    const auto url = fmt::format("http://mapped.test:{}/", server.port());
    {
        // The block ends the override before the second half, so the other host gets the variable
        // only through its own environment.
        tarnix_test::EnvOverride env;
        env.set("TARNIX_TEST_RESOLVE", entry);
        auto app = make_app();
        auto head = fetch(*app, config(url));
        ASSERT_TRUE(head.has_value()) << head.error();
        EXPECT_EQ(server.connections(), 1);
    }
    // The shipped host, given the same variable, asks the system resolver.
    tarnix_test::TempDir home;
    // Runs as a process of its own, with an empty directory as its home and the same entry that
    // worked above.
    tarnix_test::ServeHost host(home.path, {"TARNIX_TEST_RESOLVE=" + entry});
    ASSERT_TRUE(host.ready());
    // The command name is part of the request path here, so its colon and bar are written as %3A
    // and %7C.
    auto sent = host.invoke("plugin%3Ahttp%7Cfetch_start", json{{"clientConfig", config(url)}, {"key", "k1"}}.dump());
    EXPECT_NE(sent.status, 200) << sent.body;
    // Only one word is looked for, as the rest of the message may depend on the system's resolver.
    EXPECT_NE(sent.body.find("resolve"), std::string::npos) << sent.body;
    // Still the one connection from the first half: the name did not lead to the server this time.
    EXPECT_EQ(server.connections(), 1) << "the shipped host read the test resolver";
}

}  // namespace
