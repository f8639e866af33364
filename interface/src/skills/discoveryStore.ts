// The skills and agents the pages and pickers list, for the current
// workspace. Every refresh turns the workspace's own skills off again (the
// settings keep them in disabledSkills) until the user or use_skill turns one
// on.

import { create } from "zustand";
import { createLogger } from "../platform/logger";
import { useSettingsStore } from "../settings/settingsStore";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { agentLoader } from "./agentLoader";
import { skillLoader } from "./skillLoader";
import type { AgentSummary, SkillSummary } from "./types";

const log = createLogger("discovery");

export interface DiscoveryStore {
  /** Summaries in registry order, drafts left out. */
  skills: SkillSummary[];
  agents: AgentSummary[];
  isLoading: boolean;
  /** Rediscovers for the workspace; without an argument, for the workspace store's current folder (null: none). */
  refresh(workspace?: string | null): Promise<void>;
}

const isProjectSkill = (skill: SkillSummary) => skill.source === "project" || skill.source === "project-standard";

// Refreshes under way; the store shows loading until the last one ends.
const underWay = new Set<Promise<void>>();

export const useDiscoveryStore = create<DiscoveryStore>()((set) => ({
  skills: [],
  agents: [],
  isLoading: false,

  refresh: (workspace) => {
    set({ isLoading: true });
    const scanned = workspace === undefined ? useWorkspaceStore.getState().currentPath : workspace;
    const run = (async () => {
      try {
        const [skills, agents] = await Promise.all([skillLoader.discoverSkills(scanned), agentLoader.discoverAgents()]);
        useSettingsStore.getState().autoDisableProjectSkills(skills.filter(isProjectSkill).map((skill) => skill.name));
        set({ skills, agents });
      } catch (error) {
        log.error("Discovery refresh failed:", error);
      }
    })().finally(() => {
      underWay.delete(run);
      if (underWay.size === 0) set({ isLoading: false });
    });
    underWay.add(run);
    return run;
  },
}));

/** How long a send waits for the workspace's skill discovery. */
export const DISCOVERY_WAIT_MS = 10_000;

/**
 * Resolves once the skill registry holds what discovery found for the
 * workspace (null: none): after the refreshes under way, which a workspace
 * just picked has started, and after one more of its own when the registry
 * still stands for another folder (the discovery that finished last was for
 * one, or this workspace's failed).
 */
export async function discoveredFor(workspace: string | null, waitMs = DISCOVERY_WAIT_MS): Promise<void> {
  const settle = (async () => {
    await Promise.allSettled([...underWay]);
    const wanted = workspace === "" ? null : workspace;
    if (skillLoader.getCurrentWorkspace() !== wanted) await useDiscoveryStore.getState().refresh(wanted);
  })();
  // A scan that never ends (a stuck disk or host) must not hold up sending:
  // past the bound the message goes out with the skills known so far.
  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<"late">((resolve) => {
    timer = setTimeout(() => resolve("late"), waitMs);
  });
  try {
    if ((await Promise.race([settle, bound])) === "late") {
      log.warn(`Skill discovery for ${workspace ?? "no workspace"} took over ${waitMs} ms; sending with the skills known so far`);
    }
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Refreshes whenever the workspace store's current folder differs from the
 * one seen last (nothing seen yet at the start, so its first change refreshes
 * too). Answers the unsubscribe.
 */
export function startDiscoveryWatch(): () => void {
  let seen: { path: string | null } | undefined;
  return useWorkspaceStore.subscribe((state) => {
    if (seen !== undefined && seen.path === state.currentPath) return;
    seen = { path: state.currentPath };
    void useDiscoveryStore.getState().refresh(state.currentPath);
  });
}
