import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/bridge", () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return "/Users/alice/";
    throw `Command ${cmd} not found`;
  },
}));

import { formatMemoryAge, isMemoryStale, memoryAgeDays, memoryStalenessNote } from "./memoryAge";
import { checkMemoryFileName, getMemoryDir, memoryFileLocation, memoryFileName, resetHomeFolder, workspaceSlug } from "./paths";

beforeEach(() => resetHomeFolder());

describe("memory file names", () => {
  it.each([
    { type: "project", name: "API 设计 / Notes!", expected: "project_api_设计_notes.md" },
    { type: "user", name: "  Prefers  dark mode ", expected: "user_prefers_dark_mode.md" },
    { type: "feedback", name: "é ü", expected: /^feedback_[0-9a-z]+\.md$/ },
    { type: "user", name: "!!! ???", expected: /^user_[0-9a-z]+\.md$/ },
    { type: "reference", name: "a".repeat(100), expected: `reference_${"a".repeat(60)}.md` },
  ])("$type / $name", ({ type, name, expected }) => {
    if (typeof expected === "string") expect(memoryFileName(type, name)).toBe(expected);
    else expect(memoryFileName(type, name)).toMatch(expected);
  });

  it("gives two punctuation-only names different random stems", () => {
    expect(memoryFileName("user", "!!!")).not.toBe(memoryFileName("user", "!!!"));
  });
});

describe("workspace slugs", () => {
  it.each([
    { path: "/Users/alice/my proj", slug: "-Users-alice-my-proj" },
    { path: "C:/Users/a/b.c", slug: "C--Users-a-b-c" },
    // 300 characters: the first 200 of the slug, "-" and the base-36 djb2 hash of the path
    { path: `/work/${"x".repeat(294)}`, slug: `-work-${"x".repeat(194)}-8gpw2e` },
    { path: `/Users/alice/项目/${"y".repeat(290)}`, slug: `-Users-alice----${"y".repeat(184)}-lkolo6` },
  ])("$slug", ({ path, slug }) => {
    expect(workspaceSlug(path)).toBe(slug);
    expect(workspaceSlug(path)).toBe(workspaceSlug(path));
  });
});

describe("memory folders", () => {
  it("puts global memories under ~/.tarnix/memory and a workspace's under its slug", async () => {
    expect(await getMemoryDir()).toBe("/Users/alice/.tarnix/memory");
    expect(await getMemoryDir(null)).toBe("/Users/alice/.tarnix/memory");
    expect(await getMemoryDir("/Users/alice/site")).toBe("/Users/alice/.tarnix/projects/-Users-alice-site/memory");
    expect(await getMemoryDir("C:\\Users\\a\\proj")).toBe("/Users/alice/.tarnix/projects/C--Users-a-proj/memory");
  });

  it.each([
    { path: "/Users/alice/.tarnix/memory/user_a.md", inside: true },
    { path: "/Users/alice/.tarnix/projects/-Users-alice-site/memory/user_a.md", inside: true },
    { path: "/Users/alice/.tarnix/memory/MEMORY.md", inside: false },
    { path: "/Users/alice/.tarnix/memory/../x.md", inside: false },
    { path: "/Users/alice/.tarnix/projects/../memory/user_a.md", inside: false },
    { path: "/Users/alice/.tarnix/projects/a/b/memory/user_a.md", inside: false },
    { path: "/Users/alice/.tarnix/projects/site/memory/sub/user_a.md", inside: false },
    { path: "/Users/alice/notes/user_a.md", inside: false },
    { path: "/Users/alice/.tarnix/memory/.hidden.md", inside: false },
    { path: "/Users/alice/.tarnix/memory/notes.txt", inside: false },
  ])("$path is a memory file path: $inside", async ({ path, inside }) => {
    expect((await memoryFileLocation(path)) !== null).toBe(inside);
  });
});

describe("the file name check", () => {
  it.each(["../x.md", "/etc/passwd", "a/b.md", "a\\b.md", "a\0.md", ".hidden.md", "MEMORY.md", "memory.md", "notes.txt", "", "a\nb.md", "..md"])(
    "refuses %j",
    (name) => {
      expect(() => checkMemoryFileName(name)).toThrow(/Not a memory file name/);
    },
  );

  it.each(["user_a.md", "project_api_设计_notes.md", "notes.v2.md"])("accepts %j", (name) => {
    expect(checkMemoryFileName(name)).toBe(name);
  });
});

describe("memory age", () => {
  const NOW = Date.UTC(2025, 5, 1, 12);
  const daysAgo = (days: number) => NOW - days * 86_400_000;
  beforeEach(() => {
    vi.spyOn(Date, "now").mockReturnValue(NOW);
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it.each([
    { days: 0, text: "今天" },
    { days: 1, text: "昨天" },
    { days: 29, text: "29 天前" },
    { days: 45, text: "1 个月前" },
    { days: 359, text: "11 个月前" },
    { days: 400, text: "1 年前" },
    { days: -3, text: "今天" },
  ])("$days days: $text", ({ days, text }) => {
    expect(formatMemoryAge(daysAgo(days))).toBe(text);
  });

  it("counts whole days and never below zero", () => {
    expect(memoryAgeDays(daysAgo(2.9))).toBe(2);
    expect(memoryAgeDays(daysAgo(-1))).toBe(0);
  });

  it("calls a memory stale after more than 60 whole days, with a note naming the days", () => {
    expect(isMemoryStale(daysAgo(60))).toBe(false);
    expect(memoryStalenessNote(daysAgo(60))).toBe("");
    expect(isMemoryStale(daysAgo(61))).toBe(true);
    expect(memoryStalenessNote(daysAgo(61))).toBe(
      "这条记忆已 61 天未更新，可能已过时。如果涉及对当前现状的判断（如用户角色、项目状态），请向用户确认；引用前请验证仍然适用。",
    );
  });
});
