#pragma once
// One file at a time: tasks given under the same key run one after another,
// in the order they were given; tasks under different keys run side by side.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace atomic_write {

class PathQueue {
public:
    using Task = std::move_only_function<void()>;

    // When nothing runs under `key`, runs the task on the calling thread at
    // once, then every task queued under the key meanwhile. Otherwise queues
    // the task and returns at once: the thread already running that key runs
    // it in turn. No thread ever waits for another. Tasks must not throw.
    void run(const std::string& key, Task task);

private:
    std::mutex mutex_;
    // A key is present while one of its tasks runs; its deque holds those waiting.
    std::unordered_map<std::string, std::deque<Task>> busy_;
};

// The one queue of the commands that write a file of their own, keyed by
// write_key: writes to one file run one after another, whichever command
// (or spelling of the path, or link to it) each came through.
PathQueue& file_writes();

}  // namespace atomic_write
