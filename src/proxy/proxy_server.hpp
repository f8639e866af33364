#pragma once
// The filtering network proxy: an HTTP proxy on 127.0.0.1 that lets a
// request through only when its target passes the shared rule set. Every
// connection is a coroutine on one shared event loop, run by a couple of
// threads however many connections are open; name look-ups have a few
// threads of their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/whitelist.hpp"

namespace proxy {

// What one local client may hold of the proxy.
struct ProxyLimits {
    // Open at once. Beyond it a connection waiting for a request head is
    // closed, else one idle for `reclaim_idle`, else the newcomer is refused.
    // At most an eighth of the process's descriptor limit (each holds two
    // descriptors).
    std::size_t max_connections = 512;
    std::size_t max_head_bytes = 32 * 1024;          // a request or response head
    std::chrono::milliseconds head_timeout{30'000};  // for a whole request head
    std::chrono::milliseconds forward_idle{60'000};  // no byte either way while connecting or forwarding
    std::chrono::milliseconds tunnel_idle{300'000};  // no byte either way through a tunnel
    // A tunnel or forwarded request through which nothing moved for this
    // long may be closed to make room for a new client; younger ones never.
    std::chrono::milliseconds reclaim_idle{30'000};
    // Pipes lent to tunnels while bytes move through them (two descriptors
    // each); a tunnel that finds none copies through a buffer instead. At
    // most a sixteenth of the process's descriptor limit.
    std::size_t relay_pipes = 256;
};

// The rule set every connection checks against: read and replaced whole, so
// a check sees either the old set or the new one.
class SharedRuleSet {
public:
    explicit SharedRuleSet(ProxyRuleSet rules);
    std::shared_ptr<const ProxyRuleSet> current() const;
    void replace(ProxyRuleSet rules);

private:
    mutable std::shared_mutex lock_;
    std::shared_ptr<const ProxyRuleSet> rules_;
};

namespace detail {
struct ProxyShared;
}

class ProxyServer {
    struct Token {};

public:
    // Binds 127.0.0.1 on a port the system picks and starts the event
    // loop's threads. Fails with a text that begins "Failed to bind network proxy".
    static std::expected<std::unique_ptr<ProxyServer>, std::string> start(std::shared_ptr<SharedRuleSet> rules,
                                                                          ProxyLimits limits = {});

    ProxyServer(Token, std::shared_ptr<detail::ProxyShared> shared);
    // Stops accepting and closes every open connection.
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    std::shared_ptr<detail::ProxyShared> shared_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> loop_threads_;
};

}  // namespace proxy
