// Running one model call in a test and keeping what it produced.

import type { ChatRequestOptions, LLMAdapter, LLMStreamEvent, Message } from "../types";

export interface CallOutcome {
  events: LLMStreamEvent[];
  error: unknown;
  /** The joined text events. */
  text: string;
  thinking: string;
  toolUses: Extract<LLMStreamEvent, { type: "tool_use" }>[];
  done: Extract<LLMStreamEvent, { type: "done" }> | undefined;
}

export async function runCall(
  adapter: LLMAdapter,
  messages: Message[],
  options: ChatRequestOptions,
  onEvent?: (event: LLMStreamEvent, events: LLMStreamEvent[]) => void,
): Promise<CallOutcome> {
  const events: LLMStreamEvent[] = [];
  let error: unknown = null;
  try {
    await adapter.chat(messages, options, (event) => {
      events.push(event);
      onEvent?.(event, events);
    });
  } catch (failure) {
    error = failure;
  }
  return {
    events,
    error,
    text: events.map((e) => (e.type === "text" ? e.text : "")).join(""),
    thinking: events.map((e) => (e.type === "thinking" ? e.thinking : "")).join(""),
    toolUses: events.filter((e): e is Extract<LLMStreamEvent, { type: "tool_use" }> => e.type === "tool_use"),
    done: events.find((e): e is Extract<LLMStreamEvent, { type: "done" }> => e.type === "done"),
  };
}

let seq = 0;

export function user(content: Message["content"], extra: Partial<Message> = {}): Message {
  seq++;
  return { id: `u${seq}`, role: "user", content, timestamp: Date.now(), ...extra };
}

export function assistant(content: Message["content"], extra: Partial<Message> = {}): Message {
  seq++;
  return { id: `a${seq}`, role: "assistant", content, timestamp: Date.now(), ...extra };
}
