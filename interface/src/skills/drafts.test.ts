// Skill drafts over the in-memory host: expiry by proactivity and the sweep,
// drafts without a meta file, accepting and rejecting, the trash purge, and
// writes that fail or carry names that are not plain folder names.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SkillsTestHost } from "./draftsTestHost";

const bridge = vi.hoisted(() => ({ host: null as SkillsTestHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createSkillsTestHost } = await import("./draftsTestHost");
  bridge.host = createSkillsTestHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import {
  DRAFT_META_FILE,
  LEGACY_DRAFT_REASON,
  acceptSkillDraft,
  listSkillDrafts,
  purgeDraftTrash,
  rejectSkillDraft,
  sweepExpiredDrafts,
  writeSkillDraft,
  writeWorkspaceSkill,
} from "./drafts";
import { createSkillsTestHost, HOME } from "./draftsTestHost";
import { unsafeNameMessage } from "./names";

const WS = "/Users/alice/site";
const SKILLS = `${HOME}/.tarnix/projects/-Users-alice-site/skills`;
const DRAFTS = `${SKILLS}/drafts`;
const TRASH = `${DRAFTS}/.trash`;
const DAY = 86_400_000;
const T0 = Date.UTC(2025, 0, 10, 12);

const host = () => bridge.host!;
const text = (path: string) => host().readText(path);
const skillMd = (name: string, body = "body") => `---\nname: ${name}\ndescription: d\n---\n\n${body}\n`;
const meta = (dir: string) => JSON.parse(text(`${dir}/${DRAFT_META_FILE}`) ?? "null") as Record<string, unknown> | null;
const under = (folder: string) => [...host().files.keys()].filter((p) => p.startsWith(`${folder}/`)).sort();
const snapshot = () => new Map([...host().files].map(([p, b]) => [p, new TextDecoder().decode(b)]));
const at = (ms: number) => vi.setSystemTime(ms);

beforeEach(() => {
  bridge.host = createSkillsTestHost();
  vi.useFakeTimers({ toFake: ["Date"] });
  at(T0);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("writing a draft", () => {
  it("writes SKILL.md and a two-space meta file, and lists the draft with it", async () => {
    const draft = await writeSkillDraft(
      "weekly-report",
      skillMd("weekly-report"),
      { action: "patch", proactivity: "companion", triggerReason: "6 steps", parentSkill: "report" },
      WS,
    );
    const dir = `${DRAFTS}/weekly-report`;
    const expected = { action: "patch", triggerReason: "6 steps", createdAt: T0, expiresAt: T0 + 3 * DAY, parentSkill: "report" };
    expect(text(`${dir}/SKILL.md`)).toBe(skillMd("weekly-report"));
    expect(text(`${dir}/${DRAFT_META_FILE}`)).toBe(JSON.stringify({ action: "patch", triggerReason: "6 steps", createdAt: T0, expiresAt: T0 + 3 * DAY, parentSkill: "report" }, null, 2));
    const listed = { id: "weekly-report", skillName: "weekly-report", skillDir: dir, skillMdPath: `${dir}/SKILL.md`, ...expected };
    expect(draft).toEqual(listed);
    expect(await listSkillDrafts(WS)).toEqual([listed]);
  });

  it("answers the drafts newest first", async () => {
    await writeSkillDraft("old", skillMd("old"), {}, WS);
    at(T0 + 5);
    await writeSkillDraft("new", skillMd("new"), {}, WS);
    at(T0 + 2);
    await writeSkillDraft("middle", skillMd("middle"), {}, WS);
    expect((await listSkillDrafts(WS)).map((d) => d.skillName)).toEqual(["new", "middle", "old"]);
  });

  it("replaces an existing draft in place, keeping its other files", async () => {
    await writeSkillDraft("x", skillMd("x", "first"), { triggerReason: "a" }, WS);
    host().writeText(`${DRAFTS}/x/references/notes.md`, "notes");
    at(T0 + 1000);
    await writeSkillDraft("x", skillMd("x", "second"), { triggerReason: "b" }, WS);
    expect(text(`${DRAFTS}/x/SKILL.md`)).toBe(skillMd("x", "second"));
    expect(text(`${DRAFTS}/x/references/notes.md`)).toBe("notes");
    expect(meta(`${DRAFTS}/x`)).toMatchObject({ triggerReason: "b", createdAt: T0 + 1000 });
  });

  it.each([
    ["SKILL.md", `${DRAFTS}/x/SKILL.md`],
    ["the meta file", `${DRAFTS}/x/${DRAFT_META_FILE}`],
  ])("keeps the earlier draft whole when writing %s fails", async (_what, failing) => {
    await writeSkillDraft("x", skillMd("x", "kept"), { triggerReason: "first" }, WS);
    host().writeText(`${DRAFTS}/x/scripts/run.sh`, "echo");
    const before = snapshot();
    host().fail("atomic_write_text", (p) => p === failing);
    at(T0 + 1000);
    await expect(writeSkillDraft("x", skillMd("x", "lost"), { triggerReason: "second" }, WS)).rejects.toMatch(/os error 5/);
    expect(snapshot()).toEqual(before);
    expect((await listSkillDrafts(WS)).map((d) => [d.triggerReason, d.createdAt])).toEqual([["first", T0]]);
  });

  it.each([["SKILL.md"], [DRAFT_META_FILE]])("leaves no folder behind when a new draft's %s cannot be written", async (file) => {
    host().fail("atomic_write_text", (p) => p === `${DRAFTS}/fresh/${file}`);
    await expect(writeSkillDraft("fresh", skillMd("fresh"), {}, WS)).rejects.toMatch(/os error 5/);
    expect(host().folders.has(`${DRAFTS}/fresh`)).toBe(false);
    expect(await listSkillDrafts(WS)).toEqual([]);
  });

  it("writes a directly created skill into the project's skill folder", async () => {
    expect(await writeWorkspaceSkill("direct", skillMd("direct"), WS)).toEqual({
      skillDir: `${SKILLS}/direct`,
      skillMdPath: `${SKILLS}/direct/SKILL.md`,
    });
    expect(text(`${SKILLS}/direct/SKILL.md`)).toBe(skillMd("direct"));
  });

  it.each(["../escape", "a/b", "a\\b", ".hidden", "..", ""])("refuses the name %j for every operation and touches nothing", async (name) => {
    const before = snapshot();
    const message = unsafeNameMessage(name);
    await expect(writeSkillDraft(name, skillMd("x"), {}, WS)).rejects.toThrow(message);
    await expect(writeWorkspaceSkill(name, skillMd("x"), WS)).rejects.toThrow(message);
    await expect(acceptSkillDraft(name, WS)).rejects.toThrow(message);
    await expect(rejectSkillDraft(name, WS)).rejects.toThrow(message);
    expect(snapshot()).toEqual(before);
    expect(host().folders.has(DRAFTS)).toBe(false);
  });
});

describe("expiry and the sweep", () => {
  it.each([
    ["shy", undefined, 7 * DAY],
    ["companion", undefined, 3 * DAY],
    ["butler", undefined, 1 * DAY],
    [undefined, undefined, 3 * DAY],
    ["butler", 60_000, 60_000],
  ])("a draft written with proactivity %s and time to live %s expires after %i ms", async (proactivity, ttlMs, ttl) => {
    await writeSkillDraft("d", skillMd("d"), { proactivity, ttlMs }, WS);
    expect(meta(`${DRAFTS}/d`)).toMatchObject({ createdAt: T0, expiresAt: T0 + ttl });
    at(T0 + ttl - 1);
    expect(await sweepExpiredDrafts(WS)).toBe(0);
    expect(text(`${DRAFTS}/d/SKILL.md`)).toBeDefined();
    at(T0 + ttl);
    expect(await sweepExpiredDrafts(WS)).toBe(1);
    expect(host().folders.has(`${DRAFTS}/d`)).toBe(false);
    expect(text(`${TRASH}/d-${T0 + ttl}/SKILL.md`)).toBe(skillMd("d"));
    expect(await listSkillDrafts(WS)).toEqual([]);
  });

  it.each([
    ["no meta file", undefined],
    ["a meta file that is not JSON", "{not json"],
    ["an unknown action", JSON.stringify({ action: "delete", triggerReason: "", createdAt: 1, expiresAt: 2 })],
    ["a time that is not a number", JSON.stringify({ action: "create", triggerReason: "", createdAt: "1", expiresAt: 2 })],
  ])("a draft with %s gets a meta file at its first listing and then expires", async (_case, metaText) => {
    host().writeText(`${DRAFTS}/legacy/SKILL.md`, skillMd("legacy"));
    if (metaText !== undefined) host().writeText(`${DRAFTS}/legacy/${DRAFT_META_FILE}`, metaText);
    const legacy = { action: "create", triggerReason: LEGACY_DRAFT_REASON, createdAt: T0, expiresAt: T0 + 3 * DAY };
    expect(await listSkillDrafts(WS)).toEqual([expect.objectContaining(legacy)]);
    expect(meta(`${DRAFTS}/legacy`)).toEqual(legacy);

    at(T0 + DAY);
    expect(await listSkillDrafts(WS)).toEqual([expect.objectContaining(legacy)]);
    expect(await sweepExpiredDrafts(WS)).toBe(0);
    at(T0 + 3 * DAY);
    expect(await sweepExpiredDrafts(WS)).toBe(1);
    expect(under(TRASH)).toContain(`${TRASH}/legacy-${T0 + 3 * DAY}/SKILL.md`);
  });

  it("lists only folders with a SKILL.md, leaving out the trash and hidden folders", async () => {
    host().writeText(`${DRAFTS}/real/SKILL.md`, skillMd("real"));
    host().writeText(`${DRAFTS}/empty/notes.md`, "no skill file");
    host().writeText(`${DRAFTS}/.hidden/SKILL.md`, skillMd("hidden"));
    host().writeText(`${TRASH}/SKILL.md`, skillMd("trash"));
    host().writeText(`${DRAFTS}/loose.md`, "a file");
    expect((await listSkillDrafts(WS)).map((d) => d.skillName)).toEqual(["real"]);
  });

  it("lists nothing when there is no drafts folder or it cannot be listed", async () => {
    expect(await listSkillDrafts(WS)).toEqual([]);
    host().writeText(`${DRAFTS}/real/SKILL.md`, skillMd("real"));
    host().fail("plugin:fs|read_dir", (p) => p === DRAFTS);
    expect(await listSkillDrafts(WS)).toEqual([]);
  });
});

describe("accepting and rejecting", () => {
  it("moves an accepted draft into the project's skill folder without its meta file", async () => {
    await writeSkillDraft("good", skillMd("good"), {}, WS);
    host().writeText(`${DRAFTS}/good/templates/t.md`, "template");
    expect(await acceptSkillDraft("good", WS)).toEqual({ targetDir: `${SKILLS}/good` });
    expect(under(`${SKILLS}/good`)).toEqual([`${SKILLS}/good/SKILL.md`, `${SKILLS}/good/templates/t.md`]);
    expect(host().folders.has(`${DRAFTS}/good`)).toBe(false);
    expect(await listSkillDrafts(WS)).toEqual([]);
  });

  it("refuses to accept over an existing skill and leaves the draft as it was", async () => {
    await writeSkillDraft("dup", skillMd("dup", "draft"), {}, WS);
    host().writeText(`${SKILLS}/dup/SKILL.md`, skillMd("dup", "existing"));
    const before = snapshot();
    await expect(acceptSkillDraft("dup", WS)).rejects.toThrow(
      `Cannot accept "dup": a workspace skill with the same name already exists at ${SKILLS}/dup. Resolve the conflict first.`,
    );
    expect(snapshot()).toEqual(before);
  });

  it("keeps the draft and its meta when the move fails", async () => {
    await writeSkillDraft("stuck", skillMd("stuck"), {}, WS);
    const before = snapshot();
    host().fail("plugin:fs|rename", (p) => p === `${DRAFTS}/stuck`);
    await expect(acceptSkillDraft("stuck", WS)).rejects.toMatch(/os error 5/);
    expect(snapshot()).toEqual(before);
  });

  it.each([["accept", acceptSkillDraft], ["reject", rejectSkillDraft]] as const)("%s of a missing draft names where it looked", async (_op, run) => {
    await expect(run("ghost", WS)).rejects.toThrow(`Draft "ghost" not found at ${DRAFTS}/ghost`);
  });

  it("gives two rejections of one name within a millisecond different trash entries", async () => {
    await writeSkillDraft("twice", skillMd("twice", "one"), {}, WS);
    expect(await rejectSkillDraft("twice", WS, "not now")).toEqual({ trashDir: `${TRASH}/twice-${T0}` });
    await writeSkillDraft("twice", skillMd("twice", "two"), {}, WS);
    expect(await rejectSkillDraft("twice", WS)).toEqual({ trashDir: `${TRASH}/twice-${T0 + 1}` });
    expect(text(`${TRASH}/twice-${T0}/SKILL.md`)).toBe(skillMd("twice", "one"));
    expect(text(`${TRASH}/twice-${T0 + 1}/SKILL.md`)).toBe(skillMd("twice", "two"));
  });
});

describe("purging the trash", () => {
  it("deletes entries exactly seven days old or older and keeps those it cannot date", async () => {
    const entries: Array<[string, boolean]> = [
      [`old-${T0 - 7 * DAY}`, true],
      [`older-with-dash-${T0 - 30 * DAY}`, true],
      [`young-${T0 - 7 * DAY + 1}`, false],
      ["words-notanumber", false],
      ["nodash", false],
      ["empty-", false],
      [`mixed-${T0 - 8 * DAY}abc`, false],
    ];
    for (const [name] of entries) host().writeText(`${TRASH}/${name}/SKILL.md`, "x");
    host().writeText(`${TRASH}/file-${T0 - 9 * DAY}`, "a file, not an entry");

    expect(await purgeDraftTrash(WS)).toBe(2);
    for (const [name, purged] of entries) expect([name, host().folders.has(`${TRASH}/${name}`)]).toEqual([name, !purged]);
    expect(text(`${TRASH}/file-${T0 - 9 * DAY}`)).toBeDefined();
  });

  it("answers 0 without a trash", async () => {
    expect(await purgeDraftTrash(WS)).toBe(0);
  });
});
