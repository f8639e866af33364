import { describe, expect, it } from "vitest";
import { STRING_TABLES } from "../i18n";
import {
  backgroundAgentDetail,
  computerUseLine,
  contextWarningOf,
  formatTokenCount,
  imCapabilityOf,
  imRounds,
  usageChip,
  type BackgroundAgentTask,
} from "./statusBars";
import type { Message } from "./store/types";

const en = STRING_TABLES["en-US"].chat;

describe("contextWarningOf", () => {
  it.each([
    [undefined, "none"],
    [0, "none"],
    [1, "warning"],
    [2, "critical"],
    [3, "critical"],
  ] as const)("level %j is %s", (level, warning) => {
    expect(contextWarningOf(level)).toBe(warning);
  });
});

describe("backgroundAgentDetail", () => {
  const task = (over: Partial<BackgroundAgentTask>): BackgroundAgentTask => ({
    taskId: "t",
    agentName: "researcher",
    status: "running",
    startTime: 10_000,
    subagentId: "s",
    ...over,
  });
  it.each([
    ["a running agent's activity and calls", task({ currentActivity: "web_search", toolCallCount: 3 }), "web_search (3)"],
    ["a running agent's activity without calls", task({ currentActivity: "web_search", toolCallCount: 0 }), "web_search"],
    ["a running agent's time without activity", task({}), "42s"],
    ["a finished agent's run time", task({ status: "completed", endTime: 17_900, currentActivity: "ignored" }), "7s"],
    ["a failed agent's run time", task({ status: "error", endTime: 11_000 }), "1s"],
  ])("%s", (_, t, expected) => {
    expect(backgroundAgentDetail(t, 52_500)).toBe(expected);
  });
});

describe("IM bar values", () => {
  const message = (role: "user" | "assistant", isSystem = false) => ({ id: "m", role, content: "", timestamp: 0, isSystem }) as Message;
  const conversation = { messages: [message("user"), message("assistant"), message("user"), message("user", true)] };

  it.each([
    ["the session's count", { key: "k", conversationId: "c", messageCount: 9 }, 9],
    ["the user messages without a session", undefined, 2],
  ])("counts rounds from %s", (_, session, rounds) => {
    expect(imRounds(conversation, session)).toBe(rounds);
  });

  it.each([
    [{ key: "k", conversationId: "c", capability: "full" }, { capability: "read_tools" }, "full"],
    [{ key: "k", conversationId: "c" }, { capability: "read_tools" }, "read_tools"],
    [undefined, undefined, "safe_tools"],
  ])("takes the capability of %j over %j", (session, channel, capability) => {
    expect(imCapabilityOf(session, channel)).toBe(capability);
  });
});

describe("computerUseLine", () => {
  it.each([
    [{ status: "active", stepCount: 0 }, "正在操控电脑"],
    [{ status: "active", stepCount: 4 }, "正在操控电脑 · 第 4 步"],
    [{ status: "paused", stepCount: 4 }, null],
    [undefined, null],
  ])("%j", (status, line) => {
    expect(computerUseLine(status)).toBe(line);
  });
});

describe("usage chip", () => {
  it.each([
    [1_234_567, "1.2M"],
    [1_000_000, "1.0M"],
    [1_500, "1.5k"],
    [999, "999"],
    [0, "0"],
  ])("writes %d as %s", (n, text) => {
    expect(formatTokenCount(n)).toBe(text);
  });

  const totals = (over = {}) => ({ inputTokens: 1_200, outputTokens: 300, cacheReadTokens: 0, cacheCreationTokens: 0, requests: 3, ...over });

  it.each([
    ["plain totals", totals(), { text: "1.5k tokens · 3 requests", tooltip: "Input: 1.2k · Output: 300 · 3 requests" }],
    ["cache reads", totals({ cacheReadTokens: 5_000 }), { text: "1.5k tokens · 3 requests", tooltip: "Input: 1.2k (cache 5.0k) · Output: 300 · 3 requests" }],
    ["cache creations only", totals({ cacheCreationTokens: 10 }), { text: "1.5k tokens · 3 requests", tooltip: "Input: 1.2k (cache 0) · Output: 300 · 3 requests" }],
    ["one request", totals({ requests: 1 }), { text: "1.5k tokens · 1 request", tooltip: "Input: 1.2k · Output: 300 · 1 request" }],
    ["one token", totals({ inputTokens: 1, outputTokens: 0, requests: 1 }), { text: "1 token · 1 request", tooltip: "Input: 1 · Output: 0 · 1 request" }],
    ["no tokens", totals({ inputTokens: 0, outputTokens: 0 }), null],
    ["no totals", undefined, null],
  ])("%s", (_, t, chip) => {
    expect(usageChip(t, en, "en-US")).toEqual(chip);
  });

  it.each([
    [totals({ requests: 1 }), "1.5k token · 1 次请求"],
    [totals({ requests: 2 }), "1.5k token · 2 次请求"],
  ])("in Chinese: %j", (t, text) => {
    expect(usageChip(t, STRING_TABLES["zh-CN"].chat, "zh-CN")?.text).toBe(text);
  });
});
