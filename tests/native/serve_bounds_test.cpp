// Serve mode against local clients that try to wear it down: floods of idle
// connections without the token, clients that never finish a header or go
// quiet, and event streams that never read. The real host, real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "process_probe.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tarnix_test::ServeHost;
using tarnix_test::TempDir;

namespace {

// A connection to the host, or -1 when none is made within `limit`.
// receive_buffer, when given, is set before connecting (it bounds the window).
int connect_to(int port, std::chrono::milliseconds limit = 5s, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads (and drops) what comes until the host closes the connection: true
// then, false when it is still open after `limit`. `tick`, when given, runs
// every 250 ms while waiting; it returns false once it cannot send any more.
bool closed_by_host(int fd, std::chrono::seconds limit, std::size_t* received = nullptr,
                    const std::function<bool()>& tick = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 250);
        if (ready > 0) {
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
            if (received) *received += static_cast<std::size_t>(n);
        } else if (tick && !tick()) {
            return true;
        }
    }
    return false;
}

int descriptor_count(int pid) {
    int n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

long resident_kib(int pid) {
    auto status = tarnix_test::read_text("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

json answer(const tarnix_test::HttpResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json() : j;
}

// Idle connections that never send anything: `count` opened at once, then,
// until destruction, fresh ones one after the other (at most 500 of those
// held at a time), as an attacker would keep them coming.
class IdleFlood {
public:
    IdleFlood(int port, int count) {
        for (int i = 0; i < count; ++i)
            if (int fd = connect_to(port); fd >= 0) idle_.push_back(fd);
        churn_ = std::thread([this, port] {
            std::deque<int> fresh;
            while (!stop_) {
                if (int fd = connect_to(port, 1s); fd >= 0) {
                    fresh.push_back(fd);
                    ++opened_;
                }
                if (fresh.size() > 500) {
                    ::close(fresh.front());
                    fresh.pop_front();
                }
            }
            for (int fd : fresh) ::close(fd);
        });
    }
    ~IdleFlood() {
        stop_ = true;
        churn_.join();
        for (int fd : idle_) ::close(fd);
    }
    IdleFlood(const IdleFlood&) = delete;
    IdleFlood& operator=(const IdleFlood&) = delete;
    std::size_t opened_at_once() const { return idle_.size(); }
    int opened_since() const { return opened_; }

private:
    std::vector<int> idle_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread churn_;
};

TEST(ServeBounds, AFloodOfIdleConnectionsWithoutTheTokenLeavesTheTokenHolderServed) {
    TempDir home;
    // A common default descriptor limit, which the flood goes far past.
    constexpr int kHostLimit = 1024;
    ServeHost host(home.path, {}, kHostLimit);
    ASSERT_TRUE(host.ready()) << host.stderr_text();

    int descriptors = 0;
    {
        IdleFlood flood(host.port(), 3000);
        EXPECT_GT(flood.opened_at_once(), static_cast<std::size_t>(kHostLimit)) << "the flood reached the host";
        for (int i = 0; i < 20; ++i) {
            auto r = host.invoke("greet", R"({"name":"Ada"})");
            ASSERT_EQ(r.status, 200) << "call " << i << ": " << r.body;
            EXPECT_EQ(r.body, R"("Hello, Ada! Welcome to JUX.")");
        }
        // The host's other work still gets descriptors.
        const std::string file = home.path + "/after-the-flood.txt";
        auto written = host.invoke("atomic_write_text", json{{"path", file}, {"content", "kept"}}.dump());
        EXPECT_EQ(written.status, 200) << written.body;
        EXPECT_EQ(tarnix_test::read_text(file), "kept");
        auto ran = host.invoke("run_shell_command", json{{"command", "echo ran"}, {"sandboxEnabled", false}}.dump());
        EXPECT_EQ(ran.status, 200) << ran.body;
        EXPECT_EQ(answer(ran).value("stdout", ""), "ran") << ran.body;

        descriptors = descriptor_count(host.pid());
        EXPECT_GT(flood.opened_since(), 0);
    }
    EXPECT_GT(descriptors, 0);
    EXPECT_LT(descriptors, kHostLimit / 2) << "descriptors the host held under the flood";
    EXPECT_EQ(host.invoke("greet", R"({"name":"Ada"})").status, 200);
    EXPECT_TRUE(host.alive());
}

TEST(ServeBounds, SilentSlowAndIdleClientsAreClosed) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    const std::string host_line = "Host: " + host.host_header() + "\r\n";

    struct Case {
        std::string name;
        std::function<bool(int fd)> run;   // true: the host closed the connection
    };
    // Generous next to the bounds: the point is that the host closes at all.
    constexpr auto kLimit = 90s;
    const std::vector<Case> cases = {
        {"a connection that never sends anything", [&](int fd) { return closed_by_host(fd, kLimit); }},
        {"a header sent a byte at a time that never ends",
         [&](int fd) {
             if (!send_all(fd, "GET / HTTP/1.1\r\n" + host_line + "X-Slow: ")) return false;
             return closed_by_host(fd, kLimit, nullptr, [fd] { return send_all(fd, "a"); });
         }},
        {"a kept-alive connection that goes quiet after its answer",
         [&](int fd) {
             const std::string req = "POST /ipc/greet HTTP/1.1\r\n" + host_line + "Authorization: Bearer " +
                                     host.token() + "\r\nContent-Length: 14\r\n\r\n{\"name\":\"Ada\"}";
             if (!send_all(fd, req)) return false;
             std::string got;
             while (got.find("Welcome to JUX.\"") == std::string::npos) {
                 char buf[4096];
                 ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                 if (n <= 0) return false;   // closed before the answer came
                 got.append(buf, static_cast<std::size_t>(n));
             }
             return got.starts_with("HTTP/1.1 200") && closed_by_host(fd, kLimit);
         }},
    };
    std::vector<std::future<bool>> results;
    std::vector<int> fds;
    for (const auto& c : cases) {
        int fd = connect_to(host.port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        results.push_back(std::async(std::launch::async, c.run, fd));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(results[i].get()) << cases[i].name;
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(host.invoke("greet", R"({"name":"Ada"})").status, 200);
}

TEST(ServeBounds, AnEventStreamThatNeverReadsIsClosedOnceItsQueuePassesTheBound) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    ASSERT_EQ(host.invoke("plugin:event|listen", R"({"event":"flood"})").status, 200);

    // Streams that read nothing after their request, with a small window.
    constexpr int kStreams = 8;
    std::vector<int> streams;
    for (int i = 0; i < kStreams; ++i) {
        int fd = connect_to(host.port(), 5s, 4096);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /events?label=main HTTP/1.1\r\nHost: " + host.host_header() +
                                     "\r\nAuthorization: Bearer " + host.token() + "\r\n\r\n"));
        streams.push_back(fd);
    }
    // A reading stream, to know that the host has taken them all.
    {
        int probe = connect_to(host.port());
        ASSERT_GE(probe, 0);
        ASSERT_TRUE(send_all(probe, "GET /events?label=main HTTP/1.1\r\nHost: " + host.host_header() +
                                        "\r\nAuthorization: Bearer " + host.token() + "\r\n\r\n"));
        char buf[256];
        EXPECT_GT(::recv(probe, buf, sizeof buf, 0), 0);
        ::close(probe);
    }

    // 48 MiB of events: far more than any bound on a queue plus the sockets' buffers.
    const std::string payload(256 * 1024, 'e');
    const std::string emit = json{{"event", "flood"}, {"payload", payload}}.dump();
    constexpr int kEvents = 192;
    long peak_kib = 0;
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_EQ(host.invoke("plugin:event|emit", emit).status, 200) << i;
        if (i % 16 == 0) peak_kib = std::max(peak_kib, resident_kib(host.pid()));
    }
    peak_kib = std::max(peak_kib, resident_kib(host.pid()));

    const std::size_t emitted = static_cast<std::size_t>(kEvents) * payload.size();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < kStreams; ++i) {
        std::size_t received = 0;
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(closed_by_host(streams[i], std::max(left, std::chrono::seconds(1)), &received))
            << "stream " << i << " is still open";
        EXPECT_LT(received, emitted / 2) << "stream " << i;
        ::close(streams[i]);
    }
    // Each stream copying every event would be 8 x 48 MiB. Under the address
    // and thread checkers freed memory stays resident for a while (quarantine,
    // shadow memory), so the figure says nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak_kib, 256 * 1024) << "resident KiB of the host while the events queued";
#else
    (void)peak_kib;
#endif
    EXPECT_EQ(host.invoke("greet", R"({"name":"Ada"})").status, 200);
}

}  // namespace
