import {
  allowFileAccess,
  denyFileAccess,
  useCommandApprovalOf,
  useFileAccessRequestOf,
  useWorkspaceRequestOf,
} from "../approvalView";
import { useChatStore } from "../store/chatStore";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import type { WorkspaceRequest } from "../../permissions/approvals";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { CommandConfirmCard } from "./CommandConfirmCard";
import { PermissionRequestCard } from "./PermissionRequestCard";
import { usePathChooser } from "./usePathChooser";

const log = createLogger("approvals");

/** A key per request object, so that each new request gets a fresh card. */
const keys = new WeakMap<object, number>();
let nextKey = 0;
function keyOf(request: object): number {
  let key = keys.get(request);
  if (key === undefined) {
    key = ++nextKey;
    keys.set(request, key);
  }
  return key;
}

export interface ApprovalCardsProps {
  /** The conversation on screen; only its requests are shown. */
  conversationId: string | null;
}

/** The folder becomes the workspace and the conversation's folder, and answers the request. */
function answerWithFolder(request: WorkspaceRequest, path: string): void {
  useWorkspaceStore.getState().setWorkspace(path);
  useChatStore.getState().setConversationWorkspace(request.conversationId, path);
  request.resolve(path);
}

/**
 * The approval cards of the conversation on screen, in the order command,
 * file access, workspace (the last lying on top). Requests of other
 * conversations wait without hiding these.
 */
export function ApprovalCards({ conversationId }: ApprovalCardsProps) {
  const { t } = useI18n();
  const command = useCommandApprovalOf(conversationId);
  const file = useFileAccessRequestOf(conversationId);
  const workspace = useWorkspaceRequestOf(conversationId);
  const chooser = usePathChooser();

  const chooseFolder = (request: WorkspaceRequest) => {
    chooser.chooseFolder(t.folder.selectWorkspaceFolder, request.suggestedPath).then(
      (path) => {
        if (path) answerWithFolder(request, path);
        else request.resolve(null);
      },
      (error: unknown) => {
        log.warn("Failed to open folder dialog:", error);
        request.resolve(null);
      },
    );
  };

  return (
    <>
      {command ? (
        <CommandConfirmCard
          key={keyOf(command)}
          request={command.info}
          onConfirm={() => command.resolve(true)}
          onCancel={() => command.resolve(false)}
        />
      ) : null}
      {file ? (
        <PermissionRequestCard
          key={keyOf(file)}
          request={{ type: file.capability === "write" ? "file-write" : "file-read", path: file.path }}
          onAllow={(duration) => allowFileAccess(file, duration)}
          onDeny={() => denyFileAccess(file)}
        />
      ) : null}
      {workspace ? (
        <PermissionRequestCard
          key={keyOf(workspace)}
          request={{
            type: "folder-select",
            reason: workspace.reason,
            ...(workspace.suggestedPath ? { path: workspace.suggestedPath } : {}),
          }}
          onDeny={() => workspace.resolve(null)}
          onChooseFolder={() => chooseFolder(workspace)}
          onAuthorize={() => {
            if (workspace.suggestedPath) answerWithFolder(workspace, workspace.suggestedPath);
          }}
        />
      ) : null}
      {chooser.field}
    </>
  );
}
