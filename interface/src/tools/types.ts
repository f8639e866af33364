// The shapes every tool shares: its definition, what it is handed when it
// runs, and what it answers.

import type { SubagentCaller } from "../permissions/agentRuns";
import type { PathCheckKind } from "../permissions/pathSafety";
import type { ToolResult } from "./common/resultText";

export type { PathCheckKind } from "../permissions/pathSafety";
export type { ToolContentBlock, ToolResult } from "./common/resultText";

export interface ToolSchemaProperty {
  type?: string;
  description?: string;
  items?: unknown;
  enum?: unknown[];
  [key: string]: unknown;
}

export interface ToolInputSchema {
  type: "object";
  properties: Record<string, ToolSchemaProperty>;
  required?: string[];
  [key: string]: unknown;
}

export interface ToolContext {
  /** The IM context's workspace, else the current workspace. */
  workspacePath?: string | null;
  loopId?: string;
  conversationId?: string;
  /**
   * Set when a sub-agent makes the call: the rights and the stop it was
   * lent, which whatever the tool starts in turn takes (never a run found
   * some other way).
   */
  caller?: SubagentCaller;
}

/** How a path-taking input is checked before the tool runs. */

export interface PathInput {
  /** The input key that holds a path. */
  key: string;
  check: PathCheckKind;
}

export interface ToolDefinition {
  /** snake_case for built-in tools; "{server}__{tool}" for MCP tools. */
  name: string;
  /** Shown to the model; may be computed on each read. */
  readonly description: string;
  inputSchema: ToolInputSchema;
  execute(input: Record<string, unknown>, context: ToolContext): Promise<ToolResult>;
  isConcurrencySafe?: boolean | ((input: Record<string, unknown>) => boolean);
  /**
   * The inputs that name files or folders, checked against the path rules
   * before the tool runs. The six file tools are known by name; other tools
   * that take paths declare them here.
   */
  pathInputs?: PathInput[];
  /**
   * Set on a tool that runs only once the user has confirmed it, the way a
   * command that needs confirmation does: the dispatcher puts the request on
   * the command approval queue and answers `refused` when the user declines,
   * or when the run has nobody to ask.
   */
  confirmation?: ToolConfirmation;
  /**
   * An MCP tool's own word on whether it only reads (true) or changes things
   * (false); absent when its server said neither.
   */
  readOnly?: boolean;
}

export interface ToolConfirmation {
  /** What the approval card shows: the action, and why it is asked (in the interface's language). */
  request(input: Record<string, unknown>): { command: string; reason: string };
  /** The tool's answer when it may not run. */
  refused: string;
}
