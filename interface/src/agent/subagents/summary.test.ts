import { describe, expect, it, vi } from "vitest";

vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  const host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => host.invoke(cmd, args), listen: async () => () => {} };
});

import { useChatStore, whenIndexMerged } from "../../chat/store/chatStore";
import type { Message } from "../../llm";
import { summarizeConversationForSubagent, summarizeForSubagent } from "./summary";

const msg = (role: "user" | "assistant", content: Message["content"], tools: string[] = []): Message => ({
  id: Math.random().toString(36),
  role,
  content,
  ...(tools.length > 0 ? { toolCalls: tools.map((name, i) => ({ id: `t${i}`, name, input: {} })) } : {}),
});

describe("summarizeForSubagent", () => {
  it.each([
    { name: "no messages", messages: [], summary: "" },
    { name: "only empty texts", messages: [msg("assistant", "", ["read_file"])], summary: "" },
    {
      name: "speakers and tool names",
      messages: [msg("user", "整理文件"), msg("assistant", "好的", ["list_directory", "read_file"])],
      summary: "用户: 整理文件\n助手: 好的 [使用工具: list_directory, read_file]",
    },
    {
      name: "text blocks of a message",
      messages: [msg("user", [{ type: "text", text: "look" }, { type: "text", text: "here" }])],
      summary: "用户: look\nhere",
    },
    { name: "a long text cut to 300 characters", messages: [msg("user", "x".repeat(301))], summary: `用户: ${"x".repeat(300)}...` },
    { name: "a text of exactly 300 characters", messages: [msg("user", "y".repeat(300))], summary: `用户: ${"y".repeat(300)}` },
  ])("$name", ({ messages, summary }) => {
    expect(summarizeForSubagent(messages)).toBe(summary);
  });

  it("keeps the last ten messages that have text", () => {
    const messages = Array.from({ length: 12 }, (_, i) => msg(i % 2 === 0 ? "user" : "assistant", `m${i}`));
    messages.splice(11, 0, msg("assistant", ""));
    const lines = summarizeForSubagent(messages).split("\n");
    expect(lines).toHaveLength(10);
    expect(lines[0]).toBe("用户: m2");
    expect(lines[9]).toBe("助手: m11");
  });

  it("reads a conversation of the store; an unknown one gives nothing", async () => {
    await whenIndexMerged();
    const id = useChatStore.getState().createConversation(null);
    useChatStore.getState().addMessage(id, { id: "u1", role: "user", content: "你好", timestamp: 1 });
    expect(summarizeConversationForSubagent(id)).toBe("用户: 你好");
    expect(summarizeConversationForSubagent("missing")).toBe("");
  });
});
