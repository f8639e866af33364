import { createHash } from "node:crypto";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { APP_DATA, createMemoryHost, type MemoryHost } from "../../platform/memoryHost";

vi.mock("../../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) =>
    (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost.invoke(cmd, args),
}));

import { getSessionOutputDir, safeFileName, sha256Hex } from "./sessionDir";
import { cleanupConversationResults, DISK_REF_PREFIX, processToolResult, resultFilePath } from "./sessionMemory";
import { deleteConversationFiles } from "./conversationStorage";

let host: MemoryHost;
beforeEach(() => {
  host = createMemoryHost();
  (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost = host;
});

const CONV = `${APP_DATA}/conversations`;

/** Whether `path` lies inside `folder` once "." and ".." segments are resolved. */
function inside(path: string, folder: string): boolean {
  const resolved: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") resolved.pop();
    else resolved.push(part);
  }
  return `/${resolved.join("/")}`.startsWith(`${folder}/`);
}

const HOSTILE_IDS: Array<[string, string]> = [
  ["climbing out", "../../x"],
  ["a slash", "a/b"],
  ["a backslash", "a\\..\\b"],
  ["empty", ""],
  ["a dot", "."],
  ["two dots", ".."],
  ["10,000 characters", "t".repeat(10_000)],
  ["unicode", "工具调用🔧"],
  ["a NUL", "call\u0000x"],
  ["a leading underscore", "_abc"],
  ["a device name", "CON"],
  ["an ordinary id", "toolu_01AbC-9"],
];

describe("file names from tool-call ids", () => {
  it.each(HOSTILE_IDS)("%s: the result file stays inside its conversation's results folder", async (_, id) => {
    const path = await resultFilePath("c1", id);
    const name = path.slice(path.lastIndexOf("/") + 1);
    expect(inside(path, `${CONV}/c1/results`)).toBe(true);
    expect(path.slice(0, path.lastIndexOf("/"))).toBe(`${CONV}/c1/results`);
    expect(name).toMatch(/^[A-Za-z0-9_-]{1,128}\.txt$/);
  });

  it("ordinary ids keep their name; different ids never share a name", () => {
    expect(safeFileName("toolu_01AbC-9")).toBe("toolu_01AbC-9");
    expect(safeFileName("CON")).toBe("CON");
    // an id spelt like the name another id was given cannot take that name
    const ids = [...HOSTILE_IDS.map(([, id]) => id), safeFileName("../../x")];
    expect(new Set(ids.map(safeFileName)).size).toBe(ids.length);
  });

  it.each(["", "abc", "工具调用🔧", "x".repeat(55), "y".repeat(64), "z".repeat(1000)])("SHA-256 of %j matches", (text) => {
    expect(sha256Hex(text)).toBe(createHash("sha256").update(text, "utf8").digest("hex"));
  });

  it("a conversation id that climbs out deletes nothing outside the conversations folder", async () => {
    host.writeText(`${APP_DATA}/logs/2026-01-01.log`, "log");
    host.writeText(`${CONV}/index.json`, "{}");
    for (const id of ["..", "../..", "."]) await deleteConversationFiles(id);
    expect(host.readText(`${APP_DATA}/logs/2026-01-01.log`)).toBe("log");
    expect(host.readText(`${CONV}/index.json`)).toBe("{}");
  });
});

describe("tool results", () => {
  it("8,192 characters are kept as they are", async () => {
    const text = "a".repeat(8192);
    expect(await processToolResult("c1", "call_1", text)).toEqual({ stored: text, offloaded: false });
    expect([...host.files.keys()].some((p) => p.includes("/results/"))).toBe(false);
  });

  it("8,193 characters go to the results file; the reference shows the first 500 and \"...\"", async () => {
    const text = "b".repeat(500) + "c".repeat(7693);
    const { stored, offloaded } = await processToolResult("c1", "call_1", text);
    expect(offloaded).toBe(true);
    expect(stored).toBe(`${DISK_REF_PREFIX}call_1]\n[Full output: 8193 chars, showing first 500 chars]\n${"b".repeat(500)}...`);
    expect(host.readText(`${CONV}/c1/results/call_1.txt`)).toBe(text);
  });

  it("a result with a hostile id is written inside the conversation and removed with its results", async () => {
    await processToolResult("c1", "../../../index", "d".repeat(9000));
    const written = [...host.files.keys()].filter((p) => p.endsWith(".txt"));
    expect(written).toHaveLength(1);
    expect(written[0]!.startsWith(`${CONV}/c1/results/_`)).toBe(true);
    await cleanupConversationResults("c1");
    expect([...host.files.keys()].filter((p) => p.endsWith(".txt"))).toEqual([]);
  });

  it("a failed write rejects, so the caller keeps the full text", async () => {
    host.fail("plugin:fs|write_text_file", () => true);
    await expect(processToolResult("c1", "call_2", "e".repeat(9000))).rejects.toBeDefined();
  });

  it("the outputs folder is made when missing", async () => {
    expect(await getSessionOutputDir("c9")).toBe(`${CONV}/c9/outputs`);
    expect(host.folders.has(`${CONV}/c9/outputs`)).toBe(true);
  });
});
