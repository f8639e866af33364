// @vitest-environment node
// What a failed model call tells the user, in both languages, for both wire
// formats: the real adapters against the scripted model server on 127.0.0.1.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../platform/nativeFetch", () => ({ getNativeFetch: async () => globalThis.fetch }));
vi.mock("../platform/bridge", () => ({ invoke: async () => Promise.reject("no host in unit tests") }));

import { initLocaleSetting, type Locale } from "../i18n";
import { AnthropicAdapter } from "./anthropic";
import { describeModelError, modelErrorText, serviceMessageOf } from "./errorText";
import { OpenAICompatibleAdapter } from "./openaiCompatible";
import { runCall, user } from "./testing/harness";
import { anthropic, openai, useModelServer } from "./testing/modelServer";
import { LLMError } from "./types";

const server = useModelServer({ beforeAll, afterEach, afterAll });
const KEY = "sk-unit-0123456789abcdefghij";
const HAN = /\p{Script=Han}/u;

afterEach(() => initLocaleSetting("system"));

type Wire = "anthropic" | "openai";

/** A failed call of the real adapter against the scripted service. */
async function failedCall(wire: Wire, status: number, message: string): Promise<unknown> {
  const noRetry = { "x-should-retry": "false", "content-type": "application/json" };
  if (wire === "anthropic") {
    server().enqueue("POST /v1/messages", { ...anthropic.error(status, message), headers: noRetry });
    return (await runCall(new AnthropicAdapter(), [user("Hi")], { model: "claude-sonnet-4-6", apiKey: KEY, baseUrl: server().url })).error;
  }
  server().enqueue("POST /v1/chat/completions", { ...openai.error(status, message), headers: noRetry });
  return (await runCall(new OpenAICompatibleAdapter(), [user("Hi")], { model: "gpt-4.1", apiKey: KEY, baseUrl: server().url })).error;
}

// status, the service's message, then what the English and the Chinese interface lead with.
const ANSWERS: Array<[number, string, string, string]> = [
  [401, "invalid x-api-key", "The model service refused the API key (HTTP 401). Check the key", "模型服务拒绝了 API Key（HTTP 401）"],
  [403, "this key may not use the model", "The model service refused the API key (HTTP 403).", "模型服务拒绝了 API Key（HTTP 403）"],
  [429, "Number of requests exceeds the rate limit", "The model service is limiting requests (HTTP 429)", "模型服务正在限流（HTTP 429）"],
  [500, "Internal server error", "The model service is down or failing (HTTP 500)", "模型服务出现故障或暂不可用（HTTP 500）"],
  [503, "Service unavailable", "The model service is overloaded (HTTP 503)", "模型服务当前过载（HTTP 503）"],
  [404, "model: claude-x not found", "does not know this address or model (HTTP 404)", "找不到该地址或模型（HTTP 404）"],
  [504, "upstream timed out", "The model service is down or failing (HTTP 504)", "模型服务出现故障或暂不可用（HTTP 504）"],
  [402, "insufficient balance", "The model service answered with an error (HTTP 402).", "模型服务返回了错误（HTTP 402）。"],
];

describe("a failed answer of the service, as the user reads it", () => {
  for (const wire of ["anthropic", "openai"] as const) {
    it.each(ANSWERS)(`${wire}: HTTP %i`, async (status, message, english, chinese) => {
      const error = await failedCall(wire, status, message);
      expect(error).toBeInstanceOf(LLMError);

      initLocaleSetting("en-US");
      const en = modelErrorText(error, { baseUrl: server().url, apiKey: KEY })!;
      expect(en).toContain(english);
      // The service's own message, out of its JSON body, on a line of its own.
      expect(en.endsWith(`\n\nThe service said: \`${message}\``)).toBe(true);
      expect(en).not.toMatch(/[{}"]/);
      expect(en).not.toMatch(HAN);

      initLocaleSetting("zh-CN");
      const zh = modelErrorText(error, { baseUrl: server().url, apiKey: KEY })!;
      expect(zh).toContain(chinese);
      expect(zh.endsWith(`\n\n服务返回的信息：\`${message}\``)).toBe(true);
    });
  }
});

describe("a service that could not be reached", () => {
  it.each<[string, () => Promise<unknown>]>([
    [
      "anthropic: nothing listens at the address",
      async () => (await runCall(new AnthropicAdapter(), [user("Hi")], { model: "m", apiKey: KEY, baseUrl: "http://127.0.0.1:9" })).error,
    ],
    [
      "openai: nothing listens at the address",
      async () => (await runCall(new OpenAICompatibleAdapter(), [user("Hi")], { model: "m", apiKey: KEY, baseUrl: "http://127.0.0.1:9" })).error,
    ],
  ])("%s: names the address and says what to check", async (_name, fail) => {
    const error = await fail();
    initLocaleSetting("en-US");
    const described = describeModelError(error, { baseUrl: "http://127.0.0.1:9" });
    expect(described?.summary).toBe(
      "Cannot reach the model service at http://127.0.0.1:9. Check that the address is right, that the service is running and that this computer is online.",
    );
    initLocaleSetting("zh-CN");
    expect(describeModelError(error, { baseUrl: "http://127.0.0.1:9" })?.summary).toContain("无法连接模型服务 http://127.0.0.1:9");
  }, 30000);

  it.each<[string, LLMError, Locale, string]>([
    ["the library's own connection failure", new LLMError("Connection error.", "unknown"), "en-US", "Cannot reach the model service at https://api.example.test/v1."],
    ["a timed-out request", new LLMError("Request timed out.", "unknown"), "en-US", "The model service at https://api.example.test/v1 did not answer in time."],
    ["a stream that went silent", new LLMError("Stream idle timeout: no data received for 90s", "network_error", { retryable: true }), "en-US", "did not answer in time"],
    ["a stream cut short", new LLMError("Stream ended before the answer was complete", "network_error", { retryable: true }), "en-US", "broke off before the answer was complete"],
    ["the library's own connection failure", new LLMError("Connection error.", "unknown"), "zh-CN", "无法连接模型服务 https://api.example.test/v1。"],
    ["a stream cut short", new LLMError("Stream ended before the answer was complete", "network_error", { retryable: true }), "zh-CN", "连接在回答完成前中断"],
  ])("%s (%s)", (_name, error, locale, expected) => {
    initLocaleSetting(locale);
    const described = describeModelError(error, { baseUrl: "https://user:secret@api.example.test/v1?key=abc" })!;
    expect(described.summary).toContain(expected);
    expect(described.summary).not.toContain("secret");
    expect(described.summary).not.toContain("key=abc");
    // No answer came, so nothing is put in the service's mouth.
    expect(described.serviceMessage).toBeUndefined();
  });

  it("a service's message cannot bring links or images into the chat", () => {
    initLocaleSetting("en-US");
    const error = new LLMError('500 {"error":{"message":"see ![x](http://evil.test/t.png) and `rm -rf` [here](http://evil.test)"}}', "server_error", { statusCode: 500 });
    expect(modelErrorText(error)).toMatch(/\n\nThe service said: `see !\[x\]\(http:\/\/evil\.test\/t\.png\) and 'rm -rf' \[here\]\(http:\/\/evil\.test\)`$/);
  });

  it("a failure that is not the service's is left to be shown as it is", () => {
    expect(describeModelError(new Error("boom"))).toBeNull();
    expect(describeModelError(new LLMError("Malformed event in the model's stream: x", "unknown"))).toBeNull();
  });
});

describe("the service's own message", () => {
  it.each<[string, string, string]>([
    ["the client library's status and JSON", '401 {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}', "invalid x-api-key"],
    ["a bare OpenAI-style body", '{"error":{"message":"Rate limit reached for gpt-4.1","type":"requests","code":"rate_limit_exceeded"}}', "Rate limit reached for gpt-4.1"],
    ["a body with a top-level message", '{"message":"Forbidden"}', "Forbidden"],
    ["a body with a plain error text", '{"error":"model overloaded"}', "model overloaded"],
    ["an HTML page", "<html><body>502 Bad Gateway</body></html>", "<html><body>502 Bad Gateway</body></html>"],
    ["no body", "500 status code (no body)", ""],
    ["the key echoed back", `401 {"error":{"message":"bad key ${KEY}"}}`, "bad key [redacted]"],
    ["an Authorization header echoed back", '{"error":{"message":"got Authorization: Bearer abc.def-123 from you"}}', "got Authorization: [redacted] from you"],
    ["an x-api-key header echoed back", '{"error":{"message":"x-api-key: abc123 is not valid"}}', "x-api-key: [redacted] is not valid"],
    ["a key that is not this call's", '{"error":{"message":"key sk-live-ABCD1234EFGH5678 is revoked"}}', "key [redacted] is revoked"],
    ["words that only start like a key", '{"error":{"message":"key_management_failure in sk-region"}}', "key_management_failure in sk-region"],
  ])("%s", (_name, text, expected) => {
    expect(serviceMessageOf(text, KEY)).toBe(expected);
  });

  it("is bounded when the service sends a long text", () => {
    const said = serviceMessageOf(`503 ${"overloaded ".repeat(500)}`);
    expect(said.length).toBeLessThanOrEqual(301);
    expect(said.startsWith("overloaded overloaded")).toBe(true);
  });
});
