/**
 * The approval queues as the chat view sees them: for the conversation on
 * screen, its own first unanswered request of each kind, wherever it stands
 * in the line. A request of another conversation waits without hiding it,
 * and answering one answers that request, not the one the queue shows.
 */

import { useSyncExternalStore } from "react";
import {
  answerFileAccessRequest,
  getPendingWorkspaceRequest,
  listPendingCommandApprovals,
  listPendingFileAccessRequests,
  subscribePendingCommandApprovals,
  subscribePendingFileAccessRequests,
  subscribeWorkspaceRequest,
  type CommandApprovalRequest,
  type FileAccessRequest,
  type WorkspaceRequest,
} from "../permissions/approvals";
import type { GrantCapability, GrantDuration } from "../permissions/permissionStore";
import { dirname } from "../platform";

type Conversation = string | null | undefined;

export function commandApprovalOf(conversationId: Conversation): CommandApprovalRequest | null {
  if (!conversationId) return null;
  return listPendingCommandApprovals().find((r) => r.conversationId === conversationId) ?? null;
}

export function fileAccessRequestOf(conversationId: Conversation): FileAccessRequest | null {
  if (!conversationId) return null;
  return listPendingFileAccessRequests().find((r) => r.conversationId === conversationId) ?? null;
}

export function workspaceRequestOf(conversationId: Conversation): WorkspaceRequest | null {
  if (!conversationId) return null;
  const request = getPendingWorkspaceRequest();
  return request && request.conversationId === conversationId ? request : null;
}

export function useCommandApprovalOf(conversationId: Conversation): CommandApprovalRequest | null {
  return useSyncExternalStore(subscribePendingCommandApprovals, () => commandApprovalOf(conversationId));
}

export function useFileAccessRequestOf(conversationId: Conversation): FileAccessRequest | null {
  return useSyncExternalStore(subscribePendingFileAccessRequests, () => fileAccessRequestOf(conversationId));
}

export function useWorkspaceRequestOf(conversationId: Conversation): WorkspaceRequest | null {
  return useSyncExternalStore(subscribeWorkspaceRequest, () => workspaceRequestOf(conversationId));
}

/** What allowing a file-access request grants: the path's folder; read, write and execute for a write. */
export function fileAccessGrant(request: Pick<FileAccessRequest, "path" | "capability">): {
  folder: string;
  capabilities: GrantCapability[];
} {
  return {
    folder: dirname(request.path),
    capabilities: request.capability === "write" ? ["read", "write", "execute"] : ["read"],
  };
}

export function allowFileAccess(request: FileAccessRequest, duration: GrantDuration): void {
  const { folder, capabilities } = fileAccessGrant(request);
  answerFileAccessRequest(request, true, folder, capabilities, duration);
}

export function denyFileAccess(request: FileAccessRequest): void {
  answerFileAccessRequest(request, false);
}
