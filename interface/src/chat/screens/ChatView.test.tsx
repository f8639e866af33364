import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Conversation, Message, ToolCall } from "../store/types";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";
// The parts the controls lead to (previews, the settings pages) are in the build.
vi.mock("./unbuiltParts", () => ({ canPreviewFiles: () => true, hasSettingsPages: () => true, canPromoteProjects: () => true }));

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());

// The neighbours of the view are stand-ins that show what they were given.
const composer = vi.hoisted(() => ({ props: [] as Array<Record<string, unknown>> }));
vi.mock("./Composer", () => ({
  Composer: (props: Record<string, unknown>) => {
    composer.props.push(props);
    return <div data-stub="composer" data-variant={String(props.variant)} data-placeholder={String(props.scenarioPlaceholder ?? "")} />;
  },
}));
// Each render of a timeline notes the ids of the steps it shows.
const timelines = vi.hoisted(() => ({ rendered: [] as string[] }));
vi.mock("./ExecutionTimeline", () => ({
  ExecutionTimeline: (p: { steps: Array<{ id: string }>; executionSteps: Array<{ id: string }>; isActive: boolean; onRetry?: () => void }) => (
    timelines.rendered.push((p.executionSteps.length > 0 ? p.executionSteps : p.steps).map((step) => step.id).join(",")),
    <div
      data-stub="timeline"
      data-steps={(p.executionSteps.length > 0 ? p.executionSteps : p.steps).length}
      data-active={String(p.isActive)}
      data-retry={String(p.onRetry !== undefined)}
    />
  ),
}));
vi.mock("./FileDeliverableCard", () => ({ FileDeliverableCard: ({ filePath }: { filePath: string }) => <div data-stub="file" data-path={filePath} /> }));
vi.mock("./ImageDeliverableCard", () => ({ ImageDeliverableCard: ({ filePath }: { filePath: string }) => <div data-stub="image" data-path={filePath} /> }));
vi.mock("./SourcesList", () => ({ SourcesList: () => <div data-stub="sources" /> }));
vi.mock("./SkillNoticeCard", () => ({ SkillNoticeCard: () => <div data-stub="notice" /> }));
vi.mock("./SkillPatchGroup", () => ({ SkillPatchGroup: () => <div data-stub="patches" /> }));
vi.mock("./ApprovalCards", () => ({ ApprovalCards: () => null }));
for (const bar of ["IMInfoBar", "TaskOriginChip", "ComputerUseBar", "ContextWarningBar", "BackgroundAgentsBar", "UsageChip", "ConversationIdChip"]) {
  vi.doMock(`./${bar}`, () => ({ [bar]: () => null }));
}

const { ChatView } = await import("./ChatView");
const { TooltipProvider } = await import("../../components/ui/Tooltip");
const { useChatStore } = await import("../store/chatStore");
const { useSettingsStore } = await import("../../settings/settingsStore");
const { useFilePreviewStore } = await import("../store/filePreviewStore");
const { setLocaleSetting } = await import("../../i18n");
// The rich Markdown renderer loads on first use; these tests read what it renders.
await (await import("./MarkdownView")).loadMarkdownView();

let seq = 0;
const message = (role: Message["role"], extra: Partial<Message> = {}): Message => ({
  id: `m${++seq}`,
  role,
  content: `text ${seq}`,
  timestamp: Date.now(),
  ...extra,
});
const toolCall = (name: string, input: Record<string, unknown>, result?: string): ToolCall => ({
  id: `c${++seq}`,
  name,
  input,
  isExecuting: false,
  startTime: 0,
  ...(result !== undefined ? { result } : {}),
});

function conversation(id: string, messages: Message[], extra: Partial<Conversation> = {}): Conversation {
  return {
    id,
    title: id,
    createdAt: 0,
    updatedAt: 0,
    messageCount: messages.length,
    workspacePath: null,
    messages,
    status: "idle",
    ...extra,
  };
}

function show(...conversations: Conversation[]) {
  act(() =>
    useChatStore.setState({
      conversations: Object.fromEntries(conversations.map((c) => [c.id, c])),
      activeConversationId: conversations[0]?.id ?? null,
    }),
  );
}

function update(id: string, change: (c: Conversation) => Conversation) {
  act(() =>
    useChatStore.setState((s) => {
      const current = s.conversations[id];
      return current ? { conversations: { ...s.conversations, [id]: change(current) } } : {};
    }),
  );
}

const render = () => renderForTest(<TooltipProvider><ChatView /></TooltipProvider>).container;
const view = (container: HTMLElement) => container.querySelector("[data-chat-view]")?.getAttribute("data-chat-view");

beforeEach(() => {
  setLocaleSetting("en-US");
  composer.props = [];
  useFilePreviewStore.getState().closePreview();
  act(() => useChatStore.setState({ conversations: {}, activeConversationId: null, agentStatus: "idle" }));
});
afterEach(() => {
  cleanupRendered();
  setLocaleSetting("system");
});

describe("layouts", () => {
  it("shows a placeholder while the active conversation loads, the welcome page without messages, else the conversation", () => {
    act(() => useChatStore.setState({ activeConversationId: "c1", conversations: {} }));
    const container = render();
    expect(view(container)).toBe("loading");

    show(conversation("c1", []));
    expect(view(container)).toBe("welcome");
    expect(container.querySelector('img[alt="Tarnix"]')).not.toBeNull();
    expect(container.querySelector("[data-stub=composer]")?.getAttribute("data-variant")).toBe("welcome");

    update("c1", (c) => ({ ...c, messages: [message("user")] }));
    expect(view(container)).toBe("conversation");
    expect(container.querySelector("[data-stub=composer]")?.getAttribute("data-variant")).toBe("chat");
    expect(container.textContent).toContain("Tarnix may make mistakes.");
  });

  it("shows the thinking line while a run has only the user's message", () => {
    show(conversation("c1", [message("user", { loopId: "L" })], { status: "running" }));
    const container = render();
    expect(container.querySelector("[data-chat-thinking]")?.textContent).toContain("Tarnix is thinking...");

    update("c1", (c) => ({ ...c, messages: [...c.messages, message("assistant", { loopId: "L", content: "", isStreaming: true })] }));
    expect(container.querySelector("[data-chat-thinking]")).toBeNull();
    expect(container.querySelector("[data-turn-thinking]")?.textContent).toContain("Thinking");
  });

  it("never shows injected messages", () => {
    show(conversation("c1", [message("user", { content: "visible" }), message("user", { content: "injected", isSystem: true })]));
    const container = render();
    expect(container.textContent).toContain("visible");
    expect(container.textContent).not.toContain("injected");
  });
});

describe("welcome page", () => {
  const provider = (id: string, apiKey: string) =>
    ({ id, apiKey, name: id, source: "builtin", enabled: true, apiFormat: "anthropic", baseUrl: "", models: [], status: "unknown" }) as never;

  it("asks for a key until a provider has one, and its button opens the settings on the services tab", () => {
    act(() => useSettingsStore.setState({ providers: [provider("anthropic", "  ")] }));
    const container = render();
    expect(container.querySelector("[data-setup-card]")).not.toBeNull();
    const open = vi.spyOn(useSettingsStore.getState(), "openSystemSettings").mockImplementation(() => {});
    act(() => useSettingsStore.setState({ openSystemSettings: open }));
    click(buttonNamed("Go to Settings", container));
    expect(open).toHaveBeenCalledWith("ai-services");

    act(() => useSettingsStore.setState({ providers: [provider("anthropic", ""), provider("ollama", "")] }));
    expect(container.querySelector("[data-setup-card]")).toBeNull();
  });

  it("fills the composer with a prompt's full text and hides the ideas while the composer holds text", () => {
    const container = render();
    const prompts = () => [...container.querySelectorAll("[data-scenario-prompts] .grid button")].map((b) => b.textContent);
    expect(prompts()[0]).toBe('"Organize desktop files into folders by type"');

    click(buttonNamed("Data Processing", container));
    expect(container.querySelector("[data-stub=composer]")?.getAttribute("data-placeholder")).toBe("Describe the data you want to process…");
    expect(prompts()[0]).toBe('"Merge multiple CSVs into one Excel"');
    click(container.querySelector("[data-scenario-prompts] .grid button"));
    expect(useChatStore.getState().pendingInput).toMatch(/^Generate 3 sample CSV files/);

    click(buttonNamed("Data Processing", container));
    expect(container.querySelector("[data-stub=composer]")?.getAttribute("data-placeholder")).toBe("");

    const onInputChange = composer.props.at(-1)?.onInputChange as (nonEmpty: boolean) => void;
    act(() => onInputChange(true));
    expect(container.querySelector("[data-scenario-prompts]")).toBeNull();
  });
});

describe("turns", () => {
  it("shows an answer's text, then the steps of its two calls, then the next text", () => {
    show(
      conversation("c1", [
        message("user", { loopId: "L" }),
        message("assistant", {
          loopId: "L",
          content: "First I look.",
          toolCalls: [toolCall("read_file", { path: "/a.txt" }, "ok"), toolCall("run_command", { command: "ls" }, "ok")],
        }),
        message("assistant", { loopId: "L", content: "Here it is." }),
      ]),
    );
    const container = render();
    const order = [...container.querySelectorAll("[data-segment=text], [data-stub=timeline]")].map((el) =>
      el.getAttribute("data-stub") ? `steps ${el.getAttribute("data-steps")}` : el.textContent,
    );
    expect(order).toEqual(["First I look.", "steps 2", "Here it is."]);
  });

  it("renders again only the turn whose message changed", () => {
    const firstCall = toolCall("read_file", { path: "/a.txt" }, "ok");
    const secondCall = toolCall("run_command", { command: "ls" });
    const answer = message("assistant", { loopId: "B", content: "", toolCalls: [{ ...secondCall, isExecuting: true }] });
    show(
      conversation("c1", [
        message("user", { loopId: "A" }),
        message("assistant", { loopId: "A", content: "Read it.", toolCalls: [firstCall] }),
        message("user", { loopId: "B" }),
        answer,
      ]),
    );
    render();
    expect(timelines.rendered).toContain(firstCall.id);
    timelines.rendered = [];
    update("c1", (c) => ({
      ...c,
      messages: c.messages.map((m) => (m.id === answer.id ? { ...m, toolCalls: [{ ...secondCall, result: "a.txt" }] } : m)),
    }));
    expect(timelines.rendered).toEqual([secondCall.id]);
  });

  it("shows a user message's attachment as a chip and the rest as text", () => {
    show(conversation("c1", [message("user", { content: "[Attachment: `/tmp/a.pdf`]\nSummarise" })]));
    const container = render();
    const bubble = container.querySelector("[data-role=user]")!;
    expect([...bubble.querySelectorAll("button[title]")].map((b) => [b.getAttribute("title"), b.textContent])).toContainEqual([
      "/tmp/a.pdf",
      "a.pdf",
    ]);
    expect(bubble.querySelector("[data-markdown=user]")?.textContent).toBe("Summarise");
  });

  it("offers a retry on the last steps of a failed run once it is over", () => {
    show(
      conversation("c1", [
        message("user", { loopId: "L" }),
        message("assistant", { loopId: "L", content: "Trying.", toolCalls: [toolCall("run_command", { command: "x" }, "Error: not found")] }),
      ]),
    );
    const container = render();
    expect(container.querySelector("[data-stub=timeline]")?.getAttribute("data-retry")).toBe("true");
    update("c1", (c) => ({ ...c, status: "running" }));
    expect(container.querySelector("[data-stub=timeline]")?.getAttribute("data-retry")).toBe("false");
  });

  describe("when the last run finishes", () => {
    const run = (paths: string[], status: Conversation["status"]) =>
      conversation(
        "c1",
        [
          message("user", { loopId: "L" }),
          message("assistant", {
            loopId: "L",
            content: "Made them.",
            isStreaming: status === "running",
            toolCalls: paths.map((path) => toolCall("write_file", { path, content: "x" }, `Wrote ${path}`)),
          }),
        ],
        { status },
      );

    const cases: Array<[string[], string]> = [
      [["/x/chart.png", "/x/report.docx"], "/x/report.docx"],
      [["/x/a.png", "/x/b.png"], "/x/b.png"],
    ];
    it.each(cases)("with %j the preview opens %s", async (paths, expected) => {
      show(run(paths, "running"));
      const container = render();
      expect(container.querySelector("[data-deliverables]")).toBeNull();
      show(run(paths, "completed"));
      await act(async () => {
        await Promise.resolve();
      });
      expect(useFilePreviewStore.getState().previewFilePath).toBe(expected);
      expect([...container.querySelectorAll("[data-deliverables] [data-path]")].map((el) => el.getAttribute("data-path"))).toEqual([
        ...paths.filter((p) => p.endsWith(".png")),
        ...paths.filter((p) => !p.endsWith(".png")),
      ]);
    });

    it("opens nothing for a run that was already finished when shown", async () => {
      show(run(["/x/report.docx"], "completed"));
      render();
      await act(async () => {
        await Promise.resolve();
      });
      expect(useFilePreviewStore.getState().previewFilePath).toBeNull();
    });
  });
});

describe("message actions", () => {
  it("deletes a whole run from its user message and only the answers from an answer", () => {
    const firstRun = [message("user", { loopId: "A", content: "q1" }), message("assistant", { loopId: "A", content: "a1" })];
    const secondRun = [message("user", { loopId: "B", content: "q2" }), message("assistant", { loopId: "B", content: "a2" })];
    show(conversation("c1", [...firstRun, ...secondRun]));
    const container = render();
    const actionsOf = (id: string) => container.querySelector(`[data-message-id="${id}"] [data-message-actions]`)!;

    click(buttonNamed("Delete", actionsOf(secondRun[1]!.id)));
    expect(useChatStore.getState().conversations.c1?.messages.map((m) => m.content)).toEqual(["q1", "a1", "q2"]);

    click(buttonNamed("Delete", actionsOf(firstRun[0]!.id)));
    expect(useChatStore.getState().conversations.c1?.messages.map((m) => m.content)).toEqual(["q2"]);
  });

  it("hides the actions while the conversation runs", () => {
    show(conversation("c1", [message("user")], { status: "running" }));
    expect(render().querySelector("[data-message-actions]")).toBeNull();
  });
});

describe("scrolling", () => {
  it("jumps to the end of a conversation that is switched to, even after scrolling up in the previous one", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      show(conversation("c1", [message("user")]), conversation("c2", [message("user")]));
      const container = render();
      const list = container.querySelector<HTMLElement>("[data-message-list]")!;
      let top = 0;
      Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => 3000 });
      Object.defineProperty(list, "clientHeight", { configurable: true, get: () => 500 });
      Object.defineProperty(list, "scrollTop", { configurable: true, get: () => top, set: (v: number) => (top = v) });

      vi.setSystemTime(Date.now() + 5000);
      act(() => {
        top = 200;
        for (let i = 0; i < 3; i++) list.dispatchEvent(new Event("scroll"));
      });
      expect(container.querySelector('button[aria-label="Scroll to bottom"]')).not.toBeNull();

      act(() => useChatStore.setState({ activeConversationId: "c2" }));
      expect(top).toBe(3000);
      expect(container.querySelector('button[aria-label="Scroll to bottom"]')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
