import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, asTransport, buttonNamed, cleanupRendered, click, confirmPathField, pathFieldInput, pressKey, renderForTest } from "../../testRender";

const host = vi.hoisted(() => ({ dialog: [] as Array<unknown>, calls: [] as unknown[], allowed: [] as unknown[] }));
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  const memory = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "allow_fs_path") {
        host.allowed.push(args);
        return null;
      }
      if (cmd !== "plugin:dialog|open") return memory.invoke(cmd, args);
      host.calls.push(args.options);
      const answer = host.dialog.shift();
      if (answer instanceof Error) throw answer.message;
      return answer ?? null;
    },
  };
});

import { provideComposerServices, resetComposerServices } from "../composerServices";
import { PROJECT_HINT_STORAGE_KEY, useProjectHintStore } from "../store/projectHintStore";
import { provideChatServices } from "../store/services";
import { setLocaleSetting } from "../../i18n";
import { ProjectPromoteHint } from "./ProjectPromoteHint";
import { WorkspaceSelector } from "./WorkspaceSelector";
import { mkdir, writeTextFile } from "../../platform/fs";

const settle = () =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
const menuPaths = () => [...document.querySelectorAll("[data-slot=workspace-menu] [data-path]")].map((b) => b.getAttribute("data-path"));

beforeEach(() => {
  setLocaleSetting("en-US");
  host.dialog.length = 0;
  host.calls.length = 0;
  host.allowed.length = 0;
  localStorage.clear();
  useProjectHintStore.setState({ dismissedWorkspaces: [] });
});
afterEach(() => {
  cleanupRendered();
  vi.restoreAllMocks();
});

describe("the workspace selector", () => {
  it("without a folder or recent folders opens the folder dialog at once", async () => {
    asTransport("desktop");
    const selected: string[] = [];
    renderForTest(<WorkspaceSelector currentPath={null} recentPaths={[]} onSelect={(p) => selected.push(p)} onClear={() => {}} />);
    host.dialog.push("/picked");
    click(buttonNamed("Add Workspace"));
    await settle();
    expect(host.calls).toEqual([{ multiple: false, directory: true, title: "Select Workspace Folder" }]);
    expect(selected).toEqual(["/picked"]);
  });

  it("lists the first five recent folders, marks the current one, and closes on Escape", () => {
    const recent = ["/r/1", "/r/2", "/r/3", "/r/4", "/r/5", "/r/6"];
    const selected: string[] = [];
    renderForTest(<WorkspaceSelector currentPath="/r/2" recentPaths={recent} onSelect={(p) => selected.push(p)} onClear={() => {}} />);
    click(buttonNamed("2"));
    expect(menuPaths()).toEqual(recent.slice(0, 5));
    const mark = (path: string) => document.querySelector(`[data-path='${path}'] svg`)!.getAttribute("class")!.split(" ");
    expect([mark("/r/1").includes("invisible"), mark("/r/2").includes("visible")]).toEqual([true, true]);
    expect(buttonNamed("Select other folder...")).toBeTruthy();
    pressKey("Escape", document);
    expect(menuPaths()).toEqual([]);
    click(buttonNamed("2"));
    click(document.querySelector("[data-path='/r/4']"));
    expect(selected).toEqual(["/r/4"]);
  });

  it("a failing dialog is logged and chooses nothing", async () => {
    asTransport("desktop");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const selected: string[] = [];
    renderForTest(<WorkspaceSelector currentPath="/r/1" recentPaths={[]} onSelect={(p) => selected.push(p)} onClear={() => {}} />);
    click(buttonNamed("1"));
    host.dialog.push(new Error("denied"));
    click(buttonNamed("Select Folder..."));
    await settle();
    expect(selected).toEqual([]);
    expect(warn).toHaveBeenCalledWith("[composer]", "Failed to open folder dialog:", "denied");
  });

  it("in serve mode asks for the folder in the page: a typed folder is chosen, a cancelled field chooses nothing", async () => {
    asTransport("serve");
    const selected: string[] = [];
    renderForTest(<WorkspaceSelector currentPath={null} recentPaths={[]} onSelect={(p) => selected.push(p)} onClear={() => {}} />);
    click(buttonNamed("Add Workspace"));
    await mkdir("/home/ann/Projects/site", { recursive: true });
    confirmPathField("/home/ann/Projects/site");
    await settle();
    expect(selected).toEqual(["/home/ann/Projects/site"]);
    expect(host.allowed).toEqual([{ path: "/home/ann/Projects/site", recursive: true }]);

    click(buttonNamed("Add Workspace"));
    click(buttonNamed("Cancel"));
    await settle();
    expect(pathFieldInput()).toBeNull();
    expect(selected).toEqual(["/home/ann/Projects/site"]);
    expect(host.calls).toEqual([]);
  });

  it.each([
    ["a missing folder", "/home/ann/gone", "No such folder: /home/ann/gone"],
    ["a file", "/home/ann/notes.txt", "Not a folder: /home/ann/notes.txt"],
  ])("in serve mode refuses %s beside the field and chooses nothing", async (_what, typed, message) => {
    asTransport("serve");
    await writeTextFile("/home/ann/notes.txt", "plain text");
    const selected: string[] = [];
    renderForTest(<WorkspaceSelector currentPath={null} recentPaths={[]} onSelect={(p) => selected.push(p)} onClear={() => {}} />);
    click(buttonNamed("Add Workspace"));
    confirmPathField(typed);
    await settle();
    expect(document.querySelector("[data-slot=path-field-dialog] [role=alert]")?.textContent).toBe(message);
    expect(pathFieldInput()?.value).toBe(typed);
    expect(selected).toEqual([]);
    expect(host.allowed).toEqual([]);
  });
});

describe("the project hint", () => {
  beforeEach(() => provideComposerServices({ openProjectDialog: () => {} }));

  it("is not offered while the project dialog is not in the build", () => {
    resetComposerServices();
    provideChatServices({ useProjectsStore: { getState: () => ({ getProjectByWorkspace: () => undefined }) } });
    renderForTest(<ProjectPromoteHint workspacePath="/work/site" />);
    expect(document.querySelector("[data-slot=project-promote-hint]")).toBeNull();
  });

  it.each([
    { folder: "/work/site", owned: false, dismissed: false, shown: true },
    { folder: "/work/site", owned: true, dismissed: false, shown: false },
    { folder: "/work/site", owned: false, dismissed: true, shown: false },
    { folder: null, owned: false, dismissed: false, shown: false },
  ])("folder $folder, owned by a project $owned, dismissed $dismissed: shown $shown", ({ folder, owned, dismissed, shown }) => {
    provideChatServices({ useProjectsStore: { getState: () => ({ getProjectByWorkspace: (p: string) => (owned && p === folder ? { id: "p1" } : undefined) }) } });
    if (dismissed && folder) useProjectHintStore.getState().dismiss(folder);
    renderForTest(<ProjectPromoteHint workspacePath={folder} />);
    const hint = document.querySelector("[data-slot=project-promote-hint]");
    expect(hint === null ? null : hint.textContent).toBe(shown ? 'Promote "site" to a project?PromoteDismiss' : null);
  });

  it("promote opens the project dialog on the folder; dismiss hides it for good", () => {
    provideChatServices({ useProjectsStore: { getState: () => ({ getProjectByWorkspace: () => undefined }) } });
    const opened: unknown[] = [];
    provideComposerServices({ openProjectDialog: (options) => opened.push(options) });
    renderForTest(<ProjectPromoteHint workspacePath="/work/site" />);
    click(buttonNamed("Promote"));
    expect(opened).toEqual([{ mode: "existing-folder", workspacePath: "/work/site", name: "site" }]);
    click(buttonNamed("Dismiss"));
    expect(document.querySelector("[data-slot=project-promote-hint]")).toBeNull();
    expect(JSON.parse(localStorage.getItem(PROJECT_HINT_STORAGE_KEY)!)).toEqual({ state: { dismissedWorkspaces: ["/work/site"] }, version: 1 });
  });
});
