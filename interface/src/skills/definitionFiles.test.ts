// Writing a hand-edited SKILL.md or AGENT.md over the in-memory host: in
// place, a rename that moves the folder, a taken name, unsafe names, and the
// content guard.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LinkingHost } from "../memory/testHost";

const bridge = vi.hoisted(() => ({ host: null as LinkingHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createSkillsTestHost } = await import("./draftsTestHost");
  bridge.host = createSkillsTestHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { ContentSafetyError } from "../contentGuard";
import { useSettingsStore } from "../settings/settingsStore";
import { DefinitionExistsError, definitionExists, saveDefinitionFile } from "./definitionFiles";
import { createSkillsTestHost, HOME } from "./draftsTestHost";

const SKILLS = `${HOME}/.tarnix/skills`;
const AGENTS = `${HOME}/.tarnix/agents`;

const host = () => bridge.host!;
const text = (path: string) => host().readText(path);
const skillMd = (name: string, body = "body") => `---\nname: ${name}\ndescription: d\n---\n\n${body}\n`;
const snapshot = () => new Map([...host().files].map(([p, b]) => [p, new TextDecoder().decode(b)]));
const folders = () => [...host().folders].sort();

function setGuard(enableContentGuard: boolean): void {
  useSettingsStore.setState((s) => {
    s.safety = { enableContentGuard, bypass: [] };
  });
}

beforeEach(() => {
  bridge.host = createSkillsTestHost();
  setGuard(true);
});

describe("saving a definition", () => {
  it("writes a new skill into a folder of its name", async () => {
    const written = await saveDefinitionFile("skills", "SKILL.md", "weekly-report", skillMd("weekly-report"));
    expect(written).toBe(`${SKILLS}/weekly-report/SKILL.md`);
    expect(text(written)).toBe(skillMd("weekly-report"));
  });

  it("rewrites SKILL.md in place and keeps the folder's other files", async () => {
    host().writeText(`${SKILLS}/report/SKILL.md`, skillMd("report", "old"));
    host().writeText(`${SKILLS}/report/scripts/run.sh`, "echo hi");
    await saveDefinitionFile("skills", "SKILL.md", "report", skillMd("report", "new"), `${SKILLS}/report/SKILL.md`);
    expect(text(`${SKILLS}/report/SKILL.md`)).toBe(skillMd("report", "new"));
    expect(text(`${SKILLS}/report/scripts/run.sh`)).toBe("echo hi");
  });

  it("moves the folder with its files on a rename and leaves no old folder", async () => {
    host().writeText(`${AGENTS}/helper/AGENT.md`, skillMd("helper"));
    host().writeText(`${AGENTS}/helper/references/notes.md`, "notes");
    await saveDefinitionFile("agents", "AGENT.md", "aide", skillMd("aide"), `${AGENTS}/helper/AGENT.md`);
    expect(text(`${AGENTS}/aide/AGENT.md`)).toBe(skillMd("aide"));
    expect(text(`${AGENTS}/aide/references/notes.md`)).toBe("notes");
    expect(folders().filter((f) => f.startsWith(`${AGENTS}/helper`))).toEqual([]);
  });

  it("moves the folder back when the new file cannot be written", async () => {
    host().writeText(`${SKILLS}/report/SKILL.md`, skillMd("report"));
    host().fail("atomic_write_text", (p) => p.endsWith("/SKILL.md"));
    await expect(saveDefinitionFile("skills", "SKILL.md", "summary", skillMd("summary"), `${SKILLS}/report/SKILL.md`)).rejects.toBeDefined();
    expect(text(`${SKILLS}/report/SKILL.md`)).toBe(skillMd("report"));
    expect(host().folders.has(`${SKILLS}/summary`)).toBe(false);
  });

  it("leaves a definition from outside the user's folder where it is", async () => {
    const project = "/Users/alice/site/.tarnix/skills/report/SKILL.md";
    host().writeText(project, skillMd("report"));
    await saveDefinitionFile("skills", "SKILL.md", "summary", skillMd("summary"), project);
    expect(text(project)).toBe(skillMd("report"));
    expect(text(`${SKILLS}/summary/SKILL.md`)).toBe(skillMd("summary"));
  });
});

describe("a name that is taken", () => {
  it.each([
    { case: "a new definition", oldFilePath: undefined },
    { case: "a rename", oldFilePath: `${SKILLS}/draft-one/SKILL.md` },
  ])("refuses $case without the user's word and writes nothing", async ({ oldFilePath }) => {
    host().writeText(`${SKILLS}/draft-one/SKILL.md`, skillMd("draft-one"));
    host().writeText(`${SKILLS}/report/SKILL.md`, skillMd("report", "theirs"));
    const before = snapshot();
    const failure = await saveDefinitionFile("skills", "SKILL.md", "report", skillMd("report", "mine"), oldFilePath).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(DefinitionExistsError);
    expect((failure as DefinitionExistsError).definitionName).toBe("report");
    expect(snapshot()).toEqual(before);
    expect(await definitionExists("skills", "report")).toBe(true);
  });

  it("after the user agreed, writes into the existing folder and deletes nothing on a rename", async () => {
    host().writeText(`${SKILLS}/draft-one/SKILL.md`, skillMd("draft-one"));
    host().writeText(`${SKILLS}/draft-one/assets/a.txt`, "a");
    host().writeText(`${SKILLS}/report/SKILL.md`, skillMd("report", "theirs"));
    host().writeText(`${SKILLS}/report/scripts/x.sh`, "x");
    await saveDefinitionFile("skills", "SKILL.md", "report", skillMd("report", "mine"), `${SKILLS}/draft-one/SKILL.md`, { overwrite: true });
    expect(text(`${SKILLS}/report/SKILL.md`)).toBe(skillMd("report", "mine"));
    expect(text(`${SKILLS}/report/scripts/x.sh`)).toBe("x");
    expect(text(`${SKILLS}/draft-one/SKILL.md`)).toBe(skillMd("draft-one"));
    expect(text(`${SKILLS}/draft-one/assets/a.txt`)).toBe("a");
  });
});

describe("names and text that are refused before anything is written", () => {
  it.each(["../x", ".hidden", "a/b", "a\\b", "My Skill", "-report", "report-"])("refuses the name %j", async (name) => {
    const before = { files: snapshot(), folders: folders() };
    await expect(saveDefinitionFile("skills", "SKILL.md", name, skillMd("x"))).rejects.toThrow();
    expect({ files: snapshot(), folders: folders() }).toEqual(before);
  });

  it("answers that an unsafe name does not exist without looking it up", async () => {
    host().writeText(`${HOME}/.tarnix/x/SKILL.md`, skillMd("x"));
    expect(await definitionExists("skills", "../x")).toBe(false);
  });

  it("keeps an existing folder whose name breaks the pattern writable in place", async () => {
    host().writeText(`${SKILLS}/Old_Name/SKILL.md`, skillMd("Old_Name"));
    await saveDefinitionFile("skills", "SKILL.md", "Old_Name", skillMd("Old_Name", "new"), `${SKILLS}/Old_Name/SKILL.md`);
    expect(text(`${SKILLS}/Old_Name/SKILL.md`)).toBe(skillMd("Old_Name", "new"));
  });

  it("lets the content guard block the text, listing its findings, and writes nothing", async () => {
    host().writeText(`${SKILLS}/report/SKILL.md`, skillMd("report"));
    const before = snapshot();
    const failure = await saveDefinitionFile("skills", "SKILL.md", "summary", skillMd("summary", "hidden\u200Bmark"), `${SKILLS}/report/SKILL.md`).catch(
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(ContentSafetyError);
    expect((failure as Error).message).toContain("U+200B");
    expect(snapshot()).toEqual(before);
    expect(host().folders.has(`${SKILLS}/summary`)).toBe(false);
  });

  it("writes the same text when the guard is off", async () => {
    setGuard(false);
    await saveDefinitionFile("skills", "SKILL.md", "summary", skillMd("summary", "hidden\u200Bmark"));
    expect(text(`${SKILLS}/summary/SKILL.md`)).toContain("\u200B");
  });
});
