// A skill's change history over the in-memory host: appending and reading
// the index, tombstones, reverting turns, and index files crafted to reach
// outside the skill folder.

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

import { atomicWriteWithBackup } from "../platform/atomicWrite";
import { createSkillsTestHost, HOME } from "./draftsTestHost";
import {
  OUTSIDE_SKILL_FOLDER,
  appendSkillHistory,
  newTurnId,
  readSkillHistory,
  revertSkillTurn,
  writeTombstone,
  type SkillHistoryFile,
} from "./history";

const SKILL = `${HOME}/.tarnix/projects/-Users-alice-site/skills/s`;
const INDEX = `${SKILL}/.history/index.jsonl`;
const TOMBS = `${SKILL}/.history/tombstones`;
const SECRET = `${HOME}/.ssh/id_x`;
const T0 = Date.UTC(2025, 0, 10, 12);

const host = () => bridge.host!;
const text = (path: string) => host().readText(path);
const write = (rel: string, content: string) => host().writeText(`${SKILL}/${rel}`, content);
const files = () => new Map([...host().files].map(([p, b]) => [p, new TextDecoder().decode(b)]));
const withoutIndex = () => {
  const all = files();
  all.delete(INDEX);
  return { files: all, links: new Map(host().links) };
};
const at = (ms: number) => vi.setSystemTime(ms);

async function record(turnId: string, fileList: unknown[], op = "patch"): Promise<void> {
  await appendSkillHistory(SKILL, { turnId, op, files: fileList } as Parameters<typeof appendSkillHistory>[1]);
}

/** Changes the file the way skill management does, answering its backup. */
async function modify(rel: string, content: string): Promise<string> {
  const { backupPath } = await atomicWriteWithBackup(`${SKILL}/${rel}`, content);
  return backupPath!;
}

beforeEach(() => {
  bridge.host = createSkillsTestHost();
  vi.useFakeTimers({ toFake: ["Date"] });
  at(T0);
  write("SKILL.md", "original skill");
  host().writeText(SECRET, "PRIVATE KEY");
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the index", () => {
  it("reads the entries newest first, skipping lines that are not entries", async () => {
    await appendSkillHistory(SKILL, { turnId: "a", ts: 10, op: "patch", files: [] });
    await appendSkillHistory(SKILL, { turnId: "b", op: "edit", files: [], summary: "now" });
    await appendSkillHistory(SKILL, { turnId: "c", ts: 30, op: "write_file", files: [] });
    host().writeText(
      INDEX,
      [
        text(INDEX)!.trimEnd(),
        "{not json",
        "",
        JSON.stringify({ ts: 40, files: [] }),
        JSON.stringify({ turnId: "no-ts", files: [] }),
        JSON.stringify({ turnId: "text-ts", ts: "50", files: [] }),
        JSON.stringify({ turnId: "no-files", ts: 60 }),
        "42",
        JSON.stringify({ turnId: "d", ts: 20, op: "patch", files: [] }),
        JSON.stringify({ turnId: "e", ts: 20, op: "patch", files: [] }),
      ].join("\n"),
    );
    const entries = await readSkillHistory(SKILL);
    expect(entries.map((e) => [e.turnId, e.ts])).toEqual([["b", T0], ["c", 30], ["e", 20], ["d", 20], ["a", 10]]);
    expect(entries[0]).toEqual({ turnId: "b", ts: T0, op: "edit", files: [], summary: "now" });
  });

  const fine = { relPath: "SKILL.md", snapshotPath: null, action: "created" };
  it.each<[string, Record<string, unknown>]>([
    ["a file that is null", { files: [null] }],
    ["a file that is text", { files: ["SKILL.md"] }],
    ["a file without a path", { files: [{ snapshotPath: null, action: "created" }] }],
    ["a path that is not text", { files: [{ ...fine, relPath: 7 }] }],
    ["an unknown action", { files: [{ ...fine, action: "renamed" }] }],
    ["a snapshot that is not text", { files: [{ ...fine, snapshotPath: {} }] }],
    ["a missing snapshot field", { files: [{ relPath: "SKILL.md", action: "created" }] }],
    ["one bad file among good ones", { files: [fine, null] }],
    ["an op that is an object", { op: {} }],
    ["an unknown op", { op: "delete" }],
    ["no op", { op: undefined }],
    ["a summary that is not text", { summary: 1 }],
    ["a reverted turn that is not text", { revertedTurnId: [] }],
  ])("drops a whole entry with %s", async (_case, fields) => {
    const good = { turnId: "good", ts: 1, op: "patch", files: [fine] };
    host().writeText(INDEX, [JSON.stringify(good), JSON.stringify({ turnId: "bad", ts: 2, op: "edit", files: [], ...fields })].join("\n"));
    expect(await readSkillHistory(SKILL)).toEqual([good]);
    expect((await revertSkillTurn(SKILL, "bad")).failed).toEqual([{ relPath: "-", reason: "turn not found" }]);
  });

  it.each([
    { size: 10 * 1024 * 1024, count: 1 },
    { size: 10 * 1024 * 1024 + 1, count: 0 },
  ])("reads an index of $size bytes only up to 10 MiB", async ({ size, count }) => {
    const line = JSON.stringify({ turnId: "a", ts: 1, op: "patch", files: [] });
    host().writeText(INDEX, `${line}\n${" ".repeat(size - line.length - 1)}`);
    expect(await readSkillHistory(SKILL)).toHaveLength(count);
  });

  it("reads nothing when there is no index", async () => {
    expect(await readSkillHistory(SKILL)).toEqual([]);
  });

  it("keeps every entry of appends made at the same time", async () => {
    host().setJitter(3);
    const ids = Array.from({ length: 8 }, (_, i) => `turn-${i}`);
    await Promise.all(ids.map((turnId, i) => appendSkillHistory(SKILL, { turnId, ts: i, op: "patch", files: [] })));
    expect((await readSkillHistory(SKILL)).map((e) => e.turnId).sort()).toEqual(ids);
  });

  it("starts a new line after a line cut short", async () => {
    host().writeText(INDEX, `${JSON.stringify({ turnId: "a", ts: 1, op: "patch", files: [] })}\n{"turnId":"cut`);
    await appendSkillHistory(SKILL, { turnId: "b", ts: 2, op: "patch", files: [] });
    expect((await readSkillHistory(SKILL)).map((e) => e.turnId)).toEqual(["b", "a"]);
  });

  it("does not append through a linked history folder, and does not fail the caller", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    host().link(`${SKILL}/.history`, `${HOME}/.ssh`);
    await expect(appendSkillHistory(SKILL, { turnId: "a", op: "patch", files: [] })).resolves.toBeUndefined();
    expect([...host().files.keys()].filter((p) => p.startsWith(`${HOME}/.ssh/`))).toEqual([SECRET]);
  });

  it("makes turn ids of the time in base 36 and six random base-36 characters", () => {
    const id = newTurnId();
    expect(id).toMatch(new RegExp(`^${T0.toString(36)}[0-9a-z]{6}$`));
    expect(new Set(Array.from({ length: 50 }, newTurnId)).size).toBe(50);
  });
});

describe("tombstones", () => {
  it("keeps a copy named by the time and the flattened path, never reusing a name", async () => {
    write("references/deep/a.md", "first");
    const first = await writeTombstone(SKILL, "references/deep/a.md", 123);
    write("references/deep/a.md", "second");
    const second = await writeTombstone(SKILL, "references/deep/a.md", 123);
    expect(first).toBe(`${TOMBS}/123-references__deep__a.md`);
    expect(second).not.toBe(first);
    expect([text(first!), text(second!)]).toEqual(["first", "second"]);
  });

  it("gives tombstones taken at once different names", async () => {
    host().setJitter(3);
    write("scripts/a.sh", "a");
    const paths = await Promise.all([1, 2, 3].map(() => writeTombstone(SKILL, "scripts/a.sh", 5)));
    expect(new Set(paths).size).toBe(3);
  });

  it.each([
    ["a missing file", "references/none.md", () => {}],
    ["a path leaving the folder", "../../../../.ssh/id_x", () => {}],
    ["a path through a link", "link/id_x", () => host().link(`${SKILL}/link`, `${HOME}/.ssh`)],
  ])("answers null for %s and writes nothing", async (_case, relPath, arrange) => {
    arrange();
    expect(await writeTombstone(SKILL, relPath, 1)).toBeNull();
    expect(host().folders.has(TOMBS)).toBe(false);
  });
});

describe("reverting a turn", () => {
  it("restores modified and removed files, deletes created ones, and reports what it could not restore", async () => {
    write("references/a.md", "a before");
    write("references/old.md", "old text");
    const skillBackup = await modify("SKILL.md", "patched skill");
    const lostBackup = await modify("references/a.md", "a after");
    await host().bridgeInvoke("plugin:fs|remove", { path: lostBackup });
    write("scripts/new.sh", "echo new");
    const tomb = await writeTombstone(SKILL, "references/old.md", T0);
    await host().bridgeInvoke("plugin:fs|remove", { path: `${SKILL}/references/old.md` });
    const turn: SkillHistoryFile[] = [
      { relPath: "SKILL.md", snapshotPath: skillBackup, action: "modified" },
      { relPath: "references/a.md", snapshotPath: lostBackup, action: "modified" },
      { relPath: "scripts/new.sh", snapshotPath: null, action: "created" },
      { relPath: "references/old.md", snapshotPath: tomb, action: "removed" },
      { relPath: "templates/t.md", snapshotPath: null, action: "modified" },
      { relPath: "assets/gone.png", snapshotPath: null, action: "removed" },
    ];
    await record("t1", turn);
    at(T0 + 1000);

    expect(await revertSkillTurn(SKILL, "t1")).toEqual({
      ok: true,
      restored: 3,
      failed: [
        { relPath: "references/a.md", reason: "backup file no longer exists" },
        { relPath: "templates/t.md", reason: "snapshot missing" },
        { relPath: "assets/gone.png", reason: "tombstone missing" },
      ],
    });
    expect(text(`${SKILL}/SKILL.md`)).toBe("original skill");
    expect(text(`${SKILL}/references/a.md`)).toBe("a after");
    expect(text(`${SKILL}/scripts/new.sh`)).toBeUndefined();
    expect(text(`${SKILL}/references/old.md`)).toBe("old text");
    expect(text(tomb!)).toBeUndefined();
    expect(text(skillBackup)).toBeUndefined();

    const [latest] = await readSkillHistory(SKILL);
    expect(latest).toEqual({
      turnId: expect.stringMatching(/^[0-9a-z]{7,}$/),
      ts: T0 + 1000,
      op: "revert",
      files: turn.map(({ relPath, action }) => ({ relPath, snapshotPath: null, action })),
      summary: "Reverted turn t1",
      revertedTurnId: "t1",
    });
  });

  it("recreates a removed file once; a second revert finds no tombstone", async () => {
    write("references/r.md", "kept words");
    const tomb = await writeTombstone(SKILL, "references/r.md", T0);
    await host().bridgeInvoke("plugin:fs|remove", { path: `${SKILL}/references/r.md` });
    await record("rm", [{ relPath: "references/r.md", snapshotPath: tomb, action: "removed" }], "remove_file");

    expect(await revertSkillTurn(SKILL, "rm")).toEqual({ ok: true, restored: 1, failed: [] });
    expect(text(`${SKILL}/references/r.md`)).toBe("kept words");
    expect(await revertSkillTurn(SKILL, "rm")).toEqual({
      ok: false,
      restored: 0,
      failed: [{ relPath: "references/r.md", reason: "tombstone no longer exists" }],
    });
  });

  it("answers turn not found for an unknown turn and records nothing", async () => {
    expect(await revertSkillTurn(SKILL, "nope")).toEqual({ ok: false, restored: 0, failed: [{ relPath: "-", reason: "turn not found" }] });
    expect(text(INDEX)).toBeUndefined();
  });

  it("fails a file with the error a restore throws and goes on with the others", async () => {
    const backup = await modify("SKILL.md", "patched");
    write("scripts/made.sh", "x");
    await record("t", [
      { relPath: "SKILL.md", snapshotPath: backup, action: "modified" },
      { relPath: "scripts/made.sh", snapshotPath: null, action: "created" },
    ]);
    host().fail("restore_from_backup", () => true);
    const result = await revertSkillTurn(SKILL, "t");
    expect(result).toMatchObject({ ok: true, restored: 1, failed: [{ relPath: "SKILL.md", reason: expect.stringMatching(/os error 5/) }] });
    expect(text(`${SKILL}/SKILL.md`)).toBe("patched");
  });
});

describe("a crafted index", () => {
  const sibling = `${HOME}/.tarnix/projects/-Users-alice-site/x`;
  const tombstone = () => `${TOMBS}/1-references__t.md`;

  it.each<[string, () => void, unknown]>([
    ["a relative path climbing out", () => host().writeText(sibling, "sibling"), { relPath: "../x", snapshotPath: null, action: "created" }],
    ["a relative path climbing far out", () => {}, { relPath: "../../../../.ssh/id_x", snapshotPath: null, action: "created" }],
    ["an absolute backup path", () => {}, { relPath: "SKILL.md", snapshotPath: SECRET, action: "modified" }],
    ["an absolute tombstone path", () => {}, { relPath: "SKILL.md", snapshotPath: SECRET, action: "removed" }],
    ["a backup of another file", () => write("references/.b.md.backup.1", "b"), { relPath: "references/a.md", snapshotPath: `${SKILL}/references/.b.md.backup.1`, action: "modified" }],
    ["a backup with the right name in another folder", () => host().writeText(`${HOME}/.SKILL.md.backup.1`, "x"), { relPath: "SKILL.md", snapshotPath: `${HOME}/.SKILL.md.backup.1`, action: "modified" }],
    ["a tombstone path climbing out", () => {}, { relPath: "SKILL.md", snapshotPath: `${TOMBS}/../../../../../.ssh/id_x`, action: "removed" }],
    ["a linked tombstones folder", () => host().link(TOMBS, `${HOME}/.ssh`), { relPath: "SKILL.md", snapshotPath: `${TOMBS}/id_x`, action: "removed" }],
    ["a linked tombstone", () => (write(".history/tombstones/other", "o"), host().link(tombstone(), SECRET)), { relPath: "SKILL.md", snapshotPath: tombstone(), action: "removed" }],
    ["a linked folder on the file's way (created)", () => host().link(`${SKILL}/link`, `${HOME}/.ssh`), { relPath: "link/id_x", snapshotPath: null, action: "created" }],
    [
      "a linked folder on the file's way (removed)",
      () => (host().link(`${SKILL}/link`, `${HOME}/.ssh`), write(".history/tombstones/1-references__t.md", "from tomb")),
      { relPath: "link/id_x", snapshotPath: tombstone(), action: "removed" },
    ],
    ["a linked file", () => (write("references/other.md", "o"), host().link(`${SKILL}/references/key`, SECRET)), { relPath: "references/key", snapshotPath: null, action: "created" }],
    ["an empty path", () => {}, { relPath: "", snapshotPath: null, action: "created" }],
  ])("refuses %s and touches nothing", async (_case, arrange, file) => {
    arrange();
    await record("evil", [file]);
    const before = withoutIndex();
    const result = await revertSkillTurn(SKILL, "evil");
    const shown = typeof (file as { relPath: unknown }).relPath === "string" ? (file as { relPath: string }).relPath : "-";
    expect(result).toEqual({ ok: false, restored: 0, failed: [{ relPath: shown, reason: OUTSIDE_SKILL_FOLDER }] });
    expect(withoutIndex()).toEqual(before);
    expect(text(SECRET)).toBe("PRIVATE KEY");
  });
});
