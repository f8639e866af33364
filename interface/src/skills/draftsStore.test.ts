// The drafts store over the in-memory host: listing for the current
// workspace, accepting and rejecting with the proposal cards they mark, and
// the cleaning on a workspace change and every hour.

import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import type { SkillsTestHost } from "./draftsTestHost";

const bridge = vi.hoisted(() => ({ host: null as SkillsTestHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createSkillsTestHost } = await import("./draftsTestHost");
  bridge.host = createSkillsTestHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { useChatStore, type Conversation, type ToolCall } from "../chat/store/chatStore";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { useDiscoveryStore } from "./discoveryStore";
import { writeSkillDraft } from "./drafts";
import { createSkillsTestHost, HOME } from "./draftsTestHost";
import {
  DRAFTS_SWEEP_INTERVAL_MS,
  startDraftsSweeper,
  startDraftsWorkspaceWatch,
  stopDraftsSweeper,
  useSkillDraftsStore,
} from "./draftsStore";
import { skillLoader } from "./skillLoader";
import type { SkillSummary } from "./types";

const WS = "/Users/alice/site";
const OTHER = "/Users/alice/other";
const skillsOf = (slug: string) => `${HOME}/.tarnix/projects/${slug}/skills`;
const SKILLS = skillsOf("-Users-alice-site");
const DRAFTS = `${SKILLS}/drafts`;
const TRASH = `${DRAFTS}/.trash`;
const DAY = 86_400_000;
const T0 = Date.UTC(2025, 0, 10, 12);

const host = () => bridge.host!;
const store = () => useSkillDraftsStore.getState();
const names = () => store().drafts.map((d) => d.skillName);
const skillMd = (name: string) => `---\nname: ${name}\ndescription: d\n---\n\nbody\n`;
const draft = (name: string, workspace = WS, ttlMs?: number) => writeSkillDraft(name, skillMd(name), { ttlMs }, workspace);
const setWorkspace = (currentPath: string | null) => useWorkspaceStore.setState({ currentPath });

function proposalCall(id: string, card: Record<string, unknown>, action?: unknown): ToolCall {
  const call: ToolCall = { id, name: "skill_manage", input: {}, isExecuting: false, startTime: 0, noticeCard: card };
  if (action !== undefined) call.noticeCardAction = action;
  return call;
}

function conversationWith(id: string, toolCalls: ToolCall[]): Conversation {
  return {
    id,
    title: id,
    createdAt: 0,
    updatedAt: 0,
    messageCount: 1,
    workspacePath: WS,
    status: "idle",
    messages: [{ id: `${id}-m`, role: "assistant", content: "", timestamp: 0, toolCalls }],
  };
}

/** Proposal cards in two conversations; answers each call's action after the operation. */
function seedCards(name: string): () => Record<string, unknown> {
  const proposal = { type: "skill-proposal", id: name };
  useChatStore.setState({
    conversations: {
      a: conversationWith("a", [
        proposalCall("open", proposal),
        proposalCall("deferred", proposal, "deferred"),
        proposalCall("answered", proposal, "rejected"),
        proposalCall("other-draft", { type: "skill-proposal", id: "someone-else" }),
      ]),
      b: conversationWith("b", [proposalCall("other-card", { type: "skill-deleted", id: name }), proposalCall("in-b", proposal)]),
    },
  });
  return () =>
    Object.fromEntries(
      Object.values(useChatStore.getState().conversations).flatMap((c) =>
        c.messages.flatMap((m) => (m.toolCalls ?? []).map((t) => [t.id, t.noticeCardAction])),
      ),
    );
}

const untouched = { answered: "rejected", "other-draft": undefined, "other-card": undefined };

const initialState = useSkillDraftsStore.getState();
let discoverSkills: Mock<(workspace?: string | null) => Promise<SkillSummary[]>>;
let discoveryRefresh: Mock<(workspace?: string | null) => Promise<void>>;

beforeEach(() => {
  bridge.host = createSkillsTestHost();
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(T0);
  setWorkspace(WS);
  useChatStore.setState({ conversations: {} });
  useSkillDraftsStore.setState(initialState, true);
  discoverSkills = vi.fn(async () => [] as SkillSummary[]);
  vi.spyOn(skillLoader, "discoverSkills").mockImplementation(discoverSkills);
  discoveryRefresh = vi.fn(async () => {});
  useDiscoveryStore.setState({ refresh: discoveryRefresh });
});

afterEach(() => {
  stopDraftsSweeper();
  vi.useRealTimers();
  vi.restoreAllMocks();
  setWorkspace(null);
});

describe("refresh", () => {
  it("lists the drafts of the current workspace, or of the one given", async () => {
    await draft("here");
    await draft("there", OTHER);
    await store().refresh();
    expect(names()).toEqual(["here"]);
    expect(store()).toMatchObject({ isLoading: false, lastRefreshedAt: T0, lastError: null });
    await store().refresh(OTHER);
    expect(names()).toEqual(["there"]);
  });

  it("empties the list without a workspace", async () => {
    await draft("here");
    await store().refresh();
    useSkillDraftsStore.setState({ lastError: "earlier" });
    setWorkspace(null);
    await store().refresh();
    expect(store()).toMatchObject({ drafts: [], isLoading: false, lastError: null });
  });
});

describe("accepting", () => {
  it("moves the draft, rediscovers the skills, refreshes both stores and marks the open cards accepted", async () => {
    await draft("good");
    await store().refresh();
    const actions = seedCards("good");
    expect(await store().acceptDraft("good")).toEqual({ ok: true });
    expect(host().readText(`${SKILLS}/good/SKILL.md`)).toBe(skillMd("good"));
    expect(discoverSkills).toHaveBeenCalledWith(WS);
    expect(discoveryRefresh).toHaveBeenCalledWith(WS);
    expect(names()).toEqual([]);
    expect(actions()).toEqual({ open: "accepted", deferred: "accepted", "in-b": "accepted", ...untouched });
  });

  it("still answers ok when the rediscovery fails", async () => {
    await draft("good");
    discoverSkills.mockRejectedValue(new Error("scan broke"));
    expect(await store().acceptDraft("good")).toEqual({ ok: true });
  });

  it("reports a conflict, keeps the draft and marks nothing", async () => {
    await draft("dup");
    host().writeText(`${SKILLS}/dup/SKILL.md`, "existing");
    const actions = seedCards("dup");
    const result = await store().acceptDraft("dup");
    expect(result.ok).toBe(false);
    expect(result.error).toMatch(/Resolve the conflict first\.$/);
    expect(store().lastError).toBe(result.error);
    expect(host().readText(`${DRAFTS}/dup/SKILL.md`)).toBe(skillMd("dup"));
    expect(actions()).toMatchObject({ open: undefined, deferred: "deferred" });
    expect(discoverSkills).not.toHaveBeenCalled();
  });

  it("needs a workspace", async () => {
    setWorkspace(null);
    expect(await store().acceptDraft("any")).toEqual({ ok: false, error: "no active workspace" });
  });
});

describe("rejecting", () => {
  it.each<[string, () => Parameters<ReturnType<typeof store>["rejectDraft"]>, string | null, string]>([
    ["a reason text", () => ["gone", "not useful", undefined], WS, "rejected"],
    ["nothing", () => ["gone", undefined, undefined], WS, "rejected"],
    ["a category", () => ["gone", { reason: "never", category: true }, undefined], WS, "rejected-category"],
    ["a workspace in third place", () => ["gone", "r", WS], null, "rejected"],
    ["a workspace override", () => ["gone", { workspaceOverride: WS }, undefined], null, "rejected"],
  ])("with %s moves the draft to the trash and marks the cards", async (_case, args, current, mark) => {
    await draft("gone");
    setWorkspace(current);
    const actions = seedCards("gone");
    expect(await store().rejectDraft(...args())).toEqual({ ok: true });
    expect(host().readText(`${TRASH}/gone-${T0}/SKILL.md`)).toBe(skillMd("gone"));
    expect(actions()).toEqual({ open: mark, deferred: mark, "in-b": mark, ...untouched });
    expect(discoverSkills).not.toHaveBeenCalled();
  });

  it("reports a missing draft in lastError", async () => {
    const result = await store().rejectDraft("ghost");
    expect(result).toEqual({ ok: false, error: `Draft "ghost" not found at ${DRAFTS}/ghost` });
    expect(store().lastError).toBe(result.error);
  });

  it("needs a workspace", async () => {
    setWorkspace(null);
    expect(await store().rejectDraft("any", { category: true })).toEqual({ ok: false, error: "no active workspace" });
  });
});

describe("cleaning", () => {
  async function seedExpiredAndOld(): Promise<void> {
    await draft("stale", WS, DAY);
    await draft("fresh", WS, 10 * DAY);
    host().writeText(`${TRASH}/ancient-${T0 - 8 * DAY}/SKILL.md`, "x");
    vi.setSystemTime(T0 + DAY);
  }

  it("sends expired drafts to the trash and refreshes; purges old trash", async () => {
    await seedExpiredAndOld();
    await store().refresh();
    expect(await store().cleanExpired()).toBe(1);
    expect(names()).toEqual(["fresh"]);
    expect(await store().cleanTrash()).toBe(1);
    expect(host().folders.has(`${TRASH}/ancient-${T0 - 8 * DAY}`)).toBe(false);
    expect(host().folders.has(`${TRASH}/stale-${T0 + DAY}`)).toBe(true);
  });

  it("does nothing without a workspace", async () => {
    await seedExpiredAndOld();
    setWorkspace(null);
    expect([await store().cleanExpired(), await store().cleanTrash()]).toEqual([0, 0]);
    expect(host().folders.has(`${DRAFTS}/stale`)).toBe(true);
  });

  it("cleans every hour while the sweeper runs", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    await seedExpiredAndOld();
    startDraftsSweeper();
    await vi.advanceTimersByTimeAsync(DRAFTS_SWEEP_INTERVAL_MS - 1);
    expect(host().folders.has(`${DRAFTS}/stale`)).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(host().folders.has(`${TRASH}/ancient-${T0 - 8 * DAY}`)).toBe(false));
    await vi.waitFor(() => expect(host().folders.has(`${DRAFTS}/stale`)).toBe(false));

    stopDraftsSweeper();
    await draft("later", WS, 1);
    vi.setSystemTime(Date.now() + 10);
    await vi.advanceTimersByTimeAsync(2 * DRAFTS_SWEEP_INTERVAL_MS);
    expect(host().folders.has(`${DRAFTS}/later`)).toBe(true);
  });

  it("refreshes, then cleans expired drafts, then the trash on every workspace change", async () => {
    setWorkspace(null);
    await seedExpiredAndOld();
    const order: string[] = [];
    const real = store();
    useSkillDraftsStore.setState({
      refresh: async (ws) => (order.push("refresh"), real.refresh(ws)),
      cleanExpired: async () => (order.push("cleanExpired"), real.cleanExpired()),
      cleanTrash: async () => (order.push("cleanTrash"), real.cleanTrash()),
    });
    const stop = startDraftsWorkspaceWatch();
    setWorkspace(WS);
    await vi.waitFor(() => expect(order).toEqual(["refresh", "cleanExpired", "refresh", "cleanTrash"]));
    await vi.waitFor(() => expect(host().folders.has(`${TRASH}/ancient-${T0 - 8 * DAY}`)).toBe(false));
    expect(names()).toEqual(["fresh"]);

    stop();
    setWorkspace(OTHER);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(order).toHaveLength(4);
  });
});
