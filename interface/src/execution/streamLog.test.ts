import { beforeEach, describe, expect, it, vi } from "vitest";

type StreamLog = typeof import("./streamLog");
let log: StreamLog;

const ctx = { conversationId: "conversation-123456", loopId: "loop-1", turnIdx: 2 };

beforeEach(async () => {
  vi.resetModules();
  log = await import("./streamLog");
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(1_000);
  return () => vi.useRealTimers();
});

describe("stream log", () => {
  const common = { ts: 1_000, convId: "conversa", loopId: "loop-1", turnIdx: 2 };

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["text", { type: "text", text: "hello" }, { type: "text", charsAdded: 5 }],
    ["thinking", { type: "thinking", thinking: "hmm...", signature: "sig" }, { type: "thinking", charsAdded: 6 }],
    ["tool_use", { type: "tool_use", id: "t1", name: "read_file", input: { path: "a" } }, { type: "tool_use", toolName: "read_file" }],
    ["tool_result", { type: "tool_result", result: "x".repeat(50) }, { type: "tool_result" }],
    ["usage", { type: "usage", usage: { inputTokens: 10, outputTokens: 4 } }, { type: "usage", inputTokens: 10, outputTokens: 4 }],
    [
      "done",
      { type: "done", stopReason: "end_turn", usage: { inputTokens: 1, outputTokens: 2 } },
      { type: "done", stopReason: "end_turn", inputTokens: 1, outputTokens: 2 },
    ],
    ["done without usage", { type: "done", stopReason: "tool_use" }, { type: "done", stopReason: "tool_use" }],
    ["error", { type: "error", error: "e".repeat(250) }, { type: "error", errorPreview: "e".repeat(200) }],
  ])("records %s events with their own fields", (_, event, expected) => {
    log.recordStreamEvent(event as never, ctx);
    expect(log.getStreamLog()).toEqual([{ ...common, ...expected }]);
  });

  it("keeps the last 200 events, oldest first", () => {
    for (let i = 0; i < 205; i++) log.recordStreamEvent({ type: "text", text: "x" }, { ...ctx, turnIdx: i });
    const entries = log.getStreamLog();
    expect(entries).toHaveLength(200);
    expect(entries[0]!.turnIdx).toBe(5);
    expect(entries.at(-1)!.turnIdx).toBe(204);
  });

  it("hands out a copy", () => {
    log.recordStreamEvent({ type: "text", text: "x" }, ctx);
    const copy = log.getStreamLog();
    copy.pop();
    expect(log.getStreamLog()).toHaveLength(1);
  });

  it.each<[string, unknown]>([
    ["no event", undefined],
    ["an unknown type", { type: "ping" }],
  ])("skips %s", (_, event) => {
    log.recordStreamEvent(event as never, ctx);
    expect(log.getStreamLog()).toEqual([]);
  });

  it("reads odd fields without failing", () => {
    log.recordStreamEvent({ type: "text", text: 5 } as never, {} as never);
    log.recordStreamEvent({ type: "error", error: new Error("boom") } as never, ctx);
    expect(log.getStreamLog()).toEqual([
      { ts: 1_000, convId: "", loopId: "", turnIdx: 0, type: "text", charsAdded: 0 },
      { ...common, type: "error", errorPreview: "boom" },
    ]);
  });
});
