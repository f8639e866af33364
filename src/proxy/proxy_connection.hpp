#pragma once
// One client connection of the proxy, and what the connections share: the
// event loop they all run on, the lookup threads, the pipes of the relays.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proxy/proxy_server.hpp"
#include "proxy/relay.hpp"

namespace proxy::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A connection's sockets. Every handler of the connection runs on `strand`:
// it reads request heads, connects, answers errors and relays bytes, all
// asynchronously on the proxy's shared event loop.
struct ConnectionSlot : std::enable_shared_from_this<ConnectionSlot> {
    explicit ConnectionSlot(boost::asio::io_context& context)
        : strand(boost::asio::make_strand(context)), client(strand), upstream(strand) {}

    Strand strand;
    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::socket upstream;

    std::atomic<bool> closing{false};           // closed from outside: stop quietly
    std::atomic<bool> awaiting_request{false};  // accepted, between requests, or reading a head
    // When the connection last made progress: accepted, began waiting for a
    // request head, read one, began connecting, or moved a byte.
    std::atomic<std::chrono::steady_clock::rep> last_activity{0};
    void touch() { last_activity = std::chrono::steady_clock::now().time_since_epoch().count(); }

    // From any thread: ends the connection; on the strand, both sockets are
    // closed, which ends whatever the connection waits for.
    void close();
    // On the strand.
    void end_sockets();
};

struct ProxyShared {
    // First, so that it outlives every socket and timer below.
    boost::asio::io_context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running{
        context.get_executor()};
    // The accept loop and the close that ends it both run on this strand:
    // the loop's threads would otherwise touch the acceptor at once.
    Strand accept_strand{boost::asio::make_strand(context)};
    boost::asio::ip::tcp::acceptor listener{accept_strand};
    // Name look-ups block: they run here, never on the event loop.
    boost::asio::thread_pool lookups{4};
    // The pipes tunnels splice through.
    PipePool pipes;

    std::shared_ptr<SharedRuleSet> rules;
    ProxyLimits limits;

    std::mutex mutex;                 // guards what follows
    std::condition_variable drained;  // signalled when a connection leaves `open`, and when accepting ends
    std::vector<std::shared_ptr<ConnectionSlot>> open;
    bool stopping = false;
    bool accepting = true;

    explicit ProxyShared(std::size_t max_pipes) : pipes(max_pipes) {}

    // Takes a new connection in. When the limit is reached, room is made by
    // closing the connection that has waited longest for a request head, or
    // else the tunnel or forwarded request through which nothing has moved
    // for longest, once that is at least `limits.reclaim_idle`; false when
    // neither exists (the newcomer is refused) or while the proxy stops.
    bool admit(const std::shared_ptr<ConnectionSlot>& slot);
    void leave(const ConnectionSlot* slot);
};

// The connection's coroutine, on its strand.
boost::asio::awaitable<void> handle_proxy_connection(std::shared_ptr<ProxyShared> shared,
                                                     std::shared_ptr<ConnectionSlot> slot);

}  // namespace proxy::detail
