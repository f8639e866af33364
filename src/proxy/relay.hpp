#pragma once
// Moving the bytes of a tunnel from one socket to the other: spliced through
// a kernel pipe, so they never pass through the proxy's memory, or copied
// through a buffer when no pipe is to be had.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace proxy::detail {

// Pipes lent to relays while they move bytes: a relay waiting for input
// holds none, so idle tunnels cost no descriptors beyond their sockets.
class PipePool {
public:
    struct Pipe {
        int read = -1;
        int write = -1;
        std::size_t capacity = 0;
    };

    // At most `max_lent` pipes out at once (two descriptors each).
    explicit PipePool(std::size_t max_lent);
    ~PipePool();
    PipePool(const PipePool&) = delete;
    PipePool& operator=(const PipePool&) = delete;

    // Empty when the bound is reached or no pipe can be made.
    std::optional<Pipe> acquire();
    // `empty`: the pipe holds no bytes and may serve another relay.
    void release(Pipe pipe, bool empty);

private:
    std::mutex mutex_;
    std::vector<Pipe> spare_;
    std::size_t lent_ = 0;
    const std::size_t max_lent_;
};

// Copies `from` to `to` until end of stream or an error, then shuts down the
// sending side of `to`. Reads no more than one pipe or buffer ahead of what
// `to` has taken. `progress` is called whenever bytes moved. Both sockets
// must belong to the calling coroutine's strand.
boost::asio::awaitable<void> relay_socket(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                          PipePool& pipes, const std::function<void()>& progress);

// Blocks SIGPIPE on the calling thread: a splice into a socket whose peer
// has gone raises it, and the relay sees EPIPE instead.
void block_sigpipe_on_this_thread();

}  // namespace proxy::detail
