// @vitest-environment node
// The article of a page as Markdown: the tag rewriting, and Readability on a
// page of its own DOM.

import { describe, expect, it } from "vitest";
import { extractArticle, htmlToMarkdown } from "./article";

describe("htmlToMarkdown", () => {
  it.each([
    ["block tags become line breaks", "<div>a</div><SECTION>b</SECTION><article>c</article><aside>d</aside><main>e</main>", "a\n\nb\n\nc\n\nd\n\ne"],
    ["headings of four levels", "<h1>One</h1><h2 id='x'>Two</h2><h3>Three</h3><H4>Four</H4><h5>Five</h5>", "# One\n\n## Two\n\n### Three\n\n#### Four\nFive"],
    ["paragraphs", "<p>first</p><p class='x'>second</p>", "first\n\nsecond"],
    ["strong and emphasis", "<p><strong>s</strong> <b>b</b> <em>e</em> <i>i</i></p>", "**s** **b** *e* *i*"],
    ["links with either quote", `<a href="https://a.example/">A</a> and <a class="c" href='/rel'>rel</a>`, "[A](https://a.example/) and [rel](/rel)"],
    ["a link without href keeps its text", "<a name='top'>top</a>", "top"],
    ["images with and without alt", `<img src="a.png" alt="An A"><img alt="later" src='b.png'><img src=c.png>`, "![An A](a.png)![later](b.png)![](c.png)"],
    ["an image without src is dropped", `x<img alt="nothing">y`, "xy"],
    ["lists", "<ul><li>one</li><li>two</li></ul><ol><li>three</li></ol>", "- one\n- two\n\n- three"],
    ["a code block and inline code", "<pre><code class='js'>let a = 1;\nlet b = 2;</code></pre><p>use <code>a</code></p>", "```\nlet a = 1;\nlet b = 2;\n```\n\nuse `a`"],
    ["a quotation", "<blockquote>wise words</blockquote>", "> wise words"],
    ["a rule and a line break", "above<hr/>below<br>next<BR />last", "above\n---\nbelow\nnext\nlast"],
    ["other tags are removed", "<span style='x'>in</span><table><tr><td>cell</td></tr></table>", "incell"],
    ["the six entities, in order", "&lt;b&gt; &quot;q&quot; &#39;s&#39; a&nbsp;b &amp; &amp;lt;", `<b> "q" 's' a b & <`],
    ["three or more line breaks become two, the ends are trimmed", "\n\n<p>a</p>\n\n\n\n<p>b</p>\n\n", "a\n\nb"],
  ])("%s", (_, html, expected) => {
    expect(htmlToMarkdown(html)).toBe(expected);
  });
});

describe("extractArticle", () => {
  const prose = "A sentence of the article that a reader came for, long enough to be kept. ".repeat(10);

  it("puts the title, byline and excerpt before the content, and resolves relative links", () => {
    const html = `<html><head><title>Tides</title><meta name="author" content="Mar Ino">
      <meta name="description" content="How the moon moves the sea."></head>
      <body><header><a href="/">Home</a></header><article><p>${prose}</p><p>${prose}<a href="../notes/moon.html">notes</a> <img src="img/tide.png" alt="A tide"></p></article></body></html>`;
    const markdown = extractArticle(html, "https://sea.example/guides/tides.html");
    expect(markdown?.split("\n").slice(0, 4)).toEqual(["# Tides", "Author: Mar Ino", "> How the moon moves the sea.", ""]);
    expect(markdown).toContain("[notes](https://sea.example/notes/moon.html)");
    expect(markdown).toContain("![A tide](https://sea.example/guides/img/tide.png)");
    expect(markdown).not.toContain("Home");
  });

  it("leaves out an excerpt that equals the title, and a missing byline", () => {
    const html = `<html><head><title>Same</title><meta name="description" content="Same"></head><body><article><p>${prose}</p></article></body></html>`;
    const markdown = extractArticle(html, "https://x.example/");
    expect(markdown?.startsWith(`# Same\n\n${prose.trim()}`)).toBe(true);
  });

  it("finds nothing in a page without content", () => {
    expect(extractArticle("<html><body></body></html>", "https://x.example/")).toBeNull();
  });
});
