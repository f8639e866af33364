import { describe, expect, it } from "vitest";
import { splitMarkdownBlocks } from "./markdownText";

describe("an answer cut into blocks", () => {
  it.each([
    ["one paragraph", "Hello world", ["Hello world"]],
    ["two paragraphs", "First.\n\nSecond.", ["First.", "Second."]],
    ["a heading, a list and a paragraph", "# Title\n\n- a\n- b\n\nDone.", ["# Title", "- a\n- b", "Done."]],
    ["a fence holding blank lines stays whole", "```js\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter.", ["```js\nconst a = 1;\n\nconst b = 2;\n```", "After."]],
    ["an unterminated fence keeps the rest", "Before.\n\n```\ncode\n\nmore", ["Before.", "```\ncode\n\nmore"]],
    ["an indented line continues the list item", "1. first\n\n   still first\n\n2. second", ["1. first\n\n   still first", "2. second"]],
    ["several blank lines", "A\n\n\nB", ["A\n", "B"]],
    ["reference definitions keep the text whole", "See [docs][1].\n\nMore.\n\n[1]: https://example.com", ["See [docs][1].\n\nMore.\n\n[1]: https://example.com"]],
    ["a trailing blank line stays in the last block", "A\n\n", ["A\n\n"]],
  ])("%s", (_, text, blocks) => {
    const found = splitMarkdownBlocks(text);
    expect(found).toEqual(blocks);
    expect(found.join("\n\n")).toBe(text);
  });
});
