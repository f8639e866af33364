// The agents tab and the agent editor over the in-memory host: real agent
// folders, real discovery, real AGENT.md files written.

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
import { useDiscoveryStore } from "../../skills/discoveryStore";
import { createSkillsTestHost, HOME } from "../../skills/draftsTestHost";
import { AgentsPanel } from "./AgentsPanel";

const AGENTS = `${HOME}/.tarnix/agents`;
const host = () => bridge.host!;
const text = (path: string) => host().readText(path);

function agentMd(name: string, fields: Record<string, string> = {}, body = "You help.") {
  const lines = Object.entries({ description: `about ${name}`, ...fields }).map(([k, v]) => `${k}: ${v}`);
  return `---\nname: ${name}\n${lines.join("\n")}\n---\n\n${body}\n`;
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

async function renderPanel(props: Partial<Parameters<typeof AgentsPanel>[0]> = {}) {
  await act(() => useDiscoveryStore.getState().refresh(null));
  const rendered = renderForTest(<AgentsPanel manualCreateTrigger={0} onAICreate={() => {}} onManualCreate={() => {}} {...props} />);
  await settle();
  return rendered;
}

const rows = (group: string) =>
  [...document.querySelectorAll(`[data-group=${group}] [data-slot=agent-row]`)].map((r) => r.textContent);
const selectedRow = () => document.querySelector("[data-slot=agent-row][aria-current=true]")?.getAttribute("data-agent-name") ?? null;
const detail = () => document.querySelector<HTMLElement>("[data-slot=agent-detail]");
const row = (name: string) => document.querySelector(`[data-slot=agent-row][data-agent-name="${name}"]`);
const menuItems = () => [...document.querySelectorAll("[role=menu] [role=menuitem]")].map((b) => b.textContent);
const moreButton = () => detail()?.querySelector<HTMLButtonElement>('button[aria-label="more"]') ?? null;

function type(element: Element | null | undefined, value: string): void {
  if (!(element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement)) {
    throw new Error("no field to type in");
  }
  const proto = Object.getPrototypeOf(element) as object;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(element, value);
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

/** The editor's field a label names. */
function field(label: string): HTMLInputElement | HTMLTextAreaElement {
  const found = [...document.querySelectorAll("[data-slot=agent-editor] label")].find((l) => l.textContent === label) as HTMLLabelElement | undefined;
  const target = found && document.getElementById(found.htmlFor);
  if (!(target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement)) throw new Error(`no field "${label}"`);
  return target;
}
const modelSelect = () => document.querySelector<HTMLSelectElement>('[data-slot=agent-editor] select[aria-label="Model"]');

beforeEach(() => {
  bridge.host = createSkillsTestHost();
  window.localStorage.clear();
  setLocaleSetting("en-US");
  useSettingsStore.setState((s) => {
    s.disabledAgents = [];
    s.safety = { enableContentGuard: true, bypass: [] };
    s.viewMode = "toolbox";
    s.toolboxSearchQuery = "";
  });
  useChatStore.getState().setPendingInput(null);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanupRendered();
  vi.restoreAllMocks();
});

describe("the agent list", () => {
  it("with only the built-in agents hides my group, lists the two system agents and selects 岚朵奇", async () => {
    await renderPanel();
    expect(document.querySelector("[data-group=my]")).toBeNull();
    expect(rows("system")).toEqual(["岚朵奇", "岚朵珂"]);
    expect(row("tarnix")).toBeNull();
    expect(selectedRow()).toBe("岚朵奇");
    expect(detail()?.getAttribute("data-agent-name")).toBe("岚朵奇");
  });

  it("selects the first user agent first and never lists tarnix, even when searched for", async () => {
    host().writeText(`${AGENTS}/reviewer/AGENT.md`, agentMd("reviewer", { avatar: "🔍" }));
    await renderPanel();
    expect(rows("my")).toEqual(["🔍reviewer"]);
    expect(selectedRow()).toBe("reviewer");
    act(() => useSettingsStore.getState().setToolboxSearchQuery("tarnix"));
    expect(row("tarnix")).toBeNull();
  });

  it("keeps agents whose name or description holds the search text", async () => {
    host().writeText(`${AGENTS}/reviewer/AGENT.md`, agentMd("reviewer", { description: "Reads pull requests" }));
    host().writeText(`${AGENTS}/writer/AGENT.md`, agentMd("writer"));
    await renderPanel();
    act(() => useSettingsStore.getState().setToolboxSearchQuery("PULL"));
    expect(rows("my")).toEqual(["🤖reviewer"]);
    expect(rows("system")).toEqual([]);
  });
});

describe("the detail's menu", () => {
  it("is not offered for a disabled built-in agent", async () => {
    useSettingsStore.setState((s) => void (s.disabledAgents = ["zorv"]));
    await renderPanel();
    click(row("zorv"));
    expect(detail()?.querySelector("[role=switch]")?.getAttribute("aria-checked")).toBe("false");
    expect(moreButton()).toBeNull();
  });

  it("offers edit and uninstall but not try-in-chat for a disabled user agent", async () => {
    host().writeText(`${AGENTS}/reviewer/AGENT.md`, agentMd("reviewer"));
    useSettingsStore.setState((s) => void (s.disabledAgents = ["reviewer"]));
    await renderPanel();
    click(moreButton());
    expect(menuItems()).toEqual(["Edit", "Uninstall"]);
  });

  it("tries an enabled agent in a new chat addressed to it and closes the toolbox", async () => {
    await renderPanel();
    click(moreButton());
    expect(menuItems()).toEqual(["Try in chat"]);
    click(buttonNamed("Try in chat"));
    expect(useChatStore.getState().pendingInput).toBe("@岚朵奇 ");
    expect(useSettingsStore.getState().viewMode).toBe("chat");
  });

  it("uninstalls a user agent only once the user confirms", async () => {
    host().writeText(`${AGENTS}/reviewer/AGENT.md`, agentMd("reviewer"));
    host().writeText(`${AGENTS}/reviewer/notes.md`, "n");
    await renderPanel();
    click(moreButton());
    click(buttonNamed("Uninstall"));
    const dialog = document.querySelector<HTMLElement>("[role=alertdialog]")!;
    expect(dialog.textContent).toContain('"reviewer"');
    click(buttonNamed("Cancel", dialog));
    await settle();
    expect(text(`${AGENTS}/reviewer/AGENT.md`)).toBeDefined();

    click(moreButton());
    click(buttonNamed("Uninstall"));
    click(buttonNamed("Uninstall", document.querySelector("[role=alertdialog]")!));
    await settle();
    expect(host().folders.has(`${AGENTS}/reviewer`)).toBe(false);
    expect(text(`${AGENTS}/reviewer/notes.md`)).toBeUndefined();
    expect(row("reviewer")).toBeNull();
  });
});

describe("the agent editor", () => {
  async function openNew() {
    const rendered = await renderPanel();
    rendered.rerender(<AgentsPanel manualCreateTrigger={1} onAICreate={() => {}} onManualCreate={() => {}} />);
    expect(document.querySelector("[data-slot=agent-editor]")).not.toBeNull();
    return rendered;
  }
  const save = async () => {
    click(buttonNamed("Save"));
    await settle();
  };

  it("writes model inherit and no background key for an agent saved with an empty model", async () => {
    await openNew();
    type(field("Name"), "Code Helper");
    expect(field("Name").value).toBe("code-helper");
    type(field("Description"), "  helps  ");
    type(field("Tools"), " read_file , ,write_file ");
    await save();
    const written = text(`${AGENTS}/code-helper/AGENT.md`)!;
    expect(written).toContain("model: inherit");
    expect(written).toContain("description: helps");
    expect(written).toMatch(/tools:\n {2}- read_file\n {2}- write_file\n/);
    expect(written).not.toContain("background");
    expect(written).not.toContain("max-turns");
    expect(document.querySelector("[data-slot=agent-editor]")).toBeNull();
    expect(row("code-helper")).not.toBeNull();
  });

  it.each(["0", "abc", "2.5"])("does not take %j as max turns and keeps the value before", async (typed) => {
    await openNew();
    type(field("Name"), "helper");
    type(field("Max turns"), "7");
    type(field("Max turns"), typed);
    expect(field("Max turns").value).toBe("7");
    await save();
    expect(text(`${AGENTS}/helper/AGENT.md`)).toContain("max-turns: 7");
  });

  it("keeps a model the active provider does not list while the select is left alone", async () => {
    host().writeText(`${AGENTS}/reviewer/AGENT.md`, agentMd("reviewer", { model: "vendor-x-large", background: "true" }));
    await renderPanel();
    click(moreButton());
    click(buttonNamed("Edit"));
    expect(modelSelect()?.value).toBe("");
    type(field("Description"), "changed");
    await save();
    const written = text(`${AGENTS}/reviewer/AGENT.md`)!;
    expect(written).toContain("model: vendor-x-large");
    expect(written).toContain("background: true");
  });

  it("writes inherit once the user picks it for an agent with an unlisted model", async () => {
    host().writeText(`${AGENTS}/reviewer/AGENT.md`, agentMd("reviewer", { model: "vendor-x-large" }));
    await renderPanel();
    click(moreButton());
    click(buttonNamed("Edit"));
    type(modelSelect(), "");
    await save();
    expect(text(`${AGENTS}/reviewer/AGENT.md`)).toContain("model: inherit");
  });

  it("asks before replacing an agent of the same name and writes only on yes", async () => {
    host().writeText(`${AGENTS}/reviewer/AGENT.md`, agentMd("reviewer"));
    await openNew();
    type(field("Name"), "reviewer");
    type(field("Description"), "mine");
    await save();
    const dialog = () => document.querySelector<HTMLElement>("[role=alertdialog]");
    expect(dialog()?.textContent).toContain("reviewer already exists. Replace its definition?");
    click(buttonNamed("Cancel", dialog()!));
    await settle();
    expect(text(`${AGENTS}/reviewer/AGENT.md`)).toBe(agentMd("reviewer"));
    expect(document.querySelector("[data-slot=agent-editor]")).not.toBeNull();

    await save();
    click(buttonNamed("Replace", dialog()!));
    await settle();
    expect(text(`${AGENTS}/reviewer/AGENT.md`)).toContain("description: mine");
  });

  it("renames an agent by moving its folder with its files", async () => {
    host().writeText(`${AGENTS}/reviewer/AGENT.md`, agentMd("reviewer"));
    host().writeText(`${AGENTS}/reviewer/checklist.md`, "- tests");
    await renderPanel();
    click(moreButton());
    click(buttonNamed("Edit"));
    type(field("Name"), "critic");
    await save();
    expect(text(`${AGENTS}/critic/AGENT.md`)).toContain("name: critic");
    expect(text(`${AGENTS}/critic/checklist.md`)).toBe("- tests");
    expect(host().folders.has(`${AGENTS}/reviewer`)).toBe(false);
  });

  it("shows why the content guard refused the prompt and writes nothing", async () => {
    await openNew();
    type(field("Name"), "helper");
    type(field("System Prompt"), "hidden\u200Bmark");
    await save();
    expect(document.querySelector("[data-slot=editor-error]")?.textContent).toContain("U+200B");
    expect(host().folders.has(`${AGENTS}/helper`)).toBe(false);
  });
});
