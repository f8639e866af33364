// sandbox-exec: runs a program under a sandbox profile,
//
//     sandbox-exec -p PROFILE [--] program [arguments...]
//
// reading the profile forms the host writes and enforcing them with
// bubblewrap: the system read-only (the kernel's settings in /proc and /sys
// too), writes only below the profile's writable folders, the denied paths
// hidden and the write-denied ones read-only whether they exist or not (see
// plan_file_system), its own process namespace (the whole tree dies with the
// command), a new session, and with network isolation its own network
// namespace whose only way out is a relay to the filtering proxy, with a
// system-call filter that keeps other ways to make sockets closed.
// It fails closed: when the profile holds a form it cannot enforce, or the
// confinement cannot be set up, the program is not run.
//
// The program runs under a small inner stage of this same executable inside
// the sandbox, which first makes the mounts bubblewrap is not given (the home
// folder's view, the masks, the kernel settings' covers: made by bubblewrap,
// each would cost a reread of the whole mount table) and gives up the
// capabilities it was handed for them, checks that the confinement took
// effect, opens the relay's listener, then starts the program and reports
// how it ended. The
// inner stage is the sandbox's first process (bubblewrap starts no init of
// its own): it reaps what the program leaves behind, and when it ends, the
// kernel ends everything else in the sandbox.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/sandbox_exec/confine.hpp"
#include "platform/sandbox_exec/fd.hpp"
#include "platform/sandbox_exec/profile.hpp"
#include "platform/sandbox_exec/relay.hpp"
#include "platform/sandbox_exec/spawn.hpp"

namespace sandbox_exec {

namespace {

constexpr int kUsage = 64;          // bad command line
constexpr int kProfileRefused = 65; // a profile form that cannot be enforced
constexpr int kNotConfined = 71;    // the confinement could not be set up

constexpr std::string_view kInnerStage = "--inner-stage";

void say(std::string_view text) { std::fputs(fmt::format("[sandbox-exec] {}\n", text).c_str(), stderr); }

std::string namespace_id(const char* kind) {
    char buf[128];
    auto path = fmt::format("/proc/self/ns/{}", kind);
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string self_executable() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// --- messages from the inner stage ---------------------------------------------------
//   "R"           the confinement was checked; the program is being started
//   "L" + fd      the relay's listener inside the network namespace
//   "S" + status  how the program ended (a wait status)

bool send_message(int link, char kind, const void* data = nullptr, std::size_t size = 0, int fd = -1) {
    char buf[1 + sizeof(int)];
    buf[0] = kind;
    if (size) std::memcpy(buf + 1, data, size);
    iovec iov{buf, 1 + size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    for (;;) {
        if (::sendmsg(link, &msg, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

struct Message {
    char kind = 0;
    std::string data;
    Fd fd;
};

// One message; nothing at the end of the link or when none is waiting.
std::optional<Message> receive_message(int link, bool wait) {
    char buf[16];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(link, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    Message m;
    m.kind = buf[0];
    m.data.assign(buf + 1, static_cast<std::size_t>(n - 1));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (!m.fd) m.fd.reset(fd);
            else ::close(fd);   // only one descriptor is ever expected
        }
    }
    return m;
}

// Ends this process the way the program ended: with its exit code, or by
// the same signal (so that whoever waits for us sees a signal too).
[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(sig);
        std::_Exit(128 + sig);
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// --- inside the sandbox --------------------------------------------------------------
//   sandbox-exec --inner-stage LINK PIDNS NETNS ROOT_RO PORT MOUNTS -- program [arguments...]

// The whole file behind a descriptor; nothing when it cannot be read.
std::optional<std::string> read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Gives up every capability this stage holds, the bounding set's too when
// `bounding` (it was handed CAP_SETPCAP for that), so that neither it nor
// what it starts can change the mounts; bubblewrap has set no_new_privs, so
// exec gains none back. False when any is left.
bool drop_capabilities(bool bounding) {
    if (bounding)
        for (int cap = 0; cap < 64; ++cap)
            if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
                if (errno == EINVAL) break;   // past the last one
                return false;
            }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    __user_cap_data_struct now[2] = {};
    if (::syscall(SYS_capget, &header, now) != 0) return false;
    for (const auto& d : now)
        if (d.effective || d.permitted || d.inheritable) return false;
    return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
}

int inner_stage(int argc, char** argv) {
    if (argc < 10 || std::string_view(argv[8]) != "--") {
        say("the inner stage was started without its arguments");
        return kUsage;
    }
    int link = std::atoi(argv[2]);
    std::string outer_pid_ns = argv[3], outer_net_ns = argv[4];
    bool root_read_only = std::string_view(argv[5]) == "1";
    std::string port_text = argv[6];
    std::string view_text = argv[7];
    if (link < 3 || ::fcntl(link, F_SETFD, FD_CLOEXEC) != 0) {
        say("the inner stage has no link to its sandbox-exec");
        return kNotConfined;
    }
    auto refuse = [](std::string_view what) {
        say(fmt::format("the sandbox did not take effect ({}); the command was not run", what));
        return kNotConfined;
    };
    if (view_text != "-") {
        Fd view_fd(std::atoi(view_text.c_str()));
        auto text = view_fd.get() > 2 ? read_all(view_fd.get()) : std::nullopt;
        if (!text) return refuse("the sandbox's mounts could not be read");
        auto steps = decode_view(*text);
        if (!steps) return refuse(steps.error());
        // The working folder is entered again once the mounts are made: until
        // then it is the real folder under them (when it is in the home folder).
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return refuse(fmt::format("no working folder: {}", std::strerror(errno)));
        // bubblewrap started by anyone but root makes a user namespace of its
        // own and keeps the caller's user ID in it.
        if (auto made = make_view(*steps, ::getuid() != 0); !made) return refuse(made.error());
        if (::chdir(cwd) != 0)
            return refuse(fmt::format("cannot enter the working folder {}: {}", cwd, std::strerror(errno)));
    }
    if (!drop_capabilities(view_text != "-")) return refuse("capabilities are left");
    if (namespace_id("pid").empty() || namespace_id("pid") == outer_pid_ns) return refuse("no process namespace of its own");
    if (outer_net_ns != "-" && (namespace_id("net").empty() || namespace_id("net") == outer_net_ns))
        return refuse("no network namespace of its own");
    if (root_read_only) {
        struct statvfs vfs {};
        if (::statvfs("/", &vfs) != 0 || !(vfs.f_flag & ST_RDONLY)) return refuse("the system is writable");
    }
    for (const char* settings : {"/proc/sys", "/sys"}) {
        struct statvfs vfs {};
        if (::statvfs(settings, &vfs) == 0 && !(vfs.f_flag & ST_RDONLY))
            return refuse(fmt::format("{} is writable", settings));
    }
    // The link stays with this stage: the command may not take it over.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (port_text != "-") {
        auto port = std::strtol(port_text.c_str(), nullptr, 10);
        auto listener = listen_on_loopback(static_cast<std::uint16_t>(port));
        if (!listener) {
            say(fmt::format("cannot listen on 127.0.0.1:{} for the proxy relay: {}; the command was not run", port,
                            listener.error()));
            return kNotConfined;
        }
        if (!send_message(link, 'L', nullptr, 0, listener->get())) return refuse("the relay's listener could not be handed out");
    }
    if (!send_message(link, 'R')) return refuse("sandbox-exec is gone");

    // The link is close-on-exec: the program does not get it.
    struct ProgramStart {
        char** argv;
        int error = 0;   // why exec failed
    } program{argv + 9};
    pid_t pid = spawn_sharing_memory(
        [](void* p) -> int {
            auto* start = static_cast<ProgramStart*>(p);
            ::execvp(start->argv[0], start->argv);
            start->error = errno;
            return start->error == ENOENT ? 127 : 126;
        },
        &program);
    if (pid < 0) {
        say(fmt::format("cannot start the command: {}", std::strerror(errno)));
        return kNotConfined;
    }
    if (program.error) say(fmt::format("{}: {}", argv[9], std::strerror(program.error)));
    // Orphans of the program are ours to reap until the program itself ends.
    int status = 0;
    for (;;) {
        int st = 0;
        pid_t ended = ::waitpid(-1, &st, 0);
        if (ended == pid) {
            status = st;
            break;
        }
        if (ended < 0 && errno != EINTR) {
            status = 1 << 8;
            break;
        }
    }
    send_message(link, 'S', &status, sizeof status);
    ::close(link);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// --- outside --------------------------------------------------------------------------

// The sockets this process holds, but `keep`.
std::vector<int> inherited_sockets(int keep) {
    std::vector<int> sockets;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            struct stat sb {};
            if (end && *end == '\0' && e->d_name[0] != '\0' && fd > 2 && fd != keep && fd != ::dirfd(d) &&
                ::fstat(static_cast<int>(fd), &sb) == 0 && S_ISSOCK(sb.st_mode))
                sockets.push_back(static_cast<int>(fd));
        }
        ::closedir(d);
    }
    return sockets;
}

// What the child that becomes bubblewrap needs; it only makes system calls.
struct BwrapStart {
    char** argv;
    pid_t parent;
    int inner_link;
    int filter;                       // -1: none
    int mounts;                       // -1: none
    const std::vector<int>* close;    // descriptors the sandbox must not get
    int error = 0;                    // why exec failed
};

int start_bwrap(void* p) {
    auto* start = static_cast<BwrapStart*>(p);
    // bubblewrap (and with it the whole sandbox) goes when we go.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != start->parent) return kNotConfined;
    ::fcntl(start->inner_link, F_SETFD, 0);
    if (start->filter >= 0) ::fcntl(start->filter, F_SETFD, 0);
    if (start->mounts >= 0) ::fcntl(start->mounts, F_SETFD, 0);
    for (int fd : *start->close) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(start->argv[0], start->argv);
    start->error = errno;
    return kNotConfined;
}

struct CommandLine {
    std::string profile;
    std::vector<std::string> program;   // the program and its arguments
};

std::optional<CommandLine> parse_command_line(int argc, char** argv) {
    CommandLine cl;
    bool have_profile = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-p") {
            if (have_profile || i + 1 >= argc) return std::nullopt;
            cl.profile = argv[++i];
            have_profile = true;
            continue;
        }
        if (a.starts_with("-")) {
            say(fmt::format("unsupported option {} (only -p PROFILE is understood)", a));
            return std::nullopt;
        }
        break;
    }
    if (!have_profile || i >= argc) return std::nullopt;
    for (; i < argc; ++i) cl.program.emplace_back(argv[i]);
    return cl;
}

int outer(int argc, char** argv) {
    auto cl = parse_command_line(argc, argv);
    if (!cl) {
        say("usage: sandbox-exec -p PROFILE [--] program [arguments...]");
        return kUsage;
    }
    auto policy = parse_profile(cl->profile);
    if (!policy) {
        say(fmt::format("cannot honour the profile: {}; the command was not run", policy.error()));
        return kProfileRefused;
    }
    // The home folder's protected paths are found through HOME: without an
    // absolute one they could not be kept from the command.
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        say(fmt::format("HOME is {}, not an absolute folder, so the home folder's protected files cannot be kept "
                        "from the command; it was not run",
                        home ? fmt::format("\"{}\"", home) : std::string("not set")));
        return kNotConfined;
    }
    auto view = plan_file_system(*policy, std::optional<std::string>(home));
    if (!view) {
        say(fmt::format("cannot honour the profile: {}; the command was not run", view.error()));
        return kProfileRefused;
    }
    for (const auto& note : view->notes) say(note);

    auto bwrap = find_bwrap();
    if (!bwrap) {
        say("bubblewrap (bwrap) is not installed, so the command cannot be confined; it was not run");
        return kNotConfined;
    }
    std::string self = self_executable();
    char cwd_buf[PATH_MAX];
    if (self.empty() || !::getcwd(cwd_buf, sizeof cwd_buf)) {
        say(fmt::format("cannot prepare the sandbox: {}; the command was not run", std::strerror(errno)));
        return kNotConfined;
    }
    const bool isolated = policy->network == Network::loopback;
    std::optional<std::uint16_t> relay_port;
    if (isolated && policy->localhost_allowed) relay_port = proxy_port_from_environment();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        say(fmt::format("cannot prepare the sandbox: {}; the command was not run", std::strerror(errno)));
        return kNotConfined;
    }
    Fd link(pair[0]), inner_link(pair[1]);

    Fd filter_read;
    if (isolated) {
        auto filter = isolation_filter();
        if (!filter) {
            say("network isolation cannot be enforced on this architecture; the command was not run");
            return kNotConfined;
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            say(fmt::format("cannot prepare the sandbox: {}; the command was not run", std::strerror(errno)));
            return kNotConfined;
        }
        filter_read.reset(p[0]);
        Fd filter_write(p[1]);
        if (::write(filter_write.get(), filter->data(), filter->size()) != static_cast<ssize_t>(filter->size())) {
            say("cannot prepare the sandbox's system-call filter; the command was not run");
            return kNotConfined;
        }
    }

    // The mounts beyond bubblewrap's are made by the inner stage, which gets
    // the capabilities for them and gives them up before it starts anything;
    // or by bubblewrap from its own arguments, as they once were: when asked
    // for, and when a set-user-ID bubblewrap started by anyone but root would
    // hand out no capabilities.
    const char* construction = std::getenv("TARNIX_SANDBOX_MOUNTS");
    struct stat bwrap_file {};
    const bool setuid_bwrap =
        ::geteuid() != 0 && ::stat(bwrap->c_str(), &bwrap_file) == 0 && (bwrap_file.st_mode & S_ISUID);
    const bool mounts_by_bwrap = setuid_bwrap || (construction && std::string_view(construction) == "bwrap");
    Fd mounts;
    if (!view->steps.empty() && !mounts_by_bwrap) {
        mounts.reset(::memfd_create("sandbox-mounts", MFD_CLOEXEC));
        const std::string text = encode_view(view->steps);
        if (!mounts || ::write(mounts.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::lseek(mounts.get(), 0, SEEK_SET) != 0) {
            say(fmt::format("cannot prepare the sandbox's mounts: {}; the command was not run", std::strerror(errno)));
            return kNotConfined;
        }
    }

    // The inner stage is the namespace's first process (--as-pid-1): one
    // process less than bubblewrap's own init in front of it.
    std::vector<std::string> args = {*bwrap, "--die-with-parent", "--new-session", "--unshare-pid", "--as-pid-1"};
    if (isolated) args.push_back("--unshare-net");
    if (::geteuid() == 0) args.insert(args.end(), {"--cap-drop", "ALL"});
    if (mounts)
        args.insert(args.end(), {"--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_DAC_READ_SEARCH", "--cap-add",
                                 "CAP_SETPCAP"});
    if (filter_read) args.insert(args.end(), {"--seccomp", std::to_string(filter_read.get())});
    args.insert(args.end(), view->args.begin(), view->args.end());
    if (mounts_by_bwrap) {
        auto by_bwrap = view_as_bwrap_args(view->steps);
        args.insert(args.end(), by_bwrap.begin(), by_bwrap.end());
    }
    args.insert(args.end(), {"--chdir", cwd_buf, "--", self, std::string(kInnerStage),
                             std::to_string(inner_link.get()), namespace_id("pid"),
                             isolated ? namespace_id("net") : "-", "1",
                             relay_port ? std::to_string(*relay_port) : "-",
                             mounts ? std::to_string(mounts.get()) : "-", "--"});
    args.insert(args.end(), cl->program.begin(), cl->program.end());
    std::vector<char*> c_args;
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);

    // A socket handed down from outside would lead around the network namespace.
    std::vector<int> sockets;
    if (isolated) sockets = inherited_sockets(inner_link.get());
    BwrapStart start{c_args.data(), ::getpid(), inner_link.get(), filter_read ? filter_read.get() : -1,
                     mounts ? mounts.get() : -1, &sockets};
    pid_t child = spawn_sharing_memory(start_bwrap, &start);
    if (child < 0 || start.error) {
        say(fmt::format("cannot start bubblewrap: {}; the command was not run",
                        std::strerror(child < 0 ? errno : start.error)));
        if (child > 0) ::waitpid(child, nullptr, 0);
        return kNotConfined;
    }
    ::signal(SIGPIPE, SIG_IGN);   // the relay writes to sockets that may close
    inner_link.reset();
    filter_read.reset();
    mounts.reset();
    Fd bwrap_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));

    bool started = false;
    std::optional<int> program_status;
    Fd listener;
    bool link_open = true;
    auto handle = [&](Message m) {
        if (m.kind == 'R') {
            started = true;
        } else if (m.kind == 'L' && m.fd && relay_port && !listener && is_listening_tcp_socket(m.fd.get())) {
            ::fcntl(m.fd.get(), F_SETFL, ::fcntl(m.fd.get(), F_GETFL) | O_NONBLOCK);
            listener = std::move(m.fd);
        } else if (m.kind == 'S' && m.data.size() == sizeof(int)) {
            int st;
            std::memcpy(&st, m.data.data(), sizeof st);
            program_status = st;
        }
    };

    int bwrap_status = 0;
    for (;;) {
        std::vector<pollfd> fds;
        if (link_open) fds.push_back({link.get(), POLLIN, 0});
        if (bwrap_pidfd) fds.push_back({bwrap_pidfd.get(), POLLIN, 0});
        if (listener) fds.push_back({listener.get(), POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), bwrap_pidfd ? -1 : 100);
        if (n < 0 && errno != EINTR) break;
        for (const auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == link.get() && link_open) {
                auto m = receive_message(link.get(), false);
                if (m) handle(std::move(*m));
                else if (p.revents & (POLLHUP | POLLERR)) link_open = false;
            } else if (listener && p.fd == listener.get()) {
                while (relay_one(listener.get(), *relay_port)) {
                }
            }
        }
        pid_t r = ::waitpid(child, &bwrap_status, WNOHANG);
        if (r == child) break;
        if (r < 0 && errno != EINTR) break;
    }
    while (link_open) {
        auto m = receive_message(link.get(), false);
        if (!m) break;
        handle(std::move(*m));
    }

    if (!started) {
        if (!(WIFEXITED(bwrap_status) && WEXITSTATUS(bwrap_status) == 0))
            say("bubblewrap could not confine the command; it was not run");
        return kNotConfined;
    }
    end_like(program_status ? *program_status : bwrap_status);
}

}  // namespace

}  // namespace sandbox_exec

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == sandbox_exec::kInnerStage) return sandbox_exec::inner_stage(argc, argv);
    return sandbox_exec::outer(argc, argv);
}
