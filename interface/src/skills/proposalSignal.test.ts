// When a finished run nudges the assistant to propose a skill, and the
// prompt section it gets.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Message, ToolCall } from "../chat/store/types";
import { computeProposalSignal, renderProposalSignalSection } from "./proposalSignal";

const NOW = 1_700_000_000_000;

function call(name: string, extra: Partial<ToolCall> = {}): ToolCall {
  return { id: `${name}-${Math.random()}`, name, input: {}, isExecuting: false, startTime: 0, ...extra };
}

const calls = (n: number, extra: Partial<ToolCall> = {}) => Array.from({ length: n }, () => call("read_file", extra));

function message(toolCalls: ToolCall[], extra: Partial<Message> = {}): Message {
  return { id: `m-${Math.random()}`, role: "assistant", content: "", timestamp: 0, toolCalls, ...extra };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("computeProposalSignal", () => {
  it.each<[string, string, Message[], boolean]>([
    ["four calls, companion", "companion", [message(calls(4))], false],
    ["five calls, companion", "companion", [message(calls(2)), message(calls(3))], true],
    ["four calls, butler", "butler", [message(calls(4))], true],
    ["two calls, butler", "butler", [message(calls(2))], false],
    ["twenty calls, shy", "shy", [message(calls(20))], false],
    ["four calls and one error, butler", "butler", [message([...calls(3), call("run_command", { isError: true })])], false],
    ["three visible and two hidden plan calls, companion", "companion", [message([...calls(3), ...calls(2, { hidden: true })])], false],
    ["three visible and two hidden plan calls, butler", "butler", [message([...calls(3), ...calls(2, { hidden: true })])], true],
    ["a hidden call that failed, butler", "butler", [message([...calls(3), call("update_plan", { hidden: true, isError: true })])], true],
    [
      "a skill already proposed in the run",
      "butler",
      [message([...calls(3), call("skill_manage", { input: { action: "create", agent_proposed: true } })])],
      false,
    ],
    [
      "a direct create only",
      "butler",
      [message([...calls(3), call("skill_manage", { input: { action: "create", agent_proposed: "true" } })])],
      true,
    ],
  ])("%s -> signal %s", (_case, proactivity, messages, expected) => {
    expect(computeProposalSignal(messages, proactivity) !== null).toBe(expected);
  });

  it("describes the run: visible calls counted, no errors, the level", () => {
    const signal = computeProposalSignal([message([...calls(4), ...calls(3, { hidden: true })])], "butler");
    expect(signal).toEqual({ computedAt: NOW, toolCallCount: 4, hadErrors: false, usedSkill: false, triggerLevel: "butler" });
  });

  it.each<[string, Message[]]>([
    ["a use_skill call", [message([...calls(2), call("use_skill")])]],
    ["a message run by a skill", [message(calls(3), { skill: { name: "weekly", description: "d" } })]],
  ])("notes a skill used through %s", (_case, messages) => {
    expect(computeProposalSignal(messages, "butler")).toMatchObject({ usedSkill: true });
  });
});

describe("renderProposalSignalSection", () => {
  const tail = [
    "",
    "如果这次流程**值得复用**（以后可能再做同类任务），考虑调用",
    "`skill_manage(action='create', agent_proposed=true, trigger_reason='一句话说明')`",
    "把经验沉淀成 skill 草稿——用户会在对话里看到提议卡片审核，采纳后下次自动可用。",
    "",
    "**不要调**的情况：",
    '- 一次性操作（"帮我找一下这个文件"这种随手问的）',
    "- 流程高度依赖本次具体参数，不能泛化",
    "- 已有相近 skill 覆盖该场景",
    "",
    '只有明确判断"值得"才调；不确定就别调，让用户主动提出。',
  ];

  it.each([
    [false, "刚完成了 6 步工具调用，无错误。"],
    [true, "刚完成了 6 步工具调用，无错误（本轮用过已有 skill — 如果要沉淀的是新模式而非重复调用同一 skill，才考虑 create）。"],
  ])("renders the section with usedSkill %s", (usedSkill, second) => {
    const signal = { computedAt: NOW, toolCallCount: 6, hadErrors: false as const, usedSkill, triggerLevel: "companion" };
    expect(renderProposalSignalSection(signal)).toBe(["## 上一轮动作回顾", second, ...tail].join("\n"));
  });
});
