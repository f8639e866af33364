// skill_manage over the in-memory host with the real skill registry, drafts,
// history and content guard: creating directly and as a draft, patches and
// their copy-on-modify, supporting files, deletion, and the refusals that
// must leave every file as it was.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LinkingHost } from "../../memory/testHost";

const bridge = vi.hoisted(() => ({ host: null as LinkingHost | null }));
vi.mock("../../platform/bridge", async () => {
  const { createSkillsTestHost } = await import("../../skills/draftsTestHost");
  bridge.host = createSkillsTestHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { useSettingsStore } from "../../settings/settingsStore";
import { createSkillsTestHost, HOME } from "../../skills/draftsTestHost";
import { parseSkillFile } from "../../skills/frontMatter";
import { readSkillHistory } from "../../skills/history";
import { skillLoader } from "../../skills/skillLoader";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { skillManageTool } from "./skillManage";

const WS = "/Users/alice/site";
const AUTO = `${HOME}/.tarnix/projects/-Users-alice-site/skills`;
const DRAFTS = `${AUTO}/drafts`;
const USER = `${HOME}/.tarnix/skills`;
const PROJECT = `${WS}/.tarnix/skills`;
const T0 = Date.UTC(2025, 0, 10, 12);
const BLOCKED = "Content blocked by safety scanner. Rewrite without the matched patterns and retry.";
const PRIVATE_KEY = "-----BEGIN RSA PRIVATE KEY-----";

const host = () => bridge.host!;
const read = (path: string) => host().readText(path);
const put = (path: string, content: string) => host().writeText(path, content);
const skillMd = (name: string, body: string, extra = "") => `---\nname: ${name}\ndescription: Tidy up\n${extra}---\n\n${body}`;
const snapshot = () => new Map([...host().files].map(([p, b]) => [p, new TextDecoder().decode(b)]));
const under = (folder: string) => [...host().files.keys()].filter((p) => p.startsWith(`${folder}/`)).sort();

type Answer = Record<string, unknown> & { success: boolean; error?: string; message?: string; path?: string };

async function run(input: Record<string, unknown>, workspacePath: string | null = WS): Promise<Answer> {
  const text = await skillManageTool.execute(input, workspacePath ? { workspacePath } : {});
  expect(typeof text).toBe("string");
  expect(text).toBe(JSON.stringify(JSON.parse(text as string), null, 2));
  return JSON.parse(text as string) as Answer;
}

const create = (extra: Record<string, unknown> = {}) =>
  run({ action: "create", name: "weekly-report", frontmatter: { description: "Writes the weekly report" }, content: "# Steps\n1. gather", ...extra });

beforeEach(async () => {
  bridge.host = createSkillsTestHost();
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(T0);
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  useSettingsStore.setState((s) => {
    s.safety = { enableContentGuard: true, bypass: [] };
  });
  useWorkspaceStore.setState({ currentPath: null });
  // Forget the last test's registry: the next call discovers for WS afresh.
  await skillLoader.discoverSkills(null);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("shared checks", () => {
  it.each([
    ["empty", "", "name is required"],
    ["of 65 characters", "a".repeat(65), "name exceeds 64 characters"],
    ["Tidy", "Tidy", 'invalid name "Tidy". Use lowercase a-z, digits, dots, hyphens, underscores. Must start with a letter or digit.'],
    ["-tidy", "-tidy", 'invalid name "-tidy". Use lowercase a-z, digits, dots, hyphens, underscores. Must start with a letter or digit.'],
    ["a..b", "a..b", '"a..b" cannot be used as a folder name (no "/", "\\", "..", NUL or leading dot).'],
    ["drafts", "drafts", '"drafts" is reserved for skill drafts. Pick a different name.'],
  ])("the name %s is refused", async (_label, name, error) => {
    expect(await create({ name })).toEqual({ success: false, error });
    expect(host().files.size).toBe(0);
  });

  it("refuses an unknown action", async () => {
    expect(await run({ action: "rename", name: "x" })).toEqual({
      success: false,
      error: 'unknown action "rename". Supported: create, patch, write_file, edit, delete, remove_file.',
    });
  });

  it("without a workspace asks the model to request one", async () => {
    const none = await run({ action: "create", name: "other", frontmatter: { description: "d" }, content: "b" }, null);
    expect(none).toEqual({
      success: false,
      error:
        'skill_manage failed: skill_manage needs an active workspace. Call `request_workspace` first to let the user pick a project directory (e.g. folder_hint="下载" / "桌面" if the user mentioned one), then retry this skill_manage call. Do NOT ask the user in plain text — the request_workspace tool shows a native folder picker.',
    });
  });

  it("falls back to the workspace store's current folder", async () => {
    useWorkspaceStore.setState({ currentPath: WS });
    expect((await create()).success).toBe(true);
    expect(read(`${AUTO}/weekly-report/SKILL.md`)).toContain("name: weekly-report");
  });

  it("describes itself for the model and is not concurrency-safe", () => {
    expect(skillManageTool.name).toBe("skill_manage");
    expect(skillManageTool.isConcurrencySafe).toBe(false);
    expect(skillManageTool.description.split("\n")[0]).toBe("管理 skills（agent 的程序性记忆）。6 个 action：");
    expect(skillManageTool.inputSchema.required).toEqual(["action", "name"]);
  });
});

describe("create", () => {
  it("writes a requested skill straight into the project's skill area, front matter fields included", async () => {
    const answer = await create({
      frontmatter: JSON.stringify({ description: "Writes the weekly report", "user-invocable": false, "argument-hint": "week" }),
    });
    const path = `${AUTO}/weekly-report/SKILL.md`;
    expect(answer).toEqual({
      success: true,
      status: "applied",
      message: `技能 "weekly-report" 已创建，立即生效。路径：${path}`,
      path,
    });
    const written = parseSkillFile(read(path)!, path)!;
    expect(written).toMatchObject({ name: "weekly-report", userInvocable: false, argumentHint: "week", content: "# Steps\n1. gather" });
    expect(skillLoader.getSkill("weekly-report")?.source).toBe("workspace-auto");
    expect(under(`${AUTO}/weekly-report`)).toEqual([path]);
  });

  it("puts a skill the assistant proposes among the drafts, with a proposal card", async () => {
    const answer = await create({ agent_proposed: "yes", trigger_reason: "6 steps went well" });
    const draftPath = `${DRAFTS}/weekly-report/SKILL.md`;
    const fullContent = read(draftPath)!;
    expect(answer).toEqual({
      success: true,
      status: "pending-user-approval",
      message: `草稿 "weekly-report" 已提议。用户可在聊天里直接采纳或拒绝；也可到「工具箱 → 技能」的草稿面板处理。路径：${draftPath}。`,
      path: draftPath,
      notice_card: {
        type: "skill-proposal",
        id: "weekly-report",
        skillProposal: {
          skillName: "weekly-report",
          description: "Writes the weekly report",
          triggerReason: "6 steps went well",
          draftPath,
          fullContent,
          workspacePath: WS,
        },
      },
    });
    expect(fullContent).toContain("description: Writes the weekly report");
    expect(host().folders.has(`${AUTO}/weekly-report`)).toBe(false);
    expect(skillLoader.getSkill("weekly-report")?.source).toBe("draft");
  });

  it.each([
    ["an empty body", { content: "" }, "create requires content (the SKILL.md body)"],
    ["a front matter text that is not JSON", { frontmatter: "{not json" }, "frontmatter.description is required"],
    ["a long description", { frontmatter: { description: "x".repeat(1025) } }, "frontmatter.description exceeds 1024 characters"],
    ["a long body", { content: "x".repeat(100_001) }, "content exceeds 100000 chars"],
    ["scope user", { scope: "user" }, "scope='user' writes are not yet supported in this MVP (Module I pending)."],
  ])("refuses %s", async (_label, extra, error) => {
    expect(await create(extra)).toEqual({ success: false, error });
    expect(host().files.size).toBe(0);
  });

  it("takes a top-level description when the front matter has none", async () => {
    expect((await create({ frontmatter: {}, description: "From the top" })).success).toBe(true);
    expect(read(`${AUTO}/weekly-report/SKILL.md`)).toContain("description: From the top");
  });

  it.each([
    ["user", `${USER}/weekly-report/SKILL.md`],
    ["project", `${PROJECT}/weekly-report/SKILL.md`],
    ["workspace-auto", `${AUTO}/weekly-report/SKILL.md`],
  ])("refuses a name that exists as a %s skill", async (source, path) => {
    put(path, skillMd("weekly-report", "old"));
    const before = snapshot();
    expect(await create()).toEqual({
      success: false,
      error: `skill "weekly-report" already exists (source=${source}). Use patch or edit to modify, or pick a different name.`,
    });
    expect(snapshot()).toEqual(before);
  });

  it("replaces a draft of the same name: the new skill takes effect and the draft goes to the trash", async () => {
    put(`${DRAFTS}/weekly-report/SKILL.md`, skillMd("weekly-report", "draft body"));
    const answer = await create();
    expect(answer).toMatchObject({ success: true, status: "applied" });
    expect(read(`${AUTO}/weekly-report/SKILL.md`)).toContain("# Steps");
    expect(host().folders.has(`${DRAFTS}/weekly-report`)).toBe(false);
    expect(read(`${DRAFTS}/.trash/weekly-report-${T0}/SKILL.md`)).toContain("draft body");
    expect(skillLoader.getSkill("weekly-report")?.source).toBe("workspace-auto");
  });

  it("keeps the draft when writing the new skill fails", async () => {
    put(`${DRAFTS}/weekly-report/SKILL.md`, skillMd("weekly-report", "draft body"));
    host().fail("atomic_write_text", (p) => p === `${AUTO}/weekly-report/SKILL.md`);
    const answer = await create();
    expect(answer.success).toBe(false);
    expect(answer.error).toMatch(/^write failed: /);
    expect(read(`${DRAFTS}/weekly-report/SKILL.md`)).toContain("draft body");
  });

  it.each([[{}], [{ agent_proposed: true }]])("refuses a private-key block and writes nothing (%j)", async (extra) => {
    const answer = await create({ content: `# Keys\n${PRIVATE_KEY}\nabc`, ...extra });
    expect(answer).toMatchObject({ success: false, error: BLOCKED, scan: { verdict: "dangerous" } });
    const findings = (answer.scan as { findings: Array<Record<string, unknown>> }).findings;
    expect(findings).toContainEqual(
      expect.objectContaining({ pattern_id: "embedded_private_key", severity: "critical", category: "credential_exposure", line: 7 }),
    );
    expect(host().files.size).toBe(0);
  });

  it("writes a blocked text when the guard is switched off", async () => {
    useSettingsStore.setState((s) => {
      s.safety = { enableContentGuard: false, bypass: [] };
    });
    expect((await create({ content: PRIVATE_KEY })).success).toBe(true);
  });
});

describe("patch", () => {
  const USER_SKILL = `${USER}/tidy`;
  const COPY = `${AUTO}/tidy`;
  const seedUserSkill = (extra = "") => {
    put(`${USER_SKILL}/SKILL.md`, skillMd("tidy", "# Tidy\nrun the linter\n", extra));
    put(`${USER_SKILL}/scripts/run.sh`, "#!/bin/sh\necho hi\n");
    put(`${USER_SKILL}/.hidden-notes`, "kept");
    put(`${USER_SKILL}/.history/index.jsonl`, '{"turnId":"old","ts":1,"op":"edit","files":[]}\n');
    put(`${HOME}/private.txt`, "secret");
    host().link(`${USER_SKILL}/secret.txt`, `${HOME}/private.txt`);
  };
  const patch = (extra: Record<string, unknown>) => run({ action: "patch", name: "tidy", ...extra });

  it("copies a user skill into the project with its origin and patches the copy only", async () => {
    seedUserSkill();
    const original = read(`${USER_SKILL}/SKILL.md`);
    const answer = await patch({ old_string: "run the linter", new_string: "run the formatter" });
    expect(answer).toEqual({
      success: true,
      status: "applied",
      message: 'Patched SKILL.md in "tidy" (1 replacement via exact strategy).',
      path: `${COPY}/SKILL.md`,
      strategy: "exact",
      match_count: 1,
    });
    expect(read(`${USER_SKILL}/SKILL.md`)).toBe(original);
    const copy = parseSkillFile(read(`${COPY}/SKILL.md`)!, `${COPY}/SKILL.md`)!;
    expect(copy.content).toBe("# Tidy\nrun the formatter");
    expect(copy.metadata).toEqual({
      "tarnix-origin-source": "user",
      "tarnix-origin-name": "tidy",
      "tarnix-forked-at": String(T0),
    });
    expect(read(`${COPY}/scripts/run.sh`)).toBe("#!/bin/sh\necho hi\n");
    expect(read(`${COPY}/.hidden-notes`)).toBe("kept");
    expect(host().files.has(`${COPY}/secret.txt`) || host().links.has(`${COPY}/secret.txt`)).toBe(false);
    const history = await readSkillHistory(COPY);
    expect(history).toHaveLength(1);
    expect(history[0]).toMatchObject({ op: "patch", summary: "1 replacement via exact", files: [{ relPath: "SKILL.md", action: "modified" }] });
    expect(skillLoader.getSkill("tidy")?.source).toBe("workspace-auto");
  });

  it.each([
    ["a flow map", "metadata: {a: 1}\n", { a: 1 }],
    ["a block map with a comment", "metadata:\n  a: 1 # keep me\n", { a: 1 }],
    ["an empty key", "metadata:\n", {}],
  ])("adds the origin to %s of metadata", async (_label, extra, kept) => {
    seedUserSkill(extra);
    expect((await patch({ old_string: "run the linter", new_string: "run it" })).success).toBe(true);
    const text = read(`${COPY}/SKILL.md`)!;
    expect(parseSkillFile(text, `${COPY}/SKILL.md`)!.metadata).toEqual({
      ...kept,
      "tarnix-origin-source": "user",
      "tarnix-origin-name": "tidy",
      "tarnix-forked-at": String(T0),
    });
    if (extra.includes("#")) expect(text).toContain("# keep me");
  });

  it("reuses the earlier copy on a second patch and leaves it as it was changed", async () => {
    seedUserSkill();
    await patch({ old_string: "run the linter", new_string: "run the formatter" });
    put(`${USER_SKILL}/SKILL.md`, skillMd("tidy", "# Tidy\nchanged by the user\n"));
    vi.setSystemTime(T0 + 5000);
    const answer = await patch({ old_string: "# Tidy", new_string: "# Tidy up" });
    expect(answer).toMatchObject({ success: true, path: `${COPY}/SKILL.md` });
    const copy = parseSkillFile(read(`${COPY}/SKILL.md`)!, `${COPY}/SKILL.md`)!;
    expect(copy.content).toBe("# Tidy up\nrun the formatter");
    expect((copy.metadata as Record<string, string>)["tarnix-forked-at"]).toBe(String(T0));
    expect((await readSkillHistory(COPY)).map((e) => e.op)).toEqual(["patch", "patch"]);
  });

  it("copies nothing when the patch is refused", async () => {
    seedUserSkill();
    const answer = await patch({ old_string: "not there", new_string: "x" });
    expect(answer.error).toBe("Could not find a match for old_string in the file (tried exact, line-trimmed, whitespace-normalized).");
    expect(host().folders.has(COPY)).toBe(false);
  });

  describe("in the project's own skill", () => {
    const FILE = `${COPY}/SKILL.md`;
    beforeEach(() => put(FILE, skillMd("tidy", "# Steps\n- item\n- item\n    indented line\nrun   the  tests\n")));

    it.each([
      [undefined, false],
      ["no", false],
      ["YES", true],
      [" true ", true],
      [1, true],
      [true, true],
    ])("replace_all %j with two matches", async (replaceAll, replaces) => {
      const answer = await patch({ old_string: "- item", new_string: "- thing", replace_all: replaceAll });
      if (replaces) {
        expect(answer).toMatchObject({ success: true, match_count: 2, strategy: "exact" });
        expect(read(FILE)).toContain("- thing\n- thing\n");
      } else {
        expect(answer).toMatchObject({
          success: false,
          error: "Found 2 matches for old_string using 'exact' strategy. Provide more surrounding context to make the match unique, or pass replace_all=true.",
          file_structure: { total_lines: 11, headings: ["# Steps"] },
          closest_match: { line_text: "- item", line_number: 7 },
        });
        expect(read(FILE)).toContain("- item\n- item\n");
      }
    });

    it.each([
      ["indentation", "\tindented line\n", "line_trimmed"],
      ["runs of blanks", "run the tests", "whitespace_normalized"],
    ])("tolerates %s", async (_label, oldString, strategy) => {
      const answer = await patch({ old_string: oldString, new_string: "replaced\n" });
      expect(answer).toMatchObject({ success: true, strategy, match_count: 1 });
      expect(answer.message).toBe(`Patched SKILL.md in "tidy" (1 replacement via ${strategy} strategy).`);
      expect(read(FILE)).toContain("replaced\n");
    });

    it.each([
      ["removing the closing ---", { old_string: "description: Tidy up\n---", new_string: "description: Tidy up" }, "Patch would break the SKILL.md frontmatter. Preserve the `---` delimiters and required fields."],
      ["no old_string", { new_string: "x" }, "old_string is required"],
      ["no new_string", { old_string: "x" }, "new_string is required"],
      ["scope user", { old_string: "# Steps", new_string: "x", scope: "user" }, "scope='user' writes are not yet supported in this MVP — they require the user-confirmation UX (Module I). Use scope='workspace-auto' (default) so the change is local to this project."],
      ["a result too long", { old_string: "- item", new_string: "x".repeat(60_000), replace_all: true }, "post-patch content exceeds 100000 chars — consider splitting into supporting files."],
      ["a huge replace_all", { old_string: "e", new_string: "x".repeat(100_000), replace_all: true }, "post-patch content exceeds 100000 chars — consider splitting into supporting files."],
      ["an old_string too long", { old_string: "x".repeat(100_001), new_string: "y" }, "old_string exceeds 100000 chars"],
      ["a new_string too long", { old_string: "# Steps", new_string: "x".repeat(100_001) }, "new_string exceeds 100000 chars"],
      ["another name", { old_string: "name: tidy", new_string: "name: weekly-report" }, 'SKILL.md name must stay "tidy" (got "weekly-report"). Rename by creating a new skill.'],
      ["a missing file", { old_string: "a", new_string: "b", file_path: "scripts/none.sh" }, "target file not found: scripts/none.sh"],
    ])("refuses %s and leaves the file alone", async (_label, extra, error) => {
      const before = snapshot();
      const answer = await patch(extra);
      expect(answer).toMatchObject({ success: false, error });
      expect(snapshot()).toEqual(before);
    });

    it("refuses a skill that is not registered", async () => {
      expect(await run({ action: "patch", name: "ghost", old_string: "a", new_string: "b" })).toEqual({
        success: false,
        error: 'skill "ghost" not found',
      });
    });

    it("leaves the file byte-identical, without a backup, when the guard blocks the new text", async () => {
      const before = snapshot();
      const answer = await patch({ old_string: "# Steps", new_string: `# Steps\n${PRIVATE_KEY}` });
      expect(answer).toMatchObject({ success: false, error: BLOCKED, scan: { verdict: "dangerous" } });
      expect(snapshot()).toEqual(before);
      expect(host().calls.some((c) => c.cmd === "atomic_write_with_backup")).toBe(false);
    });
  });
});

describe("edit, write_file and remove_file", () => {
  const SKILL = `${AUTO}/tidy`;
  beforeEach(() => put(`${SKILL}/SKILL.md`, skillMd("tidy", "body\n")));

  it.each([
    ["run.sh", 'file_path must be under a subdir (references/ | templates/ | scripts/ | assets/). Got: "run.sh"'],
    ["scripts", 'file_path must be under a subdir (references/ | templates/ | scripts/ | assets/). Got: "scripts"'],
    ["scripts/", 'file_path must be under a subdir (references/ | templates/ | scripts/ | assets/). Got: "scripts/"'],
    ["bin/run.sh", 'file_path must be under one of: references, templates, scripts, assets. Got: "bin"'],
    ["scripts/../../x.sh", 'file_path must not contain ".." (path traversal rejected)'],
    ["", "file_path is required"],
  ])("write_file refuses %j", async (filePath, error) => {
    const before = snapshot();
    expect(await run({ action: "write_file", name: "tidy", file_path: filePath, file_content: "x" })).toEqual({ success: false, error });
    expect(snapshot()).toEqual(before);
  });

  it("keeps a leading slash inside the skill folder", async () => {
    const answer = await run({ action: "write_file", name: "tidy", file_path: "/scripts/x.sh", file_content: "echo" });
    expect(answer).toMatchObject({ success: true, message: 'Wrote /scripts/x.sh to "tidy".', path: `${SKILL}/scripts/x.sh` });
    expect(read(`${SKILL}/scripts/x.sh`)).toBe("echo");
  });

  it("refuses a supporting folder that is a symbolic link", async () => {
    host().folders.add("/tmp/elsewhere");
    host().link(`${SKILL}/scripts`, "/tmp/elsewhere");
    const answer = await run({ action: "write_file", name: "tidy", file_path: "scripts/x.sh", file_content: "echo" });
    expect(answer).toEqual({ success: false, error: "file_path must stay inside the skill folder" });
    expect(under("/tmp/elsewhere")).toEqual([]);
  });

  it("records a new file as created and its second write as modified", async () => {
    await run({ action: "write_file", name: "tidy", file_path: "scripts/x.sh", file_content: "one" });
    vi.setSystemTime(T0 + 1000);
    await run({ action: "write_file", name: "tidy", file_path: "scripts/x.sh", file_content: "two" });
    const [second, first] = await readSkillHistory(SKILL);
    expect(first).toMatchObject({ op: "write_file", files: [{ relPath: "scripts/x.sh", snapshotPath: null, action: "created" }] });
    expect(second).toMatchObject({ op: "write_file", files: [{ relPath: "scripts/x.sh", action: "modified" }] });
    expect(read(second!.files[0]!.snapshotPath!)).toBe("one");
    expect(read(`${SKILL}/scripts/x.sh`)).toBe("two");
  });

  it.each([
    ["write_file", { file_path: "scripts/x.sh", file_content: PRIVATE_KEY }],
    ["edit", { content: `---\nname: tidy\ndescription: d\n---\n\n${PRIVATE_KEY}` }],
  ])("%s of a blocked text writes nothing", async (action, extra) => {
    const before = snapshot();
    expect(await run({ action, name: "tidy", ...extra })).toMatchObject({ success: false, error: BLOCKED });
    expect(snapshot()).toEqual(before);
  });

  it("edit replaces the whole SKILL.md but keeps its front matter required", async () => {
    const next = "---\nname: tidy\ndescription: Better\n---\n\nnew body\n";
    expect(await run({ action: "edit", name: "tidy", content: next })).toEqual({
      success: true,
      status: "applied",
      message: 'Edited SKILL.md in "tidy".',
      path: `${SKILL}/SKILL.md`,
    });
    expect(read(`${SKILL}/SKILL.md`)).toBe(next);
    expect((await readSkillHistory(SKILL))[0]).toMatchObject({ op: "edit", files: [{ relPath: "SKILL.md", action: "modified" }] });
    expect(await run({ action: "edit", name: "tidy", content: "no front matter" })).toEqual({
      success: false,
      error: "Edit would break SKILL.md frontmatter. Preserve the `---` delimiters and required fields (name, description).",
    });
    expect(read(`${SKILL}/SKILL.md`)).toBe(next);
  });

  it.each([
    ["another skill's name", skillMd("weekly-report", "body\n"), 'SKILL.md name must stay "tidy" (got "weekly-report"). Rename by creating a new skill.'],
    ["no name", "---\ndescription: d\n---\n\nbody\n", 'SKILL.md name must stay "tidy" (got ""). Rename by creating a new skill.'],
  ])("edit refuses a SKILL.md with %s and leaves it alone", async (_label, content, error) => {
    const before = snapshot();
    expect(await run({ action: "edit", name: "tidy", content })).toEqual({ success: false, error });
    expect(snapshot()).toEqual(before);
  });

  it("remove_file keeps a tombstone of the removed file and refuses SKILL.md", async () => {
    put(`${SKILL}/references/notes.md`, "remember this");
    const answer = await run({ action: "remove_file", name: "tidy", file_path: "references/notes.md" });
    expect(answer).toMatchObject({ success: true, message: 'Removed references/notes.md from "tidy".' });
    expect(host().files.has(`${SKILL}/references/notes.md`)).toBe(false);
    const [entry] = await readSkillHistory(SKILL);
    expect(entry).toMatchObject({ op: "remove_file", ts: T0, files: [{ relPath: "references/notes.md", action: "removed" }] });
    expect(read(entry!.files[0]!.snapshotPath!)).toBe("remember this");
    expect((await run({ action: "remove_file", name: "tidy", file_path: "SKILL.md" })).error).toBe(
      'file_path must be under a subdir (references/ | templates/ | scripts/ | assets/). Got: "SKILL.md"',
    );
    expect((await run({ action: "remove_file", name: "tidy", file_path: "references/gone.md" })).error).toBe("file not found: references/gone.md");
  });
});

describe("delete", () => {
  it("refuses a project skill", async () => {
    put(`${PROJECT}/tidy/SKILL.md`, skillMd("tidy", "body"));
    const before = snapshot();
    expect(await run({ action: "delete", name: "tidy" })).toEqual({
      success: false,
      error: 'delete only supports workspace-auto and draft sources; "tidy" is source=project. Users manage those scopes directly (via filesystem or git).',
    });
    expect(snapshot()).toEqual(before);
  });

  it("moves a draft to the trash, where it can be rescued", async () => {
    put(`${DRAFTS}/tidy/SKILL.md`, skillMd("tidy", "draft body"));
    const trash = `${DRAFTS}/.trash/tidy-${T0}`;
    expect(await run({ action: "delete", name: "tidy" })).toEqual({
      success: true,
      status: "applied",
      message: 'Moved skill "tidy" to trash (7-day recovery).',
      path: trash,
      notice_card: {
        type: "skill-deleted",
        id: `tidy@${T0}`,
        skillDeleted: { skillName: "tidy", skillDir: trash, source: "draft", rescuable: true, workspacePath: WS },
      },
    });
    expect(read(`${trash}/SKILL.md`)).toContain("draft body");
    expect(skillLoader.getSkill("tidy")).toBeUndefined();
  });

  it("deletes a project-area skill for good, history included", async () => {
    put(`${AUTO}/tidy/SKILL.md`, skillMd("tidy", "body"));
    put(`${AUTO}/tidy/.history/index.jsonl`, "");
    const answer = await run({ action: "delete", name: "tidy" });
    expect(answer).toMatchObject({
      success: true,
      message: 'Deleted skill "tidy" permanently.',
      notice_card: { skillDeleted: { rescuable: false, source: "workspace-auto" } },
    });
    expect(under(`${AUTO}/tidy`)).toEqual([]);
  });
});
