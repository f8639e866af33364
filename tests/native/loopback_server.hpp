#pragma once
// Small servers for the sandbox and HTTP tests: a TCP server on 127.0.0.1 (or
// another address of this machine) and a server on a named Unix-domain
// socket, each answering every connection with one fixed HTTP reply and
// counting the connections it got.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnix_test {

class ReplyServer {
public:
    // TCP on 127.0.0.1 with a port the system picks.
    static ReplyServer tcp(std::string body) { return ReplyServer(std::move(body), std::string()); }
    // TCP on the given IPv4 address, answering with `reply` as it is (status
    // line and headers included).
    static ReplyServer tcp_at(const std::string& ipv4, std::string reply) {
        return ReplyServer(std::string(), std::string(), ipv4, std::move(reply));
    }
    // A Unix-domain socket at `path`.
    static ReplyServer unix_socket(std::string body, std::string path) {
        return ReplyServer(std::move(body), std::move(path));
    }

    ReplyServer(ReplyServer&& o) noexcept
        : state_(std::move(o.state_)), thread_(std::move(o.thread_)), port_(o.port_) {}
    ~ReplyServer() {
        if (!state_) return;
        state_->stop = true;
        if (thread_.joinable()) thread_.join();
        if (state_->fd >= 0) ::close(state_->fd);
        if (!state_->path.empty()) ::unlink(state_->path.c_str());
    }

    int port() const { return port_; }
    int connections() const { return state_->count.load(); }
    // The first line of every request received.
    std::vector<std::string> request_lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }

private:
    struct State {
        int fd = -1;
        std::string body, path;
        std::string reply;  // the whole reply; empty: 200 with `body`
        std::atomic<bool> stop{false};
        std::atomic<int> count{0};
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };

    ReplyServer(std::string body, std::string path, const std::string& ipv4 = "127.0.0.1", std::string reply = {})
        : state_(std::make_unique<State>()) {
        state_->body = std::move(body);
        state_->path = std::move(path);
        state_->reply = std::move(reply);
        if (state_->path.empty()) {
            state_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            ::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr);
            ::bind(state_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            socklen_t len = sizeof addr;
            ::getsockname(state_->fd, reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin_port);
        } else {
            state_->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            state_->path.copy(addr.sun_path, sizeof addr.sun_path - 1);
            ::unlink(state_->path.c_str());
            ::bind(state_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        ::listen(state_->fd, 64);
        thread_ = std::thread([s = state_.get()] { serve(*s); });
    }

    static void serve(State& s) {
        while (!s.stop) {
            pollfd p{s.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++s.count;
            std::string req;
            char buf[4096];
            for (int i = 0; i < 100 && req.find("\r\n\r\n") == std::string::npos; ++i) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(s.mutex);
                s.lines.push_back(req.substr(0, req.find("\r\n")));
            }
            std::string reply = !s.reply.empty() ? s.reply
                                                 : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(s.body.size()) +
                                                       "\r\nConnection: close\r\n\r\n" + s.body;
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::unique_ptr<State> state_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tarnix_test
