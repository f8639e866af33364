/*
 * Removes or moves a conversation's folders, and removes checkpoints and dated index backups,
 * beneath the application-data folder. A command checks its arguments first, then
 * run_on_data_folder finds the data folder and runs the change on the blocking pool, answering
 * when it ends. The functions that make the change check their arguments again, so they hold the
 * same rules when called directly. They pass the platform layer a list of parent folders and a
 * final name instead of one joined path; those parts are fixed names or checked values.
 */
#include "conversations/conversation_files.hpp"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/grants.hpp"
#include "platform/file_io.hpp"
#include "platform/os.hpp"

namespace lib {

namespace {

using framework::arg;
using framework::CommandResult;
using framework::Invocation;
using framework::json;

constexpr std::size_t kMaxIdChars = 64;

// Tests the half-open range from..to, so an empty range passes. There is no bounds check: callers
// must make sure that to does not exceed the text's size, which is why is_index_backup_name
// compares lengths first.
bool all_of(const std::string& text, std::size_t from, std::size_t to, bool (*ok)(char)) {
    for (std::size_t i = from; i < to; ++i)
        if (!ok(text[i])) return false;
    return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool base36(char c) { return digit(c) || (c >= 'a' && c <= 'z'); }

// Removes name from the folder reached by walking folders down from data_folder. The removable
// argument says whether a folder may be removed too. The error text shows the path relative to the
// data folder, for example conversations/abc/checkpoint.json.
std::expected<void, std::string> remove_one(const std::string& data_folder, std::initializer_list<std::string> folders,
                                            const std::string& name, platform::Removable removable) {
    const std::vector<std::string> way(folders);
    auto removed = platform::remove_beneath(data_folder, way, name, removable);
    if (removed) return {};
    std::string shown;
    for (const auto& folder : way) shown += folder + "/";
    return std::unexpected(fmt::format("could not remove {}{}: {}", shown, name, platform::os_error_text(removed.error())));
}


using Change = std::function<std::expected<void, std::string>(const std::string& data_folder)>;

// Runs the change on the blocking pool over the application-data folder.
CommandResult run_on_data_folder(Invocation& inv, Change change) {
    const auto& identifier = inv.app.context().config.identifier;
    // An empty identifier counts as an unknown folder, so the change is refused before anything is
    // deferred or started.
    auto data_folder = identifier.empty() ? std::nullopt : platform::app_data_dir(identifier);
    if (!data_folder) return std::unexpected(std::string("the application-data folder is unknown"));
    // Held through a shared pointer because the closure below is not mutable: its captures are
    // const inside the body, yet the answer they point to can still be called.
    auto answer = std::make_shared<framework::OnceAnswer>(inv.defer(), "the change was cancelled");
    inv.app.runtime().spawn_blocking([answer, folder = std::move(*data_folder), change = std::move(change)] {
        CommandResult result;
        try {
            auto changed = change(folder);
            // A change gives no value of its own, so success is answered with null and failure
            // with the change's own text.
            result = changed ? CommandResult(json(nullptr)) : CommandResult(std::unexpected(std::move(changed.error())));
        } catch (const std::exception& e) {
            result = std::unexpected(fmt::format("the change failed: {}", e.what()));
        }
        (*answer)(std::move(result));
    });
    return json(nullptr);
}

using Removal = std::expected<void, std::string> (*)(const std::string&, const std::string&);

// Checks the argument, then runs the removal over the application-data folder.
CommandResult run_removal(Invocation& inv, const char* key, bool (*valid)(const std::string&), const char* shape,
                          std::string value, Removal removal) {
    // A bad value is returned as an argument error straight away, naming the argument and the
    // command; neither the data folder nor the pool is involved.
    if (!valid(value)) return std::unexpected(framework::invalid_args_text(key, inv.command, fmt::format("not {}", shape)));
    return run_on_data_folder(inv, [value = std::move(value), removal](const std::string& folder) {
        return removal(folder, value);
    });
}

}  // namespace

// Accepts 1 to 64 digits or lower-case ASCII letters. The id becomes a folder name, and this
// alphabet has no dot or slash, so an accepted id is one path component and cannot be "..".
// Upper-case letters are refused.
bool is_conversation_id(const std::string& id) {
    return !id.empty() && id.size() <= kMaxIdChars && all_of(id, 0, id.size(), base36);
}

bool is_index_backup_name(const std::string& name) {
    // index.YYYY-MM-DD.json
    constexpr std::string_view prefix = "index.", suffix = ".json";
    // The exact length, 6 + 10 + 5 = 21, makes every index used below valid and leaves exactly ten
    // characters between prefix and suffix.
    if (name.size() != prefix.size() + 10 + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    // With d = 6, the year is at 6 to 9, the dashes at 10 and 13, the month at 11 and 12, and the
    // day at 14 and 15. Only the shape is checked, not the calendar: index.2024-99-99.json passes.
    const std::size_t d = prefix.size();
    return all_of(name, d, d + 4, digit) && name[d + 4] == '-' && all_of(name, d + 5, d + 7, digit) &&
           name[d + 7] == '-' && all_of(name, d + 8, d + 10, digit);
}

std::expected<void, std::string> remove_conversation_folders(const std::string& data_folder, const std::string& id) {
    if (!is_conversation_id(id)) return std::unexpected(fmt::format("not a conversation id: {}", id));
    auto own = remove_one(data_folder, {"conversations"}, id, platform::Removable::anything);
    // The session folder goes even when the conversation's own could not.
    auto session = remove_one(data_folder, {"sessions"}, id, platform::Removable::anything);
    // The first failure is the one reported: when both removals fail, the session's error is
    // dropped, and when only the session's fails, that one is returned.
    return own ? session : own;
}

std::expected<void, std::string> move_conversation_folders(const std::string& data_folder, const std::string& from,
                                                           const std::string& to) {
    if (!is_conversation_id(from)) return std::unexpected(fmt::format("not a conversation id: {}", from));
    if (!is_conversation_id(to)) return std::unexpected(fmt::format("not a conversation id: {}", to));
    // Equal ids are refused before any rename, since the destination name would be the source
    // itself.
    if (from == to) return std::unexpected(fmt::format("the conversation {} is already there", to));
    for (const std::string folder : {"conversations", "sessions"}) {
        const std::vector<std::string> way{folder};
        auto moved = platform::rename_folder_beneath(data_folder, way, from, to);
        // The first rename that fails ends the loop, and its error names the folder and both ids.
        if (!moved)
            return std::unexpected(fmt::format("could not move {}/{} to {}/{}: {}", folder, from, folder, to,
                                               platform::os_error_text(moved.error())));
    }
    return {};
}

std::expected<void, std::string> remove_conversation_checkpoint(const std::string& data_folder, const std::string& id) {
    if (!is_conversation_id(id)) return std::unexpected(fmt::format("not a conversation id: {}", id));
    // The id is a step of the path here, not the final name, so it has to be checked before it is
    // used. Only a non-folder called checkpoint.json is removed; the conversation's folder stays.
    return remove_one(data_folder, {"conversations", id}, "checkpoint.json", platform::Removable::not_a_folder);
}

std::expected<void, std::string> remove_index_backup_file(const std::string& data_folder, const std::string& name) {
    if (!is_index_backup_name(name)) return std::unexpected(fmt::format("not an index backup: {}", name));
    // The checked name is a single component inside backups, and a folder that happens to bear
    // such a name is not removed.
    return remove_one(data_folder, {"backups"}, name, platform::Removable::not_a_folder);
}

namespace conversation_file_commands {

framework::Command delete_conversation_files() {
    return framework::async_command("delete_conversation_files", framework::returns<framework::Null>(),
                                    arg<std::string>("conversationId"),
                                    [](Invocation& inv, std::string id) {
                                        return run_removal(inv, "conversationId", is_conversation_id,
                                                           "a conversation id", std::move(id),
                                                           remove_conversation_folders);
                                    })
        .allow({framework::kMainWindow});
}

framework::Command move_conversation_files() {
    return framework::async_command(
               "move_conversation_files", framework::returns<framework::Null>(), arg<std::string>("fromId"),
               arg<std::string>("toId"),
               [](Invocation& inv, std::string from, std::string to) -> CommandResult {
                   // Both ids are checked here because run_removal handles one value only; each
                   // error names the argument at fault, fromId before toId.
                   if (!is_conversation_id(from))
                       return std::unexpected(framework::invalid_args_text("fromId", inv.command, "not a conversation id"));
                   if (!is_conversation_id(to))
                       return std::unexpected(framework::invalid_args_text("toId", inv.command, "not a conversation id"));
                   return run_on_data_folder(inv, [from = std::move(from), to = std::move(to)](const std::string& folder) {
                       return move_conversation_folders(folder, from, to);
                   });
               })
        .allow({framework::kMainWindow});
}

framework::Command remove_checkpoint() {
    return framework::async_command("remove_checkpoint", framework::returns<framework::Null>(),
                                    arg<std::string>("conversationId"),
                                    [](Invocation& inv, std::string id) {
                                        return run_removal(inv, "conversationId", is_conversation_id,
                                                           "a conversation id", std::move(id),
                                                           remove_conversation_checkpoint);
                                    })
        .allow({framework::kMainWindow});
}

framework::Command remove_index_backup() {
    return framework::async_command("remove_index_backup", framework::returns<framework::Null>(), arg<std::string>("name"),
                                    [](Invocation& inv, std::string name) {
                                        // The check and the removal are passed as a pair: the
                                        // value accepted by the first is what the second receives
                                        // on the pool.
                                        return run_removal(inv, "name", is_index_backup_name,
                                                           "an index backup name (index.YYYY-MM-DD.json)",
                                                           std::move(name), remove_index_backup_file);
                                    })
        .allow({framework::kMainWindow});
}

}  // namespace conversation_file_commands

}  // namespace lib
