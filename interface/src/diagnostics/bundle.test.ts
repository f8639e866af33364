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
const SECRETS = [OPENAI, JWT, BEARER, GITHUB, GOOGLE, HEADER_KEY, PROVIDER_KEY, SEARCH_KEY, IMAGE_KEY];

const TEXTS = [
  `use ${OPENAI} for the call`,
  `the token is ${JWT}`,
  `Authorization: Bearer ${BEARER}`,
  `push with ${GITHUB}`,
  `maps key ${GOOGLE}`,
  `curl -H "x-api-key: ${HEADER_KEY}" https://api.example.com`,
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
      ];
    }
    return message;
  });
}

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
    ],
    auxiliaryServices: {
      webSearch: { provider: "tavily", apiKey: SEARCH_KEY, baseUrl: "" },
      imageGen: { baseUrl: "", apiKey: IMAGE_KEY, model: "dall-e-3" },
    },
    soul: { proactivity: "companion", draftsOnboardingShown: false, nested: { deep: { SessionToken: "t0ps3cret-deep" } } } as never,
  });
  if (!withConversation) {
    useChatStore.setState({ activeConversationId: null, conversations: {}, conversationIndex: {} });
    return;
  }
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
    expect(JSON.parse(files["settings/providers.json"]!)[0].apiKey).toBe("[REDACTED]");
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
  it("scrubs its address and arguments and hides its secret headers", async () => {
    const { mcpServerOut } = await import("./bundle");
    expect(
      mcpServerOut({
        name: "search",
        transport: "stdio",
        url: "https://mcp.example.com/sse?api_key=Q1w2E3r4T5&region=eu",
        enabled: true,
        headers: { "X-Api-Key": "k-123456", Accept: "text/event-stream" },
        args: ["--api-key", "k-123456", "--token=abcdefgh", "--port", "8080"],
        command: "ignored",
      }),
    ).toEqual({
      name: "search",
      transport: "stdio",
      url: "https://mcp.example.com/sse?api_key=[REDACTED]&region=eu",
      enabled: true,
      headers: { "X-Api-Key": "", Accept: "" },
      args: ["--api-key", "[REDACTED]", "--token=[REDACTED]", "--port", "8080"],
    });
  });

  it.each([
    { url: "https://alice:s3cret@mcp.example.com/mcp", shown: "https://[REDACTED]@mcp.example.com/mcp" },
    { url: "http://token@10.0.0.2:8080/sse", shown: "http://[REDACTED]@10.0.0.2:8080/sse" },
    { url: "https://mcp.example.com/a@b", shown: "https://mcp.example.com/a@b" },
  ])("leaves the user and password out of $url, and every header value", async ({ url, shown }) => {
    const { mcpServerOut } = await import("./bundle");
    const out = mcpServerOut({ name: "web", url, headers: { Authorization: "Bearer plainword", Cookie: "sid=x" } });
    expect(out).toEqual({ name: "web", url: shown, headers: { Authorization: "", Cookie: "" } });
  });
});
