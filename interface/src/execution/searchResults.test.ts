import { describe, expect, it } from "vitest";
import { parseSearchResults, parseSourcesSection, searchResultsMarker, stripSourcesSection } from "./searchResults";

describe("parseSearchResults", () => {
  const a = { title: "A", url: "https://a.com", snippet: "about a", source: "a.com" };
  const b = { title: "B", url: "https://b.com", snippet: "about b", source: "b.com" };

  it.each<[string, unknown, unknown]>([
    ["plain text", "no results found", null],
    ["a bare JSON array", JSON.stringify([a, b]), [a, b]],
    ["a bare JSON array with white space around", `\n ${JSON.stringify([a])} \n`, [a]],
    ["a JSON object", JSON.stringify(a), null],
    ["the marker before the readable text", `<!--SEARCH_JSON:${JSON.stringify([a])}-->\n1. A https://a.com`, [a]],
    ["the first of two markers", `<!--SEARCH_JSON:${JSON.stringify([a])}--> <!--SEARCH_JSON:${JSON.stringify([b])}-->`, [a]],
    ["a marker whose JSON is no array", `<!--SEARCH_JSON:{"x":1}-->`, null],
    ["a marker with broken JSON", "<!--SEARCH_JSON:[{-->", null],
    ["an empty array", "[]", []],
    ["entries with missing fields", '[{"url":"https://c.com"}, 3, null]', [{ title: "", url: "https://c.com", snippet: "", source: "" }]],
    ["no text", undefined, null],
  ])("%s", (_, text, expected) => {
    expect(parseSearchResults(text)).toEqual(expected);
  });

  it("reads back the marker a search writes, whatever its texts hold", () => {
    const tricky = { title: "a --> b", url: "https://t.example/?x=--><!--", snippet: "<b>-- >\\>", source: "t.example" };
    const text = `${searchResultsMarker([tricky, a])}\n\n1. a --> b -->`;
    expect(text.indexOf("-->")).toBe(text.indexOf("}]-->") + 2);
    expect(parseSearchResults(text)).toEqual([tricky, a]);
  });
});

describe("parseSourcesSection", () => {
  it("reads entries after a Sources heading, cleaning titles of brackets and a trailing dash", () => {
    const answer = [
      "Vite is a build tool [1], and Rolldown is its bundler [2].",
      "",
      "Sources:",
      "[1] 《Vite Guide》 - https://vitejs.dev/guide/",
      "[2] 「Rolldown」— https://rolldown.rs",
      "[3] 【News】– https://news.example.org/a?b=1",
    ].join("\n");
    expect(parseSourcesSection(answer)).toEqual([
      { title: "Vite Guide", url: "https://vitejs.dev/guide/", snippet: "", source: "vitejs.dev" },
      { title: "Rolldown", url: "https://rolldown.rs", snippet: "", source: "rolldown.rs" },
      { title: "News", url: "https://news.example.org/a?b=1", snippet: "", source: "news.example.org" },
    ]);
  });

  it.each<[string, string, unknown]>([
    ["an untitled entry", "参考来源：\n[12] https://example.com/x", [{ title: "Source 12", url: "https://example.com/x", snippet: "", source: "example.com" }]],
    ["an address ending at a bracket", "来源 [1] 文档 (https://docs.example.com/p) more", [{ title: "文档 (", url: "https://docs.example.com/p", snippet: "", source: "docs.example.com" }]],
    ["a heading in any case", "REFERENCES\n[1] T https://t.io", [{ title: "T", url: "https://t.io", snippet: "", source: "t.io" }]],
    ["an address with an invalid host", "Sources:\n[1] T https://exa|mple.com", [{ title: "T", url: "https://exa|mple.com", snippet: "", source: "" }]],
    ["an address cut at white space", "Sources:\n[1] T https://a.com/x y", [{ title: "T", url: "https://a.com/x", snippet: "", source: "a.com" }]],
  ])("%s", (_, text, expected) => {
    expect(parseSourcesSection(text)).toEqual(expected);
  });

  it("reads only what follows the first heading", () => {
    const text = "[1] Before https://before.com\nSources:\n[2] After https://after.com";
    expect(parseSourcesSection(text)?.map((s) => s.title)).toEqual(["After"]);
  });

  it.each([
    ["no heading", "[1] A https://a.com"],
    ["a heading without entries", "Sources: none"],
    ["a heading word inside another word", "Resources\n[1] A https://a.com"],
    ["entries with three-digit numbers", "Sources:\n[100] A https://a.com"],
    ["no text", undefined],
  ])("gives null for %s", (_, text) => {
    expect(parseSourcesSection(text)).toBeNull();
  });
});

describe("stripSourcesSection", () => {
  const body = "Vite is fast [1].";

  it.each([
    ["a Sources: list", `${body}\n\nSources:\n[1] Vite https://vitejs.dev\n[2] Rolldown https://rolldown.rs\n`],
    ["a Markdown heading with a list", `${body}\n\n## References\n- https://vitejs.dev\n- Rolldown: https://rolldown.rs`],
    ["a Chinese heading", `${body}\n\n### 参考资料:\n1. 文档 https://vitejs.dev`],
    ["a heading in any case", `${body}\nSOURCE\n[1] https://vitejs.dev`],
    ["entries on the heading's line", `${body}\n来源: [1] Vite https://vitejs.dev [2] Rolldown https://rolldown.rs`],
    ["blank lines between entries", `${body}\n\nSources:\n\n[1] A https://a.com\n\n[2] B https://b.com\n\n`],
  ])("removes %s", (_, text) => {
    expect(stripSourcesSection(text)).toBe(body);
  });

  it.each([
    ["a list that is followed by more text", `${body}\n\nSources:\n[1] Vite https://vitejs.dev\nThanks for reading.`],
    ["a heading whose lines hold no address", `${body}\n\nSources:\nthe official docs`],
    ["a heading word within a sentence", `${body}\nOpen Sources:\n[1] https://a.com`],
    ["entries on the heading's line without an address", `${body}\nSources: [1] Vite [2] Rolldown https://rolldown.rs`],
    ["four hashes", `${body}\n#### Sources\n[1] https://a.com`],
  ])("keeps %s", (_, text) => {
    expect(stripSourcesSection(text)).toBe(text);
  });

  it("trims the end of a text without a list", () => {
    expect(stripSourcesSection("answer  \n\n")).toBe("answer");
  });

  it("gives an empty text for no text", () => {
    expect(stripSourcesSection(undefined)).toBe("");
  });

  it("keeps a long list whose last line holds no address", () => {
    const lines = Array.from({ length: 400 }, (_, i) => `[${i % 99}] T https://a.com/${i} https://b.com/${i}`);
    const text = `${body}\nSources:\n${lines.join("\n")}\nno address here`;
    expect(stripSourcesSection(text)).toBe(text);
  });
});
