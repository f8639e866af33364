/*
 * Prepares the process at start, reads its arguments and descriptor limit from the system, runs
 * work on a thread of a chosen stack size and holds the closing rules of UniqueFd.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <limits>

namespace platform {

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            // open takes the lowest free number, which is `fd` itself unless a lower stream is
            // still closed; dup2 then puts it in place.
            int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_NAME, "main", 0, 0, 0);
}

std::size_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::vector<std::string> command_line_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        // Each argument ends in a NUL, so empty ones survive: "app", "" and "x" give "" and "x".
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        if (!first) out.emplace_back(all.substr(start, end - start));
        first = false;
        start = end + 1;
    }
    return out;
}

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t tid;
    auto trampoline = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    // `fn` is passed by address, not copied; the join below keeps it alive until the thread ends.
    int rc = pthread_create(&tid, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_join(tid, nullptr);
    return true;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // `o` gives up its descriptor first, so two objects never own the same one.
    if (this != &o) reset(o.release());
    return *this;
}

// `fd` must not be the descriptor already held, which is closed here.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace platform
