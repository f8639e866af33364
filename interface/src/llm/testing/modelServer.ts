// The scripted model server of tests/support, typed for the interface's
// tests. Loaded from its file at run time; nothing of it reaches the build.

type Json = Record<string, unknown>;

export interface ScriptedResponse {
  status?: number;
  headers?: Record<string, string>;
  body?: unknown;
  pieces?: (string | Uint8Array | { waitMs: number })[];
  chunkBytes?: number;
  cutAt?: number[];
  gapMs?: number;
  delayMs?: number;
  afterBytes?: number;
  after?: "end" | "stall" | "disconnect";
}

export interface RecordedRequest {
  index: number;
  method: string;
  path: string;
  query: Record<string, string>;
  headers: Record<string, string | string[] | undefined>;
  rawBody: string;
  /** The parsed JSON body (null when the body was not JSON). */
  body: any;
  receivedAt: number;
  closed: boolean;
  closedAt: number | null;
  unscripted: boolean;
}

type Scripted = ScriptedResponse | ((request: RecordedRequest) => ScriptedResponse | Promise<ScriptedResponse>);

export interface ModelServer {
  port: number;
  url: string;
  requests: RecordedRequest[];
  enqueue(route: string, ...responses: Scripted[]): ModelServer;
  handle(
    route: string,
    handler: (request: RecordedRequest, raw: { req: unknown; res: unknown }) => ScriptedResponse | undefined | Promise<ScriptedResponse | undefined>,
  ): ModelServer;
  pending(route: string): number;
  waitForRequests(n: number, timeoutMs?: number): Promise<RecordedRequest[]>;
  waitForClose(index: number, timeoutMs?: number): Promise<void>;
  reset(): void;
  close(): Promise<void>;
}

export interface AnthropicBlock {
  type: "text" | "thinking" | "tool_use" | "redacted_thinking";
  text?: string;
  deltas?: string[];
  thinking?: string;
  signature?: string;
  id?: string;
  name?: string;
  input?: unknown;
  partialJson?: string[];
  data?: string;
}

export interface ModelServerModule {
  startModelServer(options?: { port?: number }): Promise<ModelServer>;
  useModelServer(hooks: {
    beforeAll: (fn: () => unknown) => void;
    afterEach: (fn: () => unknown) => void;
    afterAll: (fn: () => unknown) => void;
  }): () => ModelServer;
  sse(events: string | { event?: string; data: unknown }[]): string;
  bytes(value: unknown): Uint8Array;
  splitText(text: string, n: number): string[];
  anthropic: {
    stream(events: (Json | { event: string; data: unknown })[], options?: ScriptedResponse): ScriptedResponse;
    message(shape?: {
      id?: string;
      model?: string;
      blocks?: AnthropicBlock[];
      stopReason?: string | null;
      stopSequence?: string | null;
      usage?: Json;
      finalUsage?: Json;
      ping?: boolean;
      messageStop?: boolean;
    }): Json[];
    json(shape?: Json): ScriptedResponse;
    error(status: number, message: string, options?: { type?: string; headers?: Record<string, string> }): ScriptedResponse;
    streamError(type?: string, message?: string): { event: string; data: unknown };
  };
  openai: {
    chunk(shape?: Json): Json;
    answer(shape?: {
      id?: string;
      model?: string;
      content?: string | string[];
      reasoning?: string | string[];
      toolCalls?: { id?: string; name: string; arguments?: string | string[]; index?: number }[];
      finishReason?: string | null;
      usage?: Json | null;
    }): Json[];
    stream(chunks: (Json | string)[], options?: ScriptedResponse & { done?: boolean }): ScriptedResponse;
    completion(shape?: {
      id?: string;
      model?: string;
      content?: string | null;
      toolCalls?: { id?: string; name: string; arguments?: unknown }[];
      finishReason?: string;
      usage?: Json;
    }): ScriptedResponse;
    error(status: number, message: string, options?: { type?: string; code?: string | null; headers?: Record<string, string> }): ScriptedResponse;
  };
}

const location = new URL("../../../../tests/support/model_server.mjs", import.meta.url).href;

export const modelServerModule = (await import(/* @vite-ignore */ location)) as ModelServerModule;
export const { startModelServer, useModelServer, anthropic, openai, sse, bytes, splitText } = modelServerModule;
