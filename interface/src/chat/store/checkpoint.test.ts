import { beforeEach, describe, expect, it, vi } from "vitest";
import { APP_DATA, createMemoryHost, type MemoryHost } from "../../platform/memoryHost";
import type { ConversationIndexEntry, Message } from "./types";

vi.mock("../../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) =>
    (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost.invoke(cmd, args),
}));

import {
  clearCheckpoint,
  findOrphanedCheckpoints,
  recoverInterruptedRuns,
  writeCheckpoint,
  type LoopCheckpoint,
  type RecoveryStore,
} from "./checkpoint";

let host: MemoryHost;
beforeEach(() => {
  host = createMemoryHost();
  (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost = host;
});

const CONV = `${APP_DATA}/conversations`;
const fileOf = (id: string) => `${CONV}/${id}/checkpoint.json`;
const NOW = 1_800_000_000_000;
const MINUTE = 60_000;

function checkpoint(conversationId: string, extra: Partial<LoopCheckpoint> = {}): LoopCheckpoint {
  return { conversationId, loopId: "loop1", turnCount: 3, lastMessageId: "m9", status: "llm_calling", timestamp: NOW, ...extra };
}

/** A conversation store with only what the recovery uses. */
function fakeStore(ids: string[]) {
  const index: Record<string, ConversationIndexEntry> = {};
  for (const id of ids) index[id] = { id, title: "t", createdAt: 0, updatedAt: 0, messageCount: 0, workspacePath: null };
  const added: Array<[string, Message]> = [];
  const loaded: string[] = [];
  const store: RecoveryStore = {
    getState: () => ({
      conversationIndex: index,
      loadConversation: async (id) => void loaded.push(id),
      addMessage: (id, message) => void added.push([id, message]),
    }),
  };
  return { store, added, loaded };
}

describe("writes and removals of one checkpoint", () => {
  it("keep the order they were asked in, even when the host answers out of order", async () => {
    host.setJitter(5);
    for (let round = 0; round < 10; round++) {
      await Promise.all([
        writeCheckpoint(checkpoint("c1", { turnCount: 1 })),
        writeCheckpoint(checkpoint("c1", { turnCount: 2 })),
        clearCheckpoint("c1"),
      ]);
      expect(host.readText(fileOf("c1"))).toBeUndefined();

      await Promise.all([clearCheckpoint("c1"), writeCheckpoint(checkpoint("c1", { turnCount: 4 }))]);
      expect(JSON.parse(host.readText(fileOf("c1"))!).turnCount).toBe(4);
      await clearCheckpoint("c1");
    }
  });

  it("a checkpoint the host refuses to delete is emptied, and the next start finds none", async () => {
    await writeCheckpoint(checkpoint("c1", { timestamp: Date.now() }));
    host.fail("remove_checkpoint", () => true, 10);
    await clearCheckpoint("c1");
    expect(host.readText(fileOf("c1"))).toBe("");
    const { store, added } = fakeStore(["c1"]);
    expect(await recoverInterruptedRuns(store)).toEqual([]);
    expect(added).toEqual([]);
  });

  it("a failed write is ignored and leaves the previous checkpoint", async () => {
    await writeCheckpoint(checkpoint("c1", { turnCount: 1 }));
    host.fail("plugin:fs|write_text_file", () => true);
    await expect(writeCheckpoint(checkpoint("c1", { turnCount: 2 }))).resolves.toBeUndefined();
    expect(JSON.parse(host.readText(fileOf("c1"))!).turnCount).toBe(1);
  });
});

describe("checkpoints found at start-up", () => {
  it.each([
    ["written 59 minutes ago", JSON.stringify(checkpoint("c1", { timestamp: NOW - 59 * MINUTE })), true],
    ["written 61 minutes ago", JSON.stringify(checkpoint("c1", { timestamp: NOW - 61 * MINUTE })), false],
    ["holding invalid JSON", "{\"conversationId\":\"c1\",", false],
    ["without a timestamp", JSON.stringify({ conversationId: "c1", turnCount: 1 }), false],
    ["naming another conversation", JSON.stringify(checkpoint("c2")), false],
  ])("a checkpoint %s is recovered: %s", async (_, text, recovered) => {
    host.writeText(fileOf("c1"), text);
    const found = await findOrphanedCheckpoints(NOW);
    expect(found.map((c) => c.conversationId)).toEqual(recovered ? ["c1"] : []);
    expect(host.readText(fileOf("c1")) !== undefined).toBe(recovered);
  });

  it("without a conversations folder the list is empty", async () => {
    expect(await findOrphanedCheckpoints(NOW)).toEqual([]);
  });
});

describe("start-up recovery", () => {
  it("each interrupted conversation gets one notice naming its turn; a second start adds nothing", async () => {
    await writeCheckpoint(checkpoint("c1", { turnCount: 3, timestamp: Date.now() - 59 * MINUTE }));
    await writeCheckpoint(checkpoint("c2", { turnCount: 1, status: "tool_executing", timestamp: Date.now() }));
    const { store, added, loaded } = fakeStore(["c1", "c2"]);

    expect((await recoverInterruptedRuns(store)).sort()).toEqual(["c1", "c2"]);
    expect(loaded.sort()).toEqual(["c1", "c2"]);
    const byConversation = Object.fromEntries(added);
    expect(byConversation.c1).toMatchObject({
      role: "assistant",
      isSystem: true,
      content: "⚠️ 上次对话在第 3 轮等待模型响应时中断。你可以继续发送消息恢复工作。",
    });
    expect(byConversation.c1!.id).toMatch(/^recovery-[0-9a-z]+$/);
    expect(byConversation.c2!.content).toBe("⚠️ 上次对话在第 1 轮执行工具时中断。你可以继续发送消息恢复工作。");
    expect([fileOf("c1"), fileOf("c2")].map((p) => host.readText(p))).toEqual([undefined, undefined]);

    await recoverInterruptedRuns(store);
    expect(added).toHaveLength(2);
  });

  it("two recoveries started at once give one notice", async () => {
    await writeCheckpoint(checkpoint("c1", { timestamp: Date.now() }));
    const { store, added } = fakeStore(["c1"]);
    const [first, second] = await Promise.all([recoverInterruptedRuns(store), recoverInterruptedRuns(store)]);
    expect(first).toEqual(["c1"]);
    expect(second).toEqual(["c1"]);
    expect(added).toHaveLength(1);
  });

  it("a checkpoint of a conversation missing from the index is deleted and nothing is created", async () => {
    await writeCheckpoint(checkpoint("gone", { timestamp: Date.now() }));
    const { store, added, loaded } = fakeStore([]);
    expect(await recoverInterruptedRuns(store)).toEqual([]);
    expect(added).toEqual([]);
    expect(loaded).toEqual([]);
    expect(host.readText(fileOf("gone"))).toBeUndefined();
  });
});
