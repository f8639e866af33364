/**
 * The web-search services the `web_search` tool may ask: each is made by
 * `createSearchProvider` from the settings' provider id, key and (for a
 * SearXNG instance) base address, and answers a list of results in one shape.
 * Every request leaves through the host's HTTP client.
 */

import { buildSettings } from "../../base/buildSettings";
import { getNativeFetch } from "../../platform/nativeFetch";
import { readAnswerText } from "./body";

export interface SearchResult {
  title: string;
  url: string;
  snippet: string;
  /** The URL's host name without a leading "www."; empty when the URL does not parse. */
  source: string;
  /** As the service gives it. */
  publishedDate?: string;
}

export interface SearchOptions {
  count: number;
  market: string;
  freshness?: string;
}

export interface SearchProvider {
  search(query: string, options: SearchOptions): Promise<{ query: string; results: SearchResult[] }>;
}

/** A service's answer is read whole; a larger one is refused rather than held. */
const MAX_ANSWER_BYTES = 10 * 1024 * 1024;

/** The host name of a URL without a leading "www.", or "" when it does not parse. */
export function sourceOf(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./i, "");
  } catch {
    return "";
  }
}

type Json = Record<string, unknown>;

const isRecord = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === "string" ? value : value === undefined || value === null ? "" : String(value));

/** The entries of a list the service may have left out (counted as empty). */
function entries(value: unknown): Json[] {
  return Array.isArray(value) ? value.filter(isRecord) : [];
}

function result(title: unknown, url: unknown, snippet: unknown, published: unknown): SearchResult {
  const link = text(url);
  const entry: SearchResult = { title: text(title), url: link, snippet: text(snippet), source: sourceOf(link) };
  if (published !== undefined && published !== null) entry.publishedDate = text(published);
  return entry;
}

interface Request {
  url: string;
  method: "GET" | "POST";
  headers: Record<string, string>;
  body?: string;
}

/** Sends the request; a reply that is not successful throws "{label} error: {status} {body}". */
async function ask(request: Request, label: string): Promise<unknown> {
  const fetchFunction = await getNativeFetch();
  const init: RequestInit = { method: request.method, headers: request.headers };
  if (request.body !== undefined) init.body = request.body;
  const response = await fetchFunction(request.url, init);
  const body = await readAnswerText(response, MAX_ANSWER_BYTES, `The ${label} answer`);
  if (!response.ok) throw new Error(`${label} error: ${response.status} ${body}`);
  try {
    return JSON.parse(body) as unknown;
  } catch {
    throw new Error(`${label} answered something that is not JSON`);
  }
}

function withQuery(base: string, path: string, params: Record<string, string | number | undefined>): string {
  const url = new URL(`${base}${path}`);
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined) url.searchParams.set(name, String(value));
  }
  return url.href;
}

const json = (value: unknown): string => JSON.stringify(value);

function bing(apiKey: string): SearchProvider {
  return {
    async search(query, { count, market, freshness }) {
      const url = withQuery(buildSettings().webSearchServices.bing, "/v7.0/search", {
        q: query,
        count,
        mkt: market,
        responseFilter: "Webpages",
        freshness: freshness || undefined,
      });
      const answer = await ask({ url, method: "GET", headers: { "Ocp-Apim-Subscription-Key": apiKey } }, "Bing Search API");
      const pages = isRecord(answer) && isRecord(answer.webPages) ? answer.webPages.value : undefined;
      return { query, results: entries(pages).map((r) => result(r.name, r.url, r.snippet, r.datePublished)) };
    },
  };
}

function brave(apiKey: string): SearchProvider {
  return {
    async search(query, { count, freshness }) {
      const url = withQuery(buildSettings().webSearchServices.brave, "/res/v1/web/search", {
        q: query,
        count,
        freshness: freshness || undefined,
      });
      const headers = { Accept: "application/json", "Accept-Encoding": "gzip", "X-Subscription-Token": apiKey };
      const answer = await ask({ url, method: "GET", headers }, "Brave Search API");
      const web = isRecord(answer) && isRecord(answer.web) ? answer.web.results : undefined;
      return { query, results: entries(web).map((r) => result(r.title, r.url, r.description, r.page_age)) };
    },
  };
}

function tavily(apiKey: string): SearchProvider {
  return {
    async search(query, { count }) {
      const answer = await ask(
        {
          url: `${buildSettings().webSearchServices.tavily}/search`,
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: json({ api_key: apiKey, query, max_results: count, search_depth: "basic" }),
        },
        "Tavily Search API",
      );
      const list = isRecord(answer) ? answer.results : undefined;
      return { query, results: entries(list).map((r) => result(r.title, r.url, r.content, r.published_date)) };
    },
  };
}

function baidu(apiKey: string): SearchProvider {
  return {
    async search(query, { count }) {
      const answer = await ask(
        {
          url: `${buildSettings().webSearchServices.baidu}/v2/ai_search/web_search`,
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${apiKey}` },
          body: json({
            messages: [{ role: "user", content: query }],
            search_source: "baidu_search_v2",
            resource_type_filter: [{ type: "web", top_k: count }],
          }),
        },
        "Baidu Search API",
      );
      const list = isRecord(answer) ? answer.references : undefined;
      return { query, results: entries(list).map((r) => result(r.title, r.url, r.content, r.date)) };
    },
  };
}

function searxng(baseUrl: string): SearchProvider {
  return {
    async search(query, { count }) {
      const url = withQuery(baseUrl.replace(/\/+$/, ""), "/search", { q: query, format: "json", pageno: "1" });
      const answer = await ask({ url, method: "GET", headers: { Accept: "application/json" } }, "SearXNG");
      const list = isRecord(answer) ? answer.results : undefined;
      return {
        query,
        results: entries(list)
          .slice(0, count)
          .map((r) => result(r.title, r.url, r.content, r.publishedDate)),
      };
    },
  };
}

/** The service of a provider id; an unknown id throws. */
export function createSearchProvider(provider: string, apiKey: string, baseUrl: string): SearchProvider {
  switch (provider) {
    case "bing":
      return bing(apiKey);
    case "brave":
      return brave(apiKey);
    case "tavily":
      return tavily(apiKey);
    case "baidu":
      return baidu(apiKey);
    case "searxng":
      return searxng(baseUrl);
    default:
      throw new Error(`Unknown search provider: ${provider}`);
  }
}
