/*
 * Relays TCP byte streams between a listening socket given by the caller and a proxy on 127.0.0.1.
 * relay_one accepts a connection, takes a slot in the shared counter, connects to the proxy and
 * starts two detached threads, one pumping each direction. Both threads share one Pair, whose
 * destruction gives the slot back. The other two public functions make such a listener and check
 * that a descriptor is one.
 */
#include "platform/sandbox_exec/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread.hpp"

namespace sandbox_exec {

namespace {

// Connections relayed at the same time; more wait in the listener's queue.
constexpr int kMaxConnections = 256;
std::atomic<int> g_connections{0};

// send may take only part of the data: of 16384 bytes it might take 10000, and the loop goes on
// with the other 6384. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
// that could end the process.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Both ends of one relayed connection, closed when both directions are done.
struct Pair {
    Fd inside, outside;
    // Gives back the slot relay_one took, so a Pair may be made only after a successful count.
    ~Pair() { g_connections.fetch_sub(1); }
};

// Copies one direction until its end, then passes the end on.
void pump(int from, int to) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::shutdown(to, SHUT_WR);
            // The opposite pump sends into `from`; with it shut down, that pump's next send fails
            // and it ends too.
            if (n < 0) ::shutdown(from, SHUT_RDWR);
            return;
        }
        if (!write_all(to, buf, static_cast<std::size_t>(n))) {
            // The other side is gone: end both directions.
            ::shutdown(from, SHUT_RDWR);
            ::shutdown(to, SHUT_RDWR);
            return;
        }
    }
}

Fd connect_to_proxy(std::uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        s.reset();
        break;
    }
    return s;
}

}  // namespace

bool is_listening_tcp_socket(int fd) {
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISSOCK(sb.st_mode)) return false;
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &len) != 0 || v != AF_INET) return false;
    // getsockopt writes the result's size back into len, so it is set anew before each call.
    len = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len) != 0 || v != SOCK_STREAM) return false;
    len = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) != 0 || v != 1) return false;
    return true;
}

bool relay_one(int listener, std::uint16_t proxy_port) {
    Fd inside(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!inside) return false;
    // fetch_add returns the count before this connection: 0 to 255 pass, 256 is refused. No Pair
    // exists yet, so the refusal undoes the add by hand.
    if (g_connections.fetch_add(1) >= kMaxConnections) {
        g_connections.fetch_sub(1);
        return true;   // closed at once
    }
    auto pair = std::make_shared<Pair>();
    pair->inside = std::move(inside);
    pair->outside = connect_to_proxy(proxy_port);
    if (!pair->outside) return true;   // the proxy is not there: the command sees the connection close
    // If the second start throws, the first pump may already be running with its own hold on the
    // pair. Shutting the sockets down wakes its recv, and the descriptors close once the last
    // holder lets go.
    try {
        // Each thread holds the pair; the last one to finish closes both ends.
        platform::spawn_detached_thread("relay-in", [pair] { pump(pair->inside.get(), pair->outside.get()); });
        platform::spawn_detached_thread("relay-out", [pair] { pump(pair->outside.get(), pair->inside.get()); });
    } catch (const std::system_error&) {
        ::shutdown(pair->inside.get(), SHUT_RDWR);
        ::shutdown(pair->outside.get(), SHUT_RDWR);
    }
    return true;
}

std::expected<Fd, std::string> listen_on_loopback(std::uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return std::unexpected(std::string(std::strerror(errno)));
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 128) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return s;
}

}  // namespace sandbox_exec
