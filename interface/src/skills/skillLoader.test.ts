// Skill discovery over the in-memory host: the order of the sources, which
// skill wins a name, drafts, the shipped folder, linked folders, two
// discoveries at once, re-reading one skill, matching, and supporting files
// that must stay inside their skill folder.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DiscoveryHost } from "./discoveryTestHost";

const bridge = vi.hoisted(() => ({ host: null as DiscoveryHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createDiscoveryHost } = await import("./discoveryTestHost");
  bridge.host = createDiscoveryHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { readTextFile } from "../platform/fs";
import { createDiscoveryHost, CWD, HOME, RESOURCES } from "./discoveryTestHost";
import { skillLoader } from "./skillLoader";
import type { SkillSource } from "./types";

const WS = "/Users/alice/site";
const AUTO = `${HOME}/.tarnix/projects/-Users-alice-site/skills`;
const FOLDERS: Record<SkillSource, string> = {
  project: `${WS}/.tarnix/skills`,
  "project-standard": `${WS}/.agents/skills`,
  "workspace-auto": AUTO,
  draft: `${AUTO}/drafts`,
  user: `${HOME}/.tarnix/skills`,
  standard: `${HOME}/.agents/skills`,
  builtin: `${RESOURCES}/builtin-skills`,
};
const USER = FOLDERS.user;

const host = () => bridge.host!;

function writeSkill(folder: string, dir: string, name: string, extra = "", file = "SKILL.md"): void {
  host().writeText(`${folder}/${dir}/${file}`, `---\nname: ${name}\n${extra}---\n\nBody of ${name}\n`);
}

/** Makes `path` answer stat as a device (a link to /dev/zero would), while reading it still gives `text`. */
function asDevice(path: string, text: string): void {
  host().writeText(path, text);
  const invoke = host().bridgeInvoke;
  host().bridgeInvoke = async (cmd, args) => {
    const answer = await invoke(cmd, args);
    if (cmd !== "plugin:fs|stat" || args?.path !== path) return answer;
    return { ...(answer as object), isFile: false, size: 0, mode: 0o20666 };
  };
}

const skillText = (name: string) => `---\nname: ${name}\n---\n\nBody of ${name}\n`;
const padded = (text: string, size: number) => text + "x".repeat(size - text.length);
const MIB = 1024 * 1024;

const listed = (skills: Array<{ name: string; source?: SkillSource }>) => skills.map((s) => `${s.name}:${s.source}`);

beforeEach(async () => {
  bridge.host = createDiscoveryHost();
  vi.spyOn(console, "info").mockImplementation(() => {});
  await skillLoader.discoverSkills(null); // an empty registry
});

describe("discovery", () => {
  beforeEach(() => {
    for (const [source, folder] of Object.entries(FOLDERS)) writeSkill(folder, "one", `s-${source}`);
    for (const source of ["project", "user", "builtin"] as const) writeSkill(FOLDERS[source], "two", "shared", `description: from ${source}\n`);
  });

  it.each([
    {
      workspace: WS,
      found: ["s-project:project", "shared:project", "s-project-standard:project-standard", "s-workspace-auto:workspace-auto", "s-user:user", "s-standard:standard", "s-builtin:builtin"],
    },
    { workspace: null, found: ["s-user:user", "shared:user", "s-standard:standard", "s-builtin:builtin"] },
  ])("scans the sources in order for workspace $workspace, the first of a name winning", async ({ workspace, found }) => {
    expect(listed(await skillLoader.discoverSkills(workspace))).toEqual(found);
    expect(skillLoader.getCurrentWorkspace()).toBe(workspace);
  });

  it("keeps drafts out of the lists but not out of the registry", async () => {
    await skillLoader.discoverSkills(WS);
    expect(skillLoader.getSkill("s-draft")).toMatchObject({ source: "draft", content: "Body of s-draft" });
    expect(skillLoader.has("s-draft")).toBe(true);
    expect(skillLoader.getAvailableSkills().map((s) => s.name)).not.toContain("s-draft");
    const withDrafts = skillLoader.getAvailableSkills({ includeDrafts: true });
    expect(withDrafts.map((s) => s.name)).toContain("s-draft");
    expect(withDrafts[0]).not.toHaveProperty("content");
    expect(skillLoader.getDraftSkills().map((s) => [s.name, s.content])).toEqual([["s-draft", "Body of s-draft"]]);
  });
});

describe("one skill folder", () => {
  it("falls back to skill.md only when SKILL.md is not a skill, and goes by the front-matter name", async () => {
    writeSkill(FOLDERS.project, "a", "dup");
    writeSkill(USER, "b", "dup");
    writeSkill(USER, "b", "not-tried", "", "skill.md");
    host().writeText(`${USER}/c/SKILL.md`, "# no front matter\n");
    writeSkill(USER, "c", "from-lower", "", "skill.md");
    host().writeText(`${USER}/d/SKILL.md`, "---\nname: unfinished\n---");

    await skillLoader.discoverSkills(WS);

    expect(listed(skillLoader.getAvailableSkills())).toEqual(["dup:project", "from-lower:user"]);
    expect(skillLoader.getSkill("from-lower")).toMatchObject({ filePath: `${USER}/c/skill.md`, skillDir: `${USER}/c` });
    expect(await skillLoader.listSupportingFiles("from-lower")).toEqual([]);
  });

  it("reads a linked skill folder and gets past links that loop or lead nowhere", async () => {
    writeSkill(USER, "plain", "plain");
    writeSkill(`${HOME}/mine`, "own", "own");
    host().link(`${USER}/linked`, `${HOME}/mine/own`);
    host().link(`${USER}/loop`, ".");
    host().link(`${USER}/gone`, "/nowhere");

    await skillLoader.discoverSkills(null);

    expect(skillLoader.getAvailableSkills().map((s) => s.name).sort()).toEqual(["own", "plain"]);
    expect(skillLoader.getSkill("own")?.content).toBe("Body of own");
  });
});

describe("files that are not small regular files", () => {
  it("skips a SKILL.md that is a device or bigger than 1 MiB, and links to such files too", async () => {
    host().writeText(`${USER}/exact/SKILL.md`, padded(skillText("exact"), MIB));
    host().writeText(`${USER}/huge/SKILL.md`, padded(skillText("huge"), MIB + 1));
    host().writeText(`${HOME}/big.md`, padded(skillText("big-link"), MIB + 1));
    host().link(`${USER}/linked/SKILL.md`, `${HOME}/big.md`);
    asDevice(`${USER}/dev/SKILL.md`, skillText("dev"));
    asDevice(`${USER}/lower/skill.md`, skillText("lower"));

    await skillLoader.discoverSkills(null);

    expect(skillLoader.getAvailableSkills().map((s) => s.name)).toEqual(["exact"]);
  });

  it("keeps the stored skill when its file turns into something too big to read", async () => {
    writeSkill(USER, "grow", "grow");
    await skillLoader.discoverSkills(null);
    host().writeText(`${USER}/grow/SKILL.md`, padded(skillText("grown"), MIB + 1));
    expect((await skillLoader.refreshSkill("grow"))?.name).toBe("grow");
  });

  it.each([
    { what: "a file of 10 MiB", arrange: (p: string) => host().writeText(p, padded("", 10 * MIB)), read: true },
    { what: "a file over 10 MiB", arrange: (p: string) => host().writeText(p, padded("", 10 * MIB + 1)), read: false },
    { what: "a device", arrange: (p: string) => asDevice(p, "zeros"), read: false },
  ])("reads $what as a supporting file: $read", async ({ arrange, read }) => {
    writeSkill(USER, "kit", "kit");
    arrange(`${USER}/kit/data.bin`);
    await skillLoader.discoverSkills(null);
    expect((await skillLoader.loadSupportingFile("kit", "data.bin")) !== undefined).toBe(read);
  });
});

describe("the shipped skills", () => {
  it.each([
    { name: "the resource folder", present: [`${RESOURCES}/builtin-skills`, "/dev/tarnix/builtin-skills"], used: `${RESOURCES}/builtin-skills`, logged: false },
    { name: "a folder beside the current one", present: ["/dev/tarnix/builtin-skills", `${CWD}/builtin-skills`], used: "/dev/tarnix/builtin-skills", logged: true },
    { name: "a folder in the current one", present: [`${CWD}/builtin-skills`], used: `${CWD}/builtin-skills`, logged: true },
    { name: "no folder", present: [], used: undefined, logged: false },
  ])("come from $name", async ({ present, used, logged }) => {
    for (const folder of present) writeSkill(folder, "b", "shipped", `description: ${folder}\n`);
    await skillLoader.discoverSkills(null);
    expect(skillLoader.getSkill("shipped")?.description).toBe(used);
    const info = vi.mocked(console.info).mock.calls;
    expect(info.some((call) => call.includes("dev fallback found:") && call.includes(used))).toBe(logged);
  });
});

describe("two discoveries at once", () => {
  it("shows only complete registries, the one that finished last winning", async () => {
    writeSkill(FOLDERS.project, "p", "project-skill");
    writeSkill(USER, "u", "user-skill");
    const release = host().holdListing(FOLDERS.project);

    const slow = skillLoader.discoverSkills(WS);
    await skillLoader.discoverSkills(null);
    expect(listed(skillLoader.getAvailableSkills())).toEqual(["user-skill:user"]);
    expect(skillLoader.getCurrentWorkspace()).toBeNull();

    release();
    await slow;
    expect(listed(skillLoader.getAvailableSkills())).toEqual(["project-skill:project", "user-skill:user"]);
    expect(skillLoader.getCurrentWorkspace()).toBe(WS);
  });
});

describe("re-reading one skill", () => {
  it("takes an edited or renamed file, keeps its source, and keeps the stored skill when the file breaks", async () => {
    writeSkill(FOLDERS.project, "notes", "notes", "description: v1\n");
    await skillLoader.discoverSkills(WS);
    const file = `${FOLDERS.project}/notes/SKILL.md`;

    host().writeText(file, "---\nname: notes\ndescription: v2\n---\nNew body");
    expect(await skillLoader.refreshSkill("notes")).toMatchObject({ description: "v2", content: "New body", source: "project" });

    host().writeText(file, "---\nname: jottings\n---\nRenamed");
    expect((await skillLoader.refreshSkill("notes"))?.name).toBe("jottings");
    expect([skillLoader.has("notes"), skillLoader.getSkill("jottings")?.source]).toEqual([false, "project"]);

    host().writeText(file, "broken");
    expect(await skillLoader.refreshSkill("jottings")).toMatchObject({ content: "Renamed" });
    expect(await skillLoader.refreshSkill("unknown")).toBeUndefined();
  });
});

describe("matching a free text", () => {
  it("matches any query word in name, description, tags and trigger, triggered skills first", async () => {
    writeSkill(USER, "a", "alpha", "description: Format code\n");
    writeSkill(USER, "b", "beta", "tags: [format]\ntrigger: when asked\n");
    writeSkill(USER, "c", "gamma", "description: format\ndisable-auto-invoke: true\n");
    writeSkill(USER, "d", "delta", "description: unrelated\n");
    await skillLoader.discoverSkills(null);

    expect(skillLoader.findMatchingSkills("please FORMAT  it").map((s) => s.name)).toEqual(["beta", "alpha"]);
    expect(skillLoader.findMatchingSkills("  ")).toEqual([]);
  });
});

describe("supporting files", () => {
  const KIT = `${USER}/kit`;

  beforeEach(async () => {
    writeSkill(USER, "kit", "kit");
    writeSkill(USER, "other", "other");
    for (const path of ["references/guide.md", ".history/1.json", ".env", "scripts/run.sh", "scripts/nested/SKILL.md", "scripts/nested/x.txt"]) {
      host().writeText(`${KIT}/${path}`, path);
    }
    host().writeText(`${HOME}/secret.txt`, "secret");
    host().writeText(`${HOME}/secrets/a.txt`, "secret a");
    host().link(`${KIT}/outside.md`, `${HOME}/secret.txt`);
    host().link(`${KIT}/refs`, `${HOME}/secrets`);
    host().link(`${KIT}/references/up.md`, "../../../../secret.txt");
    await skillLoader.discoverSkills(null);
  });

  it("lists the files depth first, without hidden entries, nested SKILL.md files or links; nothing for an unknown skill", async () => {
    expect(await skillLoader.listSupportingFiles("kit")).toEqual(["references/guide.md", "scripts/run.sh", "scripts/nested/x.txt"]);
    expect(await skillLoader.listSupportingFiles("unknown")).toEqual([]);
    expect(await skillLoader.loadSupportingFile("unknown", "references/guide.md")).toBeUndefined();
  });

  it.each([
    { path: "references/guide.md", text: "references/guide.md" },
    { path: "/references/guide.md", text: "references/guide.md" },
    { path: "..\\other\\SKILL.md", text: undefined },
    { path: "outside.md", text: undefined },
    { path: "refs/a.txt", text: undefined },
    { path: "references/up.md", text: undefined },
    { path: "missing.md", text: undefined },
  ])("reads $path inside the skill folder only", async ({ path, text }) => {
    expect(await skillLoader.loadSupportingFile("kit", path)).toBe(text);
  });

  it("has links that would lead out of the folder", async () => {
    // The refusals above are the loader's: through the host the links do reach the files.
    expect(await readTextFile(`${KIT}/outside.md`)).toBe("secret");
    expect(await readTextFile(`${KIT}/refs/a.txt`)).toBe("secret a");
    expect(await readTextFile(`${KIT}/references/up.md`)).toBe("secret");
  });
});
