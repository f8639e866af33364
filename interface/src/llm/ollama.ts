/**
 * A local Ollama service as the add-service dialog finds it: whether it
 * answers at all, and the models it has pulled. Both through the host's
 * HTTP client.
 */

import { getNativeFetch } from "../platform/nativeFetch";
import { SERVICE_ADDRESSES } from "../settings/providers";

export interface OllamaModel {
  name: string;
  details?: { parameter_size?: string; quantization_level?: string };
}

export const OLLAMA_DEFAULT_URL: string = SERVICE_ADDRESSES.ollama;

/** Settles like the promise, or fails with "Timeout after {ms}ms" (the work itself keeps running). */
export function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Timeout after ${ms}ms`)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error instanceof Error ? error : new Error(String(error)));
      },
    );
  });
}

const trimBase = (address: string) => address.trim().replace(/\/+$/, "");

/** True when the address answers with a success within 5 s. */
export async function checkOllamaHealth(address: string = OLLAMA_DEFAULT_URL): Promise<boolean> {
  try {
    const fetch = await getNativeFetch();
    const response = await withTimeout(fetch(trimBase(address) || OLLAMA_DEFAULT_URL), 5000);
    response.body?.cancel().catch(() => {});
    return response.ok;
  } catch (error) {
    console.warn("[Ollama] Health check failed:", error);
    return false;
  }
}

/** The models the service has pulled (entries without a text name are left out). */
export async function listOllamaModels(address: string = OLLAMA_DEFAULT_URL): Promise<OllamaModel[]> {
  const fetch = await getNativeFetch();
  const response = await withTimeout(fetch(`${trimBase(address) || OLLAMA_DEFAULT_URL}/api/tags`), 10000);
  if (!response.ok) {
    response.body?.cancel().catch(() => {});
    throw new Error(`Ollama /api/tags returned ${response.status}`);
  }
  const body = (await response.json()) as { models?: unknown };
  const models = Array.isArray(body?.models) ? body.models : [];
  return models.filter(
    (m): m is OllamaModel => m !== null && typeof m === "object" && typeof (m as OllamaModel).name === "string" && (m as OllamaModel).name !== "",
  );
}

/** "name (size, quantisation)", or the bare name when neither is known. */
export function formatOllamaModelLabel(model: OllamaModel): string {
  const parts = [model.details?.parameter_size, model.details?.quantization_level].filter(
    (part): part is string => typeof part === "string" && part !== "",
  );
  return parts.length > 0 ? `${model.name} (${parts.join(", ")})` : model.name;
}
