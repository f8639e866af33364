// Many widgets in one answer, in Debian's Chromium on the page of
// `tarnix --serve`: 20 HTML widgets and 10 Mermaid diagrams streamed in
// small pieces. Every widget's script runs once and Mermaid loads once; the
// conversation opened again (after another one) shows every diagram from the
// cache, without a second Mermaid render, and every widget's frame starts at
// the height its document had.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import { PROBE_LISTENER, answerFromQueue, chainDiagram, fence, streamedAnswer, tallWidget } from "../support/widgets.mjs";
import { dismissGuide, divertMemoryExtraction, openApp, seedModelService, sendMessage, showSidebar, startConversation, waitForReply } from "./app.mjs";
import { launchChromium, sleep, startServe } from "./host.mjs";

const WAIT = { timeout: 30000 };
const TEST = { timeout: 120000 };
const WIDGETS = 20;
const DIAGRAMS = 10;

let browser;
let server;
let host;
let page;
let answer;

before(async () => {
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  answer = answerFromQueue(server);
  host = await startServe();
  ({ page } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1280, height: 900 } } }));
  await dismissGuide(page);
  await seedModelService(page, server.url);
  await page.evaluate(PROBE_LISTENER);
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
});

/** The style height of every widget frame of the page, in the widgets' order. */
const frameHeights = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-renderable="html"]')].map((root) => root.querySelector("iframe[data-widget-frame]")?.style.height ?? null),
  );

test("20 widgets and 10 diagrams in one answer: each script runs once, Mermaid loads once; opened again, diagrams come from the cache and frames start at their height", TEST, async () => {
  const blocks = [];
  for (let i = 0; i < WIDGETS; i++) {
    // Each widget's document has a height of its own, so a frame given another's height shows.
    blocks.push(`Widget ${i}:\n\n${fence("html", tallWidget(90 + 13 * i, `load${i}`))}`);
    if (i % 2 === 1) blocks.push(`Diagram ${(i - 1) / 2}:\n\n${fence("mermaid", chainDiagram(3 + (i % 4), `D${i}n`))}`);
  }
  answer(streamedAnswer(`${blocks.join("\n\n")}\n\nEND-LOAD`, { pieceChars: 40, gapMs: 10 }));
  const id = await startConversation(page);
  await sendMessage(page, "Many widgets");
  await waitForReply(page, "END-LOAD", WAIT);

  const tags = Array.from({ length: WIDGETS }, (_, i) => `load${i}`);
  await page.waitForFunction(
    (tags) => tags.every((tag) => window.__widgetProbes.some((p) => p.tag === tag && p.kind === "run")),
    tags,
    WAIT,
  ).catch(async (error) => {
    const state = await page.evaluate(() => ({
      runs: window.__widgetProbes.filter((p) => p.kind === "run").map((p) => p.tag),
      hosts: [...document.querySelectorAll('[data-renderable="html"]')].map((r) => `${r.getAttribute("data-status")}:${r.querySelectorAll("iframe").length}:${r.querySelector("iframe")?.style.height}`),
    }));
    throw new Error(`not every widget's script ran: ${JSON.stringify(state)}`, { cause: error });
  });
  await page.waitForFunction(
    (n) => document.querySelectorAll('[data-renderable="mermaid"][data-status="success"] [data-renderable-body] svg').length === n,
    DIAGRAMS,
    WAIT,
  ).catch(async (error) => {
    const state = await page.evaluate(() => [...document.querySelectorAll('[data-renderable="mermaid"]')].map((r) => `${r.getAttribute("data-status")}:${r.querySelectorAll("[data-renderable-body] svg").length}:${r.querySelector("[data-renderable-error]")?.title ?? ""}`));
    throw new Error(`not every diagram was drawn: ${JSON.stringify(state)}`, { cause: error });
  });
  // Each frame's height follows its document: the last report is in when every frame differs from the start.
  await page.waitForFunction(
    (n) => {
      const frames = [...document.querySelectorAll("iframe[data-widget-frame]")];
      return frames.length === n && new Set(frames.map((f) => f.style.height)).size === n;
    },
    WIDGETS,
    WAIT,
  );
  await sleep(1000);
  const runs = await page.evaluate(() => window.__widgetProbes.filter((p) => p.kind === "run").map((p) => p.tag));
  assert.deepEqual(runs.toSorted(), tags.toSorted(), "every widget's script runs exactly once");
  const counts = await page.evaluate(() => ({ ...window.__tarnixWidgets }));
  assert.equal(counts.mermaidLoads, 1);
  assert.ok(counts.mermaidRenders >= DIAGRAMS, JSON.stringify(counts));
  const heights = await frameHeights();

  // Another conversation, then this one again, from the sidebar.
  await startConversation(page);
  await page.locator('[data-renderable]').first().waitFor({ state: "detached", ...WAIT });
  await page.evaluate(() => {
    window.__framesAtMount = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const node of r.addedNodes) {
          if (node.nodeType !== 1) continue;
          const frames = node.matches("iframe[data-widget-frame]") ? [node] : [...node.querySelectorAll("iframe[data-widget-frame]")];
          for (const frame of frames) {
            const root = frame.closest('[data-renderable="html"]');
            window.__framesAtMount.push({ index: [...document.querySelectorAll('[data-renderable="html"]')].indexOf(root), height: frame.style.height });
          }
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
  await showSidebar(page);
  await page.locator(`[data-slot=recents-row][data-conversation-id="${id}"]`).click();
  await page.waitForFunction(
    (n) => document.querySelectorAll('[data-renderable="mermaid"][data-status="success"] [data-renderable-body] svg').length === n,
    DIAGRAMS,
    WAIT,
  );
  await page.waitForFunction((n) => window.__framesAtMount.length >= n, WIDGETS, WAIT);
  const mounted = await page.evaluate(() => window.__framesAtMount);
  assert.deepEqual(
    mounted.slice(0, WIDGETS).toSorted((a, b) => a.index - b.index).map((m) => m.height),
    heights,
    "a widget's frame started at another height than its document had",
  );
  assert.equal((await page.evaluate(() => window.__tarnixWidgets)).mermaidRenders, counts.mermaidRenders, "a diagram was rendered again");
  assert.equal((await page.evaluate(() => window.__tarnixWidgets)).mermaidLoads, 1);
});
