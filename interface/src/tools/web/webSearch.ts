// The web_search tool: asks the search service chosen in the settings and
// answers the results twice, as a marker the execution trace reads back for
// citations and as a numbered list for the model.

import { searchResultsMarker } from "../../execution/searchResults";
import { useSettingsStore } from "../../settings/settingsStore";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolDefinition } from "../types";
import { createSearchProvider, type SearchResult } from "./searchProviders";
import { errorMessage } from "../../base/errors";

const DEFAULT_COUNT = 8;
const MAX_COUNT = 20;
const DEFAULT_MARKET = "zh-CN";

const NO_KEY =
  "未配置搜索 API Key。请在设置 → 网络搜索中配置搜索引擎的 API Key。\n\n" +
  "No search API Key configured. Please go to Settings → Web Search to configure your search engine API Key.";
const NO_SEARXNG_URL =
  "未配置 SearXNG 服务地址。请在设置 → 网络搜索中配置 SearXNG 实例地址。\n\n" +
  "No SearXNG URL configured. Please go to Settings → Web Search to configure your SearXNG instance URL.";

/** The number of results to ask for: the given number, 8 when absent, zero or not a number, within 1..20 (not rounded). */
export function searchCount(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : Number.NaN;
  const count = Number.isNaN(n) || n === 0 ? DEFAULT_COUNT : n;
  return Math.min(MAX_COUNT, Math.max(1, count));
}

/** The tool's answer for a list of results of a query. */
export function formatSearchAnswer(query: string, results: SearchResult[]): string {
  if (results.length === 0) return `没有找到与 "${query}" 相关的搜索结果。`;
  const lines = results.map((r, i) => `${i + 1}. **${r.title}** — ${r.source}\n   ${r.snippet}\n   🔗 ${r.url}`);
  return `${searchResultsMarker(results)}\n\n搜索结果 (共 ${results.length} 条):\n\n${lines.join("\n\n")}`;
}

async function webSearch(input: Record<string, unknown>): Promise<string> {
  const query = typeof input.query === "string" ? input.query : String(input.query ?? "");
  const count = searchCount(input.count);
  const market = typeof input.market === "string" && input.market !== "" ? input.market : DEFAULT_MARKET;
  const freshness = typeof input.freshness === "string" && input.freshness !== "" ? input.freshness : undefined;
  try {
    const settings = useSettingsStore.getState().auxiliaryServices.webSearch;
    const provider = settings?.provider ?? "brave";
    const apiKey = settings?.apiKey ?? "";
    const baseUrl = settings?.baseUrl ?? "";
    if (provider === "searxng") {
      if (baseUrl.trim() === "") return NO_SEARXNG_URL;
    } else if (apiKey.trim() === "") {
      return NO_KEY;
    }
    const options = freshness === undefined ? { count, market } : { count, market, freshness };
    const { results } = await createSearchProvider(provider, apiKey, baseUrl.trim()).search(query, options);
    return formatSearchAnswer(query, results);
  } catch (error) {
    return `搜索出错: ${errorMessage(error)}`;
  }
}

export const webSearchTool: ToolDefinition = {
  name: TOOL_NAMES.WEB_SEARCH,
  description:
    'Search the web for information. Returns search results with titles, URLs, and snippets. Use this when: (1) you encounter unfamiliar terms, proper nouns, or product names, (2) the user asks to research/investigate a topic, (3) you need current information. IMPORTANT: Keep proper nouns in original form (e.g. "OpenClaw" not "开放爪子"), prefer searching over guessing.',
  inputSchema: {
    type: "object",
    properties: {
      query: { type: "string", description: "The search query" },
      count: { type: "number", description: "Number of results to return (default 8, max 20)" },
      market: { type: "string", description: "Market/locale for results (default: zh-CN)" },
      freshness: { type: "string", description: "Freshness filter: Day, Week, Month (optional)" },
    },
    required: ["query"],
  },
  isConcurrencySafe: true,
  execute: webSearch,
};
