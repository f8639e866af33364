/** Helpers the slices share: finding a message, and the edits that write an index entry or change a message. */

import { updateIndexEntry } from "../conversationStorage";
import { callService } from "../services";
import type { Conversation, Message } from "../types";
import type { ChatGet, ChatSet, Draft } from "./state";

export function messageIn(conversation: Conversation, messageId?: string): Message | undefined {
  if (messageId === undefined) return conversation.messages.at(-1);
  return conversation.messages.findLast((m) => m.id === messageId);
}

/** Points the workspace at the folder of the conversation now shown, or clears it. */
export function setWorkspaceFor(path: string | null | undefined): void {
  if (path) callService("useWorkspaceStore", "setting the workspace", (w) => w.getState().setWorkspace(path));
  else callService("useWorkspaceStore", "clearing the workspace", (w) => w.getState().clearWorkspace());
}

export function storeEdits(set: ChatSet, get: ChatGet) {
  /** Hands the conversation's current index entry to the index file. */
  const writeEntry = (id: string) => {
    const entry = get().conversationIndex[id];
    if (entry) updateIndexEntry(entry);
  };

  /** Changes a message of a loaded conversation; true when it was there. */
  const changeMessage = (id: string, messageId: string | undefined, change: (m: Message, c: Conversation) => void) => {
    const conversation = get().conversations[id];
    if (!conversation || !messageIn(conversation, messageId)) return false;
    set((s: Draft) => {
      const c = s.conversations[id];
      const m = c && messageIn(c, messageId);
      if (c && m) change(m, c);
    });
    return true;
  };

  const storedForm = (id: string, messageId?: string) => {
    const conversation = get().conversations[id];
    return conversation ? messageIn(conversation, messageId) : undefined;
  };

  return { writeEntry, changeMessage, storedForm };
}
