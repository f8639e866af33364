// Hands the path rules, the approval queues, the workspace and the sandbox
// notice to the tool pipeline, the agent loop and the conversation store.
// Imported once at start-up for this effect.

import { provideAgentServices } from "../services/agentServices";
import { provideChatServices } from "../chat/store/services";
import { provideToolServices } from "../tools/services";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import {
  cancelWorkspaceRequest,
  rejectAllCommandApprovals,
  rejectAllFileAccessRequests,
  requestCommandApproval,
  requestFileAccess,
} from "../permissions/approvals";
import { allowFsPath, checkPath, listWritableGrantedPaths } from "../permissions/pathSafety";
import { showSandboxBlockedToast } from "../permissions/sandboxNotice";
// Loading the grant store registers the saved grants in the path rules.
import "../permissions/permissionStore";

provideToolServices({ checkPath, allowFsPath, listWritableGrantedPaths });

provideAgentServices({
  getWorkspacePath: () => useWorkspaceStore.getState().currentPath,
  requestCommandApproval,
  requestFileAccess,
  rejectAllCommandApprovals,
  rejectAllFileAccessRequests,
  cancelWorkspaceRequest,
  showSandboxBlockedToast,
});

provideChatServices({ useWorkspaceStore });
