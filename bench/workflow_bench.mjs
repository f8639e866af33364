#!/usr/bin/env node
// Whether a workflow's independent nodes really run at the same time, in the
// served page against the real host (serve mode, the test build, Debian's
// Chromium headless, HOME in a fresh temporary folder) and the scripted model
// server of tests/support, which answers every node's request after the same
// fixed delay in Anthropic's wire format.
//
// Two workflows in a folder of the bench's own (named through the test
// build's settings): one of --nodes nodes with no dependencies, and one of a
// single node, the reference. Each pair runs both through the `run_workflow`
// tool, in alternating order, timed in the page from the call to its report.
// The figure is the wide workflow's wall time over the single node's, pair by
// pair; the median of the pairs is the row's ratio. Nodes that ran one after
// another would give about --nodes×; nodes that all start at once, about 1×
// plus what each extra sub-agent costs the page.
//
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/workflow_bench.mjs [--pairs N] [--nodes N] [--delay MS]

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { launchChromium, startServe } from "../tests/e2e/host.mjs";
import { divertMemoryExtraction, openApp, seedModelService, textReply } from "../tests/e2e/app.mjs";
import { startModelServer } from "../tests/support/model_server.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    pairs: { type: "string", default: "5" },
    nodes: { type: "string", default: "8" },
    delay: { type: "string", default: "500" },
  },
});
const PAIRS = positive(opts.pairs, "--pairs");
const NODES = positive(opts.nodes, "--nodes");
const DELAY = positive(opts.delay, "--delay");

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const workflowText = (name, count) =>
  `name: ${name}\nnodes:\n` +
  Array.from({ length: count }, (_, i) => `  - id: n${i}\n    agent: tarnix\n    task: "Part ${i} of ${name}."\n`).join("");

const folder = mkdtempSync(path.join(tmpdir(), "tarnix-workflow-bench-"));
writeFileSync(path.join(folder, "wide.yaml"), workflowText("wide", NODES));
writeFileSync(path.join(folder, "single.yaml"), workflowText("single", 1));

const server = divertMemoryExtraction(await startModelServer());
// Every node's request is answered after the same delay, whatever arrives beside it.
server.handle("POST /v1/messages", () => ({ ...textReply("part done"), delayMs: DELAY }));
let host;
let browser;
try {
  host = await startServe();
  browser = await launchChromium();
  const { page } = await openApp(browser, host, {
    timeout: 60000,
    setup: (context) =>
      context.addInitScript((workflowsFolder) => {
        window.__TARNIX_TEST_BUILD_SETTINGS__ = { updateServer: "http://127.0.0.1:9", workflowsFolder };
      }, folder),
  });
  await page.waitForFunction(() => window.__tarnixBench.agent.toolRegistry.get("run_workflow") !== undefined, null, { timeout: 60000 });
  await seedModelService(page, server.url);

  console.log(
    `[bench] workflow: ${NODES} independent nodes against 1, each node's model answering after ${DELAY} ms; ${PAIRS} pairs; host pid ${host.pid}`,
  );

  async function one(name) {
    const before = server.requests.length;
    const got = await page.evaluate(async (name) => {
      const tool = window.__tarnixBench.agent.toolRegistry.get("run_workflow");
      const started = performance.now();
      const report = await tool.execute({ name }, {});
      return { wallMs: performance.now() - started, report };
    }, name);
    const expected = name === "wide" ? NODES : 1;
    const completed = (got.report.match(/^✓ /gm) ?? []).length;
    if (completed !== expected || server.requests.length - before !== expected) {
      fail(`workflow ${name}: ${completed} of ${expected} nodes completed, ${server.requests.length - before} requests:\n${got.report}`);
    }
    return got.wallMs;
  }

  // A first pair warms the page (the workflow and sub-agent modules load with the first run).
  await one("wide");
  await one("single");
  const pairs = [];
  for (let k = 1; k <= PAIRS; k++) {
    const order = k % 2 ? ["wide", "single"] : ["single", "wide"];
    const got = {};
    for (const name of order) got[name] = await one(name);
    pairs.push({ wideMs: got.wide, singleMs: got.single, ratio: got.wide / got.single });
    console.log(`[bench] pair ${k}: ${NODES} nodes ${got.wide.toFixed(0)} ms, 1 node ${got.single.toFixed(0)} ms: ${(got.wide / got.single).toFixed(2)}×`);
  }
  const ratio = median(pairs.map((p) => p.ratio));
  console.log(
    `[bench] workflow wall time, ${NODES} nodes / 1 node: median ${ratio.toFixed(2)}× (range ${Math.min(...pairs.map((p) => p.ratio)).toFixed(2)}–${Math.max(...pairs.map((p) => p.ratio)).toFixed(2)}×);` +
      ` ${NODES} nodes median ${median(pairs.map((p) => p.wideMs)).toFixed(0)} ms, 1 node median ${median(pairs.map((p) => p.singleMs)).toFixed(0)} ms`,
  );
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify({ nodes: NODES, delayMs: DELAY, pairs, medianRatio: ratio })}`);
} finally {
  await browser?.close();
  await host?.stop();
  await server.close();
  rmSync(folder, { recursive: true, force: true });
}
