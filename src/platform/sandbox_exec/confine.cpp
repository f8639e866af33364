#include "platform/sandbox_exec/confine.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace sandbox_exec {

namespace {

// "//" collapsed, a trailing "/" dropped; "." and ".." are kept.
std::string collapse(const std::string& p) {
    std::string out;
    for (char c : p) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> real_path(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

bool within(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

std::size_t depth(const std::string& p) { return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')); }

struct Mask {
    std::string path;
    bool folder;
};

}  // namespace

std::expected<FileSystemView, std::string> plan_file_system(const Policy& policy) {
    FileSystemView view;

    std::vector<Mask> masks;
    for (const auto& written : policy.read_denied) {
        auto real = real_path(collapse(written));
        if (!real) continue;   // nothing there to read
        if (*real == "/") return std::unexpected(fmt::format("cannot deny reading the whole file system ({})", written));
        struct stat sb {};
        if (::stat(real->c_str(), &sb) != 0) continue;
        if (std::none_of(masks.begin(), masks.end(), [&](const Mask& m) { return m.path == *real; }))
            masks.push_back({*real, S_ISDIR(sb.st_mode)});
    }
    // A mask inside another one would have no mount point to land on.
    std::erase_if(masks, [&](const Mask& m) {
        return std::any_of(masks.begin(), masks.end(),
                           [&](const Mask& o) { return o.path != m.path && within(m.path, o.path); });
    });

    std::vector<std::string> binds;
    for (const auto& written : policy.writable) {
        std::string path = collapse(written);
        // /dev is a fresh, writable device folder already; /proc stays the
        // sandbox's own.
        if (within(path, "/dev") || within(path, "/proc")) continue;
        auto real = real_path(path);
        if (!real) continue;   // nothing there; its parent is read-only, so it cannot be made either
        if (*real != path) {
            view.notes.push_back(
                fmt::format("{} leads through a symbolic link to {}; it stays read-only", written, *real));
            continue;
        }
        if (std::any_of(masks.begin(), masks.end(), [&](const Mask& m) { return within(*real, m.path); })) continue;
        if (*real == "/") {
            view.root_writable = true;
            continue;
        }
        if (std::find(binds.begin(), binds.end(), *real) == binds.end()) binds.push_back(*real);
    }

    auto by_depth = [](const std::string& a, const std::string& b) { return depth(a) < depth(b); };
    std::stable_sort(binds.begin(), binds.end(), by_depth);
    std::stable_sort(masks.begin(), masks.end(), [&](const Mask& a, const Mask& b) { return by_depth(a.path, b.path); });

    auto& a = view.args;
    if (view.root_writable) a.insert(a.end(), {"--bind", "/", "/"});
    else a.insert(a.end(), {"--ro-bind", "/", "/"});
    a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc"});
    if (!view.root_writable)
        for (const auto& b : binds) a.insert(a.end(), {"--bind", b, b});
    for (const auto& m : masks) {
        if (m.folder) a.insert(a.end(), {"--tmpfs", m.path, "--remount-ro", m.path});
        // Binds of bwrap are made without device access, so this node can
        // be neither read nor written.
        else a.insert(a.end(), {"--ro-bind", "/dev/null", m.path});
    }
    return view;
}

std::optional<std::string> find_bwrap() {
    for (const char* p : {"/usr/bin/bwrap", "/bin/bwrap", "/usr/local/bin/bwrap"}) {
        struct stat sb {};
        if (::stat(p, &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p, X_OK) == 0) return std::string(p);
    }
    return std::nullopt;
}

std::optional<std::string> unix_socket_filter() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return std::nullopt;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr std::uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    const sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, deny),   // another system-call table: nothing is allowed
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),   // the x32 calls
        BPF_STMT(BPF_RET | BPF_K, deny),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),   // the domain (low half)
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, deny),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return std::string(reinterpret_cast<const char*>(program), sizeof program);
#endif
}

std::optional<std::uint16_t> proxy_port_from_environment() {
    const char* v = std::getenv("HTTP_PROXY");
    if (!v) return std::nullopt;
    std::string s(v);
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!s.starts_with(prefix)) return std::nullopt;
    std::string digits = s.substr(prefix.size());
    if (!digits.empty() && digits.back() == '/') digits.pop_back();
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
    long port = std::strtol(digits.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace sandbox_exec
