#pragma once
// `PROXY_PORT`: the filtering network proxy's port on 127.0.0.1, set once when
// the proxy has started and never cleared. Its being set is what marks the
// proxy as running; command starts read it without locking.
#include <cstdint>
#include <optional>

namespace lib {

// The port, or nothing while the proxy has not been started.
std::optional<std::uint16_t> proxy_port();

// Records the port of the started proxy. Only the first call has an effect.
void set_proxy_port(std::uint16_t port);

}  // namespace lib
