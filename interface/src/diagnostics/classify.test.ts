import { describe, expect, it } from "vitest";
import { classifyNetworkError, classifyPathError, classifyProviderError } from "./classify";

const AI = "ai-services";

describe("classifyProviderError", () => {
  it.each([
    ["a spent budget, whatever the code", { error: "Your budget has been exceeded", errorCode: "authentication" }, "aiBudgetExceeded", { type: "open-settings", target: AI, label: "Open AI services" }],
    ["a budget code in the text", { error: "code: BUDGET_EXCEEDED" }, "aiBudgetExceeded", { type: "open-settings", target: AI, label: "Open AI services" }],
    ["an unsupported model", { error: "UnsupportedModel: x", errorCode: "invalid_request" }, "aiModelUnsupported", { type: "open-settings", target: AI, label: "Switch model" }],
    ["a model that is not found", { error: "error: model_not_found" }, "aiModelUnsupported", { type: "open-settings", target: AI, label: "Switch model" }],
    ["the check's own time-out before any code", { error: "timeout (8000ms)", errorCode: "authentication", statusCode: 401 }, "aiTimeout", { type: "retry", label: "Retry" }],
    ["a time-out word inside a text", { error: "gateway timeout (504)", errorCode: "server_error" }, "aiServerError", { type: "retry", label: "Retry" }],
    ["a refused key", { error: "Incorrect API key", errorCode: "authentication", statusCode: 401 }, "aiAuth", { type: "open-settings", target: AI, label: "Fix API key" }],
    ["a rate limit", { errorCode: "rate_limit", statusCode: 429 }, "aiRateLimit", { type: "retry", label: "Retry" }],
    ["an overloaded service", { errorCode: "overloaded" }, "aiOverloaded", { type: "retry", label: "Retry" }],
    ["a server error", { errorCode: "server_error" }, "aiServerError", { type: "retry", label: "Retry" }],
    ["a context too long", { errorCode: "context_too_long" }, "aiContextTooLong", undefined],
    ["an invalid request", { errorCode: "invalid_request" }, "aiInvalidRequest", { type: "open-settings", target: AI, label: "Open AI services" }],
    ["a missing model by code", { errorCode: "not_found", statusCode: 404 }, "aiModelUnsupported", { type: "open-settings", target: AI, label: "Switch model" }],
    ["a network failure", { errorCode: "network_error" }, "aiNetworkError", { type: "retry", label: "Retry" }],
    ["an unknown code", { errorCode: "toString", error: "?" }, "unknown", { type: "retry", label: "Retry" }],
    ["nothing at all", {}, "unknown", { type: "retry", label: "Retry" }],
  ])("%s", (_name, failure, key, action) => {
    const c = classifyProviderError(failure);
    expect(c.key).toBe(key);
    expect(c.action).toEqual(action);
    expect(c.message).toBeTruthy();
  });
});

describe("classifyPathError", () => {
  it.each([
    ["forbidden path: /x/y (allow-write)", "permQuenorScope"],
    ["failed to open /x: Permission denied (os error 13)", "permOSDenied"],
    ["EACCES: open /x", "permOSDenied"],
    ["write /x: No space left on device (ENOSPC)", "permDiskFull"],
    ["Disk Full", "permDiskFull"],
    ["forbidden path: /x", "unknown"],
    ["something else", "unknown"],
  ])("%s → %s, no action", (raw, key) => {
    const c = classifyPathError(raw);
    expect(c.key).toBe(key);
    expect(c.action).toBeUndefined();
  });
});

describe("classifyNetworkError", () => {
  it.each([
    ["TimeoutError: timeout (5000ms)", "netTimeout", true],
    ["connect ETIMEDOUT 1.2.3.4:443", "netTimeout", true],
    ["TypeError: Failed to fetch", "netUnreachable", false],
    ["getaddrinfo ENOTFOUND api.example.com", "netUnreachable", false],
    ["Error: connection refused", "netUnreachable", false],
    ["Load failed", "netUnreachable", false],
    ["HTTP 503", "netGeneric", false],
  ])("%s → %s", (raw, key, retries) => {
    const c = classifyNetworkError(raw);
    expect(c.key).toBe(key);
    expect(c.action).toEqual(retries ? { type: "retry", label: "Retry" } : undefined);
  });
});
