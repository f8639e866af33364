/*
 * Runs the proxy's listener, its event loop threads and the list of open connections. start()
 * binds the loopback listener and spawns the accept coroutine; each accepted socket goes through
 * admit() and then to its own coroutine on the slot's strand. The shared mutex guards the open
 * list and the stopping and accepting flags, while sockets are closed on the strand that uses
 * them. The destructor relies on its order: refuse newcomers, close the listener, close the slots,
 * wait, stop the loop, join the threads.
 */
#include "proxy/proxy_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "proxy/proxy_connection.hpp"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// --- the rule set -------------------------------------------------------------

SharedRuleSet::SharedRuleSet(ProxyRuleSet rules) : rules_(std::make_shared<const ProxyRuleSet>(std::move(rules))) {}

std::shared_ptr<const ProxyRuleSet> SharedRuleSet::current() const {
    std::shared_lock lock(lock_);
    // The returned pointer shares ownership, so a check can go on using its set after replace()
    // has put in another.
    return rules_;
}

void SharedRuleSet::replace(ProxyRuleSet rules) {
    // Built before the lock is taken, so readers are not held up while the rules are moved into
    // place.
    auto next = std::make_shared<const ProxyRuleSet>(std::move(rules));
    std::unique_lock lock(lock_);
    rules_ = std::move(next);
}

// --- connections the accept thread knows of -----------------------------------

namespace detail {

void ConnectionSlot::close() {
    // Set at once, so that admit() stops counting this slot, while the sockets close later on the
    // strand. The post never runs its handler inside this call, so callers may hold the shared
    // mutex; the captured pointer keeps the slot alive until then.
    closing = true;
    asio::post(strand, [self = shared_from_this()] { self->end_sockets(); });
}

void ConnectionSlot::end_sockets() {
    error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
}

bool ProxyShared::admit(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Activity times are compared as raw steady clock counts. With reclaim_idle at 30 seconds, a
    // relaying slot qualifies once its last activity is at least 30 seconds old.
    const auto reclaimable_before =
        (now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.reclaim_idle)).count();
    std::size_t live = 0;
    ConnectionSlot* waiting = nullptr;  // waited longest for a request head
    ConnectionSlot* idle = nullptr;     // relaying, nothing moved for longest
    for (const auto& s : open) {
        // A closing slot stays in the list until leave() removes it. Skipping it keeps it from
        // being chosen twice and from taking up room: at a limit of 512, the list may briefly hold
        // 513.
        if (s->closing) continue;
        ++live;
        const auto since = s->last_activity.load();
        if (s->awaiting_request) {
            if (!waiting || since < waiting->last_activity) waiting = s.get();
        } else if (since <= reclaimable_before && (!idle || since < idle->last_activity)) {
            idle = s.get();
        }
    }
    if (live >= limits.max_connections) {
        // A slot waiting for a request head goes first, however young it is; a relaying one is
        // taken only when none is waiting.
        auto* victim = waiting ? waiting : idle;
        if (!victim) {
            fmt::print(stderr, "[proxy] connection refused: {} connections open\n", live);
            return false;
        }
        fmt::print(stderr, "[proxy] {} connections open: closing the one idle longest\n", live);
        victim->close();
    }
    // A new connection waits for its first request head from the start.
    slot->touch();
    slot->awaiting_request = true;
    open.push_back(slot);
    return true;
}

void ProxyShared::leave(const ConnectionSlot* slot) {
    {
        // The lock ends before the notification, so the woken destructor does not at once block on
        // the mutex.
        std::lock_guard lock(mutex);
        std::erase_if(open, [&](const auto& s) { return s.get() == slot; });
    }
    drained.notify_all();
}

}  // namespace detail

// --- accepting ----------------------------------------------------------------

namespace {

// Threads that run the event loop: the loop never blocks, so a couple carry
// every connection.
constexpr std::size_t loop_threads = 2;

// Accept errors are skipped; after one the loop pauses briefly, so that a
// process out of descriptors does not spin.
asio::awaitable<void> proxy_accept_loop(std::shared_ptr<detail::ProxyShared> shared) {
    auto& listener = shared->listener;
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        auto slot = std::make_shared<detail::ConnectionSlot>(shared->context);
        auto [ec] = co_await listener.async_accept(slot->client, asio::as_tuple(asio::use_awaitable));
        // The destructor's close ends a pending accept with operation_aborted. The is_open() test
        // covers a close that came during the pause or just as an accept completed.
        if (ec == asio::error::operation_aborted || !listener.is_open()) break;
        if (ec) {
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (!shared->admit(slot)) {
            error_code ignored;
            slot->client.close(ignored);
            continue;
        }
        asio::co_spawn(slot->strand, detail::handle_proxy_connection(shared, slot), asio::detached);
    }
    {
        // Changed under the mutex, so the destructor cannot test its condition, miss this change
        // and then sleep through the notification.
        std::lock_guard lock(shared->mutex);
        shared->accepting = false;
    }
    shared->drained.notify_all();
}

void run_loop(asio::io_context& context) {
    // The signal mask belongs to a thread, and a relay may resume on either loop thread, so each
    // one blocks SIGPIPE for itself.
    detail::block_sigpipe_on_this_thread();
    for (;;) {
        try {
            // An exception from a handler leaves run() without stopping the context, so it can be
            // entered again with no restart. A normal return means the context was stopped or has
            // no work left.
            context.run();
            return;
        } catch (const std::exception& e) {
            fmt::print(stderr, "[proxy] loop error: {}\n", e.what());
        }
    }
}

}  // namespace

std::expected<std::unique_ptr<ProxyServer>, std::string> ProxyServer::start(std::shared_ptr<SharedRuleSet> rules,
                                                                            ProxyLimits limits) {
    // Connections never take more than a quarter of the descriptors, the
    // relays' pipes another eighth: the rest of the host keeps working
    // while the proxy is full.
    const std::size_t descriptors = platform::open_file_limit();
    // With 1024 descriptors this gives at most 64 pipes (128 descriptors), and the line for
    // connections gives 128 (256 descriptors). A very low limit can leave no pipes, and tunnels
    // then copy through buffers, but one connection is still allowed.
    auto shared = std::make_shared<detail::ProxyShared>(std::min(limits.relay_pipes, descriptors / 16));
    shared->rules = std::move(rules);
    limits.max_connections = std::min(limits.max_connections, std::max<std::size_t>(descriptors / 8, 1));
    shared->limits = limits;
    auto server = std::make_unique<ProxyServer>(Token{}, shared);

    error_code ec;
    auto& listener = shared->listener;
    listener.open(tcp::v4(), ec);
    if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("Failed to bind network proxy: {}", ec.message()));
    auto local = listener.local_endpoint(ec);
    if (ec) return std::unexpected(fmt::format("Failed to bind network proxy: {}", ec.message()));
    server->port_ = local.port();

    // Nothing runs until a loop thread enters the context; clients that connect before then wait
    // in the listen backlog.
    asio::co_spawn(shared->accept_strand, proxy_accept_loop(shared), asio::detached);
    try {
        for (std::size_t i = 0; i < loop_threads; ++i)
            server->loop_threads_.push_back(
                platform::spawn_thread("proxy-loop", [&context = shared->context] { run_loop(context); }));
    } catch (const std::system_error& e) {
        // One thread is enough to drive the loop, so failing to start the second is tolerated.
        if (server->loop_threads_.empty())
            return std::unexpected(fmt::format("Failed to bind network proxy: {}", e.what()));
    }
    return server;
}

ProxyServer::ProxyServer(Token, std::shared_ptr<detail::ProxyShared> shared) : shared_(std::move(shared)) {}

ProxyServer::~ProxyServer() {
    {
        std::lock_guard lock(shared_->mutex);
        // Set before the slots are closed, so admit() adds none that the loop below would miss.
        shared_->stopping = true;
    }
    asio::post(shared_->accept_strand, [shared = shared_] {
        error_code ignored;
        shared->listener.close(ignored);
    });
    {
        // Waiting for connections is only tidiness, bounded in case one is
        // inside a name look-up.
        std::unique_lock lock(shared_->mutex);
        for (const auto& slot : shared_->open) slot->close();
        shared_->drained.wait_for(lock, std::chrono::seconds(3),
                                  [&] { return shared_->open.empty() && !shared_->accepting; });
    }
    shared_->keep_running.reset();
    // Makes run() return even if the wait timed out with connections still open. The joins then
    // wait for handlers already running.
    shared_->context.stop();
    for (auto& thread : loop_threads_)
        if (thread.joinable()) thread.join();
}

}  // namespace proxy
