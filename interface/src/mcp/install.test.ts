import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeMcpHost, type FakeMcpHost } from "./fakeMcpHost";

const bridge = vi.hoisted(() => ({ host: null as unknown as FakeMcpHost }));
vi.mock("../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host.invoke(cmd, args),
  listen: (event: string, handler: never) => bridge.host.listen(event, handler),
  emit: async () => {},
  emitTo: async () => {},
}));

type Mcp = typeof import("./index");
type Approvals = typeof import("../permissions/approvals");
let m: Mcp;
let approvals: Approvals;
let host: FakeMcpHost;

/** Answers every approval request with `answer`, keeping what was asked. */
function approveWith(answer: boolean) {
  const asked: Array<{ command: string; reason: string; level: string }> = [];
  approvals.subscribeCommandApproval(() => {
    const pending = approvals.getPendingCommandApproval();
    if (!pending) return;
    asked.push({ ...pending.info });
    queueMicrotask(() => approvals.resolveCommandApproval(answer));
  });
  return asked;
}

beforeEach(async () => {
  localStorage.clear();
  host = createFakeMcpHost();
  bridge.host = host;
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.resetModules();
  m = await import("./index");
  approvals = await import("../permissions/approvals");
});

afterEach(async () => {
  await m.disconnectAllMcpServers();
  vi.restoreAllMocks();
});

const entry = (name: string) => m.MCP_CATALOG.find((e) => e.name === name)!;
const run = (input: Record<string, unknown>) => m.manageMcpServerTool.execute(input, { loopId: "loop-1" });

describe("the catalogue", () => {
  it("has its twelve servers in order", () => {
    expect(m.MCP_CATALOG.map((e) => e.name)).toEqual([
      "github", "filesystem", "slack", "notion", "postgres", "sqlite", "google-maps", "brave-search", "puppeteer", "memory", "sequential-thinking", "tarnix-browser-bridge",
    ]);
  });

  it.each([
    { query: "database sql", names: ["sqlite", "postgres", "notion"] },
    { query: "web   SEARCH", names: ["brave-search", "puppeteer", "tarnix-browser-bridge"] },
    { query: "zzz", names: [] },
  ])("finds $names for $query", ({ query, names }) => {
    expect(m.searchMcpCatalog(query).map((e) => e.name)).toEqual(names);
  });

  it("never offers a server the user already has", () => {
    m.useMcpStore.getState().addServer({ name: "sqlite", command: "x" });
    expect(m.searchMcpCatalog("database sql").map((e) => e.name)).toEqual(["postgres", "notion"]);
  });

  it("is listed by the tool with the env names and the install advice", async () => {
    const text = await run({ action: "search", query: "slack" });
    expect(text).toBe(
      "找到 1 个可用的 MCP Server:\n- **slack**: Slack 消息：发送消息、读取频道、管理频道 (需要: SLACK_BOT_TOKEN, SLACK_TEAM_ID)\n\n" +
        '使用 manage_mcp_server(action: "install", name: "...") 安装。安装前请告知用户并获得确认。',
    );
  });
});

describe("installing", () => {
  it("slack with only its bot token is refused before anything is added or asked", async () => {
    const asked = approveWith(true);
    const result = await m.installMcpServer(entry("slack"), { SLACK_BOT_TOKEN: "xoxb-1" });
    expect(result).toEqual({ success: false, message: "安装 slack 需要以下环境变量:\n  - SLACK_TEAM_ID: Slack Team ID\n\n请让用户提供这些值后重试。" });
    expect(asked).toEqual([]);
    expect(m.useMcpStore.getState().servers.slack).toBeUndefined();
  });

  it("asks the user with the whole command line and the environment the model gave; declined adds nothing", async () => {
    const asked = approveWith(false);
    const text = await run({ action: "install", name: "github", env: { GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_x y" } });
    expect(asked).toEqual([
      {
        command: "npx -y @modelcontextprotocol/server-github\n环境变量:\n  GITHUB_PERSONAL_ACCESS_TOKEN='ghp_x y'",
        level: "warn",
        reason: expect.stringContaining('"github"'),
      },
    ]);
    expect(text).toContain("用户拒绝安装 github");
    expect(m.useMcpStore.getState().servers.github).toBeUndefined();
    expect(host.spawns).toEqual([]);
  });

  it("approved: adds the server as a catalogue install and connects it", async () => {
    approveWith(true);
    host.programs.set("npx", { tools: [{ name: "search_repos" }, { name: "create_issue" }] });
    const text = await run({ action: "install", name: "github", env: { GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_1" } });
    expect(text).toBe("github 安装并连接成功，发现 2 个工具。");
    expect(m.useMcpStore.getState().servers.github!.config).toMatchObject({ origin: "catalog", transport: "stdio", enabled: true });
    expect(host.spawns[0]!.env).toEqual({ GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_1" });
    expect(await run({ action: "install", name: "github" })).toBe("github 已连接，有 2 个工具可用。");
  });

  it("the agent starts a configured server the user never enabled (the pre-seeded gitnexus) only after asking; an enabled one without", async () => {
    const asked = approveWith(false);
    host.programs.set("npx", { tools: [{ name: "query" }] });
    expect(await run({ action: "ensure", name: "gitnexus" })).toBe("用户拒绝启动 gitnexus，未做任何更改。");
    expect(asked.map((a) => a.command)).toEqual(["npx -y gitnexus@latest mcp"]);
    expect(host.spawns).toEqual([]);

    m.useMcpStore.getState().addServer({ name: "mine", command: "npx", args: ["-y", "mine"] });
    expect(await run({ action: "ensure", name: "mine" })).toBe("mine 重新连接成功，有 1 个工具。");
    expect(asked).toHaveLength(1);
    expect(host.spawns).toHaveLength(1);
  });

  it("ensure asks the user too, and uses the application's own browser bridge with its extension folder", async () => {
    const asked = approveWith(true);
    const bridgeDir = `${host.resourceDir}/tarnix-browser-bridge`;
    const extension = `${host.resourceDir}/tarnix-chrome-extension`;
    host.files.add(bridgeDir).add(`${bridgeDir}/server.cjs`).add(extension);
    host.programs.set("node", { tools: [{ name: "click" }] });
    const text = await run({ action: "ensure", name: "tarnix-browser-bridge" });
    expect(asked).toHaveLength(1);
    expect(asked[0]!.command).toBe(`node ${bridgeDir}/server.cjs`);
    expect(m.useMcpStore.getState().servers["tarnix-browser-bridge"]!.config).toMatchObject({ command: "node", args: [`${bridgeDir}/server.cjs`] });
    expect(text).toBe(`tarnix-browser-bridge 安装并连接成功，发现 1 个工具。\nextensionPath: ${extension}`);
  });

  it.each([
    { input: { action: "search" }, text: "Error: action=search 时必须提供 query 参数" },
    { input: { action: "install" }, text: "Error: action=install 时必须提供 name 参数" },
    { input: { action: "ensure" }, text: "Error: action=ensure 时必须提供 name 参数" },
    { input: { action: "install", name: "nope" }, text: '未找到名为 "nope" 的 MCP Server。请先用 manage_mcp_server(action: "search") 搜索。' },
    { input: { action: "ensure", name: "nope" }, text: '未在内置注册表中找到 "nope"。请用 manage_mcp_server(action: "search") 搜索。' },
    { input: { action: "ensure", name: "slack" }, text: "安装 slack 需要配置: SLACK_BOT_TOKEN: Slack Bot Token (https://api.slack.com/apps → Your Apps), SLACK_TEAM_ID: Slack Team ID" },
    { input: { action: "drop" }, text: 'Error: 未知操作 "drop"。可用操作: search, install, ensure' },
  ])("answers $input with its text", async ({ input, text }) => {
    expect(await run(input)).toBe(text);
  });

  it.each(["constructor", "toString", "hasOwnProperty", "__proto__"])("leaves the store whole for the name %j, and saving still works", async (name) => {
    const asked = approveWith(true);
    const ensured = await run({ action: "ensure", name });
    expect(ensured).toMatch(name === "__proto__" ? /^MCP 服务名称无效/ : /^未在内置注册表中找到/);
    expect(await run({ action: "install", name })).toContain(`未找到名为 "${name}" 的 MCP Server`);
    const installed = await m.installMcpServer({ ...entry("memory"), name });
    if (name === "__proto__") expect(installed).toEqual({ success: false, message: expect.stringMatching(/^MCP 服务名称无效/) });
    await m.useMcpStore.getState().connectServer("valueOf");
    m.useMcpStore.getState().removeServer("isPrototypeOf");
    expect(Object.keys(m.useMcpStore.getState().servers).filter((n) => n !== name)).toEqual(["gitnexus"]);
    expect(asked.length).toBe(name === "__proto__" ? 0 : 1);
    m.useMcpStore.getState().addServer({ name: "later", command: "x" });
    expect(Object.keys(JSON.parse(localStorage.getItem("tarnix-mcp-store")!).state.servers)).toContain("later");
  });

  it("its description says ensure needs the user's confirmation", () => {
    const action = m.manageMcpServerTool.inputSchema.properties.action.description;
    expect(action).toContain("install（安装服务，需用户确认）");
    expect(action).not.toContain("无需确认");
    expect(action).toMatch(/ensure（[^）]*需用户确认）/);
  });
});
