/**
 * The one registry of built-in tools, input validation, the list of tools
 * offered to models (built-in ones, then those of connected MCP servers) and
 * the cached system paths.
 */

import { createLogger } from "../platform/logger";
import { desktopDir, documentDir, downloadDir, homeDir, initPlatform, lastPathSegment, readOsPlatform } from "../platform";
import { isMcpServerConnected, listMcpTools } from "./mcpTools";
import { BUILTIN_TOOL_ORDER } from "./common/toolNames";
import type { ToolContext, ToolDefinition, ToolResult } from "./types";
import { builtinFileAndCommandTools } from "./fileTools";
import { requestWorkspaceTool } from "./requestWorkspace";
import { systemTools } from "./system/systemTools";
import { memoryTools } from "./memory";
import { processImageTool } from "./documents/imageCommands";
import { builtinWebTools } from "./web";
import { manageMcpServerTool } from "../mcp/manageTool";
import { skillRuntimeTools } from "./skills/runtimeTools";
import { skillManageTool } from "./skills/skillManage";

const log = createLogger("toolRegistry");

/** Validation of the input the model sent, before a built-in tool runs; the error text or null. */
export function validateToolInput(tool: ToolDefinition, input: Record<string, unknown>): string | null {
  const required = Array.isArray(tool.inputSchema?.required) ? tool.inputSchema.required : [];
  if (input !== null && typeof input === "object" && "_parse_error" in input) {
    let text = `Error: 工具 "${tool.name}" 的调用参数不是合法 JSON，无法解析。`;
    if (required.length > 0) text += `\n该工具的必填参数：${required.join(", ")}`;
    return `${text}\n请重新调用该工具，arguments 字段必须是严格序列化的 JSON 字符串。如果连续多次失败，可能是模型本轮输出已达上限。`;
  }
  if (required.length === 0) return null;
  const given = input !== null && typeof input === "object" ? input : {};
  const missing = required.filter((name) => given[name] === undefined || given[name] === null);
  if (missing.length === 0) return null;
  const lines = [`Error: tool "${tool.name}" is missing required parameter(s): ${missing.join(", ")}.`, "Expected parameters:"];
  for (const name of required) {
    const schema = tool.inputSchema.properties?.[name];
    const type = typeof schema?.type === "string" && schema.type !== "" ? schema.type : "string";
    const description = typeof schema?.description === "string" && schema.description !== "" ? ` — ${schema.description}` : "";
    lines.push(`  ${name}: ${type}${description}`);
  }
  lines.push("Please retry with all required parameters.");
  return lines.join("\n");
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export class ToolRegistry {
  private readonly tools = new Map<string, ToolDefinition>();

  /** Adds the tool, or replaces the one of that name in its place. */
  register(tool: ToolDefinition): void {
    this.tools.set(tool.name, tool);
  }

  get(name: string): ToolDefinition | undefined {
    return this.tools.get(name);
  }

  /** Every tool in registration order. */
  getAll(): ToolDefinition[] {
    return [...this.tools.values()];
  }

  has(name: string): boolean {
    return this.tools.has(name);
  }

  remove(name: string): void {
    this.tools.delete(name);
  }

  /** Empties the registry (tests). */
  clear(): void {
    this.tools.clear();
  }

  /** Validates and runs a built-in tool; every failure comes back as a text. */
  async execute(name: string, input: Record<string, unknown>, context: ToolContext): Promise<ToolResult> {
    const tool = this.tools.get(name);
    if (!tool) return `Error: Unknown tool "${name}"`;
    const invalid = validateToolInput(tool, input);
    if (invalid !== null) return invalid;
    try {
      return await tool.execute(input, context);
    } catch (error) {
      return `Error executing tool "${name}": ${errorMessage(error)}`;
    }
  }
}

export const toolRegistry = new ToolRegistry();

/**
 * The built-in tools of the tool families. Each tool joins this list in the
 * module that defines it; registration follows the fixed order below,
 * whatever the order here. The agent's own tools, which run sub-agents, are
 * added at start-up.
 */
export function builtinToolDefinitions(): ToolDefinition[] {
  return [
    ...builtinFileAndCommandTools(),
    requestWorkspaceTool,
    ...systemTools(),
    ...memoryTools(),
    processImageTool,
    ...builtinWebTools(),
    manageMcpServerTool,
    ...skillRuntimeTools,
    skillManageTool,
  ];
}

/** Registers the built-in tools in their fixed order; called once at mount. */
export function registerBuiltinTools(tools: ToolDefinition[] = builtinToolDefinitions()): void {
  const byName = new Map(tools.map((t) => [t.name, t]));
  for (const tool of tools) {
    if (!(BUILTIN_TOOL_ORDER as readonly string[]).includes(tool.name)) log.warn(`not a built-in tool: ${tool.name}`);
  }
  for (const name of BUILTIN_TOOL_ORDER) {
    const tool = byName.get(name);
    if (tool) toolRegistry.register(tool);
  }
}

/** The browser server whose connection hides the generic browser tools below. */
export const BROWSER_BRIDGE_SERVER = "tarnix-browser-bridge";

export const BROWSER_BRIDGE_HIDDEN_TOOLS: ReadonlySet<string> = new Set(
  [
    "tabs",
    "tab_open",
    "navigate",
    "click",
    "type",
    "select_option",
    "take_screenshot",
    "snapshot",
    "run_code",
    "wait_for",
    "tab_close",
    "press_key",
    "scroll",
    "drag",
    "hover",
    "handle_dialog",
    "file_upload",
  ].map((t) => `playwright__browser_${t}`),
);

/**
 * Built-in tools in registration order, then the connected MCP servers'
 * tools whose names are free; while the browser bridge is connected, the
 * generic browser tools it replaces are left out.
 */
export function listAvailableTools(): ToolDefinition[] {
  const tools = toolRegistry.getAll();
  const taken = new Set(tools.map((t) => t.name));
  const hideBrowser = isMcpServerConnected(BROWSER_BRIDGE_SERVER);
  for (const tool of listMcpTools()) {
    if (taken.has(tool.name)) continue;
    if (hideBrowser && BROWSER_BRIDGE_HIDDEN_TOOLS.has(tool.name)) continue;
    taken.add(tool.name);
    tools.push(tool);
  }
  return tools;
}

export interface SystemPaths {
  platform: string;
  home: string;
  desktop: string;
  documents: string;
  downloads: string;
  username: string;
}

let systemPaths: SystemPaths | null = null;

/** Looked up once and kept for the life of the interface. */
export async function getSystemPaths(): Promise<SystemPaths> {
  if (systemPaths) return systemPaths;
  const platform = readOsPlatform();
  const [home, desktop, documents, downloads] = await Promise.all([homeDir(), desktopDir(), documentDir(), downloadDir()]);
  await initPlatform();
  systemPaths = { platform, home, desktop, documents, downloads, username: lastPathSegment(home) };
  return systemPaths;
}
