/**
 * Streaming text: tokens arriving for a message wait in a buffer that is
 * applied to the store once per animation frame, or at once when a caller
 * needs the text in place (finishing, stopping, reading the message).
 */

import { replaceMessageById, updateLastMessage } from "../conversationStorage";
import { messageIn, storeEdits } from "./edits";
import type { ChatSet, ChatSlice, Draft } from "./state";

export interface StreamingActions {
  appendToLastMessage(id: string, text: string, messageId?: string): void;
  finishStreaming(id: string, messageId?: string): void;
}

interface BufferedText {
  conversationId: string;
  /** null for the conversation's last message. */
  messageId: string | null;
  text: string;
}

const LAST = "__last__";
const tokenBuffer = new Map<string, BufferedText>();
let frameRequested = false;
/** The store's `set`, once the store is made; nothing is buffered before that. */
let storeSet: ChatSet | null = null;

function requestFrame(callback: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(callback);
  else setTimeout(callback, 16);
}

function applyBuffered(entries: BufferedText[]): void {
  if (entries.length === 0) return;
  storeSet?.((s: Draft) => {
    for (const entry of entries) {
      const conversation = s.conversations[entry.conversationId];
      if (!conversation) continue;
      const message = messageIn(conversation, entry.messageId ?? undefined);
      if (message && typeof message.content === "string") message.content += entry.text;
    }
  });
}

function takeBuffered(select: (entry: BufferedText) => boolean): BufferedText[] {
  const taken: BufferedText[] = [];
  for (const [key, entry] of tokenBuffer) {
    if (!select(entry)) continue;
    tokenBuffer.delete(key);
    taken.push(entry);
  }
  return taken;
}

/**
 * Applies buffered streaming text now: all of it; or that of one
 * conversation; or that of one message together with the conversation's
 * "last message" text.
 */
export function flushTokenBuffer(conversationId?: string, messageId?: string): void {
  if (conversationId === undefined) {
    applyBuffered(takeBuffered(() => true));
    return;
  }
  applyBuffered(
    takeBuffered(
      (e) =>
        e.conversationId === conversationId &&
        (messageId === undefined || e.messageId === messageId || e.messageId === null),
    ),
  );
}

function bufferText(conversationId: string, text: string, messageId?: string): void {
  const key = `${conversationId}::${messageId ?? LAST}`;
  const entry = tokenBuffer.get(key);
  if (entry) entry.text += text;
  else tokenBuffer.set(key, { conversationId, messageId: messageId ?? null, text });
  if (frameRequested) return;
  frameRequested = true;
  requestFrame(() => {
    frameRequested = false;
    flushTokenBuffer();
  });
}

/** Forgets the buffered text of a conversation that goes away. */
export function dropBuffered(conversationId: string): void {
  takeBuffered((e) => e.conversationId === conversationId);
}

export const createStreamingSlice: ChatSlice<StreamingActions> = (set, get) => {
  storeSet = set;
  const { storedForm } = storeEdits(set, get);

  return {
    appendToLastMessage(id, text, messageId) {
      bufferText(id, text, messageId);
    },

    finishStreaming(id, messageId) {
      const conversation = get().conversations[id];
      if (!conversation || !messageIn(conversation, messageId)) return;
      flushTokenBuffer(id, messageId);
      set((s: Draft) => {
        const c = s.conversations[id];
        const m = c && messageIn(c, messageId);
        if (m) m.isStreaming = false;
        s.agentStatus = "idle";
        s.currentTool = null;
      });
      const finished = storedForm(id, messageId);
      if (!finished) return;
      if (messageId !== undefined) void replaceMessageById(id, finished);
      else void updateLastMessage(id, finished);
    },
  };
};
