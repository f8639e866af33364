/**
 * What the conversation store asks of other parts of Tarnix: the workspace,
 * projects, notice badges, IM sessions, to-do lists, queued input, skill
 * hooks, the execution trace, background sub-agents, computer use, output
 * snapshots and share bundles. The start-up wiring hands in the services of
 * the parts this build includes (`provideChatServices`). A call to a part not
 * built yet does nothing; the first such call says so once in the console.
 */

import { builtIn, createServiceSlots, unbuilt } from "../../base/serviceSlots";
import type { Conversation } from "./types";

export interface ChatServices {
  /** The current working folder (workspace store). */
  useWorkspaceStore: { getState(): { setWorkspace(path?: string | null): void; clearWorkspace(): void } };
  /** Projects: the project that owns a folder. */
  useProjectsStore: { getState(): { getProjectByWorkspace(path: string): { id: string } | undefined } };
  /** Unread-notice counts per conversation. */
  useNoticeBadgeStore: { getState(): { clear(conversationId: string): void } };
  /** IM sessions, each pointing at a conversation. */
  useIMChannelStore: {
    getState(): {
      sessions: Record<string, { key: string; conversationId: string }>;
      removeSession(key: string): void;
    };
  };
  /** The execution trace's records. */
  useExecutionStore: { getState(): { clearConversation(conversationId: string): void } };
  /** To-do lists per conversation. */
  todoStore: { clearList(conversationId: string): void };
  /** Queued user input per conversation. */
  clearQueuedInputs(conversationId: string): void;
  /** Calls and removes every skill-hook registration of the conversation (keys "<id>:<skill>"). */
  releaseSkillHooks(conversationId: string): void;
  /** Background sub-agents: removes the conversation's records, answering the ids still running. */
  removeConversationBackgroundAgents(conversationId: string): string[];
  abortSubagent(subagentId: string): boolean;
  /** The registry asks through this which conversations are loaded. */
  setConversationsProvider(provider: () => Record<string, Conversation>): void;
  /** Computer use: false ends the session. */
  setComputerUseActive(active: boolean, conversationId?: string): void;
  /** Output snapshots. */
  snapshotUserUpload(conversationId: string, path: string, messageId: string, kind: string): Promise<unknown>;
  cleanupConversationOutputs(conversationId: string): Promise<void>;
  installSharedAttachments(conversationId: string, attachments: unknown): Promise<{ installed: number; skipped: number }>;
  /** Share bundles. */
  buildShareBundle(conversation: Conversation, options: { tier: string }): unknown;
}

const slots = createServiceSlots<ChatServices>("chatStore", {
  useWorkspaceStore: builtIn("workspace/workspaceStore"),
  useProjectsStore: builtIn("projects/projectsStore"),
  useNoticeBadgeStore: unbuilt("notices"),
  useIMChannelStore: unbuilt("im"),
  useExecutionStore: builtIn("execution/executionStore"),
  todoStore: builtIn("todos/todoStore"),
  clearQueuedInputs: builtIn("tools/queuedInput"),
  releaseSkillHooks: builtIn("tools/skills/skillHooks"),
  removeConversationBackgroundAgents: builtIn("agent/subagents"),
  abortSubagent: builtIn("agent/subagents"),
  setConversationsProvider: builtIn("agent/subagents"),
  setComputerUseActive: unbuilt("computerUse"),
  snapshotUserUpload: builtIn("sharing/outputSnapshots"),
  cleanupConversationOutputs: builtIn("sharing/outputSnapshots"),
  installSharedAttachments: builtIn("sharing/outputSnapshots"),
  buildShareBundle: builtIn("sharing/shareBundle"),
});
let conversationsProvider: (() => Record<string, Conversation>) | null = null;

/** Hands in (or replaces) services; the others stay as they were. */
export function provideChatServices(services: Partial<ChatServices>): void {
  slots.provide(services);
  if (services.setConversationsProvider && conversationsProvider) {
    services.setConversationsProvider(conversationsProvider);
  }
}

export const service = slots.service;
export const callService = slots.callService;

/** The store offers the registry its loaded conversations, now or when the registry arrives. */
export function offerConversationsProvider(provider: () => Record<string, Conversation>): void {
  conversationsProvider = provider;
  slots.peek("setConversationsProvider")?.(provider);
}
