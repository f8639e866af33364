// @vitest-environment node
// The connection test and the model-list fetch against the scripted model
// server on 127.0.0.1. The host's fetch is node's own fetch here; the page's
// fetch is replaced by one that refuses, so a request that does not go
// through the host's client fails.

import net from "node:net";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

const routed = vi.hoisted(() => ({ urls: [] as string[], realFetch: globalThis.fetch }));
vi.mock("../platform/nativeFetch", () => ({
  getNativeFetch: async () => (input: RequestInfo | URL, init?: RequestInit) => {
    routed.urls.push(String(input instanceof Request ? input.url : input));
    return routed.realFetch(input, init);
  },
}));
// No host here: the logger's file lines have nowhere to go.
vi.mock("../platform/bridge", () => ({ invoke: async () => Promise.reject("no host in unit tests") }));

import type { ModelProvider } from "../settings/types";
import {
  MODEL_LISTING_UNSUPPORTED,
  fetchProviderModels,
  isLocalOllama,
  setOllamaTestMs,
  testProviderConnection,
} from "./providerChecks";
import { anthropic, openai, useModelServer } from "./testing/modelServer";

const server = useModelServer({ beforeAll, afterEach, afterAll });
const KEY = "sk-test-abcdefghijklmnopqrstuvwxyz";

beforeEach(() => {
  routed.urls = [];
  vi.stubGlobal("fetch", async () => {
    throw new TypeError("the page's own fetch is not to be used");
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  setOllamaTestMs();
});

function provider(extra: Partial<ModelProvider> = {}): ModelProvider {
  return {
    id: "svc1",
    source: "custom",
    name: "Service",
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

/** A loopback port with nothing listening on it. */
async function closedPort(): Promise<number> {
  const probe = net.createServer();
  await new Promise<void>((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address() as net.AddressInfo;
  await new Promise<void>((resolve) => probe.close(() => resolve()));
  return port;
}

describe("isLocalOllama", () => {
  it.each([
    [{ id: "ollama", baseUrl: "https://ollama.example.com" }, true],
    [{ id: "x", baseUrl: "http://localhost:11434" }, true],
    [{ id: "x", baseUrl: " http://127.0.0.1:11434/ " }, true],
    [{ id: "x", baseUrl: "http://127.3.2.1:11434/v1" }, true],
    [{ id: "x", baseUrl: "http://[::1]:11434" }, true],
    [{ id: "x", baseUrl: "http://LOCALHOST:11434" }, true],
    [{ id: "x", baseUrl: "http://notlocalhost:11434" }, false],
    [{ id: "x", baseUrl: "http://10.1.2.3:11434" }, false],
    [{ id: "x", baseUrl: "http://localhost:11435" }, false],
    [{ id: "x", baseUrl: "http://example.com/localhost:11434" }, false],
    [{ id: "x", baseUrl: "https://api.openai.com" }, false],
    [{ id: "x", baseUrl: "" }, false],
  ])("%o → %s", (p, expected) => {
    expect(isLocalOllama(p)).toBe(expected);
  });
});

describe("testProviderConnection", () => {
  it("tests Ollama by listing its models through the host's client, with no model call", async () => {
    server().handle("GET /api/tags", () => ({ body: { models: [] } }));
    const result = await testProviderConnection(provider({ id: "ollama", baseUrl: `${server().url}/`, models: [] }));
    expect(result).toMatchObject({ success: true });
    expect(Number.isInteger(result.latencyMs) && result.latencyMs >= 0).toBe(true);
    expect(server().requests.map((r) => `${r.method} ${r.path}`)).toEqual(["GET /api/tags"]);
    expect(routed.urls).toEqual([`${server().url}/api/tags`]);
  });

  it("reports an Ollama answer that is not a success by its status", async () => {
    server().handle("GET /api/tags", () => ({ status: 500, body: "down" }));
    const result = await testProviderConnection(provider({ id: "ollama" }));
    expect(result).toMatchObject({ success: false, error: "HTTP 500" });
  });

  it("gives up on an Ollama that does not answer, saying so", async () => {
    setOllamaTestMs(100);
    // Headers never come: the handler keeps the answer open and writes nothing.
    server().handle("GET /api/tags", () => undefined);
    const result = await testProviderConnection(provider({ id: "ollama" }));
    expect(result).toMatchObject({ success: false, error: "Timeout after 100ms" });
  });

  it("reports an unreachable Ollama with the failure's message", async () => {
    const port = await closedPort();
    const result = await testProviderConnection(provider({ id: "ollama", baseUrl: `http://127.0.0.1:${port}` }));
    expect(result.success).toBe(false);
    expect(result.error).toBeTruthy();
    expect(result.error).not.toMatch(/page's own fetch/);
  });

  it("fails at once without a model to test", async () => {
    const result = await testProviderConnection(provider({ models: [] }));
    expect(result).toEqual({ success: false, latencyMs: 0, error: "No model available for testing" });
    expect(server().requests).toEqual([]);
  });

  it.each([
    {
      format: "openai-compatible" as const,
      route: "POST /v1/chat/completions",
      answer: () => openai.stream(openai.answer({ content: "H", finishReason: "length" })),
      sent: { model: "first-model", max_tokens: 1 },
    },
    {
      format: "anthropic" as const,
      route: "POST /v1/messages",
      answer: () => anthropic.stream(anthropic.message({ blocks: [{ type: "text", deltas: ["H"] }], stopReason: "max_tokens" })),
      sent: { model: "first-model", max_tokens: 1, temperature: 0 },
    },
  ])("a $format service passes with one tiny call of its first model", async ({ format, route, answer, sent }) => {
    server().enqueue(route, answer());
    const result = await testProviderConnection(
      provider({ apiFormat: format, models: [{ id: "first-model", label: "a" }, { id: "second", label: "b" }] }),
    );
    expect(result).toMatchObject({ success: true });
    const request = server().requests[0]!;
    expect(`${request.method} ${request.path}`).toBe(route);
    expect(request.headers.authorization).toBe(`Bearer ${KEY}`);
    expect(request.body).toMatchObject(sent);
    expect(JSON.stringify(request.body.messages)).toContain("Hi");
    expect(routed.urls.length).toBeGreaterThan(0);
  });

  it.each([
    { format: "openai-compatible" as const, route: "POST /v1/chat/completions", error: () => openai.error(401, "Incorrect API key provided") },
    { format: "anthropic" as const, route: "POST /v1/messages", error: () => anthropic.error(401, "invalid x-api-key") },
  ])("a refused key of a $format service fails as an authentication error with its status", async ({ format, route, error }) => {
    server().handle(route, () => error());
    const result = await testProviderConnection(provider({ apiFormat: format }));
    expect(result).toMatchObject({ success: false, errorCode: "authentication", statusCode: 401 });
    expect(result.error).toBeTruthy();
    expect(result.error).not.toContain(KEY);
  });
});

describe("fetchProviderModels", () => {
  const ROUTE = "GET /v1/models";

  it("lists the chat models with their capability tags, sending the key as a bearer token", async () => {
    server().enqueue(ROUTE, {
      body: {
        object: "list",
        data: [
          { id: "text-embedding-3-small" },
          { id: "gpt-4o" },
          { id: "whisper-1" },
          { id: "TTS-1-HD" },
          { id: "dall-e-3" },
          { id: "omni-moderation-latest" },
          { id: "davinci-002" },
          { id: "babbage-002" },
          { id: "deepseek-reasoner" },
          { id: "gpt-4o" },
          { id: 42 },
          null,
          { name: "no id" },
        ],
      },
    });
    const result = await fetchProviderModels(`${server().url}/`, ` ${KEY} `, "openai-compatible");
    expect(result).toEqual({
      success: true,
      models: [
        { id: "gpt-4o", label: "gpt-4o", capabilities: ["vision"] },
        { id: "deepseek-reasoner", label: "deepseek-reasoner", capabilities: ["thinking"] },
      ],
    });
    expect(server().requests[0]!.headers.authorization).toBe(`Bearer ${KEY}`);
    expect(routed.urls).toEqual([`${server().url}/v1/models`]);
  });

  it("sends no authorization without a key and keeps an address that names its version", async () => {
    server().enqueue("GET /api/v3/models", { body: { data: [{ id: "m" }] } });
    const result = await fetchProviderModels(`${server().url}/api/v3`, "", "openai-compatible");
    expect(result.models.map((m) => m.id)).toEqual(["m"]);
    expect(server().requests[0]!.headers.authorization).toBeUndefined();
  });

  it.each([
    [{ body: { object: "list" } }, { success: true, models: [] }],
    [{ body: { data: "many" } }, { success: true, models: [] }],
    [{ status: 404, body: "no" }, { success: false, models: [], error: MODEL_LISTING_UNSUPPORTED }],
    [{ status: 403, body: "no" }, { success: false, models: [], error: MODEL_LISTING_UNSUPPORTED }],
    [{ status: 500, body: "boom" }, { success: false, models: [], error: "HTTP 500" }],
    [{ status: 401, body: "who" }, { success: false, models: [], error: "HTTP 401" }],
  ])("answer %o gives %o", async (answer, expected) => {
    server().enqueue(ROUTE, answer);
    expect(await fetchProviderModels(server().url, KEY, "openai-compatible")).toEqual(expected);
  });

  it("reports a body that is not JSON by the parse error", async () => {
    server().enqueue(ROUTE, { body: "<html>proxy login</html>" });
    const result = await fetchProviderModels(server().url, KEY, "openai-compatible");
    expect(result.success).toBe(false);
    expect(result.error).toMatch(/^SyntaxError: /);
  });

  it("refuses an oversized list instead of reading it whole", async () => {
    const huge = Buffer.alloc(9 * 1024 * 1024, 0x20);
    server().enqueue(ROUTE, { body: huge, chunkBytes: 1024 * 1024 });
    const result = await fetchProviderModels(server().url, KEY, "openai-compatible");
    expect(result).toMatchObject({ success: false, models: [] });
    expect(result.error).toMatch(/^RangeError: Model list larger than/);
  });

  it("does not ask an Anthropic service, which has no model list", async () => {
    const result = await fetchProviderModels(server().url, KEY, "anthropic");
    expect(result).toEqual({ success: false, models: [], error: "Anthropic API does not support model listing" });
    expect(server().requests).toEqual([]);
  });

  it("reports an unreachable service as a failure, never a rejection", async () => {
    const port = await closedPort();
    const result = await fetchProviderModels(`http://127.0.0.1:${port}`, KEY, "openai-compatible");
    expect(result.success).toBe(false);
    expect(result.error).toMatch(/^TypeError: /);
  });
});
