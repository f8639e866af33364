#!/usr/bin/env node
// What showing a CSV file in the right panel costs, in the served page
// against the real host (serve mode, the test build, Debian's Chromium
// headless, HOME in a fresh temporary folder).
//
// The file has --rows data rows of --columns short fields (about 70 bytes a
// row) under a header row. Measured in the page: from the preview's opening
// (the file-preview store, as the panel's own callers open it) until every
// row is in the table and two animation frames have passed, so the table has
// been laid out and painted; the host's read of the file and the parse are
// part of it. The reference, in the same page and at the panel's width: a
// plain <table> of the same rows built by direct DOM calls (createElement,
// textContent, append) from rows already parsed, timed the same way. Each
// pair runs both, in alternating order, after one warm-up pair (the viewer's
// module loads with the first CSV). The figure is the panel's time over the
// reference's, per pair; the median of the pairs is the row's ratio.
//
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/csv_preview_bench.mjs [--pairs N] [--rows N] [--columns N]

import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { launchChromium, startServe } from "../tests/e2e/host.mjs";
import { dismissGuide, openApp } from "../tests/e2e/app.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    pairs: { type: "string", default: "7" },
    rows: { type: "string", default: "10000" },
    columns: { type: "string", default: "6" },
  },
});
const PAIRS = positive(opts.pairs, "--pairs");
const ROWS = positive(opts.rows, "--rows");
const COLUMNS = positive(opts.columns, "--columns");

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const headers = Array.from({ length: COLUMNS }, (_, c) => `column ${c + 1}`);
const rows = Array.from({ length: ROWS }, (_, r) => headers.map((_, c) => (c === 0 ? `row ${r + 1}` : String((r * 7919 + c * 104729) % 100000))));
const csv = `${[headers, ...rows].map((cells) => cells.join(",")).join("\n")}\n`;

const dir = await mkdtemp(path.join(os.tmpdir(), "tarnix-csv-bench-"));
const file = path.join(dir, "table.csv");
await writeFile(file, csv);

let host;
let browser;
try {
  host = await startServe({ env: { HOME: dir } });
  browser = await launchChromium();
  const { page } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1400, height: 900 } }, timeout: 60000 });
  await dismissGuide(page);
  await page.waitForFunction(() => typeof window.__tarnixBench?.chat?.useFilePreviewStore === "function", null, { timeout: 60000 });
  await page.evaluate(
    ({ headers, rows, total }) => {
      const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const store = window.__tarnixBench.chat.useFilePreviewStore;
      const rowsIn = (root) => root?.querySelectorAll("tbody tr").length ?? 0;
      const until = (test) =>
        new Promise((resolve) => {
          if (test()) return resolve();
          const seen = new MutationObserver(() => {
            if (!test()) return;
            seen.disconnect();
            resolve();
          });
          seen.observe(document.body, { childList: true, subtree: true });
        });
      window.__csvBench = {
        async panel(file) {
          const start = performance.now();
          store.getState().openPreview(file);
          await until(() => rowsIn(document.querySelector('[data-preview-kind="csv"] [data-slot="data-table"]')) === total);
          await frames();
          const ms = performance.now() - start;
          store.getState().closePreview();
          await until(() => !document.querySelector('[data-slot="file-preview"]'));
          await frames();
          return ms;
        },
        async plain() {
          const width = document.querySelector('[data-slot="right-panel"]')?.getBoundingClientRect().width || 700;
          const start = performance.now();
          const box = document.createElement("div");
          box.style.cssText = `position:fixed;top:0;right:0;bottom:0;width:${width}px;overflow:auto;z-index:1000;background:white`;
          const table = document.createElement("table");
          const head = document.createElement("thead");
          const top = document.createElement("tr");
          for (const text of headers) {
            const th = document.createElement("th");
            th.textContent = text;
            top.append(th);
          }
          head.append(top);
          const body = document.createElement("tbody");
          for (const cells of rows) {
            const tr = document.createElement("tr");
            for (const text of cells) {
              const td = document.createElement("td");
              td.textContent = text;
              tr.append(td);
            }
            body.append(tr);
          }
          table.append(head, body);
          box.append(table);
          document.body.append(box);
          await frames();
          const ms = performance.now() - start;
          box.remove();
          await frames();
          return ms;
        },
      };
    },
    { headers, rows, total: ROWS },
  );

  console.log(
    `[bench] CSV preview: ${ROWS} rows of ${COLUMNS} fields (${(csv.length / 1024).toFixed(0)} KiB) shown in the panel;` +
      ` reference: a plain table of the same rows built by DOM calls in the same page; ${PAIRS} pairs; host pid ${host.pid}`,
  );
  const one = (kind) => page.evaluate(({ kind, file }) => (kind === "panel" ? window.__csvBench.panel(file) : window.__csvBench.plain()), { kind, file });
  await one("panel");
  await one("plain");
  const pairs = [];
  for (let k = 1; k <= PAIRS; k++) {
    const order = k % 2 ? ["panel", "plain"] : ["plain", "panel"];
    const got = {};
    for (const kind of order) got[kind] = await one(kind);
    pairs.push({ panelMs: got.panel, plainMs: got.plain, ratio: got.panel / got.plain });
    console.log(`[bench] pair ${k}: panel ${got.panel.toFixed(0)} ms, plain table ${got.plain.toFixed(0)} ms: ${(got.panel / got.plain).toFixed(2)}×`);
  }
  const ratio = median(pairs.map((p) => p.ratio));
  console.log(
    `[bench] CSV shown, panel / plain table: median ${ratio.toFixed(2)}× (range ${Math.min(...pairs.map((p) => p.ratio)).toFixed(2)}–${Math.max(...pairs.map((p) => p.ratio)).toFixed(2)}×);` +
      ` panel median ${median(pairs.map((p) => p.panelMs)).toFixed(0)} ms, plain median ${median(pairs.map((p) => p.plainMs)).toFixed(0)} ms`,
  );
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify({ rows: ROWS, columns: COLUMNS, bytes: csv.length, pairs, medianRatio: ratio })}`);
} catch (error) {
  fail(error.stack ?? String(error));
} finally {
  await browser?.close();
  await host?.stop?.();
  await rm(dir, { recursive: true, force: true });
}
