// The retry policy every model call of the agent loop and of sub-agents runs
// under: exponential back-off with jitter, a service's own wait honoured
// (`retryAfterMs`), more patience for rate limits and less for overload.

import { LLMError } from "./types";

export interface RetrySettings {
  maxRetries: number;
  baseDelayMs: number;
  maxDelayMs: number;
}

export const DEFAULT_RETRY_SETTINGS: Readonly<RetrySettings> = { maxRetries: 3, baseDelayMs: 1000, maxDelayMs: 30000 };

/** Called before each wait: the retry's number (from 1), the failure, the wait. */
export type RetryProgress = (retry: number, error: LLMError, delayMs: number) => void;

function requestCancelled(): LLMError {
  return new LLMError("Request cancelled", "cancelled");
}

function retryLimit(error: LLMError, maxRetries: number): number {
  if (error.code === "rate_limit") return Math.max(maxRetries, 5);
  if (error.code === "overloaded") return Math.min(maxRetries, 3);
  return maxRetries;
}

/** The wait before retry number n + 1 (n retries so far). */
export function retryDelayMs(error: LLMError, n: number, settings: RetrySettings): number {
  if (error.retryAfterMs !== undefined) {
    return Math.min(error.retryAfterMs * (0.9 + Math.random() * 0.2), settings.maxDelayMs);
  }
  return Math.min(settings.baseDelayMs * 2 ** n * (0.5 + Math.random()), settings.maxDelayMs);
}

/** Resolves after `ms`; a cancellation of the signal ends the wait at once with "Request cancelled". */
function wait(ms: number, signal: AbortSignal | undefined): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(requestCancelled());
    const onAbort = () => {
      clearTimeout(timer);
      reject(requestCancelled());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

/**
 * Runs `operation` (one model call) until it succeeds, its failure may not be
 * retried, or the retries allowed for that failure are used up; then passes
 * on the last failure unchanged.
 */
export async function retryLLMCall<T>(
  operation: () => Promise<T>,
  settings: Partial<RetrySettings> = {},
  signal?: AbortSignal,
  onRetry?: RetryProgress,
): Promise<T> {
  const merged: RetrySettings = { ...DEFAULT_RETRY_SETTINGS, ...settings };
  for (let n = 0; ; n++) {
    if (signal?.aborted) throw requestCancelled();
    try {
      return await operation();
    } catch (error) {
      if (!(error instanceof LLMError) || !error.retryable || error.code === "cancelled") throw error;
      if (n >= retryLimit(error, merged.maxRetries)) throw error;
      const delay = retryDelayMs(error, n, merged);
      onRetry?.(n + 1, error, delay);
      await wait(delay, signal);
    }
  }
}
