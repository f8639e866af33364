/*
 * Wraps the file operations of atomic_write.hpp as framework commands that do their disk work off
 * the async thread. Each command body packs its arguments into a Work closure and hands it to
 * on_blocking_pool, which returns null at once; the outcome follows later through a deferred
 * answer. The text write, the write with backup and the restore name one file and go through the
 * shared file_writes queue, so they take turns on that file. The cleanup names a folder and runs
 * outside the queue.
 */
#include "atomic_write/atomic_write_commands.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "atomic_write/atomic_write.hpp"
#include "atomic_write/path_queue.hpp"
#include "framework/app.hpp"
#include "framework/grants.hpp"

namespace atomic_write {

namespace {

using framework::arg;
using framework::CommandResult;
using framework::Invocation;
using framework::json;


using Work = std::move_only_function<CommandResult()>;

// Turns a std::exception into an error result, which keeps the rule that PathQueue tasks must not
// throw: an exception leaving a task would leave its key marked busy, and later work on that file
// would queue without being run.
CommandResult run_guarded(Work& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("spawn_blocking failed: {}", e.what()));
    }
}

// Hands the work to the blocking pool and answers from there; the async
// thread is free at once. With `file`, the work waits its turn behind
// earlier work on the same file.
CommandResult on_blocking_pool(Invocation& inv, std::optional<std::string> file, Work work) {
    inv.app.runtime().spawn_blocking(
        [answer = framework::OnceAnswer(inv.defer(), "spawn_blocking failed: the task was cancelled"), file = std::move(file), work = std::move(work)]() mutable {
            if (!file) {
                answer(run_guarded(work));
                return;
            }
            // The key is worked out here, on the pool, because following links reads the file
            // system. If another thread is already running this key, run returns at once and that
            // thread later runs the work and gives the answer, so both are moved into the task.
            file_writes().run(write_key(*file), [answer = std::move(answer), work = std::move(work)]() mutable {
                answer(run_guarded(work));
            });
        });
    // Returned while the work may still be waiting or running; success or failure reaches the
    // caller through the answer above.
    return json(nullptr);
}

template <class T>
CommandResult to_result(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    // A void success has no value to move out, so it becomes null; a count such as cleanup's
    // becomes a JSON number.
    if constexpr (std::is_void_v<T>) {
        return json(nullptr);
    } else {
        return json(std::move(*r));
    }
}

}  // namespace

namespace {
// What atomic_write_with_backup answers.
struct BackupWrite {
    // The struct holds no data. This text has to be kept in step by hand with the object that the
    // command below builds.
    static std::string ts_shape() { return "{ wrote: boolean; backup_path: string | null }"; }
};
}  // namespace

namespace commands {

// With `userFile` the file is one of the user's (a file tool's write): a new
// one gets the user's umask instead of being private to the application.
framework::Command atomic_write_text() {
    return framework::async_command(
               "atomic_write_text", framework::returns<framework::Null>(), arg<framework::Path>("path"),
               arg<std::string>("content"), framework::arg_or<bool>("userFile", false),
               [](Invocation& inv, std::string path, std::string content, bool user_file) {
                   // A separate copy for the queue key, since path itself is moved into the
                   // closure within the same call.
                   std::string file = path;
                   const auto mode = user_file ? NewFileMode::user_default : NewFileMode::private_to_user;
                   return on_blocking_pool(inv, std::move(file),
                                           [path = std::move(path), content = std::move(content), mode] {
                                               return to_result(atomic_write_bytes(path, content, mode));
                                           });
               })
        .allow({framework::kMainWindow});
}

framework::Command atomic_write_with_backup() {
    return framework::async_command(
               "atomic_write_with_backup", framework::returns<BackupWrite>(), arg<framework::Path>("path"),
               arg<std::string>("content"),
               [](Invocation& inv, std::string path, std::string content) {
                   std::string file = path;
                   return on_blocking_pool(
                       inv, std::move(file), [path = std::move(path), content = std::move(content)]() -> CommandResult {
                           // The namespace must be spelled out: inside commands, the bare name
                           // finds the command function, which takes no arguments.
                           auto wrote = atomic_write::atomic_write_with_backup(path, content);
                           if (!wrote) return std::unexpected(std::move(wrote.error()));
                           // Failures have already left as errors, so wrote is true in every
                           // answer; a null backup_path means there was no earlier file to copy.
                           return json{{"wrote", true},
                                       {"backup_path", wrote->backup_path ? json(*wrote->backup_path) : json(nullptr)}};
                       });
               })
        .allow({framework::kMainWindow});
}

framework::Command restore_from_backup() {
    return framework::async_command("restore_from_backup", framework::returns<framework::Null>(),
                                    arg<framework::Path>("target"), arg<framework::Path>("backup"),
                                    [](Invocation& inv, std::string target, std::string backup) {
                                        // The queue key comes from the target, so a restore takes
                                        // its turn with writes to the file it replaces.
                                        std::string file = target;
                                        return on_blocking_pool(
                                            inv, std::move(file),
                                            [target = std::move(target), backup = std::move(backup)] {
                                                return to_result(atomic_write::restore_from_backup(target, backup));
                                            });
                                    })
        .allow({framework::kMainWindow});
}

framework::Command cleanup_old_backups() {
    return framework::async_command("cleanup_old_backups", framework::returns<std::uint64_t>(), arg<framework::Path>("dir"),
                                    arg<std::uint64_t>("ttlHours"),
                                    [](Invocation& inv, std::string dir, std::uint64_t ttl_hours) {
                                        return on_blocking_pool(inv, std::nullopt, [dir = std::move(dir), ttl_hours] {
                                            return to_result(atomic_write::cleanup_old_backups(dir, ttl_hours));
                                        });
                                    })
        .allow({framework::kMainWindow});
}

}  // namespace commands

}  // namespace atomic_write
