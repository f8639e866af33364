// The web-storage record of the conversation store: "tarnix-chat", version 5,
// holding only the conversation index. Records of versions below 4 held whole
// conversations; they are migrated into the conversation files, and the old
// record is not overwritten before every one of its conversations is there.

import type { PersistStorage, StorageValue } from "zustand/middleware";
import { createLogger } from "../../platform/logger";
import { readStoredRecord, removeStoredRecord, writeStoredRecord } from "../../storage/storedRecords";
import { isRecord, isStoredMessage, readIndexEntries, readIndexEntry, type Rec } from "./records";
import type { Conversation, ConversationIndexEntry } from "./types";

const log = createLogger("chatStore");

export const CHAT_STORAGE_KEY = "tarnix-chat";
export const CHAT_VERSION = 5;

export interface PersistedChat {
  conversationIndex: Record<string, ConversationIndexEntry>;
}

// --------------------------------------------------------------- migration

/** Conversations of a record below version 4, waiting to be written to files. */
let setAside: Conversation[] = [];
/** While true the record in web storage is left as it is (a migration has not finished). */
let holdWrites = false;

/** Takes the conversations set aside by the migration (once). */
export function takeSetAsideConversations(): Conversation[] {
  const taken = setAside;
  setAside = [];
  return taken;
}

/** Lets the store write its record again, now that the old one is no longer needed. */
export function releaseRecord(): void {
  holdWrites = false;
}

export function isRecordHeld(): boolean {
  return holdWrites;
}

/** A conversation of an old record in the form the files take, or null. */
function oldConversation(key: string, value: unknown): Conversation | null {
  const entry = readIndexEntry(key, value);
  if (!entry || !isRecord(value)) return null;
  const messages = Array.isArray(value.messages) ? value.messages.filter(isStoredMessage) : [];
  return { ...entry, messageCount: messages.length, messages, status: "idle" };
}

/** Below 4: conversations set aside, an index built from them, the stored conversations emptied. */
function toVersion4(state: Rec): Rec {
  const conversations = isRecord(state.conversations) ? state.conversations : {};
  const index: Record<string, ConversationIndexEntry> = readIndexEntries(state.conversationIndex).entries;
  const moved: Conversation[] = [];
  for (const [key, value] of Object.entries(conversations)) {
    const conversation = oldConversation(key, value);
    if (!conversation) continue;
    moved.push(conversation);
    const { id, title, createdAt, updatedAt, messageCount, workspacePath } = conversation;
    const entry: ConversationIndexEntry = { id, title, createdAt, updatedAt, messageCount, workspacePath };
    for (const field of ["imChannelId", "imPlatform", "scheduledTaskId", "triggerId", "projectId"] as const) {
      if (conversation[field] !== undefined) entry[field] = conversation[field];
    }
    index[id] = entry;
  }
  setAside.push(...moved);
  return { ...state, conversations: {}, conversationIndex: index };
}

const STEPS: ReadonlyArray<{ below: number; step: (state: Rec) => Rec }> = [
  { below: 4, step: toVersion4 },
  { below: 5, step: (state) => state },
];

/**
 * Migrates a restored record step by step, in ascending order. A step that
 * fails leaves the record as it was before that step.
 */
export function migrateChat(persisted: unknown, version: number): PersistedChat {
  let state: Rec = isRecord(persisted) ? persisted : {};
  for (const { below, step } of STEPS) {
    if (version >= below) continue;
    const before = setAside.length;
    try {
      state = step(structuredClone(state));
    } catch (error) {
      setAside.length = before;
      log.error(`migration of "${CHAT_STORAGE_KEY}" below version ${below} failed; the record stays as it was`, error);
    }
  }
  return state as unknown as PersistedChat;
}

// ------------------------------------------------------------ web storage

let lastWrittenIndex: unknown = undefined;

/** Web storage that never throws, writes only when the index changed, and keeps an old record until released. */
export const chatStorage: PersistStorage<PersistedChat> = {
  getItem(name) {
    const record = readStoredRecord(name, {
      unreadable: (error) => log.warn("the stored conversation index could not be read:", error),
      notJson: () => log.warn(`"${name}" is not valid JSON; the index is taken from the conversation files`),
      noState: () => log.warn(`"${name}" holds no state; the index is taken from the conversation files`),
    });
    if (record?.version !== undefined && record.version < 4) holdWrites = true;
    return record as StorageValue<PersistedChat> | null;
  },
  setItem(name, value) {
    if (holdWrites) return;
    if (value.state.conversationIndex === lastWrittenIndex) return;
    const written = writeStoredRecord(name, value, (error) =>
      log.warn("the conversation index could not be written to web storage:", error),
    );
    if (written) lastWrittenIndex = value.state.conversationIndex;
  },
  removeItem: removeStoredRecord,
};
