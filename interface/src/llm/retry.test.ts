import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { retryLLMCall } from "./retry";
import type { RetrySettings } from "./retry";
import { LLMError } from "./types";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const AGENT_LOOP: RetrySettings = { maxRetries: 3, baseDelayMs: 1000, maxDelayMs: 30000 };
const SUB_AGENT: RetrySettings = { maxRetries: 2, baseDelayMs: 1000, maxDelayMs: 15000 };

/** An operation that fails with the given failures, then answers "ok". */
function flaky(...failures: unknown[]) {
  const op = vi.fn(async () => {
    const next = failures.shift();
    if (next !== undefined) throw next;
    return "ok";
  });
  return op;
}

/** Runs the policy to its end with the clock moved on as far as needed. */
async function settle<T>(promise: Promise<T>): Promise<{ value?: T; error?: unknown }> {
  const outcome = promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error }),
  );
  await vi.runAllTimersAsync();
  return outcome;
}

const rateLimited = () => new LLMError("429", "rate_limit", { retryable: true, statusCode: 429 });
const overloaded = () => new LLMError("529", "overloaded", { retryable: true, retryAfterMs: 5000, statusCode: 529 });

describe("how often", () => {
  it.each<[string, () => unknown, Partial<RetrySettings>, number]>([
    ["a rate limit with 3 retries allowed is retried 5 times", rateLimited, { maxRetries: 3 }, 5],
    ["an overload with 5 retries allowed is retried 3 times", overloaded, { maxRetries: 5 }, 3],
    ["a server error takes the retries allowed", () => new LLMError("500", "server_error", { retryable: true, retryAfterMs: 2000 }), { maxRetries: 2 }, 2],
    ["a network error takes the retries allowed", () => new LLMError("reset", "network_error", { retryable: true }), {}, 3],
    ["an authentication failure is not retried", () => new LLMError("401", "authentication", { statusCode: 401 }), {}, 0],
    ["a cancellation is not retried", () => new LLMError("Request cancelled", "cancelled"), {}, 0],
    ["a failure that is not the model's is not retried", () => new TypeError("bug"), {}, 0],
  ])("%s", async (_name, make, settings, retries) => {
    const failures = Array.from({ length: 10 }, make);
    const last = failures[retries];
    const op = flaky(...failures);
    const onRetry = vi.fn();
    const { error } = await settle(retryLLMCall(op, settings, undefined, onRetry));
    expect(op).toHaveBeenCalledTimes(retries + 1);
    expect(onRetry).toHaveBeenCalledTimes(retries);
    expect(error).toBe(last);
  });

  it("success after failures returns the result, and each wait is announced first", async () => {
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const first = new LLMError("reset", "network_error", { retryable: true });
    const second = new LLMError("reset again", "network_error", { retryable: true });
    const op = flaky(first, second);
    const seen: [number, LLMError, number][] = [];
    const { value } = await settle(retryLLMCall(op, AGENT_LOOP, undefined, (n, error, delay) => seen.push([n, error, delay])));
    expect(value).toBe("ok");
    expect(seen).toEqual([
      [1, first, 1000],
      [2, second, 2000],
    ]);
  });
});

describe("how long", () => {
  it.each<[string, number | undefined, number, RetrySettings, number, number]>([
    ["back-off doubles from the base, jitter at its low end", undefined, 0, AGENT_LOOP, 3, 4000 * 0.5],
    ["back-off, jitter at its high end", undefined, 0.999999, AGENT_LOOP, 2, 2000 * 1.499999],
    ["back-off is capped", undefined, 0.999999, { maxRetries: 10, baseDelayMs: 1000, maxDelayMs: 30000 }, 6, 30000],
    ["a service's wait, jitter low", 12000, 0, AGENT_LOOP, 1, 12000 * 0.9],
    ["a service's wait, jitter high", 12000, 0.999999, AGENT_LOOP, 1, 12000 * 1.0999998],
    ["a retry-after of 40 s is capped at 30 s in the agent loop", 40000, 0.5, AGENT_LOOP, 1, 30000],
    ["... and at 15 s for sub-agents", 40000, 0.5, SUB_AGENT, 1, 15000],
  ])("%s", async (_name, retryAfterMs, random, settings, retry, expected) => {
    vi.spyOn(Math, "random").mockReturnValue(random);
    const make = () => new LLMError("busy", "rate_limit", { retryable: true, ...(retryAfterMs !== undefined ? { retryAfterMs } : {}) });
    const op = flaky(...Array.from({ length: retry }, make));
    const delays: number[] = [];
    await settle(retryLLMCall(op, settings, undefined, (_n, _e, delay) => delays.push(delay)));
    expect(delays[retry - 1]).toBeCloseTo(expected, 3);
  });

  it("the next attempt starts only once the wait is over", async () => {
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const op = flaky(new LLMError("429", "rate_limit", { retryable: true, retryAfterMs: 5000 }));
    const done = retryLLMCall(op, AGENT_LOOP);
    await vi.advanceTimersByTimeAsync(4999);
    expect(op).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(op).toHaveBeenCalledTimes(2);
    await expect(done).resolves.toBe("ok");
  });
});

describe("cancellation", () => {
  it("during a wait ends it at once with a cancelled failure", async () => {
    const controller = new AbortController();
    const op = flaky(new LLMError("529", "overloaded", { retryable: true, retryAfterMs: 5000 }));
    const outcome = retryLLMCall(op, AGENT_LOOP, controller.signal).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(100);
    controller.abort();
    await vi.advanceTimersByTimeAsync(0);
    const error = (await outcome) as LLMError;
    expect(error).toBeInstanceOf(LLMError);
    expect([error.message, error.code, error.retryable]).toEqual(["Request cancelled", "cancelled", false]);
    expect(op).toHaveBeenCalledTimes(1);
  });

  it("before the first attempt: no attempt at all", async () => {
    const controller = new AbortController();
    controller.abort();
    const op = flaky();
    const { error } = await settle(retryLLMCall(op, AGENT_LOOP, controller.signal));
    expect((error as LLMError).code).toBe("cancelled");
    expect(op).not.toHaveBeenCalled();
  });

  it("a network failure caused by the caller's cancellation turns into cancelled", async () => {
    const controller = new AbortController();
    const op = vi.fn(async () => {
      controller.abort();
      throw new LLMError("Request cancelled", "network_error", { retryable: true });
    });
    const { error } = await settle(retryLLMCall(op, AGENT_LOOP, controller.signal));
    expect((error as LLMError).code).toBe("cancelled");
    expect(op).toHaveBeenCalledTimes(1);
  });
});
