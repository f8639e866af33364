// @vitest-environment node
//
// A message log written before the host changed logs in place (one compact
// JSON message a line, the last one cut inside a character by a crash) reads
// back the same, and an append after it keeps every complete line.

import { readFileSync } from "node:fs";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { APP_DATA, createMemoryHost, type MemoryHost } from "../../platform/memoryHost";
import type { Message } from "./types";

vi.mock("../../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) =>
    (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost.invoke(cmd, args),
}));

let host: MemoryHost;

async function start(): Promise<typeof import("./conversationStorage")> {
  vi.resetModules();
  return import("./conversationStorage");
}

const logOf = (id: string) => `${APP_DATA}/conversations/${id}/messages.jsonl`;
const msg = (id: string, content: string): Message => ({ id, role: "assistant", content, timestamp: 1_700_000_000_000 });

beforeEach(() => {
  host = createMemoryHost();
  (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost = host;
});

describe("a log written before the host changed logs in place", () => {
  const fixture = new Uint8Array(readFileSync(new URL("./fixtures/messages-before.jsonl", import.meta.url)));
  const completeLines = new TextDecoder().decode(fixture).split("\n").slice(0, -1);

  it("reads back the same, and an append after it keeps every complete line", async () => {
    host.files.set(logOf("old1"), fixture);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let storage = await start();
    const loaded = await storage.loadMessages("old1");
    expect(loaded).toEqual(completeLines.map((l) => JSON.parse(l) as Message));
    expect(loaded.map((m) => m.id)).toEqual(["u1", "a1", "u2", "a2"]);
    expect(warn.mock.calls.map((args) => args.map(String).join(" "))).toContain(
      "[conversationStorage] loadMessages(old1): skipped 1/5 corrupt line(s). The affected messages are lost, but 4 intact message(s) recovered.",
    );

    await storage.appendMessage("old1", msg("n1", "after the change"));
    const after = host.files.get(logOf("old1"))!;
    // The earlier bytes stay as they were; the torn line is ended, the new one follows.
    expect(after.subarray(0, fixture.length)).toEqual(fixture);
    expect(new TextDecoder().decode(after.subarray(fixture.length))).toBe(`\n${JSON.stringify(msg("n1", "after the change"))}\n`);

    storage = await start();
    expect((await storage.loadMessages("old1")).map((m) => m.id)).toEqual(["u1", "a1", "u2", "a2", "n1"]);
  });
});
