/**
 * The two checks the settings run against a model service: a connection
 * test (one tiny model call, or Ollama's model list) and the fetch of the
 * service's model list. Both go through the host's HTTP client and never
 * reject.
 */

import { getNativeFetch } from "../platform/nativeFetch";
import { getModelCapabilityTags } from "../settings/capabilities";
import type { ModelProvider, ProviderModel } from "../settings/types";
import { AnthropicAdapter } from "./anthropic";
import { normalizeOpenAIBaseUrl } from "./common";
import { OpenAICompatibleAdapter } from "./openaiCompatible";
import { LLMError } from "./types";

export interface ConnectionTestResult {
  success: boolean;
  /** Whole milliseconds from the start of the test to its outcome. */
  latencyMs: number;
  error?: string;
  /** The model error's code when the call failed with one. */
  errorCode?: string;
  /** The HTTP status that model error carried. */
  statusCode?: number;
}

export interface ModelListResult {
  success: boolean;
  models: ProviderModel[];
  error?: string;
}

/** The port a local Ollama service listens on. */
const OLLAMA_PORT = "11434";

/** How long the Ollama test waits for its model list. */
const DEFAULT_OLLAMA_TEST_MS = 5000;
let ollamaTestMs = DEFAULT_OLLAMA_TEST_MS;

/** For tests: a shorter limit of the Ollama test (nothing or 0 restores 5 s). */
export function setOllamaTestMs(ms?: number): void {
  ollamaTestMs = ms && ms > 0 ? ms : DEFAULT_OLLAMA_TEST_MS;
}

/** Model ids containing one of these (ignoring case) are not chat models and are left out of fetched lists. */
export const MODEL_LIST_EXCLUDES = ["embedding", "whisper", "tts", "dall-e", "moderation", "davinci", "babbage"];

/** A model list body larger than this is refused rather than read whole. */
const MAX_MODEL_LIST_BYTES = 8 * 1024 * 1024;

export const MODEL_LISTING_UNSUPPORTED = "该供应商不支持自动获取模型列表，请手动填写模型 ID";

/** The parsed address, or null when the text is not an absolute URL. */
function parseAddress(address: string): URL | null {
  try {
    return new URL(address.trim());
  } catch {
    return null;
  }
}

/** localhost (and its subdomains), 127.0.0.0/8 and ::1. */
export function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase().replace(/^\[|\]$/g, "");
  if (host === "localhost" || host.endsWith(".localhost")) return true;
  if (host === "::1") return true;
  return /^127(?:\.\d{1,3}){3}$/.test(host);
}

/**
 * An Ollama service on this machine: the provider "ollama", or any provider
 * whose address is a loopback host on Ollama's port. Such a service needs no
 * key and is tested by listing its models, not by a model call.
 */
export function isLocalOllama(provider: Pick<ModelProvider, "id" | "baseUrl">): boolean {
  if (provider.id === "ollama") return true;
  const url = parseAddress(provider.baseUrl);
  return url !== null && url.port === OLLAMA_PORT && isLoopbackHost(url.hostname);
}

/** A failure as text: "Name: message", or the value itself as text. */
function failureText(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

const elapsedSince = (start: number) => Math.round(performance.now() - start);

export async function testProviderConnection(provider: ModelProvider): Promise<ConnectionTestResult> {
  const start = performance.now();
  if (isLocalOllama(provider)) return testOllama(provider.baseUrl, start);

  const model = provider.models[0]?.id;
  if (!model) return { success: false, latencyMs: 0, error: "No model available for testing" };

  const adapter = provider.apiFormat === "anthropic" ? new AnthropicAdapter() : new OpenAICompatibleAdapter();
  try {
    await adapter.chat(
      [{ id: "0", role: "user", content: "Hi", timestamp: Date.now() }],
      { model, apiKey: provider.apiKey, baseUrl: provider.baseUrl, maxTokens: 1, temperature: 0 },
      () => {},
    );
    return { success: true, latencyMs: elapsedSince(start) };
  } catch (error) {
    const latencyMs = elapsedSince(start);
    if (error instanceof LLMError) {
      return {
        success: false,
        latencyMs,
        error: error.message,
        errorCode: error.code,
        ...(error.statusCode !== undefined ? { statusCode: error.statusCode } : {}),
      };
    }
    return { success: false, latencyMs, error: failureText(error) };
  }
}

async function testOllama(baseUrl: string, start: number): Promise<ConnectionTestResult> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, ollamaTestMs);
  try {
    const fetch = await getNativeFetch();
    const response = await fetch(`${baseUrl.trim().replace(/\/+$/, "")}/api/tags`, { signal: controller.signal });
    // Only the status counts; the body is let go.
    response.body?.cancel().catch(() => {});
    const latencyMs = elapsedSince(start);
    return response.ok ? { success: true, latencyMs } : { success: false, latencyMs, error: `HTTP ${response.status}` };
  } catch (error) {
    const latencyMs = elapsedSince(start);
    if (timedOut) return { success: false, latencyMs, error: `Timeout after ${ollamaTestMs}ms` };
    const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    return { success: false, latencyMs, error: message || "Connection failed" };
  } finally {
    clearTimeout(timer);
  }
}

export async function fetchProviderModels(baseUrl: string, apiKey: string, format: string): Promise<ModelListResult> {
  if (format === "anthropic") {
    return { success: false, models: [], error: "Anthropic API does not support model listing" };
  }
  try {
    const fetch = await getNativeFetch();
    const key = apiKey.trim();
    const response = await fetch(`${normalizeOpenAIBaseUrl(baseUrl)}/models`, {
      headers: key ? { Authorization: `Bearer ${key}` } : {},
    });
    if (!response.ok) {
      response.body?.cancel().catch(() => {});
      const error = response.status === 403 || response.status === 404 ? MODEL_LISTING_UNSUPPORTED : `HTTP ${response.status}`;
      return { success: false, models: [], error };
    }
    const body: unknown = JSON.parse(await readBoundedText(response));
    return { success: true, models: chatModelsOf(body) };
  } catch (error) {
    return { success: false, models: [], error: failureText(error) };
  }
}

/**
 * The chat models of a model-list answer: the entries of its `data` list
 * that carry a text id, without repeats and without the excluded kinds.
 */
export function chatModelsOf(body: unknown): ProviderModel[] {
  const data = body !== null && typeof body === "object" ? (body as { data?: unknown }).data : undefined;
  if (!Array.isArray(data)) return [];
  const seen = new Set<string>();
  const models: ProviderModel[] = [];
  for (const entry of data) {
    const id = entry !== null && typeof entry === "object" ? (entry as { id?: unknown }).id : undefined;
    if (typeof id !== "string" || id.trim() === "" || seen.has(id)) continue;
    const lower = id.toLowerCase();
    if (MODEL_LIST_EXCLUDES.some((word) => lower.includes(word))) continue;
    seen.add(id);
    models.push({ id, label: id, capabilities: getModelCapabilityTags(id) });
  }
  return models;
}

/** The body as text, refused once it grows past the limit. */
async function readBoundedText(response: Response): Promise<string> {
  if (!response.body) return await response.text();
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > MAX_MODEL_LIST_BYTES) {
      reader.cancel().catch(() => {});
      throw new RangeError(`Model list larger than ${MAX_MODEL_LIST_BYTES} bytes`);
    }
    chunks.push(value);
  }
  const joined = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    joined.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return new TextDecoder().decode(joined);
}
