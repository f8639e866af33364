/**
 * The one road of a tool call: the command's risk and the paths it touches
 * are checked under the user's permission mode, asking the user where the
 * mode says so (strict mode asks before every call); then the built-in tool or the MCP server runs it and the
 * result is cut to size. Every failure comes back to the model as a text.
 */

import { classifyCommand, riskReasonText } from "../commandRisk";
import { getStrings } from "../i18n";
import type { CommandConfirmCallback, FilePermissionCallback } from "../permissions/agentRuns";
import { appendAccessHint, isAccessRefused } from "../permissions/accessHint";
import {
  getPermissionPolicy,
  type CommandConfirmRequest,
  type PermissionPolicy,
  type ToolCallSubject,
} from "../permissions/policy";
import { useSettingsStore } from "../settings/settingsStore";
import { truncateToolResult } from "./limits";
import { isMcpServerConnected } from "./mcpTools";
import { toolRegistry } from "./registry";
import { peekToolService } from "./services";
import { TOOL_NAMES } from "./common/toolNames";
import type { PathInput, ToolConfirmation, ToolContext, ToolDefinition, ToolResult } from "./types";
import { toolPath } from "./fileTools";
import { runCommandFolder } from "./runCommand";
import { errorMessage } from "../base/errors";

/** The file tools and the input they are checked on. */
export const PATH_TOOL_ACCESS: Readonly<Record<string, PathInput>> = {
  [TOOL_NAMES.READ_FILE]: { key: "path", check: "read" },
  [TOOL_NAMES.LIST_DIRECTORY]: { key: "path", check: "list" },
  [TOOL_NAMES.WRITE_FILE]: { key: "path", check: "write" },
  [TOOL_NAMES.EDIT_FILE]: { key: "path", check: "write" },
  [TOOL_NAMES.SEARCH_FILES]: { key: "path", check: "read" },
  [TOOL_NAMES.FIND_FILES]: { key: "path", check: "read" },
};

/** Every path-taking input of a built-in tool: the file tools' own, and what the tool declares. */
export function pathInputsOf(name: string, tool: ToolDefinition | undefined): PathInput[] {
  const inputs: PathInput[] = [];
  const known = Object.hasOwn(PATH_TOOL_ACCESS, name) ? PATH_TOOL_ACCESS[name] : undefined;
  if (known) inputs.push(known);
  for (const declared of tool?.pathInputs ?? []) {
    if (!inputs.some((i) => i.key === declared.key && i.check === declared.check)) inputs.push(declared);
  }
  return inputs;
}

type Strings = ReturnType<typeof getStrings>;

async function checkCommand(
  command: string,
  folderOf: () => Promise<string>,
  policy: PermissionPolicy,
  confirm: CommandConfirmCallback | undefined,
  strings: Strings,
): Promise<string | null> {
  const risk = classifyCommand(command);
  // The reason is read by the user, in the interface's language.
  const reason = riskReasonText(risk.reason);
  if (risk.level === "block") return `Error: ${strings.commandConfirm.blocked}: ${reason}`;
  const request: CommandConfirmRequest = { command, level: risk.level, reason };
  if (!policy.shouldConfirmCommand(request, risk.readOnly)) return null;
  // A command that must be confirmed never runs unconfirmed: without anyone
  // to ask, it is refused.
  if (!confirm) return `Error: ${strings.commandConfirm.description} ${command}`;
  // The user sees where it would run; a folder that cannot be told is left out.
  const folder = await folderOf().catch(() => null);
  if (folder) request.folder = folder;
  return (await confirm(request)) ? null : strings.commandConfirm.userCancelled;
}

/**
 * A tool that asks first goes through the same queue, under the same
 * policy, as a command of warn level: it never runs unconfirmed, and without
 * anyone to ask it is refused.
 */
async function checkConfirmedTool(
  confirmation: ToolConfirmation,
  input: Record<string, unknown>,
  policy: PermissionPolicy,
  confirm: CommandConfirmCallback | undefined,
): Promise<string | null> {
  const request: CommandConfirmRequest = { ...confirmation.request(input), level: "warn" };
  if (!policy.shouldConfirmCommand(request, false)) return null;
  if (!confirm) return confirmation.refused;
  return (await confirm(request)) ? null : confirmation.refused;
}

/** How much of a call's arguments the approval card shows. */
export const SHOWN_ARGUMENTS_LIMIT = 2_000;

/** The arguments as the user reads them: indented JSON, cut to the limit (the cut marked). */
function shownArguments(input: Record<string, unknown>): string {
  let text: string;
  try {
    text = JSON.stringify(input, null, 2) ?? "{}";
  } catch (error) {
    text = `(${errorMessage(error)})`;
  }
  return text.length > SHOWN_ARGUMENTS_LIMIT ? `${text.slice(0, SHOWN_ARGUMENTS_LIMIT - 1)}…` : text;
}

/**
 * Strict mode asks before every tool call, also before those no other check
 * looks at: MCP tools and the built-in tools without a command, a file path
 * or a confirmation of their own. The question goes on the command approval
 * queue; a refusal, or nobody to ask, leaves the tool unrun.
 */
async function checkOtherTool(
  subject: Omit<ToolCallSubject, "arguments">,
  input: Record<string, unknown>,
  policy: PermissionPolicy,
  confirm: CommandConfirmCallback | undefined,
  strings: Strings,
): Promise<string | null> {
  if (!policy.shouldConfirmOtherTool()) return null;
  const qualified = subject.server !== undefined ? `${subject.server}__${subject.name}` : subject.name;
  if (!confirm) return `Error: ${strings.commandConfirm.toolDescription} ${qualified}`;
  const request: CommandConfirmRequest = {
    command: qualified,
    level: "warn",
    reason: strings.commandConfirm.strictModeReason,
    tool: { ...subject, arguments: shownArguments(input) },
  };
  return (await confirm(request)) ? null : strings.commandConfirm.userCancelled;
}

async function checkPathInput(
  toolName: string,
  input: Record<string, unknown>,
  { key, check }: PathInput,
  policy: PermissionPolicy,
  askFile: FilePermissionCallback | undefined,
  strings: Strings,
): Promise<string | null> {
  const value = input[key];
  if (value === undefined || value === null) return null;
  const denied = `Error: ${strings.toolErrors.pathAccessDenied}`;
  if (typeof value !== "string") return denied;
  // A path that is not absolute is refused before anyone is asked about it.
  const usable = toolPath(value);
  if ("error" in usable) return usable.error;
  const checkPath = peekToolService("checkPath");
  if (!checkPath) return denied;
  const run = async (): Promise<Awaited<ReturnType<typeof checkPath>>> => {
    try {
      return await checkPath(check, value);
    } catch (error) {
      return { allowed: false, reason: errorMessage(error) };
    }
  };
  const first = await run();
  if (first.allowed) return null;
  const capability = first.capability ?? (check === "write" ? "write" : "read");
  if (first.needsPermission && first.permissionPath) {
    const permissionPath = first.permissionPath;
    if (policy.shouldConfirmFileAccess(capability, true)) {
      if (!askFile) return `Error: ${strings.toolErrors.needsAuthorization} ${permissionPath}`;
      if (!(await askFile({ path: permissionPath, capability, toolName }))) {
        return `[${strings.toolErrors.userDeniedAccess} ${permissionPath}]`;
      }
      const again = await run();
      return again.allowed ? null : `Error: ${again.reason || strings.toolErrors.pathAccessDenied}`;
    }
    peekToolService("allowFsPath")?.(permissionPath, [capability]);
    return null;
  }
  return `Error: ${first.reason || strings.toolErrors.pathAccessDenied}`;
}

function asInput(input: unknown): Record<string, unknown> {
  return input !== null && typeof input === "object" && !Array.isArray(input) ? (input as Record<string, unknown>) : {};
}

export async function executeToolWithPolicy(
  name: string,
  rawInput: Record<string, unknown>,
  commandConfirmCallback: CommandConfirmCallback | undefined,
  filePermissionCallback: FilePermissionCallback | undefined,
  context: ToolContext,
  contextUsagePercent?: number | null,
): Promise<ToolResult> {
  const input = asInput(rawInput);
  const strings = getStrings();
  const policy = getPermissionPolicy(useSettingsStore.getState().permissionMode);
  const builtin = toolRegistry.get(name);

  if (builtin) {
    const command = name === TOOL_NAMES.RUN_COMMAND && typeof input.command === "string" ? input.command : "";
    if (command.trim() !== "") {
      const folderOf = () => runCommandFolder(input, context);
      const refused = await checkCommand(command, folderOf, policy, commandConfirmCallback, strings);
      if (refused !== null) return refused;
    }
    if (builtin.confirmation) {
      const refused = await checkConfirmedTool(builtin.confirmation, input, policy, commandConfirmCallback);
      if (refused !== null) return refused;
    }
    // A file tool's path check answers for all it does; a path another tool
    // declares covers only that file (generate_image still asks a service).
    // The workspace request is nothing but a question to the user already.
    const checkedElsewhere =
      builtin.confirmation !== undefined || Object.hasOwn(PATH_TOOL_ACCESS, name) || name === TOOL_NAMES.REQUEST_WORKSPACE;
    if (command.trim() === "" && !checkedElsewhere) {
      const refused = await checkOtherTool({ name }, input, policy, commandConfirmCallback, strings);
      if (refused !== null) return refused;
    }
    const pathInputs = pathInputsOf(name, builtin);
    for (const pathInput of pathInputs) {
      const refused = await checkPathInput(name, input, pathInput, policy, filePermissionCallback, strings);
      if (refused !== null) return refused;
    }
    const result = await toolRegistry.execute(name, input, context);
    if (typeof result !== "string") return result;
    if (pathInputs.length > 0 && isAccessRefused(result)) return appendAccessHint(result);
    return truncateToolResult(name, result, contextUsagePercent);
  }

  const split = name.indexOf("__");
  if (split > 0) {
    const server = name.slice(0, split);
    const tool = name.slice(split + 2);
    const manager = peekToolService("mcpManager");
    if (manager && isMcpServerConnected(server)) {
      const refused = await checkOtherTool({ server, name: tool }, input, policy, commandConfirmCallback, strings);
      if (refused !== null) return refused;
      const result = await manager.callTool(server, tool, input);
      return typeof result === "string" ? truncateToolResult(name, result, contextUsagePercent) : result;
    }
  }
  return `Error: Unknown tool "${name}"`;
}
