// Makes a Unix-domain socket the way io_uring does (IORING_OP_SOCKET, with no
// socket() call) and connects it to the path given, then prints what the
// server there sends. Raw system calls: no liburing needed.
//
//     io_uring_unix_connect PATH
//
// Exit codes: 0 connected (the reply is on standard output), 2 no io_uring
// (io_uring_setup failed), 3 the socket request failed, 4 connect failed,
// 64 bad command line. The reason goes to standard error.
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Prints the reason and hands `code` back, so main can end with a single `return fail(...)`. `err`
// has to be a positive errno number, since strerror turns it into text.
int fail(int code, const char* what, int err) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(err));
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    io_uring_params params{};
    long ring = ::syscall(__NR_io_uring_setup, 4, &params);
    if (ring < 0) return fail(2, "io_uring_setup", errno);
    int fd = static_cast<int>(ring);

    // The kernel filled in these offsets during setup. The index array and the completion entries
    // close their rings, so offset plus entries times element size gives the length to map.
    std::size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    std::size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    auto* sq = static_cast<char*>(::mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                                         IORING_OFF_SQ_RING));
    auto* cq = static_cast<char*>(::mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                                         IORING_OFF_CQ_RING));
    auto* sqes = static_cast<io_uring_sqe*>(::mmap(nullptr, params.sq_entries * sizeof(io_uring_sqe),
                                                   PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                                                   IORING_OFF_SQES));
    if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED) return fail(2, "mmap", errno);

    auto* sq_tail = reinterpret_cast<std::atomic<unsigned>*>(sq + params.sq_off.tail);
    auto* sq_mask = reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
    auto* sq_array = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
    auto* cq_head = reinterpret_cast<std::atomic<unsigned>*>(cq + params.cq_off.head);
    auto* cq_tail = reinterpret_cast<std::atomic<unsigned>*>(cq + params.cq_off.tail);
    auto* cq_mask = reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
    auto* cqes = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);

    unsigned tail = sq_tail->load(std::memory_order_acquire);
    // The tail counts up without wrapping and the mask picks the slot: with 4 entries the mask is
    // 3, so a tail of 5 means slot 1.
    unsigned index = tail & *sq_mask;
    io_uring_sqe& sqe = sqes[index];
    std::memset(&sqe, 0, sizeof sqe);
    // A socket request reuses general fields: fd carries the domain, off the type and len the
    // protocol.
    sqe.opcode = IORING_OP_SOCKET;
    sqe.fd = AF_UNIX;
    sqe.off = SOCK_STREAM;
    sqe.len = 0;
    sq_array[index] = index;
    // The release store comes last, so the kernel can't see the new tail before the entry and its
    // index are written.
    sq_tail->store(tail + 1, std::memory_order_release);

    // Submits one request and waits until at least one completion is there.
    long entered = ::syscall(__NR_io_uring_enter, fd, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
    if (entered < 0) return fail(3, "io_uring_enter", errno);
    unsigned head = cq_head->load(std::memory_order_acquire);
    if (head == cq_tail->load(std::memory_order_acquire)) return fail(3, "no completion", EAGAIN);
    // res is the new descriptor or a negated errno, hence -sock below. It is read before the head
    // moves on, because that gives the slot back to the kernel.
    int sock = cqes[head & *cq_mask].res;
    cq_head->store(head + 1, std::memory_order_release);
    if (sock < 0) return fail(3, "IORING_OP_SOCKET", -sock);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the field leaves the zeroed last byte as terminator.
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(4, "connect", errno);
    // The array includes a terminating NUL, which the write leaves out with `sizeof request - 1`.
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    (void)::write(sock, request, sizeof request - 1);
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(sock, buf, sizeof buf);
        // End of stream and a read error both end the loop, and the exit code stays 0 because the
        // connection was made.
        if (n <= 0) break;
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
    }
    return 0;
}
