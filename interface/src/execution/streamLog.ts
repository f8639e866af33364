// A ring log of the model stream events of every run, for the diagnostics
// page: the last 200 events, until the interface reloads.

import type { StreamLogEntry, StreamLogEventType } from "./types";

const MAX_ENTRIES = 200;
const ERROR_PREVIEW_LENGTH = 200;
const TYPES: readonly string[] = ["text", "thinking", "tool_use", "tool_result", "usage", "done", "error"] satisfies StreamLogEventType[];

/** A stream event as the loop sees it; fields are read by type. */
export type StreamLogEvent = { type: StreamLogEventType; [field: string]: unknown };

export interface StreamLogContext {
  conversationId: string;
  loopId: string;
  turnIdx: number;
}

const entries: StreamLogEntry[] = [];

const count = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

function setTokens(entry: StreamLogEntry, usage: unknown): void {
  if (typeof usage !== "object" || usage === null) return;
  const u = usage as { inputTokens?: unknown; outputTokens?: unknown };
  const input = count(u.inputTokens);
  const output = count(u.outputTokens);
  if (input !== undefined) entry.inputTokens = input;
  if (output !== undefined) entry.outputTokens = output;
}

/** Appends an entry for a stream event; events of other types are not logged. */
export function recordStreamEvent(event: StreamLogEvent, context: StreamLogContext): void {
  if (typeof event !== "object" || event === null || !TYPES.includes(event.type)) return;
  const ctx: Partial<StreamLogContext> = typeof context === "object" && context !== null ? context : {};
  const entry: StreamLogEntry = {
    ts: Date.now(),
    convId: typeof ctx.conversationId === "string" ? ctx.conversationId.slice(0, 8) : "",
    loopId: typeof ctx.loopId === "string" ? ctx.loopId : "",
    turnIdx: count(ctx.turnIdx) ?? 0,
    type: event.type,
  };
  switch (event.type) {
    case "text":
      entry.charsAdded = typeof event.text === "string" ? event.text.length : 0;
      break;
    case "thinking":
      entry.charsAdded = typeof event.thinking === "string" ? event.thinking.length : 0;
      break;
    case "tool_use":
      if (typeof event.name === "string") entry.toolName = event.name;
      break;
    case "usage":
      setTokens(entry, event.usage);
      break;
    case "done":
      setTokens(entry, event.usage);
      if (typeof event.stopReason === "string") entry.stopReason = event.stopReason;
      break;
    case "error": {
      const error = event.error instanceof Error ? event.error.message : event.error;
      entry.errorPreview = (typeof error === "string" ? error : String(error ?? "")).slice(0, ERROR_PREVIEW_LENGTH);
      break;
    }
  }
  entries.push(entry);
  if (entries.length > MAX_ENTRIES) entries.splice(0, entries.length - MAX_ENTRIES);
}

/** A copy of the logged entries, oldest first. */
export function getStreamLog(): StreamLogEntry[] {
  return entries.map((e) => ({ ...e }));
}
