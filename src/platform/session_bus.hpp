#pragma once
// The desktop session's message bus (D-Bus), found without starting one.
#include <optional>
#include <string>

namespace platform {

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus when it exists; nothing when the session has no bus.
std::optional<std::string> session_bus_address();

}  // namespace platform
