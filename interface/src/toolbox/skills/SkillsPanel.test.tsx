// The skills tab over the in-memory host with the real discovery, drafts and
// history modules: grouping, the drafts panel, uninstalling and the change
// history with its diffs.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LinkingHost } from "../../memory/testHost";

const bridge = vi.hoisted(() => ({ host: null as LinkingHost | null, resources: "/Applications/Tarnix.app/Contents/Resources" }));
vi.mock("../../platform/bridge", async () => {
  const { createSkillsTestHost } = await import("../../skills/draftsTestHost");
  bridge.host = createSkillsTestHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "plugin:path|resolve_directory" && args?.directory === "resource") return Promise.resolve(`${bridge.resources}/${String(args.path)}`);
      if (cmd === "allow_fs_path") return Promise.resolve(null);
      return bridge.host!.bridgeInvoke(cmd, args);
    },
    listen: async () => () => {},
  };
});

import { zipSync } from "fflate";
import { setLocaleSetting } from "../../i18n";
import { useDiscoveryStore } from "../../skills/discoveryStore";
import { writeSkillDraft } from "../../skills/drafts";
import { useSkillDraftsStore } from "../../skills/draftsStore";
import { createSkillsTestHost, HOME } from "../../skills/draftsTestHost";
import { appendSkillHistory, type NewSkillHistoryEntry } from "../../skills/history";
import { skillLoader } from "../../skills/skillLoader";
import { useSettingsStore } from "../../settings/settingsStore";
import { useToastStore } from "../../toasts/toastStore";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { act, buttonNamed, cleanupRendered, click, confirmPathField, renderForTest } from "../../testRender";
import { SkillsPanel } from "./SkillsPanel";

const WS = "/Users/alice/site";
const USER_SKILLS = `${HOME}/.tarnix/skills`;
const PROJECT_SKILLS = `${WS}/.tarnix/skills`;
const host = () => bridge.host!;

function skillText(name: string, description = `${name} skill`, body = `Do ${name}.`): string {
  return `---\nname: ${name}\ndescription: ${description}\n---\n\n${body}\n`;
}

function writeSkill(folder: string, name: string, body?: string): string {
  const dir = `${folder}/${name}`;
  host().writeText(`${dir}/SKILL.md`, skillText(name, undefined, body));
  return dir;
}

async function discover(options: { withDrafts?: boolean } = {}): Promise<void> {
  await useDiscoveryStore.getState().refresh(WS);
  // The store never lists drafts; the page must not show one even if it did.
  if (options.withDrafts) useDiscoveryStore.setState({ skills: skillLoader.getAvailableSkills({ includeDrafts: true }) });
  await useSkillDraftsStore.getState().refresh(WS);
}

async function until(condition: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !condition(); i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
  expect(condition()).toBe(true);
}

/** Lets the page's own reads (memories, file lists) finish. */
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

async function render(): Promise<void> {
  renderForTest(<SkillsPanel manualCreateTrigger={0} onAICreate={() => {}} onManualCreate={() => {}} />);
  await settle();
}

async function select(name: string): Promise<void> {
  click(row(name));
  await settle();
}

const rowNames = (group: string) =>
  [...document.querySelectorAll(`[data-group="${group}"] [data-slot=skill-row]`)].map((row) => row.getAttribute("data-skill-name"));
const row = (name: string) => document.querySelector(`[data-slot=skill-row][data-skill-name="${name}"] > button`);
const detail = () => document.querySelector("[data-slot=skill-detail]");
const confirmDialog = () => document.querySelector<HTMLElement>("[role=alertdialog]");
const menuItems = () => [...document.querySelectorAll("[data-slot=skill-more-menu] [role=menuitem]")].map((b) => b.textContent);
const openMore = () => click(buttonNamed("More", detail()!));
const menuItem = (text: string) => buttonNamed(text, document.querySelector("[data-slot=skill-more-menu]")!);

beforeEach(() => {
  bridge.host = createSkillsTestHost();
  setLocaleSetting("en-US");
  localStorage.clear();
  useWorkspaceStore.setState({ currentPath: WS });
  useSettingsStore.getState().setDraftsOnboardingShown(true);
  useSettingsStore.setState({ disabledSkills: [] });
  useDiscoveryStore.setState({ skills: [], agents: [] });
  useSkillDraftsStore.setState({ drafts: [] });
  useToastStore.setState({ toasts: [] });
});

afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
});

describe("the skill list", () => {
  it("groups skills by origin, lists no draft as a row, and treats a user copy of a shipped skill as shipped", async () => {
    writeSkill(USER_SKILLS, "notes");
    writeSkill(USER_SKILLS, "pdf");
    writeSkill(`${bridge.resources}/builtin-skills`, "shipped");
    await writeSkillDraft("proposed", skillText("proposed"), { triggerReason: "repeated steps" }, WS);
    await discover({ withDrafts: true });
    await render();

    expect(rowNames("mine")).toEqual(["notes", "pdf"]);
    expect(rowNames("builtin")).toEqual(["shipped"]);
    expect(document.querySelector('[data-slot=skill-row][data-skill-name="proposed"]')).toBeNull();
    expect(document.querySelector('[data-slot=draft-row][data-skill-name="proposed"]')).not.toBeNull();

    await select("pdf");
    expect(detail()?.querySelector("[data-field=added-by]")?.textContent).toBe("User");
    openMore();
    expect(menuItems()).toEqual(["Try in chat", "Export skill", "Change history"]);

    await select("notes");
    openMore();
    expect(menuItems()).toEqual(["Try in chat", "Export skill", "Change history", "Edit", "Uninstall"]);
  });

  it("offers no uninstall for a skill of the shared folder other tools fill", async () => {
    writeSkill(`${HOME}/.agents/skills`, "shared");
    await discover();
    await render();
    await select("shared");
    openMore();
    expect(menuItems()).toEqual(["Try in chat", "Export skill", "Change history", "Edit"]);
  });

  it("shows the self-evolved group only while there are drafts", async () => {
    writeSkill(USER_SKILLS, "notes");
    await discover();
    await render();
    expect(document.querySelector('[data-group="agent-evolved"]')).toBeNull();

    await act(async () => {
      await writeSkillDraft("proposed", skillText("proposed"), {}, WS);
      await useSkillDraftsStore.getState().refresh(WS);
    });
    expect(document.querySelector('[data-group="agent-evolved"] [data-slot=draft-count]')?.textContent).toBe("1");
  });

  it("expands a skill into its files and opens one of them", async () => {
    const dir = writeSkill(USER_SKILLS, "notes");
    host().writeText(`${dir}/references/guide.md`, "# Guide");
    host().writeText(`${dir}/run.sh`, "echo hi");
    await discover();
    await render();

    click(row("notes"));
    await until(() => document.querySelector('[data-slot=skill-file][data-path="references"]') !== null);
    const paths = () => [...document.querySelectorAll("[data-slot=skill-file]")].map((f) => f.getAttribute("data-path"));
    expect(paths()).toEqual(["SKILL.md", "references", "run.sh"]);

    click(document.querySelector('[data-slot=skill-file][data-path="references"] > button'));
    click(document.querySelector('[data-slot=skill-file][data-path="references/guide.md"] > button'));
    await until(() => document.querySelector("[data-slot=skill-supporting-file] h1")?.textContent === "Guide");
  });
});

describe("the drafts panel", () => {
  async function withDrafts(count: number) {
    for (let i = 0; i < count; i++) await writeSkillDraft(`draft-${i}`, skillText(`draft-${i}`), {}, WS);
    await discover();
    await render();
  }

  it("asks before accepting 5 drafts at once", async () => {
    await withDrafts(5);
    click(buttonNamed("Accept all"));
    expect(confirmDialog()?.textContent).toContain("Accept all 5 drafts?");
    click(buttonNamed("×", confirmDialog()!));
    expect(useSkillDraftsStore.getState().drafts).toHaveLength(5);
  });

  it("accepts 4 drafts at once without asking", async () => {
    await withDrafts(4);
    click(buttonNamed("Accept all"));
    expect(confirmDialog()).toBeNull();
    await until(() => useSkillDraftsStore.getState().drafts.length === 0);
    expect(useDiscoveryStore.getState().skills.map((s) => s.name).sort()).toEqual(["draft-0", "draft-1", "draft-2", "draft-3"]);
  });

  it.each([
    { ttlMs: 0, expired: true },
    { ttlMs: 1, expired: false },
  ])("a draft living $ttlMs ms past its creation is expired at that moment: $expired", async ({ ttlMs, expired }) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(Date.UTC(2025, 0, 10, 12));
    await writeSkillDraft("proposed", skillText("proposed"), { ttlMs }, WS);
    await discover();
    await render();
    const draft = document.querySelector('[data-slot=draft-row][data-skill-name="proposed"]');
    expect(draft?.querySelector("[data-slot=draft-expired]")?.textContent === "Expired").toBe(expired);
    expect(draft?.textContent?.includes("expires in")).toBe(!expired);
  });
});

describe("uninstalling", () => {
  it("names the repository path of a project skill and removes nothing when cancelled", async () => {
    const dir = writeSkill(PROJECT_SKILLS, "deploy");
    await discover();
    await render();
    await select("deploy");
    openMore();
    click(menuItem("Uninstall"));

    const message = confirmDialog()?.textContent ?? "";
    expect(message).toContain("repository");
    expect(message).toContain(dir);
    click(buttonNamed("Cancel", confirmDialog()!));
    expect(confirmDialog()).toBeNull();
    expect(host().readText(`${dir}/SKILL.md`)).toBeDefined();
    expect(rowNames("mine")).toEqual(["deploy"]);
  });

  it("removes a user skill's folder once confirmed and selects the skill before it", async () => {
    writeSkill(USER_SKILLS, "alpha");
    const dir = writeSkill(USER_SKILLS, "beta");
    host().writeText(`${dir}/scripts/run.sh`, "echo hi");
    await discover();
    await render();
    await select("beta");
    openMore();
    click(menuItem("Uninstall"));
    expect(confirmDialog()?.textContent).not.toContain("repository");
    click(buttonNamed("Uninstall", confirmDialog()!));

    await until(() => rowNames("mine").length === 1);
    expect(rowNames("mine")).toEqual(["alpha"]);
    expect([...host().files.keys()].filter((p) => p.startsWith(`${dir}/`))).toEqual([]);
    expect(detail()?.getAttribute("data-skill-name")).toBe("alpha");
  });
});

describe("the change history", () => {
  const NOW = Date.now();
  async function withHistory(entries: NewSkillHistoryEntry[]) {
    const dir = writeSkill(USER_SKILLS, "notes", "new line");
    for (const entry of entries) await appendSkillHistory(dir, entry);
    await discover();
    await render();
    await select("notes");
    openMore();
    click(menuItem("Change history"));
    return dir;
  }
  const entry = (turn: string) => document.querySelector<HTMLElement>(`[data-slot=history-entry][data-turn="${turn}"]`)!;
  const open = (turn: string) => click(entry(turn).querySelector("button"));
  const diffLines = (turn: string) => [...entry(turn).querySelectorAll("[data-slot=history-diff] [data-line]")].map((l) => [l.getAttribute("data-line"), l.textContent]);

  it("shows a revert entry without its summary and without a revert button", async () => {
    await withHistory([
      { turnId: "edit1", ts: NOW - 120_000, op: "edit", files: [{ relPath: "SKILL.md", snapshotPath: null, action: "modified" }], summary: "tightened wording" },
      { turnId: "undo1", ts: NOW - 1_000, op: "revert", files: [{ relPath: "SKILL.md", snapshotPath: null, action: "modified" }], summary: "hidden", revertedTurnId: "edit1" },
    ]);
    await until(() => document.querySelectorAll("[data-slot=history-entry]").length === 2);
    expect(entry("edit1").querySelector("[data-slot=history-summary]")?.textContent).toBe("tightened wording");
    expect(entry("undo1").querySelector("[data-slot=history-summary]")).toBeNull();

    open("undo1");
    expect(entry("undo1").querySelector("[data-action=revert]")).toBeNull();
    open("edit1");
    expect(entry("edit1").querySelector("[data-action=revert]")?.textContent).toBe("Revert this change");
  });

  it("diffs the backup against the file, and reverting puts the backup back", async () => {
    const dir = `${USER_SKILLS}/notes`;
    const backup = `${dir}/.SKILL.md.backup.1`;
    host().writeText(backup, skillText("notes", undefined, "old line"));
    await withHistory([{ turnId: "edit1", ts: NOW - 5_000, op: "edit", files: [{ relPath: "SKILL.md", snapshotPath: backup, action: "modified" }] }]);
    await until(() => document.querySelector('[data-turn="edit1"]') !== null);
    open("edit1");
    await until(() => entry("edit1").querySelector('[data-slot=history-diff][data-state="done"]') !== null);
    const lines = diffLines("edit1");
    expect(lines[0]?.[0]).toBe("hunk");
    expect(lines).toContainEqual(["removed", "-old line"]);
    expect(lines).toContainEqual(["added", "+new line"]);
    expect(lines.some(([, text]) => text?.startsWith("---") || text?.startsWith("+++"))).toBe(false);

    click(entry("edit1").querySelector("[data-action=revert]"));
    await until(() => useToastStore.getState().toasts.length > 0);
    expect(useToastStore.getState().toasts[0]).toMatchObject({ type: "success", title: "Reverted", message: "Restored 1 file" });
    expect(host().readText(`${dir}/SKILL.md`)).toContain("old line");
  });

  it("reads a snapshot named outside the skill folder as empty text", async () => {
    host().writeText(`${HOME}/secret.txt`, "TOP SECRET");
    await withHistory([{ turnId: "p1", ts: NOW, op: "patch", files: [{ relPath: "SKILL.md", snapshotPath: `${HOME}/secret.txt`, action: "modified" }] }]);
    await until(() => document.querySelector('[data-turn="p1"]') !== null);
    open("p1");
    await until(() => entry("p1").querySelector('[data-slot=history-diff][data-state="done"]') !== null);
    const lines = diffLines("p1");
    expect(lines.some(([, text]) => text?.includes("SECRET"))).toBe(false);
    expect(lines.filter(([kind]) => kind === "removed")).toEqual([]);
    expect(lines).toContainEqual(["added", "+new line"]);
  });
});

describe("importing a skill package", () => {
  const PACKAGE = `${HOME}/Downloads/notes.askill`;

  async function importPackage() {
    click(buttonNamed("Add"));
    click(buttonNamed("Import skill package"));
    confirmPathField(PACKAGE);
    await until(() => confirmDialog() !== null);
  }

  it("asks before replacing an installed skill and writes nothing until confirmed", async () => {
    const dir = writeSkill(USER_SKILLS, "notes", "mine");
    host().files.set(PACKAGE, zipSync({ "notes/SKILL.md": new TextEncoder().encode(skillText("notes", undefined, "imported")) }));
    await discover();
    await render();

    await importPackage();
    expect(confirmDialog()?.getAttribute("aria-label")).toBe("Skill already exists");
    click(buttonNamed("Cancel", confirmDialog()!));
    expect(host().readText(`${dir}/SKILL.md`)).toContain("mine");

    await importPackage();
    click(buttonNamed("Overwrite", confirmDialog()!));
    await until(() => useToastStore.getState().toasts.length > 0);
    expect(useToastStore.getState().toasts[0]).toMatchObject({ type: "success", title: "Import succeeded", message: '"notes"' });
    expect(host().readText(`${dir}/SKILL.md`)).toContain("imported");
  });
});
