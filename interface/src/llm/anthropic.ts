// The adapter for services that speak Anthropic's Messages API: one streaming
// message request per call through Anthropic's client library, whose HTTP
// requests leave through the host's native fetch, turned into stream events.
// Prompt caching, extended thinking and tool choice live here.

import type Anthropic from "@anthropic-ai/sdk";

import { getNativeFetch } from "../platform/nativeFetch";
import {
  classifyHttpError,
  createIdleTimer,
  getStreamIdleMs,
  normalizeMessages,
  parseErrorInput,
  redactSecrets,
  streamCutError,
  streamIdleError,
} from "./common";
import { LLMError } from "./types";
import type {
  ChatRequestOptions,
  LLMAdapter,
  LLMEventHandler,
  Message,
  NeutralUserPart,
  TokenUsage,
} from "./types";

type Json = Record<string, unknown>;
const EPHEMERAL = { type: "ephemeral" } as const;

// ------------------------------------------------------------ the request

function userBlock(part: NeutralUserPart): Json {
  if (part.type === "text") return { type: "text", text: part.text };
  return { type: part.type, source: { type: "base64", media_type: part.mediaType, data: part.data } };
}

function imageBlock(image: { mediaType: string; data: string }): Json {
  return { type: "image", source: { type: "base64", media_type: image.mediaType, data: image.data } };
}

/** Stored messages as the Messages API's list of turns. */
export function toAnthropicMessages(messages: Message[]): Json[] {
  const out: Json[] = [];
  for (const entry of normalizeMessages(messages, true)) {
    if (entry.kind === "user") {
      out.push({ role: "user", content: entry.content.map(userBlock) });
      continue;
    }
    if (entry.toolCalls.length === 0) {
      out.push({ role: "assistant", content: entry.text });
      continue;
    }
    const content: Json[] = [];
    // The service takes a thinking block back only with the signature it
    // gave; one without (another service's reasoning, a stopped block) is left out.
    if (entry.thinking && entry.thinkingSignature) {
      content.push({ type: "thinking", thinking: entry.thinking, signature: entry.thinkingSignature });
    }
    if (entry.text !== "") content.push({ type: "text", text: entry.text });
    for (const call of entry.toolCalls) content.push({ type: "tool_use", id: call.id, name: call.name, input: call.input });
    out.push({ role: "assistant", content });
    out.push({
      role: "user",
      content: entry.toolCalls.map((call) => ({
        type: "tool_result",
        tool_use_id: call.id,
        content:
          call.resultImages.length > 0
            ? [{ type: "text", text: call.result }, ...call.resultImages.map(imageBlock)]
            : call.result,
        ...(call.isError ? { is_error: true } : {}),
      })),
    });
  }
  return out;
}

function systemBlocks(options: ChatRequestOptions): Json[] | undefined {
  const sections = options.systemPromptSections ?? [];
  if (sections.length > 0) {
    let marked = -1;
    sections.forEach((section, i) => {
      if (section.cacheable) marked = i;
    });
    return sections.map((section, i) => ({
      type: "text",
      text: section.text,
      ...(i === marked ? { cache_control: EPHEMERAL } : {}),
    }));
  }
  if (options.systemPrompt) return [{ type: "text", text: options.systemPrompt, cache_control: EPHEMERAL }];
  return undefined;
}

/** The body of one message-creation request. */
export function buildAnthropicRequest(messages: Message[], options: ChatRequestOptions): Json {
  const body: Json = {
    model: options.model,
    max_tokens: options.maxTokens ?? 4096,
    messages: toAnthropicMessages(messages),
    stream: true,
  };
  const system = systemBlocks(options);
  if (system) body.system = system;

  const given = options.tools ?? [];
  const tools: Json[] = given.map((tool, i) => ({
    name: tool.name,
    description: tool.description,
    input_schema: tool.inputSchema,
    ...(i === given.length - 1 ? { cache_control: EPHEMERAL } : {}),
  }));
  const search = options.builtinWebSearch;
  if (search?.type === "tool") tools.push({ ...search.toolSpec });
  if (tools.length > 0) body.tools = tools;
  if (options.toolChoice && given.length > 0) {
    const { type, name } = options.toolChoice;
    body.tool_choice = type === "tool" ? { type, name } : { type };
  }

  if (options.enableThinking === true) {
    body.thinking = { type: "enabled", budget_tokens: options.thinkingBudget ?? 10000 };
    body.temperature = 1;
  } else if (options.temperature !== undefined) {
    body.temperature = options.temperature;
  }
  if (options.topP !== undefined) body.top_p = options.topP;
  if (options.stopSequences && options.stopSequences.length > 0) body.stop_sequences = options.stopSequences;
  if (options.metadata?.userId !== undefined) body.metadata = { user_id: options.metadata.userId };
  return body;
}

// ------------------------------------------------------------ the stream

interface StreamEvent {
  type: string;
  message?: { usage?: RawUsage };
  content_block?: { type?: string; id?: string; name?: string; input?: unknown; thinking?: string; signature?: string };
  delta?: {
    type?: string;
    text?: string;
    partial_json?: string;
    thinking?: string;
    signature?: string;
    stop_reason?: string | null;
  };
  usage?: RawUsage;
}

interface RawUsage {
  input_tokens?: number | null;
  output_tokens?: number | null;
  cache_creation_input_tokens?: number | null;
  cache_read_input_tokens?: number | null;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function toolInput(argumentText: string, startInput: unknown): Record<string, unknown> {
  // A call without arguments streams no argument text at all.
  if (argumentText.trim() === "") return isPlainObject(startInput) ? startInput : {};
  try {
    const parsed: unknown = JSON.parse(argumentText);
    return isPlainObject(parsed) ? parsed : parseErrorInput(argumentText);
  } catch {
    return parseErrorInput(argumentText);
  }
}

function count(value: number | null | undefined): number | undefined {
  return typeof value === "number" ? value : undefined;
}

/**
 * Usage counts seen so far: a later report replaces only the counts it
 * carries, so the final one never zeroes what the start of the answer said.
 */
function mergeUsage(earlier: TokenUsage | null, raw: RawUsage): TokenUsage {
  const usage: TokenUsage = {
    inputTokens: count(raw.input_tokens) ?? earlier?.inputTokens ?? 0,
    outputTokens: count(raw.output_tokens) ?? earlier?.outputTokens ?? 0,
  };
  const creation = count(raw.cache_creation_input_tokens) ?? earlier?.cacheCreationInputTokens;
  const read = count(raw.cache_read_input_tokens) ?? earlier?.cacheReadInputTokens;
  if (creation !== undefined) usage.cacheCreationInputTokens = creation;
  if (read !== undefined) usage.cacheReadInputTokens = read;
  return usage;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

function isAbortError(error: unknown): boolean {
  return error instanceof Error && error.name === "AbortError";
}

type AnthropicSdk = typeof import("@anthropic-ai/sdk");

// The client library is large and only needed once a model is called, so it
// loads on the first call instead of with the first screen.
let sdk: AnthropicSdk | null = null;
async function loadSdk(): Promise<AnthropicSdk> {
  sdk ??= await import("@anthropic-ai/sdk");
  return sdk;
}

/** A failure of the call as the error model has it; `streaming`: after the answer's headers. */
function asCallFailure(error: unknown, streaming: boolean, apiKey: string): unknown {
  if (error instanceof LLMError) return error;
  if (sdk && error instanceof sdk.APIError) return classifyHttpError(error.status, redactSecrets(error.message, apiKey));
  const text = redactSecrets(errorText(error), apiKey);
  if (streaming) {
    if (error instanceof SyntaxError) return new LLMError(`Malformed event in the model's stream: ${text}`, "unknown");
    return new LLMError(text, "network_error", { retryable: true, retryAfterMs: 2000 });
  }
  if (/fetch/i.test(text)) return new LLMError(text, "network_error", { retryable: true, retryAfterMs: 2000 });
  return error;
}

type Wake = "idle" | "abort";

export class AnthropicAdapter implements LLMAdapter {
  async chat(messages: Message[], options: ChatRequestOptions, onEvent: LLMEventHandler): Promise<void> {
    const signal = options.signal;
    const cancelled = () => onEvent({ type: "done", stopReason: "cancelled" });
    if (signal?.aborted) return cancelled();

    let stream: AsyncIterable<StreamEvent> & { controller: AbortController };
    try {
      const { default: Anthropic } = await loadSdk();
      const client = new Anthropic({
        apiKey: options.apiKey,
        dangerouslyAllowBrowser: true,
        fetch: await getNativeFetch(),
        ...(options.baseUrl?.trim() ? { baseURL: options.baseUrl.trim() } : {}),
      });
      const body = buildAnthropicRequest(messages, options) as unknown as Anthropic.MessageCreateParamsStreaming;
      stream = (await client.messages.create(body, signal ? { signal } : {})) as unknown as typeof stream;
    } catch (error) {
      if (signal?.aborted || isAbortError(error)) return cancelled();
      throw asCallFailure(error, false, options.apiKey);
    }
    await readStream(stream, options, onEvent);
  }
}

async function readStream(
  stream: AsyncIterable<StreamEvent> & { controller: AbortController },
  options: ChatRequestOptions,
  onEvent: LLMEventHandler,
): Promise<void> {
  const signal = options.signal;
  const idleMs = getStreamIdleMs();
  let wakeUp: (why: Wake) => void = () => {};
  const woken = new Promise<Wake>((resolve) => (wakeUp = resolve));
  const idle = createIdleTimer(idleMs, () => wakeUp("idle"));
  const onAbort = () => wakeUp("abort");
  signal?.addEventListener("abort", onAbort, { once: true });

  let tool: { id: string; name: string; args: string; startInput: unknown } | null = null;
  let thinking: { text: string; signature: string } | null = null;
  let usage: TokenUsage | null = null;
  const iterator = stream[Symbol.asyncIterator]();

  const stop = () => {
    idle.clear();
    signal?.removeEventListener("abort", onAbort);
  };
  const endCancelled = () => {
    stop();
    stream.controller.abort();
    // Thinking that was still streaming is kept as it stands (unsigned).
    if (thinking && thinking.text !== "") onEvent({ type: "thinking", thinking: thinking.text });
    onEvent({ type: "done", stopReason: "cancelled" });
  };

  idle.reset();
  try {
    for (;;) {
      if (signal?.aborted) return endCancelled();
      const next = iterator.next();
      const step = await Promise.race([next, woken]);
      if (step === "abort") {
        next.catch(() => {});
        return endCancelled();
      }
      if (step === "idle") {
        next.catch(() => {});
        stop();
        stream.controller.abort();
        throw streamIdleError(idleMs);
      }
      if (step.done) break;
      idle.reset();
      if (signal?.aborted) return endCancelled();
      const event = step.value;

      switch (event.type) {
        case "message_start": {
          const raw = event.message?.usage;
          if (raw) {
            usage = mergeUsage(usage, raw);
            onEvent({ type: "usage", usage: { ...usage } });
          }
          break;
        }
        case "content_block_start": {
          const block = event.content_block;
          if (block?.type === "tool_use") {
            tool = { id: block.id ?? "", name: block.name ?? "", args: "", startInput: block.input };
          } else if (block?.type === "thinking") {
            thinking = { text: block.thinking ?? "", signature: block.signature ?? "" };
          }
          break;
        }
        case "content_block_delta": {
          const delta = event.delta;
          if (delta?.type === "text_delta") onEvent({ type: "text", text: delta.text ?? "" });
          else if (delta?.type === "input_json_delta" && tool) tool.args += delta.partial_json ?? "";
          else if (delta?.type === "thinking_delta" && thinking) thinking.text += delta.thinking ?? "";
          else if (delta?.type === "signature_delta" && thinking) thinking.signature += delta.signature ?? "";
          break;
        }
        case "content_block_stop": {
          if (tool) {
            onEvent({ type: "tool_use", id: tool.id, name: tool.name, input: toolInput(tool.args, tool.startInput) });
            tool = null;
          }
          if (thinking) {
            if (thinking.text !== "" || thinking.signature !== "") {
              onEvent({
                type: "thinking",
                thinking: thinking.text,
                ...(thinking.signature ? { signature: thinking.signature } : {}),
              });
            }
            thinking = null;
          }
          break;
        }
        case "message_delta": {
          if (event.delta && "stop_reason" in event.delta) {
            stop();
            if (event.usage) usage = mergeUsage(usage, event.usage);
            onEvent({
              type: "done",
              stopReason: event.delta.stop_reason || "end_turn",
              ...(event.usage && usage ? { usage: { ...usage } } : {}),
            });
            // The answer is complete; what may follow (message_stop) is not waited for.
            void iterator.return?.().catch(() => {});
            return;
          }
          break;
        }
        default:
          break;
      }
    }
  } catch (error) {
    stop();
    if (signal?.aborted || isAbortError(error)) {
      if (thinking && thinking.text !== "") onEvent({ type: "thinking", thinking: thinking.text });
      onEvent({ type: "done", stopReason: "cancelled" });
      return;
    }
    stream.controller.abort();
    throw asCallFailure(error, true, options.apiKey);
  }
  stop();
  // The service always ends an answer with its stop reason: a stream that
  // ends without one was cut off.
  throw streamCutError();
}
