import { afterEach, beforeAll, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";
import { provideCardServices, resetCardServices, type SkillDraftsState } from "../cardServices";
import type { FeedbackMemory, ToolNoticeCard } from "../resultCards";
import { useChatStore } from "../store/chatStore";
import { setLocaleSetting } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { useToastStore } from "../../toasts/toastStore";
import { SkillNoticeCard, type SkillNoticeCardProps } from "./SkillNoticeCard";
import { SkillPatchGroup } from "./SkillPatchGroup";

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

const proposal: ToolNoticeCard = {
  type: "skill-proposal",
  id: "weekly-report",
  skillProposal: { skillName: "weekly-report", description: "周报生成", triggerReason: "done three times", fullContent: "# Weekly", workspacePath: "/ws" },
};

let drafts: SkillDraftsState;
let listeners: Set<() => void>;
let writeMemory: Mock<(memory: FeedbackMemory) => Promise<unknown>>;
let decide: Mock<(id: string, messageId: string, toolCallId: string, action: unknown) => void>;

function provideDrafts(state: Partial<SkillDraftsState>) {
  drafts = { ...drafts, ...state };
  for (const listener of listeners) listener();
}

beforeAll(() => setLocaleSetting("en-US"));
beforeEach(() => {
  listeners = new Set();
  drafts = {
    drafts: [{ skillName: "weekly-report" }],
    isLoading: false,
    lastRefreshedAt: 1,
    acceptDraft: vi.fn(async () => ({ ok: true })),
    rejectDraft: vi.fn(async () => ({ ok: true })),
  };
  writeMemory = vi.fn(async () => undefined);
  resetCardServices();
  provideCardServices({
    useSkillDraftsStore: {
      getState: () => drafts,
      subscribe: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    },
    writeMemory,
  });
  decide = vi.fn();
  useChatStore.setState({ setToolCallNoticeCardAction: decide });
  useSettingsStore.getState().setDraftsOnboardingShown(true);
  useSettingsStore.setState({ viewMode: "chat" });
  useToastStore.setState({ toasts: [] });
});
afterEach(cleanupRendered);

const render = (props: Partial<SkillNoticeCardProps> = {}) =>
  renderForTest(<SkillNoticeCard conversationId="c1" messageId="m1" toolCallId="t1" card={proposal} {...props} />).container;
const toastTitles = () => useToastStore.getState().toasts.map((t) => `${t.title}: ${t.message ?? ""}`);

describe("a skill proposal", () => {
  it("accepts the draft of the card's workspace and stores the decision", async () => {
    const container = render();
    expect(container.textContent).toContain("💡 Tarnix proposes saving a skill");
    expect(container.textContent).toContain("Reason：done three times");
    click(buttonNamed("Accept", container));
    await settle();
    expect(drafts.acceptDraft).toHaveBeenCalledWith("weekly-report", "/ws");
    expect(decide).toHaveBeenCalledWith("c1", "m1", "t1", "accepted");
  });

  it("reports a failed accept and stays undecided", async () => {
    drafts.acceptDraft = vi.fn(async () => ({ ok: false, error: "no active workspace" }));
    const container = render();
    click(buttonNamed("Accept", container));
    await settle();
    expect(toastTitles()).toEqual(["Accept failed: no active workspace"]);
    expect(decide).not.toHaveBeenCalled();
    expect(buttonNamed("Accept", container).disabled).toBe(false);
  });

  it("rejects the draft without options", async () => {
    const container = render();
    click(buttonNamed("Reject", container));
    await settle();
    expect(drafts.rejectDraft).toHaveBeenCalledWith("weekly-report", undefined, "/ws");
    expect(decide).toHaveBeenCalledWith("c1", "m1", "t1", "rejected");
  });

  it.each([
    ["succeeds", async (): Promise<unknown> => undefined],
    ["fails", async (): Promise<unknown> => Promise.reject(new Error("disk full"))],
  ])("rejects the whole kind with one feedback memory, and decides so when the memory write %s", async (_, write) => {
    writeMemory.mockImplementation(write);
    const container = render();
    click(buttonNamed("Don't propose this kind", container));
    await settle();
    expect(drafts.rejectDraft).toHaveBeenCalledWith("weekly-report", { category: true, workspaceOverride: "/ws" }, "/ws");
    expect(writeMemory).toHaveBeenCalledTimes(1);
    expect(writeMemory.mock.calls[0]![0]).toMatchObject({ type: "feedback", source: "agent_explicit", workspacePath: "/ws", name: '不要主动为类似 "weekly-report" 的任务建议 skill' });
    expect(decide).toHaveBeenCalledWith("c1", "m1", "t1", "rejected-category");
  });

  it("writes no memory when rejecting the kind fails", async () => {
    drafts.rejectDraft = vi.fn(async () => ({ ok: false, error: "moved" }));
    const container = render();
    click(buttonNamed("Don't propose this kind", container));
    await settle();
    expect(toastTitles()).toEqual(["Reject failed: moved"]);
    expect(writeMemory).not.toHaveBeenCalled();
    expect(decide).not.toHaveBeenCalled();
  });

  it("defers without touching the draft", () => {
    const container = render();
    click(buttonNamed("Decide later", container));
    expect(decide).toHaveBeenCalledWith("c1", "m1", "t1", "deferred");
    expect(drafts.acceptDraft).not.toHaveBeenCalled();
    expect(drafts.rejectDraft).not.toHaveBeenCalled();
  });

  it("shows the gate instead of the buttons before the drafts introduction", () => {
    useSettingsStore.getState().setDraftsOnboardingShown(false);
    const container = render();
    expect(() => buttonNamed("Accept", container)).toThrow();
    click(buttonNamed("Open Toolbox to finish setup", container));
    expect(useSettingsStore.getState()).toMatchObject({ viewMode: "toolbox", activeToolboxTab: "skills" });
  });

  it("says when its draft is gone, once the drafts have loaded", () => {
    const container = render();
    act(() => provideDrafts({ drafts: [] }));
    expect(container.textContent).toContain("Draft no longer exists");
    act(() => provideDrafts({ isLoading: true }));
    expect(container.textContent).not.toContain("Draft no longer exists");
  });

  it("knows nothing about a missing draft before the first load", () => {
    drafts = { ...drafts, drafts: [], lastRefreshedAt: null };
    expect(render().textContent).not.toContain("Draft no longer exists");
  });

  it.each([
    ["rejected", "weekly-report — Rejected (in trash for 7 days)"],
    ["rejected-category", "weekly-report — Rejected · this kind will not be proposed"],
    ["deferred", "weekly-report — Decide later · still available in drafts panel"],
  ] as const)("shows the decision %s", (action, text) => {
    expect(render({ settledAction: action }).textContent).toBe(text);
  });

  it("leads from an accepted card to the skill in the toolbox", () => {
    const container = render({ settledAction: "accepted" });
    expect(container.textContent).toContain("✓ Accepted");
    click(container.querySelector("button"));
    expect(useSettingsStore.getState()).toMatchObject({ viewMode: "toolbox", activeToolboxTab: "skills", toolboxSearchQuery: "weekly-report" });
  });
});

describe("skill change cards", () => {
  it.each([
    [{ type: "skill-patched", id: "s", skillPatched: { skillName: "s", summary: "fixed step 2" } }, "Tarnix patched skill s — fixed step 2"],
    [{ type: "skill-patched", id: "s", skillPatched: { skillName: "s" } }, "Tarnix patched skill s"],
    [{ type: "skill-deleted", id: "s", skillDeleted: { skillName: "s", rescuable: true } }, "Tarnix deleted skill s — Recoverable for 7 days"],
    [{ type: "skill-deleted", id: "s", skillDeleted: { skillName: "s", rescuable: false } }, "Tarnix deleted skill s — Permanently removed"],
  ] as const)("%j", (card, text) => {
    expect(render({ card: card as ToolNoticeCard }).textContent).toBe(text);
  });
});

describe("SkillPatchGroup", () => {
  it("counts the calls and lists the message of each readable result", () => {
    const calls = [{ id: "1", result: '{"message":"Renamed step 2"}' }, { id: "2", result: "not json" }, { id: "3" }, { id: "4", result: '{"message":"Added an example"}' }];
    const { container } = renderForTest(<SkillPatchGroup skillName="weekly-report" calls={calls} />);
    expect(container.querySelector("button")!.textContent).toBe("Tarnix modified skillweekly-report（4 处）");
    click(container.querySelector("button"));
    expect([...container.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Renamed step 2", "Added an example"]);
  });
});
