#pragma once
// One client connection of the proxy, and what the accept thread shares with
// the connection threads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/proxy_server.hpp"

namespace proxy::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A connection's own I/O context and sockets. Every handler of the
// connection runs on `strand`, on the connection thread: it reads request
// heads, connects and answers errors asynchronously; while bytes are relayed,
// two relay threads send and receive synchronously on the two sockets (which
// Asio allows alongside each other and alongside shutdown) and the context
// only keeps the idle deadline.
struct ConnectionSlot {
    boost::asio::io_context context;
    Strand strand{boost::asio::make_strand(context)};
    boost::asio::ip::tcp::socket client{context};
    boost::asio::ip::tcp::socket upstream{context};

    std::atomic<bool> closing{false};   // closed from outside: stop quietly
    std::atomic<bool> relaying{false};  // relay threads are using the sockets
    std::atomic<bool> awaiting_request{false};  // accepted, between requests, or reading a head
    // When the connection last made progress: accepted, began waiting for a
    // request head, read one, began connecting, or moved a byte.
    std::atomic<std::chrono::steady_clock::rep> last_activity{0};
    void touch() { last_activity = std::chrono::steady_clock::now().time_since_epoch().count(); }

    // From any thread: ends the connection; on the strand, both sockets are
    // closed, or only shut down while the relay threads use them.
    void close();
    // On the strand.
    void end_sockets();
};

struct ProxyShared {
    std::shared_ptr<SharedRuleSet> rules;
    ProxyLimits limits;

    std::mutex mutex;                 // guards what follows
    std::condition_variable drained;  // signalled when a connection leaves `open`
    std::vector<std::shared_ptr<ConnectionSlot>> open;
    bool stopping = false;

    // Takes a new connection in. When the limit is reached, room is made by
    // closing the connection that has waited longest for a request head, or
    // else the tunnel or forwarded request through which nothing has moved
    // for longest, once that is at least `limits.reclaim_idle`; false when
    // neither exists (the newcomer is refused) or while the proxy stops.
    bool admit(const std::shared_ptr<ConnectionSlot>& slot);
    void leave(const ConnectionSlot* slot);
};

// The connection thread's body.
void handle_proxy_connection(std::shared_ptr<ProxyShared> shared, std::shared_ptr<ConnectionSlot> slot);

}  // namespace proxy::detail
