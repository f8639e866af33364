// @vitest-environment node
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/nativeFetch", () => ({ getNativeFetch: async () => globalThis.fetch }));
// No host here: the logger's file lines have nowhere to go (its console lines stay).
vi.mock("../platform/bridge", () => ({ invoke: async () => Promise.reject("no host in unit tests") }));

import { getModelCapabilities } from "../settings/capabilities";
import { AnthropicAdapter } from "./anthropic";
import {
  calibrateTokenEstimate,
  compressContext,
  computeCallBudget,
  contextFromCache,
  contextUsagePercent,
  contextWarningLevel,
  escalateOutputBudget,
  estimateMessagesTokens,
  estimateTokens,
  estimateToolSchemaTokens,
  getEstimateFactor,
  hardTruncateContext,
  makeContextCache,
  pruneScreenshots,
  resetTokenEstimates,
  setEstimateModel,
  splitIntoRounds,
} from "./context";
import { assistant, user } from "./testing/harness";
import { anthropic, useModelServer } from "./testing/modelServer";
import type { ContentBlock, LLMAdapter, Message } from "./types";

const server = useModelServer({ beforeAll, afterEach, afterAll });

beforeEach(() => resetTokenEstimates());

const png = (data = "P"): ContentBlock => ({ type: "image", source: { type: "base64", media_type: "image/png", data } });

function logged(level: "info" | "warn") {
  const lines: unknown[][] = [];
  vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void lines.push(args));
  return lines;
}

describe("estimates", () => {
  it.each([
    ["", 0],
    ["abcdefgh", 2],
    ["你好世", 2],
    ["你好世abcdefgh", 4],
    ["「」ＡＢ", 3],
    ["a", 1],
  ])("estimateTokens(%j) = %i at factor 1", (text, tokens) => {
    expect(estimateTokens(text)).toBe(tokens);
  });

  it("calibrates toward the reported count, per model", () => {
    setEstimateModel("model-a");
    calibrateTokenEstimate(10000, 12000);
    expect(getEstimateFactor()).toBeCloseTo(1.06, 10);
    expect(estimateTokens("x".repeat(400))).toBe(106);
    calibrateTokenEstimate(0, 500);
    calibrateTokenEstimate(500, 0);
    expect(getEstimateFactor()).toBeCloseTo(1.06, 10);
    setEstimateModel("model-b");
    expect(estimateTokens("x".repeat(400))).toBe(100);
    setEstimateModel("");
    expect(getEstimateFactor("_default")).toBe(1);
  });

  it("counts text, images, thinking, calls and their results of each message", () => {
    const message = assistant([{ type: "text", text: "abcd" }, png(), { type: "text", text: "efg" }], {
      thinking: "12345678",
      toolCalls: [
        { id: "1", name: "abcd", input: { k: 1 }, result: "abcdabcd", resultContent: [png()] },
        { id: "2", name: "abcd", input: {}, result: "" },
      ],
      toolCallsForContext: [{ name: "abcd", input: { k: 1 }, result: "abcdabcd" }],
    });
    // text "abcd\nefg" 2, image 1600, thinking 2, call 1: 1 + 2 + 2, call 2: 1 + 1, context: 1 + 2 + 2, and 4
    expect(estimateMessagesTokens([message])).toBe(2 + 1600 + 2 + 5 + 2 + 5 + 4);
    expect(estimateToolSchemaTokens([{ name: "abcd", description: "abcdefgh", inputSchema: { type: "object" } }])).toBe(1 + 2 + 5 + 10);
  });
});

const deepFreeze = <T>(value: T): T => {
  if (typeof value === "object" && value !== null) {
    for (const child of Object.values(value)) deepFreeze(child);
    Object.freeze(value);
  }
  return value;
};

describe("estimates of stored messages", () => {
  const sample = () =>
    assistant([{ type: "text", text: "读取文件 abcd" }, png()], {
      thinking: "12345678",
      toolCalls: [{ id: "1", name: "read_file", input: { path: "/tmp/x" }, result: "abcdabcd" }],
      toolCallsForContext: [{ name: "read_file", input: { path: "/tmp/x" }, result: "abcdabcd" }],
    });

  it("a frozen message counts as a fresh copy of it does, before and after each calibration", () => {
    const stored = deepFreeze(sample());
    const fresh = () => [structuredClone(stored), structuredClone(stored)];
    for (const [estimated, actual] of [[0, 0], [10000, 12000], [10000, 31000], [10000, 2000]] as const) {
      calibrateTokenEstimate(estimated, actual);
      expect(estimateMessagesTokens([stored, stored])).toBe(estimateMessagesTokens(fresh()));
    }
    expect(getEstimateFactor()).not.toBe(1);
  });

  it("a message that is not frozen is counted as it is now", () => {
    const open = assistant("abcd");
    expect(estimateMessagesTokens([open])).toBe(1 + 4);
    open.content = "abcd".repeat(3);
    open.toolCalls = [{ id: "1", name: "abcd", input: {}, result: "abcd" }];
    expect(estimateMessagesTokens([open])).toBe(3 + 4 + 1 + 1 + 1);
  });

  it("a long history counts as its messages one by one do, through growth, rewrites, cuts, compaction and calibration", () => {
    const counted = (list: Message[]) => list.reduce((sum, message) => sum + estimateMessagesTokens([message]), 0);
    const stored = (message: Message) => deepFreeze(message);
    let history: Message[] = Array.from({ length: 200 }, (_, i) =>
      stored(i % 2 ? assistant(`answer ${i} ${"y".repeat(i)}`, { thinking: "想".repeat(i % 7) }) : user(`question ${i}`)),
    );
    const steps: Array<[string, (h: Message[]) => Message[]]> = [
      ["as it is", (h) => h],
      ["again", (h) => h],
      ["grown by a question and an answer", (h) => [...h, stored(user("more")), stored(assistant("more, answered"))]],
      ["with one of its messages replaced in the same list", (h) => ((h[40] = stored(assistant("swapped ".repeat(50)))), h)],
      ["with an answer in the middle rewritten", (h) => h.map((m, i) => (i === 101 ? stored({ ...m, content: "rewritten ".repeat(40) }) : m))],
      ["with its last messages removed", (h) => h.slice(0, 150)],
      ["compacted: a summary in place of its middle", (h) => [...h.slice(0, 2), stored(user("summary ".repeat(30))), ...h.slice(-80)]],
      ["after a calibration", (h) => (calibrateTokenEstimate(1000, 1700), h)],
      ["with an answer still streaming at its end", (h) => [...h, assistant("streaming")]],
      ["whose streaming answer grew in place", (h) => ((h.at(-1)!.content += " and more of it"), h)],
    ];
    for (const [label, step] of steps) {
      history = step(history);
      expect(estimateMessagesTokens(history), label).toBe(counted(history));
    }
  });

  it.each([["x".repeat(5000)], ["你".repeat(6000)]])("a long text keeps its estimate through calibrations (%#)", (text) => {
    const at = (factor: number) => Math.ceil((/x/.test(text) ? text.length / 4 : text.length / 1.5) * factor);
    expect(estimateTokens(text)).toBe(at(1));
    calibrateTokenEstimate(1000, 2000);
    expect(estimateTokens(text)).toBe(at(getEstimateFactor()));
    expect(estimateTokens(text.slice(1))).toBe(Math.ceil((/x/.test(text) ? (text.length - 1) / 4 : (text.length - 1) / 1.5) * getEstimateFactor()));
  });
});

describe("levels", () => {
  it.each([
    [75000, 100000, 2],
    [59999, 100000, 0],
    [60000, 100000, 1],
    [84999, 100000, 2],
    [85000, 100000, 3],
    [500, 0, 0],
    [500, -10, 0],
  ])("used %i of %i: level %i", (used, budget, level) => {
    expect(contextWarningLevel(used, budget)).toBe(level);
  });

  it.each([
    [75000, 100000, 75],
    [1, 3, 33],
    [10, 0, 0],
  ])("used %i of %i: %i percent", (used, budget, percent) => {
    expect(contextUsagePercent(used, budget)).toBe(percent);
  });
});

describe("output budget", () => {
  it("a thinking model with 8192 in the settings gets 16384; the turn after a resume doubles it once, within the window", () => {
    const budget = computeCallBudget(getModelCapabilities("claude-sonnet-4-6"), { maxOutputTokens: 8192, contextWindowSize: 20000 });
    expect(budget).toEqual({ outputBudget: 16384, contextWindow: 20000, enableThinking: true, thinkingBudget: 10000, supportsVision: true });
    expect(escalateOutputBudget(16384, 20000, 0, false)).toEqual({ budget: 16384, changed: false });
    expect(escalateOutputBudget(16384, 20000, 1, false)).toEqual({ budget: 19000, changed: true });
    expect(escalateOutputBudget(16384, 20000, 2, true)).toEqual({ budget: 16384, changed: false });
    expect(escalateOutputBudget(20000, 20000, 1, false)).toEqual({ budget: 20000, changed: false });
  });

  it("without settings the model's own figures apply", () => {
    expect(computeCallBudget(getModelCapabilities("deepseek-chat"), {})).toMatchObject({
      outputBudget: 8192,
      contextWindow: 128000,
      enableThinking: false,
      supportsVision: false,
    });
  });
});

describe("pruneScreenshots", () => {
  function withShots(n: number): Message[] {
    return Array.from({ length: n }, (_, i) =>
      assistant(`step ${i}`, {
        toolCalls: [{ id: `c${i}`, name: "computer", input: {}, result: "ok", resultContent: [{ type: "text", text: `shot ${i}` }, png(`${i}`)] }],
        toolCallsForContext: [{ name: "computer", input: {}, result: "ok", resultContent: [png(`${i}`)] }],
      }),
    );
  }

  it("six screenshots at 70 %: the first four lose their images, the last two keep them", () => {
    const messages = withShots(6);
    const pruned = pruneScreenshots(messages, 70);
    expect(pruned.map((m) => m.toolCalls![0]!.resultContent!.some((b) => b.type === "image"))).toEqual([false, false, false, false, true, true]);
    expect(pruned[0]!.toolCalls![0]!.resultContent).toEqual([
      { type: "text", text: "shot 0" },
      { type: "text", text: "[1 screenshot(s) removed from history to save context]" },
    ]);
    expect(pruned[0]!.toolCallsForContext![0]!.resultContent).toEqual([{ type: "text", text: "[screenshot removed from history]" }]);
    expect(messages[0]!.toolCalls![0]!.resultContent).toHaveLength(2);
    expect(pruned[5]).toBe(messages[5]);
  });

  it.each([
    [undefined, 3],
    [10, 4],
    [45, 3],
    [60, 2],
  ])("at %s percent %i are kept", (percent, keep) => {
    const pruned = pruneScreenshots(withShots(6), percent);
    expect(pruned.filter((m) => m.toolCalls![0]!.resultContent!.some((b) => b.type === "image"))).toHaveLength(keep);
  });

  it("as many screenshots as may be kept: unchanged", () => {
    const messages = withShots(3);
    expect(pruneScreenshots(messages)).toBe(messages);
  });
});

/** A conversation of `rounds` rounds; each round a user text and an assistant answer of `size` characters. */
function conversation(rounds: number, size: number, { firstAgeMs = 0 }: { firstAgeMs?: number } = {}): Message[] {
  const messages: Message[] = [];
  for (let r = 0; r < rounds; r++) {
    const at = r === 0 ? Date.now() - firstAgeMs : Date.now();
    messages.push(user(`question ${r}`, { timestamp: at }));
    messages.push(assistant(`answer ${r} ${"y".repeat(size)}`, { timestamp: at, thinking: `thought ${r}` }));
  }
  return messages;
}

describe("hardTruncateContext", () => {
  const OLD = 8 * 24 * 3600 * 1000;

  it("within budget: the same list", () => {
    const messages = conversation(8, 100);
    expect(hardTruncateContext(messages, "sys", 100000, 1000)).toBe(messages);
  });

  it("five rounds over budget with a young first round: unchanged", () => {
    const messages = conversation(5, 4000);
    expect(hardTruncateContext(messages, "", 2000, 1000)).toBe(messages);
  });

  it("condenses the middle when that fits, keeps the first and last four rounds, and only the last thinking", () => {
    const messages = conversation(8, 2000);
    const window = estimateMessagesTokens(messages) - 1000 + 1000;
    const result = hardTruncateContext(messages, "", window, 1000);
    expect(result).toHaveLength(messages.length);
    expect(result.slice(0, 2).map((m) => m.content)).toEqual([messages[0]!.content, messages[1]!.content]);
    expect(result[3]!.content).toBe(`answer 1 ${"y".repeat(191)}...`);
    expect(result.slice(8).map((m) => m.content)).toEqual(messages.slice(8).map((m) => m.content));
    expect(result.filter((m) => m.thinking !== undefined).map((m) => m.thinking)).toEqual(["thought 7"]);
  });

  it("drops the middle when condensing is not enough", () => {
    const messages = conversation(20, 1000);
    const keep = [...messages.slice(0, 2), ...messages.slice(-8)];
    const window = estimateMessagesTokens(keep) + 1000 + 50;
    const result = hardTruncateContext(messages, "", window, 1000);
    expect(result.map((m) => m.id)).toEqual(keep.map((m) => m.id));
  });

  it("falls back to the first question and the last two rounds", () => {
    const messages = conversation(8, 3000);
    const result = hardTruncateContext(messages, "", 3000, 1000);
    expect(result.map((m) => m.id)).toEqual([messages[0]!.id, ...messages.slice(-4).map((m) => m.id)]);
  });

  it("an old first round goes too", () => {
    const messages = conversation(8, 3000, { firstAgeMs: OLD });
    const result = hardTruncateContext(messages, "", 3000, 1000);
    expect(result.map((m) => m.id)).toEqual(messages.slice(-4).map((m) => m.id));
  });

  // Stored messages are frozen and replaced by new ones (same id) when they change; others change in place.
  const changed = (message: Message, frozen: boolean): Message => {
    const next: Message = { ...structuredClone(message), content: `changed: ${String(message.content)}`, thinking: "a new thought" };
    return frozen ? deepFreeze(next) : next;
  };
  it.each([
    ["stored answers replaced by new ones", true],
    ["answers changed in place", false],
  ])("a history cut again after %s comes out as a fresh copy of it does", (_case, frozen) => {
    const history = conversation(8, 2000);
    history[13] = assistant("half done", { toolCalls: [{ id: "c", name: "read_file", input: {} }], thinking: "t" });
    if (frozen) deepFreeze(history);
    const window = estimateMessagesTokens(history);
    const cut = (messages: Message[]) => hardTruncateContext(messages, "", window, 1000);
    const fresh = (messages: Message[]) => cut(structuredClone(messages));

    const first = cut(history);
    expect(first).toEqual(fresh(history));
    expect(first[3]!.content).toBe(`answer 1 ${"y".repeat(191)}...`);

    let next = history;
    if (frozen) {
      next = [...history];
      for (const i of [3, 9, 13]) next[i] = changed(history[i]!, true);
    } else {
      for (const i of [3, 9, 13]) Object.assign(history[i]!, changed(history[i]!, false));
    }
    const second = cut(next);
    expect(second).toEqual(fresh(next));
    expect(second[3]!.content).toBe(`changed: answer 1 ${"y".repeat(182)}...`);
    expect([second[9]!.content, second[9]!.thinking]).toEqual([`changed: answer 4 ${"y".repeat(2000)}`, undefined]);
    expect(second[13]!.content).toBe("[read_file]\nchanged: half done");
    expect(estimateMessagesTokens(second)).toBe(estimateMessagesTokens(structuredClone(second)));
  });

  it("assistant messages whose calls all lost their results become plain text", () => {
    const messages = conversation(8, 3000);
    messages[13] = assistant("", { toolCalls: [{ id: "a", name: "read_file", input: {} }, { id: "b", name: "run_command", input: {} }] });
    messages[15] = assistant("half done", { toolCalls: [{ id: "c", name: "read_file", input: {} }] });
    const result = hardTruncateContext(messages, "", 3000, 1000);
    const plain = result.filter((m) => m.role === "assistant").slice(0, 2);
    expect(plain.map((m) => [m.content, m.toolCalls])).toEqual([
      ["[read_file], [run_command] [tool results lost during context compression]", undefined],
      ["[read_file]\nhalf done", undefined],
    ]);
  });
});

describe("compressContext", () => {
  /** An adapter that answers every call with the given text and keeps what it was asked. */
  function summarizer(text: string | Error) {
    const calls: { messages: Message[]; options: unknown }[] = [];
    const adapter: LLMAdapter = {
      async chat(messages, options, onEvent) {
        calls.push({ messages, options });
        if (text instanceof Error) throw text;
        onEvent({ type: "text", text });
        onEvent({ type: "done", stopReason: "end_turn" });
      },
    };
    return { adapter, calls };
  }
  const target = (adapter: LLMAdapter) => ({ adapter, model: "m", apiKey: "k", baseUrl: "https://x.example" });

  it.each<[string, Message[], number]>([
    ["below 65 % of the budget", conversation(8, 400), 1_000_000],
    ["five rounds", conversation(5, 4000), 6000],
    ["a middle under 500 tokens", conversation(6, 380), 2500],
  ])("does nothing with %s", async (_name, messages, window) => {
    const { adapter, calls } = summarizer("summary");
    const result = await compressContext(messages, "", window, 1000, target(adapter));
    expect(result).toEqual({ messages, compressed: false, savedTokens: 0 });
    expect(calls).toHaveLength(0);
  });

  it("replaces the middle by the summary and says so", async () => {
    const info = logged("info");
    const messages = conversation(10, 2000);
    messages[3] = assistant("looked", {
      timestamp: 42,
      toolCalls: [{ id: "x", name: "read_file", input: {}, result: "r" }],
      toolCallsForContext: [{ name: "read_file", input: {}, result: "z".repeat(120) }],
    });
    messages[2] = user("question 1", { timestamp: 41 });
    const { adapter, calls } = summarizer("  the user wants a report  ");
    const result = await compressContext(messages, "system", 8000, 1000, target(adapter));
    expect(result.compressed).toBe(true);
    expect(result.messages.map((m) => m.id)).toEqual([messages[0]!.id, messages[1]!.id, result.messages[2]!.id, ...messages.slice(-8).map((m) => m.id)]);
    const summary = result.messages[2]!;
    expect(summary).toMatchObject({ role: "user", content: "[对话历史摘要]\nthe user wants a report", timestamp: 41 });
    expect(summary.id).toMatch(/^context-summary-[0-9a-z]+$/);
    expect(result.savedTokens).toBe(estimateMessagesTokens(messages) - estimateMessagesTokens(result.messages));

    expect(calls).toHaveLength(1);
    expect(calls[0]!.options).toEqual({ model: "m", apiKey: "k", baseUrl: "https://x.example", maxTokens: 1024 });
    const prompt = calls[0]!.messages[0]!;
    expect(prompt.id).toBe("compress-prompt");
    const text = prompt.content as string;
    expect(text.startsWith("请将以下对话内容压缩为一段简洁的摘要，保留关键信息：\n- 用户的核心需求和意图\n")).toBe(true);
    expect(text).toContain(`\n对话内容：\n用户: question 1\n助手: looked [调用工具: read_file] [工具结果: [read_file: ${"z".repeat(100)}...]]\n用户: question 2\n`);
    expect(text.endsWith("\n\n请直接输出摘要，不要添加额外的标题或格式说明。摘要应当简洁明了，供 AI 助手理解上下文使用。")).toBe(true);
    expect(info.map((args) => args[1])).toEqual(["Context compression triggered", "Context compressed"]);
    expect(info[1]![2]).toMatchObject({ originalCount: 10, compressedCount: 11 });
  });

  /** A summary text whose message makes the compressed list save `ratio` of the history's estimate. */
  function summaryFor(messages: Message[], ratio: number): string {
    const total = estimateMessagesTokens(messages);
    const kept = estimateMessagesTokens([...messages.slice(0, 2), ...messages.slice(4)]);
    const wanted = total - ratio * total - kept;
    let text = "";
    while (estimateMessagesTokens([user(`[对话历史摘要]\n${text}s`)]) <= wanted) text += "s";
    return text;
  }

  it.each<[string, number, boolean, string[]]>([
    ["a summary that saves 9 % is refused", 0.09, false, ["Compression rejected: too few savings"]],
    ["one that saves 10 % is taken", 0.1, true, []],
  ])("%s", async (_name, ratio, compressed, warnings) => {
    const warn = logged("warn");
    const messages = conversation(6, 2400);
    const { adapter } = summarizer(summaryFor(messages, ratio));
    const result = await compressContext(messages, "", 4000, 1000, target(adapter));
    expect(result.compressed).toBe(compressed);
    expect(warn.map((args) => args[1])).toEqual(warnings);
    if (!compressed) {
      expect(result).toEqual({ messages, compressed: false, savedTokens: 0 });
      expect((warn[0]![2] as { savingsRatio: string }).savingsRatio).toMatch(/^(8\.\d|9\.\d)%$/);
    }
  });

  it.each<[string, string | Error, string[]]>([
    ["the model call fails", new Error("down"), ["Context compression failed"]],
    ["the summary is blank", "   ", []],
  ])("never fails: %s", async (_name, answer, warnings) => {
    const warn = logged("warn");
    const messages = conversation(10, 2000);
    const result = await compressContext(messages, "", 8000, 1000, target(summarizer(answer).adapter));
    expect(result).toEqual({ messages, compressed: false, savedTokens: 0 });
    expect(warn.map((args) => args[1])).toEqual(warnings);
  });

  it("asks the real service through the adapter with a plain one-message request", async () => {
    server().enqueue("POST /v1/messages", anthropic.stream(anthropic.message({ blocks: [{ type: "text", deltas: ["short ", "summary"] }] })));
    const messages = conversation(10, 2000);
    const result = await compressContext(messages, "system", 8000, 1000, {
      adapter: new AnthropicAdapter(),
      model: "claude-haiku-4-5-20251001",
      apiKey: "sk-ant-x",
      baseUrl: server().url,
    });
    expect(result.compressed).toBe(true);
    const [request] = await server().waitForRequests(1);
    expect(Object.keys(request!.body).sort()).toEqual(["max_tokens", "messages", "model", "stream"]);
    expect(request!.body.max_tokens).toBe(1024);
    expect(request!.body.messages).toHaveLength(1);
    expect(result.messages[2]!.content).toBe("[对话历史摘要]\nshort summary");
  });
});

describe("summary reuse", () => {
  it("stores the summary with its range and reuses it while the history only grows", () => {
    const history = conversation(10, 10);
    const summary = user("[对话历史摘要]\nS", { id: "context-summary-abc" });
    const compressed = [...history.slice(0, 2), summary, ...history.slice(-8)];
    const cache = makeContextCache(history, compressed);
    expect(cache).toEqual({ summaryMessage: summary, summarizedRange: [2, 12], messageCountAtCompression: 20 });

    const later = [...history, user("next"), assistant("reply")];
    expect(contextFromCache(later, cache)!.map((m) => m.id)).toEqual([
      history[0]!.id,
      history[1]!.id,
      "context-summary-abc",
      ...later.slice(12).map((m) => m.id),
    ]);
    expect(contextFromCache(history.slice(0, 19), cache)).toBeNull();
    expect(contextFromCache(history, undefined)).toBeNull();
  });

  it("no summary among the messages: nothing to store", () => {
    const history = conversation(6, 10);
    expect(makeContextCache(history, history)).toBeNull();
  });

  it("rounds start at user messages; what comes before the first one is a round of its own", () => {
    const lead = assistant("welcome");
    const [u1, a1, u2] = [user("1"), assistant("a"), user("2")];
    expect(splitIntoRounds([lead, u1!, a1!, u2!])).toEqual([[lead], [u1, a1], [u2]]);
    expect(splitIntoRounds([])).toEqual([]);
  });
});
