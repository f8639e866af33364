import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { Window } from "happy-dom";
import { fullscreenWidgetDocument, WIDGET_BRIDGE, widgetDocument, widgetPolicy } from "./widgetDocument";

type Settings = { __TARNIX_TEST_BUILD_SETTINGS__?: { widgetScriptHosts: string[] } };

afterEach(() => {
  delete (globalThis as Settings).__TARNIX_TEST_BUILD_SETTINGS__;
});

function directives(policy: string): Record<string, string> {
  return Object.fromEntries(
    policy
      .split(";")
      .map((part) => part.trim().split(/\s+/))
      .map(([name, ...sources]) => [name, sources.join(" ")]),
  );
}

function policyOf(html: string): string | null {
  const parsed = new DOMParser().parseFromString(html, "text/html");
  const metas = parsed.head.querySelectorAll('meta[http-equiv="Content-Security-Policy"]');
  return metas.length === 1 ? metas[0]!.getAttribute("content") : null;
}

describe("the widget policy", () => {
  it("allows the widget origins and nothing else beyond inline code and embedded data", () => {
    const policy = directives(widgetPolicy(["https://cdn.one.example", "https://cdn.two.example:8443"]));
    const origins = "https://cdn.one.example https://cdn.two.example:8443";
    expect(policy).toEqual({
      "default-src": "'none'",
      "script-src": `'unsafe-inline' ${origins}`,
      "style-src": "'unsafe-inline'",
      "img-src": `data: blob: ${origins}`,
      "media-src": `data: blob: ${origins}`,
      "connect-src": origins,
      "font-src": origins,
    });
  });

  it("without origins loads and connects nowhere", () => {
    const policy = directives(widgetPolicy([]));
    expect(policy["connect-src"]).toBe("'none'");
    expect(policy["font-src"]).toBe("'none'");
    expect(policy["script-src"]).toBe("'unsafe-inline'");
  });

  // A setting that is not an https origin cannot add a source, a directive or leave the attribute.
  it.each([
    ["a directive", "https://cdn.example; connect-src *"],
    ["a wildcard", "*"],
    ["plain http", "http://cdn.example"],
    ["a path", "https://cdn.example/lib"],
    ["a quote", 'https://cdn.example"><script>'],
    ["a keyword", "'unsafe-eval'"],
  ])("drops %s", (_name, origin) => {
    expect(widgetPolicy(["https://ok.example", origin])).toBe(widgetPolicy(["https://ok.example"]));
  });

  it("the widget document and the full-screen page carry the same policy, from the build settings", () => {
    (globalThis as Settings).__TARNIX_TEST_BUILD_SETTINGS__ = { widgetScriptHosts: ["https://cdn.set.example"] };
    const expected = widgetPolicy(["https://cdn.set.example"]);
    expect(policyOf(widgetDocument())).toBe(expected);
    expect(policyOf(fullscreenWidgetDocument(`<p>hi</p><script>fetch("/")</script>`))).toBe(expected);
  });

  it("puts the policy ahead of the widget's code on the full-screen page", () => {
    const html = fullscreenWidgetDocument(`<meta http-equiv="Content-Security-Policy" content="default-src *">`);
    expect(html.indexOf("Content-Security-Policy")).toBeLessThan(html.indexOf("<body>"));
    expect(html.indexOf("default-src 'none'")).toBeLessThan(html.indexOf("default-src *"));
  });
});

describe("the widget's palette", () => {
  it("defines every variable the widget variables and the canvas placeholder refer to", () => {
    const style = /<style>([\s\S]*?)<\/style>/.exec(widgetDocument())?.[1] ?? "";
    const root = /:root\{([^}]*)\}/.exec(style)?.[1] ?? "";
    const defined = new Set(Array.from(root.matchAll(/(--[\w-]+):/g), (m) => m[1]));
    const used = new Set(Array.from(style.matchAll(/var\((--[\w-]+)\)/g), (m) => m[1]));
    // The placeholder a streaming canvas shows uses these two.
    used.add("--tarnix-bg-secondary");
    used.add("--tarnix-text-muted");
    for (const name of used) expect(defined, name).toContain(name);
    expect(root).toContain("--tarnix-clay:#00b4d8;");
    expect(root).toContain("--tarnix-text-primary:#0a1628;");
  });

  it("has the main window's values, as the window's style sheet defines them", () => {
    const sheet = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "styles.css"), "utf8");
    const tokens = /:root\s*\{([^}]*)\}/.exec(sheet)?.[1] ?? "";
    const declared = new Map(Array.from(tokens.matchAll(/(--[\w-]+):\s*([^;]+);/g), (m) => [m[1] ?? "", (m[2] ?? "").trim()] as const));
    const resolve = (value: string): string => {
      const named = /^var\((--[\w-]+)\)$/.exec(value);
      return named ? resolve(declared.get(named[1] ?? "") ?? "") : value;
    };
    const style = /<style>([\s\S]*?)<\/style>/.exec(widgetDocument())?.[1] ?? "";
    const root = /:root\{([^}]*)\}/.exec(style)?.[1] ?? "";
    const widget = new Map(Array.from(root.matchAll(/(--[\w-]+):([^;]+);/g), (m) => [m[1], m[2]] as const));
    // The widget's own variables (--tarnix-border and the like) mean other things than the window's of that name.
    const palette = ["--tarnix-clay", "--tarnix-text-primary", "--tarnix-text-muted", "--tarnix-bg-muted", "--tarnix-bg-pressed"];
    const fromWindow = palette.map((name) => [name, widget.get(name)] as const);
    for (const [name, value] of fromWindow) expect(value, name).toBe(resolve(declared.get(name) ?? "(not in the style sheet)"));
  });
});

/** The bridge in a window of its own, with the window that made the frame as a recorder. */
function bridgeWindow() {
  const win = new Window({ settings: { enableJavaScriptEvaluation: true } });
  win.document.write("<!DOCTYPE html><html><head></head><body></body></html>");
  const posted: Array<Record<string, unknown>> = [];
  const host = { postMessage: (message: Record<string, unknown>) => posted.push(message) };
  (new Function(`return (${WIDGET_BRIDGE})`)() as (w: unknown, h: unknown) => void)(win, host);
  const send = (data: unknown, source: unknown = host) =>
    win.dispatchEvent(new win.MessageEvent("message", { data, source: source as never }));
  return { win, document: win.document as unknown as Document, posted, host, send };
}

describe("the bridge while a widget streams", () => {
  // Each case: a streamed piece and what must not be in the page after it
  // (besides any handler attribute and any address that runs a script).
  const cases: Array<[string, string, string | null]> = [
    ["a single-quoted handler", `<img src="x.png" onerror='top.ran = 1'>`, "[onerror]"],
    ["an unquoted handler", `<svg onload=top.ran=1><circle r="3"/></svg>`, "[onload]"],
    ["a handler in capitals", `<div ONMOUSEOVER="top.ran = 1">x</div>`, "[onmouseover]"],
    ["a script link", `<a href="javascript:top.ran=1">go</a>`, "a[href]"],
    ["a script link with blanks and case", `<a href="  JaVa\tScRiPt:top.ran=1">go</a>`, "a[href]"],
    ["a script link with a control character", `<a href="java\u0001script:top.ran=1">go</a>`, "a[href]"],
    ["a script link in SVG", `<svg><a xlink:href="javascript:top.ran=1"><text>t</text></a></svg>`, null],
    ["a form action", `<form action="javascript:top.ran=1"><button>go</button></form>`, "form[action]"],
    ["a button form action", `<form><button formaction="javascript:top.ran=1">go</button></form>`, "button[formaction]"],
    ["a script source", `<img src="javascript:top.ran=1">`, "img[src]"],
    ["a script element", `<p>a</p><script>top.ran = 1</script>`, "script"],
    ["an SVG script element", `<svg><script>top.ran = 1</script></svg>`, "script"],
    ["an inner frame", `<p>a</p><iframe srcdoc="<script>top.ran=1</script>"></iframe>`, "iframe"],
    ["an object", `<p>a</p><object data="x.swf"></object>`, "object"],
    ["an embed", `<p>a</p><embed src="x.swf">`, "embed"],
  ];

  it.each(cases)("%s does not enter the page", (_name, html, forbidden) => {
    const { document, send } = bridgeWindow();
    send({ type: "widget:update", html });
    if (forbidden) expect(document.body.querySelector(forbidden)).toBeNull();
    for (const element of Array.from(document.body.querySelectorAll("*"))) {
      for (const attribute of Array.from(element.attributes)) {
        expect(attribute.name.toLowerCase().startsWith("on"), attribute.name).toBe(false);
        expect(attribute.value.replace(/[\u0000-\u0020]/g, "").toLowerCase()).not.toContain("javascript:");
      }
    }
    // What the piece meant to show still shows.
    expect(document.body.childNodes.length).toBeGreaterThan(0);
  });

  it("keeps ordinary markup, addresses and handlers' look-alikes", () => {
    const { document, send } = bridgeWindow();
    send({ type: "widget:update", html: `<a href="https://example.com" data-on="x" title="onclick">a</a><img src="data:image/png;base64,AA==">` });
    const link = document.body.querySelector("a")!;
    expect(link.getAttribute("href")).toBe("https://example.com");
    expect(link.getAttribute("data-on")).toBe("x");
    expect(link.getAttribute("title")).toBe("onclick");
    expect(document.body.querySelector("img")!.getAttribute("src")).toBe("data:image/png;base64,AA==");
  });

  it("cleans markup nested in a template too", () => {
    const { document, send } = bridgeWindow();
    send({ type: "widget:update", html: `<template><img src=x onerror=top.ran=1><script>top.ran=1</script></template>` });
    const template = document.body.querySelector("template") as HTMLTemplateElement;
    expect(template.content.querySelector("[onerror], script")).toBeNull();
  });

  it("runs the scripts only on the final render, once each, in order, then fires load", async () => {
    const { win, document, send, posted } = bridgeWindow();
    const code =
      `<div id="out"></div><script>window.order = (window.order || []).concat("first");` +
      `window.addEventListener("load", function () { window.loaded = (window.loaded || 0) + 1; });</script>` +
      `<p>between</p><script>window.order = window.order.concat("second");</script>`;
    send({ type: "widget:update", html: code });
    send({ type: "widget:update", html: code });
    const page = win as unknown as { order?: string[]; loaded?: number };
    expect(page.order).toBeUndefined();
    send({ type: "widget:finalize", html: code });
    expect(page.order).toEqual(["first", "second"]);
    expect(page.loaded).toBe(1);
    expect(document.querySelector("#out")).not.toBeNull();
    await new Promise((resolve) => setTimeout(resolve, 150));
    expect(posted.some((message) => message.type === "tarnix-widget-resize")).toBe(true);
  });

  it("marks a final render's document, and a streamed update's as not final", () => {
    const { document, send } = bridgeWindow();
    send({ type: "widget:update", html: `<p>a</p>` });
    expect(document.documentElement.hasAttribute("data-final")).toBe(false);
    send({ type: "widget:finalize", html: `<p>a</p>` });
    expect(document.documentElement.hasAttribute("data-final")).toBe(true);
    send({ type: "widget:update", html: `<p>a</p><p>b</p>` });
    expect(document.documentElement.hasAttribute("data-final")).toBe(false);
  });

  it("ignores messages that do not come from the window that made the frame", () => {
    const { win, document, send } = bridgeWindow();
    send({ type: "widget:finalize", html: `<p id="x">x</p><script>window.ran = 1</script>` }, win);
    send({ type: "widget:update", html: `<p id="y">y</p>` }, null);
    expect(document.body.querySelector("#x, #y")).toBeNull();
    expect((win as unknown as { ran?: number }).ran).toBeUndefined();
  });

  it("prefetches each listed script once", () => {
    const { document, send } = bridgeWindow();
    send({ type: "widget:update", html: "<p>a</p>", scripts: ["https://cdn.example/a.js"] });
    send({ type: "widget:update", html: "<p>ab</p>", scripts: ["https://cdn.example/a.js", "https://cdn.example/b.js"] });
    const hints = Array.from(document.head.querySelectorAll('link[rel="prefetch"]'), (link) => link.getAttribute("href"));
    expect(hints).toEqual(["https://cdn.example/a.js", "https://cdn.example/b.js"]);
  });
});

describe("links inside a widget", () => {
  it("are never followed by the frame; the address goes to the window", () => {
    const { win, document, send, posted } = bridgeWindow();
    send({ type: "widget:update", html: `<a id="web" href="https://example.com/page"><b>web</b></a><a id="bare">bare</a>` });
    const click = (selector: string) => {
      const event = new win.MouseEvent("click", { bubbles: true, cancelable: true });
      document.querySelector(selector)!.dispatchEvent(event as unknown as Event);
      return event.defaultPrevented;
    };
    expect(click("#web b")).toBe(true);
    expect(click("#bare")).toBe(true);
    expect(posted.filter((message) => message.type === "tarnix-widget-link")).toEqual([
      { type: "tarnix-widget-link", url: "https://example.com/page" },
    ]);
  });
});
