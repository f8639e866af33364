/** Small helpers every section of the agent loop reaches for: the store, messages, quiet side steps, notices. */

import type { Message } from "../../chat/store/types";
import { flushTokenBuffer, useChatStore } from "../../chat/store/chatStore";
import { replaceMessageById } from "../../chat/store/conversationStorage";
import { createLogger } from "../../platform/logger";

import { agentService, callAgentService } from "../../services/agentServices";
import * as T from "../loopTexts";

export const log = createLogger("agentLoop");

export const chat = () => useChatStore.getState();
export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Resolves once the page has painted a frame since the call (the task after
 * the next animation frame), so that long work started then does not hold
 * back what the store shows now. A hidden page paints nothing and resolves at
 * once; a frame that does not come within `boundMs` is not waited for.
 */
export function afterPaint(boundMs = 50): Promise<void> {
  if (typeof requestAnimationFrame !== "function" || typeof document === "undefined" || document.visibilityState === "hidden") {
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const bound = setTimeout(resolve, boundMs);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(bound);
        resolve();
      }, 0),
    );
  });
}

/** Runs one clean-up or side step; its failure is logged and goes no further. */
export function quietly(what: string, step: () => unknown): void {
  try {
    const result = step();
    if (result instanceof Promise) result.catch((error: unknown) => log.warn(`${what} failed`, error));
  } catch (error) {
    log.warn(`${what} failed`, error);
  }
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export function isAbortError(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

export function conversationOf(conversationId: string) {
  return chat().conversations[conversationId];
}

export function messageById(conversationId: string, messageId: string): Message | undefined {
  // The run's messages are at the end.
  return conversationOf(conversationId)?.messages.findLast((m) => m.id === messageId);
}

/** Writes the message's current form to its stored line; failures ignored. */
export function rewriteMessage(conversationId: string, messageId: string): void {
  const message = messageById(conversationId, messageId);
  if (message) void replaceMessageById(conversationId, message).catch(() => {});
}

/** Appends text to a message after what it already shows. */
export function appendText(conversationId: string, messageId: string, text: string): void {
  flushTokenBuffer(conversationId, messageId);
  const message = messageById(conversationId, messageId);
  const current = typeof message?.content === "string" ? message.content : "";
  chat().setLastMessageContent(conversationId, current + text, messageId);
}

function titleOf(conversationId: string): string {
  const title = chat().conversationIndex[conversationId]?.title ?? conversationOf(conversationId)?.title;
  return typeof title === "string" && title !== "" ? title : T.UNTITLED_TASK;
}

export function notify(kind: "completed" | "error", conversationId: string): void {
  const title = titleOf(conversationId);
  if (kind === "completed") callAgentService("notifyTaskCompleted", "the completion notice", (f) => f(title, conversationId));
  else callAgentService("notifyTaskError", "the error notice", (f) => f(title, conversationId));
}

export function workspacePath(): string | null {
  const get = agentService("getWorkspacePath", "the current workspace");
  try {
    const path = get?.();
    return typeof path === "string" && path !== "" ? path : null;
  } catch (error) {
    log.warn("reading the current workspace failed", error);
    return null;
  }
}
