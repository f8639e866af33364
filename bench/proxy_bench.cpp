// Throughput of the filtering proxy: bytes from a source on 127.0.0.1 read
// through a CONNECT tunnel of the proxy, beside the same copy straight from
// the source. Both run in one process and one run, so the figures compare.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_server.hpp"
#include "proxy/whitelist.hpp"

namespace {

constexpr std::size_t copy_bytes = 64u << 20;

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "[bench] cannot connect to 127.0.0.1:%u\n", port);
        std::exit(1);
    }
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A source on 127.0.0.1: each connection names a byte count (8 bytes) and is
// sent that many bytes.
class Source {
public:
    Source() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Source() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        std::vector<char> block(256 * 1024, 'x');
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::uint64_t want = 0;
            if (read_exactly(fd, reinterpret_cast<char*>(&want), sizeof want)) {
                while (want > 0) {
                    std::size_t n = std::min<std::uint64_t>(want, block.size());
                    if (!write_all(fd, block.data(), n)) break;
                    want -= n;
                }
            }
            ::shutdown(fd, SHUT_WR);
            char sink[256];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Source& source() {
    static Source s;
    return s;
}

proxy::ProxyServer& proxy_server() {
    static std::unique_ptr<proxy::ProxyServer> server = [] {
        auto rules = std::make_shared<proxy::SharedRuleSet>(proxy::build_proxy_rules({}, true));
        auto started = proxy::ProxyServer::start(rules);
        if (!started) {
            std::fprintf(stderr, "[bench] %s\n", started.error().c_str());
            std::exit(1);
        }
        return std::move(*started);
    }();
    return *server;
}

void receive(benchmark::State& state, int fd, std::vector<char>& buffer) {
    std::uint64_t want = copy_bytes;
    if (!write_all(fd, reinterpret_cast<const char*>(&want), sizeof want)) state.SkipWithError("send failed");
    std::size_t got = 0;
    while (got < copy_bytes) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            state.SkipWithError("the copy ended early");
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void count(benchmark::State& state) {
    const double bytes = static_cast<double>(state.iterations()) * copy_bytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// 64 MiB straight from the source.
void BM_DirectLoopbackCopy(benchmark::State& state) {
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) receive(state, connect_loopback(source().port()), buffer);
    count(state);
}

// 64 MiB from the source through a CONNECT tunnel of the proxy (the tunnel's
// set-up included).
void BM_ConnectTunnelCopy(benchmark::State& state) {
    std::vector<char> buffer(64 * 1024);
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(source().port()) + " HTTP/1.1\r\n\r\n";
    for (auto _ : state) {
        int fd = connect_loopback(proxy_server().port());
        char reply[39];
        if (!write_all(fd, connect.data(), connect.size()) || !read_exactly(fd, reply, sizeof reply) ||
            std::memcmp(reply, "HTTP/1.1 200 ", 13) != 0) {
            state.SkipWithError("the tunnel was not opened");
            ::close(fd);
            break;
        }
        receive(state, fd, buffer);
    }
    count(state);
}

}  // namespace

BENCHMARK(BM_DirectLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectTunnelCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
