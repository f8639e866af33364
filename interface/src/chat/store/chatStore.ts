/**
 * The conversation store: the index of every conversation, the conversations
 * loaded in memory with their messages, the active one, and the live status
 * of a running turn. Every change is one synchronous store update; changes
 * that last are handed to the conversation files in the background, and a
 * failure there is logged, never rolled back into the store. Only the index
 * is kept in web storage.
 *
 * The store is made of slices (slices/): the index and its persistence, the
 * messages, the streaming buffer, import and export, and the run status.
 */

import { create } from "zustand";
import { persist } from "zustand/middleware";
import { immer } from "zustand/middleware/immer";
import { offerConversationsProvider } from "./services";
import { createIndexSlice, indexPersistence } from "./slices/index";
import { createMessagesSlice } from "./slices/messages";
import { createRunStatusSlice } from "./slices/runStatus";
import type { ChatStore } from "./slices/state";
import { createStreamingSlice } from "./slices/streaming";
import { createTransferSlice } from "./slices/transfer";
import type { Conversation } from "./types";

export * from "./types";
export type { ImportLocalReferences } from "./records";
export { provideChatServices, type ChatServices } from "./services";
export { CHAT_STORAGE_KEY, CHAT_VERSION } from "./persistence";
export type { ChatActions, ChatState, ChatStore } from "./slices/state";
export { findNextActiveConversation, whenIndexMerged, type CreateConversationOptions } from "./slices/index";
export type { ImportOptions } from "./slices/transfer";
export { clearHalt, isHalted } from "./slices/runStatus";
export { flushTokenBuffer } from "./slices/streaming";

export const useChatStore = create<ChatStore>()(
  persist(
    immer((...a) => ({
      ...createIndexSlice(...a),
      ...createTransferSlice(...a),
      ...createMessagesSlice(...a),
      ...createStreamingSlice(...a),
      ...createRunStatusSlice(...a),
    })),
    indexPersistence,
  ),
);

offerConversationsProvider(() => useChatStore.getState().conversations);

/** The active conversation, or null. */
export function useActiveConversation(): Conversation | null {
  return useChatStore((s) => (s.activeConversationId ? (s.conversations[s.activeConversationId] ?? null) : null));
}
