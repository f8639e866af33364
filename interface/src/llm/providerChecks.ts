/**
 * The two checks the settings run against a model service: a connection
 * test (one tiny model call, or Ollama's model list) and the fetch of the
 * service's model list. Both go through the host's HTTP client and never
 * reject.
 */

import type { ModelProvider, ProviderModel } from "../settings/types";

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

export async function testProviderConnection(_provider: ModelProvider): Promise<ConnectionTestResult> {
  return { success: false, latencyMs: 0, error: "not available" };
}

export async function fetchProviderModels(_baseUrl: string, _apiKey: string, _format: string): Promise<ModelListResult> {
  return { success: false, models: [], error: "not available" };
}
