// @vitest-environment node
// The OpenAI-compatible adapter over real sockets (node's fetch against the
// scripted model server on 127.0.0.1); the time limits with a scripted fetch
// under fake timers.

import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

const fetchBox = vi.hoisted(() => ({ fetch: null as null | typeof fetch }));
vi.mock("../platform/nativeFetch", () => ({ getNativeFetch: async () => fetchBox.fetch ?? globalThis.fetch }));
// No host here: the logger's file lines have nowhere to go (its console lines stay).
vi.mock("../platform/bridge", () => ({ invoke: async () => Promise.reject("no host in unit tests") }));

import { setStreamIdleMs } from "./common";
import { buildOpenAIRequest, OpenAICompatibleAdapter } from "./openaiCompatible";
import { assistant, runCall, user } from "./testing/harness";
import { openai, startModelServer, useModelServer } from "./testing/modelServer";
import type { ChatRequestOptions, ContentBlock, ToolDefinition } from "./types";
import { LLMError } from "./types";

const server = useModelServer({ beforeAll, afterEach, afterAll });
const ROUTE = "POST /v1/chat/completions";
const KEY = "sk-test-abcdefghijklmnopqrstuvwxyz";

afterEach(() => {
  setStreamIdleMs();
  fetchBox.fetch = null;
  vi.useRealTimers();
});

function options(extra: Partial<ChatRequestOptions> = {}): ChatRequestOptions {
  return { model: "gpt-4.1", apiKey: KEY, baseUrl: server().url, ...extra };
}

const readFile: ToolDefinition = {
  name: "read_file",
  description: "读取文件",
  inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] },
};
const png = (data: string): ContentBlock => ({ type: "image", source: { type: "base64", media_type: "image/png", data } });

function expectLLMError(error: unknown, code: string, retryable: boolean): LLMError {
  expect(error).toBeInstanceOf(LLMError);
  const failure = error as LLMError;
  expect([failure.code, failure.retryable]).toEqual([code, retryable]);
  return failure;
}

const warnings = () => {
  const lines: unknown[][] = [];
  vi.spyOn(console, "warn").mockImplementation((...args: unknown[]) => void lines.push(args));
  vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => void lines.push(args));
  return lines;
};

describe("request", () => {
  it("posts a streaming chat completion with a bearer key and sends only what this service takes", async () => {
    server().enqueue(ROUTE, openai.stream(openai.answer({ content: "ok" })));
    const outcome = await runCall(
      new OpenAICompatibleAdapter(),
      [user("Hi")],
      options({
        systemPrompt: "be brief",
        systemPromptSections: [{ name: "persona", text: "not used", cacheable: true }],
        temperature: 0.2,
        topP: 0.5,
        stopSequences: ["x"],
        toolChoice: { type: "any" },
        enableThinking: true,
        metadata: { userId: "u" },
      }),
    );
    expect(outcome.error).toBeNull();
    const [request] = await server().waitForRequests(1);
    expect(request!.path).toBe("/v1/chat/completions");
    expect(request!.headers["authorization"]).toBe(`Bearer ${KEY}`);
    expect(request!.headers["content-type"]).toBe("application/json");
    expect(request!.body).toEqual({
      model: "gpt-4.1",
      messages: [
        { role: "system", content: "be brief" },
        { role: "user", content: "Hi" },
      ],
      max_tokens: 4096,
      stream: true,
      stream_options: { include_usage: true },
    });
  });

  it.each<[string, string, Partial<ChatRequestOptions>, Record<string, unknown>]>([
    [
      "a hosted service streams with tools",
      "https://api.example.com",
      { tools: [readFile], maxTokens: 900 },
      {
        max_tokens: 900,
        stream: true,
        stream_options: { include_usage: true },
        tools: [{ type: "function", function: { name: "read_file", description: "读取文件", parameters: readFile.inputSchema } }],
      },
    ],
    [
      "a local server on port 11434 answers whole when tools are sent",
      "http://localhost:11434",
      { tools: [readFile, { ...readFile, name: "list_directory" }] },
      {
        stream: false,
        tools: [
          { type: "function", function: { name: "read_file", description: "读取文件", parameters: readFile.inputSchema } },
          { type: "function", function: { name: "list_directory", description: "读取文件", parameters: readFile.inputSchema } },
        ],
      },
    ],
    ["a local server streams without tools", "http://127.0.0.1:8080/v1", {}, { stream: true, stream_options: { include_usage: true } }],
    [
      "a built-in search tool is appended, also without other tools",
      "https://api.moonshot.cn",
      { builtinWebSearch: { type: "tool", toolSpec: { type: "builtin_function", function: { name: "$web_search" } } } },
      { stream: true, stream_options: { include_usage: true }, tools: [{ type: "builtin_function", function: { name: "$web_search" } }] },
    ],
    [
      "a search parameter is set on the body",
      "https://dashscope.example/v1",
      { builtinWebSearch: { type: "parameter", paramName: "enable_search", paramValue: true } },
      { stream: true, stream_options: { include_usage: true }, enable_search: true },
    ],
  ])("%s", (_name, baseUrl, extra, expected) => {
    const { url, body } = buildOpenAIRequest([user("Hi")], { model: "m", apiKey: "k", baseUrl, ...extra });
    expect(url).toBe(`${baseUrl.replace(/\/v1$/, "")}/v1/chat/completions`);
    expect(body).toEqual({ model: "m", messages: [{ role: "user", content: "Hi" }], max_tokens: 4096, ...expected });
  });

  it("turns the history into messages: images as data addresses, tool results as tool messages, screenshots after them", () => {
    const history = [
      user([{ type: "text", text: "a" }, { type: "text", text: "b" }, { type: "document", source: { type: "base64", media_type: "application/pdf", data: "D" } }]),
      user([png("IMG")]),
      assistant("Checking", {
        thinking: "reason",
        toolCalls: [
          { id: "x", name: "read_file", input: { path: "/a" }, result: "A" },
          { id: "y", name: "computer", input: { action: "screenshot" }, result: "shot", resultContent: [png("S1")] },
        ],
      }),
      assistant("", { toolCalls: [{ id: "z", name: "read_file", input: {}, result: "B" }] }),
      assistant("Answer", { thinking: "why" }),
    ];
    const { body } = buildOpenAIRequest(history, { model: "m", apiKey: "k", baseUrl: "https://api.example.com" });
    const messages = body.messages as Record<string, unknown>[];
    const calls = (messages[2]!.tool_calls as { id: string }[]).map((c) => c.id);
    expect(messages).toEqual([
      { role: "user", content: "ab" },
      { role: "user", content: [{ type: "text", text: " " }, { type: "image_url", image_url: { url: "data:image/png;base64,IMG" } }] },
      {
        role: "assistant",
        content: "Checking",
        tool_calls: [
          { id: calls[0], type: "function", function: { name: "read_file", arguments: '{"path":"/a"}' } },
          { id: calls[1], type: "function", function: { name: "computer", arguments: '{"action":"screenshot"}' } },
        ],
        reasoning_content: "reason",
      },
      { role: "tool", tool_call_id: calls[0], content: "A" },
      { role: "tool", tool_call_id: calls[1], content: "shot" },
      {
        role: "user",
        content: [
          {
            type: "text",
            text: '[SCREENSHOT] Tool results produced these screenshot(s). You MUST describe what you actually see in the image before deciding next action. If you cannot see the image, say "I cannot see the screenshot" — do NOT guess or fabricate what is on screen.',
          },
          { type: "image_url", image_url: { url: "data:image/png;base64,S1" } },
        ],
      },
      expect.objectContaining({ role: "assistant", content: null, reasoning_content: "" }),
      expect.objectContaining({ role: "tool", content: "B" }),
      { role: "assistant", content: "Answer", reasoning_content: "why" },
    ]);
  });

  it("a model without vision gets the images described instead of sent", () => {
    const { body } = buildOpenAIRequest([user([png("I1"), png("I2")])], { model: "m", apiKey: "k", supportsVision: false });
    expect(body.messages).toEqual([
      {
        role: "user",
        content:
          "[用户上传了2张图片，但当前模型不支持图片理解，也无法通过 read_file 等工具间接查看图片。请直接告知用户当前模型不支持图片识别，建议切换到支持视觉的模型。]",
      },
    ]);
  });
});

describe("stream", () => {
  it("streams text cut inside characters and lines; the usage after the finish keeps the earlier counts", async () => {
    const chunks = openai.answer({ content: ["Grüß ", "dich, ", "世界 ✓"], usage: null });
    chunks.splice(2, 0, openai.chunk({ delta: {}, usage: { prompt_tokens: 30, completion_tokens: 1 } }));
    chunks.push(openai.chunk({ choices: [], usage: { completion_tokens: 12 } }));
    server().enqueue(ROUTE, { ...openai.stream(chunks), chunkBytes: 5, gapMs: 1 });
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expect(outcome.error).toBeNull();
    expect(outcome.text).toBe("Grüß dich, 世界 ✓");
    expect(outcome.events.filter((e) => e.type === "usage")).toEqual([
      { type: "usage", usage: { inputTokens: 30, outputTokens: 1 } },
      { type: "usage", usage: { inputTokens: 30, outputTokens: 12 } },
    ]);
    expect(outcome.done).toEqual({ type: "done", stopReason: "end_turn" });
    expect(outcome.events.filter((e) => e.type === "done")).toHaveLength(1);
  });

  it("reasoning content becomes thinking; think tags split over pieces never show", async () => {
    const chunks = openai.answer({ reasoning: ["weigh ", "options"], content: ["<thi", "nk>plan</th", "ink>Answer"] });
    server().enqueue(ROUTE, openai.stream(chunks));
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expect(outcome.thinking).toBe("weigh optionsplan");
    expect(outcome.text).toBe("Answer");
  });

  it("assembles tool calls from deltas; a new id at an index replaces the call there", async () => {
    const chunks = [
      openai.chunk({ delta: { role: "assistant", content: null } }),
      openai.chunk({ delta: { tool_calls: [{ index: 0, id: "call_old", type: "function", function: { name: "list_directory", arguments: '{"pa' } }] } }),
      openai.chunk({ delta: { tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name: "read_file", arguments: "" } }] } }),
      openai.chunk({ delta: { tool_calls: [{ index: 0, function: { arguments: '{"path":' } }] } }),
      openai.chunk({ delta: { tool_calls: [{ index: 1, id: "call_2", type: "function", function: { name: "get_system_info", arguments: "" } }] } }),
      openai.chunk({ delta: { tool_calls: [{ index: 0, function: { arguments: ' "/tmp/' } }] } }),
      openai.chunk({ delta: { tool_calls: [{ index: 0, function: { arguments: 'a.txt"}' } }] } }),
      openai.chunk({ delta: {}, finishReason: "tool_calls" }),
    ];
    server().enqueue(ROUTE, { ...openai.stream(chunks), chunkBytes: 11 });
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expect(outcome.toolUses).toEqual([
      { type: "tool_use", id: "call_1", name: "read_file", input: { path: "/tmp/a.txt" } },
      { type: "tool_use", id: "call_2", name: "get_system_info", input: {} },
    ]);
    expect(outcome.done?.stopReason).toBe("tool_use");
  });

  it.each<[string, Record<string, unknown>[], string, string, number]>([
    [
      "finish_reason length with half-written arguments: no call, max_tokens, one warning",
      openai.answer({ toolCalls: [{ id: "c1", name: "write_file", arguments: ['{"path": "/a", "content": "abc'] }], finishReason: "length" }),
      "max_tokens",
      "finish_reason=length, dropping tool calls for escalation",
      0,
    ],
    [
      "finish_reason length with whole arguments: the calls are delivered",
      openai.answer({ toolCalls: [{ id: "c1", name: "read_file", arguments: ['{"path":', '"/a"}'] }], finishReason: "length" }),
      "tool_use",
      "",
      1,
    ],
    [
      "finish_reason stop after tool-call deltas: the calls are not delivered",
      openai.answer({ toolCalls: [{ id: "c1", name: "read_file", arguments: '{"path":"/a"}' }], finishReason: "stop" }),
      "end_turn",
      "",
      0,
    ],
  ])("%s", async (_name, chunks, stopReason, warning, calls) => {
    const lines = warnings();
    server().enqueue(ROUTE, openai.stream(chunks));
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expect(outcome.done?.stopReason).toBe(stopReason);
    expect(outcome.toolUses).toHaveLength(calls);
    const said = lines.filter((args) => args[0] === "[openai-compatible]").map((args) => args[1]);
    expect(said).toEqual(warning ? [warning] : []);
  });

  it("arguments that do not parse give the parse-error input and an error line", async () => {
    const lines = warnings();
    const chunks = openai.answer({ toolCalls: [{ id: "c1", name: "edit_file", arguments: ['{"path": ', "oops"] }], finishReason: null, usage: null });
    server().enqueue(ROUTE, openai.stream(chunks));
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expect(outcome.toolUses).toEqual([
      { type: "tool_use", id: "c1", name: "edit_file", input: { _parse_error: 'Failed to parse tool input: {"path": oops' } },
    ]);
    expect(outcome.done?.stopReason).toBe("tool_use");
    const line = lines.find((args) => args[1] === "tool args JSON parse failed");
    expect(line?.[2]).toEqual({ source: "[DONE]", tool: "edit_file", argsLength: 13, argsPreview: '{"path": oops' });
  });

  it("text-protocol calls arrive at the finish; a body that is not JSON stays in the text", async () => {
    const content = [
      "Sure. <tool_",
      'call>{"name": "read_file", "arguments": "{\\"path\\": \\"/b\\"}"}</tool_call>',
      "<tool_call>not json</tool_call> done",
    ];
    server().enqueue(ROUTE, openai.stream(openai.answer({ content })));
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expect(outcome.text).toBe("Sure. <tool_call>not json</tool_call> done");
    expect(outcome.toolUses).toHaveLength(1);
    expect(outcome.toolUses[0]).toMatchObject({ name: "read_file", input: { path: "/b" } });
    expect(outcome.toolUses[0]!.id).toMatch(/^text-tc-[0-9a-z]+-[0-9a-z]+-[0-9a-z]{4}$/);
    expect(outcome.done?.stopReason).toBe("tool_use");
  });

  it("lines that are not JSON are skipped, and a [DONE] after the finish changes nothing", async () => {
    const chunks = openai.answer({ content: "fine", usage: null });
    const body = openai.stream(chunks, { done: false }).body as string;
    server().enqueue(ROUTE, {
      ...openai.stream([]),
      body: `: keep-alive\n\ndata: {not json\n\n${body.replace("data: ", "data:")}data: [DONE]\n\ndata: [DONE]\n\n`,
    });
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expect(outcome.error).toBeNull();
    expect(outcome.text).toBe("fine");
    expect(outcome.events.filter((e) => e.type === "done")).toEqual([{ type: "done", stopReason: "end_turn" }]);
  });
});

describe("whole answers of a local server", () => {
  it("delivers text, usage and calls without ids under generated ids", async () => {
    server().enqueue(
      ROUTE,
      openai.completion({
        content: "Let me look.",
        toolCalls: [
          { name: "read_file", arguments: { path: "/a" } },
          { name: "list_directory", arguments: "not json" },
        ],
      }),
    );
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options({ tools: [readFile] }));
    expect(outcome.error).toBeNull();
    const [request] = await server().waitForRequests(1);
    expect(request!.body.stream).toBe(false);
    expect(request!.body).not.toHaveProperty("stream_options");
    expect(outcome.events.map((e) => e.type)).toEqual(["text", "usage", "tool_use", "tool_use", "done"]);
    expect(outcome.toolUses.map((t) => [t.name, t.input])).toEqual([
      ["read_file", { path: "/a" }],
      ["list_directory", {}],
    ]);
    for (const call of outcome.toolUses) expect(call.id).toMatch(/^ollama-[0-9a-z]+-[0-9a-z]+-[0-9a-z]{4}$/);
    expect(outcome.done?.stopReason).toBe("tool_use");
  });

  it("finds text-protocol calls in the content, which is shown as it came", async () => {
    const content = 'On it. <tool_call>{"name":"read_file","parameters":{"path":"/c"}}</tool_call>';
    server().enqueue(ROUTE, openai.completion({ content }));
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options({ tools: [readFile] }));
    expect(outcome.text).toBe(content);
    expect(outcome.toolUses.map((t) => [t.name, t.input])).toEqual([["read_file", { path: "/c" }]]);
    expect(outcome.done?.stopReason).toBe("tool_use");
  });

  it.each<[string, Record<string, unknown>]>([
    ["a body that is not JSON", { body: '{"choices": [' }],
    ["a body without choices", { body: { object: "chat.completion" } }],
  ])("%s fails as unknown", async (_name, response) => {
    server().enqueue(ROUTE, { status: 200, headers: { "content-type": "application/json" }, ...response });
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options({ tools: [readFile] }));
    expectLLMError(outcome.error, "unknown", false);
    expect(outcome.done).toBeUndefined();
  });
});

describe("failures", () => {
  it.each<[number, string, string, boolean, number | undefined]>([
    [401, "Incorrect API key provided", "authentication", false, undefined],
    [404, "The model `gpt-9` does not exist", "not_found", false, undefined],
    [400, "This model's maximum context length is 128000 tokens", "context_too_long", false, undefined],
    [400, "Invalid value for 'model'", "invalid_request", false, undefined],
    [429, "Rate limit reached. Please retry after 3 seconds.", "rate_limit", true, 3000],
    [429, "Rate limit reached.", "rate_limit", true, undefined],
    [500, "The server had an error", "server_error", true, 2000],
    [503, "The engine is currently overloaded", "overloaded", true, 5000],
    [418, "teapot", "unknown", false, undefined],
  ])("HTTP %i (%s) fails with %s", async (status, message, code, retryable, retryAfterMs) => {
    server().enqueue(ROUTE, openai.error(status, message));
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    const failure = expectLLMError(outcome.error, code, retryable);
    expect(failure.message).toContain(message);
    expect(failure.statusCode).toBe(status);
    expect(failure.retryAfterMs).toBe(retryAfterMs);
  });

  it("keeps the key out of the error text when the service echoes it", async () => {
    server().enqueue(ROUTE, openai.error(401, `Incorrect API key provided: ${KEY}`));
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    const failure = expectLLMError(outcome.error, "authentication", false);
    expect(failure.message).toBe(JSON.stringify({ error: { message: "Incorrect API key provided: [redacted]", type: "invalid_request_error", param: null, code: null } }));
  });

  it("an unreachable service is a network error", async () => {
    const gone = await startModelServer();
    const url = gone.url;
    await gone.close();
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options({ baseUrl: url }));
    expectLLMError(outcome.error, "network_error", true);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["neither a finish reason nor [DONE]", {}, "Answer <t"],
    ["the connection breaks mid-answer", { after: "disconnect" }, "Answer <t"],
  ])("%s: the text so far is delivered, then a network error", async (_name, how, text) => {
    const chunks = openai.answer({ content: ["Answer ", "<t"], finishReason: null, usage: null });
    server().enqueue(ROUTE, { ...openai.stream(chunks, { done: false }), ...how });
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expectLLMError(outcome.error, "network_error", true);
    expect(outcome.text).toBe(text);
    expect(outcome.done).toBeUndefined();
  });

  it("an error payload in the stream names the failure of a cut answer", async () => {
    const body = `data: ${JSON.stringify(openai.chunk({ delta: { content: "hi" } }))}\n\ndata: {"error":{"message":"upstream overloaded","code":502}}\n\n`;
    server().enqueue(ROUTE, { ...openai.stream([]), body });
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    const failure = expectLLMError(outcome.error, "network_error", true);
    expect(failure.message).toContain("upstream overloaded");
  });

  it("a stream that goes silent past its limit fails and is cancelled at the server", async () => {
    setStreamIdleMs(400);
    const chunks = openai.answer({ content: ["so far"], finishReason: null, usage: null });
    server().enqueue(ROUTE, { ...openai.stream(chunks, { done: false }), after: "stall" });
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    const failure = expectLLMError(outcome.error, "network_error", true);
    expect(failure.message).toBe("Stream idle timeout: no data received for 0.4s");
    expect(outcome.text).toBe("so far");
    expect(outcome.done).toBeUndefined();
    await server().waitForClose(0, 5000);
  });

  it("silence after the finish leaves a finished answer", async () => {
    setStreamIdleMs(300);
    server().enqueue(ROUTE, { ...openai.stream(openai.answer({ content: "all" }), { done: false }), after: "stall" });
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expect(outcome.error).toBeNull();
    expect(outcome.done?.stopReason).toBe("end_turn");
  });

  it("a line that never ends is refused once it passes its limit", async () => {
    server().enqueue(ROUTE, { ...openai.stream([]), body: `data: "${"x".repeat(9 * 1024 * 1024)}`, chunkBytes: 1 << 20 });
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options());
    expectLLMError(outcome.error, "unknown", false);
  });
});

describe("cancellation", () => {
  it("mid-stream: done cancelled, the partial answer kept (text held for a tag too), the transfer ended", async () => {
    const chunks = openai.answer({ content: ["Hello ", "<thi"], finishReason: null, usage: null });
    server().enqueue(ROUTE, { ...openai.stream(chunks, { done: false }), after: "stall" });
    const controller = new AbortController();
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options({ signal: controller.signal }), (event) => {
      if (event.type === "text") setTimeout(() => controller.abort(), 50);
    });
    expect(outcome.error).toBeNull();
    expect(outcome.text).toBe("Hello <thi");
    expect(outcome.done).toEqual({ type: "done", stopReason: "cancelled" });
    await server().waitForClose(0, 5000);
  });

  it("before the answer: the transport's own failure", async () => {
    server().enqueue(ROUTE, { ...openai.stream(openai.answer({ content: "late" })), delayMs: 2000 });
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 100);
    const outcome = await runCall(new OpenAICompatibleAdapter(), [user("Hi")], options({ signal: controller.signal }));
    expect(outcome.error).not.toBeNull();
    expect(outcome.error).not.toBeInstanceOf(LLMError);
    expect(outcome.events).toEqual([]);
  });
});

describe("time limits", () => {
  /** A fetch whose answer the test gives; it fails when its signal aborts. */
  function scriptedFetch() {
    let answer: (response: Response) => void = () => {};
    const calls: RequestInit[] = [];
    fetchBox.fetch = (async (_url: RequestInfo | URL, init?: RequestInit) => {
      calls.push(init ?? {});
      return new Promise<Response>((resolve, reject) => {
        answer = resolve;
        init?.signal?.addEventListener("abort", () => reject(new Error("Request cancelled")), { once: true });
      });
    }) as typeof fetch;
    return { calls, answer: (response: Response) => answer(response) };
  }

  it("a streaming request without answer headers for 60 s is a connect time-out", async () => {
    vi.useFakeTimers();
    scriptedFetch();
    const call = runCall(new OpenAICompatibleAdapter(), [user("Hi")], options({ baseUrl: "https://api.example.com" }));
    await vi.advanceTimersByTimeAsync(60_000);
    const failure = expectLLMError((await call).error, "network_error", true);
    expect(failure.message).toBe("LLM connect timeout: provider did not respond within 60s. Check provider availability or switch model.");
  });

  it("a whole answer that takes minutes is no connect time-out", async () => {
    vi.useFakeTimers();
    const fetch = scriptedFetch();
    let settled = false;
    const call = runCall(new OpenAICompatibleAdapter(), [user("Hi")], options({ baseUrl: "http://localhost:11434", tools: [readFile] })).then(
      (outcome) => ((settled = true), outcome),
    );
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(settled).toBe(false);
    const completion = openai.completion({ toolCalls: [{ id: "t1", name: "read_file", arguments: { path: "/a" } }] });
    fetch.answer(new Response(JSON.stringify(completion.body), { status: 200, headers: { "content-type": "application/json" } }));
    const outcome = await call;
    expect(outcome.error).toBeNull();
    expect(outcome.toolUses.map((t) => t.id)).toEqual(["t1"]);
  });

  it("a whole answer still missing after ten minutes is a response time-out", async () => {
    vi.useFakeTimers();
    scriptedFetch();
    const call = runCall(new OpenAICompatibleAdapter(), [user("Hi")], options({ baseUrl: "http://localhost:11434", tools: [readFile] }));
    await vi.advanceTimersByTimeAsync(600_000);
    const failure = expectLLMError((await call).error, "network_error", true);
    expect(failure.message).toMatch(/^LLM response timeout: /);
  });
});
