import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { Profiler } from "react";
import { act, buttonNamed, cleanupRendered, click, pressKey, renderForTest } from "../testRender";
import { APP_DATA, type MemoryHost } from "../platform/memoryHost";
import { setLocaleSetting } from "../i18n";
import { useChatStore } from "../chat/store/chatStore";
import { followExecutions, useLastRunProgress } from "./lastRunProgress";
import { useFilePreviewStore } from "../chat/store/filePreviewStore";
import type { Conversation, ToolCall } from "../chat/store/types";
import { useExecutionStore } from "../execution/executionStore";
import type { Execution } from "../execution/types";
import { useSettingsStore } from "../settings/settingsStore";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { usePermissionStore } from "../permissions/permissionStore";
import { provideCardServices, resetCardServices } from "../chat/cardServices";
import { RightPanel } from "./RightPanel";
import { TaskProgressSection } from "./TaskProgressSection";
import { PANEL_WIDTH, panelWidth } from "./panelLayout";
import { memoryAgeText } from "./ProjectMemoryDialog";

const bridge = vi.hoisted(() => ({ host: null as MemoryHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  bridge.host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.invoke(cmd, args) };
});
const opener = vi.hoisted(() => ({ openPath: vi.fn(), revealItemInDir: vi.fn(), openUrl: vi.fn() }));
vi.mock("../platform/opener", () => opener);

const host = () => bridge.host!;
const WS = "/Users/alice/Projects/site";
const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

let callId = 0;
const call = (name: string, input: Record<string, unknown>, result = "ok"): ToolCall => ({
  id: `t${++callId}`,
  name,
  input,
  result,
  isExecuting: false,
  startTime: 0,
});

function conversation(id: string, calls: ToolCall[], workspacePath: string | null = WS): Conversation {
  return {
    id,
    workspacePath,
    messages: [
      { id: `${id}-u`, role: "user", content: "go", timestamp: 1 },
      { id: `${id}-a`, role: "assistant", content: "done", timestamp: 2, toolCalls: calls },
    ],
  } as unknown as Conversation;
}

function activate(...conversations: Conversation[]) {
  act(() => {
    useChatStore.setState({
      activeConversationId: conversations[0]!.id,
      conversations: Object.fromEntries(conversations.map((c) => [c.id, c])),
    });
  });
}

function file(path: string, text = "x") {
  host().writeText(path, text);
}

async function renderPanel() {
  const rendered = renderForTest(<RightPanel />);
  await settle();
  return rendered.container;
}

const panel = () => document.querySelector<HTMLElement>('[data-slot="right-panel"]');
const rows = () =>
  [...document.querySelectorAll<HTMLElement>("[data-operated-file]")].map((row) => ({
    name: row.querySelector('[data-slot="file-name"]')!.textContent,
    operation: row.getAttribute("data-operation"),
  }));

beforeAll(() => setLocaleSetting("en-US"));
beforeEach(() => {
  host().files.clear();
  host().calls.length = 0;
  useSettingsStore.setState({ viewMode: "chat", rightPanelCollapsed: false, sidebarCollapsed: true });
  useWorkspaceStore.setState({ currentPath: WS, recentPaths: [WS] });
  useExecutionStore.setState({ executions: {}, loopIndex: {} });
  useLastRunProgress.setState({ byConversation: {} });
  useFilePreviewStore.getState().closePreview();
  opener.openPath.mockReset().mockResolvedValue(undefined);
  opener.revealItemInDir.mockReset().mockResolvedValue(undefined);
});
afterEach(cleanupRendered);

describe("panel width", () => {
  it.each([
    [null, null, 280],
    ["/a/notes.md", null, 420],
    ["/a/deck.pptx", null, 520],
    ["/a/OLD.PPT", null, 520],
    ["data:image/png;base64,AAAA", null, 420],
    [null, 100, 220],
    [null, 5000, 800],
    ["/a/deck.pptx", 333, 333],
  ])("preview %s with dragged width %s shows %i px", (preview, custom, width) => {
    expect(panelWidth(preview, custom)).toBe(width);
  });

  it("follows a drag within its bounds and drops the dragged width when a preview opens", async () => {
    activate(conversation("c1", []));
    await renderPanel();
    expect(panel()!.style.width).toBe(`${PANEL_WIDTH.normal}px`);
    const handle = document.querySelector('[data-slot="panel-resize-handle"]')!;
    act(() => {
      handle.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, clientX: 1000 }));
    });
    expect(document.body.style.cursor).toBe("col-resize");
    act(() => document.dispatchEvent(new MouseEvent("mousemove", { clientX: 950 })));
    expect(panel()!.style.width).toBe("330px");
    act(() => document.dispatchEvent(new MouseEvent("mousemove", { clientX: -2000 })));
    expect(panel()!.style.width).toBe("800px");
    act(() => document.dispatchEvent(new MouseEvent("mouseup", {})));
    expect(document.body.style.cursor).toBe("");
    // Moving after the release changes nothing.
    act(() => document.dispatchEvent(new MouseEvent("mousemove", { clientX: 990 })));
    expect(panel()!.style.width).toBe("800px");

    file(`${WS}/deck.pptx`);
    act(() => useFilePreviewStore.getState().openPreview(`${WS}/deck.pptx`));
    await settle();
    expect(panel()!.style.width).toBe("520px");
  });
});

describe("when the panel shows", () => {
  it("folds when a conversation without a folder becomes active, opens once for one with messages and a folder", async () => {
    const withFolder = conversation("c1", []);
    const without = conversation("c2", [], null);
    activate(withFolder, without);
    await renderPanel();
    expect(panel()).not.toBeNull();
    act(() => useFilePreviewStore.getState().openPreview("data:image/png;base64,AAAA"));
    act(() => useChatStore.setState({ activeConversationId: "c2" }));
    expect(useFilePreviewStore.getState().previewFilePath).toBeNull();
    expect(useSettingsStore.getState().rightPanelCollapsed).toBe(true);
    expect(panel()).toBeNull();
    // Back to the conversation with a folder: it has opened once already, so a hand-closed panel stays closed.
    act(() => useChatStore.setState({ activeConversationId: "c1" }));
    expect(useSettingsStore.getState().rightPanelCollapsed).toBe(true);
    // A third one with messages and a folder opens it by itself.
    act(() => useChatStore.setState((s) => ({ activeConversationId: "c3", conversations: { ...s.conversations, c3: conversation("c3", []) } })));
    expect(useSettingsStore.getState().rightPanelCollapsed).toBe(false);
  });

  it("unfolds for a preview and folds the sidebar", async () => {
    activate(conversation("c1", []));
    act(() => useSettingsStore.setState({ rightPanelCollapsed: true, sidebarCollapsed: false }));
    await renderPanel();
    act(() => useFilePreviewStore.getState().openPreview("data:image/png;base64,AAAA"));
    expect(useSettingsStore.getState().rightPanelCollapsed).toBe(false);
    expect(useSettingsStore.getState().sidebarCollapsed).toBe(true);
  });
});

describe("progress", () => {
  const execution = (over: Partial<Execution>): Execution => ({
    id: "e1",
    conversationId: "c1",
    loopId: "l1",
    status: "running",
    startTime: 10,
    plannedSteps: [],
    steps: [],
    ...over,
  });
  const items = () =>
    [...document.querySelectorAll("[data-progress-item]")].map((li) => [li.textContent, li.getAttribute("data-status")]);
  const header = () => document.querySelector('[data-slot="panel-progress"] button')!.textContent;

  it("shows the latest run's planned steps with the count of completed ones", async () => {
    activate(conversation("c1", []));
    useExecutionStore.setState({
      executions: {
        old: execution({ id: "old", startTime: 1, plannedSteps: [{ index: 1, description: "Old plan", status: "completed" }] }),
        e1: execution({
          plannedSteps: [
            { index: 1, description: "Read the notes", status: "completed" },
            { index: 2, description: "Write the summary", status: "running" },
            { index: 3, description: "Check it", status: "pending" },
          ],
        }),
        other: execution({ id: "other", conversationId: "c9", startTime: 99, plannedSteps: [{ index: 1, description: "Elsewhere", status: "pending" }] }),
      },
    });
    await renderPanel();
    expect(items()).toEqual([
      ["Read the notes", "completed"],
      ["Write the summary", "running"],
      ["Check it", "pending"],
    ]);
    expect(header()).toBe("Progress1/3");
    expect(document.body.textContent).not.toContain("No plan reported");
  });

  it("shows the live tool steps under the hint without a plan, and the empty hint without a run", async () => {
    activate(conversation("c1", []));
    await renderPanel();
    expect(document.body.textContent).toContain("Task progress will appear here");
    act(() =>
      useExecutionStore.setState({
        executions: {
          e1: execution({
            steps: [
              { id: "s1", executionId: "e1", type: "file-read", label: "Read a.txt", status: "completed", toolName: "read_file", toolInput: {}, source: "agent" },
              { id: "s2", executionId: "e1", type: "command", label: "", status: "error", toolName: "run_command", toolInput: {}, source: "agent" },
            ] as Execution["steps"],
          }),
        },
      }),
    );
    expect(items()).toEqual([
      ["Read a.txt", "completed"],
      ["run_command", "error"],
    ]);
    expect(document.body.textContent).toContain("No plan reported by the agent — showing live tool steps");
  });

  it("keeps a finished run's steps after its record leaves the store, until the conversation's next run starts", async () => {
    followExecutions();
    activate(conversation("c1", []));
    await renderPanel();
    const store = () => useExecutionStore.getState();
    const run = store().createExecution("c1", "loop-1");
    act(() => {
      store().setPlannedSteps(run.id, [
        { index: 1, description: "Read the notes", status: "completed" },
        { index: 2, description: "Write the summary", status: "running" },
      ]);
      store().createExecution("c9", "loop-elsewhere");
    });
    expect(header()).toBe("Progress1/2");
    act(() => {
      store().completeExecution(run.id);
      store().evictExecution(run.id);
    });
    expect(Object.keys(store().executions)).not.toContain(run.id);
    expect(items()).toEqual([
      ["Read the notes", "completed"],
      ["Write the summary", "completed"],
    ]);
    expect(header()).toBe("Progress2/2");
    // Another conversation's run changes nothing here; this conversation's next run starts empty.
    act(() => void store().createExecution("c9", "loop-elsewhere-2"));
    expect(header()).toBe("Progress2/2");
    act(() => void store().createExecution("c1", "loop-2"));
    expect(items()).toEqual([]);
    expect(document.body.textContent).toContain("Task progress will appear here");
  });
});

describe("progress while runs change", () => {
  it("renders again for its conversation's latest run only", async () => {
    activate(conversation("c1", []));
    const store = () => useExecutionStore.getState();
    const mine = store().createExecution("c1", "loop-mine");
    const other = store().createExecution("c9", "loop-other");
    let commits = 0;
    renderForTest(
      <Profiler id="progress" onRender={() => void commits++}>
        <TaskProgressSection />
      </Profiler>,
    );
    await settle();
    const step = (id: string) => ({ id, executionId: "", type: "tool" as const, label: id, status: "running" as const, toolName: "t", toolInput: {}, source: "agent" as const, detailBlocks: [] });
    const cases: [string, () => void, boolean][] = [
      ["a step of another conversation's run", () => store().addStep(other.id, step("o1")), false],
      ["its end", () => store().setStepResult(other.id, "o1", "ok"), false],
      ["a run of another conversation", () => void store().createExecution("c9", "loop-other-2"), false],
      ["a step of the conversation's run", () => store().addStep(mine.id, step("m1")), true],
      ["its end", () => store().setStepResult(mine.id, "m1", "ok"), true],
    ];
    for (const [what, change, rendersAgain] of cases) {
      const before = commits;
      act(change);
      expect([what, commits > before]).toEqual([what, rendersAgain]);
    }
    expect([...document.querySelectorAll("[data-progress-item]")].map((li) => li.getAttribute("data-status"))).toEqual(["completed"]);
  });
});

describe("operated files", () => {
  it.each([
    ["en-US", "Operated Files", ["Create", "Modify", "Read"], "Activity Log", "Accessed Files", "Tool Usage"],
    ["zh-CN", "操作文件", ["新建", "修改", "读取"], "操作记录", "访问的文件", "工具使用"],
  ] as const)("in %s the files list and the activity log carry their titles and badges", async (locale, files, badges, log, accessed, usage) => {
    setLocaleSetting(locale);
    try {
      for (const name of ["a.ts", "b.md", "c.txt"]) file(`${WS}/${name}`);
      activate(
        conversation("c1", [
          call("read_file", { path: `${WS}/c.txt` }),
          call("write_file", { path: `${WS}/a.ts`, content: "1" }),
          call("create_file", { path: `${WS}/b.md` }),
        ]),
      );
      await renderPanel();
      const list = document.querySelector('[data-slot="operated-files"]')!;
      expect(list.firstElementChild!.textContent).toContain(files);
      expect([...list.querySelectorAll("[data-operated-file]")].map((row) => row.querySelector('[data-slot="file-name"]')!.nextElementSibling!.textContent)).toEqual(badges);
      const activity = document.querySelector('[data-slot="panel-activity"]')!;
      expect(activity.querySelector("button")!.textContent).toBe(`${log}3 ops`);
      click(activity.querySelector("button")!);
      expect(activity.textContent).toContain(accessed);
      expect(activity.textContent).toContain(usage);
    } finally {
      setLocaleSetting("en-US");
    }
  });

  it("lists a path read, written and read again once, as a write; creates first, latest first", async () => {
    for (const name of ["a.ts", "b.md", "c.txt"]) file(`${WS}/${name}`);
    activate(
      conversation("c1", [
        call("read_file", { path: `${WS}/a.ts` }),
        call("write_file", { path: `${WS}/a.ts`, content: "1" }),
        call("read_file", { path: `${WS}/a.ts` }),
        call("read_file", { path: `${WS}/c.txt` }),
        call("create_file", { path: `${WS}/b.md` }),
      ]),
    );
    await renderPanel();
    expect(rows()).toEqual([
      { name: "b.md", operation: "create" },
      { name: "a.ts", operation: "write" },
      { name: "c.txt", operation: "read" },
    ]);
  });

  it("shows seven of eight created files and a button for the rest", async () => {
    const calls = Array.from({ length: 8 }, (_, i) => call("create_file", { path: `${WS}/f${i}.txt` }));
    for (let i = 0; i < 8; i++) file(`${WS}/f${i}.txt`);
    activate(conversation("c1", calls));
    await renderPanel();
    expect(rows()).toHaveLength(7);
    expect(rows()[0]!.name).toBe("f7.txt");
    click(buttonNamed("1 more file..."));
    await settle();
    expect(rows()).toHaveLength(8);
    click(buttonNamed("Collapse"));
    expect(rows()).toHaveLength(7);
  });

  it("dims and strikes through a written file that is gone, and it does not open; a present one opens", async () => {
    file(`${WS}/kept.md`);
    activate(conversation("c1", [call("write_file", { path: `${WS}/gone.md` }), call("write_file", { path: `${WS}/kept.md` })]));
    await renderPanel();
    await settle();
    const row = (name: string) => document.querySelector<HTMLElement>(`[data-operated-file="${WS}/${name}"]`)!;
    expect(row("gone.md").getAttribute("data-missing")).toBe("true");
    expect(row("gone.md").title).toBe(`File no longer accessible: ${WS}/gone.md`);
    expect(row("gone.md").querySelector(".line-through")).not.toBeNull();
    click(row("gone.md"));
    expect(useFilePreviewStore.getState().previewFilePath).toBeNull();
    expect(row("kept.md").getAttribute("data-missing")).toBe("false");
    click(row("kept.md"));
    expect(useFilePreviewStore.getState().previewFilePath).toBe(`${WS}/kept.md`);
  });

  it("says of a file outside the readable folders that it is outside, not gone, and does not open it", async () => {
    const path = "/srv/shared/report.md";
    provideCardServices({ resolveFileSource: async () => ({ status: "outside", basename: "report.md", originalPath: path }) });
    try {
      activate(conversation("c1", [call("write_file", { path })]));
      await renderPanel();
      await settle();
      const row = document.querySelector<HTMLElement>(`[data-operated-file="${path}"]`)!;
      expect(row.title).toBe(`Outside the folders Tarnix may read: ${path}`);
      expect([row.getAttribute("data-outside"), row.getAttribute("data-missing"), row.getAttribute("aria-disabled")]).toEqual(["true", "false", "true"]);
      expect(row.querySelector(".line-through")).toBeNull();
      click(row);
      expect(useFilePreviewStore.getState().previewFilePath).toBeNull();
    } finally {
      resetCardServices();
    }
  });
});

describe("workspace", () => {
  const OTHER = "/Users/alice/Projects/other";
  const card = () => document.querySelector('[data-slot="permission-request-card"]');
  const allowButton = () => [...card()!.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Allow"))!;

  it.each([
    ["allowing", true],
    ["denying", false],
  ])("a recent folder without a grant asks first; %s decides", async (_, allow) => {
    usePermissionStore.setState({ persistedGrants: {}, sessionGrants: {} });
    useWorkspaceStore.setState({ currentPath: WS, recentPaths: [WS, OTHER] });
    activate(conversation("c1", []));
    await renderPanel();
    click(document.querySelector('[data-slot="workspace-folder"]'));
    click([...document.querySelectorAll('[role="menuitem"]')].find((b) => b.getAttribute("title") === OTHER));
    expect(card()).not.toBeNull();
    expect(useWorkspaceStore.getState().currentPath).toBe(WS);
    if (allow) click(allowButton());
    else click(buttonNamed("Close"));
    await settle();
    expect(card()).toBeNull();
    expect(useWorkspaceStore.getState().currentPath).toBe(allow ? OTHER : WS);
    expect(useChatStore.getState().conversations.c1!.workspacePath).toBe(allow ? OTHER : WS);
    const { persistedGrants, sessionGrants } = usePermissionStore.getState();
    const grant = persistedGrants[OTHER] ?? sessionGrants[OTHER];
    expect(grant?.capabilities.slice().sort() ?? null).toEqual(allow ? ["execute", "read", "write"] : null);
  });
});

describe("activity log", () => {
  it("is folded at first and, opened, shows the accessed files and the tool counts", async () => {
    activate(conversation("c1", [call("read_file", { path: `${WS}/a.md` }, "alpha text"), call("read_file", { path: `${WS}/b.md` })]));
    await renderPanel();
    const section = document.querySelector('[data-slot="panel-activity"]')!;
    expect(section.getAttribute("data-open")).toBe("false");
    click(section.querySelector("button"));
    expect(section.querySelector("button")!.textContent).toBe("Activity Log2 ops");
    expect([...section.querySelectorAll("[data-tool-chip]")].map((c) => c.textContent)).toEqual(["Read x2"]);
    click(section.querySelector(`[data-accessed-file="${WS}/a.md"] button`));
    expect(section.querySelector(`[data-accessed-file="${WS}/a.md"] pre`)!.textContent).toBe("alpha text");
  });

  it("lists the used connectors the server store knows, with the connected ones and their tool counts", async () => {
    const { useMcpStore } = await import("../mcp");
    const entry = (status: "connected" | "disconnected", tools: string[]) => ({
      config: { name: "x" },
      status,
      tools: tools.map((name) => ({ name })),
    });
    act(() => useMcpStore.setState({ servers: { github: entry("connected", ["a", "b"]), slack: entry("disconnected", []) } }));
    activate(
      conversation("c1", [
        call("github__list_issues", {}),
        call("slack__post", {}),
        call("gone__tool", {}),
        call("read_file", { path: `${WS}/a.md` }),
      ]),
    );
    await renderPanel();
    const section = document.querySelector('[data-slot="panel-activity"]')!;
    click(section.querySelector("button"));
    const block = section.querySelector('[data-slot="panel-connectors"]')!;
    expect(block.querySelector("button")!.textContent).toBe("Connectors 1/2");
    expect([...block.querySelectorAll("[data-connector]")].map((li) => [li.getAttribute("data-connector"), li.textContent])).toEqual([
      ["github", "github2 tools"],
      ["slack", "slack"],
    ]);
  });
});

describe("instructions", () => {
  const instructions = `${WS}/.tarnix/TARNIX.md`;
  const row = () => document.querySelector<HTMLElement>('[data-slot="instructions-row"]')!;

  it("saves in a folder without .tarnix by creating it and replacing the file atomically as a user file", async () => {
    host().folders.add(WS);
    activate(conversation("c1", []));
    await renderPanel();
    expect(row().textContent).toBe("Instructions · Click to add");
    click(row());
    await settle();
    const area = document.querySelector<HTMLTextAreaElement>('[data-slot="instructions-dialog"] textarea')!;
    expect(area.value).toBe("");
    act(() => {
      const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      setter.call(area, "Use pnpm.");
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    click(buttonNamed("Save"));
    await settle();
    await settle();
    expect(host().readText(instructions)).toBe("Use pnpm.");
    expect(host().folders.has(`${WS}/.tarnix`)).toBe(true);
    const writes = host().calls.filter((c) => c.args.path === instructions && c.cmd !== "plugin:fs|exists");
    expect(writes.map((c) => [c.cmd, c.args.userFile])).toEqual([["atomic_write_text", true]]);
    expect(document.querySelector('[data-slot="instructions-dialog"]')).toBeNull();
    expect(row().textContent).toBe("Instructions · TARNIX.md");
  });

  it("keeps the dialog open with the error when the write fails, and the old text stays", async () => {
    file(instructions, "Old rules.");
    activate(conversation("c1", []));
    await renderPanel();
    click(row());
    await settle();
    expect(document.querySelector<HTMLTextAreaElement>('[data-slot="instructions-dialog"] textarea')!.value).toBe("Old rules.");
    host().fail("atomic_write_text", (p) => p === instructions);
    click(buttonNamed("Save"));
    await settle();
    await settle();
    expect(document.querySelector('[data-slot="instructions-dialog"] [role="alert"]')!.textContent).toMatch(/^Failed to save: /);
    expect(host().readText(instructions)).toBe("Old rules.");
  });
});

describe("project memory", () => {
  const MEMORY = `${APP_DATA}/.tarnix/projects/-Users-alice-Projects-site/memory`;
  const MINUTE = 60_000;
  const row = () => document.querySelector<HTMLElement>('[data-slot="memory-row"]')!;
  const dialog = () => document.querySelector<HTMLElement>('[data-slot="project-memory-dialog"]');
  const confirm = () => document.querySelector<HTMLElement>('[data-slot="confirm-dialog"]');
  const listed = () =>
    [...dialog()!.querySelectorAll("[data-memory]")].map((item) =>
      ["memory-type", "memory-name", "memory-age"].map((slot) => item.querySelector(`[data-slot="${slot}"]`)!.textContent),
    );
  const entry = (filename: string) => dialog()!.querySelector<HTMLElement>(`[data-memory="${filename}"]`)!;
  const content = (filename: string) => entry(filename).querySelector('[data-slot="memory-content"]')?.textContent ?? null;

  function memory(filename: string, name: string, type: string, ageMs: number, body = `Body of ${name}.`) {
    const updated = Date.now() - ageMs;
    file(
      `${MEMORY}/${filename}`,
      `---\nname: ${name}\ndescription: About ${name}\ntype: ${type}\nsource: auto_flush\ncreated: ${updated}\nupdated: ${updated}\naccessCount: 0\nprivate: false\n---\n\n${body}\n`,
    );
  }
  function seed() {
    memory("project_stack.md", "Stack", "project", 3 * 24 * 60 * MINUTE);
    memory("user_tone.md", "Tone", "user", 5 * MINUTE);
    memory("feedback_tests.md", "Tests", "feedback", 2 * 60 * MINUTE);
    memory("reference_docs.md", "Docs", "reference", 45 * 24 * 60 * MINUTE);
  }
  async function openDialog() {
    activate(conversation("c1", []));
    await renderPanel();
    click(row());
    await settle();
  }

  it.each([
    [-5 * MINUTE, "0分钟前"],
    [59 * MINUTE, "59分钟前"],
    [60 * MINUTE, "1小时前"],
    [(24 * 60 - 1) * MINUTE, "23小时前"],
    [24 * 60 * MINUTE, "1天前"],
    [29 * 24 * 60 * MINUTE, "29天前"],
    [30 * 24 * 60 * MINUTE, "1个月前"],
    [400 * 24 * 60 * MINUTE, "13个月前"],
  ])("a memory updated %i ms ago is %s old", (age, text) => {
    expect(memoryAgeText(1_000_000_000_000 - age, 1_000_000_000_000)).toBe(text);
  });

  it.each([
    ["en-US", false, "Project Memory · None"],
    ["en-US", true, "Project Memory"],
    ["zh-CN", false, "项目记忆 · 暂无"],
    ["zh-CN", true, "项目记忆"],
  ] as const)("in %s, with memories %s, the row reads %s", async (locale, present, text) => {
    setLocaleSetting(locale);
    try {
      if (present) seed();
      // The index alone is not a memory.
      file(`${MEMORY}/MEMORY.md`, "# Memory Index\n");
      activate(conversation("c1", []));
      await renderPanel();
      await settle();
      expect(row().textContent).toBe(text);
    } finally {
      setLocaleSetting("en-US");
    }
  });

  it("looks the fact up again when the folder changes", async () => {
    seed();
    activate(conversation("c1", []));
    await renderPanel();
    await settle();
    expect(row().textContent).toBe("Project Memory");
    act(() => useWorkspaceStore.setState({ currentPath: "/Users/alice/Projects/other" }));
    await settle();
    await settle();
    expect(row().textContent).toBe("Project Memory · None");
  });

  it("lists the memories newest first with a spinner meanwhile, their type badges, names and ages", async () => {
    seed();
    activate(conversation("c1", []));
    await renderPanel();
    click(row());
    expect(dialog()!.querySelector('[data-slot="memory-loading"]')).not.toBeNull();
    await settle();
    expect(dialog()!.querySelector('[data-slot="memory-loading"]')).toBeNull();
    expect(dialog()!.querySelector('[role="dialog"]')!.getAttribute("aria-label")).toBe("Project Memory");
    expect(dialog()!.textContent).toContain("Knowledge Tarnix has automatically accumulated from conversations.");
    expect(dialog()!.querySelector('[data-slot="memory-count"]')!.textContent).toBe("4 memories");
    expect(listed()).toEqual([
      ["偏好", "Tone", "5分钟前"],
      ["反馈", "Tests", "2小时前"],
      ["项目", "Stack", "3天前"],
      ["参考", "Docs", "1个月前"],
    ]);
    click(buttonNamed("Close", dialog()!));
    expect(dialog()).toBeNull();
  });

  it("says so when there is no memory, and offers no Clear", async () => {
    await openDialog();
    expect(dialog()!.textContent).toContain("Project Memory · None");
    expect([...dialog()!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Close"]);
  });

  it("opens one row at a time and reads each file's content once", async () => {
    seed();
    await openDialog();
    host().calls.length = 0;
    const reads = (filename: string) =>
      host().calls.filter((c) => c.cmd === "plugin:fs|read_text_file" && c.args.path === `${MEMORY}/${filename}`).length;
    click(entry("user_tone.md").querySelector("button"));
    // The description stands in until the content arrives.
    expect(content("user_tone.md")).toBe("About Tone");
    await settle();
    expect(content("user_tone.md")).toBe("Body of Tone.");
    click(entry("feedback_tests.md").querySelector("button"));
    await settle();
    expect(content("user_tone.md")).toBeNull();
    expect(content("feedback_tests.md")).toBe("Body of Tests.");
    click(entry("user_tone.md").querySelector("button"));
    await settle();
    expect(content("user_tone.md")).toBe("Body of Tone.");
    click(entry("user_tone.md").querySelector("button"));
    expect(content("user_tone.md")).toBeNull();
    expect([reads("user_tone.md"), reads("feedback_tests.md")]).toEqual([1, 1]);
  });

  it("keeps the description when the content cannot be read", async () => {
    seed();
    await openDialog();
    host().fail("plugin:fs|read_text_file", (p) => p === `${MEMORY}/user_tone.md`);
    click(entry("user_tone.md").querySelector("button"));
    await settle();
    expect(content("user_tone.md")).toBe("About Tone");
  });

  it("deletes a memory only after its confirmation, lists again, and the row follows when the dialog closes", async () => {
    memory("user_tone.md", "Tone", "user", MINUTE);
    await openDialog();
    expect(row().textContent).toBe("Project Memory");
    click(entry("user_tone.md").querySelector("button"));
    click(buttonNamed("Delete", entry("user_tone.md")));
    expect(confirm()!.querySelector("h2")!.textContent).toBe("Delete Memory");
    expect(confirm()!.querySelector("p")!.textContent).toBe("Tone");
    // Escape answers the confirmation, not the dialog under it.
    pressKey("Escape");
    expect(confirm()).toBeNull();
    expect(dialog()).not.toBeNull();
    await settle();
    expect(host().files.has(`${MEMORY}/user_tone.md`)).toBe(true);

    click(buttonNamed("Delete", entry("user_tone.md")));
    click(buttonNamed("Delete", confirm()!));
    await settle();
    await settle();
    expect(host().files.has(`${MEMORY}/user_tone.md`)).toBe(false);
    expect(dialog()!.querySelectorAll("[data-memory]")).toHaveLength(0);
    expect(dialog()!.textContent).toContain("Project Memory · None");
    expect(row().textContent).toBe("Project Memory");
    pressKey("Escape");
    expect(dialog()).toBeNull();
    await settle();
    expect(row().textContent).toBe("Project Memory · None");
  });

  it("clears every memory after its confirmation, and the row follows when the dialog closes", async () => {
    seed();
    await openDialog();
    click(buttonNamed("Clear", dialog()!));
    expect(confirm()!.querySelector("h2")!.textContent).toBe("Clear Project Memory");
    expect(confirm()!.querySelector("p")!.textContent).toBe(
      "Are you sure you want to clear all project memory? This cannot be undone.",
    );
    click(buttonNamed("Cancel", confirm()!));
    await settle();
    expect(listed()).toHaveLength(4);

    click(buttonNamed("Clear", dialog()!));
    click(buttonNamed("Clear All", confirm()!));
    await settle();
    await settle();
    expect([...host().files.keys()].filter((p) => p.startsWith(`${MEMORY}/`) && !p.endsWith("/MEMORY.md"))).toEqual([]);
    expect(dialog()!.querySelectorAll("[data-memory]")).toHaveLength(0);
    expect(dialog()!.textContent).toContain("Project Memory · None");
    click(buttonNamed("Close", dialog()!));
    await settle();
    expect(row().textContent).toBe("Project Memory · None");
  });
});

describe("previews", () => {
  async function preview(path: string) {
    activate(conversation("c1", []));
    await renderPanel();
    host().calls.length = 0;
    act(() => useFilePreviewStore.getState().openPreview(path));
    await settle();
    return document.querySelector<HTMLElement>('[data-slot="file-preview"]')!;
  }

  it("runs an HTML file in a frame of its own origin, given the document as text", async () => {
    const html = "<!doctype html><p id=x>hi</p><script>parent.postMessage(1,'*')</script>";
    file(`${WS}/page.html`, html);
    const shown = await preview(`${WS}/page.html`);
    const frame = shown.querySelector("iframe")!;
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.getAttribute("srcdoc")).toBe(html);
    expect(frame.hasAttribute("src")).toBe(false);
    // The source view shows the text, not a frame.
    click(buttonNamed("Source"));
    expect(shown.querySelector("iframe")).toBeNull();
    expect(shown.querySelector('[data-slot="preview-code"]')!.textContent).toContain("<p id=x>hi</p>");
    click(buttonNamed("Open in Browser"));
    expect(opener.openPath).toHaveBeenCalledWith(`${WS}/page.html`);
  });

  it.each([
    ["notes.md", "# Title\n\nSome *text*", "markdown", "Title"],
    ["main.py", "print('hi')\n", "code", "print('hi')"],
    ["run.log", "line one\nline two", "text", "line two"],
  ])("shows %s as %s", async (name, text, kind, visible) => {
    file(`${WS}/${name}`, text);
    const shown = await preview(`${WS}/${name}`);
    await settle();
    expect(shown.getAttribute("data-preview-kind")).toBe(kind);
    expect(shown.textContent).toContain(visible);
  });

  it("shows an image address without any file access, titled as an image preview", async () => {
    const shown = await preview("data:image/png;base64,iVBORw0KGgo=");
    expect(shown.querySelector("img")!.getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
    expect(shown.querySelector('[data-slot="preview-title"]')!.textContent).toBe("Image preview");
    expect(host().calls.filter((c) => c.cmd.startsWith("plugin:fs"))).toEqual([]);
  });

  it("offers a document its name, size and the system's application", async () => {
    file(`${WS}/report.docx`, "x".repeat(2048));
    const shown = await preview(`${WS}/report.docx`);
    expect(shown.querySelector('[data-slot="preview-document"]')!.textContent).toContain("report.docx");
    expect(shown.textContent).toContain("Size: 2.0KB");
    click(buttonNamed("Open with the system's app"));
    expect(opener.openPath).toHaveBeenCalledWith(`${WS}/report.docx`);
  });

  it("refuses a text file too large to hold in the page, with its size, without reading it", async () => {
    host().files.set(`${WS}/huge.log`, new Uint8Array(5 * 1024 * 1024 + 1));
    const shown = await preview(`${WS}/huge.log`);
    expect(shown.querySelector('[data-slot="preview-error"]')!.textContent).toBe("This file is too large to preview (5.0MB)");
    expect(host().calls.filter((c) => c.cmd === "plugin:fs|read_text_file")).toEqual([]);
  });

  it("says which file is missing, and an unknown kind offers the file manager", async () => {
    let shown = await preview(`${WS}/nothing.md`);
    expect(shown.querySelector('[data-slot="preview-error"]')!.textContent).toBe("File not found: nothing.md");
    act(() => useFilePreviewStore.getState().openPreview(`${WS}/blob.bin`));
    await settle();
    shown = document.querySelector<HTMLElement>('[data-slot="file-preview"]')!;
    click(buttonNamed("Show in File Manager"));
    expect(opener.revealItemInDir).toHaveBeenCalledWith(`${WS}/blob.bin`);
  });
});
