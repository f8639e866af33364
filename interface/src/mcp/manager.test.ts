import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeMcpHost, type FakeMcpHost, type FakeTool } from "./fakeMcpHost";

const bridge = vi.hoisted(() => ({ host: null as unknown as FakeMcpHost }));
vi.mock("../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host.invoke(cmd, args),
  listen: (event: string, handler: never) => bridge.host.listen(event, handler),
  emit: async () => {},
  emitTo: async () => {},
}));

const { McpConnectCancelledError, McpManager, convertToolResult, SERVER_LOG_LIMIT } = await import("./manager");
const { resetEnvValueCache } = await import("./expand");

let host: FakeMcpHost;
let manager: InstanceType<typeof McpManager>;

const program = (tools: FakeTool[], command = "fake-server") => host.programs.set(command, { tools });
const config = (over: Record<string, unknown> = {}) => ({ name: "a", command: "fake-server", ...over });
const spawnCount = () => host.calls.filter((c) => c.cmd === "mcp_spawn").length;
const running = () => [...host.running.keys()];

/** Holds every process start until `release` is called. */
function holdSpawns() {
  const invoke = host.invoke;
  let open!: () => void;
  const gate = new Promise<void>((resolve) => (open = resolve));
  let held = 0;
  host.invoke = async (cmd, args) => {
    if (cmd === "mcp_spawn") {
      held++;
      await gate;
    }
    return invoke(cmd, args);
  };
  return { release: () => open(), held: () => held };
}

/** Lets queued messages and callbacks run (also under fake timers). */
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => {
  host = createFakeMcpHost();
  bridge.host = host;
  resetEnvValueCache();
  manager = new McpManager();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(async () => {
  vi.useRealTimers();
  await manager.disconnectAll();
  vi.restoreAllMocks();
});

describe("tools of a connected server", () => {
  it("are offered as {server}__{tool} and called on the server under their own name, split at the first __", async () => {
    program([{ name: "b__c", description: "does c" }, { name: "plain" }]);
    await manager.connectServer(config());
    expect(manager.listTools().map((t) => [t.name, t.description])).toEqual([
      ["a__b__c", "does c"],
      ["a__plain", ""],
    ]);
    await manager.listTools()[0]!.execute({ x: "1" });
    expect(host.received.get("b__c")).toEqual([{ x: "1" }]);
    expect(manager.getServerToolDetails("a")).toEqual([{ name: "b__c", description: "does c" }, { name: "plain" }]);
  });

  it("carry the server's word on whether they only read", async () => {
    program([
      { name: "reads", annotations: { readOnlyHint: true, openWorldHint: false } },
      { name: "writes", annotations: { readOnlyHint: false, destructiveHint: true } },
      { name: "destroys", annotations: { destructiveHint: true } },
      { name: "titled", annotations: { title: "Titled" } },
      { name: "bare" },
    ]);
    await manager.connectServer(config());
    expect(manager.listTools().map((t) => [t.name, t.readOnly])).toEqual([
      ["a__reads", true],
      ["a__writes", false],
      ["a__destroys", false],
      ["a__titled", undefined],
      ["a__bare", undefined],
    ]);
  });

  it("have simple property types, and number texts reach the server as numbers", async () => {
    program([
      {
        name: "add",
        inputSchema: {
          type: "object",
          properties: { n: { type: ["null", "integer"], minimum: 0 }, only: { type: ["null"] }, free: { description: "any" }, word: { type: "string" } },
          required: ["n"],
        },
      },
    ]);
    await manager.connectServer(config());
    const [tool] = manager.listTools();
    expect(tool!.inputSchema).toEqual({
      type: "object",
      properties: {
        n: { type: "integer", minimum: 0, description: "" },
        only: { type: "string", description: "" },
        free: { type: "string", description: "any" },
        word: { type: "string", description: "" },
      },
      required: ["n"],
    });
    for (const n of ["7", " 0x10 ", "", "seven"]) await manager.callTool("a", "add", { n, word: "7" });
    expect(host.received.get("add")).toEqual([
      { n: 7, word: "7" },
      { n: 16, word: "7" },
      { n: 0, word: "7" },
      { n: "seven", word: "7" },
    ]);
  });

  it("answer images as blocks through the real protocol", async () => {
    program([{ name: "shot", call: () => ({ content: [{ type: "image", data: "R0lG", mimeType: "image/gif" }, { type: "text", text: "done" }] }) }]);
    await manager.connectServer(config());
    await expect(manager.callTool("a", "shot", {})).resolves.toEqual([
      { type: "image", source: { type: "base64", media_type: "image/gif", data: "R0lG" } },
      { type: "text", text: "done" },
    ]);
  });

  it("leave out, with a warning, a tool whose full name a model provider would refuse", async () => {
    program([
      { name: "a b" },
      { name: "" },
      { name: "x".repeat(62) },
      { name: "x".repeat(61) },
      { name: "b__c", inputSchema: { type: "object", required: ["q"] } },
    ]);
    await manager.connectServer(config());
    expect(manager.listTools().map((t) => [t.name, t.inputSchema.required])).toEqual([
      [`a__${"x".repeat(61)}`, undefined],
      ["a__b__c", ["q"]],
    ]);
    const warnings = manager.getServerLogs("a").filter((l) => l.level === "warn").map((l) => l.message);
    expect(warnings).toHaveLength(3);
    expect(warnings[0]).toContain('Tool "a b" skipped');
    expect(warnings[1]).toContain('Tool "" skipped');
  });

  it("fail on a server that is not connected", async () => {
    await expect(manager.callTool("nope", "x", {})).rejects.toThrow("Server nope not connected");
  });
});

describe("result conversion", () => {
  it.each([
    {
      case: "an image without mimeType and a text",
      result: { content: [{ type: "image", data: "AAA" }, { type: "text", text: "t" }] },
      expected: [
        { type: "image", source: { type: "base64", media_type: "image/png", data: "AAA" } },
        { type: "text", text: "t" },
      ],
    },
    {
      case: "an image with a resource beside it",
      result: { content: [{ type: "image", data: "AAA", mimeType: "image/jpeg" }, { type: "resource", uri: "x" }] },
      expected: [
        { type: "image", source: { type: "base64", media_type: "image/jpeg", data: "AAA" } },
        { type: "text", text: '{"type":"resource","uri":"x"}' },
      ],
    },
    {
      case: "images of types no model takes",
      result: { content: [{ type: "image", data: "PHN2Zz4=", mimeType: "image/svg+xml" }, { type: "image", data: "AAA", mimeType: "image/webp" }] },
      expected: [
        { type: "text", text: "[image of type image/svg+xml not shown]" },
        { type: "image", source: { type: "base64", media_type: "image/webp", data: "AAA" } },
      ],
    },
    { case: "two texts", result: { content: [{ type: "text", text: "one" }, { type: "text", text: "two" }] }, expected: "one\ntwo" },
    { case: "an image without data", result: { content: [{ type: "image" }, { type: "text" }] }, expected: '{"type":"image"}\n' },
    { case: "no content", result: { structuredContent: { a: 1 } }, expected: '{"structuredContent":{"a":1}}' },
  ])("$case", ({ result, expected }) => {
    expect(convertToolResult(result)).toEqual(expected);
  });
});

describe("tool call time-out", () => {
  it.each([
    { timeout: undefined, wait: 30_000, text: "MCP tool call timed out after 30s: hang" },
    { timeout: 45_500, wait: 45_500, text: "MCP tool call timed out after 45.5s: hang" },
  ])("ends a call that never answers after $wait ms", async ({ timeout, wait, text }) => {
    program([{ name: "hang", call: () => new Promise(() => {}) }]);
    await manager.connectServer(config(timeout === undefined ? {} : { timeout }));
    vi.useFakeTimers();
    const call = manager.callTool("a", "hang", {});
    const seen = call.catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(wait - 1);
    await settle();
    let done = false;
    void seen.then(() => (done = true));
    await settle();
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await seen).toBe(`Tool call failed: ${text}`);
  });
});

describe("logs", () => {
  it("keep the newest 200 entries of a server", () => {
    for (let i = 1; i <= SERVER_LOG_LIMIT + 1; i++) manager.addLog("a", "info", String(i));
    const logs = manager.getServerLogs("a");
    expect(logs).toHaveLength(200);
    expect(logs[0]!.message).toBe("2");
    expect(logs.at(-1)!.message).toBe("201");
  });

  it("cut a long message, also a standard-error line, and write only the cut text to the console", async () => {
    program([{ name: "t" }]);
    await manager.connectServer(config());
    host.stderr(running()[0]!, "e".repeat(100_000));
    await settle();
    manager.addLog("a", "info", "i".repeat(4001));
    const [stderr, long] = manager.getServerLogs("a").slice(-2).map((l) => l.message);
    expect(stderr).toBe(`${"e".repeat(4000)}…`);
    expect(long).toBe(`${"i".repeat(4000)}…`);
    const warned = vi.mocked(console.warn).mock.calls.map((c) => String(c[0]));
    expect(warned.filter((w) => w.includes("eeee")).map((w) => w.length)).toEqual([`[MCP stderr] ${stderr}`.length]);
  });

  it("take a stdio server's standard-error lines as warnings", async () => {
    program([{ name: "t" }]);
    await manager.connectServer(config());
    host.stderr(running()[0]!, "warming up");
    await settle();
    expect(manager.getServerLogs("a").map((l) => [l.level, l.message])).toEqual([
      ["info", "Connected, discovered 1 tools"],
      ["warn", "warming up"],
    ]);
  });
});

describe("connection failures", () => {
  it("with npx and no Node.js: the Node.js text, and nothing is started", async () => {
    host.nodeInstalled = false;
    program([], "npx");
    await expect(manager.connectServer(config({ command: "npx", args: ["-y", "pkg"] }))).rejects.toThrow(
      "未检测到 Node.js 环境。npx 命令需要先安装 Node.js。\n请访问 https://nodejs.org 下载安装后重试。",
    );
    expect(spawnCount()).toBe(0);
  });

  it("with a full path to npx: no Node.js check", async () => {
    host.nodeInstalled = false;
    program([{ name: "t" }], "/usr/local/bin/npx");
    await manager.connectServer(config({ command: "/usr/local/bin/npx" }));
    expect(host.calls.some((c) => c.cmd === "run_shell_command")).toBe(false);
    expect(manager.isConnected("a")).toBe(true);
  });

  it("a process that exits before the handshake gives the seven lines and a log entry with the expanded command", async () => {
    host.programs.set("fake-server", { tools: [], exitAtStart: true, stderr: ["error: missing --token"] });
    host.environment.set("FLAG", "--verbose");
    const error = await manager.connectServer(config({ args: ["${FLAG}", "x"] })).catch((e: Error) => e);
    expect((error as Error).message.split("\n")).toEqual([
      "连接失败：MCP 服务进程启动后立即退出。",
      "命令：fake-server --verbose x",
      "常见原因：",
      "  • npm 包名不存在或拼写错误（npx 无法下载）",
      "  • 该包不是 MCP 服务，或缺少必填参数 / 环境变量",
      "  • 网络无法访问 npm registry",
      "可在「连接器 → 编辑」中核对命令，或查看下方日志。",
    ]);
    // What the process said before it went is in the log too, before the handshake entry.
    expect(manager.getServerLogs("a").map((l) => [l.level, l.message])).toEqual([
      ["warn", "error: missing --token"],
      ["error", "Process exited before MCP handshake: fake-server --verbose x"],
    ]);
    expect(running()).toEqual([]);
  });

  it("a subscription the bridge refuses leaves none of the others behind, and nothing is started", async () => {
    program([{ name: "t" }]);
    const listen = host.listen;
    const live = new Set<string>();
    host.listen = async (event, handler) => {
      if (event.startsWith("mcp-close-")) throw "the bridge is gone";
      const unlisten = await listen(event, handler);
      live.add(event);
      return () => {
        live.delete(event);
        unlisten();
      };
    };
    await expect(manager.connectServer(config())).rejects.toThrow("the bridge is gone");
    expect(live).toEqual(new Set());
    expect(spawnCount()).toBe(0);
  });

  it("a program that cannot start passes the host's text on", async () => {
    await expect(manager.connectServer(config({ command: "missing" }))).rejects.toThrow("Failed to spawn 'missing'");
  });

  it.each([
    { over: { transport: "http" }, text: "HTTP transport requires a URL" },
    { over: { command: undefined }, text: "Stdio transport requires a command" },
  ])("$text", async ({ over, text }) => {
    await expect(manager.connectServer(config(over))).rejects.toThrow(text);
  });
});

describe("reconnection", () => {
  it("after the process dies: tools go at once, attempts after 2 s, 5 s and 15 s, then none; a manual connect starts the count again", async () => {
    vi.useFakeTimers();
    program([{ name: "t" }]);
    await manager.connectServer(config());
    const [id] = running();
    host.programs.delete("fake-server");
    host.exit(id!);
    await settle();
    expect(manager.listTools()).toEqual([]);
    expect(manager.isConnected("a")).toBe(false);
    expect(running()).toEqual([]);

    const spawnsAt = [spawnCount()];
    for (const step of [1999, 1, 4999, 1, 14_999, 1, 60_000]) {
      await vi.advanceTimersByTimeAsync(step);
      spawnsAt.push(spawnCount());
    }
    expect(spawnsAt).toEqual([1, 1, 2, 2, 3, 3, 4, 4]);

    program([{ name: "t" }]);
    await manager.connectServer(config());
    host.programs.delete("fake-server");
    host.exit(running()[0]!);
    await settle();
    await vi.advanceTimersByTimeAsync(2000);
    expect(spawnCount()).toBe(6);
  });

  it("a pending reconnect never replaces a connection made by hand", async () => {
    vi.useFakeTimers();
    program([{ name: "t" }]);
    await manager.connectServer(config());
    host.exit(running()[0]!);
    await settle();
    await manager.connectServer(config());
    const manual = running();
    expect(manual).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(running()).toEqual(manual);
    expect(spawnCount()).toBe(2);
    expect(manager.isConnected("a")).toBe(true);
  });

  it("disconnecting by hand cancels a pending reconnect", async () => {
    vi.useFakeTimers();
    program([{ name: "t" }]);
    await manager.connectServer(config());
    host.exit(running()[0]!);
    await settle();
    await manager.disconnectServer("a");
    await vi.advanceTimersByTimeAsync(20_000);
    expect(spawnCount()).toBe(1);
  });
});

describe("disconnecting while a connect is under way", () => {
  it.each(["disconnect", "replace"])("after a %s, the connect registers nothing and its process ends", async (how) => {
    program([{ name: "t" }]);
    const spawns = holdSpawns();
    const connecting = manager.connectServer(config()).catch((error: Error) => error);
    while (spawns.held() === 0) await settle();
    await manager.disconnectServer("a");
    // A new connect under the name is not cancelled by the first one's end.
    const again = how === "replace" ? manager.connectServer(config({ args: ["--new"] })) : null;
    spawns.release();
    expect(await connecting).toBeInstanceOf(McpConnectCancelledError);
    await again;
    await settle();
    expect(manager.isConnected("a")).toBe(how === "replace");
    expect(manager.listTools().map((t) => t.name)).toEqual(how === "replace" ? ["a__t"] : []);
    expect([...host.running.values()].map((r) => r.args)).toEqual(how === "replace" ? [["--new"]] : []);
  });

  it("a reconnect attempt under way when the server is removed leaves nothing and tries no more", async () => {
    vi.useFakeTimers();
    program([{ name: "t" }]);
    await manager.connectServer(config());
    const spawns = holdSpawns();
    host.exit(running()[0]!);
    await settle();
    await vi.advanceTimersByTimeAsync(2000);
    expect(spawns.held()).toBe(1);
    await manager.disconnectServer("a");
    spawns.release();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(manager.isConnected("a")).toBe(false);
    expect(running()).toEqual([]);
    expect(spawnCount()).toBe(2);
  });
});

describe("test connections", () => {
  it("leave a server of the same name untouched and leave nothing behind", async () => {
    program([{ name: "t" }, { name: "u" }]);
    await manager.connectServer(config());
    const logs = manager.getServerLogs("a");
    const tools = manager.listTools().map((t) => t.name);
    const [ownId] = running();

    await expect(manager.testConnection(config())).resolves.toEqual({ success: true, toolCount: 2 });
    expect(manager.isConnected("a")).toBe(true);
    expect(running()).toEqual([ownId]);
    expect(manager.getServerLogs("a")).toEqual(logs);
    expect(manager.listTools().map((t) => t.name)).toEqual(tools);
    expect(manager.getConnectedServers()).toEqual(["a"]);

    const failed = await manager.testConnection(config({ command: "missing" }));
    expect(failed).toEqual({ success: false, error: expect.stringContaining("Failed to spawn 'missing'") });
  });

  it("are invisible to a running agent while they exist", async () => {
    program([{ name: "t" }]);
    await manager.connectServer(config({ name: "__test_1" }));
    expect(manager.isConnected("__test_1")).toBe(false);
    expect(manager.listTools()).toEqual([]);
    expect(manager.getStatus()).toEqual([]);
    expect(manager.getServerToolDetails("__test_1")).toEqual([{ name: "t" }]);
  });
});
