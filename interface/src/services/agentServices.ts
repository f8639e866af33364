/**
 * What the agent loop and the system prompt ask of other parts of Tarnix:
 * the workspace, memories and to-dos, the approval queues, agents, skill
 * proposals, notices and sub-agents. The start-up wiring hands in the
 * services of the parts this build includes (`provideAgentServices`); a part
 * not built yet stays absent, and a call to it does nothing, the first such
 * call said once in the console: no agent is known, no notice is posted.
 * Skills, MCP servers and computer use are reached through the tool
 * services, which the tool pipeline shares.
 */

import type { Message } from "../chat/store/types";
import type { CommandConfirmRequest } from "../permissions/policy";
import type { FileAccessRequestInfo, SubagentCaller } from "../permissions/agentRuns";
import { builtIn, createServiceSlots, unbuilt } from "../base/serviceSlots";

/** An agent definition of the agent loader. */
export interface AgentDefinition {
  name: string;
  description?: string;
  systemPrompt?: string;
  model?: string;
  tools?: string[];
  disallowedTools?: string[];
  maxTurns?: number;
  [field: string]: unknown;
}

/** A progress event of a sub-agent run. */
export interface SubagentProgress {
  type: "tool-start" | "tool-end" | (string & {});
  toolName?: string;
  toolInput?: Record<string, unknown>;
  result?: string;
  isError?: boolean;
  [field: string]: unknown;
}

export interface SubagentRunRequest {
  agent: AgentDefinition;
  task: string;
  context?: string;
  parentConversationSummary?: string;
  /** The starting run's rights, workspace and stop. */
  caller: SubagentCaller;
  onProgress?: (event: SubagentProgress) => void;
}

export interface AgentServices {
  /** The workspace store's current folder, or null. */
  getWorkspacePath(): string | null;

  /** Memories: the query of a text (null when too short), the relevant entries and their section. */
  extractQueryText(text: string): string | null;
  findRelevantMemories(query: string, workspacePath: string | null): Promise<unknown[]>;
  formatRelevantMemoriesSection(entries: unknown[]): string;
  /** The index file MEMORY.md of the global (null) or a workspace's memory folder; empty when missing. */
  loadMemoryIndex(workspacePath: string | null): Promise<string>;
  extractMemoriesFromConversation(conversationId: string, workspacePath: string | null): Promise<unknown>;

  /** The to-do section of a conversation (empty without to-dos). */
  formatTodoSection(conversationId: string): string;

  /** Tells the user that the sandbox kept a command from writing, offering to grant the folder. */
  showSandboxBlockedToast(command: string): void;

  /** Whether the embedded Python runtime is present. */
  hasEmbeddedPython(): boolean | Promise<boolean>;

  /** Approval queues: the interactive defaults and what every run's end rejects. */
  requestCommandApproval(request: CommandConfirmRequest, loopId?: string): Promise<boolean>;
  requestFileAccess(request: FileAccessRequestInfo, loopId?: string): Promise<boolean>;
  rejectAllCommandApprovals(): void;
  rejectAllFileAccessRequests(): void;
  cancelWorkspaceRequest(): void;

  /** Agent loader. */
  agentLoader: {
    getAgent(name: string): AgentDefinition | undefined;
    getAvailableAgents(): AgentDefinition[];
  };

  /** Skill proposals: whether a finished run should suggest a skill draft, and its prompt section. */
  computeProposalSignal(messages: Message[], proactivity: string): Promise<Record<string, unknown> | null> | Record<string, unknown> | null;
  renderProposalSignalSection(signal: Record<string, unknown>): string;
  /** Ends the skill hooks of one conversation (its run ended). */
  deactivateConversationSkillHooks(conversationId: string): void;

  /** Notices of a run's end. */
  notifyTaskCompleted(title: string, conversationId: string): void;
  notifyTaskError(title: string, conversationId: string): void;

  /** Sub-agents. */
  runSubagent(request: SubagentRunRequest): Promise<string>;
  /** A signal for one sub-agent run that follows the parent's; `release` drops it. */
  createSubagentAbort(agentName: string, parent: AbortSignal): { signal: AbortSignal; release(): void };
  summarizeForSubagent(conversationId: string): string;
  listRunningBackgroundAgents(): Array<{ conversationId?: string; [field: string]: unknown }>;
}

const approvals = builtIn("permissions/approvals");
const memory = builtIn("memory");

const slots = createServiceSlots<AgentServices>("agentServices", {
  getWorkspacePath: builtIn("workspace/workspaceStore"),
  extractQueryText: memory,
  findRelevantMemories: memory,
  formatRelevantMemoriesSection: memory,
  loadMemoryIndex: memory,
  extractMemoriesFromConversation: memory,
  formatTodoSection: builtIn("todos/todoStore"),
  showSandboxBlockedToast: builtIn("permissions/sandboxNotice"),
  hasEmbeddedPython: builtIn("tools/runCommand"),
  requestCommandApproval: approvals,
  requestFileAccess: approvals,
  rejectAllCommandApprovals: approvals,
  rejectAllFileAccessRequests: approvals,
  cancelWorkspaceRequest: approvals,
  agentLoader: builtIn("skills/agentLoader"),
  computeProposalSignal: builtIn("skills/proposalSignal"),
  renderProposalSignalSection: builtIn("skills/proposalSignal"),
  deactivateConversationSkillHooks: builtIn("tools/skills/skillHooks"),
  notifyTaskCompleted: unbuilt("notices"),
  notifyTaskError: unbuilt("notices"),
  runSubagent: builtIn("agent/subagents"),
  createSubagentAbort: builtIn("agent/subagents"),
  summarizeForSubagent: builtIn("agent/subagents"),
  listRunningBackgroundAgents: unbuilt("subagents"),
});

export const provideAgentServices = slots.provide;
export const agentService = slots.service;
export const peekAgentService = slots.peek;
export const callAgentService = slots.callService;
/** Forgets every service handed in (tests). */
export const resetAgentServices = slots.reset;
