import { describe, expect, it } from "vitest";
import type { Message } from "../chat/store/types";
import { contextScale, resultLimits, truncateOldToolResults, truncateToolResult } from "./limits";

/** `count` lines of `width` characters each (newlines not counted). */
const lines = (count: number, width: number) =>
  Array.from({ length: count }, (_, i) => `${i}`.padEnd(width, "x")).join("\n");

describe("result limits", () => {
  it.each([
    { percent: undefined, scale: 1 },
    { percent: 0, scale: 1 },
    { percent: 49.9, scale: 1 },
    { percent: 50, scale: 0.7 },
    { percent: 69, scale: 0.7 },
    { percent: 70, scale: 0.4 },
    { percent: 84.9, scale: 0.4 },
    { percent: 85, scale: 0.25 },
    { percent: 120, scale: 0.25 },
    { percent: Number.NaN, scale: 1 },
  ])("context use $percent % scales by $scale", ({ percent, scale }) => {
    expect(contextScale(percent)).toBe(scale);
  });

  it.each([
    { tool: "read_file", percent: 10, limits: { head: 150, tail: 20, max: 15_000 } },
    { tool: "list_directory", percent: 10, limits: { head: 100, tail: 0, max: 8_000 } },
    { tool: "run_command", percent: 10, limits: { head: 150, tail: 30, max: 15_000 } },
    { tool: "search_files", percent: 10, limits: { head: 50, tail: 0, max: 8_000 } },
    { tool: "find_files", percent: 10, limits: { head: 100, tail: 0, max: 8_000 } },
    { tool: "web_search", percent: 10, limits: { head: 0, tail: 0, max: 8_000 } },
    { tool: "files__read", percent: 10, limits: { head: 0, tail: 0, max: 3_500 } },
    { tool: "toString", percent: 10, limits: { head: 0, tail: 0, max: 3_500 } },
    { tool: "run_command", percent: 90, limits: { head: 37, tail: 7, max: 3_750 } },
    { tool: "run_command", percent: 60, limits: { head: 105, tail: 21, max: 10_500 } },
    { tool: "web_search", percent: 85, limits: { head: 20, tail: 5, max: 2_000 } },
    { tool: "recall", percent: 75, limits: { head: 20, tail: 5, max: 1_500 } },
  ])("$tool at $percent %", ({ tool, percent, limits }) => {
    expect(resultLimits(tool, percent)).toEqual(limits);
  });
});

describe("truncateToolResult", () => {
  it("a run_command result of 20,000 characters in 400 lines at 30 % keeps its first 150 and last 30 lines", () => {
    const text = lines(400, 49);
    expect(text.length).toBe(19_999);
    const cut = truncateToolResult("run_command", text, 30);
    const all = text.split("\n");
    expect(cut).toBe(
      [...all.slice(0, 150), "", "[... 220 lines omitted ...]", "", ...all.slice(370)].join("\n"),
    );
  });

  it("at 90 % the same result keeps 37 and 7 lines, then is cut to 3,750 characters", () => {
    const text = lines(400, 149);
    const cut = truncateToolResult("run_command", text, 90);
    const all = text.split("\n");
    const byLines = [...all.slice(0, 37), "", "[... 356 lines omitted ...]", "", ...all.slice(393)].join("\n");
    expect(byLines.length).toBeGreaterThan(3_750);
    const tail = 500;
    const head = 3_750 - tail - 50;
    expect(cut).toBe(
      `${byLines.slice(0, head)}\n\n[... ${byLines.length - head - tail} characters omitted ...]\n\n${byLines.slice(-tail)}`,
    );
  });

  it("below 50 % a 5,000-character result of an unlisted tool keeps 2,950 and 500 characters", () => {
    const text = "a".repeat(2_950) + "b".repeat(1_550) + "c".repeat(500);
    expect(truncateToolResult("some_tool", text, 10)).toBe(
      `${"a".repeat(2_950)}\n\n[... 1550 characters omitted ...]\n\n${"c".repeat(500)}`,
    );
  });

  it.each([
    { what: "an empty text", tool: "some_tool", text: "", percent: 99 },
    { what: "a 3,000-character result of an unlisted tool", tool: "some_tool", text: "z".repeat(3_000), percent: 10 },
    { what: "a read_file result at its maximum", tool: "read_file", text: lines(300, 49).slice(0, 15_000), percent: 0 },
  ])("$what is unchanged", ({ tool, text, percent }) => {
    expect(truncateToolResult(tool, text, percent)).toBe(text);
  });

  it("at 85 % a 2,500-character web_search result of 100 lines keeps its first 20 and last 5 lines", () => {
    const text = lines(100, 24);
    expect(text.length).toBe(2_499);
    const all = text.split("\n");
    expect(truncateToolResult("web_search", text, 85)).toBe(
      [...all.slice(0, 20), "", "[... 75 lines omitted ...]", "", ...all.slice(95)].join("\n"),
    );
  });

  it("a long single-line result of a line-limited tool is cut by characters", () => {
    const text = "q".repeat(20_000);
    const cut = truncateToolResult("read_file", text, 0);
    expect(cut).toBe(`${"q".repeat(14_450)}\n\n[... 5050 characters omitted ...]\n\n${"q".repeat(500)}`);
  });
});

describe("truncateOldToolResults", () => {
  const assistant = (id: string, calls: Array<{ name: string; result: string }>): Message => ({
    id,
    role: "assistant",
    content: "",
    timestamp: 0,
    toolCalls: calls.map((c, i) => ({ id: `${id}-${i}`, name: c.name, input: { n: i }, isExecuting: false, startTime: 0, result: c.result })),
  });
  const user = (id: string): Message => ({ id, role: "user", content: id, timestamp: 0 });

  it("the fifth message from the end keeps 1,500 + 500 characters of a long read_file result; recall stays whole", () => {
    const long = "h".repeat(1_500) + "m".repeat(8_000) + "t".repeat(500);
    const old = assistant("a1", [
      { name: "read_file", result: long },
      { name: "recall", result: long },
      { name: "list_directory", result: "short" },
    ]);
    const messages = [user("u0"), old, user("u1"), assistant("a2", []), user("u2"), assistant("a3", [])];
    const out = truncateOldToolResults(messages);

    expect(out[1]!.toolCallsForContext).toEqual([
      {
        name: "read_file",
        input: { n: 0 },
        result: `${"h".repeat(1_500)}\n\n[... 8000 characters truncated for context management. Call the tool again if you need the full content ...]\n\n${"t".repeat(500)}`,
      },
      { name: "recall", input: { n: 1 }, result: long },
      { name: "list_directory", input: { n: 2 }, result: "short" },
    ]);
    // The stored messages are not touched.
    expect(messages[1]!.toolCallsForContext).toBeUndefined();
    expect(messages[1]!.toolCalls![0]!.result).toBe(long);
  });

  it("the last four messages and messages without long results are the same objects", () => {
    const long = "x".repeat(7_000);
    const messages = [
      assistant("a0", [{ name: "read_file", result: "x".repeat(6_000) }]),
      user("u0"),
      assistant("a1", [{ name: "read_file", result: long }]),
      user("u1"),
      assistant("a2", []),
      user("u2"),
    ];
    const out = truncateOldToolResults(messages);
    expect(out[0]).toBe(messages[0]); // exactly 6,000 is not longer than the threshold
    for (const i of [2, 3, 4, 5]) expect(out[i]).toBe(messages[i]);
  });

  it("context records win over the displayed calls; a failed call stays marked as failed", () => {
    const long = "y".repeat(10_000);
    const message: Message = {
      ...assistant("a0", [{ name: "read_file", result: "[session-memory:ref]" }]),
      toolCallsForContext: [{ name: "read_file", input: { path: "/p" }, result: long, isError: true }],
    };
    const out = truncateOldToolResults([message, user("1"), user("2"), user("3"), user("4")]);
    expect(out[0]!.toolCallsForContext![0]!.result.length).toBe(2_000 + "\n\n[... 8000 characters truncated for context management. Call the tool again if you need the full content ...]\n\n".length);
    expect(out[0]!.toolCallsForContext![0]!.input).toEqual({ path: "/p" });
    expect(out[0]!.toolCallsForContext![0]!.isError).toBe(true);
  });

  it("a stored (frozen) message is cut as an open copy of it is, on every turn", () => {
    const freeze = <T>(value: T): T => {
      if (typeof value === "object" && value !== null) {
        for (const child of Object.values(value)) freeze(child);
        Object.freeze(value);
      }
      return value;
    };
    const history = () => [
      assistant("a0", [{ name: "read_file", result: "z".repeat(9_000) }]),
      assistant("a1", [{ name: "read_file", result: "short" }]),
      user("1"),
      user("2"),
      user("3"),
      user("4"),
    ];
    const stored = freeze(history());
    const expected = truncateOldToolResults(history());
    for (let turn = 0; turn < 2; turn++) {
      const out = truncateOldToolResults(stored);
      expect(out).toEqual(expected);
      expect(out[1]).toBe(stored[1]);
    }
  });
});
