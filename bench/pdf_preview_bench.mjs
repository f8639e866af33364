#!/usr/bin/env node
// What the right panel's PDF viewer costs to show a document's first page,
// in the served page against the real host (serve mode, the test build,
// Debian's Chromium headless, HOME in a fresh temporary folder) with the
// scripted model server of tests/support.
//
// The document has --pages pages of text (tests/support/document_files.mjs).
// A scripted run reads it, so the panel lists it; each measured opening is a
// click on its row, timed until the viewer marks page 1 drawn (canvas, text
// and link layers). The reference, in the same page, is pdfjs-dist itself
// (the same build, loaded into the page for the bench) rendering page 1 to a
// bare canvas at the same scale: the bytes read through the same host
// command, a new document and worker each time, getPage(1) and render. Each
// pair also says when the viewer's toolbar showed (the document loaded). The
// two alternate, pair by pair; the first pair warms both up and is left out.
// The figure is the viewer's time over the reference's per pair; the median
// of the pairs is the row's ratio.
//
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/pdf_preview_bench.mjs [--pairs N] [--pages N]

import { readFile, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { parseArgs } from "node:util";

import { REPO_ROOT, launchChromium, startServe } from "../tests/e2e/host.mjs";
import {
  dismissGuideIfShown,
  divertMemoryExtraction,
  openApp,
  seedModelService,
  sendMessage,
  startConversation,
  textReply,
  toolCall,
  waitForRunEnd,
} from "../tests/e2e/app.mjs";
import { pdfOf } from "../tests/support/document_files.mjs";
import { startModelServer } from "../tests/support/model_server.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    pairs: { type: "string", default: "7" },
    pages: { type: "string", default: "50" },
  },
});
const PAIRS = positive(opts.pairs, "--pairs");
const PAGES = positive(opts.pages, "--pages");
const WAIT = 30000;
// Where the page imports pdfjs-dist from for the reference; answered by the bench, never by the host.
const PDFJS_PATH = "/bench-only/pdf.min.mjs";
const PDFJS_FILE = path.join(REPO_ROOT, "interface", "node_modules", "pdfjs-dist", "build", "pdf.min.mjs");

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const home = await mkdtemp(path.join(REPO_ROOT, "build", "bench-pdf-"));
let browser;
let host;
let server;
try {
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
  const folder = path.join(home, "Projects", "bench");
  await mkdir(folder, { recursive: true });
  const file = path.join(folder, "long.pdf");
  await writeFile(file, pdfOf({ pages: Array.from({ length: PAGES }, (_, i) => `Page ${i + 1} of the long document`) }));

  const { context, page } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1400, height: 900 } }, timeout: WAIT });
  const pdfjsSource = await readFile(PDFJS_FILE);
  await context.route(
    (url) => url.pathname === PDFJS_PATH,
    (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: pdfjsSource }),
  );
  await dismissGuideIfShown(page);
  await seedModelService(page, server.url);
  const conversation = await startConversation(page, folder);
  server.enqueue("POST /v1/messages", toolCall("read_file", { path: file }), textReply("Read it."));
  await sendMessage(page, "Read the long document.");
  await waitForRunEnd(page, conversation, "Read it.", { timeout: WAIT });
  await page.waitForFunction((p) => document.querySelector(`[data-operated-file="${p}"]`)?.getAttribute("aria-disabled") === "false", file, { timeout: WAIT });

  const viewer = () =>
    page.evaluate(async (p) => {
      const panel = document.querySelector('[data-slot="right-panel"]');
      panel.querySelector('button[aria-label="Close preview"]')?.click();
      await new Promise((resolve) => {
        const look = () => (document.querySelector(`[data-operated-file="${p}"]`)?.getAttribute("aria-disabled") === "false" ? resolve() : requestAnimationFrame(look));
        look();
      });
      const drawn = () => document.querySelector('[data-slot="pdf-pages"][data-rendered-page="1"]');
      let loaded = null;
      const start = performance.now();
      document.querySelector(`[data-operated-file="${p}"]`).click();
      await new Promise((resolve) => {
        if (drawn()) return resolve();
        const watch = new MutationObserver(() => {
          if (loaded === null && document.querySelector('[data-slot="pdf-toolbar"]')) loaded = performance.now() - start;
          if (drawn()) {
            watch.disconnect();
            resolve();
          }
        });
        watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-rendered-page"] });
      });
      const shown = performance.now() - start;
      const label = document.querySelector('[data-slot="pdf-page-label"]')?.textContent;
      const zoom = document.querySelector('[data-slot="pdf-zoom-label"]')?.textContent;
      return { ms: shown, loaded, label, zoom };
    }, file);

  const reference = () =>
    page.evaluate(
      async ({ p, module }) => {
        const pdfjs = await import(module);
        pdfjs.GlobalWorkerOptions.workerSrc = "/pdf.worker.min.mjs";
        const start = performance.now();
        const answer = await window.__TARNIX__.core.invoke("plugin:fs|read_file", { path: p });
        const data = answer instanceof Uint8Array ? answer : new Uint8Array(answer instanceof ArrayBuffer ? answer : answer.buffer ?? answer);
        const task = pdfjs.getDocument({ data, isEvalSupported: false });
        const doc = await task.promise;
        const first = await doc.getPage(1);
        const viewport = first.getViewport({ scale: 1 * window.devicePixelRatio });
        const canvas = document.createElement("canvas");
        canvas.width = viewport.width;
        canvas.height = viewport.height;
        canvas.style.cssText = "position:fixed;left:0;top:0;visibility:hidden";
        document.body.append(canvas);
        await first.render({ canvas, canvasContext: canvas.getContext("2d"), viewport }).promise;
        const ms = performance.now() - start;
        canvas.remove();
        await task.destroy();
        return { ms, pages: doc.numPages };
      },
      { p: file, module: PDFJS_PATH },
    );

  const ratios = [];
  const viewerTimes = [];
  const referenceTimes = [];
  for (let pair = 0; pair <= PAIRS; pair++) {
    const order = pair % 2 ? [reference, viewer] : [viewer, reference];
    const results = [];
    for (const run of order) results.push({ run, result: await run() });
    const v = results.find((r) => r.run === viewer).result;
    const r = results.find((x) => x.run === reference).result;
    if (v.label !== `Page 1 / ${PAGES}` || v.zoom !== "100%") fail(`the viewer showed ${v.label} at ${v.zoom}`);
    if (r.pages !== PAGES) fail(`the reference read ${r.pages} pages`);
    if (pair === 0) continue;
    viewerTimes.push(v.ms);
    referenceTimes.push(r.ms);
    ratios.push(v.ms / r.ms);
    console.log(`pair ${pair}: viewer ${v.ms.toFixed(1)} ms (document loaded at ${v.loaded?.toFixed(1)} ms), pdf.js to a bare canvas ${r.ms.toFixed(1)} ms: ${(v.ms / r.ms).toFixed(2)}×`);
  }
  console.log(
    `first page of a ${PAGES}-page PDF, median of ${PAIRS} pairs: viewer ${median(viewerTimes).toFixed(1)} ms, ` +
      `reference ${median(referenceTimes).toFixed(1)} ms, ratio ${median(ratios).toFixed(2)}× (pairs ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}×)`,
  );
} catch (error) {
  fail(error?.stack ?? String(error));
} finally {
  await browser?.close();
  await host?.stop();
  await server?.close();
  await rm(home, { recursive: true, force: true });
}
