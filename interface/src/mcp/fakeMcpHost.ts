// For the tests: a host whose "processes" are MCP servers of the protocol
// library running in the page. mcp_spawn starts one for the transport id,
// mcp_write hands it a line, its answers come back as "mcp-msg-{id}" events
// and `exit` ends it the way a dying process does ("mcp-close-{id}"). The
// secret store, the environment and a few file answers are kept in memory.

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import type { Transport } from "@modelcontextprotocol/sdk/shared/transport.js";
import { CallToolRequestSchema, ListToolsRequestSchema, type JSONRPCMessage } from "@modelcontextprotocol/sdk/types.js";

type Handler = (event: { event: string; id: number; payload: unknown }) => void;

export interface FakeTool {
  name: string;
  description?: string;
  inputSchema?: Record<string, unknown>;
  /** The tool's annotations in the tools/list answer. */
  annotations?: Record<string, unknown>;
  /** The tools/call result; a promise that never settles makes a call that never answers. */
  call?: (args: Record<string, unknown>) => unknown;
}

export interface FakeProgram {
  tools: FakeTool[];
  /** Lines written to standard error right after start. */
  stderr?: string[];
  /** Ends when the first message reaches it, as a program that is no MCP server does. */
  exitAtStart?: boolean;
}

export interface FakeMcpHost {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: Handler): Promise<() => void>;
  programs: Map<string, FakeProgram>;
  /** Ids of the running "processes". */
  running: Map<string, { command: string; args: string[]; env: Record<string, string> }>;
  spawns: Array<{ id: string; command: string; args: string[]; env: Record<string, string> }>;
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  /** What get_env_vars may answer. */
  environment: Map<string, string>;
  secrets: Map<string, string>;
  /** Paths that exist. */
  files: Set<string>;
  resourceDir: string;
  /** Whether `node --version` succeeds. */
  nodeInstalled: boolean;
  /** Ends the process as if it died. */
  exit(id: string): void;
  /** The process writes a line to its standard error. */
  stderr(id: string, line: string): void;
  /** The received arguments of each tools/call, by tool name. */
  received: Map<string, unknown[]>;
}

export function createFakeMcpHost(): FakeMcpHost {
  const handlers = new Map<string, Set<Handler>>();
  let eventId = 0;
  const emit = (event: string, payload: unknown) => {
    for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, id: ++eventId, payload });
  };
  const transports = new Map<string, Transport>();
  const received = new Map<string, unknown[]>();

  const startServer = (id: string, program: FakeProgram) => {
    const server = new Server({ name: "fake", version: "1.0.0" }, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({
      tools: program.tools.map((t) => ({
        name: t.name,
        description: t.description,
        inputSchema: t.inputSchema ?? { type: "object" },
        ...(t.annotations ? { annotations: t.annotations } : {}),
      })),
    }));
    server.setRequestHandler(CallToolRequestSchema, async (request) => {
      const tool = program.tools.find((t) => t.name === request.params.name);
      const args = request.params.arguments ?? {};
      received.set(request.params.name, [...(received.get(request.params.name) ?? []), args]);
      if (!tool?.call) return { content: [{ type: "text", text: "ok" }] };
      return (await tool.call(args)) as never;
    });
    const transport: Transport = {
      start: async () => {},
      send: async (message: JSONRPCMessage) => {
        const line = JSON.stringify(message);
        queueMicrotask(() => {
          if (transports.get(id) === transport) emit(`mcp-msg-${id}`, line);
        });
      },
      close: async () => {},
    };
    transports.set(id, transport);
    void server.connect(transport);
  };

  const host: FakeMcpHost = {
    programs: new Map(),
    running: new Map(),
    spawns: [],
    calls: [],
    environment: new Map(),
    secrets: new Map(),
    files: new Set(),
    resourceDir: "/Applications/Tarnix.app/Contents/Resources",
    nodeInstalled: true,
    received,

    async listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => void set!.delete(handler);
    },

    stderr(id, line) {
      queueMicrotask(() => emit(`mcp-err-${id}`, line));
    },

    exit(id) {
      transports.delete(id);
      queueMicrotask(() => emit(`mcp-close-${id}`, ""));
    },

    async invoke(cmd, args = {}) {
      host.calls.push({ cmd, args });
      switch (cmd) {
        case "mcp_spawn": {
          const id = args.id as string;
          const command = args.command as string;
          const program = host.programs.get(command);
          if (!program) throw `Failed to spawn '${command}': No such file or directory (os error 2). Check that the command is installed and in your PATH.`;
          if (host.running.has(id)) throw `MCP process '${id}' already running`;
          const record = { command, args: args.args as string[], env: args.env as Record<string, string> };
          host.running.set(id, record);
          host.spawns.push({ id, ...record });
          for (const line of program.stderr ?? []) queueMicrotask(() => emit(`mcp-err-${id}`, line));
          if (program.exitAtStart) return null;
          startServer(id, program);
          return null;
        }
        case "mcp_write": {
          const id = args.id as string;
          if (!host.running.has(id)) throw `MCP process '${id}' not found`;
          if (host.programs.get(host.running.get(id)!.command)?.exitAtStart) {
            host.exit(id);
            return null;
          }
          const transport = transports.get(id);
          if (!transport) throw "stdin write error: Broken pipe (os error 32)";
          const message = JSON.parse(args.message as string) as JSONRPCMessage;
          queueMicrotask(() => transport.onmessage?.(message));
          return null;
        }
        case "mcp_kill": {
          const id = args.id as string;
          host.running.delete(id);
          transports.delete(id);
          return null;
        }
        case "get_env_vars": {
          const out: Record<string, string> = {};
          for (const name of args.names as string[]) {
            const value = host.environment.get(name);
            if (value !== undefined) out[name] = value;
          }
          return out;
        }
        case "run_shell_command":
          return host.nodeInstalled ? { stdout: "v22.0.0\n", stderr: "", code: 0 } : { stdout: "", stderr: "node: command not found", code: 127 };
        case "secret_get":
          return host.secrets.get(args.key as string) ?? null;
        case "secret_set":
          host.secrets.set(args.key as string, args.value as string);
          return null;
        case "secret_delete":
          host.secrets.delete(args.key as string);
          return null;
        case "plugin:path|resolve_directory":
          return args.directory === "resource" ? `${host.resourceDir}/${(args.path as string | undefined) ?? ""}` : "/tmp";
        case "plugin:path|resolve":
          return `/work/app/${(args.paths as string[]).join("/")}`;
        case "plugin:fs|exists":
          return host.files.has(args.path as string);
        default:
          return null;
      }
    },
  };
  return host;
}
