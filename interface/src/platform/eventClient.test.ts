// The typed events client over a bridge that records what it is asked and
// delivers events when told.

import { beforeEach, describe, expect, it, vi } from "vitest";

type Handler = (e: { event: string; payload: unknown }) => void;
const bridge = vi.hoisted(() => ({
  handlers: new Map<string, Set<Handler>>(),
  sent: [] as unknown[][],
  /** Events delivered while a listen is still being confirmed. */
  early: [] as Array<{ event: string; payload: unknown }>,
}));
vi.mock("./bridge", () => ({
  listen: async (event: string, handler: Handler) => {
    const set = bridge.handlers.get(event) ?? new Set<Handler>();
    bridge.handlers.set(event, set);
    set.add(handler);
    for (const e of bridge.early.splice(0)) if (e.event === event) handler(e);
    return () => set.delete(handler);
  },
  emit: async (...args: unknown[]) => void bridge.sent.push(["emit", ...args]),
  emitTo: async (...args: unknown[]) => void bridge.sent.push(["emitTo", ...args]),
}));

const { events } = await import("./generated/hostCommands");

function deliver(event: string, payload: unknown) {
  for (const handler of [...(bridge.handlers.get(event) ?? [])]) handler({ event, payload });
}

beforeEach(() => {
  bridge.handlers.clear();
  bridge.sent.length = 0;
  bridge.early.length = 0;
});

describe("the typed events client", () => {
  it.each([
    { what: "a fixed name", client: () => events.closeRequested, name: "close-requested" },
    { what: "a pattern with its parameter", client: () => events.mcpMsg("srv-1"), name: "mcp-msg-srv-1" },
    { what: "a named parameter", client: () => events.commandOutput("run7"), name: "jux://command-output-run7" },
  ])("listens under $what", async ({ client, name }) => {
    const heard: unknown[] = [];
    const off = await client().listen((e) => heard.push(e.payload));
    deliver(name, "a");
    deliver(`${name}x`, "other");
    off();
    deliver(name, "after");
    expect(heard).toEqual(["a"]);
  });

  it("once hears only the next event, also one that comes before the listening is confirmed", async () => {
    const heard: unknown[] = [];
    await events.mcpErr("s").once((e) => heard.push(e.payload));
    deliver("mcp-err-s", "first");
    deliver("mcp-err-s", "second");
    bridge.early.push({ event: "mcp-err-s", payload: "early" });
    await events.mcpErr("s").once((e) => heard.push(e.payload));
    deliver("mcp-err-s", "third");
    expect(heard).toEqual(["first", "early"]);
    expect(bridge.handlers.get("mcp-err-s")?.size).toBe(0);
  });

  it("sends a page event under its name, to all or to one window", async () => {
    await events.petResyncRequest.emit(null);
    await events.petResyncRequest.emitTo("main", null);
    expect(bridge.sent).toEqual([
      ["emit", "pet-resync-request", null],
      ["emitTo", "main", "pet-resync-request", null],
    ]);
  });
});
