#pragma once
// The four atomic-write commands: atomic_write_text, atomic_write_with_backup,
// restore_from_backup and cleanup_old_backups.
#include "framework/commands.hpp"

namespace atomic_write {

void register_atomic_write_commands(framework::CommandTable& table);

}  // namespace atomic_write
