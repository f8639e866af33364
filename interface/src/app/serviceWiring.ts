// The one place where the parts of the interface are wired together: every
// service a slot declares as owned by a module of this build is handed in
// here, at start-up, before the frame renders. `wireServices` ends by
// checking the slots and throws, naming them, when a service of an included
// module is still missing. Services of parts not built yet stay absent.

import { assertServicesWired } from "../base/serviceSlots";
import { startBehaviorSensor, stopBehaviorSensor } from "../behaviour/behaviorSensor";
import { ChatView } from "../chat/screens/ChatView";
import { provideComposerServices } from "../chat/composerServices";
import { provideChatServices } from "../chat/store/services";
import { RightPanel } from "../rightPanel/RightPanel";
import { followExecutions } from "../rightPanel/lastRunProgress";
import { useExecutionStore } from "../execution/executionStore";
import {
  cancelWorkspaceRequest,
  rejectAllCommandApprovals,
  rejectAllFileAccessRequests,
  requestCommandApproval,
  requestFileAccess,
} from "../permissions/approvals";
import { allowFsPath, checkPath, listWritableGrantedPaths } from "../permissions/pathSafety";
import { showSandboxBlockedToast } from "../permissions/sandboxNotice";
import { useProjectsStore } from "../projects/projectsStore";
import { openProjectDialog } from "../projects/screens/createDialogRequests";
import { substituteSkillArguments } from "../prompt/skillContent";
import { provideAgentServices } from "../services/agentServices";
import { clearQueuedInputs } from "../tools/queuedInput";
import { hasEmbeddedPython } from "../tools/runCommand";
import { Sidebar } from "../sidebar/Sidebar";
import { provideToolServices } from "../tools/services";
import { ensureUserDirs } from "../tools/system/userDirs";
import { installWriteFileGuard } from "../tools/system/writeFileGuard";
import { documentReaders } from "../tools/documents";
import { runUpdateCheck, updateApi } from "../updates/updateCheck";
import {
  extractMemoriesFromConversation,
  extractQueryText,
  findRelevantMemories,
  formatRelevantMemoriesSection,
  loadMemoryIndex,
  migrateMemdirIfNeeded,
  writeMemory,
} from "../memory";
import { formatTodoSection, todoStore } from "../todos/todoStore";
import { provideMemoryToolServices } from "../tools/memory/services";
import { writeSoulFile } from "../prompt/rules";
import { SensitiveMemoryAuditDialog } from "../settingsPages/memory/SensitiveMemoryAuditDialog";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { provideAppServices } from "./services";
import { lazyScreen } from "./lazyScreen";
import { skillLoader } from "../skills/skillLoader";
import { agentLoader } from "../skills/agentLoader";
import { discoveredFor, startDiscoveryWatch, useDiscoveryStore } from "../skills/discoveryStore";
import { startDraftsWorkspaceWatch, useSkillDraftsStore } from "../skills/draftsStore";
import { computeProposalSignal, renderProposalSignalSection } from "../skills/proposalSignal";
import { deactivateConversationSkillHooks } from "../tools/skills/skillHooks";
import { abortSubagent, createSubagentAbort } from "../agent/subagents/abort";
import * as backgroundAgents from "../agent/subagents/background";
import { summarizeConversationForSubagent } from "../agent/subagents/summary";
import { mcpManager } from "../mcp/manager";
import { connectEnabledMcpServers, disconnectAllMcpServers } from "../mcp/store";
import { provideCardServices } from "../chat/cardServices";
import { provideChatViewServices } from "../chat/viewServices";
import { extractDeliverables } from "../chat/toolSteps";
import { outputSnapshots as snapshots } from "../sharing/outputSnapshots";
// Loading the grant store registers the saved grants in the path rules.
import "../permissions/permissionStore";
// The slots of the chat screens; none of their services is built yet, but the check covers them.
import "../chat/cardServices";
import "../chat/composerServices";
import "../chat/viewServices";

// The settings and the toolbox are full pages of their own: each loads when
// it is first opened.
const SystemSettingsView = lazyScreen(() =>
  import("../settingsPages/SystemSettingsView").then((m) => m.SystemSettingsView),
);
const ToolboxPage = lazyScreen(() => import("../toolbox/ToolboxPage").then((m) => m.ToolboxPage));
// A share bundle (and its redaction) is built only when the user exports one.
const loadShareBundle = () => import("../sharing/shareBundle");

/** Hands every included service to its slot, then checks that none is missing. */
export function wireServices(): void {
  provideToolServices({ checkPath, allowFsPath, listWritableGrantedPaths, substituteSkillArguments });

  provideAgentServices({
    getWorkspacePath: () => useWorkspaceStore.getState().currentPath,
    requestCommandApproval,
    requestFileAccess,
    rejectAllCommandApprovals,
    rejectAllFileAccessRequests,
    cancelWorkspaceRequest,
    showSandboxBlockedToast,
    hasEmbeddedPython,
  });

  // Memories and to-dos: the relevant memories and the index of every run's
  // prompt, extraction after a run, the to-do section of each turn.
  provideAgentServices({
    extractQueryText,
    findRelevantMemories: (query, workspace) => findRelevantMemories(query, workspace),
    formatRelevantMemoriesSection: (entries) => formatRelevantMemoriesSection(entries as Parameters<typeof formatRelevantMemoriesSection>[0]),
    loadMemoryIndex,
    extractMemoriesFromConversation,
    formatTodoSection,
  });
  provideMemoryToolServices({ writeSoulFile });
  // The runner of a task handed to one agent ("@name"), loaded with the first such task.
  provideAgentServices({
    runSubagent: (request) => import("../agent/subagents/runner").then((runner) => runner.runSubagentText(request)),
    createSubagentAbort,
    summarizeForSubagent: summarizeConversationForSubagent,
    listRunningBackgroundAgents: backgroundAgents.listRunningBackgroundAgents,
  });
  // Agents in a conversation's background: its bar, the wait at a run's end, and their end with the conversation.
  provideCardServices({
    subscribeBackgroundAgents: backgroundAgents.subscribeBackgroundAgents,
    getBackgroundAgentsVersion: backgroundAgents.getBackgroundAgentsVersion,
    listBackgroundAgents: backgroundAgents.listBackgroundAgents,
    removeBackgroundAgent: backgroundAgents.removeBackgroundAgent,
  });
  provideChatServices({
    removeConversationBackgroundAgents: backgroundAgents.removeConversationBackgroundAgents,
    abortSubagent,
    setConversationsProvider: backgroundAgents.setConversationsProvider,
  });
  // The one-time migration of the older memory formats, and the audit of memories that look sensitive.
  provideAppServices({ migrateMemdirIfNeeded, SensitiveMemoryAuditDialog });
  provideCardServices({ writeMemory: (memory) => writeMemory(memory) });

  // Deleting a conversation removes its executions and its queued input; its to-do list goes too.
  provideChatServices({ todoStore });
  // Deleting a conversation removes its executions and its queued input.
  provideChatServices({ useWorkspaceStore, useExecutionStore, clearQueuedInputs });
  // New conversations in a project's folder join it; the start-up backfill looks folders up here.
  provideChatServices({ useProjectsStore });
  // The composer's promote hint opens the project dialog on its folder.
  provideComposerServices({ openProjectDialog });

  // MCP servers: their tools join the agent's, connected at start and closed at the end.
  provideToolServices({ mcpManager });
  provideAppServices({ connectEnabledMcpServers, disconnectAllMcpServers });

  // Skills and agents: what discovery found for the workspace, the drafts the
  // agent proposed, the hooks of active skills; both lists follow the workspace.
  const loader = {
    getSkill: (name: string) => skillLoader.getSkill(name),
    listSupportingFiles: (name: string) => skillLoader.listSupportingFiles(name),
    refreshSkill: (name: string) => skillLoader.refreshSkill(name),
    getAvailableSkills: () => skillLoader.getAvailableDefinitions(),
    discoveredFor,
  };
  provideToolServices({ skillLoader: loader });
  provideAgentServices({ agentLoader, computeProposalSignal, renderProposalSignalSection, deactivateConversationSkillHooks });
  provideAppServices({ useDiscoveryStore, loadSkillDrafts: () => import("../skills/draftsStore") });
  provideComposerServices({ useDiscoveryStore });
  provideCardServices({ useSkillDraftsStore });
  provideChatServices({ releaseSkillHooks: deactivateConversationSkillHooks });
  startDiscoveryWatch();
  startDraftsWorkspaceWatch();

  // The readers read_file hands documents, pictures and archives to.
  provideToolServices({ documentReaders });

  provideAppServices({ Sidebar });
  provideAppServices({ ChatView, SystemSettingsView, runUpdateCheck, updateApi, startBehaviorSensor, stopBehaviorSensor });
  provideAppServices({ RightPanel });
  provideAppServices({ ToolboxPage });
  // The progress section keeps a finished run's progress after its record leaves the execution store.
  followExecutions();
  provideAppServices({ ensureUserDirs, installWriteFileGuard });

  // Output snapshots and share bundles.
  provideToolServices({ snapshotToolOutputs: (id, call, workspace) => snapshots.snapshotToolOutputs(id, call, workspace, (one) => extractDeliverables([one], { mode: "deliverables" })) });
  provideChatServices({ snapshotUserUpload: snapshots.snapshotUserUpload, cleanupConversationOutputs: snapshots.cleanupConversationOutputs, installSharedAttachments: snapshots.installSharedAttachments, buildShareBundle: (conversation, options) => loadShareBundle().then((m) => m.buildShareBundle(conversation, options)) });
  provideCardServices({ resolveFileSource: snapshots.resolveFileSource });
  provideChatViewServices({ snapshotCodeBlockSave: snapshots.snapshotCodeBlockSave });

  assertServicesWired();
}
