// @vitest-environment node
// The Anthropic adapter over real sockets: requests go through the client
// library and node's fetch to the scripted model server on 127.0.0.1.

import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../platform/nativeFetch", () => ({ getNativeFetch: async () => globalThis.fetch }));

import { AnthropicAdapter } from "./anthropic";
import { setStreamIdleMs } from "./common";
import { assistant, runCall, user } from "./testing/harness";
import { anthropic, useModelServer } from "./testing/modelServer";
import type { ChatRequestOptions, ContentBlock, Message, ToolDefinition } from "./types";
import { LLMError } from "./types";

const server = useModelServer({ beforeAll, afterEach, afterAll });
const ROUTE = "POST /v1/messages";
const KEY = "sk-ant-test-0123456789abcdef";

afterEach(() => setStreamIdleMs());

function options(extra: Partial<ChatRequestOptions> = {}): ChatRequestOptions {
  return { model: "claude-sonnet-4-6", apiKey: KEY, baseUrl: server().url, ...extra };
}

function tool(name: string): ToolDefinition {
  return {
    name,
    description: `the ${name} tool`,
    inputSchema: { type: "object", properties: { path: { type: "string", description: "a path" } }, required: ["path"] },
  };
}

const png = (data: string): ContentBlock => ({ type: "image", source: { type: "base64", media_type: "image/png", data } });

/** Sends one call with a plain answer and gives the request the server saw. */
async function requestOf(messages: Message[], extra: Partial<ChatRequestOptions> = {}) {
  server().enqueue(ROUTE, anthropic.stream(anthropic.message()));
  const outcome = await runCall(new AnthropicAdapter(), messages, options(extra));
  expect(outcome.error).toBeNull();
  const [request] = await server().waitForRequests(1);
  return request!;
}

describe("request", () => {
  it("is a streaming message request with the library's headers", async () => {
    const request = await requestOf([user("Hi")]);
    expect(request.method).toBe("POST");
    expect(request.path).toBe("/v1/messages");
    expect(request.headers["authorization"]).toBe(`Bearer ${KEY}`);
    expect(request.headers["anthropic-version"]).toMatch(/^\d{4}-\d{2}-\d{2}$/);
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.headers["anthropic-dangerous-direct-browser-access"]).toBe("true");
    expect(request.body).toEqual({
      model: "claude-sonnet-4-6",
      max_tokens: 4096,
      messages: [{ role: "user", content: [{ type: "text", text: "Hi" }] }],
      stream: true,
    });
  });

  const sections = (...flags: boolean[]) => flags.map((cacheable, i) => ({ name: `s${i}`, text: `section ${i}`, cacheable }));
  const mark = { cache_control: { type: "ephemeral" } };
  const searchTool = { type: "web_search_20250305", name: "web_search", max_uses: 5 };

  it.each<[string, Partial<ChatRequestOptions>, Record<string, unknown>]>([
    [
      "the last cacheable section alone is marked",
      { systemPromptSections: sections(true, false, true, false), systemPrompt: "ignored" },
      {
        system: [
          { type: "text", text: "section 0" },
          { type: "text", text: "section 1" },
          { type: "text", text: "section 2", ...mark },
          { type: "text", text: "section 3" },
        ],
      },
    ],
    [
      "no section cacheable: no mark",
      { systemPromptSections: sections(false, false) },
      { system: [{ type: "text", text: "section 0" }, { type: "text", text: "section 1" }] },
    ],
    ["a system prompt alone is one marked block", { systemPrompt: "be brief" }, { system: [{ type: "text", text: "be brief", ...mark }] }],
    [
      "the last given tool is marked, the built-in search tool follows unmarked",
      { tools: [tool("a"), tool("b"), tool("c")], builtinWebSearch: { type: "tool", toolSpec: searchTool } },
      {
        tools: [
          { name: "a", description: "the a tool", input_schema: tool("a").inputSchema },
          { name: "b", description: "the b tool", input_schema: tool("b").inputSchema },
          { name: "c", description: "the c tool", input_schema: tool("c").inputSchema, ...mark },
          searchTool,
        ],
      },
    ],
    [
      "the search tool alone, and no tool choice without tools",
      { builtinWebSearch: { type: "tool", toolSpec: searchTool }, toolChoice: { type: "any" } },
      { tools: [searchTool] },
    ],
    ["a search parameter is not this service's", { builtinWebSearch: { type: "parameter", paramName: "enable_search", paramValue: true } }, {}],
    [
      "tool choice of one tool",
      { tools: [tool("a")], toolChoice: { type: "tool", name: "a" } },
      { tools: [{ name: "a", description: "the a tool", input_schema: tool("a").inputSchema, ...mark }], tool_choice: { type: "tool", name: "a" } },
    ],
    [
      "tool choice any",
      { tools: [tool("a")], toolChoice: { type: "any", name: "ignored" } },
      { tools: [{ name: "a", description: "the a tool", input_schema: tool("a").inputSchema, ...mark }], tool_choice: { type: "any" } },
    ],
    [
      "thinking forces temperature 1 and budgets 10000 by default",
      { enableThinking: true, temperature: 0.2, maxTokens: 16384 },
      { max_tokens: 16384, thinking: { type: "enabled", budget_tokens: 10000 }, temperature: 1 },
    ],
    ["a thinking budget of its own", { enableThinking: true, thinkingBudget: 2048 }, { thinking: { type: "enabled", budget_tokens: 2048 }, temperature: 1 }],
    [
      "sampling, stop sequences and the end user",
      { temperature: 0.3, topP: 0.9, stopSequences: ["END"], metadata: { userId: "u-1" }, maxTokens: 1234 },
      { temperature: 0.3, top_p: 0.9, stop_sequences: ["END"], metadata: { user_id: "u-1" }, max_tokens: 1234 },
    ],
    ["no stop sequences when the list is empty", { stopSequences: [] }, {}],
  ])("%s", async (_name, extra, expected) => {
    const request = await requestOf([user("Hi")], extra);
    const base = { model: "claude-sonnet-4-6", max_tokens: 4096, messages: [{ role: "user", content: [{ type: "text", text: "Hi" }] }], stream: true };
    expect(request.body).toEqual({ ...base, ...expected });
  });

  it("turns the history into turns, tool results into user turns, and sends signed thinking back", async () => {
    const history: Message[] = [
      { id: "s", role: "system", content: "never sent" },
      user([{ type: "text", text: "look" }, png("AAAA"), { type: "document", source: { type: "base64", media_type: "application/pdf", data: "JVBE" } }]),
      assistant("Let me check.", {
        thinking: "I should read it",
        thinkingSignature: "sig-1",
        toolCalls: [
          { id: "old-1", name: "read_file", input: { path: "/a" }, result: "text of a" },
          { id: "old-2", name: "computer", input: { action: "screenshot" }, result: "shot", resultContent: [png("P1"), png("P2")] },
        ],
      }),
      assistant("", { thinking: "unsigned reasoning", toolCalls: [{ id: "old-3", name: "list_directory", input: { path: "/" } }] }),
      assistant("Done.", { thinking: "not sent without tool calls" }),
    ];
    const request = await requestOf(history);
    const [first, second, third, fourth, fifth, sixth] = request.body.messages;
    expect(first).toEqual({
      role: "user",
      content: [
        { type: "text", text: "look" },
        { type: "image", source: { type: "base64", media_type: "image/png", data: "AAAA" } },
        { type: "document", source: { type: "base64", media_type: "application/pdf", data: "JVBE" } },
      ],
    });
    expect(second.role).toBe("assistant");
    expect(second.content[0]).toEqual({ type: "thinking", thinking: "I should read it", signature: "sig-1" });
    expect(second.content[1]).toEqual({ type: "text", text: "Let me check." });
    expect(second.content.slice(2).map((b: { type: string; name: string; input: unknown }) => [b.type, b.name, b.input])).toEqual([
      ["tool_use", "read_file", { path: "/a" }],
      ["tool_use", "computer", { action: "screenshot" }],
    ]);
    const [id1, id2] = second.content.slice(2).map((b: { id: string }) => b.id);
    expect(id1).toMatch(/^toolu_2_0_[0-9a-z]+$/);
    expect(id2).toMatch(/^toolu_2_1_[0-9a-z]+$/);
    expect(third).toEqual({
      role: "user",
      content: [
        { type: "tool_result", tool_use_id: id1, content: "text of a" },
        {
          type: "tool_result",
          tool_use_id: id2,
          content: [
            { type: "text", text: "shot" },
            { type: "image", source: { type: "base64", media_type: "image/png", data: "P1" } },
            { type: "image", source: { type: "base64", media_type: "image/png", data: "P2" } },
          ],
        },
      ],
    });
    // Thinking without its signature would be refused by the service: left out.
    expect(fourth.content.map((b: { type: string }) => b.type)).toEqual(["tool_use"]);
    expect(fifth.content).toEqual([
      { type: "tool_result", tool_use_id: fourth.content[0].id, content: "[Tool execution was interrupted]", is_error: true },
    ]);
    expect(sixth).toEqual({ role: "assistant", content: "Done." });
  });
});

describe("stream", () => {
  it("streams text piece by piece, cut inside characters and lines, and keeps every usage count", async () => {
    const events = anthropic.message({
      blocks: [{ type: "text", deltas: ["Grüß ", "dich, ", "世界 ✓"] }],
      usage: { input_tokens: 1200, cache_read_input_tokens: 800, cache_creation_input_tokens: 50, output_tokens: 1 },
      finalUsage: { output_tokens: 42 },
    });
    server().enqueue(ROUTE, { ...anthropic.stream(events), chunkBytes: 7, gapMs: 1 });
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options());
    expect(outcome.error).toBeNull();
    expect(outcome.events.filter((e) => e.type === "text").map((e) => (e.type === "text" ? e.text : ""))).toEqual([
      "Grüß ",
      "dich, ",
      "世界 ✓",
    ]);
    expect(outcome.events[0]).toEqual({
      type: "usage",
      usage: { inputTokens: 1200, outputTokens: 1, cacheCreationInputTokens: 50, cacheReadInputTokens: 800 },
    });
    // The final report carries only the output count: the others stand.
    expect(outcome.done).toEqual({
      type: "done",
      stopReason: "end_turn",
      usage: { inputTokens: 1200, outputTokens: 42, cacheCreationInputTokens: 50, cacheReadInputTokens: 800 },
    });
    expect(outcome.events.at(-1)).toBe(outcome.done);
  });

  it("delivers a thinking block whole, with its signature, and a tool call whose arguments came in many deltas", async () => {
    const args = JSON.stringify({ path: "/tmp/报告.txt", lines: [1, 2, 3] });
    const events = anthropic.message({
      blocks: [
        { type: "thinking", deltas: ["First ", "read ", "the file."], signature: "EqQBCkgIARABGAIiQL==" },
        { type: "text", text: "Reading." },
        { type: "tool_use", id: "toolu_01", name: "read_file", partialJson: args.match(/.{1,3}/gu) ?? [] },
      ],
      stopReason: "tool_use",
    });
    server().enqueue(ROUTE, { ...anthropic.stream(events), cutAt: [5, 77, 78, 300, 301, 302] });
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options({ enableThinking: true }));
    expect(outcome.error).toBeNull();
    const kinds = outcome.events.map((e) => e.type);
    expect(kinds).toEqual(["usage", "thinking", "text", "tool_use", "done"]);
    expect(outcome.events[1]).toEqual({ type: "thinking", thinking: "First read the file.", signature: "EqQBCkgIARABGAIiQL==" });
    expect(outcome.toolUses).toEqual([{ type: "tool_use", id: "toolu_01", name: "read_file", input: JSON.parse(args) }]);
    expect(outcome.done?.stopReason).toBe("tool_use");
  });

  it.each<[string, string[] | undefined, Record<string, unknown>]>([
    ["arguments that are not JSON give the parse-error input", ['{"path": "/a", ', "x".repeat(300)], {
      _parse_error: `Failed to parse tool input: ${`{"path": "/a", ${"x".repeat(300)}`.slice(0, 200)}`,
    }],
    ["a call without argument text has no arguments", [], {}],
    ["an argument text that is not an object is a parse error", ["[1, 2]"], { _parse_error: "Failed to parse tool input: [1, 2]" }],
  ])("%s", async (_name, partialJson, input) => {
    const events = anthropic.message({
      blocks: [{ type: "tool_use", id: "toolu_x", name: "get_system_info", ...(partialJson ? { partialJson } : {}) }],
      stopReason: "tool_use",
    });
    server().enqueue(ROUTE, anthropic.stream(events));
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options());
    expect(outcome.toolUses).toEqual([{ type: "tool_use", id: "toolu_x", name: "get_system_info", input }]);
  });

  it("ends at the stop reason without waiting for what follows", async () => {
    const events = anthropic.message({ blocks: [{ type: "text", text: "cut" }], stopReason: "max_tokens", messageStop: false });
    const body = anthropic.stream(events).body as string;
    const late = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"late\"}}\n\n";
    server().enqueue(ROUTE, { ...anthropic.stream([]), pieces: [body, late], after: "stall" });
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options());
    expect(outcome.error).toBeNull();
    expect(outcome.text).toBe("cut");
    expect(outcome.done?.stopReason).toBe("max_tokens");
    await server().waitForClose(0, 5000);
  });
});

describe("failures", () => {
  function expectLLMError(error: unknown, code: string, retryable: boolean): LLMError {
    expect(error).toBeInstanceOf(LLMError);
    const failure = error as LLMError;
    expect(failure.name).toBe("LLMError");
    expect([failure.code, failure.retryable]).toEqual([code, retryable]);
    return failure;
  }

  it.each<[number, string, string, boolean]>([
    [401, "invalid x-api-key", "authentication", false],
    [403, "not allowed", "authentication", false],
    [404, "model: claude-x", "not_found", false],
    [400, "prompt is too long: 210000 tokens > 200000 maximum", "context_too_long", false],
    [400, "model: invalid model", "invalid_request", false],
    [429, "Rate limited, retry after: 12", "rate_limit", true],
    [500, "Internal server error", "server_error", true],
    [529, "Overloaded", "overloaded", true],
    [504, "gateway timeout", "unknown", false],
  ])("HTTP %i (%s) fails with %s", async (status, message, code, retryable) => {
    server().enqueue(ROUTE, { ...anthropic.error(status, message), headers: { "x-should-retry": "false", "content-type": "application/json" } });
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options());
    const failure = expectLLMError(outcome.error, code, retryable);
    expect(failure.message).toContain(message);
    expect(failure.statusCode).toBe(status);
    if (status === 429) expect(failure.retryAfterMs).toBe(12000);
    expect(outcome.events).toEqual([]);
  });

  it("retries inside the call as the library does, honouring retry-after-ms", async () => {
    server().enqueue(
      ROUTE,
      anthropic.error(429, "slow down", { headers: { "retry-after-ms": "300" } }),
      anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "ok" }] })),
    );
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options());
    expect(outcome.error).toBeNull();
    expect(outcome.text).toBe("ok");
    const [first, second] = await server().waitForRequests(2);
    expect(second!.receivedAt - first!.receivedAt).toBeGreaterThanOrEqual(290);
  });

  it("keeps the key out of error texts and console lines when the service echoes it", async () => {
    const printed: string[] = [];
    for (const level of ["log", "info", "warn", "error", "debug"] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void printed.push(args.map(String).join(" ")));
    }
    server().enqueue(ROUTE, {
      ...anthropic.error(401, `invalid x-api-key ${KEY} (Authorization: Bearer ${KEY})`),
      headers: { "x-should-retry": "false", "content-type": "application/json" },
    });
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options());
    const failure = expectLLMError(outcome.error, "authentication", false);
    expect(failure.message).toContain("invalid x-api-key");
    expect(failure.message).not.toContain(KEY);
    expect(String(failure.stack)).not.toContain(KEY);
    expect(printed.join("\n")).not.toContain(KEY);
  });

  it.each<[string, Record<string, unknown>]>([
    ["the stream ends without a stop reason", {}],
    ["the connection breaks mid-answer", { after: "disconnect" }],
  ])("%s: a network error, not an answer, and the text so far was delivered", async (_name, how) => {
    const events = anthropic.message({ blocks: [{ type: "text", deltas: ["partial ", "answer"] }] });
    const cut = events.filter((e) => e.type !== "message_delta" && e.type !== "message_stop" && e.type !== "content_block_stop");
    server().enqueue(ROUTE, { ...anthropic.stream(cut), ...how });
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options());
    expectLLMError(outcome.error, "network_error", true);
    expect(outcome.text).toBe("partial answer");
    expect(outcome.done).toBeUndefined();
  });

  it("an error event mid-stream fails the call with the service's text", async () => {
    const start = anthropic.message({ blocks: [{ type: "text", text: "so far" }] }).slice(0, 4);
    server().enqueue(ROUTE, anthropic.stream([...start, anthropic.streamError("overloaded_error", "Overloaded")]));
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options());
    const failure = expectLLMError(outcome.error, "unknown", false);
    expect(failure.message).toContain("Overloaded");
    expect(outcome.text).toBe("so far");
  });

  it("a stream that goes silent past its limit fails, is cancelled at the server, and is no answer", async () => {
    setStreamIdleMs(400);
    const events = anthropic.message({ blocks: [{ type: "text", text: "waiting" }] }).slice(0, 4);
    server().enqueue(ROUTE, { ...anthropic.stream(events), after: "stall" });
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options());
    const failure = expectLLMError(outcome.error, "network_error", true);
    expect(failure.message).toBe("Stream idle timeout: no data received for 0.4s");
    expect(outcome.text).toBe("waiting");
    expect(outcome.done).toBeUndefined();
    await server().waitForClose(0, 5000);
  });
});

describe("cancellation", () => {
  it("mid-stream: done cancelled, the partial answer kept, the transfer ended", async () => {
    const events = anthropic.message({
      blocks: [{ type: "text", text: "first words" }, { type: "thinking", deltas: ["half a thought"] }],
    });
    server().enqueue(ROUTE, { ...anthropic.stream(events.slice(0, 7)), after: "stall" });
    const controller = new AbortController();
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options({ signal: controller.signal }), (event) => {
      if (event.type === "text") setTimeout(() => controller.abort(), 50);
    });
    expect(outcome.error).toBeNull();
    expect(outcome.text).toBe("first words");
    expect(outcome.events.filter((e) => e.type === "thinking")).toEqual([{ type: "thinking", thinking: "half a thought" }]);
    expect(outcome.done).toEqual({ type: "done", stopReason: "cancelled" });
    await server().waitForClose(0, 5000);
  });

  it("before the answer: done cancelled", async () => {
    server().enqueue(ROUTE, { ...anthropic.stream(anthropic.message()), delayMs: 2000 });
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 100);
    const outcome = await runCall(new AnthropicAdapter(), [user("Hi")], options({ signal: controller.signal }));
    expect(outcome.error).toBeNull();
    expect(outcome.events).toEqual([{ type: "done", stopReason: "cancelled" }]);
  });
});
