#pragma once
// The sandbox profile forms the host writes, read into what the confinement
// has to enforce. Any form outside them is refused: a rule this sandbox
// cannot enforce must not be silently dropped.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox_exec {

enum class Network {
    open,       // (allow network*)
    loopback,   // (deny network-outbound), at most localhost allowed: only the namespace's own loopback
};

struct Policy {
    Network network = Network::loopback;
    bool localhost_allowed = false;              // (allow network-outbound (remote ip "localhost:*"))
    std::vector<std::string> read_denied;        // (deny file-read* (subpath ...)), in order
    std::vector<std::string> writable;           // (allow file-write* (subpath ...)), in order
    std::vector<std::string> write_denied;       // (deny file-write* (subpath ...)), in order; wins over grants
};

// Reads the profile text; the error says which form could not be honoured.
std::expected<Policy, std::string> parse_profile(std::string_view text);

}  // namespace sandbox_exec
