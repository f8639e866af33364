import { describe, expect, it } from "vitest";
import { CANVAS_PLACEHOLDER_STYLE, hasVisibleText, partialMarkup, scriptAddresses, svgWidgetCode } from "./widgetMarkup";

const placeholder = (attributes: string) => `<div style="${CANVAS_PLACEHOLDER_STYLE}"${attributes}>图表加载中…</div>`;

describe("the markup a streaming widget shows", () => {
  const cases: Array<[string, string, string]> = [
    ["a complete script block", `<p>a</p><script>run()</script><p>b</p>`, `<p>a</p><p>b</p>`],
    ["a script block with attributes and odd closing", `<script type="module" src="x.js">go()</script ><i>k</i>`, `<i>k</i>`],
    ["a script still arriving", `<p>a</p><script>const x = "<b>`, `<p>a</p>`],
    ["an opening script tag cut short", `<p>a</p><script`, `<p>a</p>`],
    ["a double-quoted handler", `<button onclick="go()" id="b">x</button>`, `<button id="b">x</button>`],
    ["a handler with blanks around the sign", `<img src="a.png" onerror = "go()">`, `<img src="a.png">`],
    ["an empty canvas", `<canvas id="chart" width="300"></canvas>`, placeholder(` id="chart" width="300"`)],
    ["an empty canvas with blanks inside", `<canvas id="c">\n</canvas>`, placeholder(` id="c"`)],
    ["a canvas with fallback content stays", `<canvas id="c">no canvas</canvas>`, `<canvas id="c">no canvas</canvas>`],
    ["plain markup stays", `<div class="card"><h3>Title</h3></div>`, `<div class="card"><h3>Title</h3></div>`],
  ];

  it.each(cases)("%s", (_name, code, shown) => {
    expect(partialMarkup(code)).toBe(shown);
  });

  it("the placeholder's own style wins over the canvas's", () => {
    const container = document.createElement("div");
    container.innerHTML = partialMarkup(`<canvas id="c" style="width:10px"></canvas>`);
    const div = container.querySelector("div#c") as HTMLElement;
    expect(div.getAttribute("style")).toBe(CANVAS_PLACEHOLDER_STYLE);
    expect(div.textContent).toBe("图表加载中…");
  });
});

describe("whether a code shows any text yet", () => {
  const cases: Array<[string, boolean]> = [
    ["", false],
    ["   \n", false],
    [`<style>body { color: red }</style>`, false],
    [`<style>body { color: red }`, false],
    [`<script>document.write("hello")</script>`, false],
    [`<script src="https://cdn.example/x.js">`, false],
    [`<!-- a note --><div></div>`, false],
    [`<meta charset="utf-8"><link rel="stylesheet" href="a.css"><title>Page</title>`, false],
    [`<div><canvas id="c"></canvas></div>`, false],
    [`<div>Hello</div>`, true],
    [`<style>p{}</style><p>x`, true],
    [`plain words`, true],
  ];

  it.each(cases)("%j → %s", (code, visible) => {
    expect(hasVisibleText(code)).toBe(visible);
  });
});

describe("the scripts a code loads", () => {
  const cases: Array<[string, string[]]> = [
    [`<p>no scripts</p><script>inline()</script>`, []],
    [`<script src="https://cdn.example/a.js"></script>`, ["https://cdn.example/a.js"]],
    [`<script type="text/javascript" src='https://cdn.example/b.js'></script>`, ["https://cdn.example/b.js"]],
    [
      `<script src="https://cdn.example/a.js"></script><p>x</p><script defer src="https://cdn.example/c.js">`,
      ["https://cdn.example/a.js", "https://cdn.example/c.js"],
    ],
    [`<img src="https://cdn.example/pic.png"><script data-src="nope.js"></script>`, []],
  ];

  it.each(cases)("%j", (code, addresses) => {
    expect(scriptAddresses(code)).toEqual(addresses);
  });
});

describe("an SVG block as a widget", () => {
  it("puts the SVG after a style that centres it on a white page", () => {
    const svg = `<svg width="10" height="10"><rect width="10" height="10"/></svg>`;
    const code = svgWidgetCode(svg);
    expect(code.endsWith(svg)).toBe(true);
    const style = /^<style>([\s\S]*)<\/style>/.exec(code)?.[1] ?? "";
    expect(style).toContain("justify-content:center");
    expect(style).toContain("align-items:center");
    expect(style).toContain("background:#fff");
    expect(style).toMatch(/svg\{max-width:100%;height:auto;\}/);
  });

  it("leaves a blank block blank, so the widget waits for its code", () => {
    expect(svgWidgetCode("  \n")).toBe("");
  });
});
