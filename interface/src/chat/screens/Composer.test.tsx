// The composer over the real conversation, settings, workspace and
// permission stores; the host answers from memory, with scripted dialogs and
// drag-and-drop events.

import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { create } from "zustand";
import { act, asTransport, buttonNamed, cleanupRendered, click, confirmPathField, pathFieldInput, renderForTest } from "../../testRender";
import type { MemoryHost } from "../../platform/memoryHost";

const DRAG_DROP_EVENT: HostEventName = "tarnix://drag-drop";
const DRAG_ENTER_EVENT: HostEventName = "tarnix://drag-enter";

const host = vi.hoisted(() => ({
  memory: null as MemoryHost | null,
  dialogAnswers: [] as unknown[],
  dialogCalls: 0,
  allowed: [] as unknown[],
  listeners: new Map<string, (e: { event: string; payload: unknown }) => void>(),
}));
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  host.memory = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:dialog|open") {
        host.dialogCalls++;
        return host.dialogAnswers.shift() ?? null;
      }
      if (cmd === "allow_fs_path") host.allowed.push(args);
      if (cmd === "allow_fs_path" || cmd === "hide_screen_border" || cmd === "window_show") return null;
      return host.memory!.invoke(cmd, args);
    },
    listen: async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      host.listeners.set(event, handler);
      return () => host.listeners.delete(event);
    },
  };
});

import type { HostEventName } from "../../platform";
import { provideComposerServices, type DiscoveryState } from "../composerServices";
import { sendMessage } from "../sending";
import { provideChatServices, useChatStore, whenIndexMerged } from "../store/chatStore";
import { initConversationStorage } from "../store/conversationStorage";
import { setLocaleSetting } from "../../i18n";
import { registerAgentRun, unregisterAgentRun } from "../../permissions/agentRuns";
import { usePermissionStore } from "../../permissions/permissionStore";
import { useSettingsStore } from "../../settings/settingsStore";
import { drainQueuedInputs } from "../../tools/queuedInput";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { Composer, type ComposerSend } from "./Composer";
import { mkdir } from "../../platform/fs";

const discovery = create<DiscoveryState>(() => ({
  skills: [
    { name: "report", description: "Weekly summary", tags: ["docs"], trigger: "asked for a report" },
    { name: "deploy", description: "Ships a release", tags: ["repo"] },
    { name: "prepare", description: "Gets things ready" },
    { name: "internal", description: "report internals", userInvocable: false },
    { name: "muted", description: "a report nobody wants" },
  ],
  agents: [
    { name: "tarnix", description: "the default agent" },
    { name: "writer", description: "Writes reports" },
    { name: "coder", description: "Writes code" },
  ],
}));

// ---------------------------------------------------------------- helpers

const area = () => document.querySelector<HTMLTextAreaElement>("[data-slot=composer] textarea")!;
const valueSetter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;

function type(text: string): void {
  act(() => {
    valueSetter.call(area(), text);
    area().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function key(name: string, init: KeyboardEventInit = {}): void {
  act(() => {
    area().dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true, ...init }));
  });
}

function composition(kind: "compositionstart" | "compositionend"): void {
  act(() => {
    area().dispatchEvent(new CompositionEvent(kind, { bubbles: true }));
  });
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  });

async function drop(paths: string[]): Promise<void> {
  act(() => host.listeners.get(DRAG_DROP_EVENT)!({ event: DRAG_DROP_EVENT, payload: { paths } }));
  await settle();
}

const pickerNames = () => [...document.querySelectorAll("[data-slot=composer-picker] [role=option]")].map((o) => o.textContent);
const chip = () => document.querySelector("[data-slot=agent-chip], [data-slot=skill-chip]")?.textContent ?? null;
const fileChips = () => [...document.querySelectorAll("[data-slot=file-attachment]")].map((f) => f.getAttribute("data-path"));
const imageCount = () => document.querySelectorAll("[data-slot=image-attachment]").length;

let sent: Array<Parameters<ComposerSend>> = [];
const recordSend: ComposerSend = (...args) => {
  sent.push(args);
};

let A = "";
let B = "";
const chat = () => useChatStore.getState();

function useKey(apiKey: string): void {
  useSettingsStore.setState({
    providers: [
      {
        id: "anthropic",
        source: "builtin",
        name: "Anthropic",
        enabled: true,
        apiFormat: "anthropic",
        baseUrl: "",
        apiKey,
        models: [{ id: "claude-sonnet-4-6", label: "Claude Sonnet 4.6", capabilities: ["thinking", "vision"] }],
        status: "unchecked",
        sortOrder: 0,
      },
    ],
    activeModel: { providerId: "anthropic", modelId: "claude-sonnet-4-6" },
  });
}

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  await whenIndexMerged();
  await initConversationStorage();
  provideChatServices({ useWorkspaceStore });
  provideComposerServices({ useDiscoveryStore: discovery });
  A = chat().createConversation(null);
  B = chat().createConversation(null);
});

beforeEach(() => {
  setLocaleSetting("en-US");
  sent = [];
  host.dialogAnswers.length = 0;
  host.dialogCalls = 0;
  host.allowed.length = 0;
  useKey("sk-test");
  useSettingsStore.setState({ disabledSkills: ["muted"], disabledAgents: [], viewMode: "chat" });
  act(() => {
    useChatStore.setState({ activeConversationId: A, pendingInput: null });
    chat().setConversationStatus(A, "idle");
    chat().setConversationStatus(B, "idle");
  });
  drainQueuedInputs(A);
  drainQueuedInputs(B);
});

afterEach(() => {
  cleanupRendered();
  vi.restoreAllMocks();
  vi.spyOn(console, "info").mockImplementation(() => {});
});

// ---------------------------------------------------------------- tests

describe("keys", () => {
  it("Enter sends the trimmed text and clears; Shift+Enter does not send", () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    type("  hello there  ");
    key("Enter", { shiftKey: true });
    expect(sent).toEqual([]);
    key("Enter");
    expect(sent).toEqual([["hello there", undefined, undefined]]);
    expect(area().value).toBe("");
  });

  it("the Enter that confirms an input-method candidate neither sends nor picks", async () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    type("你好");
    composition("compositionstart");
    key("Enter");
    composition("compositionend");
    key("Enter");
    expect(sent).toEqual([]);
    await settle();
    key("Enter");
    expect(sent).toEqual([["你好", undefined, undefined]]);
  });

  it("nothing is sent from an empty composer", () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    type("   ");
    key("Enter");
    expect(sent).toEqual([]);
    expect(document.querySelector<HTMLButtonElement>("[data-slot=send-button]")!.disabled).toBe(true);
  });
});

describe("skills and agents", () => {
  it("a slash lists the user-invocable, enabled skills; letters narrow them; the arrows and Enter pick", () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    type("/");
    expect(pickerNames()).toEqual(["/reportWeekly summaryTRIGGER: asked for a report", "/deployShips a release", "/prepareGets things ready"]);
    type("/rep");
    expect(pickerNames()).toHaveLength(3);
    type("/weekly");
    expect(pickerNames()).toEqual(["/reportWeekly summaryTRIGGER: asked for a report"]);
    type("/re");
    key("ArrowUp");
    key("ArrowDown");
    key("ArrowDown");
    key("Enter");
    expect(chip()).toBe("/deploy");
    expect(area().value).toBe("");
    expect(area().placeholder).toBe("Ships a release");
    type("to staging");
    key("Enter");
    expect(sent).toEqual([["/deploy to staging", undefined, undefined]]);
  });

  it("typing the only matching skill's name with more words selects it and keeps the words", () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    type("/report for last week");
    expect(chip()).toBe("/report");
    expect(area().value).toBe("for last week");
  });

  it("Escape dismisses the picker; Tab picks; Backspace in the empty text removes the chip", () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    type("@");
    expect(pickerNames()).toEqual(["@writerWrites reports", "@coderWrites code"]);
    key("Escape");
    expect(pickerNames()).toEqual([]);
    type("@c");
    key("Tab");
    expect(chip()).toBe("@coder");
    key("Backspace");
    expect(chip()).toBeNull();
  });

  it("a skill alone is sent as its name", () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    type("/prep");
    key("Enter");
    key("Enter");
    expect(sent).toEqual([["/prepare", undefined, undefined]]);
  });

  it("an entry prepared elsewhere is taken into the text; a lone matching skill is selected at once", () => {
    renderForTest(<Composer variant="welcome" onSend={recordSend} />);
    act(() => {
      useChatStore.setState({ activeConversationId: null });
      chat().setPendingInput("/report ");
    });
    expect(chat().pendingInput).toBeNull();
    expect(chip()).toBe("/report");
    expect(area().value).toBe("");
  });
});

describe("attachments", () => {
  it("dropping the same two files twice within 300 ms adds them once; an attached file is not added again", async () => {
    const now = vi.spyOn(Date, "now").mockReturnValue(1_000);
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    await drop(["/docs/a.pdf", "/docs/b.txt"]);
    now.mockReturnValue(1_299);
    await drop(["/docs/a.pdf", "/docs/b.txt"]);
    expect(fileChips()).toEqual(["/docs/a.pdf", "/docs/b.txt"]);
    now.mockReturnValue(5_000);
    await drop(["/docs/b.txt", "/docs/c.md"]);
    expect(fileChips()).toEqual(["/docs/a.pdf", "/docs/b.txt", "/docs/c.md"]);
    type("read these");
    key("Enter");
    expect(sent).toEqual([["[Attachment: `/docs/a.pdf`]\n[Attachment: `/docs/b.txt`]\n[Attachment: `/docs/c.md`]\nread these", undefined, undefined]]);
  });

  it("a dropped image becomes an image; one that cannot be read becomes a file chip", async () => {
    host.memory!.files.set("/pics/ok.PNG", new Uint8Array([1, 2, 3]));
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    await drop(["/pics/ok.PNG", "/pics/missing.png"]);
    expect(imageCount()).toBe(1);
    expect(fileChips()).toEqual(["/pics/missing.png"]);
    key("Enter");
    const [[text, images]] = sent as [[string, Array<{ data: string; mediaType: string }>]];
    expect(text).toBe("[Attachment: `/pics/missing.png`]");
    expect(images.map(({ data, mediaType }) => ({ data, mediaType }))).toEqual([{ data: "AQID", mediaType: "image/png" }]);
  });

  it("the chat composer shows the drop overlay while files are dragged over the window", () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    act(() => host.listeners.get(DRAG_ENTER_EVENT)!({ event: DRAG_ENTER_EVENT, payload: null }));
    expect(document.querySelector("[data-slot=drop-overlay]")?.textContent).toBe("Drop files here");
  });

  it("the attach button adds the chosen files", async () => {
    asTransport("desktop");
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    host.dialogAnswers.push(["/docs/x.csv", "/docs/y.csv"]);
    click(buttonNamed("Add images or files"));
    await settle();
    expect(fileChips()).toEqual(["/docs/x.csv", "/docs/y.csv"]);
  });

  it("in serve mode the attach button asks for the path in the page; the typed file is attached as a chosen one", async () => {
    asTransport("serve");
    host.memory!.files.set("/pics/typed.png", new Uint8Array([1, 2, 3]));
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    click(buttonNamed("Add images or files"));
    confirmPathField("docs/x.csv");
    await settle();
    expect(document.querySelector("[data-slot=path-field-error]")?.textContent).toBe("Enter an absolute path, starting with /.");
    expect(fileChips()).toEqual([]);
    confirmPathField("/docs/x.csv");
    await settle();
    expect(pathFieldInput()).toBeNull();
    click(buttonNamed("Add images or files"));
    confirmPathField("/pics/typed.png");
    await settle();
    expect(fileChips()).toEqual(["/docs/x.csv"]);
    expect(imageCount()).toBe(1);
    expect(host.allowed).toEqual([
      { path: "/docs/x.csv", recursive: false },
      { path: "/pics/typed.png", recursive: false },
    ]);
    expect(host.dialogCalls).toBe(0);
  });

  it("a pasted image is attached and the paste is not passed on", async () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array([9, 9])], "clip.png", { type: "image/png" }));
    const paste = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
    act(() => {
      area().dispatchEvent(paste);
    });
    await settle();
    expect(paste.defaultPrevented).toBe(true);
    expect(imageCount()).toBe(1);
  });
});

describe("while the conversation runs", () => {
  it("input joins the run of its own conversation at once, with its images, and the send action is not called", async () => {
    registerAgentRun("loop-b", { loopId: "loop-b", conversationId: B });
    registerAgentRun("loop-a", { loopId: "loop-a", conversationId: A });
    act(() => {
      chat().setConversationStatus(A, "running");
      chat().setConversationStatus(B, "running");
    });
    host.memory!.files.set("/pics/shot.png", new Uint8Array([7]));
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    expect(area().placeholder).toBe("Add instructions (Tarnix reads next turn)...");
    await drop(["/pics/shot.png", "/docs/plan.md"]);
    type("also check this");
    key("Enter");
    await settle();

    expect(sent).toEqual([]);
    expect(area().value).toBe("");
    expect(imageCount()).toBe(0);
    const added = chat().conversations[A]!.messages.at(-1)!;
    expect(added.loopId).toBe("loop-a");
    expect(Array.isArray(added.content) && added.content.map((b) => b.type)).toEqual(["image", "text"]);
    expect(Array.isArray(added.content) && added.content[1]).toEqual({ type: "text", text: "[Attachment: `/docs/plan.md`]\nalso check this" });
    expect(drainQueuedInputs(A).map((q) => q.text)).toEqual(["[Attachment: `/docs/plan.md`]\nalso check this"]);
    expect(drainQueuedInputs(B)).toEqual([]);
    expect(chat().conversations[B]!.messages).toEqual([]);
    unregisterAgentRun("loop-a");
    unregisterAgentRun("loop-b");
  });

  it("the stop button stops the conversation's run", () => {
    act(() => chat().setConversationStatus(A, "running"));
    const signal = chat().getAbortController(A).signal;
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    click(buttonNamed("Stop"));
    expect(signal.aborted).toBe(true);
  });
});

describe("a send that finds no key", () => {
  it("keeps the typed input, also for the composer shown after the settings", () => {
    useKey("");
    const onSend: ComposerSend = (text, images, folder) => sendMessage(text, images, folder);
    const first = renderForTest(<Composer variant="chat" onSend={onSend} />);
    type("/report");
    type("keep me");
    key("Enter");
    expect(useSettingsStore.getState().viewMode).toBe("settings");
    expect([chip(), area().value]).toEqual(["/report", "keep me"]);

    first.unmount();
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    expect([chip(), area().value]).toEqual(["/report", "keep me"]);
    key("Enter");
    expect(sent).toEqual([["/report keep me", undefined, undefined]]);
  });
});

describe("drafts", () => {
  it("each conversation keeps its own unsent input", async () => {
    renderForTest(<Composer variant="chat" onSend={recordSend} />);
    type("@wri");
    key("Enter");
    type("half typed");
    await drop(["/docs/a.pdf"]);
    act(() => useChatStore.setState({ activeConversationId: B }));
    expect([chip(), area().value, fileChips()]).toEqual([null, "", []]);
    type("for B");
    act(() => useChatStore.setState({ activeConversationId: A }));
    expect([chip(), area().value, fileChips()]).toEqual(["@writer", "half typed", ["/docs/a.pdf"]]);
    act(() => useChatStore.setState({ activeConversationId: B }));
    expect(area().value).toBe("for B");
  });
});

describe("the welcome composer's folder", () => {
  beforeEach(() => {
    act(() => {
      useChatStore.setState({ activeConversationId: null });
      useWorkspaceStore.setState({ currentPath: "/work/old", recentPaths: ["/work/old", "/work/new"] });
    });
  });

  it("a folder without a read grant asks first; denying keeps the previous folder", () => {
    renderForTest(<Composer variant="welcome" onSend={recordSend} />);
    click(document.querySelector("[data-slot=workspace-selector] button"));
    click(document.querySelector("[data-path='/work/new']"));
    expect(document.querySelector("[data-slot=permission-request-card] h2")?.textContent).toBe("Workspace Access");
    click(buttonNamed("Deny"));
    expect(document.querySelector("[data-slot=permission-request-card]")).toBeNull();
    type("go");
    click(buttonNamed("Start"));
    expect(sent).toEqual([["go", undefined, "/work/old"]]);
  });

  it("allowing grants the folder for the chosen duration and the first send carries it", () => {
    renderForTest(<Composer variant="welcome" onSend={recordSend} />);
    click(document.querySelector("[data-slot=workspace-selector] button"));
    click(document.querySelector("[data-path='/work/new']"));
    click(buttonNamed("Allow for Session"));
    expect(["read", "write", "execute"].map((c) => usePermissionStore.getState().hasPermission("/work/new/file", c as "read"))).toEqual([true, true, true]);
    type("go");
    click(buttonNamed("Start"));
    expect(sent).toEqual([["go", undefined, "/work/new"]]);
  });

  it("in serve mode a folder typed into the path field is chosen as the dialog's would be: asked for, granted, sent", async () => {
    asTransport("serve");
    renderForTest(<Composer variant="welcome" onSend={recordSend} />);
    click(document.querySelector("[data-slot=workspace-selector] button"));
    click(buttonNamed("Select other folder..."));
    expect(document.querySelector("[data-slot=path-field-dialog] [role=dialog], [data-slot=path-field-dialog] form")?.getAttribute("aria-label")).toBe("Select Workspace Folder");
    await mkdir("/home/ann/typed project", { recursive: true });
    confirmPathField("/home/ann/typed project");
    await settle();
    expect(document.querySelector("[data-slot=permission-request-card] h2")?.textContent).toBe("Workspace Access");
    click(buttonNamed("Allow for Session"));
    expect(usePermissionStore.getState().hasPermission("/home/ann/typed project/a.txt", "write")).toBe(true);
    type("go");
    click(buttonNamed("Start"));
    expect(sent).toEqual([["go", undefined, "/home/ann/typed project"]]);
    expect(host.allowed[0]).toEqual({ path: "/home/ann/typed project", recursive: true });
    expect(host.dialogCalls).toBe(0);
  });
});
