#pragma once
// How a policy becomes bubblewrap's arguments: the file-system view (system
// read-only, writes only below the writable folders, the denied paths
// masked), the filter that keeps an isolated command off Unix-domain sockets,
// and where bubblewrap and the proxy are.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/sandbox_exec/profile.hpp"

namespace sandbox_exec {

struct FileSystemView {
    std::vector<std::string> args;   // bwrap's mount arguments, in order
    bool root_writable = false;      // "/" itself was granted
    std::vector<std::string> notes;  // what the command's user should know (written to stderr)
};

// Writable folders are bound read-write where their real path is the path
// written (a folder reached through a symbolic link stays read-only: the
// grant names the link, not where it leads). Denied paths that exist are
// masked: a folder by an empty read-only file system, anything else by a
// device node nothing may open. A denied path that does not exist is left
// alone: only a writable folder could create it, and what the command finds
// there is what it wrote itself. Denials win over grants.
std::expected<FileSystemView, std::string> plan_file_system(const Policy& policy);

// bubblewrap from the system's own folders (never from the search path,
// which a command may have written to).
std::optional<std::string> find_bwrap();

// A seccomp program (struct sock_filter array) that makes socket(AF_UNIX, ...)
// fail with EPERM: with the network cut off, a named socket such as a
// container engine's or the session bus's would otherwise still lead out.
// Nothing when this architecture has no filter.
std::optional<std::string> unix_socket_filter();

// The proxy's port as the host wrote it into HTTP_PROXY ("http://127.0.0.1:{port}").
std::optional<std::uint16_t> proxy_port_from_environment();

}  // namespace sandbox_exec
