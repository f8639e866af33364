#!/usr/bin/env node
// What a live HTML widget costs the page while it streams, in the served page
// against the real host (serve mode, the test build, Debian's Chromium
// headless, HOME in a fresh temporary folder) and the scripted model server
// of tests/support speaking Anthropic's wire format.
//
// The answer holds one HTML widget of --kb KiB (a styled table, a canvas and
// a chart script), streamed as text deltas of --piece characters, --gap ms
// apart. The reference is the same answer with the block fenced as "text",
// which the chat view shows as a plain code block. Each pair runs both, in
// alternating order, each in a new conversation of the same page.
//
// Measured: the renderer's main-thread busy time (CDP Performance metrics,
// TaskDuration: every task of the page's main thread, the widget frame's
// included, since an opaque srcdoc frame shares the page's process) from the
// question's send until the run has completed and the page has then been
// left alone for --settle ms. The figure is the widget's busy time over the
// reference's, per pair; the median of the pairs is the row's ratio.
//
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/widget_stream_bench.mjs [--pairs N] [--kb N] [--piece N] [--gap MS] [--settle MS]

import { parseArgs } from "node:util";

import { launchChromium, sleep, startServe } from "../tests/e2e/host.mjs";
import { divertMemoryExtraction, dismissGuide, openApp, seedModelService, sendMessage, startConversation } from "../tests/e2e/app.mjs";
import { startModelServer } from "../tests/support/model_server.mjs";
import { answerFromQueue, fence, streamedAnswer } from "../tests/support/widgets.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    pairs: { type: "string", default: "5" },
    kb: { type: "string", default: "20" },
    piece: { type: "string", default: "24" },
    gap: { type: "string", default: "8" },
    settle: { type: "string", default: "1000" },
  },
});
const PAIRS = positive(opts.pairs, "--pairs");
const KB = positive(opts.kb, "--kb");
const PIECE = positive(opts.piece, "--piece");
const GAP = positive(opts.gap, "--gap");
const SETTLE = positive(opts.settle, "--settle");

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

/** An HTML widget of about `bytes` bytes: style, a table of rows, a canvas and the script that draws it. */
function widgetCode(bytes) {
  const head = [
    "<style>table{border-collapse:collapse;width:100%}td,th{border:1px solid var(--tarnix-border);padding:2px 6px;font-size:12px}</style>",
    "<h3>Monthly figures</h3>",
    '<canvas id="chart" width="480" height="160"></canvas>',
    "<table><thead><tr><th>Month</th><th>Region</th><th>Units</th><th>Revenue</th><th>Note</th></tr></thead><tbody>",
  ].join("\n");
  const tail = [
    "</tbody></table>",
    "<script>",
    'const g = document.getElementById("chart").getContext("2d");',
    'for (let i = 0; i < 24; i++) { g.fillStyle = i % 2 ? "#d97757" : "#888579"; g.fillRect(10 + i * 19, 150 - (i * 37) % 140, 14, (i * 37) % 140); }',
    "</script>",
  ].join("\n");
  const rows = [];
  let size = head.length + tail.length;
  for (let i = 0; size < bytes; i++) {
    const row = `<tr><td>2026-${String((i % 12) + 1).padStart(2, "0")}</td><td>Region ${i % 7}</td><td>${(i * 37) % 1000}</td><td>${((i * 7919) % 100000) / 100}</td><td>row ${i} of the report</td></tr>`;
    rows.push(row);
    size += row.length + 1;
  }
  return `${head}\n${rows.join("\n")}\n${tail}`;
}

const code = widgetCode(KB * 1024);
const answerOf = (language, n) => `Here is the report ${n}:\n\n${fence(language, code)}\n\nEnd of report ${n}.`;

const server = divertMemoryExtraction(await startModelServer());
const answer = answerFromQueue(server);
let host;
let browser;
try {
  host = await startServe();
  browser = await launchChromium();
  const { context, page } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1280, height: 900 } }, timeout: 60000 });
  await dismissGuide(page);
  await seedModelService(page, server.url);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;

  console.log(
    `[bench] widget stream: a ${(code.length / 1024).toFixed(1)} KiB HTML widget in deltas of ${PIECE} characters, ${GAP} ms apart` +
      ` (${Math.ceil(code.length / PIECE)} deltas); reference: the same block fenced as "text"; ${PAIRS} pairs; host pid ${host.pid}`,
  );

  async function one(language, n) {
    const reply = streamedAnswer(answerOf(language, n), { pieceChars: PIECE, gapMs: GAP });
    answer(reply);
    const id = await startConversation(page);
    await sleep(300);
    const from = await busy();
    const started = Date.now();
    await sendMessage(page, `Report ${n}`);
    await reply.done;
    await page.waitForFunction(
      (id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status === "completed",
      id,
      { timeout: 120000, polling: 100 },
    );
    if (language === "html") {
      await page.waitForFunction(() => [...document.querySelectorAll('[data-renderable="html"]')].at(-1)?.getAttribute("data-status") === "success", null, { timeout: 60000 });
    }
    await sleep(SETTLE);
    return { busyMs: (await busy()) - from, wallMs: Date.now() - started };
  }

  // A first pair warms the page (Mermaid is not involved; the widget module and the frame's first document are).
  await one("html", 0);
  await one("text", 0);
  const pairs = [];
  for (let k = 1; k <= PAIRS; k++) {
    const order = k % 2 ? ["html", "text"] : ["text", "html"];
    const got = {};
    for (const language of order) got[language] = await one(language, k);
    pairs.push({ widget: got.html, text: got.text, ratio: got.html.busyMs / got.text.busyMs });
    console.log(
      `[bench] pair ${k}: widget ${got.html.busyMs.toFixed(0)} ms busy in ${got.html.wallMs} ms, text ${got.text.busyMs.toFixed(0)} ms busy in ${got.text.wallMs} ms: ${(got.html.busyMs / got.text.busyMs).toFixed(2)}×`,
    );
  }
  const ratio = median(pairs.map((p) => p.ratio));
  console.log(
    `[bench] main-thread busy time, widget / text: median ${ratio.toFixed(2)}× (range ${Math.min(...pairs.map((p) => p.ratio)).toFixed(2)}–${Math.max(...pairs.map((p) => p.ratio)).toFixed(2)}×);` +
      ` widget median ${median(pairs.map((p) => p.widget.busyMs)).toFixed(0)} ms, text median ${median(pairs.map((p) => p.text.busyMs)).toFixed(0)} ms`,
  );
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify({ kb: KB, characters: code.length, piece: PIECE, gapMs: GAP, settleMs: SETTLE, pairs, medianRatio: ratio })}`);
} catch (error) {
  fail(error.stack ?? String(error));
} finally {
  await browser?.close();
  await server.close();
  await host?.stop?.();
}
