import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeMcpHost, type FakeMcpHost } from "./fakeMcpHost";

const bridge = vi.hoisted(() => ({ host: null as unknown as FakeMcpHost }));
vi.mock("../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host.invoke(cmd, args),
  listen: (event: string, handler: never) => bridge.host.listen(event, handler),
  emit: async () => {},
  emitTo: async () => {},
}));

const KEY = "tarnix-mcp-store";
type Mcp = typeof import("./index");
let m: Mcp;
let host: FakeMcpHost;

/** A page load: fresh modules over what web storage and the host hold. */
async function load(): Promise<Mcp> {
  vi.resetModules();
  m = await import("./index");
  return m;
}
const stored = () => JSON.parse(localStorage.getItem(KEY) ?? "null");
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(async () => {
  localStorage.clear();
  host = createFakeMcpHost();
  host.programs.set("fake-server", { tools: [{ name: "t", description: "T" }] });
  bridge.host = host;
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  await load();
});

afterEach(async () => {
  await m.disconnectAllMcpServers();
  vi.restoreAllMocks();
});

describe("a new store", () => {
  it("holds gitnexus disabled, and start-up connects nothing for it", async () => {
    expect(m.useMcpStore.getState().servers.gitnexus).toEqual({
      config: { name: "gitnexus", command: "npx", args: ["-y", "gitnexus@latest", "mcp"], env: {}, enabled: false, timeout: 60000 },
      status: "disconnected",
      tools: [],
    });
    await m.connectEnabledMcpServers();
    expect(host.calls.some((c) => c.cmd === "mcp_spawn")).toBe(false);
  });
});

describe("migration", () => {
  it.each([
    { version: 1, servers: { mine: { config: { name: "mine", command: "x" }, status: "connected", tools: [] } }, expected: ["mine", "gitnexus"] },
    { version: undefined, servers: {}, expected: ["gitnexus"] },
    { version: 2, servers: { mine: { config: { name: "mine", command: "x" }, status: "disconnected", tools: [] } }, expected: ["mine"] },
  ])("a version-$version record gives $expected", async ({ version, servers, expected }) => {
    localStorage.setItem(KEY, JSON.stringify(version === undefined ? { state: { servers } } : { state: { servers }, version }));
    await load();
    const state = m.useMcpStore.getState().servers;
    expect(Object.keys(state)).toEqual(expected);
    expect(Object.values(state).every((e) => e.status === "disconnected")).toBe(true);
  });

  it("survives a damaged record and damaged entries", async () => {
    localStorage.setItem(KEY, JSON.stringify({ state: { servers: { bad: 5, ok: { config: { command: "x", args: [1, "a"] } } } }, version: 2 }));
    await load();
    expect(m.useMcpStore.getState().servers).toEqual({ ok: { config: { name: "ok", command: "x", args: ["a"] }, status: "disconnected", tools: [] } });
    localStorage.setItem(KEY, "{oops");
    await load();
    expect(Object.keys(m.useMcpStore.getState().servers)).toEqual(["gitnexus"]);
  });
});

describe("persistence", () => {
  it("never writes status, tools, errors or env and header values; they come back from the secret store after a restart", async () => {
    const store = m.useMcpStore.getState();
    store.addServer({ name: "gh", command: "fake-server", env: { GITHUB_TOKEN: "ghp_secret" } });
    store.addServer({ name: "web", url: "https://mcp.example/", headers: { Authorization: "Bearer abc123" }, enabled: false });
    await m.useMcpStore.getState().connectServer("gh");
    m.useMcpStore.setState((s) => ({ servers: { ...s.servers, web: { ...s.servers.web!, status: "error", error: "boom" } } }));
    const text = localStorage.getItem(KEY)!;
    for (const word of ["ghp_secret", "abc123", '"connected"', "boom", '"t"']) expect(text).not.toContain(word);
    expect(stored().state.servers.gh.config.env).toEqual({ GITHUB_TOKEN: "" });
    expect(host.secrets.get("mcp:gh")).toBe(JSON.stringify({ env: { GITHUB_TOKEN: "ghp_secret" }, headers: {} }));

    await m.disconnectAllMcpServers();
    await load();
    await m.connectEnabledMcpServers();
    expect(m.useMcpStore.getState().servers.gh!.status).toBe("connected");
    expect(host.spawns.at(-1)!.env).toEqual({ GITHUB_TOKEN: "ghp_secret" });
    expect(m.useMcpStore.getState().servers.web!.config.headers).toEqual({ Authorization: "Bearer abc123" });
  });

  it("moves values an earlier version left in web storage into the secret store", async () => {
    localStorage.setItem(KEY, JSON.stringify({ state: { servers: { old: { config: { name: "old", command: "x", env: { K: "v1" } } } } }, version: 2 }));
    await load();
    expect(m.useMcpStore.getState().servers.old!.config.env).toEqual({ K: "v1" });
    await m.loadMcpSecrets();
    await settle();
    expect(host.secrets.get("mcp:old")).toBe(JSON.stringify({ env: { K: "v1" }, headers: {} }));
    expect(stored().state.servers.old.config.env).toEqual({ K: "" });
  });
});

describe("values not read back", () => {
  /** A restart with the token in the secret store; `failRead` makes its first read fail. */
  async function restartWithToken(failRead: boolean) {
    m.useMcpStore.getState().addServer({ name: "gh", command: "fake-server", env: { GITHUB_TOKEN: "ghp_secret", DEBUG: "1" } });
    await settle();
    await load();
    if (!failRead) return;
    const invoke = host.invoke;
    let failed = false;
    host.invoke = async (cmd, args) => {
      if (cmd === "secret_get" && args?.key === "mcp:gh" && !failed) {
        failed = true;
        throw "the keychain is locked";
      }
      return invoke(cmd, args);
    };
    await m.loadMcpSecrets();
  }

  it.each([
    { case: "after a failed read", failRead: true },
    { case: "before the secrets were loaded", failRead: false },
  ])("$case, an edit of the arguments keeps the stored values; only a removed name goes", async ({ failRead }) => {
    await restartWithToken(failRead);
    // The page saves the whole form: the value names it was shown, with empty texts.
    m.useMcpStore.getState().updateServer("gh", { args: ["--new"], env: { GITHUB_TOKEN: "" } });
    await settle();
    expect(host.secrets.get("mcp:gh")).toBe(JSON.stringify({ env: { GITHUB_TOKEN: "ghp_secret" }, headers: {} }));
    expect(m.useMcpStore.getState().servers.gh!.config).toMatchObject({ args: ["--new"], env: { GITHUB_TOKEN: "ghp_secret" } });
    m.useMcpStore.getState().updateServer("gh", { env: { GITHUB_TOKEN: "ghp_new" } });
    await settle();
    expect(host.secrets.get("mcp:gh")).toBe(JSON.stringify({ env: { GITHUB_TOKEN: "ghp_new" }, headers: {} }));
  });
});

describe("editing", () => {
  it.each(["a__b", "has space", "", "ünï", "semi;colon", "a_", "_a"])("refuses the name %j", (name) => {
    expect(() => m.useMcpStore.getState().addServer({ name, command: "x" })).toThrow(m.InvalidMcpServerNameError);
    expect(m.useMcpStore.getState().servers[name]).toBeUndefined();
  });

  it("adding under a connected name closes the old connection first", async () => {
    const store = m.useMcpStore.getState();
    store.addServer({ name: "s", command: "fake-server" });
    await m.useMcpStore.getState().connectServer("s");
    expect(m.mcpManager.isConnected("s")).toBe(true);
    m.useMcpStore.getState().addServer({ name: "s", command: "fake-server", args: ["--new"] });
    expect(m.mcpManager.isConnected("s")).toBe(false);
    await settle();
    expect(host.running.size).toBe(0);
    expect(m.useMcpStore.getState().servers.s).toMatchObject({ status: "disconnected", config: { args: ["--new"], enabled: true } });
  });

  it("removing a server while it connects leaves no connection, process or entry behind", async () => {
    const invoke = host.invoke;
    let open!: () => void;
    const gate = new Promise<void>((resolve) => (open = resolve));
    host.invoke = async (cmd, args) => {
      if (cmd === "mcp_spawn") await gate;
      return invoke(cmd, args);
    };
    m.useMcpStore.getState().addServer({ name: "s", command: "fake-server" });
    const connecting = m.useMcpStore.getState().connectServer("s");
    await settle();
    m.useMcpStore.getState().removeServer("s");
    open();
    await connecting;
    await settle();
    expect(m.useMcpStore.getState().servers.s).toBeUndefined();
    expect(m.mcpManager.isConnected("s")).toBe(false);
    expect(host.running.size).toBe(0);
  });

  it("removing a server whose process died cancels its pending reconnect", async () => {
    vi.useFakeTimers();
    try {
      m.useMcpStore.getState().addServer({ name: "s", command: "fake-server" });
      await m.connectEnabledMcpServers();
      host.exit([...host.running.keys()][0]!);
      await settle();
      expect(m.useMcpStore.getState().servers.s!.status).toBe("disconnected");
      m.useMcpStore.getState().removeServer("s");
      await vi.advanceTimersByTimeAsync(30_000);
      expect(host.spawns).toHaveLength(1);
      expect(m.mcpManager.isConnected("s")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it("an update can clear env and headers, and a field given as undefined is removed", () => {
    const store = m.useMcpStore.getState();
    store.addServer({ name: "s", command: "x", env: { A: "1" }, headers: { H: "2" }, timeout: 5000 });
    store.updateServer("s", { env: {}, headers: undefined, timeout: undefined });
    const config = m.useMcpStore.getState().servers.s!.config;
    expect(config.env).toEqual({});
    expect("headers" in config).toBe(false);
    expect("timeout" in config).toBe(false);
    expect(host.secrets.has("mcp:s")).toBe(false);
  });

  it("a failed connect lands in the entry's error, and syncing follows the manager", async () => {
    const store = m.useMcpStore.getState();
    store.addServer({ name: "bad", command: "missing" });
    store.addServer({ name: "good", command: "fake-server" });
    await m.connectEnabledMcpServers();
    const servers = m.useMcpStore.getState().servers;
    expect(servers.bad).toMatchObject({ status: "error", error: expect.stringContaining("Failed to spawn 'missing'") });
    expect(servers.good).toMatchObject({ status: "connected", tools: [{ name: "t", description: "T" }] });
    host.exit([...host.running.keys()][0]!);
    await settle();
    expect(m.useMcpStore.getState().servers.good).toMatchObject({ status: "disconnected", tools: [] });
  });
});
