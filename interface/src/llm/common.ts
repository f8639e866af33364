// What both model adapters share: the classification of HTTP answers, the
// conversion of stored messages into a neutral form, the idle timer of a
// streamed answer, request addresses, and the redaction of secrets from
// error texts.

import { SERVICE_ADDRESSES } from "../settings/providers";
import type { ApiFormat } from "../settings/types";
import { LLMError } from "./types";
import type { ContentBlock, Message, NeutralEntry, NeutralToolCall, NeutralUserPart } from "./types";

// ------------------------------------------------------------ HTTP answers

const CONTEXT_TOO_LONG =
  /prompt.is.too.long|token.*exceed|too.many.tokens|max.tokens.exceeded|context.window|context.length/i;
const RETRY_AFTER = /retry.after[:\s]*(\d+)/i;

/** The error of a non-success answer, by its status (absent: no status) and text. */
export function classifyHttpError(status: number | undefined, text: string): LLMError {
  const statusCode = status;
  switch (status) {
    case 429: {
      const match = RETRY_AFTER.exec(text);
      return new LLMError(text, "rate_limit", {
        retryable: true,
        statusCode,
        ...(match ? { retryAfterMs: Number(match[1]) * 1000 } : {}),
      });
    }
    case 529:
    case 503:
      return new LLMError(text, "overloaded", { retryable: true, retryAfterMs: 5000, statusCode });
    case 500:
    case 502:
      return new LLMError(text, "server_error", { retryable: true, retryAfterMs: 2000, statusCode });
    case 401:
    case 403:
      return new LLMError(text, "authentication", { statusCode });
    case 404:
      return new LLMError(text, "not_found", { statusCode });
    case 400:
      return new LLMError(text, CONTEXT_TOO_LONG.test(text) ? "context_too_long" : "invalid_request", {
        statusCode,
      });
    default:
      return new LLMError(text, "unknown", status === undefined ? {} : { statusCode });
  }
}

// ------------------------------------------------------------ secrets

const REDACTED = "[redacted]";
const BEARER = /\b(bearer)\s+[A-Za-z0-9._~+/=-]+/gi;

/**
 * A text with the key of the call and any bearer credential blanked out;
 * services and transports sometimes echo what they were sent.
 */
export function redactSecrets(text: string, apiKey?: string): string {
  let out = text;
  const key = apiKey?.trim() ?? "";
  if (key.length >= 4) out = out.split(key).join(REDACTED);
  return out.replace(BEARER, `$1 ${REDACTED}`);
}

// ------------------------------------------------------------ tool input

export function parseErrorInput(raw: string): { _parse_error: string } {
  return { _parse_error: `Failed to parse tool input: ${raw.slice(0, 200)}` };
}

// ------------------------------------------------------------ idle timer

export interface IdleTimer {
  reset(): void;
  clear(): void;
}

/** Runs `onExpire` once when `periodMs` passes without a `reset`. */
export function createIdleTimer(periodMs: number, onExpire: () => void): IdleTimer {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    reset() {
      clear();
      timer = setTimeout(() => {
        timer = null;
        onExpire();
      }, periodMs);
    },
    clear,
  };
}

const DEFAULT_STREAM_IDLE_MS = 90_000;
let streamIdleMs = DEFAULT_STREAM_IDLE_MS;

/** How long a streamed answer may stay silent. */
export function getStreamIdleMs(): number {
  return streamIdleMs;
}

/** For the browser tests: a shorter silence limit (nothing or 0 restores 90 s). */
export function setStreamIdleMs(ms?: number): void {
  streamIdleMs = ms && ms > 0 ? ms : DEFAULT_STREAM_IDLE_MS;
}

/** The failure of a stream that went silent for its whole limit. */
export function streamIdleError(periodMs: number): LLMError {
  const seconds = periodMs % 1000 === 0 ? String(periodMs / 1000) : (periodMs / 1000).toFixed(1);
  return new LLMError(`Stream idle timeout: no data received for ${seconds}s`, "network_error", {
    retryable: true,
    retryAfterMs: 2000,
  });
}

/** The failure of a stream that ended before the answer was complete. */
export function streamCutError(detail?: string): LLMError {
  const text = detail ? `Stream ended before the answer was complete: ${detail}` : "Stream ended before the answer was complete";
  return new LLMError(text, "network_error", { retryable: true, retryAfterMs: 2000 });
}

// ------------------------------------------------------------ addresses

const DEFAULT_ANTHROPIC_BASE = SERVICE_ADDRESSES.anthropic;
const DEFAULT_OPENAI_BASE = SERVICE_ADDRESSES.openai;

function trimBase(base: string | undefined): string {
  return (base ?? "").trim().replace(/\/+$/, "");
}

/** An OpenAI-style base address: trimmed, the public default when empty, with "/v1" unless it ends in /v + digits. */
export function normalizeOpenAIBaseUrl(base: string | undefined): string {
  const trimmed = trimBase(base) || DEFAULT_OPENAI_BASE;
  return /\/v\d+$/.test(trimmed) ? trimmed : `${trimmed}/v1`;
}

/** The address a chat request of this format goes to. */
export function buildChatEndpointUrl(base: string | undefined, apiFormat: ApiFormat): string {
  if (apiFormat === "anthropic") return `${trimBase(base) || DEFAULT_ANTHROPIC_BASE}/v1/messages`;
  return `${normalizeOpenAIBaseUrl(base)}/chat/completions`;
}

// ------------------------------------------------------------ messages

const IMAGES_DROPPED = (n: number) =>
  `[用户上传了${n}张图片，但当前模型不支持图片理解，也无法通过 read_file 等工具间接查看图片。请直接告知用户当前模型不支持图片识别，建议切换到支持视觉的模型。]`;
const SCREENSHOT_UNSEEN =
  "\n[当前模型不支持视觉识别，无法查看截图内容。请使用其他方式获取信息，不要再尝试截图操作。]";
const INTERRUPTED = "[Tool execution was interrupted]";

function imageParts(blocks: ContentBlock[] | undefined): { mediaType: string; data: string }[] {
  const out: { mediaType: string; data: string }[] = [];
  for (const block of blocks ?? []) {
    if (block.type === "image") out.push({ mediaType: block.source.media_type, data: block.source.data });
  }
  return out;
}

function userParts(content: Message["content"], vision: boolean): NeutralUserPart[] {
  if (typeof content === "string") return content === "" ? [] : [{ type: "text", text: content }];
  const parts: NeutralUserPart[] = [];
  let dropped = 0;
  for (const block of content) {
    if (block.type === "text") parts.push({ type: "text", text: block.text });
    else if (block.type === "document") {
      parts.push({ type: "document", mediaType: block.source.media_type, data: block.source.data });
    } else if (block.type === "image") {
      if (vision) parts.push({ type: "image", mediaType: block.source.media_type, data: block.source.data });
      else dropped++;
    }
  }
  if (dropped > 0) parts.push({ type: "text", text: IMAGES_DROPPED(dropped) });
  return parts;
}

function assistantText(content: Message["content"]): string {
  if (typeof content === "string") return content;
  const first = content.find((block) => block.type === "text");
  return first?.type === "text" ? first.text : "";
}

interface StoredCall {
  name: string;
  input: unknown;
  result?: string | null;
  resultContent?: ContentBlock[];
  isError?: boolean;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The calls a stored assistant message hands the model: the context records when there are any. */
export function contextCallsOf(message: Message): StoredCall[] {
  if (message.toolCallsForContext && message.toolCallsForContext.length > 0) return message.toolCallsForContext;
  return message.toolCalls ?? [];
}

/**
 * Stored messages as the neutral entries both adapters translate further.
 * Tool-call ids are made afresh for every request (the same id in a call and
 * its result), so stored ids of other services never reach a service.
 */
export function normalizeMessages(messages: Message[], supportsVision?: boolean): NeutralEntry[] {
  const vision = supportsVision !== false;
  const stamp = Date.now().toString(36);
  const entries: NeutralEntry[] = [];
  messages.forEach((message, m) => {
    if (message.role === "system") return;
    if (message.role === "user") {
      const content = userParts(message.content, vision);
      if (content.length > 0) entries.push({ kind: "user", content });
      return;
    }
    const toolCalls: NeutralToolCall[] = contextCallsOf(message).map((call, c) => {
      const stored = call.result;
      const hasResult = stored !== undefined && stored !== null;
      const images = imageParts(call.resultContent);
      let result = hasResult ? stored : INTERRUPTED;
      if (!vision && images.length > 0 && hasResult) result += SCREENSHOT_UNSEEN;
      return {
        id: `toolu_${m}_${c}_${stamp}`,
        name: call.name,
        input: isPlainObject(call.input) ? call.input : {},
        result,
        resultImages: vision ? images : [],
        isError: hasResult ? call.isError === true : true,
      };
    });
    entries.push({
      kind: "assistant",
      text: assistantText(message.content),
      ...(message.thinking !== undefined ? { thinking: message.thinking } : {}),
      ...(message.thinkingSignature ? { thinkingSignature: message.thinkingSignature } : {}),
      toolCalls,
    });
  });
  return entries;
}
