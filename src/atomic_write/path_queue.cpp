/*
 * Runs tasks on the callers' own threads, using a key's presence in busy_ as the sign that some
 * thread is serving it.
 */
#include "atomic_write/path_queue.hpp"

#include <utility>

namespace atomic_write {

void PathQueue::run(const std::string& key, Task task) {
    {
        std::lock_guard lock(mutex_);
        auto [it, idle] = busy_.try_emplace(key);
        if (!idle) {
            it->second.push_back(std::move(task));
            return;
        }
    }
    for (;;) {
        task();
        std::lock_guard lock(mutex_);
        auto it = busy_.find(key);
        if (it->second.empty()) {
            // Erased under the lock that saw the queue empty, so no task can slip in unserved.
            busy_.erase(it);
            return;
        }
        task = std::move(it->second.front());
        it->second.pop_front();
    }
}

PathQueue& file_writes() {
    static PathQueue queue;
    return queue;
}

}  // namespace atomic_write
