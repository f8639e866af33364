/**
 * Input that arrives for a conversation while its agent run is active: text
 * the user types meanwhile and results of background agents. It waits here,
 * per conversation and in arrival order, until the running loop takes it at
 * its next turn start. Memory only; a reload forgets it.
 */

import type { ContentBlock } from "../chat/store/types";
import { useChatStore } from "../chat/store/chatStore";
import { getAgentRunOfConversation } from "../permissions/agentRuns";
import { shortId } from "../base/utils";

export interface QueuedInput {
  /** "qi-", the time in base 36, "-" and four base-36 characters. */
  id: string;
  /** Trimmed. */
  text: string;
  /** Milliseconds since 1970, when it was queued. */
  timestamp: number;
  /** Injected by the system (a background agent's result) rather than typed by the user. */
  isSystem?: boolean;
}

const queues = new Map<string, QueuedInput[]>();

function randomBase36(length: number): string {
  let text = "";
  for (let i = 0; i < length; i++) text += Math.floor(Math.random() * 36).toString(36);
  return text;
}

/** Appends the trimmed text to the conversation's queue; a blank text is ignored. */
export function queueUserInput(conversationId: string, text: string, isSystem?: boolean): void {
  if (typeof conversationId !== "string" || typeof text !== "string") return;
  const trimmed = text.trim();
  if (trimmed === "") return;
  const now = Date.now();
  const entry: QueuedInput = { id: `qi-${now.toString(36)}-${randomBase36(4)}`, text: trimmed, timestamp: now };
  if (isSystem === true) entry.isSystem = true;
  const queue = queues.get(conversationId);
  if (queue) queue.push(entry);
  else queues.set(conversationId, [entry]);
}

/** Takes the conversation's queued inputs in arrival order and empties its queue. */
export function drainQueuedInputs(conversationId: string): QueuedInput[] {
  const queue = queues.get(conversationId);
  queues.delete(conversationId);
  return queue ?? [];
}

export function hasQueuedInput(conversationId: string): boolean {
  return (queues.get(conversationId)?.length ?? 0) > 0;
}

export function clearQueuedInputs(conversationId: string): void {
  queues.delete(conversationId);
}

/**
 * What the composer does with text typed while its conversation runs: the
 * text is queued for the loop and shown at once as a user message of that
 * conversation's own run (not of whichever run started first), so that it
 * is already in the history when the loop takes the queue.
 */
export function queueComposerInput(conversationId: string, text: string, content?: ContentBlock[]): void {
  if (typeof conversationId !== "string" || typeof text !== "string") return;
  const trimmed = text.trim();
  if (trimmed === "") return;
  queueUserInput(conversationId, trimmed);
  const run = getAgentRunOfConversation(conversationId);
  useChatStore.getState().addMessage(conversationId, {
    id: shortId(),
    role: "user",
    // The message shows what was sent with the text (its images), the queue carries the text.
    content: content ?? trimmed,
    timestamp: Date.now(),
    ...(run ? { loopId: run.loopId } : {}),
  });
}
