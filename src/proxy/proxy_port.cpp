/*
 * Keeps the port in one process-wide atomic, wide enough for -1 beside 0 to 65535; the exchange
 * succeeds only from -1, so the first port stands.
 */
#include "proxy/proxy_port.hpp"

#include <atomic>

namespace lib {

namespace {
// -1 until set; then the port.
std::atomic<std::int32_t> PROXY_PORT{-1};
}  // namespace

std::optional<std::uint16_t> proxy_port() {
    auto v = PROXY_PORT.load(std::memory_order_acquire);
    if (v < 0) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

void set_proxy_port(std::uint16_t port) {
    std::int32_t unset = -1;
    PROXY_PORT.compare_exchange_strong(unset, port, std::memory_order_acq_rel);
}

}  // namespace lib
