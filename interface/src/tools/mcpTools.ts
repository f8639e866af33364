/**
 * The tools of the connected MCP servers as the connection manager lists
 * them, and what is known of them beyond their schemas. Kept apart from the
 * registry of built-in tools so that the chat view can ask without loading
 * every tool.
 */

import { createLogger } from "../platform/logger";
import { peekToolService } from "./services";
import type { ToolDefinition } from "./types";

const log = createLogger("toolRegistry");

/** The MCP tools of every connected server, as the connection manager lists them (none without it). */
export function listMcpTools(): ToolDefinition[] {
  const manager = peekToolService("mcpManager");
  if (!manager) return [];
  try {
    return manager.listTools();
  } catch (error) {
    log.warn("listing MCP tools failed:", error);
    return [];
  }
}

/** Words of a tool's own name that say it leaves a file behind (a trailing "s" aside). */
const FILE_WRITING_WORDS: ReadonlySet<string> = new Set(
  "write edit create save move rename copy export generate append update patch modify replace insert convert download".split(" "),
);

/**
 * Whether an MCP tool ("{server}__{tool}") writes files. The server's own
 * annotations decide when its tool list gives them (the connected servers'
 * tools only); otherwise a word of the tool's own name must be a writing verb,
 * so that a reader or a tool of unknown kind never passes for a writer.
 */
export function mcpToolWritesFiles(name: string): boolean {
  const declared = listMcpTools().find((tool) => tool.name === name)?.readOnly;
  if (declared !== undefined) return !declared;
  const split = name.indexOf("__");
  const own = split < 0 ? name : name.slice(split + 2);
  return own
    .split(/[^A-Za-z0-9]+|(?<=[a-z0-9])(?=[A-Z])/)
    .map((word) => word.toLowerCase())
    .some((word) => FILE_WRITING_WORDS.has(word) || (word.endsWith("s") && FILE_WRITING_WORDS.has(word.slice(0, -1))));
}

export function isMcpServerConnected(server: string): boolean {
  const manager = peekToolService("mcpManager");
  if (!manager) return false;
  try {
    return manager.isConnected(server);
  } catch {
    return false;
  }
}
