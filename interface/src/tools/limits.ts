// Cutting tool results to size: per-tool limits that tighten as the context
// fills, and the trimming of old results in the model's context.

import type { Message, ToolCallContextEntry } from "../chat/store/types";

interface ResultLimits {
  head: number;
  tail: number;
  max: number;
}

export const TOOL_RESULT_LIMITS: Readonly<Record<string, ResultLimits>> = {
  read_file: { head: 150, tail: 20, max: 15_000 },
  list_directory: { head: 100, tail: 0, max: 8_000 },
  run_command: { head: 150, tail: 30, max: 15_000 },
  search_files: { head: 50, tail: 0, max: 8_000 },
  find_files: { head: 100, tail: 0, max: 8_000 },
  web_search: { head: 0, tail: 0, max: 8_000 },
};

export const DEFAULT_RESULT_LIMITS: ResultLimits = { head: 0, tail: 0, max: 3_500 };

/** The factor on the limits by context use in percent. */
export function contextScale(percent?: number | null): number {
  if (percent === undefined || percent === null || !Number.isFinite(percent) || percent < 50) return 1;
  if (percent < 70) return 0.7;
  if (percent < 85) return 0.4;
  return 0.25;
}

export function resultLimits(name: string, percent?: number | null): ResultLimits {
  const base = (Object.hasOwn(TOOL_RESULT_LIMITS, name) && TOOL_RESULT_LIMITS[name]) || DEFAULT_RESULT_LIMITS;
  const scale = contextScale(percent);
  if (scale >= 1) return base;
  return {
    head: Math.max(20, Math.floor(base.head * scale)),
    tail: Math.max(5, Math.floor(base.tail * scale)),
    max: Math.max(1500, Math.floor(base.max * scale)),
  };
}

function cutCharacters(text: string, max: number): string {
  const tailLength = Math.min(500, Math.floor(max * 0.15));
  const headLength = max - tailLength - 50;
  const omitted = text.length - headLength - tailLength;
  return `${text.slice(0, headLength)}\n\n[... ${omitted} characters omitted ...]\n\n${text.slice(text.length - tailLength)}`;
}

export function truncateToolResult(name: string, text: string, contextUsagePercent?: number | null): string {
  if (text === "") return text;
  const { head, tail, max } = resultLimits(name, contextUsagePercent);
  if (text.length <= max) return text;
  if (head > 0) {
    const lines = text.split("\n");
    if (lines.length > head + tail + 1) {
      const omitted = lines.length - head - tail;
      const kept = [...lines.slice(0, head), "", `[... ${omitted} lines omitted ...]`, ""];
      if (tail > 0) kept.push(...lines.slice(lines.length - tail));
      const cut = kept.join("\n");
      return cut.length > max ? cutCharacters(cut, max) : cut;
    }
  }
  return cutCharacters(text, max);
}

export const OLD_RESULT_THRESHOLD = 6_000;
const OLD_RESULT_HEAD = 1_500;
const OLD_RESULT_TAIL = 500;
const RECENT_MESSAGES_KEPT = 4;

export const OLD_RESULT_EXEMPT_TOOLS: ReadonlySet<string> = new Set([
  "report_plan",
  "recall",
  "get_system_info",
  "clipboard_read",
  "system_notify",
  "update_memory",
  "todo_write",
  "computer",
]);

interface ToolRecord {
  name: string;
  input?: unknown;
  result?: unknown;
  resultContent?: ToolCallContextEntry["resultContent"];
  isError?: boolean;
}

const isLong = (r: ToolRecord) =>
  !OLD_RESULT_EXEMPT_TOOLS.has(r.name) && typeof r.result === "string" && r.result.length > OLD_RESULT_THRESHOLD;

function trimmed(result: string): string {
  const n = result.length - (OLD_RESULT_HEAD + OLD_RESULT_TAIL);
  return (
    `${result.slice(0, OLD_RESULT_HEAD)}\n\n` +
    `[... ${n} characters truncated for context management. Call the tool again if you need the full content ...]\n\n` +
    result.slice(result.length - OLD_RESULT_TAIL)
  );
}

function contextRecord(r: ToolRecord): ToolCallContextEntry {
  const result = typeof r.result === "string" ? r.result : "";
  const entry: ToolCallContextEntry = { name: r.name, input: r.input ?? {}, result: isLong(r) ? trimmed(result) : result };
  if (r.resultContent) entry.resultContent = r.resultContent;
  if (r.isError === true) entry.isError = true;
  return entry;
}

/**
 * Long results of all but the last four messages are cut to their first
 * 1,500 and last 500 characters in new context records; the messages passed
 * in are left as they are.
 */
export function truncateOldToolResults(messages: Message[]): Message[] {
  const keepFrom = Math.max(0, messages.length - RECENT_MESSAGES_KEPT);
  return messages.map((message, i) => (i >= keepFrom || message.role !== "assistant" ? message : cutFormOf(message)));
}

// A stored message never changes (it is frozen and replaced), so its old
// form is worked out once: the message itself, or a cut copy kept as stable.
const oldForms = new WeakMap<Message, Message>();

function cutFormOf(message: Message): Message {
  const known = oldForms.get(message);
  if (known) return known;
  const records: ToolRecord[] | undefined =
    message.toolCallsForContext && message.toolCallsForContext.length > 0 ? message.toolCallsForContext : message.toolCalls;
  const settled = Object.isFrozen(message) && (records === undefined || (Object.isFrozen(records) && records.every((r) => Object.isFrozen(r))));
  if (records?.some(isLong) !== true) {
    if (settled) oldForms.set(message, message);
    return message;
  }
  const copy: Message = { ...message, toolCallsForContext: records.map(contextRecord) };
  if (!settled) return copy;
  for (const entry of copy.toolCallsForContext ?? []) Object.freeze(entry);
  Object.freeze(copy.toolCallsForContext);
  oldForms.set(message, Object.freeze(copy));
  return copy;
}
