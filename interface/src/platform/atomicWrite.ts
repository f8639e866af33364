/**
 * The script side of the host's atomic writes: the file is replaced in one
 * step, never left half-written. Rejections carry the command's error text.
 */

import { commands } from "./generated/hostCommands";

export interface BackupWriteResult {
  /** The file was written. */
  wrote: boolean;
  /** Where the previous content was copied; null when there was no previous file. */
  backupPath: string | null;
}

export async function atomicWriteText(path: string, content: string): Promise<void> {
  await commands.atomicWriteText({ path, content });
}

/**
 * Writes one of the user's files: replaced atomically with no backup beside
 * it; an existing file keeps its mode, a new one gets the user's umask.
 */
export async function writeUserFile(path: string, content: string): Promise<void> {
  await commands.atomicWriteText({ path, content, userFile: true });
}

export async function atomicWriteWithBackup(path: string, content: string): Promise<BackupWriteResult> {
  const answer = await commands.atomicWriteWithBackup({ path, content });
  return { wrote: answer.wrote, backupPath: answer.backup_path ?? null };
}

/** Puts a backup back in place of its file (the backup is consumed). */
export async function restoreFromBackup(target: string, backup: string): Promise<void> {
  await commands.restoreFromBackup({ target, backup });
}
