// The model adapters in a real browser: Debian's Chromium on the page of
// `tarnix --serve` (?bench=1), every request leaving through the host's
// native fetch to the scripted model server on 127.0.0.1, for both wire
// formats.

import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";

import { anthropic, openai, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction } from "./app.mjs";
import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const KEY = "sk-e2e-0123456789abcdefghij";

const MESSAGES_ROUTE = "POST /v1/messages";
const COMPLETIONS_ROUTE = "POST /v1/chat/completions";

let host;
let browser;
let context;
let page;
let server;

before(async () => {
  host = await startServe();
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
}, TEST);
after(async () => {
  await browser?.close();
  await server?.close();
  await host?.stop();
});
beforeEach(async () => {
  server.reset();
  context = await browser.newContext();
  page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.llm?.start === "function", null, WAIT);
});
afterEach(async () => {
  await context?.close();
  server.reset();
});

// ------------------------------------------------------------ helpers

const FORMATS = {
  anthropic: { apiFormat: "anthropic", model: "claude-sonnet-4-6", route: MESSAGES_ROUTE },
  openai: { apiFormat: "openai-compatible", model: "gpt-4.1", route: COMPLETIONS_ROUTE },
};

/** Starts one model call in the page; resolves with its id. */
function startCall(format, { messages = [userMessage("Hi")], options = {}, retry } = {}) {
  const { apiFormat, model } = FORMATS[format];
  const call = { apiFormat, messages, options: { model, apiKey: KEY, baseUrl: server.url, ...options }, retry };
  return page.evaluate((c) => window.__tarnixBench.llm.start(c), call);
}

/** Waits (bounded) until the call has ended, successfully or not; resolves with its state. */
async function endOf(id) {
  await page.waitForFunction((n) => window.__tarnixBench.llm.state(n)?.endedAt !== null, id, WAIT);
  return page.evaluate((n) => window.__tarnixBench.llm.state(n), id);
}

function waitForEvent(id, type) {
  return page.waitForFunction(
    ({ n, t }) => {
      const state = window.__tarnixBench.llm.state(n);
      return state.endedAt !== null || state.events.some((e) => e.type === t);
    },
    { n: id, t: type },
    WAIT,
  );
}

const textOf = (state) => state.events.filter((e) => e.type === "text").map((e) => e.text).join("");
const typesOf = (state) => state.events.map((e) => e.type);
const withoutTimes = (events) => events.map(({ at, ...event }) => event);

function userMessage(content) {
  return { id: `u-${Math.random()}`, role: "user", content, timestamp: Date.now() };
}

const readFile = {
  name: "read_file",
  description: "读取文件",
  inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] },
};

// ------------------------------------------------------------ answers

describe("a streamed text answer", () => {
  const TEXT = ["Grüß ", "dich – ", "世界 ✓ ", "🙂"];

  test("anthropic: text piece by piece through the host, cut inside characters and lines", TEST, async () => {
    const events = anthropic.message({ blocks: [{ type: "text", deltas: TEXT }], usage: { input_tokens: 321 }, finalUsage: { output_tokens: 9 } });
    server.enqueue(MESSAGES_ROUTE, { ...anthropic.stream(events), chunkBytes: 5, gapMs: 2 });
    const state = await endOf(await startCall("anthropic"));
    assert.equal(state.error, null);
    assert.deepEqual(
      state.events.filter((e) => e.type === "text").map((e) => e.text),
      TEXT,
    );
    assert.deepEqual(withoutTimes([state.events.at(-1)]), [
      { type: "done", stopReason: "end_turn", usage: { inputTokens: 321, outputTokens: 9, cacheCreationInputTokens: 0, cacheReadInputTokens: 0 } },
    ]);
    const [request] = await server.waitForRequests(1);
    assert.equal(request.headers.authorization, `Bearer ${KEY}`);
    assert.ok(request.headers["anthropic-version"]);
    // The host's own client sent it: a page's fetch would have named its origin.
    assert.equal(request.headers.origin, undefined);
    assert.equal(request.body.stream, true);
  });

  test("openai: text piece by piece through the host, then the usage", TEST, async () => {
    server.enqueue(COMPLETIONS_ROUTE, { ...openai.stream(openai.answer({ content: TEXT })), chunkBytes: 5, gapMs: 2 });
    const state = await endOf(await startCall("openai"));
    assert.equal(state.error, null);
    assert.equal(textOf(state), TEXT.join(""));
    assert.deepEqual(withoutTimes(state.events.filter((e) => e.type !== "text")), [
      { type: "done", stopReason: "end_turn" },
      { type: "usage", usage: { inputTokens: 30, outputTokens: 12 } },
    ]);
    const [request] = await server.waitForRequests(1);
    assert.equal(request.headers.authorization, `Bearer ${KEY}`);
    assert.equal(request.headers.origin, undefined);
    assert.deepEqual(request.body.stream_options, { include_usage: true });
  });
});

describe("a tool call whose arguments arrive in many deltas", () => {
  const ARGS = JSON.stringify({ path: "/home/用户/报告 ✓.md", encoding: "utf-8", lines: [1, 20] });
  const PIECES = ARGS.match(/.{1,2}/gu);

  test("anthropic", TEST, async () => {
    const events = anthropic.message({
      blocks: [
        { type: "text", text: "Reading it." },
        { type: "tool_use", id: "toolu_e2e", name: "read_file", partialJson: PIECES },
      ],
      stopReason: "tool_use",
    });
    server.enqueue(MESSAGES_ROUTE, { ...anthropic.stream(events), chunkBytes: 13, gapMs: 1 });
    const state = await endOf(await startCall("anthropic", { options: { tools: [readFile] } }));
    assert.equal(state.error, null);
    assert.ok(PIECES.length > 20);
    assert.deepEqual(withoutTimes(state.events.filter((e) => e.type === "tool_use")), [
      { type: "tool_use", id: "toolu_e2e", name: "read_file", input: JSON.parse(ARGS) },
    ]);
    assert.equal(state.events.at(-1).stopReason, "tool_use");
    const [request] = await server.waitForRequests(1);
    assert.deepEqual(request.body.tools, [
      { name: "read_file", description: "读取文件", input_schema: readFile.inputSchema, cache_control: { type: "ephemeral" } },
    ]);
  });

  test("openai", TEST, async () => {
    const chunks = openai.answer({ toolCalls: [{ id: "call_e2e", name: "read_file", arguments: PIECES }] });
    server.enqueue(COMPLETIONS_ROUTE, { ...openai.stream(chunks), chunkBytes: 13, gapMs: 1 });
    const state = await endOf(await startCall("openai"));
    assert.equal(state.error, null);
    assert.deepEqual(withoutTimes(state.events.filter((e) => e.type === "tool_use")), [
      { type: "tool_use", id: "call_e2e", name: "read_file", input: JSON.parse(ARGS) },
    ]);
    assert.equal(state.events.find((e) => e.type === "done").stopReason, "tool_use");
  });
});

test("thinking and a tool over two turns: the second request carries the thinking block with its signature", TEST, async () => {
  const SIGNATURE = "EqQBCkgIARABGAIiQLx3mP0w+signature/of==";
  server.enqueue(
    MESSAGES_ROUTE,
    anthropic.stream(
      anthropic.message({
        blocks: [
          { type: "thinking", deltas: ["The user wants ", "the file; ", "read it first."], signature: SIGNATURE },
          { type: "tool_use", id: "toolu_turn1", name: "read_file", partialJson: ['{"path"', ': "/a.txt"}'] },
        ],
        stopReason: "tool_use",
      }),
    ),
    anthropic.stream(anthropic.message({ blocks: [{ type: "text", deltas: ["It says ", "hello."] }] })),
  );
  const question = userMessage("What is in /a.txt?");
  const options = { tools: [readFile], enableThinking: true, maxTokens: 16384 };
  const first = await endOf(await startCall("anthropic", { messages: [question], options }));
  assert.equal(first.error, null);
  const thinking = first.events.find((e) => e.type === "thinking");
  const call = first.events.find((e) => e.type === "tool_use");
  assert.deepEqual(withoutTimes([thinking]), [{ type: "thinking", thinking: "The user wants the file; read it first.", signature: SIGNATURE }]);

  // The turn as the loop stores it, with the tool's result.
  const turn = {
    id: "a-1",
    role: "assistant",
    content: "",
    timestamp: Date.now(),
    thinking: thinking.thinking,
    thinkingSignature: thinking.signature,
    toolCalls: [{ id: call.id, name: call.name, input: call.input, isExecuting: false, startTime: Date.now(), result: "hello" }],
  };
  const second = await endOf(await startCall("anthropic", { messages: [question, turn], options }));
  assert.equal(second.error, null);
  assert.equal(textOf(second), "It says hello.");

  const [, request] = await server.waitForRequests(2);
  assert.deepEqual(request.body.thinking, { type: "enabled", budget_tokens: 10000 });
  const [asked, answered, results] = request.body.messages;
  assert.deepEqual(asked, { role: "user", content: [{ type: "text", text: "What is in /a.txt?" }] });
  assert.equal(answered.role, "assistant");
  assert.deepEqual(answered.content[0], { type: "thinking", thinking: "The user wants the file; read it first.", signature: SIGNATURE });
  assert.deepEqual(
    answered.content.slice(1).map(({ type, name, input }) => ({ type, name, input })),
    [{ type: "tool_use", name: "read_file", input: { path: "/a.txt" } }],
  );
  assert.deepEqual(results, { role: "user", content: [{ type: "tool_result", tool_use_id: answered.content[1].id, content: "hello" }] });
});

// ------------------------------------------------------------ failures

describe("429, then success after the retry wait", () => {
  test("openai: the retry policy waits what the service asked", TEST, async () => {
    server.enqueue(
      COMPLETIONS_ROUTE,
      openai.error(429, "Rate limit reached for requests. Please retry after 1 seconds."),
      openai.stream(openai.answer({ content: "finally" })),
    );
    const id = await startCall("openai", { retry: { maxRetries: 3, baseDelayMs: 1000, maxDelayMs: 30000 } });
    const state = await endOf(id);
    assert.equal(state.error, null);
    assert.equal(textOf(state), "finally");
    assert.equal(state.retries.length, 1);
    const [wait] = state.retries;
    assert.equal(wait.retry, 1);
    assert.equal(wait.code, "rate_limit");
    assert.ok(wait.delayMs >= 900 && wait.delayMs <= 1100, `a wait of ${wait.delayMs} ms`);
    const [first, second] = await server.waitForRequests(2);
    assert.ok(second.receivedAt - first.receivedAt >= wait.delayMs - 50, `the retry came ${second.receivedAt - first.receivedAt} ms later`);
  });

  test("anthropic: the client library's own retry honours retry-after-ms", TEST, async () => {
    server.enqueue(
      MESSAGES_ROUTE,
      anthropic.error(429, "Number of requests exceeds your rate limit", { headers: { "retry-after-ms": "700" } }),
      anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "finally" }] })),
    );
    const state = await endOf(await startCall("anthropic"));
    assert.equal(state.error, null);
    assert.equal(textOf(state), "finally");
    const [first, second] = await server.waitForRequests(2);
    assert.ok(second.receivedAt - first.receivedAt >= 650, `the retry came ${second.receivedAt - first.receivedAt} ms later`);
  });
});

describe("a 401", () => {
  for (const [format, answer] of [
    ["anthropic", anthropic.error(401, `invalid x-api-key ${KEY}`, { headers: { "x-should-retry": "false" } })],
    ["openai", openai.error(401, `Incorrect API key provided: ${KEY}.`, { code: "invalid_api_key" })],
  ]) {
    test(`${format}: authentication, not retryable, the key nowhere in the text`, TEST, async () => {
      server.enqueue(FORMATS[format].route, answer);
      const state = await endOf(await startCall(format, { retry: {} }));
      assert.equal(state.error.name, "LLMError");
      assert.equal(state.error.code, "authentication");
      assert.equal(state.error.retryable, false);
      assert.equal(state.error.statusCode, 401);
      assert.ok(!state.error.message.includes(KEY), state.error.message);
      assert.deepEqual(state.retries, []);
      assert.equal(server.requests.length, 1);
    });
  }
});

describe("a stall ends in the error, not in success", () => {
  for (const format of ["anthropic", "openai"]) {
    test(format, TEST, async () => {
      const body =
        format === "anthropic"
          ? anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "thinking about it" }] }).slice(0, 4))
          : openai.stream(openai.answer({ content: ["thinking ", "about it"], finishReason: null, usage: null }), { done: false });
      server.enqueue(FORMATS[format].route, { ...body, after: "stall" });
      await page.evaluate(() => window.__tarnixBench.llm.setStreamIdleMs(1500));
      const state = await endOf(await startCall(format));
      assert.equal(state.done, false);
      assert.equal(state.error.code, "network_error");
      assert.equal(state.error.message, "Stream idle timeout: no data received for 1.5s");
      assert.equal(textOf(state), "thinking about it");
      assert.ok(!typesOf(state).includes("done"), `events: ${typesOf(state)}`);
      await server.waitForClose(0, 10000);
    });
  }
});

describe("cancel mid-stream ends the host's transfer", () => {
  for (const format of ["anthropic", "openai"]) {
    test(format, TEST, async () => {
      const body =
        format === "anthropic"
          ? anthropic.stream(anthropic.message({ blocks: [{ type: "text", deltas: ["first ", "words"] }] }).slice(0, 5))
          : openai.stream(openai.answer({ content: ["first ", "words"], finishReason: null, usage: null }), { done: false });
      server.enqueue(FORMATS[format].route, { ...body, after: "stall" });
      const id = await startCall(format);
      await waitForEvent(id, "text");
      await page.waitForFunction((n) => window.__tarnixBench.llm.state(n).textLength >= "first words".length, id, WAIT);
      assert.equal(server.requests[0].closed, false);
      await page.evaluate((n) => window.__tarnixBench.llm.abort(n), id);
      const state = await endOf(id);
      assert.equal(state.error, null);
      assert.equal(textOf(state), "first words");
      assert.deepEqual(withoutTimes([state.events.at(-1)]), [{ type: "done", stopReason: "cancelled" }]);
      await server.waitForClose(0, 10000);
    });
  }
});
