// The one MCP connection manager of the application: a live client per
// server name, the servers' tools as agent tools named "{server}__{tool}",
// tool calls with a time-out, a short log per server, and reconnection of
// local servers whose process ended.
//
// Connections under names that begin "__test_" (made by `testConnection`)
// are private to the test: they are not listed, not reported connected and
// not offered to a running agent.

import type { Client } from "@modelcontextprotocol/sdk/client/index.js";
import type { Transport } from "@modelcontextprotocol/sdk/shared/transport.js";
import type { ImageBlock, TextBlock } from "../chat/store/types";
import { createLogger } from "../platform/logger";
import { getNativeFetch } from "../platform/nativeFetch";
import { runShellCommand } from "../platform/shellCommand";
import { expandMcpConfig } from "./expand";
import { loadMcpSdk, type McpSdk } from "./sdk";
import { clipLogMessage, NativeStdioTransport } from "./stdioTransport";
import type { McpServerConfig, McpServerLogEntry, McpToolDefinition, McpToolDetail, McpToolProperty, McpToolResult } from "./types";
import { errorMessage } from "../base/errors";

export const RECONNECT_DELAYS_MS = [2000, 5000, 15000] as const;
export const SERVER_LOG_LIMIT = 200;
export const BROWSER_BRIDGE_SERVER_NAME = "tarnix-browser-bridge";
const TEST_PREFIX = "__test_";
const NODE_COMMANDS = new Set(["npx", "node", "npm"]);
const NODE_DOWNLOAD_URL = "https://nodejs.org";

const CLIENT_INFO = { name: "tarnix-desktop", version: "0.1.0" } as const;

const log = createLogger("mcp");

export interface McpConnection {
  config: McpServerConfig;
  client: Client;
  transport: Transport;
  tools: Map<string, McpToolDefinition>;
}

/** A connect that a disconnect (or removal) of its name overtook; it left nothing behind. */
export class McpConnectCancelledError extends Error {
  constructor(name: string) {
    super(`Connecting ${name} was cancelled`);
    this.name = "McpConnectCancelledError";
  }
}

export type TestConnectionResult = { success: true; toolCount: number } | { success: false; error: string };

const isTestName = (name: string) => name.startsWith(TEST_PREFIX);

/** What the model providers accept as a tool name. */
const TOOL_NAME_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;

/** The simple type of a schema property: a text type, or the first non-null entry of a list. */
function simpleType(type: unknown): string {
  if (typeof type === "string") return type;
  if (Array.isArray(type)) {
    const first = type.find((entry) => entry !== "null");
    return typeof first === "string" ? first : "string";
  }
  return "string";
}

interface ServerTool {
  name: string;
  description?: string;
  inputSchema?: { properties?: unknown; required?: unknown };
  annotations?: { readOnlyHint?: unknown; destructiveHint?: unknown };
}

/**
 * Whether the server declares the tool read-only: its readOnlyHint when it
 * gives one; a destructiveHint of true alone says it changes things. The
 * hints are the server's own word, used only to describe its calls.
 */
function declaredReadOnly(annotations: ServerTool["annotations"]): boolean | undefined {
  if (typeof annotations !== "object" || annotations === null) return undefined;
  if (typeof annotations.readOnlyHint === "boolean") return annotations.readOnlyHint;
  return annotations.destructiveHint === true ? false : undefined;
}

function convertProperties(schema: ServerTool["inputSchema"]): Record<string, McpToolProperty> {
  const properties: Record<string, McpToolProperty> = {};
  const source = schema?.properties;
  if (typeof source !== "object" || source === null) return properties;
  for (const [key, value] of Object.entries(source as Record<string, unknown>)) {
    const own = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
    properties[key] = {
      ...own,
      type: simpleType(own.type),
      description: typeof own.description === "string" ? own.description : "",
    };
  }
  return properties;
}

/** Text arguments of number-typed properties become numbers where they convert. */
function coerceNumbers(args: Record<string, unknown>, tool: McpToolDefinition | undefined): Record<string, unknown> {
  const properties = tool?.inputSchema.properties;
  if (!properties || Object.keys(properties).length === 0) return args;
  let changed: Record<string, unknown> | null = null;
  for (const [key, property] of Object.entries(properties)) {
    if (property.type !== "number" && property.type !== "integer") continue;
    const value = args[key];
    if (typeof value !== "string") continue;
    const number = Number(value);
    if (Number.isNaN(number)) continue;
    changed ??= { ...args };
    changed[key] = number;
  }
  return changed ?? args;
}

interface ResultItem {
  type?: unknown;
  text?: unknown;
  data?: unknown;
  mimeType?: unknown;
}

/** The image types every model provider takes; any other image is described in text. */
const IMAGE_MEDIA_TYPES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);
const isImageWithData = (item: ResultItem) => item.type === "image" && typeof item.data === "string" && item.data !== "";
const mediaTypeOf = (item: ResultItem) => (typeof item.mimeType === "string" ? item.mimeType : "image/png");
const itemText = (item: ResultItem) => (item.type === "text" ? (typeof item.text === "string" ? item.text : "") : JSON.stringify(item));

/** A tools/call result as the agent reads it. */
export function convertToolResult(result: unknown): McpToolResult {
  const content = (result as { content?: unknown } | null)?.content;
  if (!Array.isArray(content)) return JSON.stringify(result);
  const items = content as ResultItem[];
  if (items.some((item) => typeof item === "object" && item !== null && isImageWithData(item))) {
    return items.map((item): TextBlock | ImageBlock => {
      if (typeof item === "object" && item !== null && isImageWithData(item)) {
        const mediaType = mediaTypeOf(item);
        if (!IMAGE_MEDIA_TYPES.has(mediaType)) return { type: "text", text: `[image of type ${mediaType} not shown]` };
        return { type: "image", source: { type: "base64", media_type: mediaType, data: item.data as string } };
      }
      return { type: "text", text: typeof item === "object" && item !== null ? itemText(item) : JSON.stringify(item) };
    });
  }
  return items.map((item) => (typeof item === "object" && item !== null ? itemText(item) : JSON.stringify(item))).join("\n");
}

/**
 * A server reports its own failures (an unknown tool among them) as a result
 * with the error flag; the call then fails with the result's text, so it
 * reaches the model, the trace and the file cards as every failed call does.
 */
function failureOf(result: unknown, tool: string): Error | null {
  if ((result as { isError?: unknown } | null)?.isError !== true) return null;
  const converted = convertToolResult(result);
  const text =
    typeof converted === "string"
      ? converted
      : converted.flatMap((block) => (block.type === "text" ? [block.text] : [])).join("\n");
  return new Error(text.trim() === "" ? `${tool} reported an error` : text);
}

export class McpManager {
  private readonly servers = new Map<string, McpConnection>();
  private readonly listeners = new Set<() => void>();
  private readonly reconnectAttempts = new Map<string, number>();
  private readonly reconnectTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly serverLogs = new Map<string, McpServerLogEntry[]>();
  /** Connects the user (or the store) started that have not finished, per name. */
  private readonly manualConnects = new Map<string, number>();
  /** Counts the connects started by hand per name, so a slower reconnect can tell it was overtaken. */
  private readonly manualGeneration = new Map<string, number>();
  /** Counts the disconnects asked for per name: a connect that saw another count at its start registers nothing. */
  private readonly generation = new Map<string, number>();
  private testCounter = 0;

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        console.error("[MCP] Listener failed:", error);
      }
    }
  }

  // ------------------------------------------------------------- logs

  addLog(name: string, level: McpServerLogEntry["level"], message: string): void {
    let entries = this.serverLogs.get(name);
    if (!entries) {
      entries = [];
      this.serverLogs.set(name, entries);
    }
    entries.push({ timestamp: Date.now(), level, message: clipLogMessage(message) });
    if (entries.length > SERVER_LOG_LIMIT) entries.splice(0, entries.length - SERVER_LOG_LIMIT);
  }

  getServerLogs(name: string): McpServerLogEntry[] {
    return [...(this.serverLogs.get(name) ?? [])];
  }

  clearServerLogs(name: string): void {
    this.serverLogs.delete(name);
  }

  // ------------------------------------------------------- connecting

  /** Connects the server (replacing a connection of the same name); fails with an error text. */
  async connectServer(config: McpServerConfig): Promise<void> {
    const name = config.name;
    this.manualConnects.set(name, (this.manualConnects.get(name) ?? 0) + 1);
    this.manualGeneration.set(name, (this.manualGeneration.get(name) ?? 0) + 1);
    try {
      await this.connect(config, null);
    } finally {
      const left = (this.manualConnects.get(name) ?? 1) - 1;
      if (left > 0) this.manualConnects.set(name, left);
      else this.manualConnects.delete(name);
    }
  }

  /**
   * One connection attempt. `reconnectOf` is the generation of manual
   * connects seen when a reconnect timer started it; such an attempt gives
   * way to a connection made by hand in the meantime.
   */
  private async connect(config: McpServerConfig, reconnectOf: number | null): Promise<void> {
    const name = config.name;
    if (this.servers.has(name)) {
      console.log(`[MCP] Server ${name} already exists, disconnecting old instance first`);
      await this.dropConnection(name);
    }
    const generation = this.generation.get(name) ?? 0;
    const cancelled = () => (this.generation.get(name) ?? 0) !== generation;
    const sdk = await loadMcpSdk();
    if (!sdk.Client) throw new Error("MCP SDK 加载失败，请检查依赖是否正确安装");

    const expanded = await expandMcpConfig(config);
    const kind = expanded.transport ?? (expanded.url ? "http" : "stdio");
    console.log(`[MCP] Connecting to server: ${name} (${kind})`);
    const commandLine = [expanded.command ?? "", ...(expanded.args ?? [])].join(" ");

    let client: Client | undefined;
    let stdio: NativeStdioTransport | undefined;
    try {
      if (cancelled()) throw new McpConnectCancelledError(name);
      let transport: Transport;
      if (kind === "http") {
        if (!expanded.url) throw new Error("HTTP transport requires a URL");
        ({ client, transport } = await this.connectHTTPWithFallback(expanded, name, sdk));
      } else {
        if (!expanded.command) throw new Error("Stdio transport requires a command");
        if (NODE_COMMANDS.has(expanded.command)) await checkNode(expanded.command);
        transport = stdio = new NativeStdioTransport({ command: expanded.command, args: expanded.args ?? [], env: expanded.env ?? {} });
        // From the start, so that what a server says before (or instead of) its handshake is in its log too.
        stdio.onstderr = (line) => this.addLog(name, "warn", line);
        client = this.newClient(sdk);
        await client.connect(transport);
      }
      const connected: Client = client;

      const listed = await connected.listTools();
      const tools = this.toolMap(name, listed.tools);

      /** Closes this connection (and ends its process) without registering it. */
      const discard = async (why: string) => {
        console.log(`[MCP] Connect of ${name} ${why}`);
        client = undefined;
        await connected.close().catch(() => {});
        if (stdio) await stdio.close().catch(() => {});
      };
      // Disconnected or removed meanwhile: this connection goes again.
      if (cancelled()) {
        await discard("was cancelled");
        throw new McpConnectCancelledError(name);
      }
      if (reconnectOf !== null && (this.manualGeneration.get(name) ?? 0) !== reconnectOf) {
        // Connected by hand while this reconnect ran: that connection stays.
        await discard("gave way to a manual connection");
        return;
      }
      if (this.servers.has(name)) {
        // An overlapping connect finished first; the later one owns the name.
        await this.dropConnection(name);
        if (cancelled()) {
          await discard("was cancelled");
          throw new McpConnectCancelledError(name);
        }
      }

      this.servers.set(name, { config, client: connected, transport, tools });
      this.reconnectAttempts.delete(name);
      this.addLog(name, "info", `Connected, discovered ${tools.size} tools`);

      if (transport instanceof NativeStdioTransport) {
        const libraryClose = transport.onclose;
        transport.onclose = () => {
          libraryClose?.();
          this.handleServerDisconnect(name);
        };
      }

      log.info("MCP server connected", { name, toolCount: tools.size });
      console.log(`[MCP] Connected to ${name}, discovered ${tools.size} tools`);
      this.notify();
    } catch (error) {
      // A connection that failed half-way is closed, so its process does not linger.
      if (client && ![...this.servers.values()].some((c) => c.client === client)) {
        void client.close().catch(() => {});
        // The library forgets a transport whose process ended; its entry is removed on the host all the same.
        if (stdio) void stdio.close().catch(() => {});
      }
      const message = errorMessage(error);
      log.error("MCP server connection failed", { name, error: message });
      console.error(`[MCP] Failed to connect to ${name}:`, error);
      if (kind !== "http" && /-32000|connection closed/i.test(message)) {
        this.addLog(name, "error", `Process exited before MCP handshake: ${commandLine}`);
        throw new Error(
          [
            "连接失败：MCP 服务进程启动后立即退出。",
            `命令：${commandLine}`,
            "常见原因：",
            "  • npm 包名不存在或拼写错误（npx 无法下载）",
            "  • 该包不是 MCP 服务，或缺少必填参数 / 环境变量",
            "  • 网络无法访问 npm registry",
            "可在「连接器 → 编辑」中核对命令，或查看下方日志。",
          ].join("\n"),
        );
      }
      throw error instanceof Error ? error : new Error(message);
    }
  }

  private newClient(sdk: McpSdk): Client {
    const ClientClass = sdk.Client!;
    return new ClientClass(CLIENT_INFO, {
      capabilities: {},
      ...(sdk.createValidator ? { jsonSchemaValidator: sdk.createValidator() } : {}),
    });
  }

  /** Streamable HTTP first, then SSE. */
  async connectHTTPWithFallback(config: McpServerConfig, name: string, loaded?: McpSdk): Promise<{ transport: Transport; client: Client }> {
    const sdk = loaded ?? (await loadMcpSdk());
    if (!sdk.Client) throw new Error("MCP Client not loaded");
    const url = new URL(config.url ?? "");
    const fetch = await getNativeFetch();
    const options = {
      fetch: fetch as typeof globalThis.fetch,
      ...(config.headers ? { requestInit: { headers: { ...config.headers } } } : {}),
    };

    let firstMessage: string | null = null;
    if (sdk.StreamableHTTPClientTransport) {
      this.addLog(name, "info", "Trying StreamableHTTP transport...");
      const client = this.newClient(sdk);
      const transport = new sdk.StreamableHTTPClientTransport(url, options);
      try {
        await client.connect(transport);
        this.addLog(name, "info", "Connected via StreamableHTTP");
        return { transport, client };
      } catch (error) {
        firstMessage = errorMessage(error);
        this.addLog(name, "warn", `StreamableHTTP failed: ${firstMessage}, trying SSE...`);
        await client.close().catch(() => {});
      }
    }
    if (sdk.SSEClientTransport) {
      this.addLog(name, "info", "Trying SSE transport...");
      const client = this.newClient(sdk);
      const transport = new sdk.SSEClientTransport(url, options);
      try {
        await client.connect(transport);
        this.addLog(name, "info", "Connected via SSE");
        return { transport, client };
      } catch (error) {
        const message = errorMessage(error);
        await client.close().catch(() => {});
        if (firstMessage !== null) {
          throw new Error(["HTTP transport failed.", `  StreamableHTTP: ${firstMessage}`, `  SSE fallback: ${message}`].join("\n"));
        }
        throw new Error(`SSE error: ${message}`);
      }
    }
    if (firstMessage !== null) throw new Error(`HTTP transport failed (StreamableHTTP only): ${firstMessage}`);
    throw new Error("No HTTP transport available (neither StreamableHTTP nor SSE)");
  }

  /** The server's tools by their own names; one whose full name a model provider would refuse is left out and logged. */
  private toolMap(server: string, listed: unknown): Map<string, McpToolDefinition> {
    const tools = new Map<string, McpToolDefinition>();
    for (const tool of (Array.isArray(listed) ? listed : []) as ServerTool[]) {
      const toolName: unknown = tool?.name;
      if (typeof toolName !== "string" || toolName === "" || !TOOL_NAME_PATTERN.test(`${server}__${toolName}`)) {
        const shown = typeof toolName === "string" ? toolName : String(toolName);
        this.addLog(server, "warn", `Tool "${shown}" skipped: "${server}__${shown}" is not a usable tool name (letters, digits, "_" and "-", at most 64)`);
        continue;
      }
      tools.set(toolName, this.toToolDefinition(server, tool));
    }
    return tools;
  }

  private toToolDefinition(server: string, tool: ServerTool): McpToolDefinition {
    const required = tool.inputSchema?.required;
    const inputSchema: McpToolDefinition["inputSchema"] = { type: "object", properties: convertProperties(tool.inputSchema) };
    if (Array.isArray(required)) inputSchema.required = required.filter((entry): entry is string => typeof entry === "string");
    const definition: McpToolDefinition = {
      name: `${server}__${tool.name}`,
      description: typeof tool.description === "string" ? tool.description : "",
      inputSchema,
      execute: (input) => this.callTool(server, tool.name, input),
    };
    const readOnly = declaredReadOnly(tool.annotations);
    if (readOnly !== undefined) definition.readOnly = readOnly;
    return definition;
  }

  // ------------------------------------------------------- tool calls

  async callTool(server: string, tool: string, args: Record<string, unknown>): Promise<McpToolResult> {
    const connection = this.servers.get(server);
    if (!connection) throw new Error(`Server ${server} not connected`);
    const input = coerceNumbers(args ?? {}, connection.tools.get(tool));
    const timeout = connection.config.timeout ?? (server === BROWSER_BRIDGE_SERVER_NAME ? 120_000 : 30_000);
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      const expired = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(`MCP tool call timed out after ${timeout / 1000}s: ${tool}`)), timeout);
      });
      const result = await Promise.race([connection.client.callTool({ name: tool, arguments: input }), expired]);
      const failure = failureOf(result, tool);
      if (failure) throw failure;
      return convertToolResult(result);
    } catch (error) {
      console.error(`[MCP] Tool call failed: ${server}:${tool}`, error);
      throw new Error(`Tool call failed: ${errorMessage(error)}`);
    } finally {
      clearTimeout(timer);
    }
  }

  // ---------------------------------------------- losing a connection

  /** A local server's output ended: its connection goes and a reconnect is scheduled. */
  handleServerDisconnect(name: string): void {
    const connection = this.servers.get(name);
    if (!connection || isTestName(name)) return;
    log.warn("MCP server disconnected", { name });
    console.warn(`[MCP] Server ${name} disconnected unexpectedly`);
    const transport = connection.transport;
    if (transport instanceof NativeStdioTransport) {
      transport.onclose = undefined;
      transport.close().catch((error: unknown) => console.error(`[MCP] Error killing old process for ${name}:`, error));
    }
    this.servers.delete(name);
    this.notify();
    this.addLog(name, "warn", "Disconnected. Auto-reconnecting…");
    this.scheduleReconnect(name, connection.config);
  }

  scheduleReconnect(name: string, config: McpServerConfig): void {
    const attempts = this.reconnectAttempts.get(name) ?? 0;
    if (attempts >= RECONNECT_DELAYS_MS.length) {
      console.warn(`[MCP] Giving up reconnecting to ${name} after ${attempts} attempts`);
      this.reconnectAttempts.delete(name);
      return;
    }
    const delay = RECONNECT_DELAYS_MS[attempts]!;
    console.log(`[MCP] Will reconnect to ${name} in ${delay / 1000}s (attempt ${attempts + 1}/${RECONNECT_DELAYS_MS.length})`);
    this.reconnectAttempts.set(name, attempts + 1);
    const existing = this.reconnectTimers.get(name);
    if (existing !== undefined) clearTimeout(existing);
    const timer = setTimeout(() => {
      this.reconnectTimers.delete(name);
      // A connection made by hand (or one being made) is never replaced by a timer.
      if (this.servers.has(name) || this.manualConnects.has(name)) {
        this.reconnectAttempts.delete(name);
        return;
      }
      this.connect(config, this.manualGeneration.get(name) ?? 0).then(
        () => console.log(`[MCP] Reconnected to ${name}`),
        (error: unknown) => {
          if (error instanceof McpConnectCancelledError) return;
          console.warn(`[MCP] Reconnect attempt ${attempts + 1} failed for ${name}:`, error);
          if (this.servers.has(name) || this.manualConnects.has(name)) {
            this.reconnectAttempts.delete(name);
            return;
          }
          this.scheduleReconnect(name, config);
        },
      );
    }, delay);
    this.reconnectTimers.set(name, timer);
  }

  /** Closes the connection, cancels a pending reconnect and any connect of the name still under way. */
  async disconnectServer(name: string): Promise<void> {
    this.generation.set(name, (this.generation.get(name) ?? 0) + 1);
    await this.dropConnection(name);
  }

  /** Closes the connection and cancels a pending reconnect; connects under way go on. */
  private async dropConnection(name: string): Promise<void> {
    const timer = this.reconnectTimers.get(name);
    if (timer !== undefined) clearTimeout(timer);
    this.reconnectTimers.delete(name);
    this.reconnectAttempts.delete(name);
    const connection = this.servers.get(name);
    if (!connection) return;
    if (connection.transport instanceof NativeStdioTransport) connection.transport.onclose = undefined;
    // Removed first, so that a close reported while closing is not taken for a crash.
    this.servers.delete(name);
    try {
      await connection.client.close();
    } catch (error) {
      console.error(`[MCP] Error disconnecting from ${name}:`, error);
    }
    this.notify();
  }

  async disconnectAll(): Promise<void> {
    for (const timer of this.reconnectTimers.values()) clearTimeout(timer);
    this.reconnectTimers.clear();
    this.reconnectAttempts.clear();
    await Promise.all([...this.servers.keys()].map((name) => this.disconnectServer(name)));
  }

  // -------------------------------------------------------- testing

  /** Connects a copy under a private name, counts its tools and closes it again. */
  async testConnection(config: McpServerConfig): Promise<TestConnectionResult> {
    let name = `${TEST_PREFIX}${Date.now()}`;
    if (this.servers.has(name) || this.serverLogs.has(name)) name = `${name}_${++this.testCounter}`;
    try {
      await this.connectServer({ ...config, name });
      const toolCount = this.servers.get(name)?.tools.size ?? 0;
      await this.disconnectServer(name);
      this.serverLogs.delete(name);
      return { success: true, toolCount };
    } catch (error) {
      await this.disconnectServer(name).catch(() => {});
      this.serverLogs.delete(name);
      return { success: false, error: errorMessage(error) };
    }
  }

  async refreshServerTools(name: string): Promise<number> {
    const connection = this.servers.get(name);
    if (!connection) return -1;
    const oldCount = connection.tools.size;
    try {
      const listed = await connection.client.listTools();
      const tools = this.toolMap(name, listed.tools);
      connection.tools = tools;
      log.info("MCP server tools refreshed", { name, oldCount, newCount: tools.size });
      this.addLog(name, "info", `Tools refreshed: ${oldCount} → ${tools.size}`);
      this.notify();
      return tools.size;
    } catch (error) {
      const message = errorMessage(error);
      log.warn("MCP server tools refresh failed", { name, error: message });
      this.addLog(name, "warn", `Tools refresh failed: ${message}`);
      return -1;
    }
  }

  // -------------------------------------------------------- reading

  private visible(): Array<[string, McpConnection]> {
    return [...this.servers].filter(([name]) => !isTestName(name));
  }

  listTools(): McpToolDefinition[] {
    return this.visible().flatMap(([, connection]) => [...connection.tools.values()]);
  }

  isConnected(name: string): boolean {
    return !isTestName(name) && this.servers.has(name);
  }

  getStatus(): Array<{ name: string; connected: true; tools: string[] }> {
    return this.visible().map(([name, connection]) => ({ name, connected: true as const, tools: [...connection.tools.keys()] }));
  }

  getConnectedServers(): string[] {
    return this.visible().map(([name]) => name);
  }

  getServerTools(name: string): McpToolDefinition[] {
    return [...(this.servers.get(name)?.tools.values() ?? [])];
  }

  getServerToolDetails(name: string): McpToolDetail[] {
    const connection = this.servers.get(name);
    if (!connection) return [];
    const prefix = `${name}__`;
    return [...connection.tools.values()].map((tool) => {
      const detail: McpToolDetail = { name: tool.name.startsWith(prefix) ? tool.name.slice(prefix.length) : tool.name };
      if (tool.description !== "") detail.description = tool.description;
      return detail;
    });
  }
}

/** Node.js must answer `node --version` before npx, node or npm can start a server. */
async function checkNode(command: string): Promise<void> {
  let ok = false;
  try {
    const output = await runShellCommand({ command: "node --version", background: false, timeout: 5 });
    ok = output.code === 0;
  } catch {
    ok = false;
  }
  if (!ok) {
    throw new Error(`未检测到 Node.js 环境。${command} 命令需要先安装 Node.js。\n请访问 ${NODE_DOWNLOAD_URL} 下载安装后重试。`);
  }
}

export const mcpManager = new McpManager();
