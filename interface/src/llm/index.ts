// Model calls: the adapters behind `LLMAdapter`, the error model, context
// management and the retry policy.

import type { ApiFormat } from "../settings/types";
import { AnthropicAdapter } from "./anthropic";
import { OpenAICompatibleAdapter } from "./openaiCompatible";
import type { LLMAdapter } from "./types";

export * from "./types";
export {
  classifyHttpError,
  normalizeMessages,
  createIdleTimer,
  buildChatEndpointUrl,
  normalizeOpenAIBaseUrl,
  redactSecrets,
} from "./common";
export type { IdleTimer } from "./common";
export { AnthropicAdapter, buildAnthropicRequest } from "./anthropic";
export { OpenAICompatibleAdapter, buildOpenAIRequest } from "./openaiCompatible";
export * from "./context";
export { retryLLMCall, DEFAULT_RETRY_SETTINGS } from "./retry";
export { describeModelError, modelErrorText, serviceMessageOf, serviceAddress } from "./errorText";
export type { ModelErrorDescription, ModelService } from "./errorText";
export type { RetrySettings, RetryProgress } from "./retry";

/**
 * A fresh adapter for one call, by the active provider's `apiFormat`:
 * "openai-compatible" speaks chat completions; "anthropic", and no active
 * provider at all, speak Anthropic's Messages API.
 */
export function createLLMAdapter(apiFormat: ApiFormat | undefined): LLMAdapter {
  return apiFormat === "openai-compatible" ? new OpenAICompatibleAdapter() : new AnthropicAdapter();
}
