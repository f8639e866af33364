/**
 * The script side of the host's atomic writes: the file is replaced in one
 * step, never left half-written. Rejections carry the command's error text.
 */

import { invoke } from "./bridge";

export interface BackupWriteResult {
  /** The file was written. */
  wrote: boolean;
  /** Where the previous content was copied; null when there was no previous file. */
  backupPath: string | null;
}

export async function atomicWriteText(path: string, content: string): Promise<void> {
  await invoke<null>("atomic_write_text", { path, content });
}

export async function atomicWriteWithBackup(path: string, content: string): Promise<BackupWriteResult> {
  const answer = await invoke<{ wrote: boolean; backup_path: string | null }>("atomic_write_with_backup", {
    path,
    content,
  });
  return { wrote: answer.wrote, backupPath: answer.backup_path ?? null };
}

/** Puts a backup back in place of its file (the backup is consumed). */
export async function restoreFromBackup(target: string, backup: string): Promise<void> {
  await invoke<null>("restore_from_backup", { target, backup });
}
