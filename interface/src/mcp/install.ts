// Installing catalogue servers: the search the agent uses, the installation
// (only with the user's approval), and the browser bridge's own copy among
// the application's resources.

import { requestCommandApproval } from "../permissions/approvals";
import { exists, resolve, resolveResource } from "../platform";
import { findCatalogEntry, rankMcpCatalog } from "./catalog";
import { BROWSER_BRIDGE_SERVER_NAME } from "./manager";
import { mcpServerNameError } from "./names";
import { entryOf, useMcpStore } from "./store";
import type { McpCatalogEntry, McpServerEntry } from "./types";

export interface InstallResult {
  success: boolean;
  message: string;
  toolCount?: number;
}

export interface EnsureResult {
  status: "connected" | "reconnected" | "installed" | "needs_config" | "failed";
  message: string;
  toolCount?: number;
  extensionPath: string | null;
}

/** Catalogue entries for the query, best first; servers the user already has are never offered. */
export function searchMcpCatalog(query: string) {
  return rankMcpCatalog(query, new Set(Object.keys(useMcpStore.getState().servers)));
}

async function existing(path: string | null | undefined): Promise<string | null> {
  if (!path) return null;
  try {
    return (await exists(path)) ? path : null;
  } catch {
    return null;
  }
}

async function attempt(find: () => Promise<string>): Promise<string | null> {
  try {
    return await existing(await find());
  } catch {
    return null;
  }
}

/** The application's resource folder of that name; else "../{name}" or "{name}" beside the working folder; else null. */
export async function findResourceFolder(name: string): Promise<string | null> {
  return (
    (await attempt(() => resolveResource(name))) ??
    (await attempt(() => resolve(`../${name}`))) ??
    (await attempt(() => resolve(name)))
  );
}

/** The application's own copy of the browser bridge server, or null. */
export async function resolveBrowserBridgeCommand(): Promise<{ command: string; args: string[] } | null> {
  const folder = await findResourceFolder(BROWSER_BRIDGE_SERVER_NAME);
  if (!folder) return null;
  for (const file of ["server.cjs", "dist/server.cjs"]) {
    const path = await existing(`${folder.replace(/\/+$/, "")}/${file}`);
    if (path) return { command: "node", args: [path] };
  }
  return null;
}

const missingLine = (entry: McpCatalogEntry, name: string) => {
  const hint = entry.envHints?.[name];
  return hint ? `${name}: ${hint}` : name;
};

function missingNames(env: Record<string, string>): string[] {
  return Object.entries(env)
    .filter(([, value]) => value === "")
    .map(([name]) => name);
}

/** A word of a command line as the approval shows it: quoted when it holds blanks or quotes. */
function shown(word: string): string {
  return /^[\w@%+=:,./-]+$/.test(word) ? word : `'${word.replace(/'/g, "'\\''")}'`;
}

/**
 * What the approver sees: the whole command line, and every environment
 * value the model supplied (they go to the program as written).
 */
export function describeInstall(command: string, args: string[], env: Record<string, string>): string {
  const lines = [[command, ...args].map(shown).join(" ")];
  const names = Object.keys(env);
  if (names.length > 0) {
    lines.push("环境变量:");
    for (const name of names) lines.push(`  ${name}=${shown(env[name] ?? "")}`);
  }
  return lines.join("\n");
}

/**
 * A configured server the user has not enabled (the pre-seeded one among
 * them) has never been approved to run: the agent starts it only after the
 * user says yes. An enabled one connects without asking.
 */
async function approveDisabledStart(entry: McpServerEntry, loopId?: string): Promise<boolean> {
  const config = entry.config;
  if (config.enabled !== false) return true;
  const what = config.url ?? [config.command ?? "", ...(config.args ?? [])].map(shown).join(" ");
  return requestCommandApproval(
    { command: what, level: "warn", reason: `启动 MCP 服务 "${config.name}"：它已配置但未启用，将运行上面的程序。` },
    loopId,
  );
}

const declinedStart = (name: string) => `用户拒绝启动 ${name}，未做任何更改。`;

async function connectExisting(name: string): Promise<{ connected: boolean; toolCount: number; error?: string }> {
  await useMcpStore.getState().connectServer(name);
  const entry = entryOf(useMcpStore.getState().servers, name);
  const connected = entry?.status === "connected";
  const result: { connected: boolean; toolCount: number; error?: string } = { connected, toolCount: entry?.tools.length ?? 0 };
  if (entry?.error !== undefined) result.error = entry.error;
  return result;
}

/** Installs a catalogue server (after the user approves it) and connects it. */
export async function installMcpServer(entry: McpCatalogEntry, env?: Record<string, string>, loopId?: string): Promise<InstallResult> {
  const name = entry.name;
  const refused = mcpServerNameError(name);
  if (refused !== null) return { success: false, message: refused };

  const present = entryOf(useMcpStore.getState().servers, name);
  if (present) {
    if (present.status === "connected") {
      return { success: true, message: `${name} 已连接，有 ${present.tools.length} 个工具可用。`, toolCount: present.tools.length };
    }
    if (!(await approveDisabledStart(present, loopId))) return { success: false, message: declinedStart(name) };
    const again = await connectExisting(name);
    if (again.connected) return { success: true, message: `${name} 重新连接成功，有 ${again.toolCount} 个工具。`, toolCount: again.toolCount };
    return { success: false, message: `${name} 连接失败: ${again.error || "未知错误"}` };
  }

  const given: Record<string, string> = {};
  for (const [key, value] of Object.entries(env ?? {})) if (typeof value === "string") given[key] = value;
  const environment = { ...entry.env, ...given };
  const missing = missingNames(environment);
  if (missing.length > 0) {
    return {
      success: false,
      message: [`安装 ${name} 需要以下环境变量:`, ...missing.map((n) => `  - ${missingLine(entry, n)}`), "", "请让用户提供这些值后重试。"].join("\n"),
    };
  }

  let command = entry.command;
  let args = [...entry.args];
  if (name === BROWSER_BRIDGE_SERVER_NAME) {
    const own = await resolveBrowserBridgeCommand();
    if (own) ({ command, args } = own);
  }

  const approved = await requestCommandApproval(
    {
      command: describeInstall(command, args, environment),
      level: "warn",
      reason: `安装 MCP 服务 "${name}"：将下载并运行上面的程序，并把列出的环境变量交给它。`,
    },
    loopId,
  );
  if (!approved) return { success: false, message: `用户拒绝安装 ${name}，未做任何更改。` };

  useMcpStore.getState().addServer({ name, transport: "stdio", command, args, env: environment, enabled: true, origin: "catalog" });
  const result = await connectExisting(name);
  if (result.connected) return { success: true, message: `${name} 安装并连接成功，发现 ${result.toolCount} 个工具。`, toolCount: result.toolCount };
  return { success: false, message: `${name} 安装后连接失败: ${result.error || "未知错误"}。请检查命令和环境变量配置。` };
}

/** Makes the server available: connects it when configured, else installs it from the catalogue (with approval). */
export async function ensureMcpServer(name: string, loopId?: string): Promise<EnsureResult> {
  const refused = mcpServerNameError(name);
  if (refused !== null) return { status: "failed", message: refused, extensionPath: null };
  const entry = findCatalogEntry(name);
  const extensionPath = entry?.bundledResourceDir ? await findResourceFolder(entry.bundledResourceDir) : null;

  const present = entryOf(useMcpStore.getState().servers, name);
  if (present) {
    if (present.status === "connected") {
      return { status: "connected", message: `${name} 已连接，有 ${present.tools.length} 个工具可用。`, toolCount: present.tools.length, extensionPath };
    }
    if (!(await approveDisabledStart(present, loopId))) return { status: "failed", message: declinedStart(name), extensionPath };
    const again = await connectExisting(name);
    if (again.connected) {
      return { status: "reconnected", message: `${name} 重新连接成功，有 ${again.toolCount} 个工具。`, toolCount: again.toolCount, extensionPath };
    }
    return { status: "failed", message: `${name} 连接失败: ${again.error || "未知错误"}`, extensionPath };
  }

  if (!entry) {
    return { status: "failed", message: `未在内置注册表中找到 "${name}"。请用 manage_mcp_server(action: "search") 搜索。`, extensionPath };
  }
  const missing = missingNames(entry.env);
  if (missing.length > 0) {
    return { status: "needs_config", message: `安装 ${name} 需要配置: ${missing.map((n) => missingLine(entry, n)).join(", ")}`, extensionPath };
  }
  const installed = await installMcpServer(entry, undefined, loopId);
  const result: EnsureResult = { status: installed.success ? "installed" : "failed", message: installed.message, extensionPath };
  if (installed.toolCount !== undefined) result.toolCount = installed.toolCount;
  return result;
}
