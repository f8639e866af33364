/**
 * Removals in the application-data folder that the host keeps to their
 * place: a deleted conversation's own folders, a run's checkpoint and a daily
 * copy of the index. The host takes conversation ids as the interface makes
 * them (base 36) and copies named index.YYYY-MM-DD.json, and follows no link
 * below the data folder. A missing file or folder is no error; rejections
 * carry the command's error text.
 */

import { commands } from "./generated/hostCommands";

/**
 * Moves conversations/<from> and sessions/<from> to the id `to`; never
 * replaces what stands there already.
 */
export async function moveConversationFolders(fromId: string, toId: string): Promise<void> {
  await commands.moveConversationFiles({ fromId, toId });
}

/** Removes conversations/<id> and sessions/<id> with all their content. */
export async function removeConversationFolders(conversationId: string): Promise<void> {
  await commands.deleteConversationFiles({ conversationId });
}

/** Removes conversations/<id>/checkpoint.json. */
export async function removeCheckpointFile(conversationId: string): Promise<void> {
  await commands.removeCheckpoint({ conversationId });
}

/** Removes backups/<name>, a daily copy of the index. */
export async function removeIndexBackup(name: string): Promise<void> {
  await commands.removeIndexBackup({ name });
}

// --- a conversation's message log, conversations/<folder>/messages.jsonl ---
// `folder` is the conversation's folder name (its id in file-name form). The
// host reaches the log through no link and makes its folders when missing.

/**
 * Appends the lines (compact JSON, without their "\n") to the log and flushes
 * them to the disk. A last line that a crash cut short is ended first.
 */
export async function appendMessageLines(folder: string, lines: string[]): Promise<void> {
  await commands.appendMessageLines({ conversationId: folder, lines });
}

/**
 * Replaces the first (with `last`, the last) line whose message id is
 * `messageId` by `line`; appends the line when there is none.
 */
export function replaceMessageLine(
  folder: string,
  messageId: string,
  line: string,
  last: boolean,
): Promise<"replaced" | "appended"> {
  return commands.replaceMessageLine({ conversationId: folder, messageId, line, last });
}

/** Removes every line of these message ids; answers how many went. */
export function removeMessageLines(folder: string, messageIds: string[]): Promise<number> {
  return commands.removeMessageLines({ conversationId: folder, messageIds });
}
