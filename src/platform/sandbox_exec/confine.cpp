#include "platform/sandbox_exec/confine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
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
#include <filesystem>

#include "platform/sandbox_exec/fd.hpp"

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

std::string parent_of(const std::string& p) {
    auto cut = p.rfind('/');
    return cut == 0 || cut == std::string::npos ? "/" : p.substr(0, cut);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The path with its existing part resolved: the real path of its deepest
// existing ancestor, then the missing rest as written (normalised).
std::string resolved(const std::string& written) {
    std::string p = collapse(written);
    if (auto real = real_path(p)) return *real;
    std::string rest;
    std::string at = p;
    while (at != "/") {
        auto cut = at.rfind('/');
        rest = at.substr(cut + 1) + (rest.empty() ? "" : "/" + rest);
        at = cut == 0 ? "/" : at.substr(0, cut);
        if (auto real = real_path(at)) {
            std::string tail = std::filesystem::path(rest).lexically_normal().string();
            while (!tail.empty() && tail.back() == '/') tail.pop_back();
            if (tail.empty() || tail == ".") return *real;
            return joined(*real, tail);
        }
    }
    return p;
}

bool is_folder(const std::string& p) {
    struct stat sb {};
    return ::lstat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Sticky and writable for everyone, like /tmp: anyone may make entries there.
bool is_shared_temp_folder(const std::string& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && (sb.st_mode & S_ISVTX) && (sb.st_mode & S_IWOTH);
}

struct Protected {
    std::string path;   // resolved
    bool hidden;        // unreadable; otherwise read-only
    bool as_written;    // no symbolic link on the way
};

template <class T, class F>
bool any(const std::vector<T>& v, F f) {
    return std::any_of(v.begin(), v.end(), f);
}

// The entries of a folder with their kinds (a dirent's d_type), sorted by
// name; nothing when it cannot be read.
std::vector<std::pair<std::string, unsigned char>> entries_of(const std::string& folder) {
    std::vector<std::pair<std::string, unsigned char>> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(std::move(name), e->d_type);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Writable files of /proc that set up the kernel rather than the caller's
// own processes.
constexpr const char* kProcSettings[] = {"sys", "fs", "pressure", "acpi", "scsi", "mtrr", "driver", "tty", "asound",
                                         "sysvipc"};
// More of them, which bubblewrap's --proc itself binds read-only whenever it
// may write to them, as it always may when started by root: then they are
// left to it. (It leaves out /proc/sys, which even root cannot write to as a
// folder, although root can write to the files in it.)
constexpr const char* kProcSettingsBwrapCovers[] = {"sysrq-trigger", "irq", "bus"};

}  // namespace

std::expected<FileSystemView, std::string> plan_file_system(const Policy& policy,
                                                            const std::optional<std::string>& home) {
    FileSystemView view;

    // --- what is protected --------------------------------------------------------------
    std::vector<Protected> protect;
    auto add_protected = [&](const std::string& written, bool hidden) -> std::expected<void, std::string> {
        std::string p = resolved(written);
        if (p == "/" || collapse(written) == "/")
            return std::unexpected(fmt::format("cannot deny {} the whole file system ({})",
                                               hidden ? "reading" : "writing", written));
        const bool as_written = p == collapse(written);
        for (auto& o : protect)
            if (o.path == p) {
                o.hidden = o.hidden || hidden;
                o.as_written = o.as_written && as_written;
                return {};
            }
        protect.push_back({p, hidden, as_written});
        return {};
    };
    for (const auto& w : policy.read_denied)
        if (auto ok = add_protected(w, true); !ok) return std::unexpected(ok.error());
    for (const auto& w : policy.write_denied)
        if (auto ok = add_protected(w, false); !ok) return std::unexpected(ok.error());
    // Inside a hidden path nothing needs more; inside a read-only one only hiding does.
    std::erase_if(protect, [&](const Protected& m) {
        return any(protect, [&](const Protected& o) {
            return o.path != m.path && within(m.path, o.path) && (o.hidden || !m.hidden);
        });
    });
    auto hidden_at = [&](const std::string& p) {
        return any(protect, [&](const Protected& m) { return m.hidden && within(p, m.path); });
    };
    auto read_only_at = [&](const std::string& p) {
        return any(protect, [&](const Protected& m) { return within(p, m.path); });
    };

    // --- the home folder, when it can have a view of its own -----------------------------
    std::optional<std::string> home_root;
    if (home && !home->empty() && home->front() == '/') {
        auto h = real_path(collapse(*home));
        if (h && *h != "/" && is_folder(*h) && !is_shared_temp_folder(*h) && !hidden_at(*h)) home_root = *h;
    }
    auto in_home = [&](const std::string& p) { return home_root && within(p, *home_root); };

    // --- the writable folders -----------------------------------------------------------
    std::vector<std::string> grants;
    for (const auto& written : policy.writable) {
        std::string path = collapse(written);
        // /dev is a fresh, writable device folder already; /proc stays the
        // sandbox's own, and /sys the system's.
        if (within(path, "/dev") || within(path, "/proc")) continue;
        if (within(path, "/sys")) {
            view.notes.push_back(fmt::format("{} stays read-only: /sys is the system's settings", written));
            continue;
        }
        auto real = real_path(path);
        if (!real) continue;   // nothing there; its parent is read-only, so it cannot be made either
        if (*real != path) {
            view.notes.push_back(
                fmt::format("{} leads through a symbolic link to {}; it stays read-only", written, *real));
            continue;
        }
        if (*real == "/")
            return std::unexpected(fmt::format(
                "{} cannot be writable: a writable / would open the whole system, the files every shell runs at "
                "start-up included",
                written));
        if (home_root && within(*home_root, *real) && *real != *home_root && !is_shared_temp_folder(*real))
            return std::unexpected(fmt::format(
                "{} cannot be writable: it holds the home folder {}, whose protected files a writable folder above "
                "it would leave open",
                written, *home_root));
        if (hidden_at(*real)) continue;   // denials win over grants
        if (read_only_at(*real)) {
            view.notes.push_back(fmt::format("{} stays read-only: it is protected", written));
            continue;
        }
        if (std::find(grants.begin(), grants.end(), *real) == grants.end()) grants.push_back(*real);
    }
    auto writable_at = [&](const std::string& p) {
        return any(grants, [&](const std::string& g) { return within(p, g); }) && !read_only_at(p);
    };

    // --- the folders the sandbox sees as views of their own --------------------------------
    std::vector<std::string> views;
    if (home_root) {
        views.push_back(*home_root);
        for (const auto& m : protect) {
            if (!in_home(m.path) || m.path == *home_root) continue;
            for (std::string a = parent_of(m.path); a.size() > home_root->size(); a = parent_of(a))
                if (is_folder(a) && std::find(views.begin(), views.end(), a) == views.end()) views.push_back(a);
        }
    }
    auto by_depth = [](const std::string& a, const std::string& b) { return depth(a) < depth(b); };
    std::stable_sort(views.begin(), views.end(), by_depth);
    auto is_view = [&](const std::string& p) { return std::find(views.begin(), views.end(), p) != views.end(); };

    for (const auto& g : grants) {
        // A shared temporary folder holding the home folder was asked for as
        // scratch space, not for the home folder in it: nothing to tell.
        if (is_shared_temp_folder(g)) continue;
        std::vector<std::string> narrowed;
        for (const auto& v : views)
            if (within(v, g)) narrowed.push_back(v);
        if (!narrowed.empty())
            view.notes.push_back(fmt::format(
                "{} is writable only inside the entries it already has: nothing can be made, renamed or removed "
                "directly in {}, and the credentials, the application's data and the shell's start-up files there "
                "stay hidden or read-only",
                g, fmt::join(narrowed, ", ")));
    }

    // --- the mounts ------------------------------------------------------------------------
    // bubblewrap makes the root, /dev, /proc and the grants; the inner stage
    // the rest, which would otherwise each cost bubblewrap a reread of the
    // mount table.
    auto& a = view.args;
    auto& steps = view.steps;
    a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
    auto cover_proc = [&](const char* entry) {
        steps.push_back({.kind = MountStep::Kind::cover, .path = std::string("/proc/") + entry});
    };
    if (::geteuid() != 0)
        for (const char* entry : kProcSettingsBwrapCovers) cover_proc(entry);
    for (const char* entry : kProcSettings) cover_proc(entry);

    // Every grant, the home folder's too: the view's entries are copies of
    // what bubblewrap shows, so those under a grant come out writable, and a
    // grant deeper in an entry comes along with it.
    std::vector<std::string> bound = grants, inside;
    std::stable_sort(bound.begin(), bound.end(), by_depth);
    for (const auto& g : bound) a.insert(a.end(), {"--bind", g, g});

    // Outside the views: masks and read-only binds on what exists.
    std::vector<Protected> masks;
    for (const auto& m : protect) {
        if (in_home(m.path)) continue;   // left out of, or bound read-only in, a view
        struct stat sb {};
        if (::lstat(m.path.c_str(), &sb) != 0) {
            std::string parent = parent_of(m.path);
            if (!m.hidden || !m.as_written || errno != ENOENT || !is_folder(parent) || !writable_at(parent) ||
                (home && within(m.path, collapse(*home))))
                continue;
            // Made here, as its owner would make it, so that it is there to be masked.
            if (::mkdir(m.path.c_str(), 0700) != 0 && errno != EEXIST) continue;
            if (::lstat(m.path.c_str(), &sb) != 0) continue;
        }
        masks.push_back(m);
    }
    std::stable_sort(masks.begin(), masks.end(), [&](const Protected& x, const Protected& y) { return by_depth(x.path, y.path); });
    for (const auto& m : masks) {
        using K = MountStep::Kind;
        steps.push_back({.kind = !m.hidden ? K::read_only : is_folder(m.path) ? K::hide_folder : K::hide_file, .path = m.path});
    }

    auto granted = [&](const std::string& p) { return any(grants, [&](const std::string& g) { return within(p, g); }); };
    for (const auto& folder : views) {
        struct stat sb {};
        if (::stat(folder.c_str(), &sb) != 0) return std::unexpected(fmt::format("cannot read {}: {}", folder, std::strerror(errno)));
        steps.push_back({.kind = MountStep::Kind::folder, .path = folder, .mode = static_cast<unsigned>(sb.st_mode & 07777)});
        for (const auto& [name, type] : entries_of(folder)) {
            std::string e = joined(folder, name);
            if (is_view(e) || hidden_at(e)) continue;
            unsigned char kind = type;
            if (kind == DT_UNKNOWN) {
                struct stat eb {};
                if (::lstat(e.c_str(), &eb) != 0) continue;
                kind = S_ISLNK(eb.st_mode) ? DT_LNK : S_ISDIR(eb.st_mode) ? DT_DIR : DT_REG;
            }
            if (kind == DT_LNK) {
                char target[PATH_MAX];
                ssize_t n = ::readlink(e.c_str(), target, sizeof target - 1);
                if (n > 0)
                    steps.push_back({.kind = MountStep::Kind::link, .path = e, .target = std::string(target, static_cast<std::size_t>(n))});
                continue;
            }
            const bool writable = writable_at(e);
            steps.push_back({.kind = MountStep::Kind::entry, .path = e, .writable = writable, .folder = kind == DT_DIR,
                             .make_read_only = !writable && granted(e)});
        }
    }

    for (const auto& g : grants)
        if (in_home(g) && !is_view(g) && !is_view(parent_of(g))) inside.push_back(g);
    std::stable_sort(inside.begin(), inside.end(), by_depth);
    for (const auto& g : inside) steps.push_back({.kind = MountStep::Kind::grant, .path = g, .writable = true});
    return view;
}

std::vector<std::string> view_as_bwrap_args(const std::vector<MountStep>& steps) {
    using Kind = MountStep::Kind;
    std::vector<std::string> a;
    for (const auto& m : steps) {
        switch (m.kind) {
            case Kind::cover: a.insert(a.end(), {"--ro-bind-try", m.path, m.path}); break;
            case Kind::read_only: a.insert(a.end(), {"--ro-bind", m.path, m.path}); break;
            case Kind::hide_folder: a.insert(a.end(), {"--tmpfs", m.path, "--remount-ro", m.path}); break;
            // Binds of bwrap are made without device access, so this node can
            // be neither read nor written.
            case Kind::hide_file: a.insert(a.end(), {"--ro-bind", "/dev/null", m.path}); break;
            case Kind::folder: a.insert(a.end(), {"--perms", fmt::format("{:04o}", m.mode), "--tmpfs", m.path}); break;
            case Kind::entry: a.insert(a.end(), {m.writable ? "--bind-try" : "--ro-bind-try", m.path, m.path}); break;
            case Kind::link: a.insert(a.end(), {"--symlink", m.target, m.path}); break;
            case Kind::grant: a.insert(a.end(), {"--bind", m.path, m.path}); break;
        }
    }
    for (const auto& m : steps)
        if (m.kind == Kind::folder) a.insert(a.end(), {"--remount-ro", m.path});
    return a;
}

namespace {

// A step's letter in the text the inner stage reads, with the number of
// fields that follow it.
struct StepCode {
    MountStep::Kind kind;
    char letter;
    std::size_t fields;
};
constexpr StepCode kStepCodes[] = {
    {MountStep::Kind::cover, 'C', 1},  {MountStep::Kind::read_only, 'R', 1}, {MountStep::Kind::hide_folder, 'H', 1},
    {MountStep::Kind::hide_file, 'N', 1}, {MountStep::Kind::folder, 'F', 2},  {MountStep::Kind::entry, 'E', 2},
    {MountStep::Kind::link, 'L', 2},
};

}  // namespace

// Each step: its letter, then its fields, every one ended by a NUL (paths
// hold anything but NUL). An entry's second field holds its flags: "w"
// writable, "d" a folder, "r" to be made read-only.
std::string encode_view(const std::vector<MountStep>& steps) {
    std::string out;
    auto field = [&](const std::string& f) {
        out += f;
        out += '\0';
    };
    for (const auto& m : steps) {
        const auto code = std::find_if(std::begin(kStepCodes), std::end(kStepCodes),
                                       [&](const StepCode& c) { return c.kind == m.kind; });
        if (code == std::end(kStepCodes)) continue;   // a grant: bound underneath already
        field(std::string(1, code->letter));
        field(m.path);
        if (m.kind == MountStep::Kind::folder) field(std::to_string(m.mode));
        if (m.kind == MountStep::Kind::link) field(m.target);
        if (m.kind == MountStep::Kind::entry)
            field(std::string(m.writable ? "w" : "") + (m.folder ? "d" : "") + (m.make_read_only ? "r" : ""));
    }
    return out;
}

std::expected<std::vector<MountStep>, std::string> decode_view(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\0', at);
        if (end == std::string::npos) return std::unexpected("the sandbox's mounts end inside a field");
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<MountStep> steps;
    for (std::size_t i = 0; i < fields.size();) {
        const std::string& letter = fields[i];
        const auto code = std::find_if(std::begin(kStepCodes), std::end(kStepCodes), [&](const StepCode& c) {
            return letter.size() == 1 && c.letter == letter.front();
        });
        if (code == std::end(kStepCodes) || i + code->fields >= fields.size())
            return std::unexpected(fmt::format("the sandbox's mounts hold a step that cannot be read ({})", letter));
        MountStep m;
        m.kind = code->kind;
        m.path = fields[i + 1];
        if (m.path.empty() || m.path.front() != '/')
            return std::unexpected(fmt::format("the sandbox's mounts name a path that is not absolute ({})", m.path));
        if (m.kind == MountStep::Kind::folder) {
            const std::string& mode = fields[i + 2];
            if (mode.empty() || mode.size() > 4 || !std::all_of(mode.begin(), mode.end(), ::isdigit))
                return std::unexpected(fmt::format("the sandbox's mounts hold a bad mode ({})", mode));
            m.mode = static_cast<unsigned>(std::stoul(mode)) & 07777;
        } else if (m.kind == MountStep::Kind::link) {
            m.target = fields[i + 2];
        } else if (m.kind == MountStep::Kind::entry) {
            const std::string& flags = fields[i + 2];
            m.writable = flags.find('w') != std::string::npos;
            m.folder = flags.find('d') != std::string::npos;
            m.make_read_only = flags.find('r') != std::string::npos;
        }
        steps.push_back(std::move(m));
        i += code->fields + 1;
    }
    return steps;
}

namespace {

std::string failed(std::string_view what, const std::string& path) {
    return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

mount_attr read_only_attributes() {
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    return attr;
}

// A copy of the mounts at `from`/`name` as bubblewrap shows them (never
// with set-user-ID programs or devices when `read_only`), read-only at its
// top, or throughout when `recursive`, attached at `onto`/`onto_name`: its
// attributes are set before the sandbox can see it. False when there is
// nothing at the source, or it is not of the kind of what it is attached to.
std::expected<bool, std::string> bind_copy(int from, const char* name, bool read_only, bool recursive, int onto,
                                           const char* onto_name, const std::string& path) {
    Fd tree(static_cast<int>(::syscall(SYS_open_tree, from, name,
                                       OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW)));
    if (!tree) {
        if (errno == ENOENT) return false;
        return std::unexpected(failed("cannot copy the mount of", path));
    }
    if (read_only) {
        mount_attr attr = read_only_attributes();
        if (::syscall(SYS_mount_setattr, tree.get(), "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0), &attr,
                      sizeof attr) != 0)
            return std::unexpected(failed("cannot make read-only", path));
    }
    if (::syscall(SYS_move_mount, tree.get(), "", onto, onto_name, MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR || errno == EINVAL) return false;
        return std::unexpected(failed("cannot attach", path));
    }
    return true;
}

}  // namespace

std::expected<void, std::string> make_view(const std::vector<MountStep>& steps, bool own_namespace) {
    using Kind = MountStep::Kind;
    if (own_namespace) {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::unexpected(failed("cannot make a mount namespace for", "the sandbox's mounts"));
        // What bubblewrap set up stays as it is; nothing made here goes back.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
            return std::unexpected(failed("cannot keep the sandbox's mounts from propagating out of", "/"));
    }
    struct Folder {
        const MountStep* step;
        Fd real;   // the real folder, opened before any view covers it
        Fd view;
    };
    std::vector<Folder> folders;
    for (const auto& m : steps) {
        if (m.kind != Kind::folder) continue;
        Fd fd(::open(m.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return std::unexpected(failed("cannot open", m.path));
        folders.push_back({&m, std::move(fd), Fd()});
    }
    // Entries follow their folder.
    Folder* in = nullptr;
    auto folder_of = [&](const std::string& path) -> Folder* {
        const std::string parent = parent_of(path);
        if (in && in->step->path == parent) return in;
        for (auto& f : folders)
            if (f.step->path == parent) return &f;
        return nullptr;
    };
    for (const auto& m : steps) {
        switch (m.kind) {
            case Kind::cover:
            case Kind::read_only: {
                auto bound = bind_copy(AT_FDCWD, m.path.c_str(), true, true, AT_FDCWD, m.path.c_str(), m.path);
                if (!bound) return std::unexpected(bound.error());
                if (!*bound && m.kind == Kind::read_only)
                    return std::unexpected(fmt::format("cannot bind {} read-only: it is gone", m.path));
                break;
            }
            case Kind::hide_folder:
                if (::mount("tmpfs", m.path.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                    return std::unexpected(failed("cannot mask", m.path));
                break;
            case Kind::hide_file: {
                auto bound = bind_copy(AT_FDCWD, "/dev/null", true, false, AT_FDCWD, m.path.c_str(), m.path);
                if (!bound || !*bound) return std::unexpected(bound ? failed("cannot mask", m.path) : bound.error());
                break;
            }
            case Kind::folder: {
                struct stat sb {};
                if (::lstat(m.path.c_str(), &sb) != 0 && ::mkdir(m.path.c_str(), 0700) != 0)
                    return std::unexpected(failed("cannot make", m.path));
                // Owner-only while it is filled; its own permissions come at the end.
                if (::mount("tmpfs", m.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
                    return std::unexpected(failed("cannot make the view of", m.path));
                for (auto& f : folders)
                    if (f.step == &m) {
                        f.view.reset(::open(m.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                        if (!f.view) return std::unexpected(failed("cannot open the view of", m.path));
                        in = &f;
                    }
                break;
            }
            case Kind::link:
                if (::symlink(m.target.c_str(), m.path.c_str()) != 0)
                    return std::unexpected(failed("cannot make the link", m.path));
                break;
            case Kind::entry: {
                Folder* f = folder_of(m.path);
                if (!f || !f->view) return std::unexpected(fmt::format("{} is in no folder of the view", m.path));
                in = f;
                const std::string name = m.path.substr(m.path.rfind('/') + 1);
                const int view = f->view.get();
                const int made = m.folder ? ::mkdirat(view, name.c_str(), 0755)
                                          : ::mknodat(view, name.c_str(), S_IFREG | 0444, 0);
                if (made != 0) return std::unexpected(failed("cannot make", m.path));
                // Outside a grant bubblewrap shows it read-only already; a
                // grant deeper in it stays writable.
                auto bound = bind_copy(f->real.get(), name.c_str(), m.make_read_only, false, view, name.c_str(), m.path);
                if (!bound) return std::unexpected(bound.error());
                // Gone, or made a folder from a file or the other way round,
                // since the view was planned: left out, as if it had not been there.
                if (!*bound) ::unlinkat(view, name.c_str(), m.folder ? AT_REMOVEDIR : 0);
                break;
            }
            case Kind::grant: break;   // bound underneath, and carried in with its entry
        }
    }
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
        const MountStep& m = *f->step;
        if (::chmod(m.path.c_str(), m.mode) != 0)
            return std::unexpected(failed("cannot set the permissions of", m.path));
        mount_attr attr = read_only_attributes();
        if (::syscall(SYS_mount_setattr, AT_FDCWD, m.path.c_str(), 0, &attr, sizeof attr) != 0)
            return std::unexpected(failed("cannot make read-only", m.path));
    }
    return {};
}

std::optional<std::string> find_bwrap() {
    for (const char* p : {"/usr/bin/bwrap", "/bin/bwrap", "/usr/local/bin/bwrap"}) {
        struct stat sb {};
        if (::stat(p, &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p, X_OK) == 0) return std::string(p);
    }
    return std::nullopt;
}

std::optional<std::string> isolation_filter() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return std::nullopt;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr std::uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
    const sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, deny),   // another system-call table: nothing is allowed
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),   // the x32 calls
        BPF_STMT(BPF_RET | BPF_K, deny),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_enter, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_register, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 6),
        BPF_STMT(BPF_RET | BPF_K, deny),
        // socket(): the domain (its low half: the kernel takes an int).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, deny),
        BPF_STMT(BPF_RET | BPF_K, allow),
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
