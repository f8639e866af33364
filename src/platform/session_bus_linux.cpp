/*
 * Looks up the session bus address in the environment, then falls back to a socket path, without
 * connecting to either.
 */
#include "platform/session_bus.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

std::optional<std::string> session_bus_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && a[0] != '\0') return std::string(a);
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
        std::string socket = std::string(run) + "/bus";
        if (::access(socket.c_str(), F_OK) == 0) {
            // Characters with a meaning in D-Bus addresses, such as commas, must be escaped in the
            // path.
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = "unix:path=" + std::string(escaped);
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

}  // namespace platform
