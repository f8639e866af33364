// @vitest-environment node
// The checks against real peers: the scripted model server on 127.0.0.1 for
// the AI services (the real connection test through the host's fetch, which
// is node's own fetch here), a small HTTP peer for the network probe, and the
// in-memory host's file system for the folder probes.

import http from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

// The stores have no web storage here; their complaints about it are not the subject.
vi.hoisted(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
const host = vi.hoisted(() => ({ memory: null as MemoryHost | null, refuseProbeRemoval: false, realFetch: globalThis.fetch }));
vi.mock("../platform/nativeFetch", () => ({
  getNativeFetch: async () => (input: RequestInfo | URL, init?: RequestInit) => host.realFetch(input, init),
}));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  host.memory = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:app|version") return "1.2.3";
      if (cmd === "remove_diagnostic_probe" && host.refuseProbeRemoval) throw `could not remove ${String(args.path)}: Permission denied (os error 13)`;
      if (cmd.startsWith("plugin:log") || cmd === "allow_fs_path" || cmd === "revoke_path_access") return null;
      return host.memory!.invoke(cmd, args);
    },
  };
});

import { APP_DATA } from "../platform/memoryHost";
import { useSettingsStore } from "../settings/settingsStore";
import type { ModelProvider } from "../settings/types";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { runCategoryChecks } from "./checks";
import { anthropic, openai, useModelServer } from "../llm/testing/modelServer";

const server = useModelServer({ beforeAll, afterEach, afterAll });
const KEY = "sk-test-abcdefghijklmnopqrstuvwxyz";
const STARTED = 1_700_000_000_000;

function provider(extra: Partial<ModelProvider> = {}): ModelProvider {
  return {
    id: "svc1",
    source: "custom",
    name: "Service One",
    enabled: true,
    apiFormat: "openai-compatible",
    baseUrl: server().url,
    apiKey: KEY,
    models: [{ id: "gpt-4.1", label: "GPT-4.1" }],
    status: "unchecked",
    sortOrder: 0,
    ...extra,
  };
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  host.refuseProbeRemoval = false;
  useSettingsStore.setState({ providers: [], updateInfo: null });
  useWorkspaceStore.setState({ currentPath: null });
});

describe("the AI-services check", () => {
  it("warns once with the way to the AI services when no service is enabled", async () => {
    useSettingsStore.setState({ providers: [provider({ enabled: false })] });
    const results = await runCategoryChecks("ai-services");
    expect(results).toEqual([
      expect.objectContaining({
        id: "ai-services:none",
        status: "warning",
        suggestedAction: { type: "open-settings", target: "ai-services", label: "Open AI services" },
      }),
    ]);
  });

  it.each([
    { format: "openai-compatible" as const, route: "POST /v1/chat/completions", error: () => openai.error(401, "Incorrect API key provided") },
    { format: "anthropic" as const, route: "POST /v1/messages", error: () => anthropic.error(401, "invalid x-api-key") },
  ])("a $format service answering 401 fails as a bad key with the fix-the-key action", async ({ format, route, error }) => {
    server().handle(route, () => error());
    useSettingsStore.setState({ providers: [provider({ apiFormat: format })] });
    const [result] = await runCategoryChecks("ai-services");
    expect(result).toMatchObject({
      id: "ai-services:svc1",
      name: "Service One",
      status: "failed",
      errorMessage: "API key is invalid or expired",
      suggestedAction: { type: "open-settings", target: "ai-services", label: "Fix API key" },
    });
    expect(server().requests.length).toBe(1);
  });

  it("keeps what a failing service echoes of a key out of the detail, and the rest of its words in", async () => {
    // The echo is the key as the service shows it, cut and starred: no longer the key the test was given.
    const echo = "sk-test-****************wxyz";
    server().handle("POST /v1/chat/completions", () => openai.error(401, `Incorrect API key provided: ${echo}. Session cookie: sid=Zq81Xc4Vb7; secure`));
    useSettingsStore.setState({ providers: [provider()] });
    const [result] = await runCategoryChecks("ai-services");
    expect(result).toMatchObject({ status: "failed", errorMessage: "API key is invalid or expired" });
    expect(result!.errorDetail).toContain("Incorrect API key provided: [REDACTED].");
    expect(result!.errorDetail).toContain("Session cookie: [REDACTED]");
    expect(result!.errorDetail).not.toContain("****");
    expect(result!.errorDetail).not.toContain("Zq81Xc4Vb7");
  });

  it("keeps secrets out of the detail of a check that breaks", async () => {
    useSettingsStore.setState({ providers: [provider()] });
    const testConnection = async () => {
      throw new Error("could not reach postgres://app:Pa55w0rd@db:5432/x with xoxb-1234567890-abcdefghij");
    };
    const [result] = await runCategoryChecks("ai-services", { testConnection });
    expect(result).toMatchObject({ status: "failed", errorDetail: "could not reach postgres://[REDACTED]@db:5432/x with [REDACTED]" });
  });

  it("a service that does not answer within the bound fails as a time-out, before any code rule", async () => {
    server().handle("POST /v1/chat/completions", () => ({ delayMs: 20_000, status: 401, body: { error: { message: "late" } } }));
    useSettingsStore.setState({ providers: [provider()] });
    const [result] = await runCategoryChecks("ai-services", { providerBoundMs: 300 });
    expect(result).toMatchObject({
      status: "failed",
      errorMessage: "Provider responded too slowly (>8s), possibly cold-start or slow network",
      errorDetail: "timeout (300ms)",
      suggestedAction: { type: "retry", label: "Retry" },
      durationMs: 300,
    });
  });

  it("skips a service without a key, and passes one that answers, each named by the service", async () => {
    server().handle("POST /v1/chat/completions", () => openai.stream(openai.answer({ content: "H", finishReason: "length" })));
    useSettingsStore.setState({ providers: [provider(), provider({ id: "svc2", name: "Keyless", apiKey: "  " })] });
    const results = await runCategoryChecks("ai-services");
    const byId = Object.fromEntries(results.map((r) => [r.id, r]));
    expect(byId["ai-services:svc1"]).toMatchObject({ status: "passed", metric: expect.stringMatching(/^\d+ms$/) });
    expect(byId["ai-services:svc2"]).toMatchObject({ name: "Keyless", status: "skipped", metric: "API key missing" });
  });
});

describe("the folder probes", () => {
  const probesIn = (folder: string) =>
    [...host.memory!.files.keys()].filter((p) => p.startsWith(`${folder}/`) && /\/tarnix-diag-\d+\.tmp$/.test(p));

  beforeEach(() => {
    host.memory!.folders.add(APP_DATA);
    host.memory!.folders.add("/Users/alice/work");
    host.memory!.folders.add("/Users/alice/Library/Application Support");
  });

  it("writes and removes a probe in the data folder, the workspace and its .tarnix folder", async () => {
    useWorkspaceStore.setState({ currentPath: "/Users/alice/work" });
    const results = await runCategoryChecks("permissions", { now: () => STARTED });
    expect(results.map((r) => [r.id, r.status])).toEqual([
      ["permissions:app-data", "passed"],
      ["permissions:workspace", "passed"],
      ["permissions:workspace-tarnix", "passed"],
    ]);
    const written = host.memory!.calls.filter((c) => c.cmd === "plugin:fs|write_text_file").map((c) => c.args.path);
    expect(written).toEqual([
      `${APP_DATA}/tarnix-diag-${STARTED}.tmp`,
      `/Users/alice/work/tarnix-diag-${STARTED}.tmp`,
      `/Users/alice/work/.tarnix/tarnix-diag-${STARTED}.tmp`,
    ]);
    expect(probesIn("/Users")).toEqual([]);
    expect(host.memory!.folders.has("/Users/alice/work/.tarnix")).toBe(true);
  });

  it("skips the workspace without one", async () => {
    const results = await runCategoryChecks("permissions");
    expect(results[1]).toMatchObject({ id: "permissions:workspace", status: "skipped", metric: "No workspace selected" });
    expect(results).toHaveLength(2);
  });

  it("removes the probe also when the write failed half-way, and reports the write's failure", async () => {
    // The write leaves a file behind and then fails.
    const path = `${APP_DATA}/tarnix-diag-${STARTED}.tmp`;
    const realInvoke = host.memory!.invoke;
    host.memory!.invoke = async (cmd, args) => {
      if (cmd === "plugin:fs|write_text_file" && args?.path === path) {
        host.memory!.writeText(path, "tarnix-d");
        throw `failed to write ${path}: Permission denied (os error 13)`;
      }
      return realInvoke(cmd, args);
    };
    try {
      const [result] = await runCategoryChecks("permissions", { now: () => STARTED });
      expect(result).toMatchObject({ status: "failed", errorMessage: expect.stringContaining("OS denied access") });
      expect(result!.suggestedAction).toBeUndefined();
      expect(probesIn(APP_DATA)).toEqual([]);
    } finally {
      host.memory!.invoke = realInvoke;
    }
  });

  it("warns, naming the file, when a probe cannot be removed", async () => {
    host.refuseProbeRemoval = true;
    const [result] = await runCategoryChecks("permissions", { now: () => STARTED });
    expect(result).toMatchObject({
      id: "permissions:app-data",
      status: "warning",
      errorMessage: `Probe file could not be removed: ${APP_DATA}/tarnix-diag-${STARTED}.tmp`,
      errorDetail: expect.stringContaining("Permission denied"),
    });
  });
});

describe("the network probe", () => {
  let peer: http.Server;
  let port = 0;
  let status = 404;
  const seen: string[] = [];

  beforeAll(async () => {
    peer = http.createServer((req, res) => {
      seen.push(`${req.method} ${req.url}`);
      res.writeHead(status).end();
    });
    await new Promise<void>((resolve) => peer.listen(0, "::1", resolve));
    port = (peer.address() as { port: number }).port;
  });
  afterAll(() => new Promise<void>((resolve) => peer.close(() => resolve())));
  beforeEach(() => {
    seen.length = 0;
  });

  it.each([
    ["only a local service", () => [provider()]],
    ["external services without a key", () => [provider({ id: "a", apiKey: "", baseUrl: `http://[::1]:${port}` }), provider({ id: "b", apiKey: "  ", baseUrl: `http://[::1]:${port}/b` })]],
    ["an external service switched off", () => [provider({ enabled: false, baseUrl: `http://[::1]:${port}` })]],
  ])("skips with %s", async (_name, providers) => {
    useSettingsStore.setState({ providers: providers() });
    const [result] = await runCategoryChecks("network");
    expect(result).toMatchObject({ status: "skipped", metric: "No external AI service enabled" });
    expect(seen).toEqual([]);
  });

  it("probes the first external service that has a key, past the keyless ones a fresh install enables", async () => {
    status = 404;
    useSettingsStore.setState({
      providers: [
        provider({ id: "fresh", apiKey: "", baseUrl: `http://[::1]:${port}/fresh` }),
        provider({ id: "local" }),
        provider({ id: "mine", baseUrl: `http://[::1]:${port}/mine` }),
        provider({ id: "later", baseUrl: `http://[::1]:${port}/later` }),
      ],
    });
    const [result] = await runCategoryChecks("network");
    expect(seen).toEqual(["HEAD /mine"]);
    expect(result!.status).toBe("passed");
  });

  it.each([
    [404, "passed", undefined],
    [503, "failed", "Network check failed"],
  ])("probes only the first external service at /v1/models: %i is %s", async (answer, expected, message) => {
    status = answer;
    useSettingsStore.setState({
      providers: [provider(), provider({ id: "a", baseUrl: `http://[::1]:${port}` }), provider({ id: "b", baseUrl: `http://[::1]:${port}/other` })],
    });
    const [result] = await runCategoryChecks("network");
    expect(seen).toEqual(["HEAD /v1/models"]);
    expect(result!.status).toBe(expected);
    expect(result!.errorMessage).toBe(message);
    if (expected === "failed") expect(result!.errorDetail).toBe(`http://[::1]:${port}/v1/models → HTTP 503`);
  });
});

describe("the other groups", () => {
  it("say no MCP server is added, count the skills found, and the app is current", async () => {
    const [mcp, none, app] = await Promise.all([runCategoryChecks("mcp"), runCategoryChecks("skills"), runCategoryChecks("app")]);
    expect(mcp).toEqual([expect.objectContaining({ id: "mcp:none", status: "skipped", metric: "Add via Extensions → MCP" })]);
    // An empty skills folder is where every install starts.
    expect(none).toEqual([expect.objectContaining({ id: "skills:loader", status: "passed", metric: "No skills loaded" })]);
    expect(app).toEqual([expect.objectContaining({ id: "app:version", status: "passed", metric: "v1.2.3 · Latest" })]);

    host.memory!.writeText(`${APP_DATA}/.tarnix/skills/notes/SKILL.md`, "---\nname: notes\ndescription: Takes notes\n---\n\nBody\n");
    const [found] = await runCategoryChecks("skills");
    expect(found).toMatchObject({ id: "skills:loader", status: "passed", metric: "1 loaded (0 builtin · 1 user)" });
  });

  it("warns of a newer version with the way to the about page", async () => {
    useSettingsStore.setState({ updateInfo: { version: "2.0.0", releaseNotes: "", releaseUrl: "", publishedAt: "" } });
    const [app] = await runCategoryChecks("app");
    expect(app).toMatchObject({
      status: "warning",
      metric: "Update available: v2.0.0",
      suggestedAction: { type: "open-settings", target: "about", label: "Check update" },
    });
  });
});
