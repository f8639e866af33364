// Throughput of the filtering proxy: 64 MiB from a source on 127.0.0.1,
// read through a CONNECT tunnel of the proxy, beside the same client reading
// the same source over a direct loopback connection; and the threads the
// proxy holds while many tunnels are open. Both copies run in one process
// and one run, in interleaved pairs, so the ratio compares like with like.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_server.hpp"
#include "proxy/whitelist.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t copy_bytes = 64u << 20;
constexpr int pairs = 9;
constexpr int open_tunnels = 200;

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

int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A source on 127.0.0.1: each connection names a byte count (8 bytes) and is
// sent that many bytes, one connection at a time.
class Source {
public:
    Source() {
        listener_ = listen_loopback(port_);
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

// An upstream that takes connections and holds them open, on one thread.
class Holder {
public:
    Holder() {
        listener_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard lock(mutex_);
                if (fd >= 0) held_.push_back(fd);
            }
        });
    }
    ~Holder() {
        stop_ = true;
        thread_.join();
        release();
        ::close(listener_);
    }
    void release() {
        std::lock_guard lock(mutex_);
        for (int fd : held_) ::close(fd);
        held_.clear();
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> held_;
    std::thread thread_;
};

std::unique_ptr<proxy::ProxyServer> start_proxy() {
    auto rules = std::make_shared<proxy::SharedRuleSet>(proxy::build_proxy_rules({}, true));
    auto started = proxy::ProxyServer::start(rules);
    if (!started) {
        std::fprintf(stderr, "[bench] %s\n", started.error().c_str());
        std::exit(1);
    }
    return std::move(*started);
}

// A CONNECT tunnel to 127.0.0.1:port through the proxy, or -1.
int open_tunnel(std::uint16_t proxy_port, std::uint16_t port) {
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
    int fd = connect_loopback(proxy_port);
    char reply[39];
    if (!write_all(fd, connect.data(), connect.size()) || !read_exactly(fd, reply, sizeof reply) ||
        std::memcmp(reply, "HTTP/1.1 200 ", 13) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the source on `fd` for the whole copy and reads it; bytes per second,
// or 0 when the copy ended early. The clock starts once the connection is
// open, so both sides time the same copy.
double receive(int fd, std::vector<char>& buffer) {
    const auto start = Clock::now();
    std::uint64_t want = copy_bytes;
    std::size_t got = 0;
    if (write_all(fd, reinterpret_cast<const char*>(&want), sizeof want)) {
        while (got < copy_bytes) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return got == copy_bytes ? copy_bytes / seconds : 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU time of the whole process (the source, the proxy and the client).
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int thread_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Interleaved pairs: the direct copy, then the same copy through a tunnel.
// Counters: the medians of both, in MB/s, the median of the pairs' ratios
// (tunnel / direct), and the process's CPU time per copy for each.
void BM_TunnelVsDirectLoopbackCopy(benchmark::State& state) {
    Source source;
    auto server = start_proxy();
    std::vector<char> buffer(64 * 1024);
    std::vector<double> direct, tunnel, ratio, direct_cpu, tunnel_cpu;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            const double c0 = cpu_seconds();
            const double d = receive(connect_loopback(source.port()), buffer);
            const double c1 = cpu_seconds();
            const int fd = open_tunnel(server->port(), source.port());
            const double t = fd < 0 ? 0 : receive(fd, buffer);
            const double c2 = cpu_seconds();
            if (d == 0 || t == 0) return state.SkipWithError("a copy ended early");
            direct.push_back(d);
            tunnel.push_back(t);
            ratio.push_back(t / d);
            direct_cpu.push_back((c1 - c0) * 1e3);
            tunnel_cpu.push_back((c2 - c1) * 1e3);
        }
    }
    state.counters["direct_MB/s"] = median(direct) / 1e6;
    state.counters["tunnel_MB/s"] = median(tunnel) / 1e6;
    state.counters["ratio"] = median(ratio);
    state.counters["direct_cpu_ms"] = median(direct_cpu);
    state.counters["tunnel_cpu_ms"] = median(tunnel_cpu);
    std::fprintf(stderr,
                 "[bench] 64 MiB, %d interleaved pairs: direct %.0f MB/s, tunnel %.0f MB/s, ratio %.2f; "
                 "CPU per copy: direct %.0f ms, tunnel %.0f ms\n",
                 pairs, median(direct) / 1e6, median(tunnel) / 1e6, median(ratio), median(direct_cpu),
                 median(tunnel_cpu));
}

// Threads of this process with the proxy idle, and with open tunnels (to an
// upstream that holds its connections on one thread of its own).
void BM_ThreadsWithOpenTunnels(benchmark::State& state) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &files);
    Holder holder;
    auto server = start_proxy();
    int idle = 0, busy = 0;
    for (auto _ : state) {
        idle = thread_count();
        std::vector<int> tunnels;
        for (int i = 0; i < open_tunnels; ++i) {
            const int fd = open_tunnel(server->port(), holder.port());
            if (fd < 0) break;
            tunnels.push_back(fd);
        }
        busy = thread_count();
        const bool all = tunnels.size() == static_cast<std::size_t>(open_tunnels);
        for (int fd : tunnels) ::close(fd);
        holder.release();
        if (!all) return state.SkipWithError("a tunnel was not opened");
    }
    state.counters["threads_idle"] = idle;
    state.counters["threads_at_N"] = busy;
    state.counters["N"] = open_tunnels;
    std::fprintf(stderr, "[bench] threads: %d with the proxy idle, %d with %d tunnels open\n", idle, busy,
                 open_tunnels);
}

}  // namespace

BENCHMARK(BM_TunnelVsDirectLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ThreadsWithOpenTunnels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
