/**
 * Deleting a conversation so that it can be undone for a while. The
 * conversation leaves the store at once, but its folders (messages, tool
 * results, outputs with attached images) stay on disk until the deletion is
 * final: Undo moves them to the id the conversation returns under, and a
 * final deletion removes them and clears the conversation's usage totals.
 * Deletions not yet final are kept in a small record, so that a quit before
 * the undo time ends still finishes them at the next start.
 */

import { shortId } from "../base/utils";
import { clearCheckpoint } from "../chat/store/checkpoint";
import { useChatStore } from "../chat/store/chatStore";
import { deleteConversationFiles } from "../chat/store/conversationStorage";
import { moveConversationFolders } from "../platform/appDataFiles";
import { createLogger } from "../platform/logger";
import { recordStorage } from "../platform/recordStorage";
import { useUsageStatsStore } from "../usage/usageStatsStore";

const log = createLogger("sidebar");

export const PENDING_DELETIONS_KEY = "tarnix-pending-deletions";

/** A deletion that can still be undone: the conversation's id and its export. */
export interface PendingDeletion {
  id: string;
  exported: string;
}

function readPending(): string[] {
  try {
    const raw = recordStorage().getItem(PENDING_DELETIONS_KEY);
    const parsed: unknown = raw === null ? [] : JSON.parse(raw);
    return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
}

function writePending(ids: string[]): void {
  try {
    if (ids.length === 0) recordStorage().removeItem(PENDING_DELETIONS_KEY);
    else recordStorage().setItem(PENDING_DELETIONS_KEY, JSON.stringify(ids));
  } catch (error) {
    log.warn("the pending deletions could not be recorded", error);
  }
}

function forget(id: string): void {
  writePending(readPending().filter((other) => other !== id));
}

/** Deletes the conversation for good at once: its files go, and its usage totals. */
export function deleteAtOnce(id: string): void {
  useChatStore.getState().deleteConversation(id);
  useUsageStatsStore.getState().clearConversationUsage(id);
}

/**
 * Deletes the conversation, keeping its files for an undo. Answers the
 * deletion to offer for undo, or null when no export could be made (then the
 * deletion is final at once).
 */
export async function deleteWithUndo(id: string): Promise<PendingDeletion | null> {
  const store = useChatStore.getState();
  await store.loadConversation(id);
  const exported = useChatStore.getState().exportConversation(id);
  if (exported === null) {
    deleteAtOnce(id);
    return null;
  }
  writePending([...readPending().filter((other) => other !== id), id]);
  useChatStore.getState().deleteConversation(id, { keepFiles: true });
  // A stopped run's checkpoint must not come back with the files.
  await clearCheckpoint(id).catch(() => {});
  return { id, exported };
}

/** Makes the deletion final: the conversation's files go, and its usage totals. */
export async function finishDeletion(id: string): Promise<void> {
  forget(id);
  useUsageStatsStore.getState().clearConversationUsage(id);
  await deleteConversationFiles(id);
}

/** The export with the paths into the conversation's folder pointed at the folder of `toId`. */
export function retargetExport(exported: string, fromId: string, toId: string): string {
  return exported.split(`/conversations/${fromId}/`).join(`/conversations/${toId}/`);
}

/**
 * Brings the conversation back under a new id with its files; answers the
 * new id, or null when the export could not be imported.
 */
export async function undoDeletion(deletion: PendingDeletion): Promise<string | null> {
  const newId = shortId();
  let moved = true;
  try {
    await moveConversationFolders(deletion.id, newId);
  } catch (error) {
    moved = false;
    log.warn(`the files of ${deletion.id} could not be moved back`, error);
  }
  const text = moved ? retargetExport(deletion.exported, deletion.id, newId) : deletion.exported;
  // The export is the user's own, just deleted: its workspace and image files are its own too.
  const restored = await useChatStore
    .getState()
    .importConversation(text, { id: newId, confirmLocalReferences: () => true });
  if (moved) {
    forget(deletion.id);
    // A write of the old id still on its way would make its folder again.
    await deleteConversationFiles(deletion.id);
  } else await finishDeletion(deletion.id);
  return restored;
}

/** Finishes the deletions recorded by an earlier run whose undo time ended with the app. */
export async function finishEarlierDeletions(): Promise<void> {
  const index = useChatStore.getState().conversationIndex;
  for (const id of readPending()) {
    if (index[id]) forget(id);
    else await finishDeletion(id);
  }
}
