#pragma once
// Removals of the conversation files in the application-data folder that the
// pages may not make through the file plugin (its remove scope covers only
// the product's dot folders): a deleted conversation's own folders, a run's
// checkpoint and old daily copies of the index. Each is confined to its
// place: the names it is given are checked, and no link below the data
// folder is followed; a link found in the way is removed as a link when it
// stands at the removed name, and not entered otherwise.
#include <expected>
#include <string>

#include "framework/commands.hpp"

namespace lib {

// A conversation id as the interface makes it: 1 to 64 characters of
// lower-case base 36.
bool is_conversation_id(const std::string& id);

// A daily index copy's name: index.YYYY-MM-DD.json.
bool is_index_backup_name(const std::string& name);

// Removes conversations/<id> and sessions/<id> below the data folder with
// all their content; either may be missing.
std::expected<void, std::string> remove_conversation_folders(const std::string& data_folder, const std::string& id);

// Removes conversations/<id>/checkpoint.json (a file or a link; never a folder).
std::expected<void, std::string> remove_conversation_checkpoint(const std::string& data_folder, const std::string& id);

// Removes backups/<name> (a file or a link; never a folder).
std::expected<void, std::string> remove_index_backup_file(const std::string& data_folder, const std::string& name);

// Moves conversations/<from> and sessions/<from> to the id `to`, with all
// their content; either may be missing. Refuses a link in place of a
// folder and never replaces what already stands at `to`.
std::expected<void, std::string> move_conversation_folders(const std::string& data_folder, const std::string& from,
                                                           const std::string& to);

// `move_conversation_files` (fromId, toId): as move_conversation_folders.
// `delete_conversation_files` (conversationId), `remove_checkpoint`
// (conversationId) and `remove_index_backup` (name): asynchronous, on the
// blocking pool, over the application-data folder; each answers null.
namespace conversation_file_commands {
framework::Command delete_conversation_files();
framework::Command move_conversation_files();
framework::Command remove_checkpoint();
framework::Command remove_index_backup();
}  // namespace conversation_file_commands

}  // namespace lib
