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
let running = 0;

export const useDiscoveryStore = create<DiscoveryStore>()((set) => ({
  skills: [],
  agents: [],
  isLoading: false,

  refresh: async (workspace) => {
    running++;
    set({ isLoading: true });
    const scanned = workspace === undefined ? useWorkspaceStore.getState().currentPath : workspace;
    try {
      const [skills, agents] = await Promise.all([skillLoader.discoverSkills(scanned), agentLoader.discoverAgents()]);
      useSettingsStore.getState().autoDisableProjectSkills(skills.filter(isProjectSkill).map((skill) => skill.name));
      set({ skills, agents });
    } catch (error) {
      log.error("Discovery refresh failed:", error);
    } finally {
      running--;
      if (running === 0) set({ isLoading: false });
    }
  },
}));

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
