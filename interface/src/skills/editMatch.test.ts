import { describe, expect, it } from "vitest";
import { closestMatchHint, findEditMatch } from "./editMatch";

describe("findEditMatch", () => {
  it.each([
    ["exact text", "a\nfoo bar\nb\n", "foo bar", "X", "a\nX\nb\n", "exact"],
    ["exact across lines", "a\nb\nc\n", "a\nb\n", "z\n", "z\nc\n", "exact"],
    ["indented in the file", "  step one\n  step two\nend\n", "step one\nstep two", "done", "done\nend\n", "line_trimmed"],
    ["indented in old text", "step one\nstep two\nend\n", "    step one\n    step two", "done", "done\nend\n", "line_trimmed"],
    ["trimmed, old ends with a break: takes the break too", "x\none\ny\n", "  one\n", "two\n", "x\ntwo\ny\n", "line_trimmed"],
    ["trimmed, last line of the content has no break to take", "x\n  one", " one\n", "two", "x\ntwo", "line_trimmed"],
    ["trimmed, old without break keeps the file's break", "x\n  one\ny", "one ", "two", "x\ntwo\ny", "line_trimmed"],
    ["runs of blanks inside a line", "run   the\ttests now\n", "run the tests", "X", "X now\n", "whitespace_normalized"],
    ["runs of blanks in old text", "run the tests\n", "run  the   tests", "X", "X\n", "whitespace_normalized"],
    ["normalised old ending in a blank stops after the first blank", "a\t\t\tb\n", "a  ", "X", "X\t\tb\n", "whitespace_normalized"],
  ])("%s", (_label, content, oldText, newText, expected, strategy) => {
    expect(findEditMatch(content, oldText, newText)).toEqual({
      newContent: expected,
      matchCount: 1,
      strategy,
      error: null,
    });
  });

  it.each([
    ["empty old text", "abc", "", "x", "old_string cannot be empty"],
    ["old equals new", "abc", "b", "b", "old_string and new_string are identical"],
    [
      "nothing found",
      "abc",
      "zzz",
      "x",
      "Could not find a match for old_string in the file (tried exact, line-trimmed, whitespace-normalized).",
    ],
    [
      "two exact matches",
      "- item\n- item\n",
      "- item",
      "- thing",
      "Found 2 matches for old_string using 'exact' strategy. Provide more surrounding context to make the match unique, or pass replace_all=true.",
    ],
    [
      "two trimmed matches",
      "  go\nx\n\tgo\n",
      "go \n",
      "stop\n",
      "Found 2 matches for old_string using 'line_trimmed' strategy. Provide more surrounding context to make the match unique, or pass replace_all=true.",
    ],
  ])("%s is an error and changes nothing", (_label, content, oldText, newText, error) => {
    expect(findEditMatch(content, oldText, newText)).toEqual({ newContent: content, matchCount: 0, strategy: null, error });
  });

  it.each([
    ["exact", "- item\n- item\n", "item", "thing", "- thing\n- thing\n"],
    ["line_trimmed", "  go\nx\n\tgo\n", "go \n", "stop\n", "stop\nx\nstop\n"],
    ["whitespace_normalized", "a  b, a\tb\n", "a b", "c", "c, c\n"],
  ])("replace_all replaces every %s match", (strategy, content, oldText, newText, expected) => {
    expect(findEditMatch(content, oldText, newText, true)).toEqual({
      newContent: expected,
      matchCount: 2,
      strategy,
      error: null,
    });
  });

  it("counts non-overlapping matches, scanning on from the end of the previous one", () => {
    expect(findEditMatch("aaaa", "aa", "b", true)).toMatchObject({ newContent: "bb", matchCount: 2 });
    expect(findEditMatch("aaa", "aa", "b", true)).toMatchObject({ newContent: "ba", matchCount: 1 });
  });

  it.each([
    ["exact", "a".repeat(10), "a", "bb", true, 20],
    ["line_trimmed", "  go\nx\n\tgo\n", "go \n", "stop\n", true, 12],
    ["whitespace_normalized", "a  b, a\tb\n", "a b", "cc", true, 7],
  ])("refuses a %s result longer than the limit, and takes one exactly at it", (_strategy, content, oldText, newText, replaceAll, length) => {
    const over = "post-patch content exceeds " + (length - 1) + " chars — consider splitting into supporting files.";
    expect(findEditMatch(content, oldText, newText, replaceAll, length - 1)).toEqual({ newContent: content, matchCount: 0, strategy: null, error: over });
    expect(findEditMatch(content, oldText, newText, replaceAll, length).newContent).toHaveLength(length);
  });

  it("a new text with $ patterns is inserted literally", () => {
    expect(findEditMatch("x = 1", "1", "$& $1 $$").newContent).toBe("x = $& $1 $$");
  });
});

describe("closestMatchHint", () => {
  const file = ["---", "name: demo", "---", "", "# Title", "## Steps", "   run the build now", "done", "#nothead"].join("\n");

  it("outlines the file and points at the line sharing the longest prefix", () => {
    expect(closestMatchHint(file, "  run the tests\nmore")).toEqual({
      file_structure: { total_lines: 9, headings: ["# Title", "## Steps"] },
      closest_match: {
        line_text: "   run the build now",
        line_number: 7,
        surrounding_context: ["# Title", "## Steps", "   run the build now", "done", "#nothead"].join("\n"),
      },
    });
  });

  it("gives no closest match for a prefix under three characters", () => {
    expect(closestMatchHint(file, "do it")).not.toHaveProperty("closest_match");
    expect(closestMatchHint(file, "don")).toMatchObject({ closest_match: { line_number: 8 } });
  });

  it("takes the earliest line on ties and keeps at most five headings", () => {
    const text = ["# a", "# b", "# c", "# d", "# e", "# f", "same x", "same y"].join("\n");
    const hint = closestMatchHint(text, "same z");
    expect(hint.file_structure.headings).toEqual(["# a", "# b", "# c", "# d", "# e"]);
    expect(hint.closest_match).toMatchObject({ line_text: "same x", line_number: 7, surrounding_context: "# e\n# f\nsame x\nsame y" });
  });
});
