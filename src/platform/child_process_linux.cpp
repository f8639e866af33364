/*
 * Starts children with posix_spawn, signals and collects them, and moves data through their pipes.
 * A ChildProcess owns its pid until wait_for() reaps it; if it goes away earlier, the pid passes
 * to a background thread that reaps it. An unreaped pid cannot be given to another process, and
 * the signalling code relies on that. Where pidfds are available the waits sleep on them,
 * otherwise they poll at short intervals. Pipe reads and writes block in poll on the pipe and an
 * eventfd together, so another thread can end them.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/file_io.hpp"
#include "platform/os.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace platform {

namespace {

// --- the reaper: waits for children nobody else waits for --------------------------

struct Orphan {
    int pid;
    UniqueFd pidfd;   // may be empty (no pidfd support): then polled
};

// One detached thread, started by the first adopt(), collects the children handed over. Without it
// they would stay zombies until this process ends.
class Reaper {
public:
    static void adopt(int pid, UniqueFd pidfd) {
        auto& self = instance();
        {
            std::lock_guard lock(self.state_->mutex);
            self.state_->orphans.push_back({pid, std::move(pidfd)});
        }
        // The orphan is listed before the wake-up, so the thread finds it when it rebuilds its
        // poll set.
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(self.state_->wake.get(), &one, sizeof one);
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Orphan> orphans;
        // Non-blocking, so neither a write nor a read of the counter can stall. Several wake-ups
        // add up and one read clears them.
        UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    };

    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }

    Reaper() : state_(std::make_shared<State>()) {
        // The thread shares the state, so it stays valid after this object is
        // destroyed at exit.
        spawn_detached_thread("child-reaper", [state = state_] { run(*state); });
    }

    // The descriptors are copied under the lock but polled without it, so adopt() is not held up.
    // They stay open meanwhile because only this thread removes orphans.
    static void run(State& s) {
        for (;;) {
            std::vector<pollfd> fds;
            bool polled = false;
            {
                std::lock_guard lock(s.mutex);
                fds.push_back({s.wake.get(), POLLIN, 0});
                for (auto& o : s.orphans) {
                    if (o.pidfd) fds.push_back({o.pidfd.get(), POLLIN, 0});
                    else polled = true;
                }
            }
            // A single orphan without a pidfd makes the whole wait time out every 500 ms;
            // otherwise it sleeps until a child ends or a new one is adopted.
            int n = ::poll(fds.data(), fds.size(), polled ? 500 : -1);
            // Keeps a poll that fails again and again from spinning.
            if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] auto r = ::read(s.wake.get(), &v, sizeof v);
            }
            std::lock_guard lock(s.mutex);
            for (std::size_t i = 0; i < s.orphans.size();) {
                int st;
                // Asks about each orphan instead of matching poll results, since `fds` has no
                // entry for those without a pidfd and the indexes differ.
                pid_t r = ::waitpid(s.orphans[i].pid, &st, WNOHANG);
                // ECHILD means there is nothing left to collect, so the entry goes too. After an
                // erase `i` stays, as the next orphan has moved into its place.
                if (r == s.orphans[i].pid || (r < 0 && errno == ECHILD)) {
                    s.orphans.erase(s.orphans.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        }
    }

    std::shared_ptr<State> state_;
};

// An exit with code 3 gives exited = true, code = 3; a SIGKILL gives exited = false, signal = 9.
ExitStatus decode(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.exited = true;
        s.code = WEXITSTATUS(st);
    } else {
        s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }
    return s;
}

// --- program lookup on the child's own search path ---------------------------------

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& kv : env) {
        // The '=' right after the name rules out longer names: "PATHX=1" does not match "PATH".
        // The last match wins.
        if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
            found = kv.substr(name.size() + 1);
    }
    return found;
}

// Where execvp would find `name` on `path`, relative folders taken from the
// child's working folder. The error is an errno value.
std::expected<std::string, int> find_on_path(const std::string& name, const std::string& path,
                                             const std::optional<std::string>& cwd) {
    if (name.empty()) return std::unexpected(ENOENT);
    // Remembers a file that was found but not executable. The search goes on, and EACCES is
    // reported only when no later folder has a usable one.
    bool denied = false;
    std::size_t start = 0;
    for (;;) {
        auto end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the working folder, so ":/bin" tries `name` itself first and then
        // "/bin/name".
        std::string candidate = dir.empty() ? name : dir + "/" + name;
        // The check runs in this process, whose working folder may differ from the child's. With
        // cwd "/work", folder "bin" and name "tool", it probes "/work/bin/tool" but returns
        // "bin/tool".
        std::string probe = candidate;
        if (candidate.front() != '/' && cwd) probe = *cwd + "/" + candidate;
        struct stat sb {};
        if (::stat(probe.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
            if (::access(probe.c_str(), X_OK) == 0) {
                // A relative folder keeps its form: the child resolves it after
                // changing to its working folder.
                if (candidate.find('/') == std::string::npos) candidate = "./" + candidate;
                return candidate;
            }
            denied = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::unexpected(denied ? EACCES : ENOENT);
}

// Frees the action list on every return path of spawn(). Not copyable, since two copies would
// destroy the same list twice.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
    int p[2];
    // First the read end, then the write end. Close-on-exec is set in the same call, so a child
    // started by another thread cannot inherit an end and keep the stream from finishing.
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
    return std::pair{UniqueFd(p[0]), UniqueFd(p[1])};
}

}  // namespace

// --- ChildProcess ----------------------------------------------------------------------

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ProcessSpec& spec) {
    // The child's environment: ours, with the requested values set on top.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (spec.inherit_env) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            // With a filter, an entry without '=' has no name to ask about and is left out;
            // without one it is passed on unchanged.
            if (eq == std::string_view::npos || !spec.inherit_env(kv.substr(0, eq))) continue;
        }
        env.emplace_back(*e);
    }
    for (const auto& [name, value] : spec.env) {
        // A '=' in the name would shift where the name ends, and a NUL would cut the entry short.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos)
            return std::unexpected(os_error_text(EINVAL));
        // Removes all earlier entries of that name, so the child sees one value: A=1 followed by
        // A=2 in `spec.env` leaves only A=2.
        std::erase_if(env, [&](const std::string& kv) {
            return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=';
        });
        env.push_back(name + "=" + value);
    }

    std::string path = spec.program;
    if (spec.program.find('/') == std::string::npos) {
        // Looked up after the overrides, so a PATH set in `spec.env` counts. The default applies
        // only when PATH is absent; an empty PATH is searched as the working folder.
        auto search = env_value(env, "PATH");
        auto found = find_on_path(spec.program, search ? *search : std::string("/bin:/usr/bin"), spec.cwd);
        if (!found) return std::unexpected(os_error_text(found.error()));
        path = *found;
    }
    // These become C strings, which would end at the first NUL.
    for (const auto& a : spec.args)
        if (a.find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
    if (spec.program.find('\0') != std::string::npos || (spec.cwd && spec.cwd->find('\0') != std::string::npos))
        return std::unexpected(os_error_text(EINVAL));

    // `argv` and `envp` point into `argv0`, `args` and `env`, so those must not change or go away
    // before posix_spawn returns.
    std::vector<char*> argv;
    std::string argv0 = spec.program;
    argv.push_back(argv0.data());
    std::vector<std::string> args = spec.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);

    // The pairs own both ends. The child's ends close here when spawn() returns, on failure too; a
    // write end of standard output left open here would keep the reader from seeing the end.
    std::optional<std::pair<UniqueFd, UniqueFd>> in, out, err;
    if (spec.pipe_stdin) {
        auto p = make_pipe();
        if (!p) return std::unexpected(os_error_text(p.error()));
        in = std::move(*p);
    }
    if (spec.pipe_stdout) {
        auto p = make_pipe();
        if (!p) return std::unexpected(os_error_text(p.error()));
        out = std::move(*p);
    }
    if (spec.pipe_stderr && !spec.discard_stderr) {
        auto p = make_pipe();
        if (!p) return std::unexpected(os_error_text(p.error()));
        err = std::move(*p);
    }

    FileActions fa;
    // The actions run in the child in the order added. The copies onto 0, 1 and 2 must come before
    // the close from 3 up, which would otherwise close the pipe ends first.
    if (in) posix_spawn_file_actions_adddup2(fa.get(), in->first.get(), 0);
    if (out) posix_spawn_file_actions_adddup2(fa.get(), out->second.get(), 1);
    if (err) posix_spawn_file_actions_adddup2(fa.get(), err->second.get(), 2);
    if (spec.discard_stderr) posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours reaches the child, whether or not it was opened
    // close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    // Takes effect before the program is executed, so a relative `path` resolves against this
    // folder, as find_on_path() assumed.
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(fa.get(), spec.cwd->c_str());

    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The mask survives exec, so without this the child would start with whatever signals the
    // calling thread has blocked.
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &all);   // SIGPIPE is ignored here, not in the child
    if (spec.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Zero makes the child's pid its group id, which is why kill(-pid_) reaches the group.
        posix_spawnattr_setpgroup(attr.get(), 0);
    }
    posix_spawnattr_setflags(attr.get(), flags);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) return std::unexpected(os_error_text(rc));

    ChildProcess child;
    child.pid_ = pid;
    child.reaped_ = false;
    child.own_group_ = spec.own_process_group;
    // The child has not been waited for, so the pid still means this child. If the call fails, the
    // waits fall back to polling.
    child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (in) child.stdin_ = std::move(in->second);
    if (out) child.stdout_ = std::move(out->first);
    if (err) child.stderr_ = std::move(err->first);
    return child;
}

// The source is left with no pid and marked reaped, so its destructor hands nothing to the reaper.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      own_group_(o.own_group_),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // The child held so far goes to the reaper before its pid is overwritten. On a self-move
        // this would give away the very child being kept, hence the check above.
        release_to_reaper();
        pid_ = std::exchange(o.pid_, -1);
        reaped_ = std::exchange(o.reaped_, true);
        own_group_ = o.own_group_;
        pidfd_ = std::move(o.pidfd_);
        stdin_ = std::move(o.stdin_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release_to_reaper(); }

void ChildProcess::release_to_reaper() {
    if (!reaped_ && pid_ > 0) Reaper::adopt(pid_, std::move(pidfd_));
    reaped_ = true;
    pid_ = -1;
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    // Once reaped, the number may belong to another process and must not be waited on.
    if (reaped_) return std::unexpected(os_error_text(ECHILD));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        // Asked before the deadline is looked at, so a timeout of 0 still collects a child that
        // has already ended.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            pidfd_.reset();
            return decode(st);
        }
        if (r < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<ExitStatus>{};
        // Rounded up: with 0.4 ms left the cast gives 0, and without the added 1 the loop would
        // spin on zero-length waits.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        int slice = static_cast<int>(std::min<long long>(left, INT_MAX));
        // The pidfd only shortens the sleep; waitpid at the top of the loop decides whether the
        // child has ended.
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, slice);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 10)));
        }
    }
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
    for (;;) {
        // The slice is 86,400,000 ms, which fits an int. An empty result only means the slice ran
        // out, so the wait starts again.
        auto r = wait_for(std::chrono::hours(24));
        if (!r) return std::unexpected(r.error());
        if (*r) return **r;
    }
}

void ChildProcess::kill_group() {
    if (reaped_ || pid_ <= 0) return;
    // The negative pid addresses the group. The second kill is the only one for a child without
    // its own group, and also reaches a child that has changed groups.
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

void ChildProcess::kill() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
}

void ChildProcess::terminate_group(std::chrono::milliseconds grace) {
    if (reaped_ || pid_ <= 0) return;
    auto signal_all = [this](int sig) {
        if (own_group_) ::kill(-pid_, sig);
        ::kill(pid_, sig);
    };
    signal_all(SIGTERM);
    // Waits for the end of the child without collecting it.
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        // Zeroed because waitid also returns 0 when nothing has ended; si_pid then stays 0 and
        // does not match.
        siginfo_t info{};
        // WNOWAIT leaves the ended child uncollected, so its pid and group number stay taken until
        // the final SIGKILL.
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid_) break;
        if (r < 0 && errno != EINTR) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        int slice = static_cast<int>(std::min<long long>(left, 10));
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
    }
    // Sent even when the child ended on SIGTERM, since other members of its group may still be
    // running.
    signal_all(SIGKILL);
}

// --- ExitWatch ------------------------------------------------------------------------

ExitWatch::ExitWatch(const ChildProcess& child) : pid_(child.reaped_ ? -1 : child.pid_) {
    // A copy of its own, because wait_for() on the child closes the original when it reaps.
    if (pid_ > 0 && child.pidfd_) pidfd_ = UniqueFd(::fcntl(child.pidfd_.get(), F_DUPFD_CLOEXEC, 0));
}

bool ExitWatch::wait_for(std::chrono::milliseconds timeout) const {
    if (pid_ <= 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // After the deadline this is 0, which still allows one check without waiting.
        auto left = now >= deadline ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (pidfd_) {
            // Readable once the process has ended, reaped or not.
            pollfd p{pidfd_.get(), POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (n > 0) return true;
            // A poll failure other than an interruption counts as ended, so the caller does not
            // wait forever.
            if (n < 0 && errno != EINTR) return true;
            if (n == 0) return false;
            continue;
        }
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid_) return true;
        if (r < 0 && errno != EINTR) return true;   // reaped meanwhile
        if (left == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
}

// --- writes to a pipe -----------------------------------------------------------------

struct WriteInterrupt::Shared {
    UniqueFd wake;                       // an eventfd: readable once triggered
    std::atomic<bool> triggered{false};
};

std::expected<WriteInterrupt, std::string> WriteInterrupt::make() {
    int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (e < 0) return std::unexpected(os_error_text(errno));
    auto shared = std::make_shared<Shared>();
    shared->wake.reset(e);
    return WriteInterrupt(std::move(shared));
}

void WriteInterrupt::trigger() const {
    // Set before the eventfd is written, so a writer woken by it finds the flag. Nobody reads the
    // eventfd, so it stays readable for later waits.
    shared_->triggered = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->wake.get(), &one, sizeof one);
}

bool WriteInterrupt::triggered() const { return shared_->triggered.load(); }

std::expected<void, std::string> write_all_to_pipe(int fd, std::string_view data, const WriteInterrupt& interrupt) {
    const auto& s = *interrupt.shared_;
    if (s.triggered) return std::unexpected(os_error_text(EPIPE));
    // Waits for room in poll, where an interruption can reach it, never in write.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(os_error_text(errno));
    // The mode stays on the pipe's write end after this call. The read end has its own flags, so
    // the child's standard input is not affected.
    if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(os_error_text(errno));
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            // If 65,536 of 100,000 bytes were taken, the next round writes the remaining 34,464.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return std::unexpected(os_error_text(EIO));
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(os_error_text(errno));
        // Reached only when the pipe is full. If the reading end closes, poll returns as well and
        // the next write reports the error.
        pollfd p[2] = {{fd, POLLOUT, 0}, {s.wake.get(), POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
        if (s.triggered) return std::unexpected(os_error_text(EPIPE));
    }
    return {};
}

void kill_and_reap(int pid) {
    // For kill, 0 would mean this process's own group and -1 every process it may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// --- StreamReader ---------------------------------------------------------------------

struct StreamReader::Shared {
    std::mutex mutex;              // held to close the pipe, and to look at it from another thread
    UniqueFd fd;
    UniqueFd wake;                 // an eventfd: readable once interrupted
    std::atomic<bool> waiting{false};   // blocked for more after finding the pipe empty
};

std::expected<StreamReader, std::string> StreamReader::open(UniqueFd fd) {
    int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (e < 0) return std::unexpected(os_error_text(errno));
    auto shared = std::make_shared<Shared>();
    shared->fd = std::move(fd);
    shared->wake.reset(e);
    return StreamReader(std::move(shared));
}

StreamReader::~StreamReader() {
    // A moved-from reader has no shared state and nothing to close.
    if (shared_) close();
}

std::expected<std::size_t, std::string> StreamReader::read(std::span<char> buffer) {
    Shared& s = *shared_;
    // Read without the mutex, so close() must not run on another thread during a read. Handles
    // never close the pipe; they use the eventfd or look under the lock.
    if (!s.fd) return 0;
    for (;;) {
        pollfd p[2] = {{s.fd.get(), POLLIN, 0}, {s.wake.get(), POLLIN, 0}};
        // A zero timeout tells an empty pipe from one with data, so `waiting` is set only when
        // there was nothing to read.
        int n = ::poll(p, 2, 0);
        if (n == 0) {
            // Everything written so far has been read: wait for more. The
            // flag is cleared before anything more is read, so a watcher that
            // finds the pipe empty and then the flag set knows all is handed out.
            s.waiting = true;
            n = ::poll(p, 2, -1);
            s.waiting = false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        // Checked before the data, so an interrupted read reports the end even with bytes left in
        // the pipe. The eventfd is not drained, so later reads do the same.
        if (p[1].revents & POLLIN) return 0;
        // A hang-up without data still goes to read, which then returns 0 for the end of the
        // stream.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = ::read(s.fd.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(os_error_text(errno));
            }
            return static_cast<std::size_t>(got);
        }
        // Without this an invalid descriptor would make the loop spin, as poll returns at once
        // each time.
        if (p[0].revents & POLLNVAL) return std::unexpected(os_error_text(EBADF));
    }
}

void StreamReader::close() {
    // Keeps idle() from polling a descriptor number that has just been closed and perhaps reused.
    std::lock_guard lock(shared_->mutex);
    shared_->fd.reset();
}

void StreamReader::Handle::interrupt() const {
    if (!shared_) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->wake.get(), &one, sizeof one);
}

bool StreamReader::Handle::idle() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->fd) return true;
    // The pipe first, then the flag (see read()).
    pollfd p{shared_->fd.get(), POLLIN, 0};
    // With the flag looked at first, the reader could wake and take new bytes before the pipe
    // check; the pipe would look empty and those bytes would wrongly count as handed out.
    if (::poll(&p, 1, 0) != 0) return false;   // unread bytes, or the end still to be seen
    return shared_->waiting.load();
}

// --- sandbox-exec ---------------------------------------------------------------------

std::string sandbox_exec_program() {
    std::string beside = resource_dir() + "/sandbox-exec";
    struct stat sb {};
    if (::stat(beside.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(beside.c_str(), X_OK) == 0) return beside;
    // Has no slash, so spawn() searches the child's PATH for it.
    return "sandbox-exec";
}

std::optional<std::string> helper_tools_dir() {
    std::string dir = resource_dir() + "/helpers";
    struct stat sb {};
    // A plain file of that name does not count.
    if (::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return dir;
    return std::nullopt;
}

}  // namespace platform
