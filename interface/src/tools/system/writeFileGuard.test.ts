import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../../platform/memoryHost";

// The guard on the lifecycle hook bus, over the in-memory host's files.
const bridge = vi.hoisted(() => ({ host: null as MemoryHost | null }));
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  bridge.host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.invoke(cmd, args) };
});

const { installWriteFileGuard } = await import("./writeFileGuard");
const { registerLifecycleHook, runLifecycleHooks } = await import("../hooks");
import type { PreToolCallEvent } from "../hooks";

const DIR = "/Users/alice/notes";
const reason = (path: string, size: string) =>
  `Error: write_file rejected — ${path} already exists (${size}). Full-file overwrite would silently drop sections ` +
  "the user did not ask to change. Use edit_file with old_content + new_content to replace only what needs to change. " +
  "If a complete rewrite is genuinely intended, delete the file via run_command first, then write_file.";

function fileOf(path: string, bytes: number): void {
  bridge.host!.writeText(path, "x".repeat(bytes));
}

async function pre(toolName: string, toolInput: Record<string, unknown>): Promise<PreToolCallEvent> {
  return runLifecycleHooks<PreToolCallEvent>({ type: "preToolCall", timestamp: 1, conversationId: "c1", toolName, toolInput });
}

const removals: Array<() => void> = [];

beforeEach(() => {
  bridge.host!.files.clear();
  removals.push(installWriteFileGuard());
});

afterEach(() => {
  while (removals.length > 0) removals.pop()?.();
});

describe("the write-file guard", () => {
  it.each([
    ["an existing file of 8,192 bytes", `${DIR}/big.md`, 8192, reason(`${DIR}/big.md`, "8.0KB")],
    ["an existing file of 1.5 MiB", `${DIR}/huge.log`, 1536 * 1024, reason(`${DIR}/huge.log`, "1.5MB")],
    ["a path written untidily, named as the model wrote it", `${DIR}//./big.md`, 9000, reason(`${DIR}//./big.md`, "8.8KB")],
  ])("blocks write_file on %s", async (_what, path, bytes, blockReason) => {
    fileOf(`${DIR}/big.md`, bytes);
    fileOf(`${DIR}/huge.log`, bytes);
    const event = await pre("write_file", { path, content: "new" });
    expect({ blocked: event.blocked, blockReason: event.blockReason }).toEqual({ blocked: true, blockReason });
  });

  it.each([
    ["an existing file of 8,191 bytes", "write_file", { path: `${DIR}/small.md`, content: "x" }],
    ["a new file", "write_file", { path: `${DIR}/new.md`, content: "x" }],
    ["a folder", "write_file", { path: DIR, content: "x" }],
    ["a path that is not absolute (write_file refuses it itself)", "write_file", { path: "big.md", content: "x" }],
    ["an empty path", "write_file", { path: "", content: "x" }],
    ["a path that is no text", "write_file", { path: 7, content: "x" }],
    ["another tool on a big file", "edit_file", { path: `${DIR}/big.md`, old_content: "x", new_content: "y" }],
  ])("lets %s pass", async (_what, tool, input) => {
    fileOf(`${DIR}/small.md`, 8191);
    fileOf(`${DIR}/big.md`, 8192);
    const event = await pre(tool, input);
    expect(event.blocked).toBeUndefined();
    expect(event.blockReason).toBeUndefined();
  });

  it("lets the call pass when the file cannot be checked", async () => {
    fileOf(`${DIR}/big.md`, 20_000);
    bridge.host!.fail("plugin:fs|stat", (p) => p === `${DIR}/big.md`);
    const event = await pre("write_file", { path: `${DIR}/big.md`, content: "x" });
    expect(event.blocked).toBeUndefined();
  });

  it("runs before hooks of the default priority, which see the call blocked", async () => {
    fileOf(`${DIR}/big.md`, 8192);
    const seen: Array<boolean | undefined> = [];
    removals.push(registerLifecycleHook("preToolCall", (event) => void seen.push(event.blocked)));
    await pre("write_file", { path: `${DIR}/big.md`, content: "x" });
    expect(seen).toEqual([true]);
  });
});

describe("installing the guard", () => {
  it("registers it once: a second call answers the same removal; once removed, a call registers it anew", async () => {
    fileOf(`${DIR}/big.md`, 8192);
    const first = removals[0]!;
    expect(installWriteFileGuard()).toBe(first);
    // Registered twice, the guard would look at the file twice.
    const stats = () => bridge.host!.calls.filter((c) => c.cmd === "plugin:fs|stat").length;
    const before = stats();
    await pre("write_file", { path: `${DIR}/big.md`, content: "x" });
    expect(stats() - before).toBe(1);

    first();
    expect((await pre("write_file", { path: `${DIR}/big.md`, content: "x" })).blocked).toBeUndefined();
    const again = installWriteFileGuard();
    removals.push(again);
    expect(again).not.toBe(first);
    expect((await pre("write_file", { path: `${DIR}/big.md`, content: "x" })).blocked).toBe(true);
  });
});
