/**
 * The run_command tool: one shell command on the user's machine, inside the
 * sandbox when the settings ask for it, with the workspace and the granted
 * folders writable. Also the sandbox decisions the other command-running
 * tools share, the embedded Python interpreter, and the start of the
 * filtering network proxy.
 */

import { callAgentService, peekAgentService } from "../services/agentServices";
import { isReadOnlyCommand } from "../commandRisk";
import { createLogger } from "../platform/logger";
import { callSignalOf } from "../permissions/agentRuns";
import { isWithin, normalizeFsPath } from "../permissions/pathSafety";
import {
  exists,
  getPlatform,
  commands,
  getShellLabel,
  homeDir,
  isWindows,
  resolve,
  resolveResource,
  runShellCommand,
  type CommandOutput,
} from "../platform";
import { useSettingsStore } from "../settings/settingsStore";
import { peekToolService } from "./services";
import { TOOL_NAMES } from "./common/toolNames";
import type { ToolContext, ToolDefinition } from "./types";
import { errorMessage } from "../base/errors";

const log = createLogger("sandbox");

const DEFAULT_TIMEOUT_SECONDS = 30;
const MAX_TIMEOUT_SECONDS = 300;

/** The marker the host puts before its sandbox hints in a command's error output. */
export const SANDBOX_BLOCKED_MARKER = "[sandbox-blocked]";

// ---------------------------------------------------------------- sandbox

/**
 * Whether commands run inside the sandbox: the setting alone. Every host this
 * interface runs in has a sandbox, so no platform value (nor a page that has
 * not read one yet) lets a command out of it.
 */
export function shouldSandbox(): boolean {
  return useSettingsStore.getState().sandboxEnabled === true;
}

/** Whether sandboxed commands reach the network only through the filtering proxy. */
export function shouldIsolateNetwork(): boolean {
  const settings = useSettingsStore.getState();
  return settings.sandboxEnabled === true && settings.networkIsolationEnabled === true;
}

const SYSTEM_OPEN = /^\s*open\s/;
const WINDOWS_SYSTEM_OPEN = /^\s*(?:start|start-process)\s/i;
/**
 * Anything that lets a command line do more than run its first program:
 * separators, pipes, redirections, substitutions, subshells, script blocks
 * and line breaks. Quotes are not looked at, so a quoted one counts too.
 */
const SHELL_CONTROL = /[;&|<>`$(){}\n\r]/;

/**
 * A command that only hands files or applications to the system's own
 * handler ("open x"; on Windows "start x" or "Start-Process x"). Such a
 * command runs outside the sandbox, so it must be that one command and
 * nothing chained to it.
 */
export function isSystemOpenCommand(command: string): boolean {
  const pattern = isWindows() ? WINDOWS_SYSTEM_OPEN : SYSTEM_OPEN;
  return pattern.test(command) && !SHELL_CONTROL.test(command);
}

/** The extra writable folders of a command: the workspace, then (sandboxed) the folders granted for writing. */
function writableFolders(workspace: string | null, sandboxed: boolean): string[] {
  const folders = workspace ? [workspace] : [];
  if (!sandboxed) return folders;
  const list = peekToolService("listWritableGrantedPaths");
  try {
    const granted = list?.() ?? [];
    for (const path of granted) if (typeof path === "string" && path !== "") folders.push(path);
  } catch (error) {
    log.warn("listing the granted write folders failed:", error);
  }
  return folders;
}

const ABSOLUTE_PATH = /^(?:\/|[A-Za-z]:[\\/])/;

/** A command line that first changes into `folder` and stops when it cannot. */
function inFolder(folder: string, command: string): string {
  if (isWindows()) return `Set-Location -LiteralPath '${folder.replace(/'/g, "''")}' -ErrorAction Stop\n${command}`;
  return `cd -- '${folder.replace(/'/g, "'\\''")}' || exit 1\n${command}`;
}

/**
 * Where a sandboxed command starts. The sandbox lets a command write in the
 * folder it starts in, so a folder the model names is taken as that only when
 * it lies in a writable folder already (the workspace, a folder granted for
 * writing). Anywhere else the command starts where it would without one and
 * changes into the named folder first, which stays read-only.
 */
function sandboxedStart(
  command: string,
  givenCwd: string | null,
  workspace: string | null,
  writable: string[],
): { command: string; cwd: string | null } {
  if (givenCwd === null) return { command, cwd: workspace };
  const target = normalizeFsPath(givenCwd);
  if (ABSOLUTE_PATH.test(givenCwd) && writable.some((folder) => isWithin(target, normalizeFsPath(folder)))) {
    return { command, cwd: givenCwd };
  }
  return { command: inFolder(givenCwd, command), cwd: workspace };
}

function currentWorkspace(): string | null {
  try {
    const path = peekAgentService("getWorkspacePath")?.();
    return typeof path === "string" && path !== "" ? path : null;
  } catch (error) {
    log.warn("reading the current workspace failed:", error);
    return null;
  }
}

// ----------------------------------------------------------------- python

/** Where the desktop host's sources live in a development checkout. */
const HOST_SOURCE_FOLDER = "src";

let pythonLookup: Promise<string | null> | null = null;

async function firstExisting(candidates: Array<() => Promise<string>>): Promise<string | null> {
  for (const candidate of candidates) {
    try {
      const path = await candidate();
      if (await exists(path)) return path;
    } catch {
      // A candidate that cannot be resolved or checked is not there.
    }
  }
  return null;
}

/** The interpreter shipped with the application, looked up once; null when there is none. */
export function getEmbeddedPythonPath(): Promise<string | null> {
  if (!pythonLookup) {
    const name = isWindows() ? "python.exe" : "bin/python3";
    const relative = `python-runtime/${name}`;
    pythonLookup = firstExisting([
      () => resolveResource(relative),
      () => resolve(`../${HOST_SOURCE_FOLDER}/${relative}`),
      () => resolve(`${HOST_SOURCE_FOLDER}/${relative}`),
    ]);
  }
  return pythonLookup;
}

export async function hasEmbeddedPython(): Promise<boolean> {
  return (await getEmbeddedPythonPath()) !== null;
}

const LEADING_PYTHON = /^(\s*)(?:python3\.\d+|python3|python)(?=\s|$)/;

/** A command that starts with python, python3 or python3.N runs the embedded interpreter in isolated mode. */
export async function resolveCommandPython(command: string): Promise<string> {
  const interpreter = await getEmbeddedPythonPath();
  if (!interpreter) return command;
  const match = LEADING_PYTHON.exec(command);
  if (!match) return command;
  const program = interpreter.includes(" ") ? `"${interpreter}"` : interpreter;
  return `${match[1]}${program} -I${command.slice(match[0].length)}`;
}

// ------------------------------------------------------------------ proxy

let proxyStarted = false;
let proxyStarting: Promise<void> | null = null;

function proxySettings(): { whitelist: string[]; allowPrivateNetworks: boolean } {
  const settings = useSettingsStore.getState();
  return { whitelist: settings.networkWhitelist, allowPrivateNetworks: settings.allowPrivateNetworks };
}

/** Starts the filtering proxy once per run of the interface when network isolation is on. */
export function startNetworkProxy(): Promise<void> {
  if (proxyStarted || !useSettingsStore.getState().networkIsolationEnabled) {
    return Promise.resolve();
  }
  proxyStarting ??= (async () => {
    try {
      const port = await commands.startNetworkProxy(proxySettings());
      proxyStarted = true;
      log.info(`Network proxy started on port ${port}`);
    } catch (error) {
      log.warn("Failed to start network proxy:", error);
    } finally {
      proxyStarting = null;
    }
  })();
  return proxyStarting;
}

/** Hands the changed whitelist to the proxy this interface started; nothing before that. */
export async function updateNetworkWhitelist(): Promise<void> {
  if (!proxyStarted) return;
  try {
    await commands.updateNetworkWhitelist(proxySettings());
  } catch (error) {
    log.warn("Failed to update whitelist:", error);
  }
}

// ------------------------------------------------------------------- tool

function timeoutSeconds(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return DEFAULT_TIMEOUT_SECONDS;
  return Math.min(MAX_TIMEOUT_SECONDS, Math.max(1, Math.floor(value)));
}

/** The answer as one text: the non-empty streams, then the exit code, an empty line between parts. */
export function formatCommandOutput(output: CommandOutput): string {
  const parts: string[] = [];
  const stdout = (output.stdout ?? "").trim();
  const stderr = (output.stderr ?? "").trim();
  if (stdout !== "") parts.push(`stdout:\n${stdout}`);
  if (stderr !== "") parts.push(`stderr:\n${stderr}`);
  parts.push(`exit code: ${output.code}`);
  return parts.join("\n\n");
}

/** The run's own workspace (an IM channel's folder for an IM run), else the current one. */
function workspaceOf(context: ToolContext): string | null {
  const runWorkspace = typeof context.workspacePath === "string" && context.workspacePath !== "" ? context.workspacePath : null;
  return runWorkspace ?? currentWorkspace();
}

function givenCwdOf(input: Record<string, unknown>): string | null {
  return typeof input.cwd === "string" && input.cwd !== "" ? input.cwd : null;
}

/**
 * The folder a run_command call runs in: the cwd it names, else the
 * workspace, else the user's home folder.
 */
export async function runCommandFolder(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  return givenCwdOf(input) ?? workspaceOf(context) ?? (await homeDir());
}

async function executeRunCommand(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  try {
    if (typeof input.command !== "string") throw "command must be a text";
    const command = await resolveCommandPython(input.command);
    const sandboxed = isSystemOpenCommand(command) ? false : shouldSandbox();
    const workspace = workspaceOf(context);
    const givenCwd = givenCwdOf(input);
    const writable = writableFolders(workspace, sandboxed);
    // Without a cwd or a workspace none is sent: the host then runs the
    // command in the home folder, which stays read-only for a sandboxed one.
    const start = sandboxed
      ? sandboxedStart(command, givenCwd, workspace, writable)
      : { command, cwd: givenCwd ?? workspace };
    const output = await runShellCommand(
      {
        command: start.command,
        ...(start.cwd !== null ? { cwd: start.cwd } : {}),
        background: input.background === true,
        timeout: timeoutSeconds(input.timeout),
        sandboxEnabled: sandboxed,
        networkIsolation: shouldIsolateNetwork(),
        extraWritablePaths: writable,
      },
      { signal: callSignalOf(context) },
    );
    if (sandboxed && (output.stderr ?? "").includes(SANDBOX_BLOCKED_MARKER)) {
      callAgentService("showSandboxBlockedToast", "the sandbox-blocked toast", (show) => show(command));
    }
    return formatCommandOutput(output);
  } catch (error) {
    return `Error executing command: ${errorMessage(error)}`;
  }
}

export const runCommandTool: ToolDefinition = {
  name: TOOL_NAMES.RUN_COMMAND,
  get description(): string {
    return [
      `在用户电脑上执行 shell 命令（当前平台：${getPlatform()}，Shell：${getShellLabel()}）。`,
      "",
      "重要：当有专用工具时优先使用专用工具：",
      "- 读取文件 → read_file",
      "- 查看目录 → list_directory",
      "- 搜索文件内容 → search_files",
      "- 查找文件 → find_files",
      "- HTTP 请求 → http_fetch",
      "- 编辑文件 → edit_file",
      "",
      "本工具适用于：文件移动/复制/重命名（mv/cp）、包管理（npm/pip/brew）、构建测试（npm run/cargo build）、Git 操作、Python 脚本执行（自动使用内置运行时）。长时间运行的服务设置 background=true。",
    ].join("\n");
  },
  inputSchema: {
    type: "object",
    properties: {
      command: { type: "string", description: "The shell command to execute" },
      cwd: {
        type: "string",
        description:
          "Working directory for the command (optional). Defaults to the user-selected workspace if any, else user home. Override only when you need a specific path different from the workspace.",
      },
      background: {
        type: "boolean",
        description:
          "Set to true for long-running services (servers, etc). Will start the process and return initial output after a few seconds.",
      },
      timeout: {
        type: "number",
        description: "Timeout in seconds (default 30, max 300). Command will be killed if it exceeds this.",
      },
    },
    required: ["command"],
  },
  isConcurrencySafe: (input) => isReadOnlyCommand(typeof input.command === "string" ? input.command : ""),
  execute: executeRunCommand,
};
