/**
 * What the composer asks of other parts of Tarnix: the skills and agents
 * discovered for the current workspace (for its "/" and "@" pickers) and the
 * project-creation dialog (for the promote hint). The start-up wiring hands
 * in what this build includes (`provideComposerServices`). While a part is
 * absent the pickers list nothing and the promote hint is not shown; the
 * first such ask says so once in the console.
 */

import { useSyncExternalStore } from "react";
import { builtIn, createServiceSlots } from "../base/serviceSlots";

export interface DiscoveredSkill {
  name: string;
  description?: string;
  tags?: string[];
  trigger?: string;
  /** false hides the skill from the "/" picker. */
  userInvocable?: boolean;
  source?: string;
}

export interface DiscoveredAgent {
  name: string;
  description?: string;
}

export interface DiscoveryState {
  skills: DiscoveredSkill[];
  agents: DiscoveredAgent[];
  isLoading?: boolean;
}

export interface ComposerServices {
  /** The skills and agents of the current workspace (a store: state and change listener). */
  useDiscoveryStore: {
    getState(): DiscoveryState;
    subscribe(listener: () => void): () => void;
  };
  /** Opens the project-creation dialog on an existing folder, with the folder and a name preset. */
  openProjectDialog(options: { mode: "existing-folder"; workspacePath: string; name: string }): void;
}

const slots = createServiceSlots<ComposerServices>("composer", {
  useDiscoveryStore: builtIn("skills/discoveryStore"),
  openProjectDialog: builtIn("projects/screens/createDialogRequests"),
});

export const provideComposerServices = slots.provide;
export const composerService = slots.service;
export const peekComposerService = slots.peek;
/** Forgets every service handed in (tests). */
export const resetComposerServices = slots.reset;

const NOTHING_DISCOVERED: DiscoveryState = { skills: [], agents: [] };
const noSubscription = () => () => {};

/** The discovered skills and agents, following the discovery store's changes. */
export function useDiscovered(): DiscoveryState {
  const store = slots.service("useDiscoveryStore", "listing skills and agents in the pickers");
  return useSyncExternalStore(
    store ? store.subscribe : noSubscription,
    store ? store.getState : () => NOTHING_DISCOVERED,
  );
}
