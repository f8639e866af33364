// Folder import of skills and agents over the in-memory host with symbolic
// links: the result codes, what is copied and what never is (links, the edit
// history), the content guard before the copy, and the origin marker.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LinkingHost } from "../memory/testHost";

const bridge = vi.hoisted(() => ({ host: null as LinkingHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createLinkingHost } = await import("../memory/testHost");
  bridge.host = createLinkingHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { useSettingsStore } from "../settings/settingsStore";
import { skillMd } from "./archiveTestFixtures";
import { createLinkingHost, HOME } from "../memory/testHost";
import { importAgentFolder, importSkillFolder } from "./importFolder";
import { readSkillOrigin } from "./origin";

const SOURCE = `${HOME}/Downloads/pdf-skill`;
const SKILLS = `${HOME}/.tarnix/skills`;
const AGENTS = `${HOME}/.tarnix/agents`;
const host = () => bridge.host!;

function filesUnder(folder: string): string[] {
  return [...host().files.keys()].filter((p) => p.startsWith(`${folder}/`)).map((p) => p.slice(folder.length + 1)).sort();
}

function setGuard(enableContentGuard: boolean): void {
  useSettingsStore.setState((s) => {
    s.safety = { enableContentGuard, bypass: [] };
  });
}

beforeEach(() => {
  bridge.host = createLinkingHost();
  setGuard(true);
});

describe("importSkillFolder", () => {
  it("copies files, hidden ones included, but no symbolic link and no edit history, then marks the origin", async () => {
    host().writeText(`${SOURCE}/SKILL.md`, skillMd("pdf"));
    host().writeText(`${SOURCE}/scripts/fill.py`, "print(1)");
    host().writeText(`${SOURCE}/.env.example`, "KEY=");
    host().writeText(`${SOURCE}/.history/2024.jsonl`, "{}");
    host().writeText(`${SOURCE}/deep/.history/x.json`, "{}");
    host().writeText(`${HOME}/.ssh/id_x`, "PRIVATE KEY");
    host().link(`${SOURCE}/id_x`, `${HOME}/.ssh/id_x`);
    host().link(`${SOURCE}/ssh`, `${HOME}/.ssh`);
    host().folders.add(`${SOURCE}/empty`);

    const result = await importSkillFolder(SOURCE, { overwrite: false });

    expect(result).toEqual({ ok: true, name: "pdf", fileCount: 3 });
    const target = `${SKILLS}/pdf`;
    expect(filesUnder(target)).toEqual([".env.example", ".tarnix-origin.json", "SKILL.md", "scripts/fill.py"]);
    expect(host().folders.has(`${target}/empty`)).toBe(true);
    expect([...host().files.values()].filter((bytes) => new TextDecoder().decode(bytes) === "PRIVATE KEY")).toHaveLength(1);
    expect(await readSkillOrigin(target)).toEqual({ origin: "import", at: expect.stringMatching(/^\d{4}-\d\d-\d\dT/) });
  });

  it("writes a copied file rwxr-xr-x when the source had any execute bit, else rw-r--r--", async () => {
    const sources: Record<string, number> = {
      "scripts/run.sh": 0o755,
      "scripts/group-only": 0o610,
      "scripts/setuid": 0o4755,
      "notes/shared.md": 0o666,
      "notes/sticky.md": 0o1644,
      "notes/plain.md": 0o644,
    };
    host().writeText(`${SOURCE}/SKILL.md`, skillMd("pdf"));
    for (const [rel, bits] of Object.entries(sources)) {
      host().writeText(`${SOURCE}/${rel}`, "x");
      host().modes.set(`${SOURCE}/${rel}`, bits);
    }
    expect(await importSkillFolder(SOURCE, {})).toMatchObject({ ok: true });
    const written = Object.fromEntries(Object.keys(sources).map((rel) => [rel, host().modes.get(`${SKILLS}/pdf/${rel}`)]));
    expect(written).toEqual({
      "scripts/run.sh": 0o755,
      "scripts/group-only": 0o755,
      "scripts/setuid": 0o755,
      "notes/shared.md": 0o644,
      "notes/sticky.md": 0o644,
      "notes/plain.md": 0o644,
    });
    expect(host().modes.get(`${SKILLS}/pdf/SKILL.md`)).toBe(0o644);
  });

  it.each([
    { name: "no SKILL.md", seed: () => host().writeText(`${SOURCE}/README.md`, "hi"), code: "NO_SKILL_MD", message: "Folder does not contain SKILL.md" },
    {
      name: "a SKILL.md that is a link",
      seed: () => (host().writeText(`${HOME}/elsewhere/SKILL.md`, skillMd("pdf")), host().link(`${SOURCE}/SKILL.md`, `${HOME}/elsewhere/SKILL.md`)),
      code: "NO_SKILL_MD",
      message: "Folder does not contain SKILL.md",
    },
    { name: "a name with a slash", seed: () => host().writeText(`${SOURCE}/SKILL.md`, skillMd("a/b")), code: "NO_NAME", message: 'SKILL.md is missing a valid "name" field in frontmatter' },
    { name: "no front matter", seed: () => host().writeText(`${SOURCE}/SKILL.md`, "# pdf\n"), code: "NO_NAME", message: 'SKILL.md is missing a valid "name" field in frontmatter' },
  ])("answers $code for $name and copies nothing", async ({ seed, code, message }) => {
    seed();
    expect(await importSkillFolder(SOURCE, {})).toEqual({ ok: false, code, message });
    expect(filesUnder(SKILLS)).toEqual([]);
  });

  it("refuses a SKILL.md the content guard blocks before copying anything, and copies it with the guard off", async () => {
    host().writeText(`${SOURCE}/SKILL.md`, skillMd("pdf", "Fill\u200b forms."));
    const blocked = await importSkillFolder(SOURCE, {});
    expect(blocked).toMatchObject({ ok: false, code: "BLOCKED", message: expect.stringMatching(/^SKILL\.md was blocked by the safety scanner: invisible unicode/) });
    expect(filesUnder(SKILLS)).toEqual([]);

    setGuard(false);
    expect(await importSkillFolder(SOURCE, {})).toMatchObject({ ok: true, name: "pdf" });
  });

  it("answers ALREADY_EXISTS without overwrite, and replaces the copy with it", async () => {
    host().writeText(`${SOURCE}/SKILL.md`, skillMd("pdf", "new"));
    host().writeText(`${SKILLS}/pdf/SKILL.md`, skillMd("pdf", "old"));
    expect(await importSkillFolder(SOURCE, {})).toEqual({ ok: false, code: "ALREADY_EXISTS", message: 'Skill "pdf" already exists' });
    expect(host().readText(`${SKILLS}/pdf/SKILL.md`)).toContain("old");

    expect(await importSkillFolder(SOURCE, { overwrite: true })).toEqual({ ok: true, name: "pdf", fileCount: 1 });
    expect(host().readText(`${SKILLS}/pdf/SKILL.md`)).toContain("new");
  });

  it("answers COPY_FAILED with the error's text and keeps what was copied, marked with its own origin marker", async () => {
    host().writeText(`${SOURCE}/SKILL.md`, skillMd("pdf"));
    host().writeText(`${SOURCE}/.tarnix-origin.json`, "{}");
    host().writeText(`${SOURCE}/z.txt`, "z");
    host().fail("plugin:fs|read_file", (p) => p.endsWith("/z.txt"));
    const result = await importSkillFolder(SOURCE, {});
    expect(result).toMatchObject({ ok: false, code: "COPY_FAILED", message: expect.stringContaining("z.txt") });
    expect(filesUnder(`${SKILLS}/pdf`)).toEqual([".tarnix-origin.json", "SKILL.md"]);
    expect(await readSkillOrigin(`${SKILLS}/pdf`)).toEqual({ origin: "import", at: expect.stringMatching(/^\d{4}-\d\d-\d\dT/) });
  });
});

describe("importAgentFolder", () => {
  it("copies an agent folder under its name", async () => {
    host().writeText(`${HOME}/agents/rev/AGENT.md`, "---\nname: reviewer\n---\n\nReview.\n");
    expect(await importAgentFolder(`${HOME}/agents/rev`, {})).toEqual({ ok: true, name: "reviewer", fileCount: 1 });
    expect(host().readText(`${AGENTS}/reviewer/AGENT.md`)).toContain("Review.");
  });

  it.each([
    { name: "no AGENT.md", text: null, code: "NO_AGENT_MD", message: "Folder does not contain AGENT.md" },
    { name: 'the name ".."', text: '---\nname: ".."\n---\n\nx\n', code: "NO_NAME", message: 'AGENT.md is missing a valid "name" field in frontmatter' },
  ])("answers $code for $name", async ({ text, code, message }) => {
    host().writeText(`${HOME}/agents/rev/${text === null ? "README.md" : "AGENT.md"}`, text ?? "hi");
    expect(await importAgentFolder(`${HOME}/agents/rev`, {})).toEqual({ ok: false, code, message });
  });

  it("answers ALREADY_EXISTS with the agent's words", async () => {
    host().writeText(`${HOME}/agents/rev/AGENT.md`, "---\nname: reviewer\n---\n\nReview.\n");
    host().writeText(`${AGENTS}/reviewer/AGENT.md`, "old");
    expect(await importAgentFolder(`${HOME}/agents/rev`, {})).toEqual({ ok: false, code: "ALREADY_EXISTS", message: 'Agent "reviewer" already exists' });
  });
});
