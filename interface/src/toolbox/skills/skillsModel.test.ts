import { afterEach, describe, expect, it, vi } from "vitest";
import type { MemoryHeader } from "../../memory";
import { NO_TEXTUAL_DIFF, diffLineKind, unifiedDiffBody } from "./historyDiff";
import {
  addedByLabel,
  blockedCategoriesOf,
  buildFileTree,
  formatDuration,
  formatRelativeAge,
  isSkillEditable,
  matchesSkillQuery,
  neighbourOf,
  skillSourceBadge,
  sourceToUXCategory,
  type FileTreeNode,
} from "./skillsModel";

afterEach(() => vi.restoreAllMocks());

describe("formatDuration", () => {
  it.each([
    [999, "1 second"],
    [59_999, "60 seconds"],
    [60_000, "1 minute"],
    [-150_000, "3 minutes"],
    [3_599_999, "60 minutes"],
    [3_600_000, "1 hour"],
    [86_399_999, "24 hours"],
    [86_400_000, "1 day"],
    [3 * 86_400_000, "3 days"],
    [0, "0 seconds"],
  ])("%d ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("formatRelativeAge", () => {
  const now = 1_000_000_000_000;
  it.each([
    [59_999, "just now"],
    [60_000, "1 min ago"],
    [150_000, "3 min ago"],
    [3_600_000, "1 h ago"],
    [86_400_000, "1 d ago"],
    [10 * 86_400_000, "10 d ago"],
  ])("%d ms old reads %s", (age, text) => {
    expect(formatRelativeAge(now - age, now)).toBe(text);
  });
});

describe("groups and badges", () => {
  it.each([
    ["user", "mine"],
    ["standard", "mine"],
    ["project", "mine"],
    ["project-standard", "mine"],
    ["workspace-auto", "mine"],
    [undefined, "mine"],
    ["draft", "agent-evolved"],
    ["builtin", "builtin"],
  ] as const)("source %s is listed under %s", (source, group) => {
    expect(sourceToUXCategory(source)).toBe(group);
  });

  it("hides a skill of an unknown source and says so", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(sourceToUXCategory("plugin")).toBeNull();
    expect(warn).toHaveBeenCalledWith('[sourceToUXCategory] unknown skill source "plugin" — skill will be hidden');
  });

  it.each([
    ["builtin", { label: "skillSourceBuiltin", tone: "neutral" }],
    ["workspace-auto", { label: "skillSourceWorkspaceAuto", tone: "clay" }],
    ["project", { label: "skillSourceProject", tone: "blue" }],
    ["project-standard", { label: "skillSourceProject", tone: "blue" }],
    ["standard", { label: "skillSourceStandard", tone: "slate" }],
    ["user", null],
    ["draft", null],
  ])("source %s has the badge %o", (source, badge) => {
    expect(skillSourceBadge(source)).toEqual(badge);
  });

  it.each([
    { what: "a user skill", skill: { name: "notes", filePath: "/h/.tarnix/skills/notes/SKILL.md", source: "user" }, editable: true, by: "skillSourceUser" },
    { what: "a user copy of a shipped skill", skill: { name: "pdf", filePath: "/h/.tarnix/skills/pdf/SKILL.md", source: "user" }, editable: false, by: "skillSourceUser" },
    { what: "a shipped skill", skill: { name: "x", filePath: "/app/builtin-skills/x/SKILL.md", source: "builtin" }, editable: false, by: "skillSourceBuiltin" },
    { what: "a self-evolved copy of a shipped skill", skill: { name: "docx", filePath: "/h/p/skills/docx/SKILL.md", source: "workspace-auto" }, editable: false, by: "skillSourceBuiltin" },
    { what: "a project skill", skill: { name: "deploy", filePath: "/ws/.tarnix/skills/deploy/SKILL.md", source: "project" }, editable: true, by: "skillSourceProject" },
  ] as const)("$what: editable $editable, added by $by", ({ skill, editable, by }) => {
    expect(isSkillEditable(skill)).toBe(editable);
    expect(addedByLabel(skill)).toBe(by);
  });
});

describe("search", () => {
  const skill = { name: "Deploy", description: "Ships the site", tags: ["ops", "release"] };
  it.each([
    ["", true],
    ["deploy", true],
    ["SHIPS", true],
    ["ops rel", true],
    ["missing", false],
  ])("query %j matches: %s", (query, matches) => {
    expect(matchesSkillQuery(skill, query)).toBe(matches);
  });
});

describe("buildFileTree", () => {
  const shape = (nodes: FileTreeNode[]): unknown => nodes.map((n) => (n.isDir ? { [n.path]: shape(n.children) } : n.path));

  it("puts folders first on every level, then sorts by name", () => {
    const tree = buildFileTree(["z.md", "scripts/run.sh", "a.txt", "references/b.md", "references/deep/x.md", "references/a.md"]);
    expect(shape(tree)).toEqual([
      { references: [{ "references/deep": ["references/deep/x.md"] }, "references/a.md", "references/b.md"] },
      { scripts: ["scripts/run.sh"] },
      "a.txt",
      "z.md",
    ]);
  });
});

describe("blocked proposal categories", () => {
  const memory = (over: Partial<MemoryHeader>): MemoryHeader => ({
    filename: "m.md",
    filePath: "/m/m.md",
    name: '不要主动为类似 "weekly-report" 的任务建议 skill',
    description: "d",
    type: "feedback",
    source: "agent_explicit",
    created: 1,
    updated: 1,
    accessCount: 0,
    private: false,
    ...over,
  });

  it("keeps feedback memories the agent wrote under the block name, newest first", () => {
    const list = blockedCategoriesOf([
      memory({ filename: "old.md", created: 10 }),
      memory({ filename: "user.md", type: "user", created: 30 }),
      memory({ filename: "flush.md", source: "auto_flush", created: 40 }),
      memory({ filename: "other.md", name: "remember the build", created: 50 }),
      memory({ filename: "new.md", name: '不要主动为类似 "pdf-merge" 的任务建议 skill', created: 20, description: "merge pdfs" }),
    ]);
    expect(list).toEqual([
      { skillName: "pdf-merge", filename: "new.md", createdAt: 20, description: "merge pdfs" },
      { skillName: "weekly-report", filename: "old.md", createdAt: 10, description: "d" },
    ]);
  });
});

describe("the selection after an uninstall", () => {
  it.each([
    [["a", "b", "c"], "b", "a"],
    [["a", "b", "c"], "a", "b"],
    [["a"], "a", null],
    [["a", "b"], "x", null],
  ] as const)("in %j, removing %s selects %s", (names, removed, next) => {
    expect(neighbourOf(names, removed)).toBe(next);
  });
});

describe("history diffs", () => {
  it("leaves out the file headers and marks each kind of line", () => {
    const body = unifiedDiffBody("SKILL.md", "one\ntwo\n", "one\n2\n");
    expect(body.split("\n")).toEqual(["@@ -1,2 +1,2 @@", " one", "-two", "+2"]);
    expect(body.split("\n").map(diffLineKind)).toEqual(["hunk", "context", "removed", "added"]);
  });

  it("says so when the texts are the same", () => {
    expect(unifiedDiffBody("a.md", "same\n", "same\n")).toBe(NO_TEXTUAL_DIFF);
  });

  it.each([
    ["+++ b", "header"],
    ["--- a", "header"],
    ["@@ -1 +1 @@", "hunk"],
    ["+x", "added"],
    ["-x", "removed"],
    ["", "context"],
  ])("%j is a %s line", (line, kind) => {
    expect(diffLineKind(line)).toBe(kind);
  });
});
