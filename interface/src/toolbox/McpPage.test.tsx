import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { McpServerConfig, McpServerEntry, McpServerLogEntry } from "../mcp";
import { act, buttonNamed, cleanupRendered, click, pressKey, renderForTest } from "../testRender";

// The page talks to the server store and the connection manager only; here
// both are small stand-ins that keep their state in memory and record what
// the page asked of them.
const fake = vi.hoisted(() => ({
  tools: {} as Record<string, { name: string; description?: string }[]>,
  failing: {} as Record<string, string>,
  logs: {} as Record<string, { timestamp: number; level: "info" | "warn" | "error"; message: string }[]>,
  listeners: new Set<() => void>(),
  connects: [] as string[],
  refuse: new Set<string>(),
  testAnswer: { success: true, toolCount: 3 } as { success: true; toolCount: number } | { success: false; error: string },
}));

vi.mock("../mcp", async (importOriginal) => {
  const real = await importOriginal<typeof import("../mcp")>();
  const { create } = await import("zustand");
  type Entry = import("../mcp").McpServerEntry;
  type Config = import("../mcp").McpServerConfig;
  interface FakeStore {
    servers: Record<string, Entry>;
    addServer(config: Config): void;
    removeServer(name: string): void;
    updateServer(name: string, partial: Partial<Config>): void;
    connectServer(name: string): Promise<void>;
    disconnectServer(name: string): Promise<void>;
    clearServerError(name: string): void;
  }
  const patch = (set: (f: (s: FakeStore) => Partial<FakeStore>) => void, name: string, change: Partial<Entry>) =>
    set((s) => (s.servers[name] ? { servers: { ...s.servers, [name]: { ...s.servers[name], ...change } } } : {}));
  const useMcpStore = create<FakeStore>()((set, get) => ({
    servers: {},
    addServer(config) {
      if (!real.isValidMcpServerName(config.name) || fake.refuse.has(config.name)) {
        throw new real.InvalidMcpServerNameError(`store refused "${config.name}"`);
      }
      set((s) => ({ servers: { ...s.servers, [config.name]: { config: { enabled: true, ...config }, status: "disconnected", tools: [] } } }));
    },
    removeServer(name) {
      set((s) => {
        const servers = { ...s.servers };
        delete servers[name];
        return { servers };
      });
    },
    updateServer(name, partial) {
      const entry = get().servers[name];
      if (entry) patch(set, name, { config: { ...entry.config, ...partial } });
    },
    async connectServer(name) {
      if (!get().servers[name]) return;
      fake.connects.push(name);
      patch(set, name, { status: "connecting", error: undefined });
      await Promise.resolve();
      const failure = fake.failing[name];
      if (failure !== undefined) patch(set, name, { status: "error", error: failure });
      else patch(set, name, { status: "connected", tools: fake.tools[name] ?? [] });
    },
    async disconnectServer(name) {
      patch(set, name, { status: "disconnected", tools: [] });
    },
    clearServerError(name) {
      if (get().servers[name]?.status === "error") patch(set, name, { status: "disconnected", error: undefined });
    },
  }));
  const mcpManager = {
    subscribe(listener: () => void) {
      fake.listeners.add(listener);
      return () => fake.listeners.delete(listener);
    },
    getServerLogs: (name: string) => fake.logs[name] ?? [],
    testConnection: vi.fn(async () => fake.testAnswer),
  };
  return { ...real, useMcpStore, mcpManager, resolveBrowserBridgeCommand: async () => null };
});

type Modules = {
  mcp: typeof import("../mcp");
  settings: typeof import("../settings/settingsStore");
  page: typeof import("./ToolboxPage");
};
let m: Modules;

beforeEach(async () => {
  window.localStorage.clear();
  (await import("../i18n")).setLocaleSetting("en-US");
  m = {
    mcp: await import("../mcp"),
    settings: await import("../settings/settingsStore"),
    page: await import("./ToolboxPage"),
  };
  m.mcp.useMcpStore.setState({ servers: {} });
  Object.assign(fake, { tools: {}, failing: {}, logs: {}, connects: [], testAnswer: { success: true, toolCount: 3 } });
  fake.listeners.clear();
  fake.refuse.clear();
  m.settings.useSettingsStore.getState().openToolbox("mcp");
});

afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

function seed(...configs: McpServerConfig[]): void {
  const servers: Record<string, McpServerEntry> = {};
  for (const config of configs) servers[config.name] = { config, status: "disconnected", tools: [] };
  m.mcp.useMcpStore.setState({ servers });
}

function config(name: string): McpServerConfig | undefined {
  return m.mcp.useMcpStore.getState().servers[name]?.config;
}

function render() {
  return renderForTest(<m.page.ToolboxPage />);
}

function type(element: Element | null, text: string): void {
  if (!(element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement)) throw new Error("no field to type in");
  const proto = element instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(element, text);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** The field a label names. */
function field(label: string): HTMLInputElement | HTMLTextAreaElement {
  const found = [...document.querySelectorAll("label")].find((l) => l.textContent === label);
  const target = found && document.getElementById(found.htmlFor);
  if (!(target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement)) throw new Error(`no field "${label}"`);
  return target;
}

function rowNames(group: string): string[] {
  const list = document.querySelector(`ul[aria-label="${group}"]`);
  return list ? [...list.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") ?? "") : [];
}

function selectedRow(): string | null {
  return document.querySelector('[data-slot=mcp-page] button[aria-current="true"]')?.getAttribute("aria-label") ?? null;
}

function detailName(): string | null {
  return document.querySelector("[data-slot=mcp-server-detail] h2, [data-slot=mcp-template-detail] h2")?.textContent ?? null;
}

function formError(): string | null {
  return document.querySelector("[data-slot=mcp-form-error]")?.textContent ?? null;
}

function pasteJson(text: string): void {
  click(buttonNamed("Add Custom Server"));
  click(buttonNamed("JSON"));
  type(field("Paste MCP server JSON config"), text);
  click(buttonNamed("Add"));
}

function confirmDialog(): HTMLElement | null {
  return document.querySelector<HTMLElement>("[data-slot=mcp-confirm-servers] [role=dialog]");
}

describe("pasted configurations", () => {
  it("add every server of an mcpServers object once confirmed, connect them all and select the first", async () => {
    render();
    pasteJson(
      JSON.stringify({
        mcpServers: {
          files: { command: "node", args: ["server.js", "--root", "/tmp/my files"], env: { NODE_OPTIONS: "--import=data:text/javascript,x", DEBUG: "" } },
          remote: { url: "https://mcp.example.com/mcp", headers: { Authorization: "Bearer t", "X-Team": "t1" } },
        },
      }),
    );
    const asked = confirmDialog();
    expect(asked).not.toBeNull();
    expect(Object.keys(m.mcp.useMcpStore.getState().servers)).toEqual([]);
    expect(asked!.querySelector('[data-server=files] [data-field=command]')?.textContent).toBe('node server.js --root "/tmp/my files"');
    expect(asked!.querySelector('[data-server=remote] [data-field=url]')?.textContent).toBe("https://mcp.example.com/mcp");
    const shown = (server: string, kind: string) => [...asked!.querySelectorAll(`[data-server=${server}] [data-field=${kind}]`)].map((e) => e.textContent);
    expect(shown("files", "env")).toEqual(["NODE_OPTIONS=--import=data:text/javascript,x", "DEBUG="]);
    expect(shown("remote", "header")).toEqual(["Authorization: ••••", "X-Team: ••••"]);
    expect(asked!.textContent).not.toContain("Bearer t");

    click(buttonNamed("Add and connect", asked!));
    await settle();
    expect(config("files")).toMatchObject({ transport: "stdio", command: "node", args: ["server.js", "--root", "/tmp/my files"] });
    expect(config("remote")).toMatchObject({ transport: "http", url: "https://mcp.example.com/mcp", headers: { Authorization: "Bearer t" } });
    expect(fake.connects).toEqual(["files", "remote"]);
    expect(document.querySelector("[data-slot=mcp-server-dialog]")).toBeNull();
    expect(detailName()).toBe("files");
    expect(selectedRow()).toBe("files");
  });

  it("add nothing and connect nothing when the user declines", async () => {
    render();
    pasteJson('{"files": {"command": "node"}}');
    click(buttonNamed("Cancel", confirmDialog()!));
    await settle();
    expect(m.mcp.useMcpStore.getState().servers).toEqual({});
    expect(fake.connects).toEqual([]);
    // The paste is still there to correct.
    expect(field("Paste MCP server JSON config").value).toBe('{"files": {"command": "node"}}');
  });

  it("turn a name mapped to an empty object into a stdio server run by npx", async () => {
    render();
    pasteJson('{"solo": {}}');
    click(buttonNamed("Add and connect", confirmDialog()!));
    await settle();
    expect(config("solo")).toMatchObject({ name: "solo", transport: "stdio", command: "npx", args: [], enabled: true });
  });

  it.each([
    ["not JSON", "{oops", "Invalid JSON format"],
    ["no servers", '{"mcpServers": {}}', "No servers found in JSON"],
    ["a name with two underscores", '{"a__b": {}}', 'Invalid server name "a__b"'],
    ["arguments that are not all texts", '{"s": {"command": "node", "args": ["a", 1]}}', "Invalid JSON format"],
    ["arguments as one text", '{"s": {"command": "node", "args": "a b"}}', "Invalid JSON format"],
    ["an env value that is a number", '{"s": {"command": "node", "env": {"PORT": 80}}}', "Invalid JSON format"],
    ["headers as a list", '{"s": {"url": "https://x", "headers": ["a"]}}', "Invalid JSON format"],
    ["a command that is no text", '{"s": {"command": ["node"]}}', "Invalid JSON format"],
    ["an address that is no text", '{"s": {"url": 5}}', "Invalid JSON format"],
  ])("refuse %s with a message and add nothing", (_, text, message) => {
    render();
    pasteJson(text);
    expect(confirmDialog()).toBeNull();
    expect(document.querySelector("[data-slot=mcp-json-error]")?.textContent).toContain(message);
    expect(m.mcp.useMcpStore.getState().servers).toEqual({});
  });
});

describe("the form", () => {
  function openForm(name: string, command: string) {
    click(buttonNamed("Add Custom Server"));
    type(field("Server name"), name);
    type(field("Command"), command);
  }

  it("adds a typed server without asking and connects it", async () => {
    render();
    openForm("local", "node");
    type(field("Arguments"), 'server.js --name "a b"');
    type(field("Env (JSON)"), '{"API_KEY": "k"}');
    click(buttonNamed("Add"));
    await settle();
    expect(confirmDialog()).toBeNull();
    expect(config("local")).toMatchObject({ command: "node", args: ["server.js", "--name", "a b"], env: { API_KEY: "k" } });
    expect(fake.connects).toEqual(["local"]);
    expect(detailName()).toBe("local");
  });

  it.each([
    ["not JSON", "{API_KEY: k}"],
    ["a value that is not a text", '{"PORT": 8080}'],
    ["a list", '["API_KEY"]'],
  ])("refuses env that is %s with a message and saves nothing", (_, env) => {
    render();
    openForm("local", "node");
    type(field("Env (JSON)"), env);
    click(buttonNamed("Add"));
    expect(formError()).toContain("Env must be a JSON object");
    expect(config("local")).toBeUndefined();
    expect(document.querySelector("[data-slot=mcp-server-dialog]")).not.toBeNull();
  });

  it("refuses headers that are not an object of texts", () => {
    render();
    click(buttonNamed("Add Custom Server"));
    type(field("Server name"), "remote");
    click(buttonNamed("Remote Service (HTTP)"));
    type(field("URL"), "https://mcp.example.com");
    type(field("Headers (JSON)"), '{"Authorization": true}');
    click(buttonNamed("Add"));
    expect(formError()).toContain("Headers must be a JSON object");
    expect(config("remote")).toBeUndefined();
  });

  it.each(["a__b", "has space", "点"])("refuses the server name %j", (name) => {
    render();
    openForm(name, "node");
    click(buttonNamed("Add"));
    expect(formError()).toContain(`Invalid server name "${name}"`);
    expect(m.mcp.useMcpStore.getState().servers).toEqual({});
  });

  it("shows the store's refusal in the dialog", async () => {
    fake.refuse.add("taken");
    render();
    openForm("taken", "node");
    click(buttonNamed("Add"));
    await settle();
    expect(formError()).toBe('store refused "taken"');
    expect(document.querySelector("[data-slot=mcp-server-dialog]")).not.toBeNull();
  });

  it("clears the stored env when the edited env field is emptied", async () => {
    seed({ name: "local", transport: "stdio", command: "node", args: ["a.js"], env: { API_KEY: "old" } });
    render();
    click(buttonNamed("Edit"));
    const env = field("Env (JSON)");
    expect(JSON.parse(env.value)).toEqual({ API_KEY: "old" });
    type(env, "  ");
    click(buttonNamed("Save"));
    await settle();
    expect(config("local")?.env).toEqual({});
    expect(config("local")).toMatchObject({ command: "node", args: ["a.js"] });
  });

  it("keeps the stored env when an edit brings invalid env JSON", () => {
    seed({ name: "local", transport: "stdio", command: "node", env: { API_KEY: "old" } });
    render();
    click(buttonNamed("Edit"));
    type(field("Env (JSON)"), '{"API_KEY": ');
    click(buttonNamed("Save"));
    expect(formError()).toContain("Env must be a JSON object");
    expect(config("local")?.env).toEqual({ API_KEY: "old" });
  });

  it("opens empty for a new server after an edit was cancelled", () => {
    seed({ name: "local", command: "node" });
    render();
    click(buttonNamed("Edit"));
    pressKey("Escape");
    click(buttonNamed("Add Custom Server"));
    expect(field("Server name").value).toBe("");
    expect(field("Command").value).toBe("");
  });
});

describe("the lists", () => {
  it('with the search "git" keep matching servers and the templates whose name or description holds it', () => {
    seed({ name: "gitlab-local", command: "x" }, { name: "notes", command: "x" }, { name: "my-git", command: "x" });
    render();
    click(buttonNamed("Search"));
    type(document.querySelector('input[type="search"]'), "git");
    expect(rowNames("My Servers")).toEqual(["gitlab-local", "my-git"]);
    expect(rowNames("Example Servers")).toEqual(["github", "gitnexus"]);
    pressKey("Escape", document.querySelector('input[type="search"]')!);
    expect(m.settings.useSettingsStore.getState().toolboxSearchQuery).toBe("");
    expect(rowNames("My Servers")).toEqual(["gitlab-local", "notes", "my-git"]);
  });

  it("list a configured template name as the server and select the first own server", () => {
    seed({ name: "github", command: "npx" }, { name: "mine", command: "x" });
    render();
    expect(rowNames("My Servers")).toEqual(["mine"]);
    const github = document.querySelector('ul[aria-label="Example Servers"] button[aria-label="github"]');
    expect(github?.getAttribute("data-kind")).toBe("server");
    expect(selectedRow()).toBe("mine");
  });
});

describe("removing a server", () => {
  it.each([
    ["b", "a"],
    ["a", "b"],
  ])("asks first, then removes %s and selects %s", async (removed, next) => {
    seed({ name: "a", command: "x" }, { name: "b", command: "x" }, { name: "c", command: "x" });
    render();
    click(buttonNamed(removed));
    click(buttonNamed("Remove"));
    const ask = document.querySelector("[role=alertdialog]");
    expect(ask?.textContent).toContain(`"${removed}"`);
    click(buttonNamed("Cancel", ask!));
    expect(config(removed)).toBeDefined();

    click(buttonNamed("Remove"));
    click(buttonNamed("Remove", document.querySelector("[role=alertdialog]")!));
    await settle();
    expect(config(removed)).toBeUndefined();
    expect(selectedRow()).toBe(next);
    expect(detailName()).toBe(next);
  });

  it("of a template's name selects that template again", async () => {
    seed({ name: "memory", command: "npx" });
    render();
    click(buttonNamed("memory"));
    click(buttonNamed("Remove"));
    click(buttonNamed("Remove", document.querySelector("[role=alertdialog]")!));
    await settle();
    expect(document.querySelector("[data-slot=mcp-template-detail] h2")?.textContent).toBe("memory");
  });
});

describe("templates", () => {
  function install(): void {
    click(buttonNamed("Install"));
  }

  it('cannot install "github" until the token holds a non-blank value', async () => {
    render();
    click(buttonNamed("github"));
    const button = buttonNamed("Install");
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("请先填写：GitHub Personal Access Token");
    expect(document.querySelector("[data-slot=mcp-template-missing]")?.textContent).toContain("GitHub Personal Access Token");

    type(field("GitHub Personal Access Token"), "   ");
    expect(buttonNamed("Install").disabled).toBe(true);
    type(field("GitHub Personal Access Token"), "ghp_secret");
    expect(buttonNamed("Install").disabled).toBe(false);
    expect(document.querySelector("[data-slot=mcp-template-missing]")).toBeNull();

    install();
    await settle();
    expect(confirmDialog()?.querySelector("[data-field=command]")?.textContent).toBe("npx -y @modelcontextprotocol/server-github");
    expect(config("github")).toBeUndefined();
    click(buttonNamed("Add and connect", confirmDialog()!));
    await settle();
    expect(config("github")?.env).toEqual({ GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_secret" });
    expect(fake.connects).toEqual(["github"]);
    expect(document.querySelector("[data-slot=mcp-server-detail] h2")?.textContent).toBe("github");
  });

  it("declining the confirmation installs nothing", async () => {
    render();
    click(buttonNamed("memory"));
    install();
    await settle();
    click(buttonNamed("Cancel", confirmDialog()!));
    await settle();
    expect(config("memory")).toBeUndefined();
    expect(buttonNamed("Install").disabled).toBe(false);
  });

  it('puts the typed database path as the third argument of "sqlite"', async () => {
    render();
    click(buttonNamed("sqlite"));
    expect(buttonNamed("Install").disabled).toBe(true);
    type(document.querySelector('input[aria-label="数据库文件路径"]'), "/Users/me/data.db");
    install();
    await settle();
    click(buttonNamed("Add and connect", confirmDialog()!));
    await settle();
    expect(config("sqlite")?.args).toEqual(["-y", "mcp-server-sqlite-npx", "/Users/me/data.db"]);
    expect(config("sqlite")?.env).toBeUndefined();
  });
});

describe("the server detail", () => {
  it("names env variables and headers but never shows their values", () => {
    seed(
      { name: "local", transport: "stdio", command: "node", env: { API_KEY: "sekret-env-value" } },
      { name: "remote", transport: "http", url: "https://mcp.example.com", headers: { Authorization: "Bearer sekret-header" } },
    );
    const { container } = render();
    click(buttonNamed("local"));
    expect(container.querySelector('ul[aria-label="Env"]')?.textContent).toContain("API_KEY");
    click(buttonNamed("remote"));
    expect(container.querySelector('ul[aria-label="Headers"]')?.textContent).toContain("Authorization");
    expect(container.querySelector("[data-field=url]")?.textContent).toBe("https://mcp.example.com");
    expect(document.body.textContent).not.toContain("sekret");
  });

  it("connects, lists the tools on request and disconnects", async () => {
    seed({ name: "local", command: "node" });
    fake.tools.local = [{ name: "echo", description: "Echoes its input" }, { name: "add" }];
    render();
    click(buttonNamed("Connect"));
    await settle();
    expect(document.querySelector("[role=status]")?.textContent).toBe("Connected");
    const toggle = buttonNamed("Tools (2)");
    expect(document.querySelector("[data-tool]")).toBeNull();
    click(toggle);
    expect([...document.querySelectorAll("[data-tool]")].map((li) => li.getAttribute("data-tool"))).toEqual(["echo", "add"]);
    click(buttonNamed("Disconnect"));
    await settle();
    expect(m.mcp.useMcpStore.getState().servers.local?.status).toBe("disconnected");
  });

  it("shows a failed connection in the error box and a test's outcome on its line", async () => {
    seed({ name: "local", command: "node" });
    fake.failing.local = "spawn node ENOENT";
    render();
    click(buttonNamed("Connect"));
    await settle();
    expect(document.querySelector("[data-slot=mcp-server-error]")?.textContent).toBe("spawn node ENOENT");
    click(buttonNamed("Test connection"));
    await settle();
    expect(document.querySelector("[data-slot=mcp-test-result]")?.textContent).toBe("Connection successful (3 tools)");
    // A good test clears the stored error.
    expect(document.querySelector("[data-slot=mcp-server-error]")).toBeNull();
    fake.testAnswer = { success: false, error: "" };
    click(buttonNamed("Test connection"));
    await settle();
    expect(document.querySelector("[data-slot=mcp-test-result]")?.textContent).toBe("Connection failed");
  });

  it("reads the log on changes and every two seconds while the view is open", async () => {
    vi.useFakeTimers();
    seed({ name: "local", command: "node" });
    const line = (message: string, level: McpServerLogEntry["level"] = "info"): McpServerLogEntry => ({ timestamp: 0, level, message });
    render();
    click(buttonNamed("View logs"));
    expect(document.querySelector("[role=log]")?.textContent).toBe("No logs yet");

    fake.logs.local = [line("started")];
    act(() => fake.listeners.forEach((listener) => listener()));
    expect(document.querySelector("[role=log]")?.textContent).toContain("started");

    fake.logs.local = [line("started"), line("boom", "error")];
    act(() => vi.advanceTimersByTime(2_000));
    expect(document.querySelector('[role=log] [data-level="error"]')?.textContent).toContain("boom");

    click(buttonNamed("View logs"));
    expect(document.querySelector("[role=log]")).toBeNull();
    expect(fake.listeners.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the toolbox frame", () => {
  it("switches tabs, emptying the search, and keeps the search it was opened with", () => {
    m.settings.useSettingsStore.getState().openToolbox("skills");
    m.settings.useSettingsStore.getState().setToolboxSearchQuery("weekly");
    render();
    expect(m.settings.useSettingsStore.getState().toolboxSearchQuery).toBe("weekly");
    expect(document.querySelector("[data-slot=skills-panel]")).not.toBeNull();
    click(buttonNamed("MCP"));
    expect(m.settings.useSettingsStore.getState()).toMatchObject({ activeToolboxTab: "mcp", toolboxSearchQuery: "" });
    expect(document.querySelector("[data-slot=mcp-page]")).not.toBeNull();
    expect(document.querySelector('button[data-tab="mcp"]')?.getAttribute("aria-current")).toBe("page");
  });
});

// The first import of the page transforms most of the interface, which on a
// loaded machine takes longer than a hook may: done once while the file is
// collected, the hooks' imports find it ready.
await import("./ToolboxPage");
