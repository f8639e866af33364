import { afterEach, describe, expect, it, vi } from "vitest";
import { useChatStore } from "../chat/store/chatStore";
import { registerAgentRun, unregisterAgentRun } from "../permissions/agentRuns";
import { clearQueuedInputs, drainQueuedInputs, hasQueuedInput, queueComposerInput, queueUserInput } from "./queuedInput";

// The host answers from memory (the conversation store writes its files there).
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  const host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => host.invoke(cmd, args) };
});

afterEach(() => {
  for (const id of ["c1", "c2"]) clearQueuedInputs(id);
  vi.useRealTimers();
});

describe("queueUserInput", () => {
  it.each(["", "   ", "\n\t  \n"])("ignores the blank text %j", (text) => {
    queueUserInput("c1", text);
    expect(hasQueuedInput("c1")).toBe(false);
    expect(drainQueuedInputs("c1")).toEqual([]);
  });

  it("stores the trimmed text with an id, the time and the system mark", () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    queueUserInput("c1", "  再查一下天气 \n");
    queueUserInput("c1", "后台代理的结果", true);
    const [user, system] = drainQueuedInputs("c1");
    expect(user).toMatchObject({ text: "再查一下天气", timestamp: 1_700_000_000_000 });
    expect(user?.isSystem).toBeFalsy();
    expect(system).toMatchObject({ text: "后台代理的结果", isSystem: true });
    const stamp = (1_700_000_000_000).toString(36);
    expect(user?.id).toMatch(new RegExp(`^qi-${stamp}-[0-9a-z]{4}$`));
    expect(system?.id).toMatch(new RegExp(`^qi-${stamp}-[0-9a-z]{4}$`));
  });

  it.each([
    ["a non-text text", "c1", 42],
    ["a non-text conversation", undefined, "hello"],
  ])("ignores %s", (_label, id, text) => {
    queueUserInput(id as unknown as string, text as unknown as string);
    expect(hasQueuedInput(id as unknown as string)).toBe(false);
    expect(drainQueuedInputs(id as unknown as string)).toEqual([]);
  });
});

describe("draining", () => {
  it("hands over the inputs in arrival order and empties the queue", () => {
    queueUserInput("c1", "first");
    queueUserInput("c1", "second");
    expect(hasQueuedInput("c1")).toBe(true);
    expect(drainQueuedInputs("c1").map((entry) => entry.text)).toEqual(["first", "second"]);
    expect(hasQueuedInput("c1")).toBe(false);
    expect(drainQueuedInputs("c1")).toEqual([]);
  });

  it("keeps input queued after a drain for the next one", () => {
    queueUserInput("c1", "first");
    drainQueuedInputs("c1");
    queueUserInput("c1", "during the turn");
    expect(hasQueuedInput("c1")).toBe(true);
    expect(drainQueuedInputs("c1").map((entry) => entry.text)).toEqual(["during the turn"]);
  });

  it("draining an empty queue returns an empty list and leaves nothing behind", () => {
    const drained = drainQueuedInputs("c1");
    expect(drained).toEqual([]);
    drained.push({ id: "x", text: "x", timestamp: 0 });
    expect(hasQueuedInput("c1")).toBe(false);
    expect(drainQueuedInputs("c1")).toEqual([]);
  });

  it("keeps conversations apart", () => {
    queueUserInput("c1", "for one");
    queueUserInput("c2", "for two");
    expect(drainQueuedInputs("c1").map((entry) => entry.text)).toEqual(["for one"]);
    expect(hasQueuedInput("c2")).toBe(true);
  });
});

describe("clearQueuedInputs", () => {
  it("drops the conversation's queue only", () => {
    queueUserInput("c1", "one");
    queueUserInput("c2", "two");
    clearQueuedInputs("c1");
    clearQueuedInputs("never-used");
    expect(hasQueuedInput("c1")).toBe(false);
    expect(drainQueuedInputs("c1")).toEqual([]);
    expect(drainQueuedInputs("c2").map((entry) => entry.text)).toEqual(["two"]);
  });
});

describe("queueComposerInput", () => {
  it("shows the typed text at once under the run of its own conversation, not the first run", () => {
    const store = useChatStore.getState();
    const first = store.createConversation(null, { skipActivate: true });
    const second = store.createConversation(null, { skipActivate: true });
    registerAgentRun("loop-first", { loopId: "loop-first", conversationId: first });
    registerAgentRun("loop-second", { loopId: "loop-second", conversationId: second });
    try {
      queueComposerInput(second, "  顺便查一下 ");
      const shown = useChatStore.getState().conversations[second]!.messages.at(-1)!;
      expect(shown).toMatchObject({ role: "user", content: "顺便查一下", loopId: "loop-second" });
      expect(useChatStore.getState().conversations[first]!.messages).toEqual([]);
      expect(drainQueuedInputs(second).map((q) => [q.text, q.isSystem])).toEqual([["顺便查一下", undefined]]);
      queueComposerInput(second, "   ");
      expect(useChatStore.getState().conversations[second]!.messages).toHaveLength(1);
      expect(hasQueuedInput(second)).toBe(false);
    } finally {
      unregisterAgentRun("loop-first");
      unregisterAgentRun("loop-second");
    }
  });
});
