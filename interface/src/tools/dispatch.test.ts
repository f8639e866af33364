import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initLocaleSetting } from "../i18n";
import { homeDir, initPlatform } from "../platform";
import { useSettingsStore } from "../settings/settingsStore";
import { executeToolWithPolicy } from "./dispatch";
import { listAvailableTools, registerBuiltinTools, toolRegistry, validateToolInput } from "./registry";
import { provideToolServices, resetToolServices, type PathCheckResult } from "./services";
import type { PathCheckKind, ToolDefinition, ToolResult } from "./types";

// The host answers from memory (settings persistence and the logger reach it).
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost: make } = await import("../platform/memoryHost");
  const host = make();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => host.invoke(cmd, args) };
});

const HOME = "/Users/alice";

/** A tool that records what it was given and answers `answer`. */
function tool(name: string, answer: ToolResult | ((input: Record<string, unknown>) => ToolResult) = "ok", extra: Partial<ToolDefinition> = {}) {
  const calls: Array<Record<string, unknown>> = [];
  const def: ToolDefinition = {
    name,
    description: `${name} tool`,
    inputSchema: { type: "object", properties: {}, required: [] },
    async execute(input) {
      calls.push(input);
      return typeof answer === "function" ? answer(input) : answer;
    },
    ...extra,
  };
  return { def, calls };
}

/**
 * Path rules for the tests: the workspace /work is open; anything under the
 * home folder needs its first-level folder granted; /etc is refused.
 */
function pathRules() {
  const granted = new Map<string, Set<string>>();
  const asked: Array<{ kind: PathCheckKind; path: string }> = [];
  const checkPath = async (kind: PathCheckKind, path: string): Promise<PathCheckResult> => {
    asked.push({ kind, path });
    const capability = kind === "write" ? "write" : "read";
    if (path.startsWith("/etc")) return { allowed: false, reason: "禁止写入系统目录: /etc" };
    if (path.startsWith("/work/")) return { allowed: true };
    if (path.startsWith(`${HOME}/`)) {
      const folder = `${HOME}/${path.slice(HOME.length + 1).split("/")[0]}`;
      if (granted.get(folder)?.has(capability)) return { allowed: true };
      return { allowed: false, needsPermission: true, permissionPath: folder, capability };
    }
    return { allowed: false, needsPermission: true, permissionPath: path, capability };
  };
  const allowFsPath = vi.fn((path: string, caps: Array<"read" | "write">) => {
    const set = granted.get(path) ?? new Set<string>();
    for (const c of caps) set.add(c);
    granted.set(path, set);
  });
  provideToolServices({ checkPath, allowFsPath });
  return { granted, asked, allowFsPath };
}

const run = (name: string, input: Record<string, unknown>, opts: { confirm?: ReturnType<typeof vi.fn>; file?: ReturnType<typeof vi.fn>; percent?: number } = {}) =>
  executeToolWithPolicy(name, input, opts.confirm as never, opts.file as never, { conversationId: "c1", loopId: "l1" }, opts.percent);

beforeEach(async () => {
  window.__TARNIX_INTERNALS__ = { transport: "desktop", label: "main", os: { platform: "macos" } };
  await initPlatform();
  initLocaleSetting("zh-CN");
  useSettingsStore.setState({ permissionMode: "default" });
  toolRegistry.clear();
  resetToolServices();
});

afterEach(() => {
  delete window.__TARNIX_INTERNALS__;
});

describe("input validation", () => {
  const schema = {
    type: "object" as const,
    properties: {
      path: { type: "string", description: "Absolute path to the file" },
      limit: { type: "number" },
      mode: {},
    },
    required: ["path", "limit", "mode"],
  };
  const def = tool("read_file", "ok", { inputSchema: schema }).def;

  it("arguments that were not JSON give the Chinese parse-error text with the required parameters", () => {
    expect(validateToolInput(def, { _parse_error: "Unexpected token" })).toBe(
      'Error: 工具 "read_file" 的调用参数不是合法 JSON，无法解析。\n该工具的必填参数：path, limit, mode\n' +
        "请重新调用该工具，arguments 字段必须是严格序列化的 JSON 字符串。如果连续多次失败，可能是模型本轮输出已达上限。",
    );
    const noRequired = tool("x").def;
    expect(validateToolInput(noRequired, { _parse_error: "x" })).toBe(
      'Error: 工具 "x" 的调用参数不是合法 JSON，无法解析。\n' +
        "请重新调用该工具，arguments 字段必须是严格序列化的 JSON 字符串。如果连续多次失败，可能是模型本轮输出已达上限。",
    );
  });

  it("a null parameter counts as missing; the text lists every required parameter with its type", () => {
    expect(validateToolInput(def, { path: "/a", limit: null })).toBe(
      [
        'Error: tool "read_file" is missing required parameter(s): limit, mode.',
        "Expected parameters:",
        "  path: string — Absolute path to the file",
        "  limit: number",
        "  mode: string",
        "Please retry with all required parameters.",
      ].join("\n"),
    );
    expect(validateToolInput(def, { path: "", limit: 0, mode: false })).toBeNull();
  });

  it("the registry answers unknown names, invalid input and throwing tools with texts", async () => {
    const { def: thrower, calls } = tool("boom", () => {
      throw new Error("disk on fire");
    });
    toolRegistry.register(thrower);
    toolRegistry.register({ ...def });
    await expect(toolRegistry.execute("nope", {}, {})).resolves.toBe('Error: Unknown tool "nope"');
    await expect(toolRegistry.execute("boom", {}, {})).resolves.toBe('Error executing tool "boom": disk on fire');
    expect(calls).toHaveLength(1);
    await expect(toolRegistry.execute("read_file", { _parse_error: "x" }, {})).resolves.toMatch(/^Error: 工具 "read_file"/);
  });
});

describe("the registry and the offered tools", () => {
  it("built-in tools are registered in their fixed order whatever the order given; others are left out", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    registerBuiltinTools([tool("tool_search").def, tool("not_ours").def, tool("get_system_info").def, tool("run_command").def]);
    expect(toolRegistry.getAll().map((t) => t.name)).toEqual(["get_system_info", "run_command", "tool_search"]);
    warn.mockRestore();
  });

  it("MCP tools follow the built-in ones; a taken name and the browser tools the bridge replaces are left out", () => {
    toolRegistry.register(tool("read_file").def);
    const connected = new Set(["files", "playwright"]);
    provideToolServices({
      mcpManager: {
        listTools: () => [
          tool("read_file").def,
          tool("files__read_file").def,
          tool("playwright__browser_click").def,
          tool("playwright__browser_console").def,
        ],
        isConnected: (s) => connected.has(s),
        callTool: async () => "",
      },
    });
    const names = () => listAvailableTools().map((t) => t.name);
    expect(names()).toEqual(["read_file", "files__read_file", "playwright__browser_click", "playwright__browser_console"]);
    expect(listAvailableTools()[0]).toBe(toolRegistry.get("read_file"));
    connected.add("tarnix-browser-bridge");
    expect(names()).toEqual(["read_file", "files__read_file", "playwright__browser_console"]);
  });
});

describe("commands under the permission mode", () => {
  it.each([
    { mode: "default", command: "cp a.txt b.txt", asks: false },
    { mode: "default", command: "rm notes.txt", asks: true },
    { mode: "auto", command: "ls -la", asks: false },
    { mode: "auto", command: "rm notes.txt", asks: true },
    { mode: "strict", command: "ls", asks: true },
  ])("$mode: `$command` asks: $asks", async ({ mode, command, asks }) => {
    useSettingsStore.setState({ permissionMode: mode as "default" });
    const { def, calls } = tool("run_command", "done");
    toolRegistry.register(def);
    const confirm = vi.fn(async (_request: unknown) => true);
    await expect(run("run_command", { command }, { confirm })).resolves.toBe("done");
    expect(confirm).toHaveBeenCalledTimes(asks ? 1 : 0);
    if (asks) expect(confirm.mock.calls[0]![0]).toMatchObject({ command, level: mode === "strict" ? "safe" : "warn" });
    expect(calls).toHaveLength(1);
  });

  it.each([
    { name: "the cwd it names", input: { cwd: "/work/app" }, workspacePath: "/work", folder: "/work/app" },
    { name: "the run's workspace", input: {}, workspacePath: "/work", folder: "/work" },
    { name: "the home folder without either", input: {}, workspacePath: undefined, folder: null },
  ])("the question names the folder the command runs in: $name", async ({ input, workspacePath, folder }) => {
    useSettingsStore.setState({ permissionMode: "strict" });
    toolRegistry.register(tool("run_command", "done").def);
    const confirm = vi.fn(async (_request: unknown) => true);
    const context = { conversationId: "c1", loopId: "l1", ...(workspacePath ? { workspacePath } : {}) };
    await expect(executeToolWithPolicy("run_command", { command: "ls", ...input }, confirm as never, undefined, context)).resolves.toBe("done");
    expect(confirm.mock.calls[0]![0]).toMatchObject({ command: "ls", folder: folder ?? (await homeDir()) });
  });

  it("a blocked command is refused in every mode without a question", async () => {
    const { def, calls } = tool("run_command");
    toolRegistry.register(def);
    for (const mode of ["default", "auto", "strict"] as const) {
      useSettingsStore.setState({ permissionMode: mode });
      const confirm = vi.fn(async () => true);
      const answer = await run("run_command", { command: "rm -rf /" }, { confirm });
      expect(answer).toMatch(/^Error: 此命令因安全原因被阻止执行: \S/);
      expect(confirm).not.toHaveBeenCalled();
    }
    expect(calls).toHaveLength(0);
  });

  it("a refusal gives the cancelled text; without anyone to ask the command is not run", async () => {
    const { def, calls } = tool("run_command");
    toolRegistry.register(def);
    await expect(run("run_command", { command: "rm notes.txt" }, { confirm: vi.fn(async () => false) })).resolves.toBe(
      "[用户取消了此操作]",
    );
    await expect(run("run_command", { command: "rm notes.txt" })).resolves.toBe(
      "Error: 以下命令需要你的确认才能执行： rm notes.txt",
    );
    expect(calls).toHaveLength(0);
    initLocaleSetting("en-US");
    await expect(run("run_command", { command: "rm notes.txt" }, { confirm: vi.fn(async () => false) })).resolves.toBe(
      "[User cancelled this operation]",
    );
  });
});

describe("paths under the permission mode", () => {
  it("a write to an ungranted folder asks; approval grants and the tool runs; refusal names the folder", async () => {
    const rules = pathRules();
    const { def, calls } = tool("write_file", "written");
    toolRegistry.register(def);
    const file = vi.fn(async (req: { path: string; capability: "write" }) => {
      rules.allowFsPath(req.path, [req.capability]);
      return true;
    });
    await expect(run("write_file", { path: `${HOME}/Notes/new/a.md` }, { file })).resolves.toBe("written");
    expect(file).toHaveBeenCalledExactlyOnceWith({ path: `${HOME}/Notes`, capability: "write", toolName: "write_file" });

    await expect(run("write_file", { path: `${HOME}/Other/a.md` }, { file: vi.fn(async () => false) })).resolves.toBe(
      `[用户拒绝了访问 ${HOME}/Other]`,
    );
    // Approved, yet the rules still refuse: the reason, or the plain denial.
    await expect(run("write_file", { path: `${HOME}/Third/a.md` }, { file: vi.fn(async () => true) })).resolves.toBe(
      "Error: 路径访问被拒绝",
    );
    expect(calls).toHaveLength(1);
  });

  it("without a file callback the model is told which folder needs the user's authorization", async () => {
    pathRules();
    const { def, calls } = tool("write_file");
    toolRegistry.register(def);
    await expect(run("write_file", { path: `${HOME}/Projects/x/y.txt` })).resolves.toBe(
      `Error: 需要用户授权才能访问 ${HOME}/Projects`,
    );
    expect(calls).toHaveLength(0);
  });

  it("auto mode: a read outside the granted folders is granted for reading only and goes on; a write still asks", async () => {
    useSettingsStore.setState({ permissionMode: "auto" });
    const rules = pathRules();
    toolRegistry.register(tool("read_file", "content").def);
    toolRegistry.register(tool("write_file", "written").def);
    const file = vi.fn(async () => false);
    await expect(run("read_file", { path: `${HOME}/Documents/a/b.txt` }, { file })).resolves.toBe("content");
    expect(rules.allowFsPath).toHaveBeenCalledExactlyOnceWith(`${HOME}/Documents`, ["read"]);
    expect(file).not.toHaveBeenCalled();
    await expect(run("write_file", { path: `${HOME}/Documents/a/b.txt` }, { file })).resolves.toBe(
      `[用户拒绝了访问 ${HOME}/Documents]`,
    );
  });

  it("a refusal without a folder to grant gives its reason; list_directory uses the listing check", async () => {
    const rules = pathRules();
    toolRegistry.register(tool("write_file").def);
    toolRegistry.register(tool("list_directory", "a\nb").def);
    await expect(run("write_file", { path: "/etc/hosts" })).resolves.toBe("Error: 禁止写入系统目录: /etc");
    await run("list_directory", { path: "/work/src" });
    expect(rules.asked.at(-1)).toEqual({ kind: "list", path: "/work/src" });
  });

  it("every path-taking input of a tool is checked, not only `path`", async () => {
    const rules = pathRules();
    const { def, calls } = tool("process_image", "done", {
      pathInputs: [
        { key: "input_path", check: "read" },
        { key: "output_path", check: "write" },
      ],
    });
    toolRegistry.register(def);
    await expect(run("process_image", { input_path: "/work/in.png", output_path: "/etc/out.png" })).resolves.toBe(
      "Error: 禁止写入系统目录: /etc",
    );
    await expect(run("process_image", { input_path: "/work/in.png", output_path: ["/etc/x"] })).resolves.toBe(
      "Error: 路径访问被拒绝",
    );
    expect(calls).toHaveLength(0);
    await expect(run("process_image", { input_path: "/work/in.png", output_path: "/work/out.png" })).resolves.toBe("done");
    expect(rules.asked.slice(-2)).toEqual([
      { kind: "read", path: "/work/in.png" },
      { kind: "write", path: "/work/out.png" },
    ]);
  });

  it.each(["~/.ssh/x", "notes.txt", "-delete", "--exec=rm"])("a path that is not absolute (%s) is refused without asking", async (path) => {
    const rules = pathRules();
    const askFile = vi.fn(async () => true);
    const { def, calls } = tool("read_file");
    toolRegistry.register(def);
    await expect(run("read_file", { path }, { file: askFile })).resolves.toBe(`Error: path must be an absolute path, got ${JSON.stringify(path)}`);
    expect(rules.asked).toEqual([]);
    expect(askFile).not.toHaveBeenCalled();
    expect(calls).toHaveLength(0);
  });

  it("without path rules a file tool does not run", async () => {
    const { def, calls } = tool("read_file");
    toolRegistry.register(def);
    await expect(run("read_file", { path: "/work/a" })).resolves.toBe("Error: 路径访问被拒绝");
    expect(calls).toHaveLength(0);
  });
});

describe("strict mode asks before the tools nothing else checks", () => {
  /** A connected MCP server "files" whose calls are recorded. */
  function mcpServer() {
    const callTool = vi.fn(async (_server: string, _tool: string, _input: Record<string, unknown>) => "server did it");
    provideToolServices({ mcpManager: { listTools: () => [], isConnected: (s) => s === "files", callTool } });
    return callTool;
  }

  // Each call, and how it is told to the user.
  const CALLS = [
    { name: "files__write_file", input: { path: "/outside/x.txt", content: "hi" }, subject: { server: "files", name: "write_file" } },
    { name: "http_fetch", input: { url: "https://example.com/" }, subject: { name: "http_fetch" } },
    { name: "web_search", input: { query: "news" }, subject: { name: "web_search" } },
    { name: "clipboard_write", input: { text: "secret" }, subject: { name: "clipboard_write" } },
    // Its save path is checked, the service it asks is not.
    { name: "generate_image", input: { prompt: "a cat" }, subject: { name: "generate_image" }, pathInputs: [{ key: "save_path", check: "write" }] },
  ] as const;

  function setUp(call: (typeof CALLS)[number]) {
    const callTool = mcpServer();
    const extra = "pathInputs" in call ? { pathInputs: [...call.pathInputs] } : {};
    const builtin = tool(call.name, "tool did it", extra);
    if (!call.name.includes("__")) toolRegistry.register(builtin.def);
    // What ran: the server's calls or the built-in tool's.
    const ran = () => (call.name.includes("__") ? callTool.mock.calls.length : builtin.calls.length);
    return { ran };
  }

  it.each(CALLS)("strict: $name asks with the server, tool and arguments; declined, it does not run", async (call) => {
    useSettingsStore.setState({ permissionMode: "strict" });
    const { ran } = setUp(call);
    const confirm = vi.fn(async (_request: unknown) => false);
    await expect(run(call.name, call.input, { confirm })).resolves.toBe("[用户取消了此操作]");
    expect(ran()).toBe(0);
    expect(confirm).toHaveBeenCalledExactlyOnceWith({
      command: call.name,
      level: "warn",
      reason: "严格模式下，每次调用工具前都需要你的确认。",
      tool: { ...call.subject, arguments: JSON.stringify(call.input, null, 2) },
    });

    confirm.mockImplementation(async () => true);
    await expect(run(call.name, call.input, { confirm })).resolves.toBe(call.name.includes("__") ? "server did it" : "tool did it");
    expect(ran()).toBe(1);

    // Nobody to ask: refused, not run.
    await expect(run(call.name, call.input)).resolves.toBe(`Error: 以下工具调用需要你的确认才能执行： ${call.name}`);
    expect(ran()).toBe(1);
  });

  it.each(["default", "auto"] as const)("%s mode: none of them asks", async (mode) => {
    useSettingsStore.setState({ permissionMode: mode });
    for (const call of CALLS) {
      toolRegistry.clear();
      const { ran } = setUp(call);
      const confirm = vi.fn(async () => false);
      await run(call.name, call.input, { confirm });
      expect(confirm, call.name).not.toHaveBeenCalled();
      expect(ran(), call.name).toBe(1);
    }
  });

  it("strict: a tool with a check of its own is asked about once, by that check", async () => {
    useSettingsStore.setState({ permissionMode: "strict" });
    pathRules();
    toolRegistry.register(tool("run_command", "ran").def);
    toolRegistry.register(tool("read_file", "content").def);
    const confirmed = { request: () => ({ command: "read the clipboard", reason: "secrets" }), refused: "not read" };
    toolRegistry.register(tool("clipboard_read", "text", { confirmation: confirmed }).def);
    toolRegistry.register(tool("request_workspace", "chosen").def);
    const confirm = vi.fn(async (_request: unknown) => true);
    await expect(run("run_command", { command: "ls" }, { confirm })).resolves.toBe("ran");
    await expect(run("clipboard_read", {}, { confirm })).resolves.toBe("text");
    // Its own question to the user is the confirmation.
    await expect(run("request_workspace", { reason: "to sort files" }, { confirm })).resolves.toBe("chosen");
    expect(confirm.mock.calls.map(([request]) => request)).toEqual([
      expect.objectContaining({ command: "ls", level: "safe" }),
      { command: "read the clipboard", reason: "secrets", level: "warn" },
    ]);
    // A path the rules let through needs no question.
    await expect(run("read_file", { path: "/work/a.txt" }, { confirm })).resolves.toBe("content");
    expect(confirm).toHaveBeenCalledTimes(2);
  });

  it("the card gets the arguments as JSON cut to 2,000 characters", async () => {
    useSettingsStore.setState({ permissionMode: "strict" });
    const callTool = mcpServer();
    const confirm = vi.fn(async (_request: { tool?: { arguments: string } }) => false);
    const content = `${"x".repeat(3_000)}END`;
    await run("files__write_file", { path: "/a", content }, { confirm });
    const shown = confirm.mock.calls[0]![0].tool!.arguments;
    const whole = JSON.stringify({ path: "/a", content }, null, 2);
    expect(shown).toHaveLength(2_000);
    expect(shown).toBe(`${whole.slice(0, 1_999)}…`);
    expect(callTool).not.toHaveBeenCalled();
    // The model's whole input still reaches the server once allowed.
    confirm.mockImplementation(async () => true);
    await run("files__write_file", { path: "/a", content }, { confirm });
    expect(callTool).toHaveBeenCalledExactlyOnceWith("files", "write_file", { path: "/a", content });
  });

  it("a call to a server that is not connected is not asked about", async () => {
    useSettingsStore.setState({ permissionMode: "strict" });
    mcpServer();
    const confirm = vi.fn(async () => true);
    await expect(run("other__tool", {}, { confirm })).resolves.toBe('Error: Unknown tool "other__tool"');
    expect(confirm).not.toHaveBeenCalled();
  });
});

describe("results", () => {
  it("a system refusal from a path tool gets the macOS hint and is not cut", async () => {
    pathRules();
    const refusal = `Error reading file: EPERM: operation not permitted ${"x".repeat(20_000)}`;
    toolRegistry.register(tool("read_file", refusal).def);
    const answer = await run("read_file", { path: "/work/a" });
    expect(answer).toBe(
      `${refusal}\n\nmacOS 系统未授权岚朵奇访问此位置。请前往「系统设置 → 隐私与安全性 → 文件和文件夹」中授权 Tarnix，然后重启 Tarnix。`,
    );
  });

  it("texts are cut by the tool's limits at the given context use; blocks pass unchanged", async () => {
    const blocks: ToolResult = [{ type: "image", source: { type: "base64", media_type: "image/png", data: "AAAA" } }];
    toolRegistry.register(tool("get_system_info", "s".repeat(5_000)).def);
    toolRegistry.register(tool("screenshot_tool", blocks).def);
    expect(((await run("get_system_info", {})) as string).length).toBe(2_950 + 500 + "\n\n[... 1550 characters omitted ...]\n\n".length);
    expect(((await run("get_system_info", {}, { percent: 90 })) as string).length).toBeLessThan(1_600);
    await expect(run("screenshot_tool", {})).resolves.toBe(blocks);
  });

  it("an MCP tool reaches its server under its whole name; the server is the part before the first __", async () => {
    const callTool = vi.fn(async () => "t".repeat(4_000));
    provideToolServices({ mcpManager: { listTools: () => [], isConnected: (s) => s === "files", callTool } });
    const answer = await run("files__read__raw", { a: 1 });
    expect(callTool).toHaveBeenCalledExactlyOnceWith("files", "read__raw", { a: 1 });
    expect((answer as string).length).toBeLessThan(4_000);
    await expect(run("other__tool", {})).resolves.toBe('Error: Unknown tool "other__tool"');
    await expect(run("plain", {})).resolves.toBe('Error: Unknown tool "plain"');
  });

  it("an MCP failure reaches the caller as a throw", async () => {
    provideToolServices({
      mcpManager: { listTools: () => [], isConnected: () => true, callTool: async () => Promise.reject(new Error("timed out")) },
    });
    await expect(run("files__read", {})).rejects.toThrow("timed out");
  });
});
