// The adapter for services that speak OpenAI-style chat completions: OpenAI,
// the hosted services that copy its interface, and local model servers. It
// posts one request through the host's native fetch, reads the server-sent
// events itself, assembles tool calls from their deltas, and understands the
// text protocol of models that write <think>...</think> and
// <tool_call>...</tool_call> into their answer.

import { createLogger } from "../platform/logger";
import { getNativeFetch } from "../platform/nativeFetch";
import {
  classifyHttpError,
  createIdleTimer,
  getStreamIdleMs,
  normalizeMessages,
  normalizeOpenAIBaseUrl,
  parseErrorInput,
  redactSecrets,
  streamCutError,
  streamIdleError,
} from "./common";
import { LLMError } from "./types";
import type { ChatRequestOptions, LLMAdapter, LLMEventHandler, Message, StopReason, TokenUsage } from "./types";

const log = createLogger("openai-compatible");

type Json = Record<string, unknown>;

const CONNECT_TIMEOUT_MS = 60_000;
/** A whole answer (no streaming) may take this long: the model writes all of it first. */
const WHOLE_ANSWER_TIMEOUT_MS = 600_000;
/** One line of the event stream may not grow past this. */
const MAX_LINE_CHARS = 8 * 1024 * 1024;
/** Bodies read whole (error texts, whole answers) are cut here. */
const MAX_ERROR_BODY_BYTES = 64 * 1024;
const MAX_ANSWER_BODY_BYTES = 32 * 1024 * 1024;

const LOCAL_ENDPOINT = /localhost:\d{4,5}|127\.0\.0\.1:\d{4,5}|ollama/i;

const SCREENSHOT_NOTE =
  '[SCREENSHOT] Tool results produced these screenshot(s). You MUST describe what you actually see in the image before deciding next action. If you cannot see the image, say "I cannot see the screenshot" — do NOT guess or fabricate what is on screen.';

// ------------------------------------------------------------ call ids

let idCounter = 0;

function generatedId(prefix: "ollama" | "text-tc"): string {
  idCounter += 1;
  let random = "";
  for (let i = 0; i < 4; i++) random += Math.floor(Math.random() * 36).toString(36);
  return `${prefix}-${Date.now().toString(36)}-${idCounter.toString(36)}-${random}`;
}

// ------------------------------------------------------------ the request

function dataUrl(mediaType: string, data: string): string {
  return `data:${mediaType};base64,${data}`;
}

/** Stored messages (and the system prompt) as the chat-completion message list. */
export function toOpenAIMessages(messages: Message[], options: ChatRequestOptions): Json[] {
  const out: Json[] = [];
  if (options.systemPrompt) out.push({ role: "system", content: options.systemPrompt });
  for (const entry of normalizeMessages(messages, options.supportsVision !== false)) {
    if (entry.kind === "user") {
      const hasImage = entry.content.some((part) => part.type === "image");
      if (!hasImage) {
        const text = entry.content.map((part) => (part.type === "text" ? part.text : "")).join("");
        out.push({ role: "user", content: text });
        continue;
      }
      const parts: Json[] = [];
      for (const part of entry.content) {
        if (part.type === "text") parts.push({ type: "text", text: part.text });
        else if (part.type === "image") parts.push({ type: "image_url", image_url: { url: dataUrl(part.mediaType, part.data) } });
      }
      if (!parts.some((part) => part.type === "text")) parts.unshift({ type: "text", text: " " });
      out.push({ role: "user", content: parts });
      continue;
    }
    if (entry.toolCalls.length === 0) {
      out.push({
        role: "assistant",
        content: entry.text,
        ...(entry.thinking ? { reasoning_content: entry.thinking } : {}),
      });
      continue;
    }
    out.push({
      role: "assistant",
      content: entry.text === "" ? null : entry.text,
      tool_calls: entry.toolCalls.map((call) => ({
        id: call.id,
        type: "function",
        function: { name: call.name, arguments: JSON.stringify(call.input) },
      })),
      reasoning_content: entry.thinking ?? "",
    });
    for (const call of entry.toolCalls) out.push({ role: "tool", tool_call_id: call.id, content: call.result });
    const images = entry.toolCalls.flatMap((call) => call.resultImages);
    if (images.length > 0) {
      out.push({
        role: "user",
        content: [
          { type: "text", text: SCREENSHOT_NOTE },
          ...images.map((image) => ({ type: "image_url", image_url: { url: dataUrl(image.mediaType, image.data) } })),
        ],
      });
    }
  }
  return out;
}

export function isLocalEndpoint(normalizedBase: string): boolean {
  return LOCAL_ENDPOINT.test(normalizedBase);
}

/** The request address and body of one chat-completion call. */
export function buildOpenAIRequest(messages: Message[], options: ChatRequestOptions): { url: string; body: Json } {
  const base = normalizeOpenAIBaseUrl(options.baseUrl);
  const tools: Json[] = (options.tools ?? []).map((tool) => ({
    type: "function",
    function: { name: tool.name, description: tool.description, parameters: tool.inputSchema },
  }));
  const search = options.builtinWebSearch;
  if (search?.type === "tool") tools.push({ ...search.toolSpec });
  const stream = !(isLocalEndpoint(base) && tools.length > 0);
  const body: Json = {
    model: options.model,
    messages: toOpenAIMessages(messages, options),
    max_tokens: options.maxTokens ?? 4096,
    stream,
  };
  if (stream) body.stream_options = { include_usage: true };
  if (tools.length > 0) body.tools = tools;
  if (search?.type === "parameter") body[search.paramName] = search.paramValue;
  return { url: `${base}/chat/completions`, body };
}

// ------------------------------------------------------------ tool input

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function parseArguments(args: string, source: string, tool: string): Record<string, unknown> {
  if (args.trim() === "") return {};
  try {
    const parsed: unknown = JSON.parse(args);
    return isPlainObject(parsed) ? parsed : {};
  } catch {
    log.error("tool args JSON parse failed", {
      source,
      tool,
      argsLength: args.length,
      argsPreview: args.slice(0, 500),
    });
    return parseErrorInput(args);
  }
}

function argumentsParse(args: string): boolean {
  if (args.trim() === "") return true;
  try {
    JSON.parse(args);
    return true;
  } catch {
    return false;
  }
}

/** The input of a call written as a JSON body: `arguments`, else `parameters`, else {}. */
function textCallInput(body: Json): Record<string, unknown> {
  let value = body.arguments ?? body.parameters;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      value = {};
    }
  }
  return isPlainObject(value) ? value : {};
}

interface TextCall {
  id: string;
  name: string;
  input: Record<string, unknown>;
}

function parseTextCall(bodyText: string): TextCall | null {
  try {
    const body: unknown = JSON.parse(bodyText);
    if (!isPlainObject(body)) return null;
    return { id: generatedId("text-tc"), name: typeof body.name === "string" ? body.name : "", input: textCallInput(body) };
  } catch {
    return null;
  }
}

// ------------------------------------------------------------ text protocol

const THINK_OPEN = "<think>";
const THINK_CLOSE = "</think>";
const CALL_OPEN = "<tool_call>";
const CALL_CLOSE = "</tool_call>";

/** The length of the longest end of `text` that begins `tag` (shorter than the tag). */
function heldBack(text: string, tag: string): number {
  for (let n = Math.min(tag.length - 1, text.length); n > 0; n--) {
    if (tag.startsWith(text.slice(text.length - n))) return n;
  }
  return 0;
}

class TextProtocolParser {
  private pending = "";
  private mode: "text" | "thinking" | "call" = "text";
  readonly calls: TextCall[] = [];

  constructor(private readonly emit: LLMEventHandler) {}

  push(piece: string): void {
    this.pending += piece;
    for (;;) {
      if (this.mode === "thinking") {
        const end = this.pending.indexOf(THINK_CLOSE);
        if (end >= 0) {
          this.thinking(this.pending.slice(0, end));
          this.pending = this.pending.slice(end + THINK_CLOSE.length);
          this.mode = "text";
          continue;
        }
        const keep = heldBack(this.pending, THINK_CLOSE);
        this.thinking(this.pending.slice(0, this.pending.length - keep));
        this.pending = this.pending.slice(this.pending.length - keep);
        return;
      }
      if (this.mode === "call") {
        const end = this.pending.indexOf(CALL_CLOSE);
        if (end < 0) return;
        const body = this.pending.slice(0, end).trim();
        this.pending = this.pending.slice(end + CALL_CLOSE.length);
        this.mode = "text";
        const call = parseTextCall(body);
        if (call) this.calls.push(call);
        else this.text(`${CALL_OPEN}${body}${CALL_CLOSE}`);
        continue;
      }
      const think = this.pending.indexOf(THINK_OPEN);
      const call = this.pending.indexOf(CALL_OPEN);
      if (think >= 0 || call >= 0) {
        const isThink = think >= 0 && (call < 0 || think < call);
        const at = isThink ? think : call;
        this.text(this.pending.slice(0, at));
        this.pending = this.pending.slice(at + (isThink ? THINK_OPEN : CALL_OPEN).length);
        this.mode = isThink ? "thinking" : "call";
        continue;
      }
      const keep = Math.max(heldBack(this.pending, THINK_OPEN), heldBack(this.pending, CALL_OPEN));
      this.text(this.pending.slice(0, this.pending.length - keep));
      this.pending = this.pending.slice(this.pending.length - keep);
      return;
    }
  }

  flush(): void {
    const rest = this.pending;
    this.pending = "";
    if (rest === "" && this.mode !== "call") return;
    if (this.mode === "thinking") this.thinking(rest);
    else if (this.mode === "call") this.text(`${CALL_OPEN}${rest}`);
    else this.text(rest);
    this.mode = "text";
  }

  private text(text: string): void {
    if (text !== "") this.emit({ type: "text", text });
  }

  private thinking(text: string): void {
    if (text !== "") this.emit({ type: "thinking", thinking: text });
  }
}

// ------------------------------------------------------------ helpers

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

/** At most `limit` bytes of a body as text; the rest is not read. */
async function readText(response: Response, limit: number): Promise<{ text: string; cut: boolean }> {
  const reader = response.body?.getReader();
  if (!reader) return { text: "", cut: false };
  const decoder = new TextDecoder();
  let text = "";
  let bytes = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      bytes += value.byteLength;
      if (bytes > limit) {
        text += decoder.decode(value.subarray(0, value.byteLength - (bytes - limit)), { stream: true });
        void reader.cancel().catch(() => {});
        return { text: text + decoder.decode(), cut: true };
      }
      text += decoder.decode(value, { stream: true });
    }
  } finally {
    reader.releaseLock();
  }
  return { text: text + decoder.decode(), cut: false };
}

/**
 * Usage reports of one answer: a report replaces only the counts it carries,
 * so a late or partial report never zeroes earlier counts.
 */
function mergeUsage(earlier: TokenUsage | null, raw: Json): TokenUsage {
  const prompt = typeof raw.prompt_tokens === "number" ? raw.prompt_tokens : undefined;
  const completion = typeof raw.completion_tokens === "number" ? raw.completion_tokens : undefined;
  return {
    inputTokens: prompt ?? earlier?.inputTokens ?? 0,
    outputTokens: completion ?? earlier?.outputTokens ?? 0,
  };
}

interface AssembledCall {
  id: string;
  name: string;
  args: string;
}

// ------------------------------------------------------------ the adapter

export class OpenAICompatibleAdapter implements LLMAdapter {
  async chat(messages: Message[], options: ChatRequestOptions, onEvent: LLMEventHandler): Promise<void> {
    const { url, body } = buildOpenAIRequest(messages, options);
    const streaming = body.stream === true;
    const callerSignal = options.signal;
    const controller = new AbortController();
    const onCallerAbort = () => controller.abort(callerSignal?.reason);
    if (callerSignal?.aborted) onCallerAbort();
    callerSignal?.addEventListener("abort", onCallerAbort, { once: true });

    // Streaming: the answer's headers come at once, so a long wait for them
    // means the service is not answering. A whole answer only comes when the
    // model has written all of it, so it gets a limit of its own.
    const limitMs = streaming ? CONNECT_TIMEOUT_MS : WHOLE_ANSWER_TIMEOUT_MS;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort("connect-timeout");
    }, limitMs);
    const timeoutError = () =>
      streaming
        ? new LLMError(
            `LLM connect timeout: provider did not respond within ${CONNECT_TIMEOUT_MS / 1000}s. Check provider availability or switch model.`,
            "network_error",
            { retryable: true },
          )
        : new LLMError(
            `LLM response timeout: provider sent no complete answer within ${WHOLE_ANSWER_TIMEOUT_MS / 1000}s. Check provider availability or switch model.`,
            "network_error",
            { retryable: true },
          );

    const release = () => {
      clearTimeout(timer);
      callerSignal?.removeEventListener("abort", onCallerAbort);
    };

    let response: Response;
    try {
      const fetchFn = await getNativeFetch();
      response = await fetchFn(url, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${options.apiKey}` },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
    } catch (error) {
      release();
      if (callerSignal?.aborted) throw error;
      if (timedOut) throw timeoutError();
      // The service was not reachable.
      throw new LLMError(redactSecrets(errorText(error), options.apiKey), "network_error", { retryable: true });
    }
    if (streaming) clearTimeout(timer);

    try {
      if (!response.ok) {
        let text: string;
        try {
          text = (await readText(response, MAX_ERROR_BODY_BYTES)).text;
        } catch (error) {
          text = errorText(error);
        }
        throw classifyHttpError(response.status, redactSecrets(text, options.apiKey));
      }
      if (!streaming) return await readWholeAnswer(response, options, onEvent, () => timedOut, timeoutError);
      return await readEventStream(response, options, controller, onEvent);
    } finally {
      release();
    }
  }
}

async function readWholeAnswer(
  response: Response,
  options: ChatRequestOptions,
  onEvent: LLMEventHandler,
  timedOut: () => boolean,
  timeoutError: () => LLMError,
): Promise<void> {
  let text: string;
  let cut: boolean;
  try {
    ({ text, cut } = await readText(response, MAX_ANSWER_BODY_BYTES));
  } catch (error) {
    if (options.signal?.aborted) return onEvent({ type: "done", stopReason: "cancelled" });
    if (timedOut()) throw timeoutError();
    throw new LLMError(redactSecrets(errorText(error), options.apiKey), "network_error", { retryable: true });
  }
  if (cut) throw new LLMError(`The model's answer exceeds ${MAX_ANSWER_BODY_BYTES} bytes`, "unknown", { statusCode: response.status });
  let answer: unknown;
  try {
    answer = JSON.parse(text);
  } catch {
    throw new LLMError(`The model's answer is not JSON: ${redactSecrets(text.slice(0, 200), options.apiKey)}`, "unknown", {
      statusCode: response.status,
    });
  }
  const choices = isPlainObject(answer) && Array.isArray(answer.choices) ? answer.choices : null;
  const first: unknown = choices?.[0];
  if (!isPlainObject(answer) || !isPlainObject(first) || !isPlainObject(first.message)) {
    const error = isPlainObject(answer) && isPlainObject(answer.error) ? answer.error.message : undefined;
    const detail = typeof error === "string" ? error : redactSecrets(text.slice(0, 200), options.apiKey);
    throw new LLMError(`The model's answer has no message: ${redactSecrets(detail, options.apiKey)}`, "unknown", {
      statusCode: response.status,
    });
  }
  const message = first.message;
  const content = typeof message.content === "string" ? message.content : null;
  if (content !== null) onEvent({ type: "text", text: content });
  if (isPlainObject(answer.usage)) onEvent({ type: "usage", usage: mergeUsage(null, answer.usage) });

  if (Array.isArray(message.tool_calls) && message.tool_calls.length > 0) {
    for (const raw of message.tool_calls) {
      const call = isPlainObject(raw) ? raw : {};
      const fn = isPlainObject(call.function) ? call.function : {};
      let input: Record<string, unknown> = {};
      if (isPlainObject(fn.arguments)) input = fn.arguments;
      else if (typeof fn.arguments === "string") {
        try {
          const parsed: unknown = JSON.parse(fn.arguments);
          input = isPlainObject(parsed) ? parsed : {};
        } catch {
          input = {};
        }
      }
      onEvent({
        type: "tool_use",
        id: typeof call.id === "string" && call.id !== "" ? call.id : generatedId("ollama"),
        name: typeof fn.name === "string" ? fn.name : "",
        input,
      });
    }
    onEvent({ type: "done", stopReason: "tool_use" });
    return;
  }

  let found = 0;
  for (const match of (content ?? "").matchAll(/<tool_call>\s*(\{[\s\S]*?\})\s*<\/tool_call>/g)) {
    found++;
    const call = parseTextCall(match[1] ?? "");
    if (call) onEvent({ type: "tool_use", ...call });
  }
  onEvent({ type: "done", stopReason: found > 0 ? "tool_use" : "end_turn" });
}

type Wake = "idle" | "abort";

async function readEventStream(
  response: Response,
  options: ChatRequestOptions,
  controller: AbortController,
  onEvent: LLMEventHandler,
): Promise<void> {
  const signal = options.signal;
  const reader = response.body?.getReader();
  if (!reader) throw new Error("No response body");

  const idleMs = getStreamIdleMs();
  let wakeUp: (why: Wake) => void = () => {};
  const woken = new Promise<Wake>((resolve) => (wakeUp = resolve));
  const idle = createIdleTimer(idleMs, () => wakeUp("idle"));
  const onAbort = () => wakeUp("abort");
  signal?.addEventListener("abort", onAbort, { once: true });

  const decoder = new TextDecoder();
  const parser = new TextProtocolParser(onEvent);
  const calls = new Map<number, AssembledCall>();
  let buffer = "";
  let finished = false;
  let usage: TokenUsage | null = null;
  let streamError: string | null = null;

  const emitAssembled = (source: string): number => {
    let n = 0;
    for (const call of calls.values()) {
      onEvent({ type: "tool_use", id: call.id, name: call.name, input: parseArguments(call.args, source, call.name) });
      n++;
    }
    return n;
  };
  const emitTextCalls = (): number => {
    for (const call of parser.calls) onEvent({ type: "tool_use", ...call });
    return parser.calls.length;
  };
  const finish = (stopReason: StopReason) => {
    finished = true;
    onEvent({ type: "done", stopReason });
  };
  const endCancelled = () => {
    // What the answer said so far stays with the caller.
    if (!finished) {
      parser.flush();
      finish("cancelled");
    }
  };

  /** Handles one complete line; true once the stream has said "[DONE]". */
  const takeLine = (rawLine: string): boolean => {
    const line = rawLine.trim();
    if (!line.startsWith("data:")) return false;
    const payload = line.slice(line.startsWith("data: ") ? 6 : 5);
    if (payload === "[DONE]") {
      if (!finished) {
        parser.flush();
        const n = emitAssembled("[DONE]") + emitTextCalls();
        finish(n > 0 ? "tool_use" : "end_turn");
      }
      return true;
    }
    let chunk: unknown;
    try {
      chunk = JSON.parse(payload);
    } catch {
      return false;
    }
    if (!isPlainObject(chunk)) return false;
    if (isPlainObject(chunk.usage)) {
      usage = mergeUsage(usage, chunk.usage);
      onEvent({ type: "usage", usage: { ...usage } });
    }
    if (isPlainObject(chunk.error) && typeof chunk.error.message === "string") streamError = chunk.error.message;
    const choice: unknown = Array.isArray(chunk.choices) ? chunk.choices[0] : undefined;
    if (!isPlainObject(choice) || finished) return false;
    const delta = isPlainObject(choice.delta) ? choice.delta : {};
    if (typeof delta.reasoning_content === "string" && delta.reasoning_content !== "") {
      onEvent({ type: "thinking", thinking: delta.reasoning_content });
    }
    if (typeof delta.content === "string" && delta.content !== "") parser.push(delta.content);
    if (Array.isArray(delta.tool_calls)) {
      for (const raw of delta.tool_calls) {
        if (!isPlainObject(raw)) continue;
        const index = typeof raw.index === "number" ? raw.index : 0;
        const fn = isPlainObject(raw.function) ? raw.function : {};
        if (typeof raw.id === "string" && raw.id !== "") {
          calls.delete(index);
          calls.set(index, { id: raw.id, name: typeof fn.name === "string" ? fn.name : "", args: "" });
        }
        const call = calls.get(index);
        if (call) {
          if (typeof fn.name === "string") call.name = fn.name;
          if (typeof fn.arguments === "string") call.args += fn.arguments;
        }
      }
    }
    const reason = choice.finish_reason;
    if (typeof reason === "string" && reason !== "") {
      parser.flush();
      if (reason === "tool_calls" || reason === "tool_use" || reason === "function_call") {
        const n = emitAssembled(`finish_reason=${reason}`) + emitTextCalls();
        finish(n > 0 ? "tool_use" : "end_turn");
      } else if (reason === "stop") {
        finish(emitTextCalls() > 0 ? "tool_use" : "end_turn");
      } else if (reason === "length") {
        const assembled = [...calls.values()];
        if (assembled.length > 0 && assembled.every((call) => argumentsParse(call.args))) {
          emitAssembled(`finish_reason=${reason}`);
          finish("tool_use");
        } else {
          log.warn("finish_reason=length, dropping tool calls for escalation", {
            toolCallCount: assembled.length,
            partials: assembled.map((call) => ({
              name: call.name,
              argsLength: call.args.length,
              argsPreview: call.args.slice(0, 200),
            })),
          });
          finish("max_tokens");
        }
      } else {
        log.warn("unknown finish_reason", { finish_reason: reason, hasToolCalls: calls.size > 0 });
      }
    }
    return false;
  };

  idle.reset();
  try {
    for (;;) {
      if (signal?.aborted) return endCancelled();
      const read = reader.read();
      const step = await Promise.race([read, woken]);
      if (step === "abort") {
        read.catch(() => {});
        return endCancelled();
      }
      if (step === "idle") {
        read.catch(() => {});
        // A complete answer that is merely followed by silence stays complete.
        if (finished) return;
        parser.flush();
        throw streamIdleError(idleMs);
      }
      if (step.done) break;
      idle.reset();
      const text = decoder.decode(step.value, { stream: true });
      let start = 0;
      for (let end = text.indexOf("\n"); end >= 0; end = text.indexOf("\n", start)) {
        const line = buffer + text.slice(start, end);
        buffer = "";
        start = end + 1;
        if (takeLine(line)) return;
        if (signal?.aborted) return endCancelled();
      }
      buffer += text.slice(start);
      if (buffer.length > MAX_LINE_CHARS) {
        throw new LLMError(`A line of the model's stream exceeds ${MAX_LINE_CHARS} characters`, "unknown");
      }
    }
    buffer += decoder.decode();
    if (buffer !== "" && takeLine(buffer)) return;
    if (finished) return;
    // Neither a finish reason nor "[DONE]": the answer was cut off. The text
    // it carried so far is delivered, the half-made calls are not.
    parser.flush();
    throw streamCutError(streamError ? redactSecrets(streamError, options.apiKey) : undefined);
  } catch (error) {
    if (signal?.aborted) return endCancelled();
    if (error instanceof LLMError) throw error;
    // The transfer broke: what the answer said so far still reaches the caller.
    if (!finished) parser.flush();
    throw new LLMError(redactSecrets(errorText(error), options.apiKey), "network_error", { retryable: true });
  } finally {
    idle.clear();
    signal?.removeEventListener("abort", onAbort);
    if (!finished) controller.abort();
    // Whatever the body still holds is not wanted: the host may let it go.
    void reader.cancel().catch(() => {});
    try {
      reader.releaseLock();
    } catch {
      // a read still pending keeps the lock; the cancel above ends it
    }
  }
}
