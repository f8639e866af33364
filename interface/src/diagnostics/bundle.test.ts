// The diagnostic bundle written to the in-memory host's file system and read
// back as a zip: what each file holds, and that no secret of the settings or
// of the conversation survives in any of them.

import { unzipSync, strFromU8 } from "fflate";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

const host = vi.hoisted(() => ({ memory: null as MemoryHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  host.memory = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:app|version") return "1.2.3";
      if (cmd === "plugin:path|resolve_directory" && args.directory === "download") return "/Users/alice/Downloads";
      if (cmd.startsWith("plugin:log") || cmd === "secret_set" || cmd === "secret_delete") return null;
      return host.memory!.invoke(cmd, args);
    },
  };
});

import { useChatStore } from "../chat/store/chatStore";
import type { Message } from "../chat/store/types";
import { useMcpStore } from "../mcp/store";
import { useSettingsStore } from "../settings/settingsStore";
import { exportDiagnosticBundle } from "./bundle";

const OPENAI = "sk-proj-Q1w2E3r4T5y6U7i8O9p0AsDf";
const JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0YXJuaXgifQ.c2lnbmF0dXJlLXBhcnQtMTIz";
const BEARER = "Zm9vYmFyYmF6cXV4cXV1eA.abc";
const GITHUB = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";
const GOOGLE = "AIzaSyB-1234567890abcdefghijklmnopqrstu";
const HEADER_KEY = "hk_live_4f9a8b7c6d5e";
const PROVIDER_KEY = "sk-ant-provider-key-000111222333444";
const SEARCH_KEY = "tvly-search-key-55667788";
const IMAGE_KEY = "img-gen-key-99aabbccdd";
// Secrets that ride in addresses, headers, arguments and tool inputs.
const QUERY_KEY = "QKEY7Hx2Lm9Pq4Rt";
const BASE_URL_KEY = "BKEY3Vn8Wc1Zy6Ud";
const SESSION_ID = "SID5Fg7Hj9Kl2Mn";
const DB_PASSWORD = "DBPASS4Qw8Er2Ty";
const PATH_TOKEN = "PTOK6As1Df3Gh5Jk";
const MCP_HEADER = "MCPHDR9Zx7Cv5Bn";
const SLACK = "xoxb-2718281828-3141592653-Ab1Cd2Ef3Gh4";
const AWS_ID = "AKIAE2EXAMPLE0KEYID7";
const AWS_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYE2EKEY0123";
const PEM_BODY = "MIIEowIBAAKCAQEAuPemBodyOfTheKey";
const SECRETS = [
  OPENAI,
  JWT,
  BEARER,
  GITHUB,
  GOOGLE,
  HEADER_KEY,
  PROVIDER_KEY,
  SEARCH_KEY,
  IMAGE_KEY,
  QUERY_KEY,
  BASE_URL_KEY,
  SESSION_ID,
  DB_PASSWORD,
  PATH_TOKEN,
  MCP_HEADER,
  SLACK,
  AWS_ID,
  AWS_SECRET,
  PEM_BODY,
];
const DATABASE_URL = `postgres://app:${DB_PASSWORD}@db.internal:5432/main`;

const TEXTS = [
  `use ${OPENAI} for the call`,
  `the token is ${JWT}`,
  `Authorization: Bearer ${BEARER}`,
  `push with ${GITHUB}`,
  `maps key ${GOOGLE}`,
  `curl -H "x-api-key: ${HEADER_KEY}" https://api.example.com`,
  `slack ${SLACK}; aws ${AWS_ID} ${AWS_SECRET}`,
  `-----BEGIN RSA PRIVATE KEY-----\n${PEM_BODY}\n-----END RSA PRIVATE KEY-----`,
];

/** Twelve messages, every second with a tool call whose input and result hold secrets. */
function fixtureMessages(): Message[] {
  return Array.from({ length: 12 }, (_, i): Message => {
    const text = `${TEXTS[i % TEXTS.length]} (#${i})`;
    const message: Message = { id: `m${i}`, role: i % 2 === 0 ? "user" : "assistant", content: text, timestamp: 1_000 + i, loopId: "loop1" };
    if (i % 2 === 1) {
      message.toolCalls = [
        {
          id: `call${i}`,
          name: "run_command",
          input: { command: `curl -H "x-api-key: ${HEADER_KEY}" "https://h.example/?api_key=${HEADER_KEY}"`, env: { GITHUB_TOKEN: GITHUB } },
          isExecuting: false,
          startTime: 0,
          result: `done; ${TEXTS[(i + 1) % TEXTS.length]}`,
        },
        {
          id: `fetch${i}`,
          name: "http_fetch",
          input: { url: `https://h.example/data?key=${QUERY_KEY}&q=1`, headers: { Cookie: `sid=${SESSION_ID}; theme=dark` } },
          isExecuting: false,
          startTime: 0,
          result: `GET https://h.example/data?key=${QUERY_KEY} sent Cookie: sid=${SESSION_ID}`,
        },
        {
          id: `psql${i}`,
          name: "run_command",
          input: { command: `psql ${DATABASE_URL} -c 'select 1' -H "Cookie: sid=${SESSION_ID}"` },
          isExecuting: false,
          startTime: 0,
          result: `connected to ${DATABASE_URL}`,
        },
      ];
    }
    return message;
  });
}

/** The servers of a new MCP store. */
const NEW_MCP_SERVERS = useMcpStore.getState().servers;

function seed(withConversation: boolean) {
  useSettingsStore.setState({
    providers: [
      {
        id: "anthropic",
        source: "builtin",
        name: "Anthropic",
        enabled: true,
        apiFormat: "anthropic",
        baseUrl: "https://api.anthropic.com",
        apiKey: PROVIDER_KEY,
        models: [{ id: "m", label: "M" }],
        status: "verified",
        statusMessage: `checked with ${PROVIDER_KEY}`,
        sortOrder: 0,
      },
      {
        id: "gateway",
        source: "custom",
        name: "Gateway",
        enabled: false,
        apiFormat: "openai-compatible",
        baseUrl: `https://gw.example.com:8443/openai/v1?key=${BASE_URL_KEY}`,
        apiKey: "",
        models: [],
        status: "failed",
        statusMessage: `Incorrect API key provided: ${BASE_URL_KEY}.`,
        sortOrder: 1,
      },
    ],
    auxiliaryServices: {
      webSearch: { provider: "tavily", apiKey: SEARCH_KEY, baseUrl: "" },
      imageGen: { baseUrl: "", apiKey: IMAGE_KEY, model: "dall-e-3" },
    },
    soul: { proactivity: "companion", draftsOnboardingShown: false, nested: { deep: { SessionToken: "t0ps3cret-deep" } } } as never,
  });
  if (!withConversation) {
    useMcpStore.setState({ servers: NEW_MCP_SERVERS });
    useChatStore.setState({ activeConversationId: null, conversations: {}, conversationIndex: {} });
    return;
  }
  useMcpStore.setState({
    servers: {
      remote: {
        config: {
          name: "remote",
          transport: "http",
          url: `https://mcp.example.com/u/${PATH_TOKEN}/sse`,
          headers: { Authorization: `Bearer ${MCP_HEADER}`, "X-Api-Key": MCP_HEADER },
          enabled: true,
        },
        status: "error",
        tools: [],
        error: `401 from https://mcp.example.com/u/${PATH_TOKEN}/sse?key=${QUERY_KEY}`,
      },
      postgres: {
        config: {
          name: "postgres",
          command: "npx",
          args: ["-y", "@modelcontextprotocol/server-postgres", DATABASE_URL],
          env: { DATABASE_URL, PGPASSWORD: DB_PASSWORD },
          enabled: true,
        },
        status: "disconnected",
        tools: [],
      },
    },
  });
  const id = "abcdefghijkl";
  const entry = { id, title: "Keys", createdAt: 1, updatedAt: 2, messageCount: 12, workspacePath: null };
  useChatStore.setState({
    activeConversationId: id,
    conversationIndex: { [id]: entry },
    conversations: { [id]: { ...entry, messages: fixtureMessages(), status: "idle" } },
  });
}

async function exported(includeRawText: boolean) {
  const result = await exportDiagnosticBundle({ includeRawText });
  const bytes = host.memory!.files.get(result.path);
  expect(bytes, result.path).toBeDefined();
  const files = Object.fromEntries(Object.entries(unzipSync(bytes!)).map(([name, data]) => [name, strFromU8(data)]));
  return { result, files };
}

beforeEach(() => {
  host.memory!.folders.add("/Users/alice/Downloads");
});

describe("the diagnostic bundle", () => {
  it.each([false, true])("holds no key or token of the settings or the conversation (raw text %s)", async (raw) => {
    seed(true);
    const { files } = await exported(raw);
    for (const [name, text] of Object.entries(files)) {
      for (const secret of SECRETS) expect(text, `${name} holds ${secret}`).not.toContain(secret);
      expect(text, name).not.toContain("t0ps3cret-deep");
    }
    expect(JSON.parse(files["settings/settings.json"]!).soul.nested.deep.SessionToken).toBe("[REDACTED]");
    const providers = JSON.parse(files["settings/providers.json"]!);
    expect(providers[0]).toMatchObject({ apiKey: "[REDACTED]", baseUrl: "https://api.anthropic.com" });
    expect(providers[1]).toMatchObject({ baseUrl: "https://gw.example.com:8443/[REDACTED]", statusMessage: "Incorrect API key provided: [REDACTED]." });
    // What is no secret stays readable for whoever diagnoses from the bundle.
    const [remote, postgres] = JSON.parse(files["mcp/servers.json"]!).filter((s: { name: string }) => s.name !== "gitnexus");
    expect(remote).toEqual({
      name: "remote",
      transport: "http",
      url: "https://mcp.example.com/[REDACTED]",
      enabled: true,
      status: "error",
      error: "401 from https://mcp.example.com/[REDACTED]",
      headers: { Authorization: "", "X-Api-Key": "" },
      toolCount: 0,
    });
    expect(postgres.args).toEqual(["-y", "@modelcontextprotocol/server-postgres", "postgres://[REDACTED]@db.internal:5432/main"]);
  });

  it("with raw text off reports twelve scrubbed texts and keeps only the lengths of texts and tool results", async () => {
    seed(true);
    const { result, files } = await exported(false);
    expect(result.scrubbedTextCount).toBe(12);
    expect(result.path).toMatch(/\/Users\/alice\/Downloads\/Tarnix-Diagnostic\/tarnix-diagnostic-abcdefgh-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}\.zip$/);
    const lines = files["conversation/messages.jsonl"]!.trimEnd().split("\n").map((l) => JSON.parse(l));
    const messages = fixtureMessages();
    expect(lines).toHaveLength(12);
    lines.forEach((line, i) => {
      const original = messages[i]!;
      expect(line).toMatchObject({ id: original.id, role: original.role, timestamp: original.timestamp, loopId: "loop1" });
      expect(line.content).toBe(`[text: ${(original.content as string).length} chars]`);
      if (original.toolCalls) {
        const [call] = line.toolCalls;
        expect(call.result).toBe(`[text: ${original.toolCalls[0]!.result!.length} chars]`);
        expect(call.input.env.GITHUB_TOKEN).toBe("[REDACTED]");
        expect(call.input.command).toContain("x-api-key: [REDACTED]");
        expect(call.isExecuting).toBe(false);
      }
    });
    expect(JSON.parse(files["meta.json"]!)).toMatchObject({ schemaVersion: 1, appVersion: "1.2.3", bundleId: "com.tarnix.app", options: { includeRawText: false } });
    expect(files["README.txt"]).toContain("消息原文 / Raw message text: 已脱敏 SCRUBBED");
  });

  it("with raw text on keeps the texts and tool results, scrubbed", async () => {
    seed(true);
    const { files } = await exported(true);
    const lines = files["conversation/messages.jsonl"]!.trimEnd().split("\n").map((l) => JSON.parse(l));
    expect(lines[0].content).toBe("use [REDACTED] for the call (#0)");
    expect(lines[5].content).toBe('curl -H "x-api-key: [REDACTED]" https://api.example.com (#5)');
    expect(lines[1].toolCalls[0].result).toBe("done; Authorization: [REDACTED]");
    expect(files["README.txt"]).toContain("已包含 INCLUDED");
  });

  it("without a conversation is named global and has no conversation files; its README lists every file", async () => {
    seed(false);
    const { result, files } = await exported(false);
    expect(result.path).toMatch(/tarnix-diagnostic-global-/);
    expect(result.scrubbedTextCount).toBe(0);
    const names = Object.keys(files).sort();
    expect(result.fileList).toEqual(names);
    expect(names.some((n) => n.startsWith("conversation/"))).toBe(false);
    expect(names).toEqual(expect.arrayContaining(["meta.json", "diagnostic-snapshot.json", "settings/settings.json", "settings/providers.json", "skills/installed.json", "mcp/servers.json", "permissions/capabilities.json", "permissions/grants.json", "README.txt"]));
    // A new MCP store holds its one pre-seeded server, disabled.
    expect(JSON.parse(files["mcp/servers.json"]!)).toEqual([
      { name: "gitnexus", enabled: false, status: "disconnected", toolCount: 0, args: ["-y", "gitnexus@latest", "mcp"] },
    ]);
    expect(JSON.parse(files["skills/installed.json"]!)).toEqual([]);
    const listed = files["README.txt"]!.split("\n").filter((l) => l.startsWith("  ")).map((l) => l.trim());
    expect(listed).toEqual(names);
    expect(files["README.txt"]!.endsWith("Only share this bundle with trusted recipients.\n")).toBe(true);
  });
});

describe("an MCP server's entry", () => {
  it("keeps where its address leads, scrubs its arguments and hides its header values", async () => {
    const { mcpServerOut } = await import("./bundle");
    expect(
      mcpServerOut({
        name: "search",
        transport: "stdio",
        url: "https://mcp.example.com/sse?api_key=Q1w2E3r4T5&region=eu",
        enabled: true,
        headers: { "X-Api-Key": "k-123456", Accept: "text/event-stream" },
        args: ["--api-key", "k-123456", "--token=abcdefgh", "--port", "8080", "postgresql://me:Pa55word@db:5432/x"],
        command: "ignored",
      }),
    ).toEqual({
      name: "search",
      transport: "stdio",
      url: "https://mcp.example.com/[REDACTED]",
      enabled: true,
      headers: { "X-Api-Key": "", Accept: "" },
      args: ["--api-key", "[REDACTED]", "--token=[REDACTED]", "--port", "8080", "postgresql://[REDACTED]@db:5432/x"],
    });
  });

  it.each([
    { url: "https://alice:s3cret@mcp.example.com/mcp", shown: "https://mcp.example.com/[REDACTED]" },
    { url: "http://token@10.0.0.2:8080", shown: "http://10.0.0.2:8080" },
    { url: "http://10.0.0.2:8080/t/Tok3n/sse", shown: "http://10.0.0.2:8080/[REDACTED]" },
    { url: "https://mcp.example.com/", shown: "https://mcp.example.com/" },
  ])("shows $url as $shown, and no header value", async ({ url, shown }) => {
    const { mcpServerOut } = await import("./bundle");
    const out = mcpServerOut({ name: "web", url, headers: { Authorization: "Bearer plainword", Cookie: "sid=x" } });
    expect(out).toEqual({ name: "web", url: shown, headers: { Authorization: "", Cookie: "" } });
  });

  it("cuts its own address where its error quotes it, and leaves other addresses", async () => {
    const { mcpServerOut } = await import("./bundle");
    const out = mcpServerOut({
      name: "web",
      url: "https://mcp.example.com:8443/t/Tok3n/sse",
      error: "POST https://mcp.example.com:8443/t/Tok3n/sse failed (see https://docs.example.com/errors/401)",
    });
    expect(out).toMatchObject({ error: "POST https://mcp.example.com:8443/[REDACTED] failed (see https://docs.example.com/errors/401)" });
  });
});
