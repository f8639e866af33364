import { describe, expect, it } from "vitest";
import type { TokenUsage } from "../../llm";
import { mergeUsage } from "./modelCall";

describe("usage reports folded over one stream", () => {
  it.each<[string, TokenUsage | null, TokenUsage, TokenUsage]>([
    ["the first report is taken as it is", null, { inputTokens: 120, outputTokens: 3 }, { inputTokens: 120, outputTokens: 3 }],
    [
      "a later zero keeps the count seen earlier",
      { inputTokens: 120, outputTokens: 3, cacheReadInputTokens: 80 },
      { inputTokens: 0, outputTokens: 40, cacheReadInputTokens: 0 },
      { inputTokens: 120, outputTokens: 40, cacheReadInputTokens: 80 },
    ],
    [
      "a later non-zero count replaces the earlier one",
      { inputTokens: 120, outputTokens: 3 },
      { inputTokens: 125, outputTokens: 50, cacheCreationInputTokens: 10 },
      { inputTokens: 125, outputTokens: 50, cacheCreationInputTokens: 10 },
    ],
    [
      "a zero cache count is kept when none was seen before",
      { inputTokens: 120, outputTokens: 3 },
      { inputTokens: 0, outputTokens: 0, cacheReadInputTokens: 0 },
      { inputTokens: 120, outputTokens: 3, cacheReadInputTokens: 0 },
    ],
  ])("%s", (_name, previous, next, expected) => {
    expect(mergeUsage(previous, next)).toEqual(expected);
  });

  it("leaves the earlier report untouched", () => {
    const previous: TokenUsage = { inputTokens: 1, outputTokens: 2 };
    mergeUsage(previous, { inputTokens: 5, outputTokens: 6 });
    expect(previous).toEqual({ inputTokens: 1, outputTokens: 2 });
  });
});
