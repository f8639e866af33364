// The http_fetch tool: one HTTP request to any address the model names,
// through the host's HTTP client under the user's address policy, with a web
// page reduced to its article on request.

import { getNativeFetch, type AddressPolicy, type NativeFetchInit } from "../../platform/nativeFetch";
import { useSettingsStore } from "../../settings/settingsStore";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolDefinition } from "../types";
import { readAnswerText } from "./body";
import { errorMessage } from "../../base/errors";

export const MAX_URL_LENGTH = 2000;
export const FETCH_TIMEOUT_MS = 60_000;
export const MAX_RESPONSE_BYTES = 10 * 1024 * 1024;
export const MAX_RESULT_CHARS = 50_000;
export const MAX_REINDENT_CHARS = 100_000;

/** Cloud metadata services, refused by name before any request. */
const METADATA_HOSTS = new Set(["169.254.169.254", "metadata.google.internal", "100.100.100.200"]);

const BODY_METHODS = new Set(["POST", "PUT", "PATCH"]);

/** The refusal of a URL before any request is made, or null when it may be requested. */
export function refusedUrl(url: string): string | null {
  if (url.length > MAX_URL_LENGTH) return `Error: URL too long (${url.length} chars, max ${MAX_URL_LENGTH}).`;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return `Error: invalid URL: ${url}`;
  }
  if (parsed.username !== "" || parsed.password !== "") {
    return "Error: URLs with embedded credentials (user:pass@host) are not allowed. Use the headers argument to pass authentication.";
  }
  const host = parsed.hostname.toLowerCase().replace(/\.+$/, "");
  if (METADATA_HOSTS.has(host)) return `Error: access to cloud metadata endpoint ${host} is blocked.`;
  return null;
}

/** JSON re-indented with two blanks when it is short enough (and parses), then cut to the result limit. */
export function responseText(text: string, contentType: string): string {
  let body = text;
  if (contentType.includes("application/json") && body.length <= MAX_REINDENT_CHARS) {
    try {
      body = JSON.stringify(JSON.parse(body), null, 2);
    } catch {
      // not JSON after all: as it came
    }
  }
  if (body.length > MAX_RESULT_CHARS) {
    body = `${body.slice(0, MAX_RESULT_CHARS)}\n\n... [Truncated: response was ${body.length} chars, showing first ${MAX_RESULT_CHARS}]`;
  }
  return body;
}

function requestHeaders(value: unknown): Record<string, string> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
  const headers: Record<string, string> = {};
  for (const [name, v] of Object.entries(value as Record<string, unknown>)) {
    if (v === undefined || v === null) continue;
    headers[name] = typeof v === "string" ? v : typeof v === "object" ? JSON.stringify(v) : String(v);
  }
  return headers;
}

function requestBody(value: unknown): string | undefined {
  if (value === undefined || value === null) return undefined;
  return typeof value === "string" ? value : JSON.stringify(value);
}

const megabytes = (bytes: number): string => (bytes / (1024 * 1024)).toFixed(1);

async function httpFetch(input: Record<string, unknown>): Promise<string> {
  const url = typeof input.url === "string" ? input.url : String(input.url ?? "");
  const method = typeof input.method === "string" && input.method !== "" ? input.method.toUpperCase() : "GET";
  const extract = typeof input.extract === "string" && input.extract !== "" ? input.extract : "article";

  const refused = refusedUrl(url);
  if (refused !== null) return refused;

  const timer = new AbortController();
  let timedOut = false;
  const timeout = setTimeout(() => {
    timedOut = true;
    timer.abort();
  }, FETCH_TIMEOUT_MS);
  try {
    const addressPolicy: AddressPolicy = { allowPrivateNetworks: useSettingsStore.getState().allowPrivateNetworks };
    const init: NativeFetchInit = {
      method,
      headers: requestHeaders(input.headers),
      signal: timer.signal,
      addressPolicy,
    };
    const body = requestBody(input.body);
    if (body !== undefined && BODY_METHODS.has(method)) init.body = body;

    const fetchFunction = await getNativeFetch();
    const response = await fetchFunction(url, init);

    const declared = Number(response.headers.get("content-length") ?? Number.NaN);
    if (Number.isFinite(declared) && declared > MAX_RESPONSE_BYTES) {
      response.body?.cancel().catch(() => {});
      return `Error: response too large (${megabytes(declared)}MB, max 10MB).`;
    }
    let text: string;
    try {
      text = await readAnswerText(response, MAX_RESPONSE_BYTES, "The response");
    } catch (error) {
      if (error instanceof RangeError) return "Error: response too large (more than 10MB read, max 10MB).";
      throw error;
    }

    const head = `HTTP ${response.status} ${response.statusText}`;
    const contentType = (response.headers.get("content-type") ?? "").toLowerCase();
    if (extract === "article" && contentType.includes("text/html")) {
      const { extractArticle } = await import("./article");
      const article = extractArticle(text, response.url || url);
      if (article !== null) return `${head}\n\n${article}`;
    }
    return `${head}\n\n${responseText(text, contentType)}`;
  } catch (error) {
    if (timedOut) return `Error making HTTP request: the request timed out after ${FETCH_TIMEOUT_MS / 1000} s`;
    return `Error making HTTP request: ${errorMessage(error)}`;
  } finally {
    clearTimeout(timeout);
  }
}

export const httpFetchTool: ToolDefinition = {
  name: TOOL_NAMES.HTTP_FETCH,
  description:
    '发送 HTTP 请求到任意 URL。支持 GET/POST/PUT/DELETE/PATCH 方法。比通过 run_command 执行 curl 更可靠且跨平台。返回 HTTP 状态码和响应内容。当读取网页文章时，使用 extract="article" 自动提取正文，大幅减少噪音和 token 消耗。',
  inputSchema: {
    type: "object",
    properties: {
      url: { type: "string", description: "The URL to request" },
      method: { type: "string", description: "HTTP method: GET, POST, PUT, DELETE, PATCH (default: GET)" },
      headers: { type: "object", description: "Optional HTTP headers as key-value pairs" },
      body: { type: "string", description: "Optional request body (for POST/PUT/PATCH)" },
      extract: {
        type: "string",
        enum: ["raw", "article"],
        description:
          'Response extraction mode. "article": extract main content as clean Markdown (recommended for web pages/articles). "raw": return raw response (for APIs, data, or when you need full page structure). Default: "article" for HTML responses.',
      },
    },
    required: ["url"],
  },
  isConcurrencySafe: true,
  execute: httpFetch,
};
