// The three permission modes and what each asks the user to confirm.

import type { CommandRiskLevel } from "../commandRisk";
import type { PermissionMode } from "../settings/types";

export interface CommandConfirmRequest {
  command: string;
  level: CommandRiskLevel;
  reason: string;
  /** The folder the command runs in, when known. */
  folder?: string;
  /** Set when the request is about a tool call rather than a command: what the card shows instead. */
  tool?: ToolCallSubject;
}

/** A tool call as the user is asked about it. */
export interface ToolCallSubject {
  /** The MCP server that would run it; absent for a built-in tool. */
  server?: string;
  /** The tool's own name (for an MCP tool, as its server knows it). */
  name: string;
  /** The call's arguments as JSON, cut to a length a card can show. */
  arguments: string;
}

export interface PermissionPolicy {
  shouldConfirmCommand(risk: CommandConfirmRequest, readOnly: boolean): boolean;
  shouldConfirmFileAccess(capability: string, needed: boolean): boolean;
  shouldConfirmOtherTool(): boolean;
}

const asksForRisk = (risk: CommandConfirmRequest) => risk.level === "danger" || risk.level === "warn";

const POLICIES: Record<PermissionMode, PermissionPolicy> = {
  default: {
    shouldConfirmCommand: (risk) => asksForRisk(risk),
    shouldConfirmFileAccess: (_capability, needed) => needed,
    shouldConfirmOtherTool: () => false,
  },
  auto: {
    shouldConfirmCommand: (risk, readOnly) => !readOnly && asksForRisk(risk),
    shouldConfirmFileAccess: (capability, needed) => capability !== "read" && needed,
    shouldConfirmOtherTool: () => false,
  },
  strict: {
    shouldConfirmCommand: () => true,
    shouldConfirmFileAccess: () => true,
    shouldConfirmOtherTool: () => true,
  },
};

/** The mode of a stored setting; any other value acts as "default". */
export function toPermissionMode(value: unknown): PermissionMode {
  return value === "auto" || value === "strict" ? value : "default";
}

export function getPermissionPolicy(mode: unknown): PermissionPolicy {
  return POLICIES[toPermissionMode(mode)];
}
