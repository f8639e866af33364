// The filtering network proxy: its rules, its three commands in the real
// host, its wire format, hostile and idle clients, and curl and git through
// it. Every upstream is a server of this file on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "proxy/proxy_server.hpp"
#include "proxy/target_check.hpp"
#include "proxy/whitelist.hpp"

using nlohmann::json;
using tarnix_test::ServeHost;
using tarnix_test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

namespace {

// --- sockets ------------------------------------------------------------------

class Fd {
public:
    // Takes ownership of fd. A negative number means "owns nothing", so the result of a failed
    // ::socket or ::accept4 can be wrapped as it is and tested later through get().
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left at -1, so its destructor closes nothing. Without that, both objects would
    // close the same number, which the kernel may by then have handed to another connection.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // On self-assignment reset() would close the very descriptor that is to be kept, so that
        // case is left alone.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        // Setting -1 after the close makes a second reset(), including the one in the destructor,
        // do nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Opens a blocking TCP connection to 127.0.0.1. SOCK_CLOEXEC matters because the tests also start
// child programs: a child that inherited the socket would keep the connection open, and the peer
// would not see its end when the test closes it.
Fd connect_loopback(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the local fd closes the socket on the way out and the caller gets an empty Fd,
    // which Client::ok() reports as false.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
    return fd;
}

// Repeats ::send until the whole view is taken, since one call may accept only part of it.
// MSG_NOSIGNAL turns a write to a closed connection into an error, hence false, instead of a
// SIGPIPE that would end the test process. Empty data is a success without any call.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Converts a deadline into a timeout for ::poll. It must not go below 0, because poll takes a
// negative timeout as "wait forever": a deadline 5 ms in the past gives 0, not -5.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

struct Response {
    int status = 0;  // 0: no complete response
    std::string head, body;
    bool chunked = false;
    // Finds a header by name, whatever its case; the first match wins. An absent header and one
    // with an empty value both give an empty string. The status line has no colon and is skipped.
    // A request line with a URL does have one, but its key comes out as "get http", which matches
    // no header looked up here.
    std::string header(std::string name) const {
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::istringstream in(head);
        std::string line;
        while (std::getline(in, line)) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            if (key != name) continue;
            // getline removes only the line feed, so the value still has its leading blank and the
            // carriage return: "Content-Length: 5\r" gives " 5\r", and the two loops cut it down
            // to "5".
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            return v;
        }
        return {};
    }
};

// A client connection with its own read buffer; every read is bounded.
class Client {
public:
    // A failed connect does not throw. The object is then unusable and ok() says so.
    explicit Client(std::uint16_t port) : fd_(connect_loopback(port)) {}
    bool ok() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }
    bool send(std::string_view data) { return send_all(fd_.get(), data); }
    // Ends only our direction: the peer sees the end of its input, while its answer can still be
    // read here.
    void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

    // Exactly n bytes, or what came before the deadline or the end.
    std::string read_exact(std::size_t n, int timeout_ms = 10000) {
        // One deadline covers the whole call, so a peer that sends a byte now and then cannot
        // stretch it.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (buf_.size() < n && fill(deadline)) {
        }
        // Bytes beyond n stay in buf_ for the next read. After a CONNECT, read_exact(39) takes the
        // proxy's line and the following read_exact(5) takes the first tunnel bytes, even when
        // both came in one packet.
        auto out = buf_.substr(0, std::min(n, buf_.size()));
        buf_.erase(0, out.size());
        return out;
    }

    // Everything until the peer closes (or the deadline).
    std::string read_until_close(int timeout_ms = 10000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (fill(deadline)) {
        }
        // fill() stops for the deadline as well as for the end, so the result alone does not tell
        // which it was; closed_within(0) called afterwards does.
        return std::exchange(buf_, {});
    }

    // Whether the peer closed (end of stream or reset) within the time.
    bool closed_within(int timeout_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (fill(deadline)) {
        }
        // Bytes that arrive while waiting are kept in buf_, not taken as a close. Since eof_ stays
        // set once seen, the call can be repeated, and a timeout of 0 asks only whether the end is
        // already known or waiting to be read.
        return eof_;
    }

    // One response, delimited as its head says.
    Response read_response(int timeout_ms = 10000, bool head_request = false) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        Response r;
        std::size_t end;
        // The head may arrive in pieces, so the blank line is searched for again after every
        // fill(). On a timeout or an early end r goes back with status 0 and an empty head.
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return r;
        // Keeps the line break of the last header, so that every header line ends alike, and then
        // drops the head with its blank line from the buffer. What is left is the start of the
        // body or of the next response.
        r.head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
        // Text that is no number gives 0, the value that also means "no complete response".
        const int status = std::atoi(r.head.substr(9, 3).c_str());
        // These responses have no body whatever their headers say. A HEAD answered with
        // "Content-Length: 10" would otherwise make the code below wait for ten bytes that never
        // come.
        if (head_request || status == 204 || status == 304) {
            r.status = status;
            return r;
        }
        if (auto cl = r.header("content-length"); !cl.empty()) {
            const auto n = std::stoull(cl);
            // If the body stays short, r returns with its head filled in but with status 0. A test
            // that compares the status therefore fails, and can still print the head.
            while (buf_.size() < n)
                if (!fill(deadline)) return r;
            r.body = buf_.substr(0, n);
            buf_.erase(0, n);
        } else if (r.header("transfer-encoding") == "chunked") {
            r.chunked = true;
            for (;;) {
                std::size_t eol;
                while ((eol = buf_.find("\r\n")) == std::string::npos)
                    if (!fill(deadline)) return r;
                // The size line is hexadecimal, so "1f" means 31 bytes. Parsing stops at the first
                // other character, which drops a chunk extension after a semicolon.
                const auto size = std::stoull(buf_.substr(0, eol), nullptr, 16);
                // Waits for the size line, its line break, the data and the line break after the
                // data. For "5\r\nworld\r\n" eol is 1, and 1 + 2 + 5 + 2 = 10 bytes make up the
                // whole chunk.
                while (buf_.size() < eol + 2 + size + 2)
                    if (!fill(deadline)) return r;
                r.body += buf_.substr(eol + 2, size);
                buf_.erase(0, eol + 2 + size + 2);
                // The last chunk "0\r\n\r\n" is removed before the loop ends: 1 + 2 + 0 + 2 = 5
                // bytes. For a body without trailer fields the buffer then stands exactly at the
                // next response of a kept-alive connection.
                if (size == 0) break;
            }
        } else {
            // With neither a length nor chunks, the body ends where the connection ends.
            while (fill(deadline)) {
            }
            // Running out of time is no end of the body: only a close that was really seen makes
            // the response complete.
            if (!eof_) return r;
            r.body = std::exchange(buf_, {});
        }
        // The status is set last, once the body is whole. A test that sees 200 therefore knows
        // that the framing was complete too.
        r.status = status;
        return r;
    }

private:
    // Appends what one ::recv delivers to buf_. It answers false for a passed deadline, the end of
    // the stream or an error; only the last two set eof_, and that is how callers tell "closed"
    // from "too slow".
    bool fill(Clock::time_point deadline) {
        if (eof_) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        // remaining_ms() rounds down, so poll can report a timeout a fraction of a millisecond
        // early. The clock decides whether time is really up; if not, the loop polls again.
        while (::poll(&p, 1, remaining_ms(deadline)) == 0)
            if (Clock::now() >= deadline) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        // A reset counts as the end as well. The proxy may close a connection while unread input
        // is pending, which reaches the client as an error and not as a clean end of stream.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    Fd fd_;
    // Bytes received but not yet handed out. They carry over from one read to the next, so mixing
    // read_exact, read_response and closed_within on one connection loses nothing.
    std::string buf_;
    // Set once and never cleared; after that fill() no longer touches the socket.
    bool eof_ = false;
};

// Writes `total` bytes without blocking until the peer stops taking them for
// `stall_ms`; answers how many it took and whether the connection failed.
std::pair<std::size_t, bool> push_until_stalled(int fd, std::size_t total, int stall_ms, int limit_ms) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    // Moves forward whenever the peer takes bytes, so stall_ms measures the silence since the last
    // progress and not the time since the start.
    auto last_progress = Clock::now();
    while (sent < total && Clock::now() < deadline) {
        ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            last_progress = Clock::now();
            continue;
        }
        // Any error other than "would block" means that the connection itself failed, for instance
        // a reset by the peer. The count up to then is still returned.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {sent, true};
        if (Clock::now() - last_progress > std::chrono::milliseconds(stall_ms)) break;
        // Waits for room, but at most 20 ms, so that the stall and the overall limit are checked
        // often.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    // Reached when all bytes were taken, when the peer stalled, and when limit_ms ran out. The
    // caller tells the first from the others by comparing the count with its total.
    return {sent, false};
}

// --- upstream servers of the test --------------------------------------------

struct Seen {
    // The request line and headers as received, up to and including the blank line. Every header
    // line thus ends in a line break, and tests can search for a whole line such as "\r\nX-Kept:
    // yes\r\n".
    std::string head;
    // The payload without chunk framing, so that uploads with a length and chunked ones compare
    // alike.
    std::string body;
};

// Lower-cases copies of both texts and returns the position, or npos when the needle is absent.
std::size_t find_ci(const std::string& text, std::string needle) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::transform(needle.begin(), needle.end(), needle.begin(), ::tolower);
    return lower.find(needle);
}

std::string header_value(const std::string& head, const std::string& name) {
    Response r;
    r.head = head;
    return r.header(name);
}

// An upstream on 127.0.0.1: "http" reads one request (body by its
// Content-Length or chunked) and writes what the handler answers, then
// closes; "echo" sends every byte back; "stall" reads a head and then stops
// reading; "drip" sends a byte every 200 ms and notes when its input ends.
class Upstream {
public:
    // Only http calls the handler, which is why the other modes are created with a null one.
    enum class Mode { http, echo, stall, drip };
    using Handler = std::function<std::string(const Seen&)>;

    // Leaves sin_port at 0 so that the kernel picks a free port, and reads the choice back with
    // getsockname. The socket listens before the constructor returns, so a client can connect at
    // once: its connection waits in the backlog until the acceptor thread takes it.
    explicit Upstream(Handler handler, Mode mode = Mode::http) : handler_(std::move(handler)), mode_(mode) {
        listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A small receive buffer makes a sender stall soon after the reading stops. It is set on
        // the listener before ::listen because accepted sockets inherit it.
        if (mode == Mode::stall) {
            int small = 64 * 1024;
            ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_.get(), 128);
        socklen_t len = sizeof addr;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started at the end of the body and not in the initializer list: by then port_ is set,
        // and the mutex and vectors, which are declared after the thread, have been constructed.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Returns a temporary that is built directly in the caller's variable, so this works although
    // the class cannot be moved.
    static Upstream echo() { return Upstream(nullptr, Mode::echo); }
    ~Upstream() {
        // The order matters. Joining the acceptor first means that no new worker or open_ entry
        // can appear. The shutdown then wakes workers blocked in poll or recv. They are joined
        // after the lock is released, because each of them takes it in forget() before it ends.
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }
    // The threads hold this pointer, so the object must stay where it is. Declaring the move
    // constructor, even as deleted, rules out copying too.
    Upstream(Upstream&& o) = delete;

    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, so a test can inspect it while workers go on recording.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Counts accepted connections, including those that never send a byte. A count of 0 therefore
    // shows that the proxy did not even connect, which an empty seen() would not.
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Only drip mode sets this. It shows whether the proxy passed an end of input on to the
    // upstream.
    bool input_ended() const { return input_ended_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            // Wakes every 50 ms to look at stop_, so the destructor never waits long for this
            // thread.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            ++connections_;
            // Entered before the worker starts, so forget() finds it. The list holds bare numbers;
            // the Fd inside serve() owns the descriptor.
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // One read into buf. False stands for a timeout, the end of the stream and an error alike, as
    // serve() gives up in all three cases.
    bool read_more(int fd, std::string& buf, Clock::time_point deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void serve(int fd) {
        // Closes the descriptor when serve() returns. Each path calls forget() before that, so the
        // number leaves open_ while it is still ours; the destructor can never shut down a number
        // that has since been reused.
        Fd owned(fd);
        // Bounds the whole exchange, so a proxy that stops sending cannot make the test hang when
        // the worker is joined.
        auto deadline = Clock::now() + std::chrono::seconds(20);
        std::string buf;
        if (mode_ == Mode::drip) {
            while (!stop_ && send_all(fd, "d")) {
                pollfd p{fd, POLLIN, 0};
                // The wait for input is also the pause between bytes: with a quiet peer it takes
                // the full 200 ms. Input that does arrive is dropped; only its end or an error is
                // noted.
                if (::poll(&p, 1, 200) > 0) {
                    char b;
                    if (::recv(fd, &b, 1, 0) <= 0) {
                        input_ended_ = true;
                        break;
                    }
                }
            }
            return forget(fd);
        }
        if (mode_ == Mode::echo) {
            // Sends each piece back as soon as it is read. When the input ends, the write side is
            // shut down, so the end travels back through the tunnel as well.
            while (!stop_ && read_more(fd, buf, deadline)) {
                send_all(fd, buf);
                buf.clear();
            }
            ::shutdown(fd, SHUT_WR);
            return forget(fd);
        }
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(fd, buf, deadline)) return forget(fd);
        Seen seen{buf.substr(0, end + 4), {}};
        buf.erase(0, end + 4);
        if (mode_ == Mode::stall) {
            // Recorded before the pause, so seen() shows that the request arrived even though it
            // is never answered. After that the socket stays open and unread until the destructor
            // sets stop_.
            record(seen);
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return forget(fd);
        }
        if (auto cl = header_value(seen.head, "content-length"); !cl.empty()) {
            const auto n = std::stoull(cl);
            while (buf.size() < n)
                if (!read_more(fd, buf, deadline)) return forget(fd);
            // Bytes beyond the body are ignored, since a connection serves one request.
            seen.body = buf.substr(0, n);
        } else if (header_value(seen.head, "transfer-encoding") == "chunked") {
            for (;;) {
                std::size_t eol;
                while ((eol = buf.find("\r\n")) == std::string::npos)
                    if (!read_more(fd, buf, deadline)) return forget(fd);
                // Parsing stops at the semicolon of a chunk extension: "4;ext=1" is read as 4.
                const auto size = std::stoull(buf.substr(0, eol), nullptr, 16);
                while (buf.size() < eol + 2 + size + 2)
                    if (!read_more(fd, buf, deadline)) return forget(fd);
                seen.body += buf.substr(eol + 2, size);
                buf.erase(0, eol + 2 + size + 2);
                if (size == 0) break;
            }
        }
        // Recorded before the answer is sent. A client that has its answer can therefore rely on
        // seen() holding the request, with no waiting in the tests.
        record(seen);
        // The handler runs on the worker thread of this connection, so whatever state it changes
        // must bear use from several threads.
        send_all(fd, handler_(seen));
        ::shutdown(fd, SHUT_WR);
        // After the answer, reads on until the peer closes or has been silent for two seconds;
        // each pass starts a new two seconds. Closing with unread input would send a reset, which
        // can destroy the answer before the proxy has read it.
        while (read_more(fd, buf, Clock::now() + std::chrono::seconds(2))) {
        }
        forget(fd);
    }

    void record(const Seen& seen) {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
    }
    void forget(int fd) {
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
    }

    Handler handler_;
    Mode mode_;
    Fd listener_;
    // Written in the constructor before the acceptor starts and not changed afterwards, so reading
    // it needs no lock.
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Guards seen_, open_ and connections_, which workers, the acceptor and the test thread share.
    // It is mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<int> open_;
    // Finished threads stay here until the destructor joins them. Only the acceptor adds to it,
    // and the destructor reads it after the acceptor has ended.
    std::vector<std::thread> workers_;
    std::size_t connections_ = 0;
    std::atomic<bool> input_ended_{false};
};

// Content-Length is the size in bytes, so "hello" gets 5 and the response is complete without a
// close.
std::string ok_text(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Files under `root`, for the request's path (absolute URL or origin form).
Upstream::Handler static_files(const std::string& root) {
    return [root](const Seen& s) {
        auto line_end = s.head.find("\r\n");
        std::string target = s.head.substr(0, line_end);
        target = target.substr(target.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        if (target.starts_with("http://")) target = target.substr(target.find('/', 7));
        target = target.substr(0, target.find('?'));
        std::ifstream in(root + target, std::ios::binary);
        // A directory needs a check of its own, because on Linux an ifstream can open one and only
        // the reading fails. Paths with ".." are refused so that nothing outside root is served.
        if (target.find("..") != std::string::npos || !in || fs::is_directory(root + target))
            return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        std::stringstream data;
        data << in.rdbuf();
        return ok_text(data.str());
    };
}

// --- the real host and its proxy -----------------------------------------------

struct ProxyHost {
    // Declared before host, whose initializer uses home.path. Members are destroyed in reverse
    // order, so the host is gone before its folder is removed.
    TempDir home;
    ServeHost host{home.path};
    // Stays 0 until start() has succeeded, and keeps its value when a later start is refused.
    std::uint16_t port = 0;

    tarnix_test::HttpResponse invoke(const std::string& command, const json& args) const {
        return host.invoke(command, args.dump());
    }
    // Starts the proxy; the port, or 0.
    std::uint16_t start(const std::vector<std::string>& whitelist, bool allow_private) {
        // On success the body is the port as a bare decimal number, which stoi reads. Any other
        // status gives 0, so callers can write ASSERT_NE(p.start(...), 0).
        auto r = invoke("start_network_proxy", {{"whitelist", whitelist}, {"allowPrivateNetworks", allow_private}});
        if (r.status == 200) port = static_cast<std::uint16_t>(std::stoi(r.body));
        return r.status == 200 ? port : 0;
    }
    void update(const std::vector<std::string>& whitelist, bool allow_private) const {
        auto r =
            invoke("update_network_whitelist", {{"whitelist", whitelist}, {"allowPrivateNetworks", allow_private}});
        // The command has no result of its own and answers "null". These are EXPECTs, so a failed
        // update is reported and the calling test goes on.
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "null");
    }
};

// The refusal byte for byte. Tests compare it with read_until_close(), which checks three things
// at once: the text, that nothing follows it, and that the proxy closes the connection.
std::string blocked_reply(const std::string& host) {
    const std::string body = "<html><body><h1>403 Forbidden</h1><p>[sandbox-network-blocked] " + host +
                             " is not in the network whitelist</p></body></html>";
    return "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The Host header differs from the URL on purpose: a proxy that chose its target by this header
// would try to reach "ignored".
std::string get_request(const std::string& url) { return "GET " + url + " HTTP/1.1\r\nHost: ignored\r\n\r\n"; }

// One GET through the proxy on a fresh connection.
Response proxied_get(std::uint16_t proxy, const std::string& url) {
    Client c(proxy);
    if (!c.ok() || !c.send(get_request(url))) return {};
    return c.read_response();
}

// --- child programs -----------------------------------------------------------

struct Ran {
    // The exit status; -1 when the program could not be started or was ended by a signal,
    // including the kill after the timeout.
    int code = -1;
    std::string out, err;
};

// Runs a program with exactly `env`; killed after `timeout_ms`.
Ran run_program(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms = 60000) {
    Ran ran;
    int out[2], err[2];
    // Close-on-exec applies to the pipe ends themselves. The copies that dup2 makes as descriptors
    // 1 and 2 do not carry the flag, so the child keeps just those.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return ran;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A program that asks for input reads an immediate end instead of waiting at the terminal of
    // the test run.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // argv and envp need writable char pointers. They point into these copies, which therefore
    // must live until the spawn call is over.
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    for (auto& s : e) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's own write ends are closed by now. If they were still open, the reads below
    // would never see the end of the output.
    if (rc == 0) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        // Both pipes are watched together. Reading one to its end first could block for good, with
        // the child stuck on the other pipe once that is full.
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open = 2;
        while (open > 0 && Clock::now() < deadline) {
            if (::poll(p, 2, remaining_ms(deadline)) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // POLLHUP counts as readable: after the writer has gone, read() still delivers
                // what is left and then 0.
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll skips entries with a negative descriptor, so a finished pipe no longer
                    // wakes the loop.
                    p[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? ran.out : ran.err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        // A pipe that is still open here means that the deadline has passed. waitpid runs in
        // either case, so no zombie stays behind.
        if (open > 0) ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out[0]);
    ::close(err[0]);
    return ran;
}

// Leaves out everything else of the surrounding environment, above all proxy variables that would
// change how curl and git connect. HOME points at a scratch folder, so no personal configuration
// is read, and LC_ALL=C keeps messages in a form the tests can search.
std::vector<std::string> clean_env(const std::string& home) {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + home, "LC_ALL=C", "GIT_CONFIG_NOSYSTEM=1",
            "GIT_TERMINAL_PROMPT=0"};
}

// --- rules, without sockets ------------------------------------------------------

// A resolver that answers from a table and counts its calls.
struct FakeResolver {
    // Name to addresses, written as literals. A name without an entry fails to resolve, and an
    // empty list would be a different case: a look-up that succeeds with no address.
    std::map<std::string, std::vector<std::string>> table;
    int calls = 0;
    proxy::HostResolver fn() {
        // Captures this, so the FakeResolver must outlive every use of the function it returns.
        // The counter goes up before the table is consulted, so failed look-ups count too.
        return [this](const std::string& host) -> std::expected<std::vector<ip::address>, std::string> {
            ++calls;
            auto it = table.find(host);
            if (it == table.end()) return std::unexpected(std::string("Host not found"));
            std::vector<ip::address> out;
            for (const auto& a : it->second) out.push_back(ip::make_address(a));
            return out;
        };
    }
};

const char* outcome_name(proxy::TargetVerdict::Outcome o) {
    // There is no default case, so a compiler can warn when an outcome is added. The "?" below
    // serves only values outside the enumeration.
    switch (o) {
        case proxy::TargetVerdict::Outcome::allowed:
            return "allowed";
        case proxy::TargetVerdict::Outcome::blocked:
            return "blocked";
        case proxy::TargetVerdict::Outcome::unresolved:
            return "unresolved";
    }
    return "?";
}

TEST(ProxyRules, WhitelistMatching) {
    struct Case {
        std::vector<std::string> whitelist;
        std::string host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        // built-in entries
        {{}, "registry.npmjs.org", true},
        {{}, "pypi.org", true},
        {{}, "api.anthropic.com", true},
        {{}, "github.com", true},
        {{}, "api.github.com", true},
        {{}, "githubusercontent.com", true},
        {{}, "objects.raw.githubusercontent.com", true},
        {{}, "evilgithub.com", false},
        {{}, "github.com.evil.test", false},
        {{}, "example.com", false},
        // exact entries are trimmed and lower-cased
        {{"  Example.COM \t"}, "example.com", true},
        {{"example.com"}, "www.example.com", false},
        // a suffix entry admits the domain and everything under it, nothing that merely ends alike
        {{"*.corp.test"}, "corp.test", true},
        {{"*.corp.test"}, "a.b.corp.test", true},
        {{"*.corp.test"}, "xcorp.test", false},
        // comments and blanks are no entries
        {{"# example.com", "", "   "}, "# example.com", false},
        {{"*."}, "example.com.", false},
        {{"example.com/path"}, "example.com", false},
        // CIDR entries admit IPv4 literals; the network is masked
        {{"203.0.113.7/24"}, "203.0.113.200", true},
        {{"203.0.113.0/24"}, "203.0.114.1", false},
        {{"0.0.0.0/0"}, "198.51.100.1", true},
        {{"198.51.100.1/32"}, "198.51.100.1", true},
        {{"198.51.100.1/33"}, "198.51.100.1", false},
        {{"198.51.100.0/24"}, "198.51.100.1.example", false},
        // names never match CIDR entries, literals never match names
        {{"198.51.100.0/24"}, "www.example.net", false},
        {{"198.51.100.1"}, "198.51.100.1", false},
    };
    for (const auto& c : cases) {
        FakeResolver dns;
        // With a public address behind every name and private networks off, the whitelist alone
        // decides each case.
        dns.table[c.host] = {"198.51.100.1"};  // every name resolves to a public address
        auto rules = proxy::build_proxy_rules(c.whitelist, false);
        auto verdict = proxy::check_target(rules, c.host, dns.fn());
        // Compares only "allowed or not", so a blocked and an unresolved verdict both count as
        // refused.
        EXPECT_EQ(verdict.outcome == proxy::TargetVerdict::Outcome::allowed, c.allowed)
            << c.host << " with " << json(c.whitelist).dump() << ": " << outcome_name(verdict.outcome);
    }
}

TEST(ProxyRules, PrivateNetworkTargets) {
    using Outcome = proxy::TargetVerdict::Outcome;
    struct Case {
        std::string host;
        std::vector<std::string> whitelist;
        std::vector<std::string> resolves_to;  // empty: the name does not resolve
        Outcome without_private, with_private;
        std::vector<std::string> vetted_with_private;  // where the proxy would then connect
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {}, {}, Outcome::blocked, Outcome::allowed, {"127.0.0.1"}},
        {"127.0.0.1", {"127.0.0.0/8"}, {}, Outcome::blocked, Outcome::allowed, {"127.0.0.1"}},
        {"10.1.2.3", {}, {}, Outcome::blocked, Outcome::allowed, {"10.1.2.3"}},
        {"10.1.2.3", {"10.0.0.0/8"}, {}, Outcome::allowed, Outcome::allowed, {"10.1.2.3"}},
        {"172.16.5.5", {}, {}, Outcome::blocked, Outcome::allowed, {"172.16.5.5"}},
        {"172.32.0.1", {}, {}, Outcome::blocked, Outcome::blocked, {}},
        {"192.168.1.1", {}, {}, Outcome::blocked, Outcome::allowed, {"192.168.1.1"}},
        {"169.254.169.254", {}, {}, Outcome::blocked, Outcome::blocked, {}},
        // a CIDR entry opens the local ranges it covers, never the metadata addresses in them
        {"169.254.1.1", {"169.254.0.0/16"}, {}, Outcome::allowed, Outcome::allowed, {"169.254.1.1"}},
        {"169.254.169.254", {"169.254.0.0/16"}, {}, Outcome::blocked, Outcome::blocked, {}},
        {"169.254.169.254", {"0.0.0.0/0"}, {}, Outcome::blocked, Outcome::blocked, {}},
        {"169.254.169.254", {"169.254.169.254/32"}, {}, Outcome::blocked, Outcome::blocked, {}},
        {"100.100.100.200", {"0.0.0.0/0"}, {}, Outcome::blocked, Outcome::blocked, {}},
        {"100.100.100.201", {"0.0.0.0/0"}, {}, Outcome::allowed, Outcome::allowed, {"100.100.100.201"}},
        {"100.64.0.1", {}, {}, Outcome::blocked, Outcome::blocked, {}},
        {"100.64.0.1", {"100.64.0.0/10"}, {}, Outcome::allowed, Outcome::allowed, {"100.64.0.1"}},
        // multicast and reserved addresses are local: the switch does not open them
        {"224.0.0.251", {}, {}, Outcome::blocked, Outcome::blocked, {}},
        {"255.255.255.255", {}, {}, Outcome::blocked, Outcome::blocked, {}},
        // names: unlisted ones only with private networks, and only to their private addresses
        {"localhost", {}, {"127.0.0.1", "::1"}, Outcome::blocked, Outcome::allowed, {"127.0.0.1", "::1"}},
        {"localhost", {"localhost"}, {"127.0.0.1", "::1"}, Outcome::blocked, Outcome::allowed, {"127.0.0.1", "::1"}},
        {"v6.test", {"v6.test"}, {"::1"}, Outcome::blocked, Outcome::allowed, {"::1"}},
        {"mapped.test", {"mapped.test"}, {"::ffff:10.0.0.1"}, Outcome::blocked, Outcome::allowed, {"::ffff:10.0.0.1"}},
        {"nas.test", {}, {"192.168.7.7"}, Outcome::blocked, Outcome::allowed, {"192.168.7.7"}},
        {"mixed.test", {}, {"198.51.100.1", "192.168.7.7"}, Outcome::blocked, Outcome::allowed, {"192.168.7.7"}},
        {"public.test", {}, {"198.51.100.1"}, Outcome::blocked, Outcome::blocked, {}},
        {"metadata.test", {}, {"169.254.169.254"}, Outcome::blocked, Outcome::blocked, {}},
        {"ula.test", {"ula.test"}, {"fd00::1"}, Outcome::blocked, Outcome::blocked, {}},
        {"site.test", {"site.test"}, {"fec0::1"}, Outcome::blocked, Outcome::blocked, {}},
        {"group.test", {"group.test"}, {"ff02::1"}, Outcome::blocked, Outcome::blocked, {}},
        {"aws6.test", {"aws6.test"}, {"fd00:ec2::254"}, Outcome::blocked, Outcome::blocked, {}},
        // an IPv6 address that carries an IPv4 one counts as that IPv4 address
        {"compat.test", {"compat.test"}, {"::198.51.100.1"}, Outcome::allowed, Outcome::allowed, {"::198.51.100.1"}},
        {"compat.test", {"compat.test"}, {"::10.0.0.1"}, Outcome::blocked, Outcome::allowed, {"::10.0.0.1"}},
        {"nat64.test", {"nat64.test"}, {"64:ff9b::c633:6401"}, Outcome::allowed, Outcome::allowed, {"64:ff9b::c633:6401"}},
        {"nat64.test", {"nat64.test"}, {"64:ff9b::c0a8:101"}, Outcome::blocked, Outcome::allowed, {"64:ff9b::c0a8:101"}},
        {"nat64.test", {"nat64.test"}, {"64:ff9b::a9fe:a9fe"}, Outcome::blocked, Outcome::blocked, {}},
        {"nat64.test", {"nat64.test"}, {"64:ff9b::7f00:1"}, Outcome::blocked, Outcome::allowed, {"64:ff9b::7f00:1"}},
        {"6to4.test", {"6to4.test"}, {"2002:c633:6401::1"}, Outcome::allowed, Outcome::allowed, {"2002:c633:6401::1"}},
        {"6to4.test", {"6to4.test"}, {"2002:a00:1::1"}, Outcome::blocked, Outcome::allowed, {"2002:a00:1::1"}},
        {"6to4.test", {"6to4.test"}, {"2002:6464:64c8::"}, Outcome::blocked, Outcome::blocked, {}},
        {"6to4.test", {"6to4.test"}, {"2002:a9fe:101::1"}, Outcome::blocked, Outcome::blocked, {}},
        {"mapped.test", {"mapped.test"}, {"::ffff:169.254.169.254"}, Outcome::blocked, Outcome::blocked, {}},
        // a listed name that also points into the local network
        {"rebind.test",
         {"rebind.test"},
         {"198.51.100.1", "10.0.0.1"},
         Outcome::blocked,
         Outcome::allowed,
         {"198.51.100.1", "10.0.0.1"}},
        {"rebind.test",
         {"rebind.test"},
         {"198.51.100.1", "169.254.169.254"},
         Outcome::blocked,
         Outcome::allowed,
         {"198.51.100.1"}},
        // a listed name that does not resolve is for the connect step to report
        {"gone.test", {"gone.test"}, {}, Outcome::unresolved, Outcome::unresolved, {}},
        {"gone.test", {}, {}, Outcome::blocked, Outcome::blocked, {}},
    };
    for (const auto& c : cases) {
        for (bool allow_private : {false, true}) {
            FakeResolver dns;
            // For cases without addresses the table stays empty, so any look-up fails. A literal
            // address must get its verdict without one.
            if (!c.resolves_to.empty()) dns.table[c.host] = c.resolves_to;
            auto rules = proxy::build_proxy_rules(c.whitelist, allow_private);
            auto verdict = proxy::check_target(rules, c.host, dns.fn());
            const Outcome expected = allow_private ? c.with_private : c.without_private;
            EXPECT_EQ(verdict.outcome, expected)
                << c.host << " allowPrivateNetworks=" << allow_private << ": got " << outcome_name(verdict.outcome);
            if (allow_private && verdict.outcome == Outcome::allowed) {
                std::vector<std::string> vetted;
                for (const auto& a : verdict.addresses) vetted.push_back(a.to_string());
                EXPECT_EQ(vetted, c.vetted_with_private) << c.host;
            }
            // Without private networks an unlisted name is refused without a look-up.
            const bool listed = proxy::name_is_listed(rules, c.host);
            // A refusal that came after a look-up would already have sent the name to a DNS
            // server. Literal addresses are left out here because they are no names to look up.
            if (!allow_private && !listed && !proxy::parse_dotted_ipv4(c.host)) {
                EXPECT_EQ(dns.calls, 0) << c.host;
            }
        }
    }
}

// 0.0.0.0 and :: stand for this machine: no rule, no switch and no name lets
// a request reach them.
TEST(ProxyRules, UnspecifiedAddressesAreNeverTargets) {
    // There is no expected value, because every case must be blocked, with the switch off and on.
    struct Case {
        std::string host;
        std::vector<std::string> whitelist;
        std::vector<std::string> resolves_to;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", {"0.0.0.0/0"}, {}},
        {"0.0.0.0", {"0.0.0.0/8"}, {}},
        {"0.0.0.0", {"0.0.0.0/32"}, {}},
        {"0.0.0.0", {}, {}},
        {"0.1.2.3", {"0.0.0.0/8"}, {}},
        // other spellings are names to the rules; the resolver turns them into 0.0.0.0
        {"0", {"0"}, {"0.0.0.0"}},
        {"0x0", {"0x0"}, {"0.0.0.0"}},
        {"000.000.000.000", {"000.000.000.000"}, {"0.0.0.0"}},
        {"zero.test", {"zero.test"}, {"0.0.0.0"}},
        {"zero.test", {"*.test"}, {"198.51.100.1", "0.0.0.0"}},
        {"any6.test", {"any6.test"}, {"::"}},
        {"any6.test", {}, {"0:0::0"}},
        {"mapped.test", {"mapped.test"}, {"::ffff:0.0.0.0"}},
    };
    for (const auto& c : cases) {
        for (bool allow_private : {false, true}) {
            FakeResolver dns;
            if (!c.resolves_to.empty()) dns.table[c.host] = c.resolves_to;
            auto verdict = proxy::check_target(proxy::build_proxy_rules(c.whitelist, allow_private), c.host, dns.fn());
            EXPECT_EQ(verdict.outcome, proxy::TargetVerdict::Outcome::blocked)
                << c.host << " with " << json(c.whitelist).dump() << " allowPrivateNetworks=" << allow_private
                << ": " << outcome_name(verdict.outcome);
        }
    }
    for (const char* a : {"0.0.0.0", "::", "0:0::0", "::ffff:0.0.0.0", "::0.0.0.0", "0.0.0.1", "64:ff9b::"})
        EXPECT_TRUE(proxy::is_never_a_target(ip::make_address(a))) << a;
    for (const char* a : {"1.0.0.0", "127.0.0.1", "::1", "::ffff:127.0.0.1", "198.51.100.1"})
        EXPECT_FALSE(proxy::is_never_a_target(ip::make_address(a))) << a;
    // The CIDR entry that covers it keeps admitting every other address.
    auto wide = proxy::build_proxy_rules({"0.0.0.0/0"}, false);
    // The temporary FakeResolver lives until the end of the full expression, so the pointer inside
    // fn() stays valid during the call.
    EXPECT_EQ(proxy::check_target(wide, "198.51.100.1", FakeResolver{}.fn()).outcome,
              proxy::TargetVerdict::Outcome::allowed);
}

// --- the commands in the real host ----------------------------------------------

TEST(ProxyCommands, StartOnceAndReadThePort) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    auto before = p.invoke("get_network_proxy_port", json::object());
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_EQ(before.body, "null");

    // An update before the start changes nothing: the start's own rules apply.
    p.update({}, true);
    Upstream up([](const Seen&) { return ok_text("hello"); });
    ASSERT_NE(p.start({}, false), 0);
    EXPECT_EQ(proxied_get(p.port, up.base() + "/x").status, 403);
    // The 403 alone would not show whether the proxy had connected before it refused; the count of
    // 0 does.
    EXPECT_EQ(up.connections(), 0u);

    auto after = p.invoke("get_network_proxy_port", json::object());
    EXPECT_EQ(after.body, std::to_string(p.port));

    // Asks for the opposite switch on purpose: if the refused start had still replaced the rules,
    // the request below would get 200.
    auto again = p.invoke("start_network_proxy", {{"whitelist", json::array()}, {"allowPrivateNetworks", true}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "Proxy already running");
    EXPECT_EQ(p.invoke("get_network_proxy_port", json::object()).body, std::to_string(p.port));
    // The refused second start left the rules alone.
    EXPECT_EQ(proxied_get(p.port, up.base() + "/x").status, 403);

    auto missing = p.invoke("start_network_proxy", {{"whitelist", json::array()}});
    EXPECT_EQ(missing.status, 400);

    // Read after the requests, so the lines they cause are in it. The "\n" in the expected text
    // shows that the logged host has no port behind it.
    const std::string log = p.host.stderr_text();
    EXPECT_NE(log.find("[proxy] listening on 127.0.0.1:" + std::to_string(p.port) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[proxy] BLOCKED: 127.0.0.1\n"), std::string::npos) << log;
}

TEST(ProxyCommands, UpdateAppliesToTheNextRequestOnAKeptAliveConnection) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    Upstream up([](const Seen&) { return ok_text("hello"); });
    ASSERT_NE(p.start({}, true), 0);

    // One connection is used before and after the update. This shows that the rules are looked up
    // for each request and not kept from the time of connecting.
    Client c(p.port);
    ASSERT_TRUE(c.send(get_request(up.base() + "/one")));
    auto first = c.read_response();
    ASSERT_EQ(first.status, 200) << first.head;
    EXPECT_EQ(first.body, "hello");

    p.update({"# nothing"}, false);
    ASSERT_TRUE(c.send(get_request(up.base() + "/two")));
    // Reading to the close also shows that a refusal ends a connection that was being kept alive.
    EXPECT_EQ(c.read_until_close(), blocked_reply("127.0.0.1"));
    EXPECT_EQ(up.seen().size(), 1u);

    // And back: a user CIDR entry does not open loopback, the switch does.
    p.update({"127.0.0.0/8"}, false);
    EXPECT_EQ(proxied_get(p.port, up.base() + "/three").status, 403);
    p.update({}, true);
    EXPECT_EQ(proxied_get(p.port, up.base() + "/four").body, "hello");
}

TEST(ProxyCommands, LoopbackAndPrivateTargetsThroughTheProxy) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    Upstream up([](const Seen&) { return ok_text("near"); });
    auto echo = Upstream::echo();
    ASSERT_NE(p.start({}, false), 0);
    const std::string upstream_port = std::to_string(up.port());

    // Refused while private networks are off; nothing is connected.
    const std::vector<std::string> refused = {"127.0.0.1",  "10.0.0.1",        "192.168.1.1",
                                              "172.16.0.1", "169.254.169.254", "localhost"};
    // Each host is tried as a plain request and as a tunnel, since the proxy must apply the same
    // check to both. The ports belong to servers that are really listening, so a wrongly admitted
    // loopback target would show in the connection counts below.
    for (const auto& host : refused) {
        auto r = proxied_get(p.port, "http://" + host + ":" + upstream_port + "/");
        EXPECT_EQ(r.status, 403) << host;
        EXPECT_NE(r.body.find("[sandbox-network-blocked] " + host + " is not"), std::string::npos) << r.body;
        Client c(p.port);
        ASSERT_TRUE(c.send("CONNECT " + host + ":" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(c.read_until_close(), blocked_reply(host));
    }
    // A bracketed IPv6 literal is never a host the rules know.
    for (bool allow : {false, true}) {
        p.update({}, allow);
        Client c(p.port);
        ASSERT_TRUE(c.send("CONNECT [::1]:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n"));
        // The host in the reply is just "[", the part of "[::1]:port" before the first colon. No
        // rule matches that, whichever way the switch is set.
        EXPECT_EQ(c.read_until_close(), blocked_reply("[")) << allow;
    }
    EXPECT_EQ(up.connections(), 0u);
    EXPECT_EQ(echo.connections(), 0u);

    // With private networks on, loopback by address and by name goes through;
    // link-local still needs an entry of its own.
    p.update({}, true);
    EXPECT_EQ(proxied_get(p.port, up.base() + "/").body, "near");
    EXPECT_EQ(proxied_get(p.port, "http://localhost:" + upstream_port + "/").body, "near");
    EXPECT_EQ(proxied_get(p.port, "http://169.254.1.1:" + upstream_port + "/").status, 403);
}

// A connection to 0.0.0.0 lands on this machine's own services: whatever
// the whitelist holds, none of its spellings gets through.
TEST(ProxyCommands, UnspecifiedAddressesNeverReachALoopbackService) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    Upstream up([](const Seen&) { return ok_text("local service"); });
    auto echo = Upstream::echo();
    // Lists several of the spellings as entries of their own, and every IPv4 address through /0,
    // so those refusals cannot come from a missing entry.
    const std::vector<std::string> wide = {"0.0.0.0/0", "0.0.0.0", "0", "0x0", "0.0", "000.000.000.000"};
    ASSERT_NE(p.start(wide, false), 0);
    const std::vector<std::string> spellings = {"0.0.0.0", "0",      "0x0",      "0.0",           "000.000.000.000",
                                                "[::]",    "[0:0::0]", "::",     "::ffff:0.0.0.0", "[::ffff:0.0.0.0]"};
    for (bool allow_private : {false, true}) {
        p.update(wide, allow_private);
        for (const auto& host : spellings) {
            SCOPED_TRACE(host + " allowPrivateNetworks=" + std::to_string(allow_private));
            Client tunnel(p.port);
            ASSERT_TRUE(tunnel.send("CONNECT " + host + ":" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n"));
            const std::string reply = tunnel.read_until_close();
            // Both codes are accepted because some spellings leave no usable host: "::" has
            // nothing before its first colon, the same shape as "CONNECT :443", which is answered
            // with 400.
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ") || reply.starts_with("HTTP/1.1 400 ")) << reply;
            auto plain = proxied_get(p.port, "http://" + host + ":" + std::to_string(up.port()) + "/");
            EXPECT_TRUE(plain.status == 403 || plain.status == 400) << plain.head << plain.body;
        }
        Client tunnel(p.port);
        ASSERT_TRUE(tunnel.send("CONNECT 0.0.0.0:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n"));
        // For the canonical spelling the reply is pinned down exactly.
        EXPECT_EQ(tunnel.read_until_close(), blocked_reply("0.0.0.0"));
    }
    EXPECT_EQ(up.connections(), 0u);
    EXPECT_EQ(echo.connections(), 0u);
    // The same service by its loopback address, which the switch admits.
    EXPECT_EQ(proxied_get(p.port, up.base() + "/").body, "local service");
}

// A cloud metadata service hands out the machine's credentials: no entry
// opens it, not one that covers every address nor one that names it, and the
// private-network switch does not either.
TEST(ProxyCommands, MetadataAddressesStayShutWhateverTheEntries) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    const std::vector<std::string> every = {"0.0.0.0/0"};
    // Holds the addresses as a range, as single-address CIDR entries and as plain names, so each
    // way of naming them is tried.
    const std::vector<std::string> named = {"169.254.0.0/16", "169.254.169.254/32", "100.100.100.200/32",
                                            "169.254.169.254", "100.100.100.200"};
    ASSERT_NE(p.start(every, false), 0);
    for (bool allow_private : {false, true}) {
        for (const auto& entries : {every, named}) {
            p.update(entries, allow_private);
            for (const std::string host : {"169.254.169.254", "100.100.100.200"}) {
                SCOPED_TRACE(host + " with " + json(entries).dump() +
                             " allowPrivateNetworks=" + std::to_string(allow_private));
                Client tunnel(p.port);
                ASSERT_TRUE(tunnel.send("CONNECT " + host + ":80 HTTP/1.1\r\n\r\n"));
                EXPECT_EQ(tunnel.read_until_close(), blocked_reply(host));
                Client plain(p.port);
                ASSERT_TRUE(plain.send(get_request("http://" + host + "/latest/meta-data/")));
                EXPECT_EQ(plain.read_until_close(), blocked_reply(host));
            }
        }
    }
    const std::string log = p.host.stderr_text();
    EXPECT_NE(log.find("[proxy] BLOCKED: 169.254.169.254\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[proxy] BLOCKED: 100.100.100.200\n"), std::string::npos) << log;
    // Nor is one connected to when an address list leads there some other way.
    for (const char* a : {"169.254.169.254", "100.100.100.200", "fd00:ec2::254", "::ffff:169.254.169.254",
                          "::169.254.169.254", "64:ff9b::a9fe:a9fe", "2002:6464:64c8::1"})
        EXPECT_TRUE(proxy::is_never_a_target(ip::make_address(a))) << a;
}

// --- wire format ------------------------------------------------------------------

TEST(ProxyWire, TunnelAnswersWithThe39ByteLineAndRelaysBothWays) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    auto echo = Upstream::echo();
    ASSERT_NE(p.start({}, true), 0);

    // The method is tried in both cases; the lower-case form must open a tunnel as well.
    for (std::string method : {"CONNECT", "connect"}) {
        Client c(p.port);
        // Bytes right behind the head belong to the tunnel.
        ASSERT_TRUE(c.send(method + " 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly"));
        EXPECT_EQ(c.read_exact(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
        EXPECT_EQ(c.read_exact(5), "early");
        // 300 KiB take many reads and writes to relay, so a lost or repeated piece at a buffer
        // boundary shows in the comparison.
        std::string big(300 * 1024, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
        // Writing happens on its own thread because the echo sends while we send. If nobody read
        // meanwhile, the buffers in both directions could fill up and every side would wait for
        // the other.
        std::thread writer([&] { c.send(big); });
        EXPECT_EQ(c.read_exact(big.size()), big);
        writer.join();
        // Our end of input travels through: the echo closes, so does the tunnel.
        c.shutdown_write();
        EXPECT_TRUE(c.closed_within(5000));
    }
}

TEST(ProxyWire, ErrorRepliesAndUnreachableTargets) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    ASSERT_NE(p.start({}, true), 0);
    std::uint16_t closed_port;
    {
        auto gone = Upstream::echo();
        // The kernel has just given out this port and the listener is gone when the block ends, so
        // a connection to it is refused.
        closed_port = gone.port();
    }
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port);

    // The outcome of send() is ignored on purpose: what counts is the whole reply up to the close.
    auto reply_of = [&](const std::string& request) {
        Client c(p.port);
        c.send(request);
        return c.read_until_close();
    };
    auto error_reply = [](int code, const std::string& reason, const std::string& message) {
        const std::string body =
            "<html><body><h1>" + std::to_string(code) + " " + reason + "</h1><p>" + message + "</p></body></html>";
        return "HTTP/1.1 " + std::to_string(code) + " " + reason +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    EXPECT_EQ(reply_of("CONNECT :443 HTTP/1.1\r\n\r\n"),
              error_reply(400, "Bad Request", "Cannot determine target host"));
    EXPECT_EQ(reply_of("GET http:///x HTTP/1.1\r\n\r\n"),
              error_reply(400, "Bad Request", "Cannot determine target host"));
    EXPECT_EQ(reply_of("NOSPACE\r\n\r\n"), error_reply(400, "Bad Request", "Bad Request"));
    // A tunnel target without a port passes the check and cannot be connected.
    EXPECT_EQ(reply_of("CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n"),
              error_reply(502, "Bad Gateway", "Cannot connect to 127.0.0.1: invalid port"));
    const std::string refused = reply_of("CONNECT " + closed + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << refused;
    EXPECT_NE(refused.find("<p>Cannot connect to " + closed + ": Connection refused</p>"), std::string::npos)
        << refused;
    const std::string plain = reply_of(get_request("http://" + closed + "/"));
    EXPECT_NE(plain.find("<p>Cannot connect to " + closed + ": Connection refused</p>"), std::string::npos) << plain;
    // A URL without a port is connected at port 80. The text is compared only up to the port,
    // because the reason behind it depends on the machine.
    const std::string default_port = reply_of(get_request("http://127.0.0.1/"));
    EXPECT_NE(default_port.find("Cannot connect to 127.0.0.1:80: "), std::string::npos) << default_port;
}

TEST(ProxyWire, ForwardingRewritesOnlyWhatBelongsToTheHop) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    // Atomic because the handler runs on worker threads. It counts requests, so the upstream
    // answers in a fixed order: a chunked response, one to a HEAD, and one without any length.
    std::atomic<int> n{0};
    Upstream up([&](const Seen&) -> std::string {
        switch (n++) {
            case 0:
                return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Up: 1\r\nConnection: x-up-hop\r\nX-Up-Hop: "
                       "a\r\n\r\n5\r\nworld\r\n0\r\n\r\n";
            case 1:
                return "HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\n";  // to a HEAD
            default:
                return "HTTP/1.1 200 OK\r\n\r\nuntil the end";
        }
    });
    ASSERT_NE(p.start({}, true), 0);
    const std::string authority = "127.0.0.1:" + std::to_string(up.port());

    Client c(p.port);
    ASSERT_TRUE(c.send("POST http://" + authority +
                       "/echo?x=1 HTTP/1.1\r\n"
                       "Host: elsewhere.test\r\n"
                       "Proxy-Connection: keep-alive\r\n"
                       "Proxy-Authorization: Basic Zm9vOmJhcg==\r\n"
                       "Connection: keep-alive, X-Hop\r\n"
                       "X-Hop: drop me\r\n"
                       "Keep-Alive: 300\r\n"
                       "X-Kept: yes\r\n"
                       "Content-Length: 5\r\n\r\nhello"));
    auto first = c.read_response();
    ASSERT_EQ(first.status, 200) << first.head;
    // The chunked framing must survive the proxy. read_response() removes it from the body, so it
    // is checked separately.
    EXPECT_TRUE(first.chunked);
    EXPECT_EQ(first.body, "world");
    EXPECT_EQ(first.header("x-up"), "1");
    // X-Up-Hop is named in the upstream's Connection header and so belongs to that connection
    // only. Searching the whole head shows that both the header and its mention are gone.
    EXPECT_EQ(find_ci(first.head, "x-up-hop"), std::string::npos) << first.head;

    // Same connection: a HEAD, then a chunked upload answered until close.
    ASSERT_TRUE(c.send("HEAD http://" + authority + "/h HTTP/1.1\r\n\r\n"));
    // The second argument says that this answers a HEAD; otherwise the read would wait for the ten
    // announced bytes until its deadline.
    auto second = c.read_response(10000, true);
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(second.header("content-length"), "10");
    ASSERT_TRUE(c.send("PUT http://" + authority +
                       "/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n"));
    auto third = c.read_response();
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body, "until the end");
    // The upstream marks the end of this body by closing, so the client's connection has to end
    // too, and the header must announce it.
    EXPECT_EQ(third.header("connection"), "close");
    EXPECT_TRUE(c.closed_within(5000));

    auto seen = up.seen();
    ASSERT_EQ(seen.size(), 3u);
    const std::string& head = seen[0].head;
    // The request line goes on with its absolute URL, not shortened to a path.
    EXPECT_TRUE(head.starts_with("POST http://" + authority + "/echo?x=1 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nX-Kept: yes\r\n"), std::string::npos) << head;
    // The Host sent by the client, elsewhere.test, is replaced by the authority of the URL, the
    // one the rules were checked against.
    EXPECT_NE(head.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 5\r\n"), std::string::npos) << head;
    // The needle "proxy-" covers Proxy-Connection and Proxy-Authorization together, and
    // "keep-alive" covers both the header of that name and the value in Connection.
    for (const char* gone : {"proxy-", "x-hop", "keep-alive", "elsewhere.test"})
        EXPECT_EQ(find_ci(head, gone), std::string::npos) << gone << " in " << head;
    EXPECT_EQ(seen[0].body, "hello");
    EXPECT_TRUE(seen[1].head.starts_with("HEAD http://" + authority + "/h HTTP/1.1\r\n")) << seen[1].head;
    EXPECT_EQ(header_value(seen[2].head, "transfer-encoding"), "chunked");
    // The two chunks "abc" and "defg" joined. The body is recorded without framing, so the proxy
    // is free to cut the chunks differently.
    EXPECT_EQ(seen[2].body, "abcdefg");
}

TEST(ProxyWire, MisbehavingUpstreamsGet502) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    ASSERT_NE(p.start({}, true), 0);
    // Four ways to fail: no status line, a close without a byte, a head of more than 64 KiB, and a
    // transfer coding other than chunked. Each must end as the proxy's own 502 that names the
    // upstream.
    for (std::string answer : {std::string("this is not HTTP\r\n\r\n"), std::string(),
                               "HTTP/1.1 200 OK\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
                               std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx")}) {
        Upstream up([&](const Seen&) { return answer; });
        auto r = proxied_get(p.port, up.base() + "/");
        EXPECT_EQ(r.status, 502) << answer.substr(0, 40);
        EXPECT_NE(r.body.find("Invalid response from 127.0.0.1:" + std::to_string(up.port()) + ": "), std::string::npos)
            << r.body;
    }
}

// --- hostile clients ---------------------------------------------------------------

TEST(ProxyHostile, MalformedRequestsAreRefusedAndNothingReachesUpstream) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    Upstream up([](const Seen&) { return ok_text("fine"); });
    ASSERT_NE(p.start({}, true), 0);
    const std::string url = up.base() + "/x";

    struct Case {
        std::string name, bytes;
        // Ends our output after the bytes. The truncated head needs it: without an end of input
        // the proxy would go on waiting for the rest.
        bool half_close = false;
    };
    // Most of the targets here are the live upstream, so a request that slipped through would show
    // in connections(). Giving both a length and chunked framing matters because two readers could
    // then disagree on where the body ends, and take the rest for a request of its own. The binary
    // case passes its length of 8, since its first byte is a zero.
    const std::vector<Case> cases = {
        {"no space", "GARBAGE\r\n\r\n"},
        {"origin form", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(up.port()) + "\r\n\r\n"},
        {"upper-case scheme", "GET HTTP://127.0.0.1:" + std::to_string(up.port()) + "/ HTTP/1.1\r\n\r\n"},
        {"https URL", "GET https://127.0.0.1/ HTTP/1.1\r\n\r\n"},
        {"length and chunked",
         "POST " + url + " HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"chunked and length",
         "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
        {"two lengths", "POST " + url + " HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
        {"length list", "POST " + url + " HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nhello!"},
        {"negative length", "POST " + url + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        {"other coding", "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxx"},
        {"coding then chunked", "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
        {"coding with length",
         "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nxx"},
        {"bare line feeds", "GET " + url + " HTTP/1.1\nHost: x\n\n"},
        {"space before colon", "GET " + url + " HTTP/1.1\r\nHost : x\r\n\r\n"},
        {"header without colon", "GET " + url + " HTTP/1.1\r\nJust text\r\n\r\n"},
        {"control bytes", std::string("GET ") + url +
                              " HTTP/1.1\r\nX: a\x01"
                              "b\r\n\r\n"},
        {"binary", std::string("\x00\x01\xff\xfe\r\n\r\n", 8)},
        {"no version", "GET " + url + "\r\n\r\n"},
        {"bad version", "GET " + url + " HTTP/9.X\r\n\r\n"},
        {"oversized head", "GET " + url + " HTTP/1.1\r\nX: " + std::string(40 * 1024, 'a') + "\r\n\r\n"},
        {"many headers", "GET " + url + " HTTP/1.1\r\n" +
                             [] {
                                 std::string h;
                                 // 5,000 short lines come to roughly 54 kB, so the head is
                                 // excessive both in its number of fields and in its size.
                                 for (int i = 0; i < 5000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
                                 return h;
                             }() +
                             "\r\n"},
        {"truncated head", "GET " + url + " HTTP/1.1\r\nHost", true},
    };
    for (const auto& c : cases) {
        Client client(p.port);
        ASSERT_TRUE(client.ok());
        // May fail for the oversized heads, when the proxy answers and closes before everything is
        // sent. The reply is what the test judges.
        client.send(c.bytes);
        if (c.half_close) client.shutdown_write();
        auto r = client.read_response();
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.head;
        EXPECT_TRUE(client.closed_within(5000)) << c.name;
    }
    EXPECT_EQ(up.connections(), 0u);

    // A body that breaks its own chunked framing: refused, the connection ends.
    {
        // Comes after the count above because the head is valid here: the proxy may already have
        // connected to the upstream by the time the chunk size "ZZ" turns out to be no number.
        Client client(p.port);
        client.send("POST " + url + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n");
        auto r = client.read_response();
        EXPECT_EQ(r.status, 400) << r.head;
        EXPECT_TRUE(client.closed_within(5000));
    }
    // A connection closed before a whole head, or before any byte.
    for (std::string partial : {"", "GET http://127.0.0.1"}) {
        Client client(p.port);
        client.send(partial);
        client.shutdown_write();
        // No reply is demanded for an unfinished head. The point is the request below, which must
        // still be served.
        client.read_until_close(5000);
    }
    EXPECT_EQ(proxied_get(p.port, url).body, "fine");
}

TEST(ProxyHostile, NothingBeyondTheBoundsIsBuffered) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    Upstream stalled(nullptr, Upstream::Mode::stall);
    Upstream fine([](const Seen&) { return ok_text("fine"); });
    ASSERT_NE(p.start({}, true), 0);
    constexpr std::size_t gib = std::size_t{1} << 30;

    // A head that never ends: refused once it passes the bound, not read on.
    {
        Client c(p.port);
        c.send("GET " + fine.base() + "/ HTTP/1.1\r\nX-Long: ");
        auto [sent, failed] = push_until_stalled(c.fd(), gib, 1000, 20000);
        // 64 << 20 is 64 MiB, a sixteenth of the 1 GiB on offer. That leaves ample room for what
        // the kernel buffers on its own, while a proxy that kept reading would go past it.
        EXPECT_LT(sent, 64u << 20);
        // The socket is non-blocking by now. That does no harm here, because fill() polls before
        // it reads.
        auto r = c.read_response();
        EXPECT_EQ(r.status, 400) << r.head << " after " << sent << " bytes" << (failed ? " (reset)" : "");
    }
    // A body for an upstream that stopped reading: taken only as fast as it goes on.
    {
        Client c(p.port);
        c.send("POST " + stalled.base() + "/sink HTTP/1.1\r\nContent-Length: " + std::to_string(gib) + "\r\n\r\n");
        auto [sent, failed] = push_until_stalled(c.fd(), gib, 1000, 30000);
        // The proxy has to stop taking bytes, not drop the connection: holding the sender back is
        // the wanted behaviour.
        EXPECT_FALSE(failed);
        EXPECT_LT(sent, 64u << 20) << "bytes taken while the upstream read nothing";
        EXPECT_EQ(stalled.seen().size(), 1u);
        // Meanwhile others are served.
        EXPECT_EQ(proxied_get(p.port, fine.base() + "/").body, "fine");
    }
}

// Raises this process's descriptor limit to `wanted` (as far as the hard
// limit allows): the tests hold both ends of many connections.
namespace {
// Raises the soft limit for the whole process, so the change outlasts the calling test. A soft
// limit that is already high enough is left alone.
testing::AssertionResult room_for_descriptors(rlim_t wanted) {
    rlimit open_files{};
    if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0) return testing::AssertionFailure() << "getrlimit failed";
    if (open_files.rlim_cur < wanted && open_files.rlim_max > open_files.rlim_cur) {
        // Takes the lower of the two: with a soft limit of 1024 and a hard one of 2048, a request
        // for 4096 ends at 2048 and still counts as success.
        open_files.rlim_cur = std::min<rlim_t>(open_files.rlim_max, wanted);
        if (::setrlimit(RLIMIT_NOFILE, &open_files) != 0) return testing::AssertionFailure() << "setrlimit failed";
    }
    return testing::AssertionSuccess();
}
}  // namespace

// With the bound on waiting for a request head shortened; every other
// bound as the host has it.
TEST(ProxyHostile, SlowClientIdleSocketsAndTheBounds) {
    // The test holds both ends of every connection: room for them.
    ASSERT_TRUE(room_for_descriptors(4096));
    // The server runs inside the test process because the start command takes only a whitelist and
    // the switch, not limits.
    proxy::ProxyLimits limits;
    limits.head_timeout = std::chrono::milliseconds(2500);
    auto server = proxy::ProxyServer::start(
        std::make_shared<proxy::SharedRuleSet>(proxy::build_proxy_rules({}, true)), limits);
    ASSERT_TRUE(server) << server.error();
    const std::uint16_t port = (*server)->port();
    Upstream up([](const Seen&) { return ok_text("fine"); });
    const auto started = Clock::now();

    // Byte by byte, a request still arrives whole; others are served meanwhile.
    std::string slow_answer;
    std::thread slow([&] {
        Client c(port);
        // The request is about 60 bytes long, so at 5 ms a byte it takes some 0.3 s, well within
        // the 2.5 s allowed for a head.
        for (char ch : get_request(up.base() + "/slow")) {
            c.send(std::string(1, ch));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Written by the thread and read only after join(), so a plain string is enough.
        slow_answer = c.read_response().body;
    });
    EXPECT_EQ(proxied_get(port, up.base() + "/quick").body, "fine");
    slow.join();
    EXPECT_EQ(slow_answer, "fine");

    // 1,000 connections that say nothing, and a head that trickles in forever.
    std::vector<Client> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.emplace_back(port);
        ASSERT_TRUE(idle.back().ok()) << i;
    }
    std::atomic<bool> trickling{true};
    std::atomic<bool> trickle_closed{false};
    // Sends one byte about every second, since closed_within(1000) waits between sends. No gap
    // reaches 2.5 s, so a bound on silence would never close this connection; only a bound on the
    // whole head does.
    std::thread trickle([&] {
        Client c(port);
        c.send("GET " + up.base() + "/never HTTP/1.1\r\n");
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (trickling && Clock::now() < deadline) {
            if (!c.send("X")) break;
            if (c.closed_within(1000)) {
                trickle_closed = true;
                break;
            }
        }
    });
    auto served = proxied_get(port, up.base() + "/while-idle");
    EXPECT_EQ(served.body, "fine") << served.head;

    // The idle ones are closed by the bound on waiting for a request.
    std::vector<pollfd> fds;
    // Only the bare numbers are copied. The Client objects in idle stay the owners and must
    // outlive this loop.
    for (auto& c : idle) fds.push_back({c.fd(), POLLIN, 0});
    std::size_t closed = 0;
    auto deadline = started + std::chrono::seconds(60);
    while (closed < fds.size() && Clock::now() < deadline) {
        if (::poll(fds.data(), fds.size(), 500) <= 0) continue;
        for (auto& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char b;
            // A result of 0 or less is the close being waited for. MSG_DONTWAIT keeps a false
            // wake-up from blocking the loop.
            if (::recv(f.fd, &b, 1, MSG_DONTWAIT) <= 0) {
                f.fd = -1;
                ++closed;
            }
        }
    }
    EXPECT_EQ(closed, idle.size());
    // Lets the thread leave its loop even if the proxy never closed its connection, so the join
    // cannot wait the full 60 seconds.
    trickling = false;
    trickle.join();
    EXPECT_TRUE(trickle_closed);
    EXPECT_EQ(proxied_get(port, up.base() + "/after").body, "fine");
}

// --- the bounds on relays, with short ones ------------------------------------------

TEST(ProxyBounds, RelaysEndWhenNothingMovesAndWhenTheProxyStops) {
    using namespace std::chrono_literals;
    proxy::ProxyLimits limits;
    // Well above the 200 ms between bytes below, so that a loaded machine
    // holding the proxy's thread back for a while does not end a busy tunnel.
    limits.forward_idle = 1500ms;
    limits.tunnel_idle = 1500ms;
    auto started =
        proxy::ProxyServer::start(std::make_shared<proxy::SharedRuleSet>(proxy::build_proxy_rules({}, true)), limits);
    ASSERT_TRUE(started) << started.error();
    auto server = std::move(*started);
    auto echo = Upstream::echo();
    Upstream drip(nullptr, Upstream::Mode::drip);
    Upstream stalled(nullptr, Upstream::Mode::stall);
    auto open_tunnel = [&](Client& c, std::uint16_t port) {
        c.send("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
        return c.read_exact(39) == "HTTP/1.1 200 Connection Established\r\n\r\n";
    };

    // Bytes now and then keep a tunnel open past the idle bound; silence ends it.
    {
        Client c(server->port());
        ASSERT_TRUE(open_tunnel(c, echo.port()));
        // Ten rounds of 200 ms last about 2 s, longer than the idle bound of 1.5 s. The tunnel
        // survives only if each byte starts that bound anew.
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(c.send("p"));
            ASSERT_EQ(c.read_exact(1, 5000), "p") << i;
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_TRUE(c.closed_within(6000));
    }
    // Bytes one way only are traffic too: the quiet direction is not cut off.
    {
        Client c(server->port());
        ASSERT_TRUE(open_tunnel(c, drip.port()));
        // Drip sends its first byte at once and then one every 200 ms, so the tenth comes after
        // about 1.8 s, past the idle bound, although the client has sent nothing in the tunnel.
        EXPECT_EQ(c.read_exact(10, 5000), "dddddddddd");
        // The proxy must not have ended the quiet direction on its own while bytes still flowed
        // the other way.
        EXPECT_FALSE(drip.input_ended());
    }
    // A forwarded request whose upstream never answers.
    {
        Client c(server->port());
        c.send(get_request(stalled.base() + "/"));
        EXPECT_TRUE(c.closed_within(5000));
        EXPECT_EQ(stalled.seen().size(), 1u);
    }
    // Stopping the proxy ends open tunnels and waiting connections.
    Client tunnel(server->port()), waiting(server->port());
    ASSERT_TRUE(open_tunnel(tunnel, echo.port()));
    // Destroys the server while one tunnel is open and one connection has not sent a byte; both
    // must be closed by it.
    server.reset();
    EXPECT_TRUE(tunnel.closed_within(5000));
    EXPECT_TRUE(waiting.closed_within(5000));
}

// More idle tunnels than the proxy holds: once they have been idle past the
// floor, each new client makes room by closing the one idle longest, and is
// served.
TEST(ProxyBounds, IdleTunnelsBeyondTheLimitMakeRoomForNewClients) {
    using namespace std::chrono_literals;
    // Each tunnel takes four descriptors in this process: the client's, two in the proxy and the
    // echo's. 520 tunnels come to 2,080 before any relay pipes.
    ASSERT_TRUE(room_for_descriptors(4096));
    proxy::ProxyLimits limits;
    limits.max_connections = 512;
    limits.reclaim_idle = 300ms;
    auto started =
        proxy::ProxyServer::start(std::make_shared<proxy::SharedRuleSet>(proxy::build_proxy_rules({}, true)), limits);
    ASSERT_TRUE(started) << started.error();
    auto server = std::move(*started);
    const std::uint16_t port = server->port();
    auto echo = Upstream::echo();
    Upstream up([](const Seen&) { return ok_text("fine"); });
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";

    // Eight more than the 512 places, so the last eight can open only if the proxy closes older
    // ones.
    constexpr int tunnels = 520;
    std::vector<Client> open;
    // The server runs in this process and logs to stderr, so its messages can be caught and
    // checked at the end.
    testing::internal::CaptureStderr();
    // The first ones fill the proxy; the rest come once those are past the floor.
    for (int i = 0; i < tunnels; ++i) {
        // Just before the first tunnel beyond the limit, waits until the earlier ones have been
        // idle longer than the floor; younger ones would not be given up.
        if (i == static_cast<int>(limits.max_connections)) std::this_thread::sleep_for(limits.reclaim_idle + 200ms);
        open.emplace_back(port);
        ASSERT_TRUE(open.back().ok()) << i;
        ASSERT_TRUE(open.back().send(connect)) << i;
        // Waiting for each answer before the next connect makes the order in the vector the order
        // of age, which the checks on front() and back() rely on.
        ASSERT_EQ(open.back().read_exact(39), "HTTP/1.1 200 Connection Established\r\n\r\n") << "tunnel " << i;
    }
    // Puts the last eight past the floor as well, so that the proxy has tunnels to close for the
    // clients that follow.
    std::this_thread::sleep_for(limits.reclaim_idle + 200ms);
    // New clients, plain and tunnelled, are answered.
    for (int i = 0; i < 3; ++i) {
        auto r = proxied_get(port, up.base() + "/new");
        EXPECT_EQ(r.body, "fine") << i << ": " << r.head;
    }
    Client fresh(port);
    ASSERT_TRUE(fresh.send(connect));
    ASSERT_EQ(fresh.read_exact(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    ASSERT_TRUE(fresh.send("ping"));
    EXPECT_EQ(fresh.read_exact(4), "ping");
    // The room came from the oldest tunnels; the newest still carry bytes.
    EXPECT_TRUE(open.front().closed_within(5000));
    ASSERT_TRUE(open.back().send("pong"));
    EXPECT_EQ(open.back().read_exact(4), "pong");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("connections open: closing the one idle longest"), std::string::npos);
}

// A full proxy whose tunnels are younger than the idle floor: a flood of new
// clients never cuts them, the newcomers are refused instead. A connection
// that has not sent its request yet is the first to make room.
TEST(ProxyBounds, LiveTunnelsYoungerThanTheFloorOutlastAFloodOfNewClients) {
    proxy::ProxyLimits limits;
    // Only the number of places is lowered. The idle floor keeps its default, which the tunnels
    // must still be younger than when the flood comes.
    limits.max_connections = 8;
    auto started =
        proxy::ProxyServer::start(std::make_shared<proxy::SharedRuleSet>(proxy::build_proxy_rules({}, true)), limits);
    ASSERT_TRUE(started) << started.error();
    auto server = std::move(*started);
    const std::uint16_t port = server->port();
    auto echo = Upstream::echo();
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";

    std::vector<Client> tunnels;
    // Runs for i from 0 to 6, so seven tunnels open and one of the eight places is left.
    for (std::size_t i = 0; i + 1 < limits.max_connections; ++i) {
        tunnels.emplace_back(port);
        ASSERT_TRUE(tunnels.back().send(connect)) << i;
        ASSERT_EQ(tunnels.back().read_exact(39), "HTTP/1.1 200 Connection Established\r\n\r\n") << "tunnel " << i;
    }
    // The last place goes to a client that says nothing: the next client
    // takes its place, and its tunnel fills the proxy.
    Client silent(port);
    ASSERT_TRUE(silent.ok());
    // Gives the proxy time to accept the silent client, so that it holds the eighth place before
    // the next one arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tunnels.emplace_back(port);
    EXPECT_TRUE(silent.closed_within(5000));
    ASSERT_TRUE(tunnels.back().send(connect));
    ASSERT_EQ(tunnels.back().read_exact(39), "HTTP/1.1 200 Connection Established\r\n\r\n");

    // Full of live tunnels: every further client is refused.
    for (int i = 0; i < 50; ++i) {
        Client newcomer(port);
        newcomer.send(connect);
        EXPECT_EQ(newcomer.read_until_close(5000), "") << i;
        // The empty read above could also come from a timeout. A call with 0 ms tells the two
        // apart, because the end must already have been seen.
        EXPECT_TRUE(newcomer.closed_within(0)) << i;
    }
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        ASSERT_TRUE(tunnels[i].send("live")) << i;
        EXPECT_EQ(tunnels[i].read_exact(4), "live") << "tunnel " << i;
    }
}

// --- tunnels: volume, back-pressure, half-close, threads -------------------------------

// A listener on 127.0.0.1 whose connections the test takes one by one.
class Listener {
public:
    // Differs from Upstream in having no threads: the test holds the accepted end itself and
    // decides when it reads, writes or closes.
    Listener() {
        fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_.get(), 512);
        socklen_t len = sizeof addr;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    std::uint16_t port() const { return port_; }
    // The next connection, or an invalid Fd after the time.
    Fd accept(int timeout_ms = 5000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return Fd();
        return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Fd fd_;
    std::uint16_t port_ = 0;
};

std::unique_ptr<proxy::ProxyServer> start_local_proxy(proxy::ProxyLimits limits = {}) {
    auto started =
        proxy::ProxyServer::start(std::make_shared<proxy::SharedRuleSet>(proxy::build_proxy_rules({}, true)), limits);
    // An EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
    // caller gets a null pointer and checks that itself.
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
}

// A tunnel through the proxy and the upstream end of it.
struct Tunnel {
    Fd client, upstream;
    bool ok() const { return client.get() >= 0 && upstream.get() >= 0; }
};

Tunnel open_tunnel_to(std::uint16_t proxy_port, Listener& upstream) {
    Tunnel t;
    Client c(proxy_port);
    if (!c.send("CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n")) return t;
    if (c.read_exact(39) != "HTTP/1.1 200 Connection Established\r\n\r\n") return t;
    // The proxy answers once its own connection stands, so one is waiting here. Tunnels are opened
    // one after the other, which makes sure that the two ends belong together.
    t.upstream = upstream.accept();
    // The Client closes its descriptor at the end of the function; the duplicate keeps the
    // connection open. Nothing is lost with its buffer, since the upstream end has not sent
    // anything yet.
    t.client = Fd(::dup(c.fd()));
    return t;
}

// The byte at `offset` of stream `seed`: a position-dependent pattern, so
// that a lost, doubled or reordered piece shows.
char pattern_byte(std::uint64_t offset, unsigned seed) {
    // The first term repeats every 256 bytes, so offset >> 13 adds one more every 8 KiB to tell
    // such stretches apart. With seed 3, offset 0 gives 3, offset 1 gives 134 and offset 8192
    // gives 4.
    return static_cast<char>((offset * 131 + (offset >> 13) + seed) & 0xff);
}

// Sends `total` bytes of stream `seed`; false when the connection failed.
bool send_pattern(int fd, std::uint64_t total, unsigned seed) {
    std::vector<char> chunk(256 * 1024);
    std::uint64_t sent = 0;
    while (sent < total) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
        // Computed from the position in the whole stream, so the way it is cut into chunks has no
        // influence on the bytes.
        for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(sent + i, seed);
        if (!send_all(fd, std::string_view(chunk.data(), n))) return false;
        sent += n;
    }
    return true;
}

// Reads until end of stream (or the time), checking stream `seed`; the byte
// count read when every byte was in place, else -1.
long long receive_pattern(int fd, unsigned seed, int timeout_ms = 60000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<char> chunk(256 * 1024);
    std::uint64_t got = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return -1;
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        // The only successful way out. The caller still has to compare the count, since a stream
        // that ends early but in order also gets here.
        if (n == 0) return static_cast<long long>(got);
        if (n < 0) return -1;
        for (ssize_t i = 0; i < n; ++i)
            if (chunk[static_cast<std::size_t>(i)] != pattern_byte(got + static_cast<std::uint64_t>(i), seed)) return -1;
        got += static_cast<std::uint64_t>(n);
    }
}

// Sends stream `seed` without blocking until the peer takes nothing for
// `stall_ms`; the bytes taken.
std::uint64_t send_pattern_until_stalled(int fd, unsigned seed, int stall_ms) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<char> chunk(64 * 1024);
    std::uint64_t sent = 0;
    auto last_progress = Clock::now();
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit) {
        // Rebuilt in every round because a non-blocking send may take just part of the chunk, and
        // the next attempt must go on at the new offset.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(sent + i, seed);
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
            last_progress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (Clock::now() - last_progress > std::chrono::milliseconds(stall_ms)) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Counts what the kernel accepted, not what has arrived. The socket is blocking again, so the
    // other helpers can go on using it.
    return sent;
}

// Tunnels splice through pipes while the proxy has some to lend, and copy
// through buffers when it has none: both ways are tried.
proxy::ProxyLimits with_relay_pipes(std::size_t pipes) {
    proxy::ProxyLimits limits;
    limits.relay_pipes = pipes;
    return limits;
}

class ProxyTunnel : public testing::TestWithParam<std::size_t> {};
// Every TEST_P below runs twice: with 256 pipes to lend, and with none, which forces the copying
// path.
INSTANTIATE_TEST_SUITE_P(Pipes, ProxyTunnel, testing::Values(std::size_t{256}, std::size_t{0}));

TEST_P(ProxyTunnel, LargeTransfersBothWaysAtOnceArriveWholeAndInOrder) {
    auto server = start_local_proxy(with_relay_pipes(GetParam()));
    ASSERT_TRUE(server);
    Listener upstream;
    auto t = open_tunnel_to(server->port(), upstream);
    ASSERT_TRUE(t.ok());
    constexpr std::uint64_t total = 64u << 20;

    std::atomic<bool> up_sent{false}, client_sent{false};
    long long at_upstream = -1;
    // Three threads and the main thread keep both directions busy at both ends at once. The seeds
    // 7 and 3 differ, so bytes sent back to their own side would not pass for the other stream.
    std::thread up_writer([&] {
        up_sent = send_pattern(t.upstream.get(), total, 7);
        ::shutdown(t.upstream.get(), SHUT_WR);
    });
    std::thread up_reader([&] { at_upstream = receive_pattern(t.upstream.get(), 3); });
    std::thread client_writer([&] {
        client_sent = send_pattern(t.client.get(), total, 3);
        ::shutdown(t.client.get(), SHUT_WR);
    });
    const long long at_client = receive_pattern(t.client.get(), 7);
    client_writer.join();
    up_writer.join();
    up_reader.join();
    EXPECT_TRUE(up_sent);
    EXPECT_TRUE(client_sent);
    EXPECT_EQ(at_client, static_cast<long long>(total));
    // Safe to read without a lock or an atomic only because up_reader has been joined.
    EXPECT_EQ(at_upstream, static_cast<long long>(total));
}

// A side that stops reading stops the proxy reading the other: what the
// writer gets rid of stays within the sockets' own buffers, and all of it
// arrives once the reader goes on.
TEST_P(ProxyTunnel, ASlowReaderHoldsBackTheWriter) {
    auto server = start_local_proxy(with_relay_pipes(GetParam()));
    ASSERT_TRUE(server);
    Listener upstream;
    for (bool client_writes : {true, false}) {
        SCOPED_TRACE(client_writes ? "client to upstream" : "upstream to client");
        auto t = open_tunnel_to(server->port(), upstream);
        ASSERT_TRUE(t.ok());
        const int writer = client_writes ? t.client.get() : t.upstream.get();
        const int reader = client_writes ? t.upstream.get() : t.client.get();
        // The reader does not read during this call, so the bytes taken sit in socket buffers and
        // in the proxy.
        const std::uint64_t taken = send_pattern_until_stalled(writer, 11, 1000);
        EXPECT_GT(taken, 0u);
        EXPECT_LT(taken, 64u << 20) << "bytes taken while nobody read";
        ::shutdown(writer, SHUT_WR);
        // Exactly the bytes accepted must come out, in order and followed by the end. This shows
        // that holding back loses nothing, and that the end does not overtake the data.
        EXPECT_EQ(receive_pattern(reader, 11), static_cast<long long>(taken));
    }
}

// The end of one direction travels on its own; the other goes on until its
// own end.
TEST_P(ProxyTunnel, HalfCloseInEachDirection) {
    auto server = start_local_proxy(with_relay_pipes(GetParam()));
    ASSERT_TRUE(server);
    Listener upstream;
    for (bool client_ends_first : {true, false}) {
        SCOPED_TRACE(client_ends_first ? "client ends first" : "upstream ends first");
        auto t = open_tunnel_to(server->port(), upstream);
        ASSERT_TRUE(t.ok());
        const int first = client_ends_first ? t.client.get() : t.upstream.get();
        const int second = client_ends_first ? t.upstream.get() : t.client.get();
        ASSERT_TRUE(send_all(first, "last words"));
        ::shutdown(first, SHUT_WR);
        // The end reaches the other side after the bytes before it ...
        std::string seen;
        char b[64];
        for (;;) {
            pollfd p{second, POLLIN, 0};
            // Waits for every piece on its own, so a missing end of stream fails after 5 s instead
            // of hanging.
            ASSERT_GT(::poll(&p, 1, 5000), 0) << "no end of stream";
            const ssize_t n = ::recv(second, b, sizeof b, 0);
            ASSERT_GE(n, 0);
            if (n == 0) break;
            seen.append(b, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(seen, "last words");
        // ... while the other direction still carries bytes, and ends in turn.
        std::thread reply([&] {
            // 1 MiB is sent from a thread because the main thread has to read at the other end. It
            // travels after the opposite direction has ended, which a proxy that closed both at
            // once could not do.
            send_pattern(second, 1u << 20, 5);
            ::shutdown(second, SHUT_WR);
        });
        EXPECT_EQ(receive_pattern(first, 5, 10000), 1 << 20);
        reply.join();
    }
}

// /proc/self/task has one entry for each thread of this process.
int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Open tunnels cost sockets, not threads.
TEST(ProxyTunnels, ManyOpenTunnelsNeedNoThreadEach) {
    ASSERT_TRUE(room_for_descriptors(4096));
    auto server = start_local_proxy();
    ASSERT_TRUE(server);
    Listener upstream;
    // Counted with the server already running, so its own threads are part of the base value.
    const int before = thread_count();
    constexpr int tunnels = 200;
    std::vector<Tunnel> open;
    for (int i = 0; i < tunnels; ++i) {
        // The far ends are taken by a Listener. An Upstream would start a thread for each
        // connection and spoil the count.
        open.push_back(open_tunnel_to(server->port(), upstream));
        ASSERT_TRUE(open.back().ok()) << i;
    }
    const int during = thread_count();
    // Leaves room for four threads that may start for other reasons, far below the 200 that one
    // thread per tunnel would add.
    EXPECT_LE(during, before + 4) << before << " threads before, " << during << " with " << tunnels << " tunnels";
    // Every one of them carries bytes both ways.
    for (int i = 0; i < tunnels; ++i) {
        const std::string word = "t" + std::to_string(i);
        ASSERT_TRUE(send_all(open[i].client.get(), word));
        ASSERT_TRUE(send_all(open[i].upstream.get(), word));
        for (int fd : {open[i].upstream.get(), open[i].client.get()}) {
            std::string got(word.size(), '\0');
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 5000), 0) << i;
            // MSG_WAITALL gathers the whole word even if it arrives in pieces.
            ASSERT_EQ(::recv(fd, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size())) << i;
            EXPECT_EQ(got, word);
        }
    }
}

// --- real clients ----------------------------------------------------------------------

TEST(ProxyClients, CurlPlainAndTunnelled) {
    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    Upstream up([](const Seen&) { return ok_text("from upstream"); });
    ASSERT_NE(p.start({}, true), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(p.port);
    const auto env = clean_env(p.home.path);
    auto curl = [&](std::vector<std::string> extra) {
        // The empty --noproxy list keeps curl from going around the proxy for any host. The -w
        // text adds two codes after the body: that of the last response and that of the proxy's
        // answer to CONNECT.
        std::vector<std::string> args = {"curl", "-sS", "--noproxy", "",   "-x",
                                         proxy,  "-o",  "-",         "-w", "\n%{http_code} %{http_connect}"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(args, env);
    };

    auto plain = curl({up.base() + "/plain"});
    EXPECT_EQ(plain.code, 0) << plain.err;
    // 000 means that curl sent no CONNECT; the run with -p below gets 200 there and goes through a
    // tunnel even for http.
    EXPECT_EQ(plain.out, "from upstream\n200 000");
    auto tunnelled = curl({"-p", up.base() + "/tunnel"});
    EXPECT_EQ(tunnelled.code, 0) << tunnelled.err;
    EXPECT_EQ(tunnelled.out, "from upstream\n200 200");
    auto seen = up.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].head.starts_with("GET " + up.base() + "/plain HTTP/1.1\r\n")) << seen[0].head;
    EXPECT_TRUE(seen[1].head.starts_with("GET /tunnel HTTP/1.1\r\n")) << seen[1].head;  // curl's own, in the tunnel

    p.update({}, false);
    auto refused = curl({up.base() + "/plain"});
    // curl exits with 0 although the answer is a 403, since it is not told to fail on HTTP errors.
    // A refused CONNECT is an error to it, hence the other expectation below.
    EXPECT_EQ(refused.code, 0) << refused.err;
    EXPECT_NE(refused.out.find("[sandbox-network-blocked] 127.0.0.1 is not in the network whitelist"),
              std::string::npos);
    EXPECT_TRUE(refused.out.ends_with("\n403 000")) << refused.out;
    auto refused_tunnel = curl({"-p", up.base() + "/tunnel"});
    EXPECT_NE(refused_tunnel.code, 0);
    EXPECT_TRUE(refused_tunnel.out.ends_with("000 403")) << refused_tunnel.out;
    EXPECT_EQ(up.seen().size(), 2u);
}

TEST(ProxyClients, GitClonesOverHttpThroughTheProxy) {
    TempDir work;
    const auto env = clean_env(work.path);
    auto git = [&](std::vector<std::string> args) {
        // Put in front of the subcommand. An identity is needed because HOME is a scratch folder
        // without configuration, and git would otherwise refuse to commit.
        args.insert(args.begin(), {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c",
                                   "init.defaultBranch=main"});
        auto ran = run_program(args, env);
        EXPECT_EQ(ran.code, 0) << ran.err;
        return ran;
    };
    git({"init", "-q", work.path + "/src"});
    { std::ofstream(work.path + "/src/README") << "through the proxy\n"; }
    git({"-C", work.path + "/src", "add", "README"});
    git({"-C", work.path + "/src", "commit", "-q", "-m", "first"});
    fs::create_directories(work.path + "/www");
    git({"clone", "-q", "--bare", work.path + "/src", work.path + "/www/repo.git"});
    // Writes the index files that let a client clone from a plain file server. static_files() only
    // hands out files and runs no git service, so the clone below depends on them.
    git({"-C", work.path + "/www/repo.git", "update-server-info"});

    ProxyHost p;
    ASSERT_TRUE(p.host.ready()) << p.host.stderr_text();
    Upstream up(static_files(work.path + "/www"));
    ASSERT_NE(p.start({}, true), 0);
    const std::string proxy = "http.proxy=http://127.0.0.1:" + std::to_string(p.port);

    auto clone = run_program({"git", "-c", proxy, "clone", "-q", up.base() + "/repo.git", work.path + "/out"}, env);
    ASSERT_EQ(clone.code, 0) << clone.err;
    std::ifstream in(work.path + "/out/README");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "through the proxy\n");
    auto seen = up.seen();
    // A clone over plain files takes several requests, for the list of refs, for HEAD and for
    // objects, and each must have come through the proxy with its absolute URL.
    ASSERT_GE(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_TRUE(s.head.starts_with("GET " + up.base() + "/repo.git/")) << s.head;

    p.update({}, false);
    auto refused = run_program({"git", "-c", proxy, "clone", "-q", up.base() + "/repo.git", work.path + "/out2"}, env);
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.err.find("403"), std::string::npos) << refused.err;
    // The refused clone goes to a folder of its own, so the result of the first one cannot hide a
    // failure here.
    EXPECT_FALSE(fs::exists(work.path + "/out2/README"));
}

}  // namespace
