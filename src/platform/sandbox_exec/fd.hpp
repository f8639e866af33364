/*
 * Gives a descriptor one owner at a time, handed on by moving, with -1 meaning none; closing
 * happens only in reset().
 */
#pragma once
// A file descriptor closed on destruction.
#include <unistd.h>

#include <utility>

namespace sandbox_exec {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    // The caller must close what this returns.
    int release() { return std::exchange(fd_, -1); }
    // Never pass the descriptor already held: it would be closed, then stored.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace sandbox_exec
