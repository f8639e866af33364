import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";
import { provideCardServices, resetCardServices, type ComputerUseStatus, type ImChannelState } from "../cardServices";
import { provideChatServices } from "../store/services";
import type { BackgroundAgentTask } from "../statusBars";
import type { Conversation, Message } from "../store/types";
import { useChatStore } from "../store/chatStore";
import { setLocaleSetting } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { useUsageStatsStore } from "../../usage/usageStatsStore";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { BackgroundAgentsBar } from "./BackgroundAgentsBar";
import { ComputerUseBar } from "./ComputerUseBar";
import { ContextWarningBar } from "./ContextWarningBar";
import { ConversationIdChip } from "./ConversationIdChip";
import { IMInfoBar } from "./IMInfoBar";
import { TaskOriginChip } from "./TaskOriginChip";
import { UsageChip } from "./UsageChip";

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());
const clipboard = vi.hoisted(() => ({ writeClipboardText: vi.fn() }));
vi.mock("../../platform/clipboard", () => clipboard);

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

/** A store outside React with listeners, as the other parts hand theirs in. */
function externalStore<T>(initial: T) {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    set(next: Partial<T>) {
      state = { ...state, ...next };
      act(() => listeners.forEach((l) => l()));
    },
  };
}

const message = (role: "user" | "assistant"): Message => ({ id: Math.random().toString(), role, content: "", timestamp: 0 });
const conversation = (over: Partial<Conversation> = {}) =>
  ({ id: "conv-1234567890", title: "", createdAt: new Date(2026, 0, 1, 9, 5).getTime(), messages: [], ...over }) as Conversation;

beforeAll(() => setLocaleSetting("en-US"));
beforeEach(() => resetCardServices());
afterEach(() => {
  cleanupRendered();
  vi.unstubAllGlobals();
});

describe("ContextWarningBar", () => {
  it("warns at level 1 and starts a new chat in the current folder", () => {
    const create = vi.fn(() => "new");
    useChatStore.setState({ createConversation: create });
    useWorkspaceStore.setState({ currentPath: "/work/project" });
    const { container } = renderForTest(<ContextWarningBar conversation={conversation({ contextWarningLevel: 1 })} />);
    expect(container.textContent).toContain("Context usage is high.");
    click(buttonNamed("New Chat", container));
    expect(create).toHaveBeenCalledWith("/work/project");
  });

  it.each([2, 3])("is critical without a button at level %d", (level) => {
    const { container } = renderForTest(<ContextWarningBar conversation={conversation({ contextWarningLevel: level })} />);
    expect(container.textContent).toBe("Context nearly full, auto-compressing...");
    expect(container.querySelector("button")).toBeNull();
  });

  it("stays hidden at level 0", () => {
    expect(renderForTest(<ContextWarningBar conversation={conversation({ contextWarningLevel: 0 })} />).container.innerHTML).toBe("");
  });
});

describe("BackgroundAgentsBar", () => {
  const task = (over: Partial<BackgroundAgentTask>): BackgroundAgentTask => ({
    taskId: "t1",
    agentName: "researcher",
    status: "running",
    startTime: Date.now(),
    conversationId: "conv-1234567890",
    subagentId: "s1",
    ...over,
  });

  function registry(tasks: BackgroundAgentTask[]) {
    let version = 0;
    const listeners = new Set<() => void>();
    const remove = vi.fn();
    provideCardServices({
      subscribeBackgroundAgents: (l) => (listeners.add(l), () => void listeners.delete(l)),
      getBackgroundAgentsVersion: () => version,
      listBackgroundAgents: () => tasks,
      removeBackgroundAgent: remove,
    });
    return {
      remove,
      change(next: BackgroundAgentTask[]) {
        tasks = next;
        version += 1;
        act(() => listeners.forEach((l) => l()));
      },
    };
  }

  it("shows a finished agent's run time and no stop button", () => {
    registry([task({ status: "completed", startTime: 1_000, endTime: 8_600 })]);
    const { container } = renderForTest(<BackgroundAgentsBar conversation={conversation()} />);
    expect(container.querySelector("[data-agent-detail]")!.textContent).toBe("7s");
    expect(container.querySelector("button")).toBeNull();
  });

  it("stops a running agent and removes its task", () => {
    const abort = vi.fn(() => true);
    provideChatServices({ abortSubagent: abort });
    const { remove } = registry([task({ currentActivity: "web_search", toolCallCount: 2 })]);
    const { container } = renderForTest(<BackgroundAgentsBar conversation={conversation()} />);
    expect(container.textContent).toContain("researcherweb_search (2)");
    click(buttonNamed("Stop", container));
    expect(abort).toHaveBeenCalledWith("s1");
    expect(remove).toHaveBeenCalledWith("t1");
  });

  it("shows only the conversation's agents and follows the registry", () => {
    const reg = registry([task({ conversationId: "other" })]);
    const { container } = renderForTest(<BackgroundAgentsBar conversation={conversation()} />);
    expect(container.innerHTML).toBe("");
    reg.change([task({ taskId: "t2", agentName: "writer" })]);
    expect(container.querySelectorAll("[data-background-agent]")).toHaveLength(1);
    expect(container.textContent).toContain("writer");
  });
});

describe("IMInfoBar", () => {
  const im = (state: Partial<ImChannelState> = {}) => {
    const store = externalStore<ImChannelState>({ sessions: {}, channels: {}, removeSession: vi.fn(), ...state });
    provideCardServices({ useIMChannelStore: store, getImPlatformDisplayName: () => "Feishu", getImPlatformShortLabel: () => "飞" });
    return store;
  };
  const imConversation = conversation({ imPlatform: "feishu", imChannelId: "ch1", messages: [message("user"), message("assistant"), message("user")] });

  it("counts user messages without a session and offers no end-session button", () => {
    im({ channels: { ch1: { capability: "read_tools" } } });
    const { container } = renderForTest(<IMInfoBar conversation={imConversation} />);
    expect(container.textContent).toContain("飞Feishu·Feishu2 rounds");
    click(buttonNamed("Capability", container));
    const popover = container.querySelector("[data-im-popover]")!;
    expect(popover.textContent).toContain("Read Only (can view files)");
    expect(popover.textContent).toContain("09:05");
    expect(() => buttonNamed("End Session", container)).toThrow();
  });

  it("ends the session only when the user confirms", () => {
    const removeSession = vi.fn();
    im({ sessions: { k1: { key: "k1", conversationId: imConversation.id, messageCount: 7, chatName: "Team", capability: "full" } }, removeSession });
    const confirm = vi.fn().mockReturnValueOnce(false).mockReturnValueOnce(true);
    vi.stubGlobal("confirm", confirm);
    const { container } = renderForTest(<IMInfoBar conversation={{ ...imConversation, title: "Weekly sync" }} />);
    expect(container.textContent).toContain("Weekly sync·Feishu7 rounds");
    click(buttonNamed("Capability", container));
    expect(container.querySelector("[data-im-popover]")!.textContent).toContain("群组Team");
    expect(container.querySelector("[data-im-popover]")!.textContent).toContain("Full Control (whitelist required)");
    click(buttonNamed("End Session", container));
    expect(removeSession).not.toHaveBeenCalled();
    click(buttonNamed("End Session", container));
    expect(confirm).toHaveBeenCalledWith("End this IM session?");
    expect(removeSession).toHaveBeenCalledWith("k1");
    expect(container.querySelector("[data-im-popover]")).toBeNull();
  });

  it("closes its popover on a press outside it", () => {
    im();
    const { container } = renderForTest(<IMInfoBar conversation={imConversation} />);
    click(buttonNamed("Capability", container));
    act(() => void document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(container.querySelector("[data-im-popover]")).toBeNull();
  });
});

describe("TaskOriginChip", () => {
  beforeEach(() => useSettingsStore.setState({ viewMode: "chat" }));

  it("is hidden for a scheduled task that no longer exists", () => {
    provideCardServices({ useScheduleStore: externalStore({ tasks: {}, setSelectedTaskId: vi.fn() }) });
    expect(renderForTest(<TaskOriginChip conversation={conversation({ scheduledTaskId: "gone" })} />).container.innerHTML).toBe("");
  });

  it.each([
    ["scheduledTaskId", "Scheduled Task", "schedule"],
    ["triggerId", "Trigger", "trigger"],
  ] as const)("names the origin of %s and opens it in the automation page", (field, kind, tab) => {
    const setSelectedTaskId = vi.fn();
    const setSelectedTriggerId = vi.fn();
    provideCardServices({
      useScheduleStore: externalStore({ tasks: { x: { name: "Morning news" } }, setSelectedTaskId }),
      useTriggerStore: externalStore({ triggers: { x: { name: "Morning news" } }, setSelectedTriggerId }),
    });
    const { container } = renderForTest(<TaskOriginChip conversation={conversation({ [field]: "x" })} />);
    expect(container.textContent).toBe(`Morning news·${kind}`);
    click(container.querySelector("button"));
    expect((field === "triggerId" ? setSelectedTriggerId : setSelectedTaskId)).toHaveBeenCalledWith("x");
    expect(useSettingsStore.getState()).toMatchObject({ viewMode: "automation", activeAutomationTab: tab });
  });
});

describe("ComputerUseBar", () => {
  it("shows the steps of an active session and stops the run", () => {
    let status: ComputerUseStatus = { status: "idle", stepCount: 0 };
    const listeners = new Set<() => void>();
    provideCardServices({ subscribeCUStatus: (l) => (listeners.add(l), () => void listeners.delete(l)), getCUStatusSnapshot: () => status });
    const onStop = vi.fn();
    const { container } = renderForTest(<ComputerUseBar onStop={onStop} />);
    expect(container.innerHTML).toBe("");
    status = { status: "active", stepCount: 3 };
    act(() => listeners.forEach((l) => l()));
    expect(container.textContent).toContain("正在操控电脑 · 第 3 步");
    click(buttonNamed("停止", container));
    expect(onStop).toHaveBeenCalledTimes(1);
  });
});

describe("UsageChip", () => {
  it("shows the conversation's totals and hides without them", () => {
    useUsageStatsStore.setState({
      conversationTotals: { c1: { inputTokens: 1_234_000, outputTokens: 567, cacheReadTokens: 0, cacheCreationTokens: 0, requests: 4 } },
    });
    const chip = renderForTest(<UsageChip conversationId="c1" />).container.querySelector("[data-usage-chip]")!;
    expect(chip.textContent).toBe("1.2M tokens · 4 requests");
    expect(chip.getAttribute("title")).toBe("Input: 1.2M · Output: 567 · 4 requests");
    expect(renderForTest(<UsageChip conversationId="c2" />).container.innerHTML).toBe("");
  });
});

describe("ConversationIdChip", () => {
  it("shows the first 8 characters and copies the whole id", async () => {
    clipboard.writeClipboardText.mockReset().mockResolvedValue(undefined);
    const { container } = renderForTest(<ConversationIdChip conversationId="abcdef1234567890" />);
    const chip = container.querySelector("button")!;
    expect(chip.textContent).toBe("#abcdef12");
    expect(chip.getAttribute("aria-label")).toBe("Click to copy conversation ID (attach when reporting bugs)");
    click(chip);
    await settle();
    expect(clipboard.writeClipboardText).toHaveBeenCalledWith("abcdef1234567890");
    expect(chip.textContent).toBe("Conversation ID copied");
  });

  it("ignores a clipboard failure", async () => {
    clipboard.writeClipboardText.mockReset().mockRejectedValue(new Error("denied"));
    const { container } = renderForTest(<ConversationIdChip conversationId="abcdef1234567890" />);
    click(container.querySelector("button"));
    await settle();
    expect(container.textContent).toBe("#abcdef12");
  });
});
