/**
 * What the conversation screen's timeline cards and status bars ask of other
 * parts of Tarnix: output snapshots, skill drafts and memories, background
 * sub-agents, computer use, IM sessions and the automation stores. The
 * start-up wiring hands in what this build includes (`provideCardServices`).
 * While a part is absent the screen shows what it can without it: a file
 * card opens the path as given, a proposal card does not know whether its
 * draft still exists, and the bars that depend on a missing part stay hidden.
 */

import { builtIn, createServiceSlots, unbuilt } from "../base/serviceSlots";
import { fileBaseName, type FeedbackMemory } from "./resultCards";
import type { BackgroundAgentTask, ImSessionInfo } from "./statusBars";

/** A store outside React that a component follows. */
export interface ExternalStore<T> {
  getState(): T;
  subscribe(listener: () => void): () => void;
}

/** Where a file named by a run can be read now. */
export type FileSource =
  | { status: "available"; path: string; isFromSnapshot: boolean }
  | { status: "skipped"; entry: { skipReason?: string; [field: string]: unknown } }
  | { status: "missing"; basename: string; originalPath: string }
  /** Refused by the host's file scope: it may exist, but Tarnix may not read it. */
  | { status: "outside"; basename: string; originalPath: string };

export interface DraftActionResult {
  ok: boolean;
  error?: string;
}

export interface SkillDraftsState {
  drafts: Array<{ skillName: string }>;
  isLoading: boolean;
  /** Nothing until the first load. */
  lastRefreshedAt?: number | null;
  acceptDraft(skillName: string, workspacePath: string | null): Promise<DraftActionResult>;
  rejectDraft(
    skillName: string,
    options: string | { reason?: string; category?: boolean; workspaceOverride?: string | null } | undefined,
    workspacePath: string | null,
  ): Promise<DraftActionResult>;
}

export interface ComputerUseStatus {
  status: "idle" | "active" | "paused" | (string & {});
  stepCount: number;
  [field: string]: unknown;
}

export interface ImChannelState {
  sessions: Record<string, ImSessionInfo>;
  channels: Record<string, { capability?: string }>;
  removeSession(key: string): void;
}

export interface CardServices {
  /** Output snapshots: where a file can be read now. */
  resolveFileSource(conversationId: string | null, path: string, workspacePath?: string | null): Promise<FileSource>;

  /** Skill drafts of the current workspace. */
  useSkillDraftsStore: ExternalStore<SkillDraftsState>;
  /** Memory library: writes one memory file; may fail. */
  writeMemory(memory: FeedbackMemory): Promise<unknown>;

  /** Background sub-agent registry. */
  subscribeBackgroundAgents(listener: () => void): () => void;
  getBackgroundAgentsVersion(): number;
  listBackgroundAgents(): BackgroundAgentTask[];
  removeBackgroundAgent(taskId: string): void;

  /** Computer-use status. */
  subscribeCUStatus(listener: () => void): () => void;
  getCUStatusSnapshot(): ComputerUseStatus;

  /** IM channels and their sessions. */
  useIMChannelStore: ExternalStore<ImChannelState>;
  getImPlatformShortLabel(platform: string): string;
  getImPlatformDisplayName(platform: string): string;

  /** Automation. */
  useScheduleStore: ExternalStore<{ tasks: Record<string, { name: string }>; setSelectedTaskId(id: string): void }>;
  useTriggerStore: ExternalStore<{ triggers: Record<string, { name: string }>; setSelectedTriggerId(id: string): void }>;
}

const slots = createServiceSlots<CardServices>("chatCards", {
  resolveFileSource: builtIn("sharing/outputSnapshots"),
  useSkillDraftsStore: builtIn("skills/draftsStore"),
  writeMemory: builtIn("memory"),
  subscribeBackgroundAgents: builtIn("agent/subagents"),
  getBackgroundAgentsVersion: builtIn("agent/subagents"),
  listBackgroundAgents: builtIn("agent/subagents"),
  removeBackgroundAgent: builtIn("agent/subagents"),
  subscribeCUStatus: unbuilt("computerUse"),
  getCUStatusSnapshot: unbuilt("computerUse"),
  useIMChannelStore: unbuilt("im"),
  getImPlatformShortLabel: unbuilt("im"),
  getImPlatformDisplayName: unbuilt("im"),
  useScheduleStore: unbuilt("automation"),
  useTriggerStore: unbuilt("automation"),
});

export const provideCardServices = slots.provide;
export const cardService = slots.service;
export const peekCardService = slots.peek;
export const callCardService = slots.callService;
/** Forgets every service handed in (tests). */
export const resetCardServices = slots.reset;

/**
 * Where a file of the conversation can be read now: through the output
 * snapshots when they are there, else the path as given. A failed look-up
 * counts as a missing file.
 */
export async function resolveFileSource(
  conversationId: string | null,
  path: string,
  workspacePath: string | null = null,
): Promise<FileSource> {
  const resolve = slots.service("resolveFileSource", "looking up snapshot copies of conversation files");
  if (!resolve) return { status: "available", path, isFromSnapshot: false };
  try {
    return await resolve(conversationId, path, workspacePath);
  } catch {
    return { status: "missing", basename: fileBaseName(path), originalPath: path };
  }
}

const noSubscription = () => () => {};

/** Subscribe and snapshot functions for `useSyncExternalStore` over a store slot that may be empty. */
export function followStore<K extends "useSkillDraftsStore" | "useIMChannelStore" | "useScheduleStore" | "useTriggerStore">(
  name: K,
): { subscribe: (listener: () => void) => () => void; getSnapshot: () => ReturnType<CardServices[K]["getState"]> | undefined } {
  return {
    subscribe: (listener) => peekCardService(name)?.subscribe(listener) ?? noSubscription(),
    getSnapshot: () => peekCardService(name)?.getState() as ReturnType<CardServices[K]["getState"]> | undefined,
  };
}
