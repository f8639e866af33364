// Model calls for the browser tests and benchmarks (loaded by ./testHooks
// only in the test build when the page's address carries bench=1).

import type { ApiFormat } from "../settings/types";
import { setStreamIdleMs } from "./common";
import { createLLMAdapter } from ".";
import { retryLLMCall } from "./retry";
import type { RetrySettings } from "./retry";
import type { ChatRequestOptions, LLMStreamEvent, Message } from "./types";
import { LLMError } from "./types";

interface CallRequest {
  apiFormat?: ApiFormat;
  messages: Message[];
  options: Omit<ChatRequestOptions, "signal">;
  retry?: Partial<RetrySettings>;
  record?: "all" | "count";
}

interface CallState {
  events: (LLMStreamEvent & { at: number })[];
  counts: Record<string, number>;
  textLength: number;
  firstEventAt: number | null;
  lastEventAt: number | null;
  retries: { retry: number; code: string; delayMs: number; at: number }[];
  done: boolean;
  error: { name: string; message: string; code?: string; retryable?: boolean; retryAfterMs?: number; statusCode?: number } | null;
  startedAt: number;
  endedAt: number | null;
}

const clock = () => performance.timeOrigin + performance.now();

const calls = new Map<number, { state: CallState; controller: AbortController }>();
let nextId = 1;

function describeError(error: unknown): NonNullable<CallState["error"]> {
  if (error instanceof LLMError) {
    return {
      name: error.name,
      message: error.message,
      code: error.code,
      retryable: error.retryable,
      ...(error.retryAfterMs !== undefined ? { retryAfterMs: error.retryAfterMs } : {}),
      ...(error.statusCode !== undefined ? { statusCode: error.statusCode } : {}),
    };
  }
  if (error instanceof Error) return { name: error.name, message: error.message };
  return { name: typeof error, message: String(error) };
}

function start(call: CallRequest): number {
  const id = nextId++;
  const controller = new AbortController();
  const state: CallState = {
    events: [],
    counts: {},
    textLength: 0,
    firstEventAt: null,
    lastEventAt: null,
    retries: [],
    done: false,
    error: null,
    startedAt: clock(),
    endedAt: null,
  };
  calls.set(id, { state, controller });
  const keepAll = call.record !== "count";
  const options: ChatRequestOptions = { ...call.options, signal: controller.signal };
  const once = () =>
    createLLMAdapter(call.apiFormat).chat(call.messages, options, (event) => {
      const at = clock();
      state.firstEventAt ??= at;
      state.lastEventAt = at;
      state.counts[event.type] = (state.counts[event.type] ?? 0) + 1;
      if (event.type === "text") state.textLength += event.text.length;
      if (keepAll) state.events.push({ ...event, at });
    });
  const run = call.retry
    ? retryLLMCall(once, call.retry, controller.signal, (retry, error, delayMs) =>
        state.retries.push({ retry, code: error.code, delayMs, at: clock() }),
      )
    : once();
  run.then(
    () => {
      state.done = true;
      state.endedAt = clock();
    },
    (error: unknown) => {
      state.error = describeError(error);
      state.endedAt = clock();
    },
  );
  return id;
}

export const llm = {
  start,
  state: (id: number): CallState | null => calls.get(id)?.state ?? null,
  abort: (id: number): void => calls.get(id)?.controller.abort(),
  forget: (id: number): void => void calls.delete(id),
  setStreamIdleMs: (ms?: number): void => setStreamIdleMs(ms),
};
