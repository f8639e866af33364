// @vitest-environment node
// http_fetch against a loopback peer (real sockets; node's fetch stands in
// for the host's HTTP client and records what the tool handed it): what is
// refused before any request, what is sent, how much is read, and what the
// model reads back.

import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

const handed = vi.hoisted(() => ({ calls: [] as Array<{ url: string; init: (RequestInit & { addressPolicy?: unknown }) | undefined }> }));
vi.mock("../../platform/nativeFetch", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../platform/nativeFetch")>()),
  getNativeFetch: async () => (input: RequestInfo | URL, init?: RequestInit) => {
    handed.calls.push({ url: String(input), init });
    return globalThis.fetch(input, init);
  },
}));
vi.mock("../../platform/bridge", () => ({
  invoke: async () => {
    throw "no host in unit tests";
  },
}));

import { startModelServer, type ModelServer } from "../../llm/testing/modelServer";
import { useSettingsStore } from "../../settings/settingsStore";
import { httpFetchTool } from "./httpFetch";

let peer: ModelServer;
beforeAll(async () => {
  peer = await startModelServer();
});
afterAll(() => peer.close());
afterEach(() => {
  peer.reset();
  handed.calls.length = 0;
  useSettingsStore.setState({ allowPrivateNetworks: true });
  vi.useRealTimers();
});

const fetchTool = (input: Record<string, unknown>) => httpFetchTool.execute(input, {}) as Promise<string>;

const MiB = 1024 * 1024;

describe("refused before any request", () => {
  const long = `https://example.com/${"a".repeat(2001 - "https://example.com/".length)}`;
  it.each([
    ["a URL of 2001 characters", long, "Error: URL too long (2001 chars, max 2000)."],
    ["a text that is no URL", "example.com/page", "Error: invalid URL: example.com/page"],
    [
      "a URL with a user and password",
      "https://alice:secret@example.com/",
      "Error: URLs with embedded credentials (user:pass@host) are not allowed. Use the headers argument to pass authentication.",
    ],
    [
      "a URL with a user name only",
      "http://alice@127.0.0.1:9/",
      "Error: URLs with embedded credentials (user:pass@host) are not allowed. Use the headers argument to pass authentication.",
    ],
    ["the first metadata address", "http://169.254.169.254/latest/meta-data/", "Error: access to cloud metadata endpoint 169.254.169.254 is blocked."],
    ["the metadata host name", "http://Metadata.Google.Internal/computeMetadata/v1/", "Error: access to cloud metadata endpoint metadata.google.internal is blocked."],
    ["the metadata host name with a final dot", "http://metadata.google.internal./", "Error: access to cloud metadata endpoint metadata.google.internal is blocked."],
    ["the third metadata address", "http://100.100.100.200/latest/meta-data", "Error: access to cloud metadata endpoint 100.100.100.200 is blocked."],
    ["a metadata address written as one number", "http://2852039166/", "Error: access to cloud metadata endpoint 169.254.169.254 is blocked."],
  ])("%s", async (_, url, expected) => {
    expect(await fetchTool({ url })).toBe(expected);
    expect(handed.calls).toHaveLength(0);
  });

  it("lets a URL of exactly 2000 characters through", async () => {
    const path = `/${"b".repeat(2000 - peer.url.length - 1)}`;
    peer.enqueue(`GET ${path}`, { headers: { "content-type": "text/plain" }, body: "ok" });
    expect(await fetchTool({ url: `${peer.url}${path}` })).toBe("HTTP 200 OK\n\nok");
  });
});

describe("the request", () => {
  it.each([false, true])("carries the address policy of the settings (private networks allowed: %s)", async (allowed) => {
    useSettingsStore.setState({ allowPrivateNetworks: allowed });
    peer.enqueue("GET /policy", { body: "x" });
    await fetchTool({ url: `${peer.url}/policy` });
    expect(handed.calls).toHaveLength(1);
    expect(handed.calls[0]!.init?.addressPolicy).toEqual({ allowPrivateNetworks: allowed });
  });

  it.each([
    ["GET", false],
    ["DELETE", false],
    ["post", true],
    ["PUT", true],
    ["PATCH", true],
  ])("%s with a body: the body is sent: %s", async (method, sent) => {
    peer.enqueue(`${method.toUpperCase()} /echo`, { body: "done" });
    await fetchTool({ url: `${peer.url}/echo`, method, body: '{"a":1}', headers: { "X-Trace": "t-1" } });
    const [request] = await peer.waitForRequests(1);
    expect(request!.method).toBe(method.toUpperCase());
    expect(request!.rawBody).toBe(sent ? '{"a":1}' : "");
    expect(request!.headers["x-trace"]).toBe("t-1");
  });

  it("answers a request that fails as an HTTP request error", async () => {
    expect(await fetchTool({ url: "http://127.0.0.1:9/" })).toMatch(/^Error making HTTP request: ./);
  });

  it("gives up after 60 seconds", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    peer.enqueue("GET /slow", { delayMs: 120_000 });
    const answer = fetchTool({ url: `${peer.url}/slow` });
    await peer.waitForRequests(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(await answer).toBe("Error making HTTP request: the request timed out after 60 s");
  });
});

describe("the size of the answer", () => {
  it("refuses a declared length above 10 MiB without reading the body", async () => {
    peer.enqueue("GET /huge", { headers: { "content-length": String(11 * MiB) }, body: "x".repeat(1024), after: "stall" });
    expect(await fetchTool({ url: `${peer.url}/huge` })).toBe("Error: response too large (11.0MB, max 10MB).");
  });

  it("stops reading a body that grows past 10 MiB without declaring its length", async () => {
    const piece = "y".repeat(MiB);
    peer.enqueue("GET /endless", { headers: { "content-type": "text/plain" }, pieces: Array.from({ length: 11 }, () => piece) });
    expect(await fetchTool({ url: `${peer.url}/endless` })).toBe("Error: response too large (more than 10MB read, max 10MB).");
  });

  it("reads a body of exactly 10 MiB", async () => {
    peer.enqueue("GET /full", { headers: { "content-type": "text/plain" }, pieces: Array.from({ length: 10 }, () => "z".repeat(MiB)) });
    const answer = await fetchTool({ url: `${peer.url}/full` });
    expect(answer.endsWith(`... [Truncated: response was ${10 * MiB} chars, showing first 50000]`)).toBe(true);
  });
});

describe("what the model reads", () => {
  const page = (body: string) => `<!doctype html><html><head><title>T</title></head><body>${body}</body></html>`;

  it("an HTML page fetched raw comes back as HTML, cut at 50,000 characters", async () => {
    const html = page(`<div>${"<p>word</p>".repeat(6000)}</div>`);
    peer.enqueue("GET /page", { headers: { "content-type": "text/html; charset=utf-8" }, body: html });
    const answer = await fetchTool({ url: `${peer.url}/page`, extract: "raw" });
    expect(answer).toBe(`HTTP 200 OK\n\n${html.slice(0, 50_000)}\n\n... [Truncated: response was ${html.length} chars, showing first 50000]`);
  });

  it("re-indents a short JSON answer", async () => {
    peer.enqueue("GET /data", { headers: { "content-type": "application/json" }, body: '{"a":[1,2],"b":{"c":"d"}}' });
    expect(await fetchTool({ url: `${peer.url}/data` })).toBe('HTTP 200 OK\n\n{\n  "a": [\n    1,\n    2\n  ],\n  "b": {\n    "c": "d"\n  }\n}');
  });

  it("leaves a JSON answer that does not parse as it came", async () => {
    peer.enqueue("GET /data", { headers: { "content-type": "application/json" }, body: '{"a":' });
    expect(await fetchTool({ url: `${peer.url}/data` })).toBe('HTTP 200 OK\n\n{"a":');
  });

  it("cuts a JSON answer of 120,000 characters without re-indenting it", async () => {
    const items = Array.from({ length: 12_000 }, (_, i) => i % 10);
    let json = JSON.stringify({ items });
    json = json.slice(0, -2) + `,${"9".repeat(120_000 - json.length - 1)}]}`;
    expect(json.length).toBe(120_000);
    expect(() => JSON.parse(json)).not.toThrow();
    peer.enqueue("GET /big", { headers: { "content-type": "application/json" }, body: json });
    const answer = await fetchTool({ url: `${peer.url}/big` });
    expect(answer).toBe(`HTTP 200 OK\n\n${json.slice(0, 50_000)}\n\n... [Truncated: response was 120000 chars, showing first 50000]`);
  });

  it("answers the status line of a failed request with its body", async () => {
    peer.enqueue("GET /missing", { status: 404, headers: { "content-type": "text/plain" }, body: "no such page" });
    expect(await fetchTool({ url: `${peer.url}/missing` })).toBe("HTTP 404 Not Found\n\nno such page");
  });

  it("reduces an article page to Markdown, its relative links resolved against the page", async () => {
    const text = "Readable sentences about the subject, long enough to count as an article. ".repeat(12);
    const html = `<!doctype html><html><head><title>On Lighthouses</title><meta name="author" content="Ada Keeper">
      <meta name="description" content="Why lighthouses matter."></head><body>
      <nav><a href="/">Home</a> <a href="/about">About</a></nav>
      <article><h1>On Lighthouses</h1><p>${text}<a href="/more/light">read more</a></p><h2>History</h2><p>${text}<strong>Bold claim.</strong></p></article>
      <footer>© someone</footer></body></html>`;
    peer.enqueue("GET /articles/light", { headers: { "content-type": "text/html" }, body: html });
    const answer = await fetchTool({ url: `${peer.url}/articles/light` });
    expect(answer.startsWith("HTTP 200 OK\n\n# On Lighthouses\nAuthor: Ada Keeper\n> Why lighthouses matter.\n\n")).toBe(true);
    expect(answer).toContain(`[read more](${peer.url}/more/light)`);
    expect(answer).toContain("## History");
    expect(answer).toContain("**Bold claim.**");
    expect(answer).not.toContain("<p>");
    expect(answer).not.toContain("© someone");
  });

  it("answers a page without an article as it came", async () => {
    peer.enqueue("GET /empty", { headers: { "content-type": "text/html" }, body: "<html><body></body></html>" });
    expect(await fetchTool({ url: `${peer.url}/empty` })).toBe("HTTP 200 OK\n\n<html><body></body></html>");
  });
});
