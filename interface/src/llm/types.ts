// The one interface every model call goes through, its request options, the
// events of a streamed answer and the failure type of every model call.
//
// The conversation records below are the fields of the conversation store's
// records that model calls and context management read; the store's own
// records carry more and are assignable to these.

// ------------------------------------------------------------ conversation

export interface Base64Source {
  type: "base64";
  media_type: string;
  data: string;
}

export type ContentBlock =
  | { type: "text"; text: string }
  | { type: "image"; source: Base64Source; filePath?: string }
  | { type: "document"; source: Base64Source };

export interface ToolCall {
  /** The model's id of the call. */
  id: string;
  name: string;
  input: Record<string, unknown>;
  isExecuting?: boolean;
  startTime?: number;
  hidden?: boolean;
  result?: string;
  resultContent?: ContentBlock[];
  isError?: boolean;
  hideScreenshot?: boolean;
}

/** The full tool result as the model sees it on later turns. */
export interface ToolCallContext {
  name: string;
  input: unknown;
  result: string;
  resultContent?: ContentBlock[];
  isError?: boolean;
}

export interface Message {
  id: string;
  role: "user" | "assistant" | "system";
  content: string | ContentBlock[];
  timestamp?: number;
  loopId?: string;
  isStreaming?: boolean;
  isSystem?: boolean;
  thinking?: string;
  /**
   * The service's signature of `thinking` (Anthropic's extended thinking);
   * sent back with the thinking block so the service accepts it again.
   */
  thinkingSignature?: string;
  thinkingDuration?: number;
  usage?: { inputTokens: number; outputTokens: number };
  toolCalls?: ToolCall[];
  toolCallsForContext?: ToolCallContext[];
}

/** The last context summary of a conversation, reused while it is valid. */
export interface ContextCache {
  summaryMessage: Message;
  /** [first, end) positions of the summarised messages in the history. */
  summarizedRange: [number, number];
  messageCountAtCompression: number;
}

/** What a model call reads of a tool: its name, description and input schema. */
export interface ToolDefinition {
  name: string;
  description: string;
  inputSchema: {
    type: "object";
    properties?: Record<string, unknown>;
    required?: string[];
    [key: string]: unknown;
  };
}

// ------------------------------------------------------------ requests

/** One block of the system prompt. */
export interface PromptSection {
  name: string;
  text: string;
  /** The text stays the same for the whole loop and may be cached by the service. */
  cacheable: boolean;
}

/** A provider's built-in web search (see the settings store). */
export type WebSearchCapability =
  | { type: "tool"; toolSpec: Record<string, unknown> }
  | { type: "parameter"; paramName: string; paramValue: unknown };

export interface ChatRequestOptions {
  model: string;
  apiKey: string;
  /** Empty or absent: the service's public default. */
  baseUrl?: string;
  systemPrompt?: string;
  systemPromptSections?: PromptSection[];
  tools?: ReadonlyArray<ToolDefinition>;
  toolChoice?: { type: "auto" | "any" | "tool"; name?: string };
  /** 4096 when absent. */
  maxTokens?: number;
  signal?: AbortSignal;
  enableThinking?: boolean;
  /** 10000 when absent. */
  thinkingBudget?: number;
  /** false: the model cannot see images; absent: it can. */
  supportsVision?: boolean;
  builtinWebSearch?: WebSearchCapability;
  temperature?: number;
  topP?: number;
  stopSequences?: string[];
  metadata?: { userId?: string };
}

// ------------------------------------------------------------ answers

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
  cacheCreationInputTokens?: number;
  cacheReadInputTokens?: number;
}

export type StopReason = "end_turn" | "tool_use" | "max_tokens" | "cancelled" | (string & {});

export type LLMStreamEvent =
  | { type: "text"; text: string }
  /** `signature` comes with a whole thinking block of the Anthropic adapter. */
  | { type: "thinking"; thinking: string; signature?: string }
  | { type: "tool_use"; id: string; name: string; input: Record<string, unknown> }
  | { type: "usage"; usage: TokenUsage }
  | { type: "done"; stopReason: StopReason; usage?: TokenUsage }
  | { type: "error"; error: string };

export type LLMEventHandler = (event: LLMStreamEvent) => void;

export interface LLMAdapter {
  /**
   * Sends one request and streams its answer to `onEvent` (synchronously,
   * from the reading loop; a handler must not block). Resolves after the
   * done event; fails with an `LLMError` (or, for a cancellation before the
   * answer, with the transport's own failure).
   */
  chat(messages: Message[], options: ChatRequestOptions, onEvent: LLMEventHandler): Promise<void>;
}

// ------------------------------------------------------------ errors

export const LLM_ERROR_CODES = [
  "rate_limit",
  "overloaded",
  "server_error",
  "authentication",
  "not_found",
  "context_too_long",
  "invalid_request",
  "network_error",
  "cancelled",
  "unknown",
] as const;

export type LLMErrorCode = (typeof LLM_ERROR_CODES)[number];

export interface LLMErrorDetails {
  retryable?: boolean;
  retryAfterMs?: number;
  statusCode?: number;
}

/** The failure of every model call. */
export class LLMError extends Error {
  readonly code: LLMErrorCode;
  readonly retryable: boolean;
  readonly retryAfterMs?: number;
  readonly statusCode?: number;

  constructor(message: string, code: LLMErrorCode, details: LLMErrorDetails = {}) {
    super(message);
    Object.defineProperty(this, "name", { value: "LLMError", configurable: true, writable: true });
    this.code = code;
    this.retryable = details.retryable ?? false;
    if (details.retryAfterMs !== undefined) this.retryAfterMs = details.retryAfterMs;
    if (details.statusCode !== undefined) this.statusCode = details.statusCode;
  }
}

export function isLLMError(value: unknown): value is LLMError {
  return value instanceof LLMError;
}

// ------------------------------------------------------------ neutral form

export type NeutralUserPart =
  | { type: "text"; text: string }
  | { type: "image"; mediaType: string; data: string }
  | { type: "document"; mediaType: string; data: string };

export interface NeutralToolCall {
  id: string;
  name: string;
  input: Record<string, unknown>;
  result: string;
  resultImages: { mediaType: string; data: string }[];
  isError: boolean;
}

export type NeutralEntry =
  | { kind: "user"; content: NeutralUserPart[] }
  | {
      kind: "assistant";
      text: string;
      thinking?: string;
      thinkingSignature?: string;
      toolCalls: NeutralToolCall[];
    };
