// The transport of local MCP servers: one message per line over the host's
// process bridge. The host starts the program for a transport id, writes
// lines to its standard input and sends its output lines back as events;
// this class only carries them, it does not look into the messages.

import type { Transport } from "@modelcontextprotocol/sdk/shared/transport.js";
import type { JSONRPCMessage } from "@modelcontextprotocol/sdk/types.js";
import type { UnlistenFn } from "../platform";
import { commands, events } from "../platform/generated/hostCommands";
import { errorMessage } from "../base/errors";

export interface StdioProcessConfig {
  command: string;
  args: string[];
  env: Record<string, string>;
}

function newProcessId(): string {
  return `mcp-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}

/** The longest message a server's log keeps; a longer one is cut and ends in "…". */
export const LOG_MESSAGE_LIMIT = 4000;

export function clipLogMessage(message: string): string {
  return message.length > LOG_MESSAGE_LIMIT ? `${message.slice(0, LOG_MESSAGE_LIMIT)}…` : message;
}

export class NativeStdioTransport implements Transport {
  readonly processId = newProcessId();
  readonly config: StdioProcessConfig;
  private unlisteners: UnlistenFn[] = [];

  onmessage?: (message: JSONRPCMessage) => void;
  onerror?: (error: Error) => void;
  onclose?: () => void;
  onstderr?: (line: string) => void;

  constructor(config: StdioProcessConfig) {
    this.config = { command: config.command, args: [...config.args], env: { ...config.env } };
  }

  async start(): Promise<void> {
    const id = this.processId;
    // Subscribed before the process starts, so that no line is lost.
    try {
      this.unlisteners.push(await events.mcpMsg(id).listen((event) => this.receive(event.payload)));
      this.unlisteners.push(
        await events.mcpErr(id).listen((event) => {
          const line = clipLogMessage(typeof event.payload === "string" ? event.payload : String(event.payload));
          console.warn(`[MCP stderr] ${line}`);
          this.onstderr?.(line);
        }),
      );
      this.unlisteners.push(await events.mcpClose(id).listen(() => this.onclose?.()));
    } catch (error) {
      // A subscription that failed half-way leaves none behind.
      for (const unlisten of this.unlisteners) unlisten();
      this.unlisteners = [];
      throw error;
    }
    try {
      await commands.mcpSpawn({ id, command: this.config.command, args: this.config.args, env: this.config.env });
    } catch (error) {
      for (const unlisten of this.unlisteners) unlisten();
      this.unlisteners = [];
      throw new Error(errorMessage(error));
    }
    console.log(`[MCP] Started ${this.config.command} (${id})`);
  }

  private receive(payload: unknown): void {
    let message: JSONRPCMessage;
    try {
      message = JSON.parse(typeof payload === "string" ? payload : String(payload)) as JSONRPCMessage;
    } catch (error) {
      this.onerror?.(new Error(`Failed to parse MCP message: ${errorMessage(error)}`));
      return;
    }
    this.onmessage?.(message);
  }

  async send(message: JSONRPCMessage): Promise<void> {
    try {
      await commands.mcpWrite({ id: this.processId, message: JSON.stringify(message) });
    } catch (error) {
      throw new Error(errorMessage(error));
    }
  }

  async close(): Promise<void> {
    const unlisteners = this.unlisteners;
    this.unlisteners = [];
    for (const unlisten of unlisteners) unlisten();
    await commands.mcpKill({ id: this.processId });
    console.log(`[MCP] Closed ${this.config.command} (${this.processId})`);
  }
}
