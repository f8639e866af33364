#pragma once
// The four atomic-write commands: atomic_write_text, atomic_write_with_backup,
// restore_from_backup and cleanup_old_backups.
#include "framework/commands.hpp"

namespace atomic_write {

namespace commands {
framework::Command atomic_write_text();
framework::Command atomic_write_with_backup();
framework::Command restore_from_backup();
framework::Command cleanup_old_backups();
}  // namespace commands

}  // namespace atomic_write
