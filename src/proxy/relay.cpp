#include "proxy/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <tuple>
#include <variant>

namespace proxy::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A pipe this large moves a socket's whole send window in one splice and
// lets reading run well ahead of a slow writer: fewer wake-ups per byte. The
// system's per-user pipe allowance caps the sum; past it pipes stay small.
constexpr int pipe_size = 1024 * 1024;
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

// One pass over a direction: takes from `from` into the pipe while it has
// room and passes the pipe on to `to` while it holds bytes, each as far as
// its socket allows, so that reading goes on while `to` drains. Never more
// than the pipe is held. Waits only when neither side can move; with the
// pipe empty and no input it returns `idle`, so the pipe can go back.
asio::awaitable<Step> splice_some(tcp::socket& from, tcp::socket& to, const PipePool::Pipe& pipe, std::size_t& held,
                                  const std::function<void()>& progress) {
    std::size_t moved = 0;
    bool ended = false;
    for (;;) {
        if (!from.is_open() || !to.is_open()) co_return Step::failed;
        bool readable = false;
        bool writable = false;
        if (!ended && held < pipe.capacity) {
            const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write, nullptr, pipe.capacity - held,
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n == 0) {
                ended = true;
            } else if (n > 0) {
                held += static_cast<std::size_t>(n);
                moved += static_cast<std::size_t>(n);
                readable = true;
                progress();
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN) {
                co_return Step::failed;
            }
        }
        if (held > 0) {
            const ssize_t m =
                ::splice(pipe.read, nullptr, to.native_handle(), nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (m > 0) {
                held -= static_cast<std::size_t>(m);
                writable = true;
                progress();
            } else if (m < 0 && errno == EINTR) {
                continue;
            } else if (m == 0 || errno != EAGAIN) {
                if (m < 0 && errno == EPIPE) forget_sigpipe();
                co_return Step::failed;
            }
        }
        if (ended && held == 0) co_return Step::ended;
        if (readable || writable) {
            if (moved >= bytes_per_turn) co_return Step::yield;
            continue;
        }
        if (held == 0) co_return Step::idle;
        // Something is held and `to` is full: wait for it, and for input
        // too while the pipe has room.
        if (ended || held >= pipe.capacity) {
            auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
            if (ec) co_return Step::failed;
        } else {
            auto woke = co_await (from.async_wait(tcp::socket::wait_read, use_tuple) ||
                                  to.async_wait(tcp::socket::wait_write, use_tuple));
            const error_code ec = woke.index() == 0 ? std::get<0>(std::get<0>(woke)) : std::get<0>(std::get<1>(woke));
            if (ec) co_return Step::failed;
        }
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
    // A pipe that still holds bytes stays with the relay across a yield.
    std::optional<PipePool::Pipe> pipe;
    std::size_t held = 0;
    for (;;) {
        Step step;
        if (!pipe) pipe = pipes.acquire();
        if (pipe) {
            step = co_await splice_some(from, to, *pipe, held, progress);
            if (step != Step::yield || held == 0) {
                pipes.release(*pipe, held == 0);
                pipe.reset();
                held = 0;
            }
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
