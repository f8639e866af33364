import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { APP_DATA, createMemoryHost, type MemoryHost } from "../platform/memoryHost";
import { act, buttonNamed, cleanupRendered, click, pressKey, renderForTest } from "../testRender";
import type { ConversationIndexEntry, Message } from "../chat/store/types";

vi.mock("../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) =>
    (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost.invoke(cmd, args),
}));

const CONV = `${APP_DATA}/conversations`;
const PENDING_KEY = "tarnix-pending-deletions";

let host: MemoryHost;
type Modules = {
  Sidebar: typeof import("./Sidebar");
  chat: typeof import("../chat/store/chatStore");
  storage: typeof import("../chat/store/conversationStorage");
  usage: typeof import("../usage/usageStatsStore");
  projects: typeof import("../projects/projectsStore");
  settings: typeof import("../settings/settingsStore");
};
let m: Modules | null = null;

function entry(id: string, extra: Partial<ConversationIndexEntry> = {}): ConversationIndexEntry {
  return { id, title: `title ${id}`, createdAt: 1_000, updatedAt: 1_000, messageCount: 0, workspacePath: null, ...extra };
}

const BIG_RESULT = "x".repeat(20_000);

/** A conversation on disk with two messages, an attached image and an offloaded tool result. */
function writeConversationWithFiles(id: string): void {
  const image = `${CONV}/${id}/outputs/images/shot.png`;
  const messages: Message[] = [
    {
      id: `${id}-u`,
      role: "user",
      timestamp: 1,
      content: [
        { type: "image", source: { type: "base64", media_type: "image/png", data: "" }, filePath: image },
        { type: "text", text: "look at this" },
      ],
    },
    {
      id: `${id}-a`,
      role: "assistant",
      timestamp: 2,
      content: "done",
      toolCalls: [
        { id: "call1", name: "read", input: {}, isExecuting: false, startTime: 1, result: "[session-memory:call1]\npreview" },
      ],
    },
  ];
  host.writeText(`${CONV}/${id}/messages.jsonl`, messages.map((msg) => JSON.stringify(msg)).join("\n") + "\n");
  host.writeText(`${CONV}/${id}/results/call1.txt`, BIG_RESULT);
  host.writeText(image, "PNGDATA");
}

function writeIndex(entries: ConversationIndexEntry[]): void {
  host.writeText(`${CONV}/index.json`, JSON.stringify({ version: 1, entries: Object.fromEntries(entries.map((e) => [e.id, e])) }));
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
    if (!vi.isFakeTimers()) await new Promise((resolve) => setTimeout(resolve, 0));
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

async function start(): Promise<Modules> {
  vi.resetModules();
  m = {
    Sidebar: await import("./Sidebar"),
    chat: await import("../chat/store/chatStore"),
    storage: await import("../chat/store/conversationStorage"),
    usage: await import("../usage/usageStatsStore"),
    projects: await import("../projects/projectsStore"),
    settings: await import("../settings/settingsStore"),
  };
  const i18n = await import("../i18n");
  i18n.setLocaleSetting("en-US");
  m.settings.useSettingsStore.getState().setGuideShown(true);
  await m.chat.whenIndexMerged();
  await m.storage.initConversationStorage();
  return m;
}

function mountSidebar() {
  const { Sidebar } = m!.Sidebar;
  return renderForTest(<Sidebar />);
}

const rows = () => [...document.querySelectorAll("[data-slot=recents-row]")].map((r) => r.textContent?.trim());
const rowOf = (title: string) =>
  [...document.querySelectorAll<HTMLElement>("[data-slot=recents-row]")].find((r) => r.textContent?.includes(title))!;

const inputValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
function type(input: HTMLInputElement, text: string) {
  act(() => {
    inputValue.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function rightClick(element: Element, x = 10, y = 10) {
  act(() => {
    element.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y }));
  });
}

beforeEach(() => {
  host = createMemoryHost();
  (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost = host;
  window.localStorage.clear();
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(async () => {
  cleanupRendered();
  vi.useRealTimers();
  await m?.storage.shutdownConversationStorage();
  m = null;
  vi.restoreAllMocks();
});

describe("Recents", () => {
  it("lists only conversations of no task, trigger or project, newest first, with attachment markers left out of titles", async () => {
    writeIndex([
      entry("a", { title: "older", createdAt: 1 }),
      entry("b", { title: "[Attachment: `/tmp/x.png`] newer", createdAt: 3 }),
      entry("c", { title: "[Attachment: `/tmp/only.png`]", createdAt: 2 }),
      entry("s", { title: "scheduled", scheduledTaskId: "t1" }),
      entry("t", { title: "triggered", triggerId: "r1" }),
      entry("p", { title: "in a project", projectId: "p1" }),
    ]);
    await start();
    mountSidebar();
    expect(rows()).toEqual(["newer", "[Attachment: `/tmp/only.png`]", "older"]);

    // Detached from its project, a conversation appears in Recents.
    act(() => m!.chat.useChatStore.getState().setConversationProject("p", null));
    expect(rows()).toContain("in a project");
  });

  it("search filters as the user types, ignoring case; no match shows the empty text; Escape clears and closes", async () => {
    writeIndex([entry("a", { title: "Budget Report" }), entry("b", { title: "holiday plans" })]);
    await start();
    mountSidebar();
    click(buttonNamed("Search chats..."));
    const field = document.querySelector<HTMLInputElement>("[data-slot=recents-search]")!;
    const cases: Array<[string, string[]]> = [
      ["budget", ["Budget Report"]],
      ["PLANS", ["holiday plans"]],
      ["nothing like it", []],
      ["", ["Budget Report", "holiday plans"]],
    ];
    for (const [text, expected] of cases) {
      type(field, text);
      expect(rows().sort()).toEqual(expected);
      expect(document.body.textContent?.includes("No sessions yet")).toBe(expected.length === 0);
    }
    type(field, "budget");
    click(buttonNamed("Clear search"));
    expect(rows()).toHaveLength(2);
    type(field, "budget");
    pressKey("Escape", field);
    expect(document.querySelector("[data-slot=recents-search]")).toBeNull();
    expect(rows()).toHaveLength(2);
  });

  it("renames through the menu: Enter saves a trimmed changed title, Escape and an empty title keep the old one", async () => {
    writeIndex([entry("a", { title: "first" })]);
    await start();
    mountSidebar();
    const cases: Array<[string, "Enter" | "Escape" | "blur", string]> = [
      ["  second  ", "Enter", "second"],
      ["ignored", "Escape", "second"],
      ["   ", "Enter", "second"],
      ["third", "blur", "third"],
    ];
    for (const [text, how, expected] of cases) {
      rightClick(document.querySelector("[data-slot=recents-row]")!);
      click(buttonNamed("Rename"));
      const field = document.querySelector<HTMLInputElement>("[data-slot=rename-field]")!;
      type(field, text);
      if (how === "blur") act(() => field.blur());
      else pressKey(how, field);
      expect(document.querySelector("[data-slot=rename-field]")).toBeNull();
      expect(m!.chat.useChatStore.getState().conversationIndex.a!.title).toBe(expected);
    }
  });

  it("a menu opened near the bottom-right corner is moved 8 px inside the window; a press elsewhere closes it", async () => {
    writeIndex([entry("a")]);
    await start();
    mountSidebar();
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const size = this.getAttribute("role") === "menu" ? { width: 180, height: 140 } : { width: 0, height: 0 };
      return { x: 0, y: 0, top: 0, left: 0, right: size.width, bottom: size.height, ...size, toJSON() {} } as DOMRect;
    });
    rightClick(document.querySelector("[data-slot=recents-row]")!, window.innerWidth - 5, window.innerHeight - 5);
    const menu = document.querySelector<HTMLElement>("[data-slot=conversation-menu]")!;
    expect(menu.style.left).toBe(`${window.innerWidth - 180 - 8}px`);
    expect(menu.style.top).toBe(`${window.innerHeight - 140 - 8}px`);
    act(() => window.dispatchEvent(new MouseEvent("mousedown")));
    expect(document.querySelector("[data-slot=conversation-menu]")).toBeNull();
  });

  it("moves a conversation into a project through its menu and out again", async () => {
    writeIndex([entry("a", { title: "movable" })]);
    await start();
    const projectId = m!.projects.useProjectsStore.getState().createProject({ name: "Alpha", workspacePath: "/work/alpha" });
    mountSidebar();
    rightClick(rowOf("movable"));
    click(buttonNamed("Move to project"));
    click(buttonNamed("Alpha"));
    expect(m!.chat.useChatStore.getState().conversationIndex.a!.projectId).toBe(projectId);
    expect(rows()).toEqual([]);

    rightClick(document.querySelector("[data-slot=project-conversation]")!);
    click(buttonNamed("Remove from project"));
    expect(m!.chat.useChatStore.getState().conversationIndex.a!.projectId).toBeUndefined();
    expect(rows()).toEqual(["movable"]);
  });
});

describe("the projects section", () => {
  it("shows the first five conversations of an unfolded project and a +N more line that folds it", async () => {
    await start();
    const projectId = m!.projects.useProjectsStore.getState().createProject({ name: "Seven", workspacePath: "/work/seven" });
    writeIndex([]);
    act(() => {
      for (let i = 0; i < 7; i++) {
        const id = m!.chat.useChatStore.getState().createConversation("/work/seven");
        m!.chat.useChatStore.getState().setConversationProject(id, projectId);
      }
    });
    mountSidebar();
    // A project just created starts unfolded.
    expect(document.querySelectorAll("[data-slot=project-conversation]")).toHaveLength(5);
    const more = document.querySelector("[data-slot=more-line]")!;
    expect(more.textContent).toBe("+2 more");
    click(more);
    expect(document.querySelectorAll("[data-slot=project-conversation]")).toHaveLength(0);
    click(document.querySelector("[data-slot=project-row] > div"));
    expect(document.querySelectorAll("[data-slot=project-conversation]")).toHaveLength(5);
  });
  it("the row's + starts a task in the project with copies of its defaults, unfolds it and shows the chat", async () => {
    await start();
    const projectId = m!.projects.useProjectsStore.getState().createProject({
      name: "Defaults",
      workspacePath: "/work/defaults",
      defaultSkills: ["review"],
      defaultMCPServers: ["tracker"],
    });
    writeIndex([]);
    m!.settings.useSettingsStore.getState().openToolbox();
    mountSidebar();
    click(document.querySelector("[data-slot=project-row] > div"));
    expect(document.querySelector("[data-slot=project-row] > div")!.getAttribute("aria-expanded")).toBe("false");
    click(buttonNamed("New Task", document.querySelector("[data-slot=project-row]")!));
    await settle();
    const chat = m!.chat.useChatStore.getState();
    const started = chat.conversations[chat.activeConversationId!]!;
    expect(started).toMatchObject({ projectId, workspacePath: "/work/defaults", activeSkills: ["review"], enabledMCPServers: ["tracker"] });
    const project = m!.projects.useProjectsStore.getState().projects[projectId]!;
    expect(started.activeSkills).not.toBe(project.defaultSkills);
    expect(document.querySelector("[data-slot=project-row] > div")!.getAttribute("aria-expanded")).toBe("true");
    expect(m!.settings.useSettingsStore.getState().viewMode).toBe("chat");
  });
});

describe("a project's conversation", () => {
  it("deleted from the projects section goes at once, with its files and usage totals", async () => {
    writeIndex([entry("pc", { title: "project work" })]);
    writeConversationWithFiles("pc");
    await start();
    const projectId = m!.projects.useProjectsStore.getState().createProject({ name: "P", workspacePath: "/work/p" });
    act(() => m!.chat.useChatStore.getState().setConversationProject("pc", projectId));
    m!.usage.useUsageStatsStore.getState().recordTurn({
      sessionId: "pc",
      model: "m",
      skill: null,
      inputTokens: 2,
      outputTokens: 2,
      cacheReadTokens: 0,
      cacheCreationTokens: 0,
    });
    mountSidebar();
    click(document.querySelector("[data-slot=project-conversation] button[aria-label='Delete conversation']"));
    await settle();
    expect(m!.chat.useChatStore.getState().conversationIndex.pc).toBeUndefined();
    expect(document.querySelector("[role=alert]")).toBeNull();
    expect(host.readText(`${CONV}/pc/results/call1.txt`)).toBeUndefined();
    expect(m!.usage.useUsageStatsStore.getState().getConversationUsage("pc")).toBeUndefined();
  });
});

describe("delete with undo", () => {
  async function deleteRow(title: string) {
    click(rowOf(title).querySelector("button[aria-label='Delete conversation']"));
    await settle();
  }

  it("Undo brings the conversation back under a new id with its messages, tool results and images", async () => {
    writeIndex([entry("gone1", { title: "with files", messageCount: 2 })]);
    writeConversationWithFiles("gone1");
    await start();
    mountSidebar();
    await deleteRow("with files");
    expect(document.querySelector("[role=alert]")?.textContent).toContain("Conversation deleted");
    expect(rows()).toEqual([]);

    click(buttonNamed("Undo"));
    await settle();
    expect(document.querySelector("[role=alert]")).toBeNull();
    const state = m!.chat.useChatStore.getState();
    const newId = state.activeConversationId!;
    expect(newId).not.toBe("gone1");
    expect(state.conversationIndex.gone1).toBeUndefined();
    expect(state.conversations[newId]!.messages.map((msg) => msg.id)).toEqual(["gone1-u", "gone1-a"]);
    const image = state.conversations[newId]!.messages[0]!.content[0] as { filePath?: string };
    expect(image.filePath).toBe(`${CONV}/${newId}/outputs/images/shot.png`);
    expect(host.readText(`${CONV}/${newId}/outputs/images/shot.png`)).toBe("PNGDATA");
    expect(host.readText(`${CONV}/${newId}/results/call1.txt`)).toBe(BIG_RESULT);
    expect(rows()).toEqual(["with files"]);
    expect(window.localStorage.getItem(PENDING_KEY)).toBeNull();

    // After a restart the restored conversation is there with its messages, once each.
    cleanupRendered();
    await m!.storage.shutdownConversationStorage();
    await start();
    await m!.chat.useChatStore.getState().loadConversation(newId);
    expect(m!.chat.useChatStore.getState().conversations[newId]!.messages.map((msg) => msg.id)).toEqual(["gone1-u", "gone1-a"]);
    expect(m!.chat.useChatStore.getState().conversationIndex.gone1).toBeUndefined();
  });

  it("without Undo the files and the usage totals stay for 5 seconds, then go", async () => {
    writeIndex([entry("gone2", { title: "final" })]);
    writeConversationWithFiles("gone2");
    await start();
    m!.usage.useUsageStatsStore.getState().recordTurn({
      sessionId: "gone2",
      model: "m",
      skill: null,
      inputTokens: 5,
      outputTokens: 7,
      cacheReadTokens: 0,
      cacheCreationTokens: 0,
    });
    mountSidebar();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await deleteRow("final");
    expect(host.readText(`${CONV}/gone2/results/call1.txt`)).toBe(BIG_RESULT);
    expect(m!.usage.useUsageStatsStore.getState().getConversationUsage("gone2")).toBeDefined();

    await act(async () => {
      vi.advanceTimersByTime(5_000);
    });
    vi.useRealTimers();
    await settle();
    expect(document.querySelector("[role=alert]")).toBeNull();
    expect(host.readText(`${CONV}/gone2/results/call1.txt`)).toBeUndefined();
    expect(host.readText(`${CONV}/gone2/outputs/images/shot.png`)).toBeUndefined();
    expect(m!.usage.useUsageStatsStore.getState().getConversationUsage("gone2")).toBeUndefined();
  });

  it("a second deletion within the undo time makes the first final and offers Undo only for itself", async () => {
    writeIndex([entry("one", { title: "first one", createdAt: 1 }), entry("two", { title: "second one", createdAt: 2 })]);
    writeConversationWithFiles("one");
    writeConversationWithFiles("two");
    await start();
    mountSidebar();
    await deleteRow("first one");
    await deleteRow("second one");
    await settle();
    expect(host.readText(`${CONV}/one/results/call1.txt`)).toBeUndefined();
    expect(host.readText(`${CONV}/two/results/call1.txt`)).toBe(BIG_RESULT);
    click(buttonNamed("Undo"));
    await settle();
    expect(rows()).toEqual(["second one"]);
  });

  it("a deletion whose undo time the app did not live through is finished at the next start", async () => {
    writeIndex([entry("gone3", { title: "quit early" })]);
    writeConversationWithFiles("gone3");
    await start();
    m!.usage.useUsageStatsStore.getState().recordTurn({
      sessionId: "gone3",
      model: "m",
      skill: null,
      inputTokens: 1,
      outputTokens: 1,
      cacheReadTokens: 0,
      cacheCreationTokens: 0,
    });
    const rendered = mountSidebar();
    await deleteRow("quit early");
    // The app quits within the undo time.
    rendered.unmount();
    expect(JSON.parse(window.localStorage.getItem(PENDING_KEY)!)).toEqual(["gone3"]);
    await m!.storage.shutdownConversationStorage();
    expect(host.readText(`${CONV}/gone3/results/call1.txt`)).toBe(BIG_RESULT);

    await start();
    mountSidebar();
    await settle();
    expect(host.readText(`${CONV}/gone3/results/call1.txt`)).toBeUndefined();
    expect(m!.usage.useUsageStatsStore.getState().getConversationUsage("gone3")).toBeUndefined();
    expect(window.localStorage.getItem(PENDING_KEY)).toBeNull();
  });
});

describe("a row's run status and the import", () => {
  it("a completed status shows green for 3 s and an error red for 10 s; opening an errored one clears it at once", async () => {
    writeIndex([entry("a", { title: "runs" })]);
    await start();
    await m!.chat.useChatStore.getState().loadConversation("a");
    mountSidebar();
    const dot = () => rowOf("runs").querySelector("[data-status]")?.getAttribute("data-status") ?? null;
    const setStatus = (status: "running" | "completed" | "error") =>
      act(() => m!.chat.useChatStore.setState((s) => ({ conversations: { ...s.conversations, a: { ...s.conversations.a!, status } } })));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const cases: Array<["completed" | "error", number]> = [
      ["completed", 3_000],
      ["error", 10_000],
    ];
    for (const [status, lasts] of cases) {
      setStatus(status);
      expect(dot()).toBe(status);
      act(() => void vi.advanceTimersByTime(lasts - 1));
      expect(dot()).toBe(status);
      act(() => void vi.advanceTimersByTime(1));
      expect(dot()).toBeNull();
    }
    setStatus("running");
    expect(dot()).toBe("running");
    setStatus("error");
    click(rowOf("runs"));
    expect(dot()).toBeNull();
  });

  it("Import session reads the chosen file; a file that cannot be read logs the failure", async () => {
    writeIndex([]);
    await start();
    mountSidebar();
    const input = document.querySelector<HTMLInputElement>("[data-slot=import-file]")!;
    const choose = async (file: unknown) => {
      Object.defineProperty(input, "files", { configurable: true, value: [file] });
      act(() => void input.dispatchEvent(new Event("change", { bubbles: true })));
      await settle();
    };
    const exported = { id: "src1", title: "brought in", createdAt: 5, updatedAt: 5, messages: [{ id: "m1", role: "user", content: "hi", timestamp: 5 }] };
    await choose({ text: () => Promise.resolve(JSON.stringify(exported)) });
    expect(rows()).toEqual(["brought in"]);

    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await choose({ text: () => Promise.reject(new Error("unreadable")) });
    expect(errors.mock.calls.some((call) => call.some((part) => String(part).includes("Import failed:")))).toBe(true);
    expect(rows()).toEqual(["brought in"]);
  });
});
