#include "proxy/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace proxy::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A pipe this large moves a socket's whole send window in one splice.
constexpr int pipe_size = 256 * 1024;
constexpr std::size_t buffer_size = 256 * 1024;
constexpr std::size_t spare_pipes = 16;
// A relay that always finds input yields to the other connections after
// moving this much.
constexpr std::size_t bytes_per_turn = 4u << 20;

enum class Step { idle, more, yield, ended, failed };

void close_pipe(const PipePool::Pipe& pipe) {
    ::close(pipe.read);
    ::close(pipe.write);
}

// A SIGPIPE left pending by a failed splice is taken back.
void forget_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{};
    while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
}

// Drains `n` bytes of the pipe into `to`, waiting while its send buffer is full.
asio::awaitable<bool> drain(const PipePool::Pipe& pipe, tcp::socket& to, std::size_t n,
                            const std::function<void()>& progress) {
    while (n > 0) {
        if (!to.is_open()) co_return false;
        const ssize_t m = ::splice(pipe.read, nullptr, to.native_handle(), nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
            n -= static_cast<std::size_t>(m);
            progress();
            continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
            auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
            if (ec) co_return false;
            continue;
        }
        if (m < 0 && errno == EPIPE) forget_sigpipe();
        co_return false;
    }
    co_return true;
}

// Splices whatever `from` has, a pipe's worth at a time, each passed on
// whole before the next is taken.
asio::awaitable<Step> splice_some(tcp::socket& from, tcp::socket& to, const PipePool::Pipe& pipe, bool& empty,
                                  const std::function<void()>& progress) {
    std::size_t moved = 0;
    for (;;) {
        if (!from.is_open()) co_return Step::failed;
        const ssize_t n =
            ::splice(from.native_handle(), nullptr, pipe.write, nullptr, pipe.capacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) co_return Step::ended;
        if (n < 0) {
            if (errno == EINTR) continue;
            co_return errno == EAGAIN ? Step::idle : Step::failed;
        }
        progress();
        empty = false;
        if (!co_await drain(pipe, to, static_cast<std::size_t>(n), progress)) co_return Step::failed;
        empty = true;
        moved += static_cast<std::size_t>(n);
        if (moved >= bytes_per_turn) co_return Step::yield;
    }
}

// Without a pipe: one read into the buffer, written on whole.
asio::awaitable<Step> copy_some(tcp::socket& from, tcp::socket& to, std::unique_ptr<char[]>& buffer,
                                const std::function<void()>& progress) {
    if (!buffer) buffer = std::make_unique<char[]>(buffer_size);
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.get(), buffer_size), use_tuple);
    if (ec == asio::error::eof) co_return Step::ended;
    if (ec) co_return Step::failed;
    progress();
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), use_tuple);
    if (wec) co_return Step::failed;
    progress();
    co_return Step::more;
}

}  // namespace

PipePool::PipePool(std::size_t max_lent) : max_lent_(max_lent) {}

PipePool::~PipePool() {
    for (const auto& pipe : spare_) close_pipe(pipe);
}

std::optional<PipePool::Pipe> PipePool::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (lent_ >= max_lent_) return std::nullopt;
        ++lent_;
        if (!spare_.empty()) {
            Pipe pipe = spare_.back();
            spare_.pop_back();
            return pipe;
        }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::lock_guard lock(mutex_);
        --lent_;
        return std::nullopt;
    }
    Pipe pipe{fds[0], fds[1], 0};
    // Larger than the default when the system allows; else as it is.
    ::fcntl(pipe.write, F_SETPIPE_SZ, pipe_size);
    const int capacity = ::fcntl(pipe.write, F_GETPIPE_SZ);
    pipe.capacity = capacity > 0 ? static_cast<std::size_t>(capacity) : 4096;
    return pipe;
}

void PipePool::release(Pipe pipe, bool empty) {
    {
        std::lock_guard lock(mutex_);
        --lent_;
        if (empty && spare_.size() < spare_pipes) {
            spare_.push_back(pipe);
            return;
        }
    }
    close_pipe(pipe);
}

asio::awaitable<void> relay_socket(tcp::socket& from, tcp::socket& to, PipePool& pipes,
                                   const std::function<void()>& progress) {
    error_code ignored;
    from.native_non_blocking(true, ignored);
    to.native_non_blocking(true, ignored);
    std::unique_ptr<char[]> buffer;  // only while no pipe is to be had
    for (;;) {
        Step step;
        if (auto pipe = pipes.acquire()) {
            bool empty = true;
            step = co_await splice_some(from, to, *pipe, empty, progress);
            pipes.release(*pipe, empty);
        } else {
            step = co_await copy_some(from, to, buffer, progress);
        }
        if (step == Step::ended || step == Step::failed) break;
        if (step == Step::yield) {
            auto executor = from.get_executor();
            co_await asio::post(executor, asio::use_awaitable);
        } else if (step == Step::idle) {
            auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
            if (ec) break;
        }
    }
    if (to.is_open()) to.shutdown(tcp::socket::shutdown_send, ignored);
}

void block_sigpipe_on_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace proxy::detail
