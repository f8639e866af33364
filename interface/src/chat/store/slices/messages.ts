/**
 * Edits to the messages of a loaded conversation: adding, changing, tool
 * results, thinking and usage, and removing one, all from one on, or a
 * loop's. Each edit goes to the conversation's file in the background.
 */

import { freeze } from "immer";
import { appendMessage, removeMessages, replaceMessageById } from "../conversationStorage";
import { indexEntryOf, isRecord } from "../records";
import { callService } from "../services";
import {
  DEFAULT_CONV_TITLE,
  type ContentBlock,
  type Message,
  type MessageUsage,
  type ToolCall,
  type ToolCallContextEntry,
} from "../types";
import { storeEdits } from "./edits";
import type { ChatSlice, Draft } from "./state";

export interface MessageActions {
  addMessage(id: string, message: Message): void;
  setLastMessageContent(id: string, content: string | ContentBlock[], messageId?: string): void;
  updateToolCall(
    id: string,
    messageId: string,
    toolCallId: string,
    result: string,
    resultContent?: ContentBlock[],
    isError?: boolean,
    hideScreenshot?: boolean,
  ): void;
  setToolCallNoticeCardAction(id: string, messageId: string, toolCallId: string, action: unknown): void;
  editMessage(id: string, messageId: string, text: string): void;
  deleteMessage(id: string, messageId: string): void;
  deleteMessagesFrom(id: string, messageId: string): void;
  deleteLoopMessages(id: string, loopId: string): void;
  /** `signature` is the service's signature of the thinking, sent back with it on later turns. */
  updateMessageThinking(id: string, thinking: string, messageId?: string, signature?: string): void;
  updateMessageThinkingDuration(id: string, seconds: number, messageId?: string): void;
  updateMessageUsage(id: string, usage: MessageUsage, messageId?: string): void;
  appendToolCallContext(id: string, loopId: string, entry: ToolCallContextEntry): void;
  /** The same for several records, in their order, in one update. */
  appendToolCallContexts(id: string, loopId: string, entries: readonly ToolCallContextEntry[]): void;
  setExecutionStepsSnapshot(id: string, loopId: string, steps: Array<Record<string, unknown>>): void;
}

/** The message's text for the title: the text content, else the first text block. */
function titleSource(message: Message): string | undefined {
  if (typeof message.content === "string") return message.content;
  return message.content.find((b) => b.type === "text")?.text;
}

const ATTACHMENT_MARKER = /\[Attachment: `[^`]*`\]\s*/g;

/** The title a first user message gives, or null when it leaves nothing. */
function titleFrom(message: Message): string | null {
  const text = titleSource(message);
  if (text === undefined) return null;
  const cleaned = text.replace(ATTACHMENT_MARKER, "").trim();
  if (cleaned === "") return null;
  const chars = Array.from(cleaned);
  return chars.length > 30 ? `${chars.slice(0, 30).join("")}...` : cleaned;
}

export const createMessagesSlice: ChatSlice<MessageActions> = (set, get) => {
  const { writeEntry, changeMessage, replaceMessage, storedForm } = storeEdits(set, get);

  /** After messages were removed: the entry follows, the file drops their lines. */
  const afterRemoval = (id: string, removedIds: string[]) => {
    const now = Date.now();
    set((s: Draft) => {
      const c = s.conversations[id];
      if (!c) return;
      c.updatedAt = now;
      delete c.contextCache;
      const entry = s.conversationIndex[id];
      if (entry) {
        entry.updatedAt = now;
        entry.messageCount = c.messages.length;
      }
    });
    writeEntry(id);
    void removeMessages(id, removedIds);
  };

  return {
    addMessage(id, message) {
      const conversation = get().conversations[id];
      if (!conversation) return;
      const added = structuredClone(message);
      const now = Date.now();
      const title =
        conversation.title === DEFAULT_CONV_TITLE && added.role === "user" ? (titleFrom(added) ?? conversation.title) : conversation.title;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (!c) return;
        c.messages.push(added);
        c.updatedAt = now;
        c.title = title;
        const entry = s.conversationIndex[id];
        if (entry) {
          entry.messageCount = c.messages.length;
          entry.updatedAt = now;
          entry.title = title;
        } else {
          s.conversationIndex[id] = indexEntryOf(c);
        }
      });
      appendMessage(id, added).catch(() => {});
      writeEntry(id);
      if (added.role === "user" && Array.isArray(added.content)) {
        for (const block of added.content) {
          if (block.type !== "image" || !block.filePath) continue;
          const path = block.filePath;
          callService("snapshotUserUpload", "snapshotting the attached image", (snapshot) =>
            snapshot(id, path, added.id, "image"),
          );
        }
      }
    },

    setLastMessageContent(id, content, messageId) {
      changeMessage(id, messageId, (m) => {
        m.content = content;
      });
    },

    updateToolCall(id, messageId, toolCallId, result, resultContent, isError, hideScreenshot) {
      const message = storedForm(id, messageId);
      if (!message?.toolCalls?.some((t) => t.id === toolCallId)) return;
      let noticeCard: Record<string, unknown> | undefined;
      if (result.trimStart().startsWith("{")) {
        try {
          const value: unknown = JSON.parse(result);
          if (isRecord(value) && isRecord(value.notice_card)) noticeCard = value.notice_card;
        } catch {
          // a plain text result
        }
      }
      replaceMessage(id, messageId, (m) => {
        const at = m.toolCalls?.findIndex((t) => t.id === toolCallId) ?? -1;
        const current = m.toolCalls?.[at];
        if (!m.toolCalls || !current) return m;
        const call: ToolCall = { ...current };
        call.result = result;
        if (resultContent !== undefined) call.resultContent = freeze(resultContent, true);
        if (isError === true) call.isError = true;
        if (hideScreenshot !== undefined) call.hideScreenshot = hideScreenshot;
        call.isExecuting = false;
        if (noticeCard) call.noticeCard = freeze(noticeCard, true);
        return { ...m, toolCalls: freeze(m.toolCalls.with(at, Object.freeze(call))) };
      });
      const updated = storedForm(id, messageId);
      if (updated) void replaceMessageById(id, updated);
    },

    setToolCallNoticeCardAction(id, messageId, toolCallId, action) {
      const message = storedForm(id, messageId);
      if (!message?.toolCalls?.some((t) => t.id === toolCallId)) return;
      changeMessage(id, messageId, (m) => {
        const call = m.toolCalls?.find((t) => t.id === toolCallId);
        if (call) call.noticeCardAction = action;
      });
      const updated = storedForm(id, messageId);
      if (updated) void replaceMessageById(id, updated);
    },

    editMessage(id, messageId, text) {
      const now = Date.now();
      const changed = changeMessage(id, messageId, (m) => {
        if (Array.isArray(m.content)) {
          const others = m.content.filter((b) => b.type !== "text");
          m.content = others.length > 0 ? [...others, { type: "text", text }] : text;
        } else {
          m.content = text;
        }
      });
      if (!changed) return;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (c) {
          c.updatedAt = now;
          delete c.contextCache;
        }
        const entry = s.conversationIndex[id];
        if (entry) entry.updatedAt = now;
      });
      writeEntry(id);
      const edited = storedForm(id, messageId);
      if (edited) void replaceMessageById(id, edited);
    },

    deleteMessage(id, messageId) {
      if (!storedForm(id, messageId)) return;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (c) c.messages = c.messages.filter((m) => m.id !== messageId);
      });
      afterRemoval(id, [messageId]);
    },

    deleteMessagesFrom(id, messageId) {
      const conversation = get().conversations[id];
      const at = conversation ? conversation.messages.findIndex((m) => m.id === messageId) : -1;
      if (!conversation || at < 0) return;
      const removed = conversation.messages.slice(at).map((m) => m.id);
      set((s: Draft) => {
        const c = s.conversations[id];
        if (c) c.messages = c.messages.slice(0, at);
      });
      afterRemoval(id, removed);
    },

    deleteLoopMessages(id, loopId) {
      const conversation = get().conversations[id];
      if (!conversation) return;
      const removed = conversation.messages.filter((m) => m.loopId === loopId).map((m) => m.id);
      if (removed.length === 0) return;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (c) c.messages = c.messages.filter((m) => m.loopId !== loopId);
      });
      afterRemoval(id, removed);
    },

    updateMessageThinking(id, thinking, messageId, signature) {
      changeMessage(id, messageId, (m) => {
        m.thinking = thinking;
        if (signature !== undefined) m.thinkingSignature = signature;
      });
    },

    updateMessageThinkingDuration(id, seconds, messageId) {
      changeMessage(id, messageId, (m) => {
        m.thinkingDuration = seconds;
      });
    },

    updateMessageUsage(id, usage, messageId) {
      changeMessage(id, messageId, (m) => {
        m.usage = { inputTokens: usage.inputTokens, outputTokens: usage.outputTokens };
      });
    },

    appendToolCallContext(id, loopId, entry) {
      get().appendToolCallContexts(id, loopId, [entry]);
    },

    appendToolCallContexts(id, loopId, entries) {
      if (entries.length === 0) return;
      const target = get().conversations[id]?.messages.findLast((m) => m.role === "assistant" && m.loopId === loopId);
      if (!target) return;
      const added = entries.map((entry) => freeze(entry, true));
      replaceMessage(id, target.id, (m) => ({ ...m, toolCallsForContext: freeze([...(m.toolCallsForContext ?? []), ...added]) }));
    },

    setExecutionStepsSnapshot(id, loopId, steps) {
      const target = get().conversations[id]?.messages.findLast((m) => m.role === "assistant" && m.loopId === loopId);
      if (!target) return;
      changeMessage(id, target.id, (m) => {
        m.executionSteps = steps;
      });
    },
  };
};
