// The discovery store: what a refresh lists and turns off, what a failing one
// keeps, and the refreshes the workspace store's changes cause.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DiscoveryHost } from "./discoveryTestHost";

const bridge = vi.hoisted(() => ({ host: null as DiscoveryHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createDiscoveryHost } = await import("./discoveryTestHost");
  bridge.host = createDiscoveryHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { useSettingsStore } from "../settings/settingsStore";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { discoveredFor, startDiscoveryWatch, useDiscoveryStore } from "./discoveryStore";
import { createDiscoveryHost, HOME } from "./discoveryTestHost";
import { skillLoader } from "./skillLoader";

const WS = "/Users/alice/site";
const host = () => bridge.host!;
/** The store's own refresh, which a test may replace. */
const storeRefresh = useDiscoveryStore.getState().refresh;

function writeSkill(path: string, name: string): void {
  host().writeText(`${path}/SKILL.md`, `---\nname: ${name}\n---\nBody`);
}

beforeEach(() => {
  bridge.host = createDiscoveryHost();
  useSettingsStore.setState((s) => {
    s.disabledSkills = ["user-off"];
  });
  useWorkspaceStore.setState({ currentPath: null });
  useDiscoveryStore.setState({ skills: [], agents: [], isLoading: false, refresh: storeRefresh });
  vi.restoreAllMocks();
});

describe("refresh", () => {
  beforeEach(() => {
    writeSkill(`${WS}/.tarnix/skills/a`, "proj");
    writeSkill(`${WS}/.agents/skills/b`, "proj-std");
    writeSkill(`${HOME}/.tarnix/projects/-Users-alice-site/skills/drafts/c`, "drafted");
    writeSkill(`${HOME}/.tarnix/skills/d`, "mine");
  });

  it("lists the workspace store's skills and agents and turns the project's own skills off", async () => {
    useWorkspaceStore.setState({ currentPath: WS });
    useSettingsStore.setState((s) => {
      s.disabledSkills.push("proj");
    });
    const refreshing = useDiscoveryStore.getState().refresh();
    expect(useDiscoveryStore.getState().isLoading).toBe(true);
    await refreshing;

    const state = useDiscoveryStore.getState();
    expect(state.skills.map((s) => s.name)).toEqual(["proj", "proj-std", "mine"]);
    expect(state.agents.map((a) => a.name)).toEqual(["岚朵奇", "zorv", "tarnix"]);
    expect(state.isLoading).toBe(false);
    expect(useSettingsStore.getState().disabledSkills).toEqual(["user-off", "proj", "proj-std"]);
  });

  it("scans without a workspace when given none", async () => {
    useWorkspaceStore.setState({ currentPath: WS });
    await useDiscoveryStore.getState().refresh(null);
    expect(useDiscoveryStore.getState().skills.map((s) => s.name)).toEqual(["mine"]);
    expect(useSettingsStore.getState().disabledSkills).toEqual(["user-off"]);
  });

  it("keeps the previous lists when discovery fails", async () => {
    await useDiscoveryStore.getState().refresh(WS);
    const before = useDiscoveryStore.getState().skills;
    vi.spyOn(skillLoader, "discoverSkills").mockRejectedValue(new Error("disk gone"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});

    await useDiscoveryStore.getState().refresh(WS);

    expect(useDiscoveryStore.getState()).toMatchObject({ skills: before, isLoading: false });
    expect(error.mock.calls.some((call) => call.includes("Discovery refresh failed:"))).toBe(true);
  });
});

describe("watching the workspace", () => {
  it("refreshes on the first change and whenever the current folder differs from the one seen last", () => {
    const refresh = vi.fn(async () => {});
    useDiscoveryStore.setState({ refresh });
    const stop = startDiscoveryWatch();

    useWorkspaceStore.setState({ recentPaths: ["/x"] });
    useWorkspaceStore.setState({ recentPaths: ["/y"] });
    useWorkspaceStore.setState({ currentPath: WS });
    useWorkspaceStore.setState({ currentPath: WS, recentPaths: [WS] });
    useWorkspaceStore.setState({ currentPath: "/Users/alice/other" });
    stop();
    useWorkspaceStore.setState({ currentPath: null });

    expect(refresh.mock.calls).toEqual([[null], [WS], ["/Users/alice/other"]]);
  });
});

describe("discoveredFor", () => {
  beforeEach(() => {
    writeSkill(`${WS}/.tarnix/skills/a`, "proj");
    writeSkill(`${HOME}/.tarnix/skills/d`, "mine");
  });

  it("waits for the refresh a workspace just picked started", async () => {
    await useDiscoveryStore.getState().refresh(null);
    const release = host().holdListing(`${WS}/.tarnix/skills`);
    const stop = startDiscoveryWatch();
    useWorkspaceStore.setState({ currentPath: WS });

    let settled = false;
    const waiting = discoveredFor(WS).then(() => (settled = true));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(settled).toBe(false);
    expect(skillLoader.getSkill("proj")).toBeUndefined();

    release();
    await waiting;
    stop();
    expect(skillLoader.getSkill("proj")?.source).toBe("project");
    expect(useDiscoveryStore.getState().skills.map((s) => s.name)).toEqual(["proj", "mine"]);
  });

  it("gives up waiting on a scan that never ends, so sending goes on", async () => {
    await useDiscoveryStore.getState().refresh(null);
    const release = host().holdListing(`${WS}/.tarnix/skills`);
    const stuck = useDiscoveryStore.getState().refresh(WS);

    await discoveredFor(WS, 30);
    expect(skillLoader.getSkill("proj")).toBeUndefined();

    release();
    await stuck;
    expect(skillLoader.getSkill("proj")?.source).toBe("project");
  });

  it("discovers again when the discovery that finished last was for another folder", async () => {
    await useDiscoveryStore.getState().refresh(WS);
    await skillLoader.discoverSkills(null);
    expect(skillLoader.getSkill("proj")).toBeUndefined();

    await discoveredFor(WS);
    expect(skillLoader.getCurrentWorkspace()).toBe(WS);
    expect(skillLoader.getSkill("proj")).toBeDefined();
  });

  it("scans nothing when the registry stands for the workspace already", async () => {
    await useDiscoveryStore.getState().refresh(WS);
    const discover = vi.spyOn(skillLoader, "discoverSkills");
    await discoveredFor(WS);
    await useDiscoveryStore.getState().refresh(null);
    await discoveredFor(null);
    expect(discover).toHaveBeenCalledTimes(1);
  });
});
