// @vitest-environment node
// web_search against a loopback peer that answers as each search service
// does (real sockets; node's fetch stands in for the host's HTTP client), the
// answer the model reads and the marker the execution trace reads back.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform/nativeFetch", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../platform/nativeFetch")>()),
  getNativeFetch: async () => (input: RequestInfo | URL, init?: RequestInit) => globalThis.fetch(input, init),
}));
vi.mock("../../platform/bridge", () => ({
  invoke: async () => {
    throw "no host in unit tests";
  },
}));

import { parseSearchResults } from "../../execution/searchResults";
import { startModelServer, type ModelServer, type RecordedRequest } from "../../llm/testing/modelServer";
import { useSettingsStore } from "../../settings/settingsStore";
import type { WebSearchSettings } from "../../settings/types";
import { searchCount, webSearchTool } from "./webSearch";

let peer: ModelServer;
beforeAll(async () => {
  peer = await startModelServer();
});
afterAll(() => peer.close());

beforeEach(() => {
  (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__ = {
    webSearchServices: { bing: peer.url, brave: peer.url, tavily: peer.url, baidu: peer.url },
  };
});
afterEach(() => {
  peer.reset();
  delete (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__;
  useSettingsStore.setState({ auxiliaryServices: {} });
});

function configure(settings: Partial<WebSearchSettings> | undefined) {
  const webSearch = settings === undefined ? undefined : ({ provider: "brave", apiKey: "", baseUrl: "", ...settings } as WebSearchSettings);
  useSettingsStore.setState({ auxiliaryServices: webSearch ? { webSearch } : {} });
}

const search = (input: Record<string, unknown>) => webSearchTool.execute(input, {}) as Promise<string>;

const json = (body: unknown) => ({ headers: { "content-type": "application/json" }, body });

interface ProviderCase {
  provider: WebSearchSettings["provider"];
  route: string;
  /** The peer's answer with one result (title "Vite", https://www.vite.dev/guide, "A build tool", "2025-01-02"). */
  answer: unknown;
  /** What the request carried. */
  expectRequest(request: RecordedRequest): void;
}

const KEY = "search-key-123";

const PROVIDERS: ProviderCase[] = [
  {
    provider: "bing",
    route: "GET /v7.0/search",
    answer: { webPages: { value: [{ name: "Vite", url: "https://www.vite.dev/guide", snippet: "A build tool", datePublished: "2025-01-02" }] } },
    expectRequest(r) {
      expect(r.query).toEqual({ q: "vite bundler", count: "5", mkt: "en-US", responseFilter: "Webpages", freshness: "Week" });
      expect(r.headers["ocp-apim-subscription-key"]).toBe(KEY);
    },
  },
  {
    provider: "brave",
    route: "GET /res/v1/web/search",
    answer: { web: { results: [{ title: "Vite", url: "https://www.vite.dev/guide", description: "A build tool", page_age: "2025-01-02" }] } },
    expectRequest(r) {
      expect(r.query).toEqual({ q: "vite bundler", count: "5", freshness: "Week" });
      expect(r.headers["x-subscription-token"]).toBe(KEY);
      expect(r.headers.accept).toBe("application/json");
      expect(r.headers["accept-encoding"]).toBe("gzip");
    },
  },
  {
    provider: "tavily",
    route: "POST /search",
    answer: { results: [{ title: "Vite", url: "https://www.vite.dev/guide", content: "A build tool", published_date: "2025-01-02" }] },
    expectRequest(r) {
      expect(r.body).toEqual({ api_key: KEY, query: "vite bundler", max_results: 5, search_depth: "basic" });
    },
  },
  {
    provider: "baidu",
    route: "POST /v2/ai_search/web_search",
    answer: { references: [{ title: "Vite", url: "https://www.vite.dev/guide", content: "A build tool", date: "2025-01-02" }] },
    expectRequest(r) {
      expect(r.headers.authorization).toBe(`Bearer ${KEY}`);
      expect(r.body).toEqual({
        messages: [{ role: "user", content: "vite bundler" }],
        search_source: "baidu_search_v2",
        resource_type_filter: [{ type: "web", top_k: 5 }],
      });
    },
  },
  {
    provider: "searxng",
    route: "GET /search",
    answer: { results: [{ title: "Vite", url: "https://www.vite.dev/guide", content: "A build tool", publishedDate: "2025-01-02" }] },
    expectRequest(r) {
      expect(r.query).toEqual({ q: "vite bundler", format: "json", pageno: "1" });
      expect(r.headers.accept).toBe("application/json");
      expect(r.headers.authorization).toBeUndefined();
    },
  },
];

const settingsFor = (provider: WebSearchSettings["provider"]): Partial<WebSearchSettings> =>
  // A SearXNG instance is the user's own address, given with a trailing slash; it needs no key.
  provider === "searxng" ? { provider, baseUrl: `${peer.url}/` } : { provider, apiKey: KEY };

describe("the search services", () => {
  it.each(PROVIDERS)("$provider: asks with its path, parameters and key, and maps its results", async (c) => {
    configure(settingsFor(c.provider));
    peer.enqueue(c.route, json(c.answer));
    const answer = await search({ query: "vite bundler", count: 5, market: "en-US", freshness: "Week" });

    const [request] = await peer.waitForRequests(1);
    c.expectRequest(request!);
    expect(parseSearchResults(answer)).toEqual([{ title: "Vite", url: "https://www.vite.dev/guide", snippet: "A build tool", source: "vite.dev" }]);
    const marker = /^<!--SEARCH_JSON:(.*)-->\n\n/.exec(answer);
    expect(JSON.parse(marker![1]!)).toEqual([
      { title: "Vite", url: "https://www.vite.dev/guide", snippet: "A build tool", source: "vite.dev", publishedDate: "2025-01-02" },
    ]);
    expect(answer.slice(marker![0].length)).toBe("搜索结果 (共 1 条):\n\n1. **Vite** — vite.dev\n   A build tool\n   🔗 https://www.vite.dev/guide");
  });

  it.each([
    ["bing", "Bing Search API"],
    ["brave", "Brave Search API"],
    ["tavily", "Tavily Search API"],
    ["baidu", "Baidu Search API"],
    ["searxng", "SearXNG"],
  ] as const)("%s: a failed reply answers its status and body", async (provider, label) => {
    configure(settingsFor(provider));
    const route = PROVIDERS.find((c) => c.provider === provider)!.route;
    peer.enqueue(route, { status: 429, body: "slow down" });
    expect(await search({ query: "q" })).toBe(`搜索出错: ${label} error: 429 slow down`);
  });

  it.each(PROVIDERS)("$provider: a reply without its list finds nothing", async (c) => {
    configure(settingsFor(c.provider));
    peer.enqueue(c.route, json({}));
    expect(await search({ query: "nothing here" })).toBe('没有找到与 "nothing here" 相关的搜索结果。');
  });
});

describe("how many results", () => {
  it.each<[unknown, number]>([
    [undefined, 8],
    [0, 8],
    ["many", 8],
    [Number.NaN, 8],
    [50, 20],
    [20, 20],
    [3, 3],
    [2.5, 2.5],
    [0.2, 1],
    [-4, 1],
    ["12", 12],
  ])("count %s asks for %s", (count, expected) => {
    expect(searchCount(count)).toBe(expected);
  });

  it("asks the service for at most 20", async () => {
    configure({ provider: "brave", apiKey: KEY });
    peer.enqueue("GET /res/v1/web/search", json({ web: { results: [] } }));
    await search({ query: "q", count: 50 });
    const [request] = await peer.waitForRequests(1);
    expect(request!.query.count).toBe("20");
  });

  it("keeps the first count of a SearXNG instance's results", async () => {
    configure({ provider: "searxng", baseUrl: peer.url });
    const results = Array.from({ length: 30 }, (_, i) => ({ title: `R${i}`, url: `https://r${i}.example/`, content: `s${i}` }));
    peer.enqueue("GET /search", json({ results }));
    const found = parseSearchResults(await search({ query: "q", count: 8 }));
    expect(found?.map((r) => r.title)).toEqual(["R0", "R1", "R2", "R3", "R4", "R5", "R6", "R7"]);
  });
});

describe("what the model reads", () => {
  it("gives a result whose URL does not parse an empty source, and strips only a leading www.", async () => {
    configure({ provider: "tavily", apiKey: KEY });
    const results = [
      { title: "Broken", url: "not a url", content: "x" },
      { title: "Sub", url: "https://docs.www.example.org/a", content: "y" },
    ];
    peer.enqueue("POST /search", json({ results }));
    const found = parseSearchResults(await search({ query: "q" }));
    expect(found?.map((r) => r.source)).toEqual(["", "docs.www.example.org"]);
  });

  it("keeps a result that holds the comment's closing mark whole, and every result after it", async () => {
    configure({ provider: "tavily", apiKey: KEY });
    const results = [
      { title: "Arrows --> and <!-- more -->", url: "https://a.example/?q=-->", content: "ends with -->" },
      { title: "Second", url: "https://b.example/", content: "after" },
    ];
    peer.enqueue("POST /search", json({ results }));
    const answer = await search({ query: "q" });
    expect(parseSearchResults(answer)).toEqual([
      { title: "Arrows --> and <!-- more -->", url: "https://a.example/?q=-->", snippet: "ends with -->", source: "a.example" },
      { title: "Second", url: "https://b.example/", snippet: "after", source: "b.example" },
    ]);
    // The list the model reads shows the texts as they are.
    expect(answer).toContain("1. **Arrows --> and <!-- more -->** — a.example\n   ends with -->\n   🔗 https://a.example/?q=-->");
  });

  it("numbers several results, separated by empty lines", async () => {
    configure({ provider: "tavily", apiKey: KEY });
    const results = [
      { title: "One", url: "https://www.one.example/", content: "first" },
      { title: "Two", url: "https://two.example/x", content: "second" },
    ];
    peer.enqueue("POST /search", json({ results }));
    const answer = await search({ query: "q" });
    expect(answer.slice(answer.indexOf("-->\n\n") + 5)).toBe(
      "搜索结果 (共 2 条):\n\n1. **One** — one.example\n   first\n   🔗 https://www.one.example/\n\n2. **Two** — two.example\n   second\n   🔗 https://two.example/x",
    );
  });
});

describe("settings that cannot search", () => {
  const NO_KEY =
    "未配置搜索 API Key。请在设置 → 网络搜索中配置搜索引擎的 API Key。\n\nNo search API Key configured. Please go to Settings → Web Search to configure your search engine API Key.";
  const NO_URL =
    "未配置 SearXNG 服务地址。请在设置 → 网络搜索中配置 SearXNG 实例地址。\n\nNo SearXNG URL configured. Please go to Settings → Web Search to configure your SearXNG instance URL.";

  it.each<[string, Partial<WebSearchSettings> | undefined, string]>([
    ["no web-search settings (brave without a key)", undefined, NO_KEY],
    ["bing without a key", { provider: "bing" }, NO_KEY],
    ["baidu with a blank key", { provider: "baidu", apiKey: "  " }, NO_KEY],
    ["searxng without an address", { provider: "searxng", apiKey: "ignored" }, NO_URL],
  ])("%s answers the configuration hint without a request", async (_, settings, expected) => {
    configure(settings);
    expect(await search({ query: "q" })).toBe(expected);
    expect(peer.requests).toHaveLength(0);
  });

  it("an unknown provider is a search error", async () => {
    useSettingsStore.setState({
      auxiliaryServices: { webSearch: { provider: "google" as WebSearchSettings["provider"], apiKey: KEY, baseUrl: "" } },
    });
    expect(await search({ query: "q" })).toBe("搜索出错: Unknown search provider: google");
  });

  it("a service that cannot be reached is a search error", async () => {
    configure({ provider: "searxng", baseUrl: "http://127.0.0.1:9" });
    expect(await search({ query: "q" })).toMatch(/^搜索出错: ./);
  });
});
