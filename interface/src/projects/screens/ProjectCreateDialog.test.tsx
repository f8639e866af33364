import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, asTransport, buttonNamed, cleanupRendered, click, confirmPathField, pathFieldInput, pressKey, renderForTest } from "../../testRender";

const host = vi.hoisted(() => ({ memory: null as null | import("../../platform/memoryHost").MemoryHost }));
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  const memory = createMemoryHost();
  host.memory = memory;
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return "/Users/alice";
      if (cmd === "allow_fs_path") return null;
      return memory.invoke(cmd, args);
    },
    listen: async () => () => {},
  };
});

import { setLocaleSetting } from "../../i18n";
import { useChatStore } from "../../chat/store/chatStore";
import { provideChatServices } from "../../chat/store/services";
import { useSettingsStore } from "../../settings/settingsStore";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { useProjectsStore } from "../projectsStore";
import { ProjectCreateDialog, type ProjectCreateDialogProps } from "./ProjectCreateDialog";
import { mkdir } from "../../platform/fs";

const PROJECTS = "/Users/alice/Documents/Tarnix/Projects";
const memory = () => host.memory!;
const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  });
const dialog = () => document.querySelector("[data-slot=project-create-dialog]");
const nameInput = () => document.querySelector<HTMLInputElement>("[data-slot=project-create-dialog] input[type=text]")!;
const instructionsInput = () => document.querySelector<HTMLTextAreaElement>("[data-slot=project-create-dialog] textarea")!;
const nameError = () => document.querySelector("[data-slot=project-name-error]")?.textContent ?? null;
const createButton = (label = "Create") => buttonNamed(label);
const projects = () => Object.values(useProjectsStore.getState().projects);

const setValue = (element: HTMLInputElement | HTMLTextAreaElement, text: string) => {
  const proto = element instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(element, text);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
};

let closed = 0;
async function openDialog(props: Partial<ProjectCreateDialogProps> = {}) {
  renderForTest(<ProjectCreateDialog open onClose={() => closed++} {...props} />);
  await settle();
}

beforeEach(() => {
  setLocaleSetting("en-US");
  localStorage.clear();
  closed = 0;
  memory().folders.clear();
  memory().files.clear();
  memory().calls.length = 0;
  useProjectsStore.setState({ projects: {}, expandedProjectIds: [] });
  useChatStore.setState({ conversationIndex: {}, conversations: {}, activeConversationId: null });
  useWorkspaceStore.getState().clearWorkspace();
  useSettingsStore.getState().setViewMode("settings");
  provideChatServices({ useWorkspaceStore, useProjectsStore });
});
afterEach(() => {
  cleanupRendered();
  vi.restoreAllMocks();
});

describe("a project from scratch", () => {
  it.each([
    { name: "a/b", error: 'A project name cannot contain "/" or "\\"' },
    { name: "a\\b", error: 'A project name cannot contain "/" or "\\"' },
    { name: "..", error: 'A project name cannot start with "."' },
    { name: ".", error: 'A project name cannot start with "."' },
    { name: " .hidden ", error: 'A project name cannot start with "."' },
    { name: "a\u0000b", error: "A project name cannot contain control characters" },
    { name: "a\tb", error: "A project name cannot contain control characters" },
    { name: "a\u007fb", error: "A project name cannot contain control characters" },
  ])("refuses the name $name with an error under the field", async ({ name, error }) => {
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), name);
    expect(nameError()).toBe(error);
    expect(nameInput().getAttribute("aria-invalid")).toBe("true");
    expect(createButton().disabled).toBe(true);
    click(createButton());
    await settle();
    expect(projects()).toEqual([]);
    expect([...memory().folders].filter((f) => f.startsWith(PROJECTS))).toEqual([]);
  });

  it("says why in Chinese too", async () => {
    setLocaleSetting("zh-CN");
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), "../x");
    expect(nameError()).toBe('项目名称不能包含 "/" 或 "\\"');
  });

  it("takes a trimmed name as one folder under the projects folder", async () => {
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), "   ");
    expect(createButton().disabled).toBe(true);
    setValue(nameInput(), "  My site  ");
    expect(nameError()).toBeNull();
    expect(document.querySelector("[data-slot=project-target-folder]")!.textContent).toBe(`Folder: ${PROJECTS}/My site`);
    expect(createButton().disabled).toBe(false);
  });

  it("creates the folder and the instructions, gathers the folder's conversations and opens a new chat there", async () => {
    const folder = `${PROJECTS}/site`;
    useChatStore.setState({
      conversationIndex: {
        loose: { id: "loose", title: "t", createdAt: 1, updatedAt: 1, messageCount: 1, workspacePath: folder },
        taken: { id: "taken", title: "t", createdAt: 1, updatedAt: 1, messageCount: 1, workspacePath: folder, projectId: "other" },
        elsewhere: { id: "elsewhere", title: "t", createdAt: 1, updatedAt: 1, messageCount: 1, workspacePath: "/w" },
      },
      activeConversationId: "elsewhere",
    });
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), " site ");
    setValue(instructionsInput(), "\n  Answer in French.  \n");
    click(createButton());
    await settle();

    expect(memory().readText(`${folder}/.tarnix/TARNIX.md`)).toBe("Answer in French.");
    // Replaced in one step as one of the user's files (the user's umask, no backup).
    const writes = memory().calls.filter((c) => c.args.path === `${folder}/.tarnix/TARNIX.md` && c.cmd !== "plugin:fs|exists");
    expect(writes.map((c) => [c.cmd, c.args.userFile])).toEqual([["atomic_write_text", true]]);
    const [project] = projects();
    expect(project).toMatchObject({ name: "site", workspacePath: folder });
    const index = useChatStore.getState().conversationIndex;
    expect([index.loose!.projectId, index.taken!.projectId, index.elsewhere!.projectId]).toEqual([project!.id, "other", undefined]);
    expect(useChatStore.getState().activeConversationId).toBeNull();
    expect(useWorkspaceStore.getState().currentPath).toBe(folder);
    expect(useSettingsStore.getState().viewMode).toBe("chat");
    expect(closed).toBe(1);
  });

  it("without instructions makes only the folder", async () => {
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), "plain");
    setValue(instructionsInput(), "   ");
    click(createButton());
    await settle();
    expect(memory().folders.has(`${PROJECTS}/plain`)).toBe(true);
    expect(memory().folders.has(`${PROJECTS}/plain/.tarnix`)).toBe(false);
    expect(projects().map((p) => p.name)).toEqual(["plain"]);
  });

  it.each([
    { choice: "Keep existing", after: "Old rules." },
    { choice: "Replace with mine", after: "New rules." },
  ])("asks before touching instructions already in the folder: $choice", async ({ choice, after }) => {
    const file = `${PROJECTS}/site/.tarnix/TARNIX.md`;
    memory().writeText(file, "Old rules.");
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), "site");
    setValue(instructionsInput(), "New rules.");
    click(createButton());
    await settle();

    const ask = document.querySelector("[data-slot=project-instructions-clash]");
    expect(ask?.textContent).toContain("Old rules.");
    expect(memory().readText(file)).toBe("Old rules.");
    expect(projects()).toEqual([]);

    click(buttonNamed(choice));
    await settle();
    expect(memory().readText(file)).toBe(after);
    expect(projects().map((p) => p.workspacePath)).toEqual([`${PROJECTS}/site`]);
    expect(closed).toBe(1);
  });

  it("going back from the question writes nothing and keeps the dialog", async () => {
    const file = `${PROJECTS}/site/.tarnix/TARNIX.md`;
    memory().writeText(file, "Old rules.");
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), "site");
    setValue(instructionsInput(), "New rules.");
    click(createButton());
    await settle();
    click(buttonNamed("Back"));
    await settle();
    expect(memory().readText(file)).toBe("Old rules.");
    expect(nameInput().value).toBe("site");
    expect(projects()).toEqual([]);
    expect(closed).toBe(0);
  });

  it("a folder that cannot be made is logged and shown; nothing is created and the dialog stays", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    memory().fail("plugin:fs|mkdir", (p) => p === `${PROJECTS}/site`);
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), "site");
    click(createButton());
    await settle();
    expect(document.querySelector("[data-slot=project-create-error]")!.textContent).toContain("Input/output error");
    expect(error).toHaveBeenCalledWith("[projects]", "Failed to create project folder:", expect.stringContaining("os error 5"));
    expect(projects()).toEqual([]);
    expect(closed).toBe(0);
    expect(dialog()).not.toBeNull();
  });

  it("making the same project twice reuses the first", async () => {
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), "site");
    click(createButton());
    await settle();
    cleanupRendered();
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), "site");
    click(createButton());
    await settle();
    expect(projects()).toHaveLength(1);
  });
});

describe("a project from an existing folder", () => {
  it("shows the folder's instructions before they become the project's rules, then goes on when told", async () => {
    memory().writeText("/work/app/.tarnix/TARNIX.md", "Use tabs.\nRun make check.");
    await openDialog({ presetMode: "existing", presetFolder: "/work/app", presetName: "app" });
    expect(document.querySelector("[data-slot=project-detected-config]")!.textContent).toBe("✓ Existing project configuration detected");
    const shown = document.querySelector("[data-slot=existing-instructions] pre")!;
    expect(shown.textContent).toBe("Use tabs.\nRun make check.");
    expect(shown.className).toContain("overflow-auto");
    expect(projects()).toEqual([]);
    click(buttonNamed("Use these rules and create"));
    await settle();
    expect(projects()).toMatchObject([{ name: "app", workspacePath: "/work/app" }]);
    expect(memory().readText("/work/app/.tarnix/TARNIX.md")).toBe("Use tabs.\nRun make check.");
  });

  it.each([
    { name: "a long file is cut for showing", size: 30_000, shown: 20_000, note: "Only the first 20000 characters are shown." },
    { name: "a very large file is not read at all", size: 2 * 1024 * 1024, shown: null, note: "The file is too large to show here (2048 KB)." },
  ])("$name", async ({ size, shown, note }) => {
    memory().writeText("/work/big/.tarnix/TARNIX.md", "x".repeat(size));
    await openDialog({ presetMode: "existing", presetFolder: "/work/big", presetName: "big" });
    const box = document.querySelector("[data-slot=existing-instructions]")!;
    expect(box.querySelector("pre")?.textContent.length ?? null).toBe(shown);
    expect(box.textContent).toContain(note);
    const reads = memory().calls.filter((c) => c.cmd === "plugin:fs|read_text_file");
    expect(reads).toHaveLength(shown === null ? 0 : 1);
    expect(buttonNamed("Use these rules and create").disabled).toBe(false);
  });

  it("refuses a folder another project owns, naming it", async () => {
    useProjectsStore.getState().createProject({ name: "Owner", workspacePath: "/work/app" });
    await openDialog({ presetMode: "existing", presetFolder: "/work/app", presetName: "app" });
    expect(document.querySelector("[data-slot=project-folder-conflict]")!.textContent).toBe(
      '✗ This folder is already bound to project "Owner"',
    );
    expect(createButton().disabled).toBe(true);
  });

  it("from the chooser opens the picker at once and names the project after the picked folder", async () => {
    asTransport("serve");
    await openDialog();
    click(document.querySelector("[data-mode=existing]"));
    await settle();
    expect(pathFieldInput()).not.toBeNull();
    await mkdir("/home/ann/notes", { recursive: true });
    confirmPathField("/home/ann/notes");
    await settle();
    expect(nameInput().value).toBe("notes");
    expect(document.querySelector("[data-slot=project-detected-config]")).toBeNull();
    click(createButton());
    await settle();
    expect(projects()).toMatchObject([{ name: "notes", workspacePath: "/home/ann/notes" }]);
  });
});

describe("closing", () => {
  it.each([
    { name: "Escape", close: () => pressKey("Escape") },
    { name: "a press on the backdrop", close: () => click(dialog()) },
  ])("$name closes without creating anything", async ({ close }) => {
    await openDialog({ presetMode: "scratch" });
    setValue(nameInput(), "site");
    close();
    await settle();
    expect(closed).toBe(1);
    expect(projects()).toEqual([]);
    expect(memory().folders.has(`${PROJECTS}/site`)).toBe(false);
  });
});
