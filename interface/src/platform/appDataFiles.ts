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
