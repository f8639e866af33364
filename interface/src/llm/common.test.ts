import { afterEach, describe, expect, it, vi } from "vitest";

// No host here: the logger's file lines have nowhere to go.
vi.mock("../platform/bridge", () => ({ invoke: async () => Promise.reject("no host in unit tests") }));

import { buildChatEndpointUrl, classifyHttpError, createIdleTimer, normalizeMessages, normalizeOpenAIBaseUrl, redactSecrets } from "./common";
import { AnthropicAdapter } from "./anthropic";
import { createLLMAdapter } from ".";
import { OpenAICompatibleAdapter } from "./openaiCompatible";
import { assistant, user } from "./testing/harness";
import type { ContentBlock, NeutralEntry } from "./types";
import { LLMError } from "./types";

afterEach(() => vi.useRealTimers());

const png = (data: string): ContentBlock => ({ type: "image", source: { type: "base64", media_type: "image/png", data } });

describe("classifyHttpError", () => {
  it.each<[number | undefined, string, string, boolean, number | undefined]>([
    [429, "Rate limited. Retry after: 12", "rate_limit", true, 12000],
    [429, "rate limited, RETRY-AFTER 3 please", "rate_limit", true, 3000],
    [429, "Too many requests", "rate_limit", true, undefined],
    [529, "Overloaded", "overloaded", true, 5000],
    [503, "Service unavailable", "overloaded", true, 5000],
    [500, "Internal error", "server_error", true, 2000],
    [502, "Bad gateway", "server_error", true, 2000],
    [401, "invalid key", "authentication", false, undefined],
    [403, "forbidden", "authentication", false, undefined],
    [404, "no such model", "not_found", false, undefined],
    [400, "prompt is too long: 201000 tokens", "context_too_long", false, undefined],
    [400, "input token count exceeds the maximum", "context_too_long", false, undefined],
    [400, "too many tokens in the request", "context_too_long", false, undefined],
    [400, "This model's maximum context length is 8192", "context_too_long", false, undefined],
    [400, "exceeds the context window", "context_too_long", false, undefined],
    [400, "model is invalid", "invalid_request", false, undefined],
    [504, "gateway timeout", "unknown", false, undefined],
    [undefined, "Connection error.", "unknown", false, undefined],
  ])("%s %s -> %s", (status, text, code, retryable, retryAfterMs) => {
    const error = classifyHttpError(status, text);
    expect(error).toBeInstanceOf(LLMError);
    expect(error.name).toBe("LLMError");
    expect(error.message).toBe(text);
    expect([error.code, error.retryable, error.retryAfterMs, error.statusCode]).toEqual([code, retryable, retryAfterMs, status]);
  });

});

describe("redactSecrets", () => {
  it.each([
    ["the key itself", "bad key sk-live-123456789", "bad key [redacted]"],
    ["bearer credentials", "sent Authorization: Bearer abc.def-ghi", "sent Authorization: Bearer [redacted]"],
    ["nothing secret", "model not found", "model not found"],
  ])("%s", (_name, text, expected) => {
    expect(redactSecrets(text, "sk-live-123456789")).toBe(expected);
  });
});

describe("normalizeMessages", () => {
  it("skips system messages and empty user text, keeps blocks in order", () => {
    const entries = normalizeMessages([
      { id: "s", role: "system", content: "sys" },
      user(""),
      user([{ type: "text", text: "a" }, png("I"), { type: "document", source: { type: "base64", media_type: "application/pdf", data: "D" } }]),
    ]);
    expect(entries).toEqual([
      {
        kind: "user",
        content: [
          { type: "text", text: "a" },
          { type: "image", mediaType: "image/png", data: "I" },
          { type: "document", mediaType: "application/pdf", data: "D" },
        ],
      },
    ]);
  });

  it("a user message of two images for a model without vision becomes one note with the count", () => {
    expect(normalizeMessages([user([png("1"), png("2")])], false)).toEqual([
      {
        kind: "user",
        content: [
          {
            type: "text",
            text: "[用户上传了2张图片，但当前模型不支持图片理解，也无法通过 read_file 等工具间接查看图片。请直接告知用户当前模型不支持图片识别，建议切换到支持视觉的模型。]",
          },
        ],
      },
    ]);
  });

  it("calls without stored results read as interrupted errors", () => {
    const [entry] = normalizeMessages([
      assistant("x", { toolCalls: [{ id: "a", name: "read_file", input: { path: "/a" } }, { id: "b", name: "run_command", input: {} }] }),
    ]);
    expect(entry?.kind === "assistant" && entry.toolCalls.map((c) => [c.result, c.isError])).toEqual([
      ["[Tool execution was interrupted]", true],
      ["[Tool execution was interrupted]", true],
    ]);
  });

  it("makes fresh ids per request: the second call of the fourth message", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
    const history = [
      user("q"),
      assistant("", { toolCalls: [{ id: "stored", name: "t", input: {}, result: "r" }] }),
      user("q2"),
      assistant("", {
        toolCalls: [
          { id: "s1", name: "t", input: {}, result: "r" },
          { id: "s2", name: "t", input: {}, result: "r" },
        ],
      }),
    ];
    const idsOf = (entries: NeutralEntry[]) => entries.flatMap((e) => (e.kind === "assistant" ? e.toolCalls.map((c) => c.id) : []));
    const first = idsOf(normalizeMessages(history));
    expect(first[2]).toMatch(/^toolu_3_1_/);
    expect(first[2]).toBe(`toolu_3_1_${(1_700_000_000_000).toString(36)}`);
    vi.setSystemTime(1_700_000_000_001);
    const second = idsOf(normalizeMessages(history));
    expect(second.every((id, i) => id !== first[i])).toBe(true);
  });

  it("prefers the context records, and tells a blind model it cannot see its screenshots", () => {
    const message = assistant("look", {
      thinking: "t",
      thinkingSignature: "sig",
      toolCalls: [{ id: "x", name: "computer", input: {}, result: "short", resultContent: [png("S")] }],
      toolCallsForContext: [{ name: "computer", input: { action: "screenshot" }, result: "full result", resultContent: [png("S")] }],
    });
    const [seeing] = normalizeMessages([message], true);
    const [blind] = normalizeMessages([message], false);
    expect(seeing).toMatchObject({
      kind: "assistant",
      text: "look",
      thinking: "t",
      thinkingSignature: "sig",
      toolCalls: [{ name: "computer", input: { action: "screenshot" }, result: "full result", isError: false, resultImages: [{ mediaType: "image/png", data: "S" }] }],
    });
    expect(blind).toMatchObject({
      toolCalls: [
        {
          result: "full result\n[当前模型不支持视觉识别，无法查看截图内容。请使用其他方式获取信息，不要再尝试截图操作。]",
          resultImages: [],
        },
      ],
    });
  });

  it("takes the first text block of an assistant message", () => {
    const [entry] = normalizeMessages([assistant([{ type: "text", text: "one" }, { type: "text", text: "two" }])]);
    expect(entry).toEqual({ kind: "assistant", text: "one", toolCalls: [] });
  });
});

describe("createIdleTimer", () => {
  it("expires once a period after the last reset; clear stops it", () => {
    vi.useFakeTimers();
    const expired = vi.fn();
    const timer = createIdleTimer(1000, expired);
    timer.reset();
    vi.advanceTimersByTime(900);
    timer.reset();
    vi.advanceTimersByTime(900);
    expect(expired).not.toHaveBeenCalled();
    vi.advanceTimersByTime(100);
    expect(expired).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5000);
    expect(expired).toHaveBeenCalledTimes(1);
    timer.reset();
    timer.clear();
    vi.advanceTimersByTime(5000);
    expect(expired).toHaveBeenCalledTimes(1);
  });
});

describe("addresses", () => {
  it.each([
    ["", "anthropic", "https://api.anthropic.com/v1/messages"],
    ["  https://proxy.example/anthropic/  ", "anthropic", "https://proxy.example/anthropic/v1/messages"],
    ["", "openai-compatible", "https://api.openai.com/v1/chat/completions"],
    ["https://api.deepseek.com", "openai-compatible", "https://api.deepseek.com/v1/chat/completions"],
    ["https://open.bigmodel.cn/api/paas/v4/", "openai-compatible", "https://open.bigmodel.cn/api/paas/v4/chat/completions"],
    ["http://localhost:11434", "openai-compatible", "http://localhost:11434/v1/chat/completions"],
    ["https://openrouter.ai/api/v1", "openai-compatible", "https://openrouter.ai/api/v1/chat/completions"],
  ] as const)("%j as %s", (base, format, url) => {
    expect(buildChatEndpointUrl(base, format)).toBe(url);
  });

  it.each([
    ["", "https://api.openai.com/v1"],
    ["https://x.example/v2//", "https://x.example/v2"],
    ["https://x.example/v1beta", "https://x.example/v1beta/v1"],
  ])("normalizeOpenAIBaseUrl(%j)", (base, expected) => {
    expect(normalizeOpenAIBaseUrl(base)).toBe(expected);
  });
});

describe("createLLMAdapter", () => {
  it.each([
    ["openai-compatible", OpenAICompatibleAdapter],
    ["anthropic", AnthropicAdapter],
    [undefined, AnthropicAdapter],
  ] as const)("%s", (format, kind) => {
    const adapter = createLLMAdapter(format);
    expect(adapter).toBeInstanceOf(kind);
    expect(createLLMAdapter(format)).not.toBe(adapter);
  });
});
