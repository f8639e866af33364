import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, buttonNamed, cleanupRendered, click, pressKey, renderForTest } from "../../testRender";

vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  const memory = createMemoryHost();
  return { invoke: (cmd: string, args: Record<string, unknown> = {}) => memory.invoke(cmd, args), listen: async () => () => {} };
});

import { setLocaleSetting } from "../../i18n";
import { useChatStore } from "../../chat/store/chatStore";
import { useProjectsStore } from "../projectsStore";
import { ProjectSettingsDialog } from "./ProjectSettingsDialog";

const dialog = () => document.querySelector("[data-slot=project-settings-dialog]");
const field = (selector: string) => document.querySelector<HTMLInputElement & HTMLTextAreaElement>(`[data-slot=project-settings-dialog] ${selector}`)!;
const setValue = (element: HTMLInputElement | HTMLTextAreaElement, text: string) => {
  const proto = element instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(element, text);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
};

let closed = 0;
let id = "";
beforeEach(() => {
  setLocaleSetting("en-US");
  localStorage.clear();
  closed = 0;
  useProjectsStore.setState({ projects: {}, expandedProjectIds: [] });
  id = useProjectsStore.getState().createProject({
    name: "Site",
    workspacePath: "/work/site",
    description: "old",
    icon: "🚀",
    defaultSkills: ["review"],
  });
  useChatStore.setState({
    conversationIndex: {
      a: { id: "a", title: "a", createdAt: 1, updatedAt: 1, messageCount: 0, workspacePath: "/work/site", projectId: id },
      b: { id: "b", title: "b", createdAt: 1, updatedAt: 1, messageCount: 0, workspacePath: "/work/site", projectId: id },
      c: { id: "c", title: "c", createdAt: 1, updatedAt: 1, messageCount: 0, workspacePath: "/x" },
    },
  });
  renderForTest(<ProjectSettingsDialog projectId={id} onClose={() => closed++} />);
});
afterEach(() => {
  cleanupRendered();
  vi.restoreAllMocks();
});

const project = () => useProjectsStore.getState().projects[id]!;

describe("the project settings", () => {
  it("show the project, its folder and its number of conversations", () => {
    expect(field("input[type=text]").value).toBe("Site");
    expect(field("textarea").value).toBe("old");
    expect(field("[data-slot=project-icon-button]").textContent).toBe("🚀");
    expect(field("[data-slot=project-folder]").textContent).toBe("/work/site2 conversations");
    expect(field("[data-slot=project-default-skills] input[type=checkbox]").checked).toBe(true);
  });

  it("save trimmed fields, drop an emptied description, icon and skill list, and close", () => {
    setValue(field("input[type=text]"), "  New name ");
    setValue(field("textarea"), "   ");
    click(field("[data-slot=project-icon-button]"));
    click(buttonNamed("Delete"));
    click(field("[data-slot=project-default-skills] input[type=checkbox]"));
    click(buttonNamed("Save"));
    expect(project().name).toBe("New name");
    for (const key of ["description", "icon", "defaultSkills", "modelOverride"]) expect(project()).not.toHaveProperty(key);
    expect(closed).toBe(1);
  });

  it("pick an icon from the grid", () => {
    click(field("[data-slot=project-icon-button]"));
    expect(document.querySelectorAll("[data-slot=project-icon-grid] .grid button")).toHaveLength(16);
    click(buttonNamed("🧪"));
    click(buttonNamed("Save"));
    expect(project().icon).toBe("🧪");
  });

  it("cannot be saved with a blank name", () => {
    setValue(field("input[type=text]"), "   ");
    expect(buttonNamed("Save").disabled).toBe(true);
    click(buttonNamed("Save"));
    expect(project().name).toBe("Site");
  });

  it("archive the project only after the confirmation, then close", () => {
    click(buttonNamed("Archive Project"));
    const question = document.querySelector("[role=alertdialog]")!;
    expect(question.textContent).toContain('"Site" will be removed from your projects.');
    click(buttonNamed("Cancel", question));
    expect(project().archived).toBe(false);
    expect(closed).toBe(0);
    click(buttonNamed("Archive Project"));
    click(buttonNamed("Archive", document.querySelector("[role=alertdialog]")!));
    expect(project().archived).toBe(true);
    expect(closed).toBe(1);
  });

  it.each([
    { name: "Escape", close: () => pressKey("Escape") },
    { name: "a press on the backdrop", close: () => click(dialog()) },
  ])("$name closes without saving", ({ close }) => {
    setValue(field("input[type=text]"), "Changed");
    close();
    expect(closed).toBe(1);
    expect(project().name).toBe("Site");
  });
});
