/** Helpers the slices share: finding a message, and the edits that write an index entry or change a message. */

import { produce } from "immer";
import { updateIndexEntry } from "../conversationStorage";
import { callService } from "../services";
import type { Conversation, Message } from "../types";
import type { ChatGet, ChatSet, ChatState } from "./state";

export function messageIn(conversation: Conversation, messageId?: string): Message | undefined {
  if (messageId === undefined) return conversation.messages.at(-1);
  return conversation.messages.findLast((m) => m.id === messageId);
}

/** Points the workspace at the folder of the conversation now shown, or clears it. */
export function setWorkspaceFor(path: string | null | undefined): void {
  if (path) callService("useWorkspaceStore", "setting the workspace", (w) => w.getState().setWorkspace(path));
  else callService("useWorkspaceStore", "clearing the workspace", (w) => w.getState().clearWorkspace());
}

/**
 * The store update that puts a new form of a message of a loaded conversation
 * in place, made from its current one; null when it is not there. Only the
 * path to the message is copied: a draft of the whole conversation would cost
 * in proportion to what the message and the conversation hold, on every tool
 * result of a batch. `next` freezes what it brings in, the message's own
 * lists too (the token estimate keeps its figure for a message only while
 * all it reads there is frozen); the message and the records on the path are
 * frozen here, as the store's other updates leave them, and the conversation's
 * list of messages stays open, since freezing it costs as much as copying.
 */
export function withMessage(
  state: ChatState,
  id: string,
  messageId: string | undefined,
  next: (m: Message) => Message,
): Pick<ChatState, "conversations"> | null {
  const conversation = state.conversations[id];
  if (!conversation) return null;
  const { messages } = conversation;
  const at = messageId === undefined ? messages.length - 1 : messages.findLastIndex((m) => m.id === messageId);
  const current = messages[at];
  if (!current) return null;
  const updated: Conversation = { ...conversation, messages: messages.with(at, Object.freeze(next(current))) };
  return { conversations: Object.freeze({ ...state.conversations, [id]: Object.freeze(updated) }) };
}

export function storeEdits(set: ChatSet, get: ChatGet) {
  /** Hands the conversation's current index entry to the index file. */
  const writeEntry = (id: string) => {
    const entry = get().conversationIndex[id];
    if (entry) updateIndexEntry(entry);
  };

  /** Puts a new form of a message of a loaded conversation in place (`withMessage`); true when it was there. */
  const replaceMessage = (id: string, messageId: string | undefined, next: (m: Message) => Message) => {
    const update = withMessage(get(), id, messageId, next);
    if (update) set(update);
    return update !== null;
  };

  /**
   * Changes a message of a loaded conversation as a draft of that message
   * alone; true when it was there. A draft of the conversation would go
   * over all its messages when it is finished, on every change of one.
   */
  const changeMessage = (id: string, messageId: string | undefined, change: (m: Message) => void) => {
    const conversation = get().conversations[id];
    const current = conversation && messageIn(conversation, messageId);
    if (!current) return false;
    const next = produce(current, (draft) => change(draft));
    if (next !== current) replaceMessage(id, messageId, () => next);
    return true;
  };

  const storedForm = (id: string, messageId?: string) => {
    const conversation = get().conversations[id];
    return conversation ? messageIn(conversation, messageId) : undefined;
  };

  return { writeEntry, changeMessage, replaceMessage, storedForm };
}
