import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  HOOK_TIMEOUT_MS,
  registerLifecycleHook,
  runLifecycleHooks,
  type LifecycleEvent,
  type LifecycleEventType,
  type LifecycleHookHandler,
  type PreToolCallEvent,
} from "./hooks";

const registered: Array<() => void> = [];

function register<T extends LifecycleEventType>(type: T, handler: LifecycleHookHandler<T>, priority?: number): () => void {
  const unregister = registerLifecycleHook(type, handler, priority);
  registered.push(unregister);
  return unregister;
}

function preToolCall(toolInput: Record<string, unknown> = { path: "/tmp/a.txt" }): PreToolCallEvent {
  return { type: "preToolCall", timestamp: 1, conversationId: "c1", toolName: "write_file", toolInput };
}

let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  while (registered.length > 0) registered.pop()?.();
  vi.useRealTimers();
});

describe("order", () => {
  it.each([
    ["lower priority first", [["late", 100], ["early", 50]], ["early", "late"]],
    ["equal priorities in registration order", [["a", 100], ["b", 100], ["c", 100]], ["a", "b", "c"]],
    ["mixed", [["x", 100], ["y", 10], ["z", 100], ["w", 10], ["v", 200]], ["y", "w", "x", "z", "v"]],
    ["default priority is 100", [["default", undefined], ["first", 99], ["last", 101]], ["first", "default", "last"]],
  ] as Array<[string, Array<[string, number | undefined]>, string[]]>)("%s", async (_label, hooks, expected) => {
    const ran: string[] = [];
    for (const [name, priority] of hooks) register("turnStart", () => void ran.push(name), priority);
    await runLifecycleHooks({ type: "turnStart", timestamp: 1, conversationId: "c1", turnNumber: 1 });
    expect(ran).toEqual(expected);
  });

  it("awaits each handler before starting the next", async () => {
    const ran: string[] = [];
    register("agentStart", async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      ran.push("slow");
    });
    register("agentStart", () => void ran.push("next"));
    await runLifecycleHooks({ type: "agentStart", timestamp: 1, conversationId: "c1", agentName: "tarnix", loopId: "l1" });
    expect(ran).toEqual(["slow", "next"]);
  });

  it("runs only the handlers of the event's type", async () => {
    const pre = vi.fn();
    const post = vi.fn();
    register("preToolCall", pre);
    register("postToolCall", post);
    await runLifecycleHooks(preToolCall());
    expect(pre).toHaveBeenCalledTimes(1);
    expect(post).not.toHaveBeenCalled();
  });
});

describe("preToolCall changes", () => {
  it.each([
    ["a block with a reason", { blocked: true, blockReason: "文件太大" }],
    ["a block without a reason", { blocked: true }],
    ["a modified input", { modifiedInput: { path: "/tmp/b.txt" } }],
  ])("keeps %s on the returned event", async (_label, change) => {
    register("preToolCall", (event) => void Object.assign(event, change));
    const event = preToolCall();
    const returned = await runLifecycleHooks(event);
    expect(returned).toBe(event);
    expect(returned).toMatchObject(change);
  });

  it("lets later handlers see and override what earlier ones set, and runs all after a block", async () => {
    register("preToolCall", (event) => {
      event.blocked = true;
      event.modifiedInput = { path: "/tmp/first" };
    });
    const seen: unknown[] = [];
    register("preToolCall", (event) => {
      seen.push(event.blocked);
      event.modifiedInput = { path: "/tmp/second" };
    });
    const event = await runLifecycleHooks(preToolCall());
    expect(seen).toEqual([true]);
    expect(event).toMatchObject({ blocked: true, modifiedInput: { path: "/tmp/second" } });
  });

  it("ignores what a handler returns", async () => {
    register("preToolCall", () => ({ blocked: true }));
    const event = await runLifecycleHooks(preToolCall());
    expect(event.blocked).toBeUndefined();
  });
});

describe("failing handlers", () => {
  it.each([
    ["throws", (event: PreToolCallEvent) => {
      event.blocked = true;
      throw new Error("boom");
    }],
    ["rejects", async (event: PreToolCallEvent) => {
      event.blocked = true;
      throw new Error("boom");
    }],
  ])("a handler that %s after setting blocked still blocks; the next runs and the error is logged", async (_label, failing) => {
    const unregister = register("preToolCall", failing);
    const next = vi.fn();
    register("preToolCall", next);
    const event = await runLifecycleHooks(preToolCall());
    expect(event.blocked).toBe(true);
    expect(next).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledTimes(1);
    const [message, error] = warn.mock.calls[0] ?? [];
    expect(message).toMatch(/^\[lifecycleHook\] Error in preToolCall hook "hook-[0-9a-z]+-[0-9a-z]{4}":$/);
    expect(error).toEqual(new Error("boom"));
    unregister();
  });

  it("gives up on a handler that never settles and goes on with the next", async () => {
    vi.useFakeTimers();
    register("postToolCall", () => new Promise(() => {}));
    const next = vi.fn();
    register("postToolCall", next);
    let done = false;
    const run = runLifecycleHooks({
      type: "postToolCall",
      timestamp: 1,
      conversationId: "c1",
      toolName: "read_file",
      toolInput: {},
      result: "ok",
      error: false,
      durationMs: 3,
    }).then(() => (done = true));

    await vi.advanceTimersByTimeAsync(HOOK_TIMEOUT_MS - 1);
    expect(next).not.toHaveBeenCalled();
    expect(done).toBe(false);

    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(next).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]?.[0])).toMatch(/^\[lifecycleHook\] postToolCall hook "hook-[0-9a-z]+-[0-9a-z]{4}"/);
  });

  it("does not cut off a slow handler that settles within the bound", async () => {
    vi.useFakeTimers();
    const ran: string[] = [];
    register("turnStart", () => new Promise<void>((resolve) => setTimeout(() => resolve(void ran.push("slow")), HOOK_TIMEOUT_MS - 10)));
    register("turnStart", () => void ran.push("next"));
    const run = runLifecycleHooks({ type: "turnStart", timestamp: 1, conversationId: "c1", turnNumber: 2, maxTurns: 5 });
    await vi.advanceTimersByTimeAsync(HOOK_TIMEOUT_MS);
    await run;
    expect(ran).toEqual(["slow", "next"]);
    expect(warn).not.toHaveBeenCalled();
  });
});

describe("registration", () => {
  it("returns the event unchanged at once without hooks", async () => {
    const event: LifecycleEvent = { type: "agentEnd", timestamp: 5, conversationId: "c1", agentName: "tarnix", loopId: "l1", reason: "end_turn" };
    const copy = structuredClone(event);
    const returned = await runLifecycleHooks(event);
    expect(returned).toBe(event);
    expect(returned).toEqual(copy);
  });

  it("unregistering twice removes the hook once and leaves the others", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const unregister = register("preToolCall", first);
    register("preToolCall", second);
    unregister();
    unregister();
    await runLifecycleHooks(preToolCall());
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });

  it("removes exactly the hook it was returned for, even when the same handler is registered twice", async () => {
    const handler = vi.fn();
    const unregisterFirst = register("preToolCall", handler);
    register("preToolCall", handler);
    unregisterFirst();
    await runLifecycleHooks(preToolCall());
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("does not change the hooks already picked for a running event", async () => {
    const late = vi.fn();
    const later = vi.fn();
    let unregisterLater = (): void => {};
    register("preToolCall", () => {
      registered.push(registerLifecycleHook("preToolCall", late));
      unregisterLater();
    });
    unregisterLater = register("preToolCall", later);
    await runLifecycleHooks(preToolCall());
    expect(late).not.toHaveBeenCalled();
    expect(later).toHaveBeenCalledTimes(1);

    await runLifecycleHooks(preToolCall());
    expect(late).toHaveBeenCalledTimes(1);
    expect(later).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a missing handler", "preToolCall", undefined],
    ["a missing event type", undefined, () => {}],
  ])("ignores %s", async (_label, type, handler) => {
    const unregister = registerLifecycleHook(type as LifecycleEventType, handler as unknown as LifecycleHookHandler);
    expect(() => unregister()).not.toThrow();
    await expect(runLifecycleHooks(preToolCall())).resolves.toMatchObject({ toolName: "write_file" });
  });

  it.each([null, undefined, {}, { type: 3 }])("returns the odd event %j as it is", async (odd) => {
    register("preToolCall", vi.fn());
    await expect(runLifecycleHooks(odd as unknown as LifecycleEvent)).resolves.toBe(odd);
  });
});
