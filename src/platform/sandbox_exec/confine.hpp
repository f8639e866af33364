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

// One mount the inner stage makes over what bubblewrap set up, in order:
// the kernel settings in /proc bound read-only, the masks outside the home
// folder, then the home folder's view (each folder seen as a view of its own
// is an empty file system, its entries bound into it from the real folder or
// made as the real symbolic links are; the folders end read-only).
struct MountStep {
    enum class Kind {
        cover,         // bound read-only onto itself, when it is there
        read_only,     // bound read-only onto itself
        hide_folder,   // an empty read-only file system over it
        hide_file,     // a device node nothing may open over it
        folder,        // a view of its own
        entry,         // bound from the real folder into its view
        link,          // a symbolic link in a view
        grant,         // a grant deeper in an entry, bound writable onto itself (bubblewrap's construction only)
    };
    Kind kind = Kind::entry;
    std::string path{};
    std::string target{};        // link: what it points to
    bool writable = false;       // entry
    unsigned mode = 0;           // folder: the real folder's permission bits
    bool folder = false;         // entry: a folder (anything else is bound over a file)
    bool make_read_only = false; // entry: bubblewrap shows it writable (under a grant), the view does not
};

struct FileSystemView {
    std::vector<std::string> args;   // bwrap's mount arguments, in order
    std::vector<MountStep> steps;    // then the inner stage's mounts
    std::vector<std::string> notes;  // what the command's user should know (written to stderr)
};

// The system is read-only, /proc's system settings and /sys included.
// Writable folders are bound read-write where their real path is the path
// written (a folder reached through a symbolic link stays read-only: the
// grant names the link, not where it leads). A writable "/" is refused, and
// so is a writable folder above the home folder unless it is a shared
// temporary folder (sticky and writable for all, like /tmp).
//
// Protected paths are the read denials (hidden) and the write denials (kept
// read-only); both win over grants. Below the home folder they hold whether
// they exist or not: the sandbox sees the home folder, and every folder on
// the way from it to a protected path, as a read-only folder of its own
// made of the entries the real one has when the command starts, each bound
// from the real one (read-write where a grant covers it), hidden names left
// out and read-only ones bound read-only. What appears in the real folders
// later is not seen, and nothing can be made, renamed or removed directly in
// those folders, also when a grant holds them (then narrowed, with a note).
// Nothing is ever created in the real home folder.
//
// Outside the home folder a protected path that exists is masked: a folder
// by an empty read-only file system, anything else by a device node nothing
// may open, read-only ones bound read-only onto themselves (a mount point
// cannot be renamed or removed). A hidden path that is missing in a folder
// the command may write to is made as an empty private folder first (0700,
// the way its owner would make it), so that it can be masked too; never
// one reached through a symbolic link, and never one below the home folder.
std::expected<FileSystemView, std::string> plan_file_system(const Policy& policy,
                                                            const std::optional<std::string>& home);

// The steps as bubblewrap's own arguments. Each mount of bubblewrap rereads
// the whole mount table, so a home folder of a few hundred entries costs
// tens of milliseconds that way; the inner stage makes the same mounts with
// make_view instead. Kept so that the two constructions can be compared.
std::vector<std::string> view_as_bwrap_args(const std::vector<MountStep>& steps);

// The steps written for the inner stage and read back there.
std::string encode_view(const std::vector<MountStep>& steps);
std::expected<std::vector<MountStep>, std::string> decode_view(const std::string& text);

// Makes the steps inside the sandbox, where the real folders are still seen
// below the views: each view's real folder is opened before any view covers
// it, the mounts are copies of what bubblewrap shows, their attributes set
// before they are attached, and the views are made read-only at the end.
// Needs CAP_SYS_ADMIN over the sandbox's mounts (and CAP_DAC_READ_SEARCH to
// reach a home folder that is not the caller's own); the caller gives them
// up before it runs anything. Where bubblewrap's mounts belong to a user
// namespace of its own, `own_namespace` makes them in a mount namespace of
// this stage's, where bubblewrap's are locked.
std::expected<void, std::string> make_view(const std::vector<MountStep>& steps, bool own_namespace);

// bubblewrap from the system's own folders (never from the search path,
// which a command may have written to).
std::optional<std::string> find_bwrap();

// The seccomp program (struct sock_filter array) of an isolated run: with the
// network cut off, a named socket such as a container engine's or the session
// bus's would otherwise still lead out, and so would a socket family that
// network namespaces do not confine (vsock, for one). So socket() succeeds
// for the Internet and netlink families only (EPERM otherwise), and io_uring,
// whose requests make sockets without socket(), is not available (EPERM),
// nor is taking another process's descriptors (pidfd_getfd). Other system
// call tables (32-bit, x32) are refused as a whole. Nothing when this
// architecture has no filter.
std::optional<std::string> isolation_filter();

// The proxy's port as the host wrote it into HTTP_PROXY ("http://127.0.0.1:{port}").
std::optional<std::uint16_t> proxy_port_from_environment();

}  // namespace sandbox_exec
