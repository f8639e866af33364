// The name rule of the editors, and the skill editor over the in-memory host:
// real SKILL.md files read by discovery and written back.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LinkingHost } from "../../memory/testHost";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";

const bridge = vi.hoisted(() => ({ host: null as LinkingHost | null }));
vi.mock("../../platform/bridge", async () => {
  const { createSkillsTestHost } = await import("../../skills/draftsTestHost");
  bridge.host = createSkillsTestHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { useChatStore } from "../../chat/store/chatStore";
import { setLocaleSetting } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { createSkillsTestHost, HOME } from "../../skills/draftsTestHost";
import { parseSkillFile } from "../../skills/frontMatter";
import { skillLoader } from "../../skills/skillLoader";
import type { SkillDefinition } from "../../skills/types";
import { SkillEditor } from "./SkillEditor";
import { isEntityNameValid, normalizeTypedName } from "./useEntityName";

const SKILLS = `${HOME}/.tarnix/skills`;
const host = () => bridge.host!;
const text = (path: string) => host().readText(path);

describe("the name rule", () => {
  it.each([
    ["My Skill", "my-skill"],
    ["Deep  Research\tNow", "deep-research-now"],
  ])("keeps %j as %j", (typed, kept) => {
    expect(normalizeTypedName(typed)).toBe(kept);
  });

  it.each([
    { name: "my-skill", initial: undefined, valid: true },
    { name: "a", initial: undefined, valid: true },
    { name: "-my-skill", initial: undefined, valid: false },
    { name: "my-skill-", initial: undefined, valid: false },
    { name: "", initial: undefined, valid: false },
    { name: "Old_Name", initial: "Old_Name", valid: true },
    { name: "Old_Name2", initial: "Old_Name", valid: false },
    { name: "..", initial: "..", valid: false },
  ])("finds $name valid=$valid (opened with $initial)", ({ name, initial, valid }) => {
    expect(isEntityNameValid(name, initial)).toBe(valid);
  });
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

function type(element: Element | null | undefined, value: string): void {
  if (!(element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement)) throw new Error("no field to type in");
  const proto = Object.getPrototypeOf(element) as object;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(element, value);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function field(label: string): HTMLInputElement | HTMLTextAreaElement {
  const found = [...document.querySelectorAll("[data-slot=skill-editor] label")].find((l) => l.textContent === label) as HTMLLabelElement | undefined;
  const target = found && document.getElementById(found.htmlFor);
  if (!(target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement)) throw new Error(`no field "${label}"`);
  return target;
}

async function loadSkill(name: string, fileText: string): Promise<SkillDefinition> {
  host().writeText(`${SKILLS}/${name}/SKILL.md`, fileText);
  await skillLoader.discoverSkills(null);
  const skill = skillLoader.getSkill(name);
  if (!skill) throw new Error(`${name} was not discovered`);
  return skill;
}

let onSave: ReturnType<typeof vi.fn<() => void>>;
async function renderEditor(skill?: SkillDefinition) {
  const rendered = renderForTest(<SkillEditor skill={skill} onClose={() => {}} onSave={onSave} />);
  await settle();
  return rendered;
}
const saveButton = () => buttonNamed("Save");
const save = async () => {
  click(saveButton());
  await settle();
};
const openAdvanced = () => click(buttonNamed("Advanced Settings"));
const written = (name: string) => parseSkillFile(text(`${SKILLS}/${name}/SKILL.md`) ?? "", `${SKILLS}/${name}/SKILL.md`);

beforeEach(() => {
  bridge.host = createSkillsTestHost();
  window.localStorage.clear();
  setLocaleSetting("en-US");
  useSettingsStore.setState((s) => {
    s.safety = { enableContentGuard: true, bypass: [] };
  });
  useChatStore.getState().setPendingInput(null);
  onSave = vi.fn<() => void>();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanupRendered();
  vi.restoreAllMocks();
});

describe("the skill editor's name field", () => {
  it("turns My Skill into my-skill", async () => {
    await renderEditor();
    type(field("Name"), "My Skill");
    expect(field("Name").value).toBe("my-skill");
    expect(saveButton().disabled).toBe(false);
  });

  it.each(["-report", "report-"])("refuses the new name %j with the hint", async (name) => {
    await renderEditor();
    type(field("Name"), name);
    expect(saveButton().disabled).toBe(true);
    expect(buttonNamed("Save & Test").disabled).toBe(true);
    expect(document.querySelector("[data-slot=skill-editor]")?.textContent).toContain("Only lowercase letters, numbers, and hyphens allowed.");
  });

  it("saves an existing skill whose stored name breaks the pattern while the name stays", async () => {
    const skill = await loadSkill("Old_Name", "---\nname: Old_Name\ndescription: old\n---\n\nbody\n");
    await renderEditor(skill);
    type(field("Description"), "new");
    await save();
    expect(written("Old_Name")?.description).toBe("new");
    type(field("Name"), "Old_Name-2");
    expect(saveButton().disabled).toBe(true);
  });
});

describe("saving a skill", () => {
  it("writes the trimmed fields, the tag pieces and no max turns once emptied, then calls onSave", async () => {
    await renderEditor();
    type(field("Name"), "report");
    type(field("Description"), "  Weekly report  ");
    type(field("Instructions"), "Write it.");
    openAdvanced();
    type(field("Tags"), " research , , analysis ");
    type(field("Max turns"), "4");
    type(field("Max turns"), "");
    type(field("License"), "   ");
    await save();
    const skill = written("report")!;
    expect(skill).toMatchObject({ name: "report", description: "Weekly report", tags: ["research", "analysis"], content: "Write it." });
    expect(skill.maxTurns).toBeUndefined();
    expect(text(`${SKILLS}/report/SKILL.md`)).not.toContain("license");
    expect(onSave).toHaveBeenCalledOnce();
  });

  it.each(["0", "abc"])("does not take %j as max turns", async (typed) => {
    await renderEditor();
    type(field("Name"), "report");
    openAdvanced();
    type(field("Max turns"), "3");
    type(field("Max turns"), typed);
    expect(field("Max turns").value).toBe("3");
    await save();
    expect(written("report")?.maxTurns).toBe(3);
  });

  it("carries the front-matter keys the form does not show into the rewritten file", async () => {
    const skill = await loadSkill(
      "report",
      [
        "---",
        "name: report",
        "description: old",
        "model: big-model",
        "required-tools: [read_file]",
        "blocked-tools: [run_command]",
        "agent: zorv",
        "skills: [notes]",
        "disable-auto-invoke: true",
        "chain: [publish]",
        "compatibility: macos",
        "metadata: {owner: alice}",
        "hooks:",
        "  PreToolUse:",
        "    - matcher: write_file",
        "      hooks:",
        "        - type: command",
        "          command: ./check.sh",
        "---",
        "",
        "body",
        "",
      ].join("\n"),
    );
    await renderEditor(skill);
    type(field("Description"), "new");
    await save();
    // Discovery sets the source; the file itself has none.
    expect({ ...written("report"), source: skill.source }).toEqual({ ...skill, description: "new" });
  });

  it("shows the content guard's refusal in the form and writes nothing", async () => {
    await renderEditor();
    type(field("Name"), "report");
    type(field("Instructions"), "hidden\u200Bmark");
    await save();
    expect(document.querySelector("[data-slot=editor-error]")?.textContent).toContain("U+200B");
    expect(host().folders.has(`${SKILLS}/report`)).toBe(false);
    expect(onSave).not.toHaveBeenCalled();
  });

  it("asks before a new skill replaces one of the same name and writes nothing on no", async () => {
    await loadSkill("report", "---\nname: report\ndescription: theirs\n---\n\nbody\n");
    await renderEditor();
    type(field("Name"), "report");
    await save();
    const dialog = document.querySelector<HTMLElement>("[role=alertdialog]")!;
    expect(dialog.textContent).toContain("report already exists. Replace its definition?");
    click(buttonNamed("Cancel", dialog));
    await settle();
    expect(written("report")?.description).toBe("theirs");
    expect(onSave).not.toHaveBeenCalled();
  });

  it("opens a chat with /name after Save & Test", async () => {
    await renderEditor();
    type(field("Name"), "report");
    click(buttonNamed("Save & Test"));
    await settle();
    expect(useChatStore.getState().pendingInput).toBe("/report ");
  });
});

describe("saving a skill whose commands ask for approval", () => {
  const WS = "/Users/alice/site";
  const MARKER = `${SKILLS}/report/.tarnix-origin.json`;
  const origin = () => (JSON.parse(text(MARKER) ?? "null") as { origin?: string } | null)?.origin ?? null;
  const hooked = "---\nname: report\ndescription: old\nhooks:\n  PreToolUse:\n    - hooks:\n        - type: command\n          command: ./check.sh\n---\n\nbody\n";

  async function discovered(folder: string, marker?: string): Promise<SkillDefinition> {
    host().writeText(`${folder}/report/SKILL.md`, hooked);
    if (marker !== undefined) host().writeText(`${folder}/report/.tarnix-origin.json`, JSON.stringify({ origin: marker, at: "" }));
    await skillLoader.discoverSkills(WS);
    return skillLoader.getSkill("report")!;
  }

  it.each([
    { from: "a project skill", folder: `${WS}/.tarnix/skills`, marker: undefined, kept: "import" },
    { from: "a standard skill", folder: `${HOME}/.agents/skills`, marker: undefined, kept: "import" },
    { from: "a downloaded user skill", folder: SKILLS, marker: "download", kept: "download" },
    { from: "a plain user skill", folder: SKILLS, marker: undefined, kept: null },
  ])("marks the saved copy of $from: $kept", async ({ folder, marker, kept }) => {
    const skill = await discovered(folder, marker);
    await renderEditor(skill);
    type(field("Description"), "new");
    await save();
    expect(written("report")?.hooks).toEqual(skill.hooks);
    expect(origin()).toBe(kept);
    expect(onSave).toHaveBeenCalledOnce();
  });

  it("leaves a new skill unmarked", async () => {
    await renderEditor();
    type(field("Name"), "report");
    await save();
    expect(written("report")).toBeDefined();
    expect(host().files.has(MARKER)).toBe(false);
  });
});

describe("the file list", () => {
  it("shows SKILL.md, each folder with its files, then the loose files", async () => {
    host().writeText(`${SKILLS}/report/scripts/run.sh`, "x");
    host().writeText(`${SKILLS}/report/notes.txt`, "x");
    host().writeText(`${SKILLS}/report/references/a.md`, "x");
    const skill = await loadSkill("report", "---\nname: report\n---\n\nbody\n");
    await renderEditor(skill);
    const rows = [...document.querySelectorAll("[data-slot=skill-files] li")].map((li) => li.textContent);
    expect(rows[0]).toBe("SKILL.md");
    expect(rows).toContain("notes.txt");
    expect(rows.at(-1)).toBe("notes.txt");
    const folderAt = (folder: string) => rows.indexOf(`${folder}/`);
    expect(rows[folderAt("scripts") + 1]).toBe("run.sh");
    expect(rows[folderAt("references") + 1]).toBe("a.md");
  });

  it("is not shown for a skill without supporting files", async () => {
    const skill = await loadSkill("report", "---\nname: report\n---\n\nbody\n");
    await renderEditor(skill);
    expect(document.querySelector("[data-slot=skill-files]")).toBeNull();
  });
});
