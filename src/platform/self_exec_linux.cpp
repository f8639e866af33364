/*
 * Restarts the running program in place by rebuilding its argument list from /proc and calling
 * execv. Before the call it flushes stdio, marks descriptors above 2 close-on-exec and clears the
 * signal mask, since none of this can be done once the old image is gone.
 */
#include "platform/self_exec.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace platform {
namespace {

// Every argument, the program name first, as the process was started.
std::vector<std::string> full_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    // Arguments end in a zero byte, so empty ones survive: "a\0\0b\0" gives "a", "" and "b".
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void mark_descriptors_close_on_exec() {
    // Marking instead of closing keeps the descriptors usable if execv fails.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Older kernels: one by one.
    std::error_code ec;
    // Numbers are gathered first because the iteration holds a descriptor of its own; that one is
    // closed by the second loop, where F_GETFD fails and it is passed over.
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) fds.push_back(fd);
    }
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

std::string exec_self() {
    auto args = full_command_line();
    if (args.empty()) return "cannot read the command line of the process";
    std::error_code ec;
    // A program replaced on disk since the start is started in its new form.
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || program.empty() || program.ends_with(" (deleted)")) program = "/proc/self/exe";

    // These pointers lead into the strings of args, which must stay unchanged until execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // execv discards unwritten stdio buffers.
    std::fflush(nullptr);
    mark_descriptors_close_on_exec();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), argv.data());
    int err = errno;
    if (program != "/proc/self/exe") {
        ::execv("/proc/self/exe", argv.data());
        err = errno;
    }
    return fmt::format("cannot start {} again: {}", program, std::strerror(err));
}

}  // namespace platform
