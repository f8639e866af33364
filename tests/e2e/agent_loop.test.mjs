// The agent loop in a real browser: Debian's Chromium on the page of
// `tarnix --serve` (?bench=1), a conversation run by `runAgentLoop` against
// the scripted model server speaking Anthropic's wire format, every request
// leaving through the host's native fetch. What the model is sent is read off
// the server's records; what the user sees, off the conversation store.

import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction, seedModelService, startConversation } from "./app.mjs";
import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const KEY = "sk-e2e-0123456789abcdefghij";
const MESSAGES_ROUTE = "POST /v1/messages";

const RESUME_TEXT =
  "Output token limit reached. Resume directly — no apology, no recap of what you were doing. Pick up mid-thought if that is where the cut happened. Break remaining work into smaller pieces.";
const WATCHDOG_ERROR = "Turn watchdog deadline exceeded (30min)";
const WATCHDOG_TEXT = "**网络/模型超时**：Turn watchdog deadline exceeded (30min)\n请重试，或更换更快的模型 / 调高 TURN_TIMEOUT_MS。";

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
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.runAgentLoop === "function", null, WAIT);
});
afterEach(async () => {
  await context?.close();
  server.reset();
});

// ------------------------------------------------------------ helpers

/** Points the active model at the scripted server; resolves with a new conversation's id. */
async function newConversation({ apiKey = KEY } = {}) {
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  await seedModelService(page, server.url, { apiKey });
  return startConversation(page, null);
}

/** Registers a tool in the page; `kind` picks its body (the page cannot take functions from here). */
function registerTool(name, kind) {
  return page.evaluate(
    ({ name, kind }) => {
      const bodies = {
        // Answers with what it was asked for.
        echo: async (input) => `found ${input.q}`,
        // Answers like echo, but the call for "slow" only once the call for
        // "fast" has its result in the conversation: the later call ends first.
        fastFirst: async (input) => {
          const chat = window.__tarnixBench.agent.useChatStore;
          const fastDone = () =>
            Object.values(chat.getState().conversations).some((c) =>
              c.messages.some((m) => (m.toolCalls ?? []).some((t) => t.input?.q === "fast" && t.result !== undefined)),
            );
          if (input.q === "slow") while (!fastDone()) await new Promise((r) => setTimeout(r, 20));
          return `found ${input.q}`;
        },
        // Starts and never settles.
        hang: () => {
          window.__toolStarted = (window.__toolStarted ?? 0) + 1;
          return new Promise(() => {});
        },
      };
      window.__tarnixBench.agent.toolRegistry.register({
        name,
        description: `test tool ${name}`,
        inputSchema: { type: "object", properties: { q: { type: "string" } } },
        execute: bodies[kind],
      });
    },
    { name, kind },
  );
}

/** Starts the loop without waiting for it; its result lands on window.__runResult. */
function startRun(conversationId, text) {
  return page.evaluate(
    ({ id, text }) => {
      window.__runResult = undefined;
      window.__tarnixBench.agent.runAgentLoop(id, text).then(
        (result) => (window.__runResult = result),
        (error) => (window.__runResult = { thrown: String(error?.stack ?? error) }),
      );
    },
    { id: conversationId, text },
  );
}

/** Waits (bounded) for the run's result. */
async function runResult(timeout = WAIT.timeout) {
  await page.waitForFunction(() => window.__runResult !== undefined, null, { timeout });
  return page.evaluate(() => window.__runResult);
}

/** The conversation as the store holds it, in a form that crosses into the test. */
function conversation(conversationId) {
  return page.evaluate((id) => {
    const c = window.__tarnixBench.agent.useChatStore.getState().conversations[id];
    return {
      status: c.status,
      messages: c.messages.map((m) => ({
        role: m.role,
        content: m.content,
        isSystem: m.isSystem === true,
        toolCalls: (m.toolCalls ?? []).map(({ id, name, input, result, isExecuting }) => ({ id, name, input, result, isExecuting })),
      })),
    };
  }, conversationId);
}

/** The text of an Anthropic message's content (a string, or its text blocks). */
function textOf(content) {
  return typeof content === "string" ? content : content.filter((b) => b.type === "text").map((b) => b.text).join("");
}

/**
 * The tool_use and tool_result blocks of a request's messages, in order. Ids
 * are made afresh for each request, so a result names its call by the call's
 * place in this list.
 */
function toolTraffic(body) {
  const blocks = body.messages.flatMap((m) =>
    (Array.isArray(m.content) ? m.content : []).filter((b) => b.type === "tool_use" || b.type === "tool_result").map((b) => ({ role: m.role, b })),
  );
  const uses = blocks.filter(({ b }) => b.type === "tool_use").map(({ b }) => b.id);
  return blocks.map(({ role, b }) =>
    b.type === "tool_use"
      ? { role, use: uses.indexOf(b.id), name: b.name, input: b.input }
      : { role, resultOf: uses.indexOf(b.tool_use_id), content: b.content },
  );
}

/** A stream that sends `deltas` of a text answer and then stalls with the connection open. */
function stalledText(deltas) {
  const events = anthropic.message({ blocks: [{ type: "text", deltas }] });
  // message_start, content_block_start, ping, then the deltas: no stop, no end.
  return { ...anthropic.stream(events.slice(0, 3 + deltas.length)), after: "stall" };
}

const toolUse = (id, input, text) =>
  anthropic.stream(
    anthropic.message({
      blocks: [...(text ? [{ type: "text", text }] : []), { type: "tool_use", id, name: "lookup", input }],
      stopReason: "tool_use",
    }),
  );
const textAnswer = (text, stopReason = "end_turn") => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }], stopReason }));

// ------------------------------------------------------------ a run to its end

test("three turns: text and a tool, another tool, the answer; each request carries the prompt and the results so far", TEST, async () => {
  const id = await newConversation();
  await registerTool("lookup", "echo");
  server.enqueue(
    MESSAGES_ROUTE,
    toolUse("toolu_e2e_1", { q: "alpha" }, "Let me look that up."),
    toolUse("toolu_e2e_2", { q: "beta" }),
    textAnswer("Alpha and beta are both there."),
  );

  await startRun(id, "Where are alpha and beta?");
  assert.deepEqual(await runResult(), { reason: "completed" });
  const requests = await server.waitForRequests(3, WAIT.timeout);
  assert.equal(server.requests.length, 3);

  for (const { body } of requests) {
    const system = body.system;
    assert.ok(Array.isArray(system) && system.every((b) => b.type === "text"), "the system prompt goes as text blocks");
    assert.ok(system[0].text.includes("## 工作方式 - 主动出击！"));
    // One cache mark, behind the last text that stays the same for the whole run.
    const marked = system.flatMap((b, i) => (b.cache_control ? [i] : []));
    assert.equal(marked.length, 1, "one cache mark");
    assert.deepEqual(system[marked[0]].cache_control, { type: "ephemeral" });
    assert.ok(system[marked[0]].text.includes("## 安全提醒（每轮检查）"));
    const time = system.findIndex((b) => b.text.includes("## 当前时间"));
    assert.ok(time > 0, "the current time has a block of its own");
    assert.equal(system[time].cache_control, undefined);
    // After the mark, what changes from turn to turn: here the tool offered by name only.
    const tail = system.slice(marked[0] + 1);
    assert.ok(tail.length > 0 && tail.every((b) => b.cache_control === undefined));
    assert.ok(tail.some((b) => b.text.includes("lookup")));
    assert.deepEqual(body.messages[0], { role: "user", content: [{ type: "text", text: "Where are alpha and beta?" }] });
  }
  // The cached part is the same on every turn.
  const cachedTexts = requests.map(({ body }) => body.system.filter((b) => b.cache_control).map((b) => b.text));
  assert.deepEqual(cachedTexts[1], cachedTexts[0]);
  assert.deepEqual(cachedTexts[2], cachedTexts[0]);

  const [first, second, third] = requests.map((r) => r.body);
  assert.deepEqual(toolTraffic(first), []);
  assert.equal(first.messages.length, 1);
  const turnOne = [
    { role: "assistant", use: 0, name: "lookup", input: { q: "alpha" } },
    { role: "user", resultOf: 0, content: "found alpha" },
  ];
  const turnTwo = [
    { role: "assistant", use: 1, name: "lookup", input: { q: "beta" } },
    { role: "user", resultOf: 1, content: "found beta" },
  ];
  assert.deepEqual(toolTraffic(second), turnOne);
  assert.deepEqual(toolTraffic(third), [...turnOne, ...turnTwo]);
  // The first turn's text stays with its tool call.
  assert.deepEqual(second.messages[1].content[0], { type: "text", text: "Let me look that up." });
  assert.deepEqual(third.messages.map((m) => m.role), ["user", "assistant", "user", "assistant", "user"]);

  const stored = await conversation(id);
  assert.equal(stored.status, "completed");
  const last = stored.messages.at(-1);
  assert.equal(last.role, "assistant");
  assert.equal(last.content, "Alpha and beta are both there.");
  const calls = stored.messages.flatMap((m) => m.toolCalls);
  assert.deepEqual(
    calls.map(({ id, result, isExecuting }) => ({ id, result, isExecuting })),
    [
      { id: "toolu_e2e_1", result: "found alpha", isExecuting: false },
      { id: "toolu_e2e_2", result: "found beta", isExecuting: false },
    ],
  );
});

test("two calls of one turn run at once; the later one ends first, the next request still has them in call order", TEST, async () => {
  const id = await newConversation();
  await registerTool("lookup", "fastFirst");
  server.enqueue(
    MESSAGES_ROUTE,
    anthropic.stream(
      anthropic.message({
        blocks: [
          { type: "tool_use", id: "toolu_e2e_slow", name: "lookup", input: { q: "slow" } },
          { type: "tool_use", id: "toolu_e2e_fast", name: "lookup", input: { q: "fast" } },
        ],
        stopReason: "tool_use",
      }),
    ),
    textAnswer("Both found."),
  );

  await startRun(id, "Look up slow and fast.");
  assert.deepEqual(await runResult(), { reason: "completed" });
  const [, second] = (await server.waitForRequests(2, WAIT.timeout)).map((r) => r.body);
  assert.deepEqual(toolTraffic(second), [
    { role: "assistant", use: 0, name: "lookup", input: { q: "slow" } },
    { role: "assistant", use: 1, name: "lookup", input: { q: "fast" } },
    { role: "user", resultOf: 0, content: "found slow" },
    { role: "user", resultOf: 1, content: "found fast" },
  ]);
  const calls = (await conversation(id)).messages.flatMap((m) => m.toolCalls);
  assert.deepEqual(
    calls.map(({ id, result }) => [id, result]),
    [
      ["toolu_e2e_slow", "found slow"],
      ["toolu_e2e_fast", "found fast"],
    ],
  );
});

test("an answer cut at the output limit twice is resumed, with a raised budget only the first time", TEST, async () => {
  const id = await newConversation();
  server.enqueue(
    MESSAGES_ROUTE,
    textAnswer("The first part", "max_tokens"),
    textAnswer("the second part", "max_tokens"),
    textAnswer("and the end."),
  );

  await startRun(id, "Write it all.");
  assert.deepEqual(await runResult(), { reason: "completed" });
  const [first, second, third] = (await server.waitForRequests(3, WAIT.timeout)).map((r) => r.body);
  assert.equal(server.requests.length, 3);

  for (const body of [second, third]) {
    const last = body.messages.at(-1);
    assert.equal(last.role, "user");
    assert.equal(textOf(last.content), RESUME_TEXT);
  }
  assert.ok(Number.isInteger(first.max_tokens) && first.max_tokens > 0);
  assert.equal(second.max_tokens, 2 * first.max_tokens);
  assert.equal(third.max_tokens, first.max_tokens);
  // Each resume sends back what the cut answers said so far.
  assert.deepEqual(
    third.messages.map((m) => [m.role, textOf(m.content)]),
    [
      ["user", "Write it all."],
      ["assistant", "The first part"],
      ["user", RESUME_TEXT],
      ["assistant", "the second part"],
      ["user", RESUME_TEXT],
    ],
  );

  const stored = await conversation(id);
  assert.equal(stored.status, "completed");
  assert.equal(stored.messages.at(-1).content, "and the end.");
});

test("a 429 is retried and the run completes", TEST, async () => {
  const id = await newConversation();
  server.enqueue(
    MESSAGES_ROUTE,
    // The client library takes a zero wait as "none given" and falls back to its own short back-off.
    anthropic.error(429, "Number of requests exceeds your rate limit", { headers: { "retry-after": "0" } }),
    textAnswer("Here after all."),
  );

  await startRun(id, "Hello?");
  assert.deepEqual(await runResult(), { reason: "completed" });
  const [first, second] = await server.waitForRequests(2, WAIT.timeout);
  assert.equal(server.requests.length, 2);
  assert.deepEqual(second.body, first.body, "the retry sends the same request");

  const stored = await conversation(id);
  assert.equal(stored.status, "completed");
  assert.deepEqual(
    stored.messages.map((m) => [m.role, m.content]),
    [
      ["user", "Hello?"],
      ["assistant", "Here after all."],
    ],
  );
});

// ------------------------------------------------------------ stops

describe("a stop by the user", () => {
  test("while the answer streams: aborted, idle, the partial text kept, the transfer ended", TEST, async () => {
    const id = await newConversation();
    server.enqueue(MESSAGES_ROUTE, stalledText(["Half ", "an answer"]));

    await startRun(id, "Tell me everything.");
    await page.waitForFunction(
      (id) => {
        const m = window.__tarnixBench.agent.useChatStore.getState().conversations[id].messages.at(-1);
        return m?.role === "assistant" && m.content === "Half an answer";
      },
      id,
      WAIT,
    );
    assert.equal(server.requests[0].closed, false);
    await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().cancelStreaming(id), id);

    assert.deepEqual(await runResult(), { reason: "aborted" });
    const stored = await conversation(id);
    assert.equal(stored.status, "idle");
    const last = stored.messages.at(-1);
    assert.equal(last.role, "assistant");
    assert.equal(last.content, "Half an answer\n\n*[已停止]*");
    await server.waitForClose(0, 10000);
    assert.equal(server.requests.length, 1);
  });

  test("while a tool runs: aborted, idle, the call closed with a result", TEST, async () => {
    const id = await newConversation();
    await registerTool("lookup", "hang");
    server.enqueue(MESSAGES_ROUTE, toolUse("toolu_e2e_hang", { q: "forever" }));

    await startRun(id, "Look it up.");
    await page.waitForFunction(() => window.__toolStarted === 1, null, WAIT);
    const running = await conversation(id);
    assert.deepEqual(
      running.messages.flatMap((m) => m.toolCalls).map(({ id, isExecuting }) => ({ id, isExecuting })),
      [{ id: "toolu_e2e_hang", isExecuting: true }],
    );
    await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().cancelStreaming(id), id);

    assert.deepEqual(await runResult(), { reason: "aborted" });
    const stored = await conversation(id);
    assert.equal(stored.status, "idle");
    const calls = stored.messages.flatMap((m) => m.toolCalls);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].isExecuting, false);
    assert.equal(typeof calls[0].result, "string");
    assert.notEqual(calls[0].result, "");
    // The model was not asked again.
    assert.equal(server.requests.length, 1);
  });
});

// ------------------------------------------------------------ failures

test("the turn watchdog ends a stalled turn with its error", TEST, async () => {
  const id = await newConversation();
  server.enqueue(MESSAGES_ROUTE, stalledText(["Thinking it over"]));
  await page.evaluate(() => window.__tarnixBench.agent.setTurnTimeoutMs(1500));
  try {
    await startRun(id, "Take your time.");
    assert.deepEqual(await runResult(), { reason: "error", error: WATCHDOG_ERROR });
    const stored = await conversation(id);
    assert.equal(stored.status, "error");
    const last = stored.messages.at(-1);
    assert.equal(last.role, "assistant");
    assert.equal(last.content, WATCHDOG_TEXT);
    await server.waitForClose(0, 10000);
  } finally {
    await page.evaluate(() => window.__tarnixBench.agent.setTurnTimeoutMs());
  }
});

test("without an API key: the user's text and the hint, no request", TEST, async () => {
  const id = await newConversation({ apiKey: "" });
  server.enqueue(MESSAGES_ROUTE, textAnswer("never sent"));

  await startRun(id, "Hi there");
  assert.deepEqual(await runResult(), { reason: "error", error: "API Key not configured" });
  const stored = await conversation(id);
  assert.deepEqual(
    stored.messages.map((m) => [m.role, m.content]),
    [
      ["user", "Hi there"],
      ["assistant", "请先在设置中配置你的 API Key。"],
    ],
  );
  assert.equal(server.requests.length, 0);
});
