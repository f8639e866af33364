// The shapes of the MCP connectors: a server's configuration, its entry in
// the store, its log lines, and the agent tools its tools become.

import type { ImageBlock, TextBlock } from "../chat/store/types";

/**
 * Where a configuration came from. Absent means the user typed it on the
 * edit form; every other origin is text the user did not write line by line,
 * so its environment placeholders are filled only from the variables the
 * configuration itself names (see `expandMcpConfig`).
 */
export type McpConfigOrigin = "user" | "catalog" | "import" | "template";

export interface McpServerConfig {
  name: string;
  transport?: "stdio" | "http";
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  url?: string;
  headers?: Record<string, string>;
  enabled?: boolean;
  /** Milliseconds per tool call. */
  timeout?: number;
  /** Absent: configured by hand. */
  origin?: McpConfigOrigin;
  /**
   * Host environment variables that placeholders of this configuration may
   * read beyond its own `env` keys (for addresses and for servers not typed
   * by hand).
   */
  allowedEnvVars?: string[];
}

export type McpServerStatus = "disconnected" | "connecting" | "connected" | "error";

export interface McpToolDetail {
  name: string;
  description?: string;
}

export interface McpServerEntry {
  config: McpServerConfig;
  status: McpServerStatus;
  tools: McpToolDetail[];
  error?: string;
  lastConnectedAt?: number;
}

export interface McpServerLogEntry {
  timestamp: number;
  level: "info" | "warn" | "error";
  message: string;
}

/** What a tool of a server answers: a text, or text and image blocks. */
export type McpToolResult = string | Array<TextBlock | ImageBlock>;

export interface McpToolProperty {
  type: string;
  description: string;
  [key: string]: unknown;
}

/** A server's tool as the agent sees it ("{server}__{tool}"). */
export interface McpToolDefinition {
  name: string;
  description: string;
  inputSchema: { type: "object"; properties: Record<string, McpToolProperty>; required?: string[] };
  /**
   * What the server's annotations say: true for a tool that only reads,
   * false for one that changes things; absent when the server said neither.
   */
  readOnly?: boolean;
  execute(input: Record<string, unknown>): Promise<McpToolResult>;
}

export interface McpCatalogEntry {
  name: string;
  description: string;
  keywords: string[];
  command: string;
  args: string[];
  /** The variables the server needs, each with the empty text. */
  env: Record<string, string>;
  envHints?: Record<string, string>;
  /** The application resource folder of a companion (the browser extension). */
  bundledResourceDir?: string;
}
