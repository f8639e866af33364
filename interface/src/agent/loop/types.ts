/** The shapes a caller of the agent loop hands in and gets back. */

import type { FilePermissionCallback, CommandConfirmCallback } from "../../permissions/agentRuns";

export interface ImageAttachment {
  id?: string;
  /** Base64. */
  data: string;
  mediaType: string;
}

export type ImCapability = "chat_only" | "read_tools" | "safe_tools" | "full";

export interface ImContext {
  platform: string;
  workspacePath?: string | null;
  capability?: ImCapability;
}

export interface AgentLoopOptions {
  images?: ImageAttachment[];
  /** The run serves an instant-messaging channel. */
  imContext?: ImContext;
  /** Tools this run must not offer. */
  blockedTools?: string[];
  /** Default: the interactive command approval. */
  commandConfirmCallback?: CommandConfirmCallback;
  /** Default: the interactive file-access request. */
  filePermissionCallback?: FilePermissionCallback;
}

export interface AgentLoopResult {
  reason: "completed" | "error" | "aborted";
  error?: string;
}
