// The writer of the atomic-write crash test: replaces one file over and over
// with the real atomic write, alternating two contents, until it is killed.
//
//   atomic_write_crash_child TARGET CONTENT_A CONTENT_B READY [once|backup]
//
// CONTENT_A and CONTENT_B are files holding the two contents; the first write
// is always A. After the first write has finished, the file READY is created,
// so the test knows that writes are under way. With "once" the child stops
// after that first write and exits with 0. With "backup" every write is a
// write with backup, and the backup it made is deleted after it, so that
// only a write cut short leaves one.
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "atomic_write/atomic_write.hpp"
#include "platform/file_io.hpp"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fmt::print(stderr, "usage: {} TARGET CONTENT_A CONTENT_B READY [once]\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const bool once = argc == 6 && std::string_view(argv[5]) == "once";
    const bool backup = argc == 6 && std::string_view(argv[5]) == "backup";
    auto a = platform::read_whole_file(argv[2], platform::Links::follow);
    auto b = platform::read_whole_file(argv[3], platform::Links::follow);
    if (!a || !b) {
        fmt::print(stderr, "[atomic_write] crash child: cannot read the contents\n");
        return 2;
    }
    for (unsigned long i = 0;; ++i) {
        const std::string& content = i % 2 == 0 ? *a : *b;
        if (backup) {
            auto wrote = atomic_write::atomic_write_with_backup(target, content);
            if (!wrote) {
                fmt::print(stderr, "[atomic_write] crash child: {}\n", wrote.error());
                return 1;
            }
            if (wrote->backup_path) (void)platform::remove_file(*wrote->backup_path);
        } else if (auto wrote = atomic_write::atomic_write_bytes(target, content); !wrote) {
            fmt::print(stderr, "[atomic_write] crash child: {}\n", wrote.error());
            return 1;
        }
        if (i == 0) {
            if (!platform::create_new_file(argv[4], 0600)) {
                fmt::print(stderr, "[atomic_write] crash child: cannot create {}\n", argv[4]);
                return 1;
            }
            if (once) return 0;
        }
    }
}
