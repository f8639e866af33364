#!/usr/bin/env node
// What MCP children that flood their output cost the rest of the host, each
// figure beside its reference in the same run. Real host in serve mode
// (build/tarnix-test, or TARNIX_TEST_BIN), Chromium headless on `?bench=1`,
// HOME in a fresh temporary folder:
//   - `greet` from the page while one child started through `mcp_spawn`
//     runs `yes >&2`, against `greet` with no child, in interleaved rounds
//     (--rounds pairs of --calls calls each): p50 of each and their ratio;
//   - the host's resident memory (VmRSS) before, during (the peak, VmHWM,
//     while --children children write endless lines on standard output and
//     standard error for --flood-ms) and after they were killed.
// The children's events go to no page (nothing listens to them), so what is
// measured is the host's own share: the readers, the queues and the main
// loop that delivers them; with --listen the page subscribes to the greet
// rounds' flood, whose lines then travel the event stream to it. Prints
// figures; it never judges them. Exits non-zero only when a measurement
// could not run.
//
//   node bench/mcp_flood_bench.mjs [--calls 200] [--rounds 5] [--settle-ms 500]
//                                  [--children 20] [--flood-ms 5000] [--listen]

import { readFileSync, writeFileSync } from "node:fs";
import { parseArgs } from "node:util";

import { launchChromium, makeHome, sleep, startServe } from "../tests/e2e/host.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    calls: { type: "string", default: "200" },
    rounds: { type: "string", default: "5" },
    "settle-ms": { type: "string", default: "500" },
    children: { type: "string", default: "20" },
    "flood-ms": { type: "string", default: "5000" },
    listen: { type: "boolean", default: false },
  },
});
const LISTEN = opts.listen;
const CALLS = positive(opts.calls, "--calls");
const ROUNDS = positive(opts.rounds, "--rounds");
const SETTLE_MS = positive(opts["settle-ms"], "--settle-ms");
const CHILDREN = positive(opts.children, "--children");
const FLOOD_MS = positive(opts["flood-ms"], "--flood-ms");

/** A field of /proc/{pid}/status in MiB. */
function statusMiB(pid, field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  if (!match) fail(`no ${field} in /proc/${pid}/status`);
  return Number(match[1]) / 1024;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

/** `CALLS` greet calls one after another: each call's time in ms. */
function greetTimes(page) {
  return page.evaluate(async (calls) => {
    const { invoke } = window.__tarnixBench;
    const times = [];
    for (let i = 0; i < calls; i++) {
      const start = performance.now();
      await invoke("greet", { name: "bench" });
      times.push(performance.now() - start);
    }
    return times;
  }, CALLS);
}

const spawn = (page, id, script) =>
  page.evaluate(
    ({ id, script }) => window.__tarnixBench.invoke("mcp_spawn", { id, command: "/bin/sh", args: ["-c", script], env: {} }),
    { id, script },
  );
const kill = (page, id) => page.evaluate((id) => window.__tarnixBench.invoke("mcp_kill", { id }), id);

/** Interleaved rounds: greet with no child, then greet while one child floods standard error. */
async function greetFigures(page) {
  const quiet = [];
  const flooded = [];
  await greetTimes(page); // warm-up
  for (let r = 0; r < ROUNDS; r++) {
    quiet.push(...(await greetTimes(page)));
    if (LISTEN) await page.evaluate((event) => window.__tarnixBench.invoke("plugin:event|listen", { event }), `mcp-err-flood-${r}`);
    await spawn(page, `flood-${r}`, "exec yes >&2");
    await sleep(SETTLE_MS); // its queue fills first
    flooded.push(...(await greetTimes(page)));
    await kill(page, `flood-${r}`);
    await sleep(SETTLE_MS);
  }
  return {
    greetP50QuietMs: median(quiet),
    greetP50FloodMs: median(flooded),
    greetRatio: median(flooded) / median(quiet),
  };
}

/** The host's resident memory before, during and after CHILDREN children writing endless lines. */
async function memoryFigures(page, pid) {
  const before = statusMiB(pid, "VmRSS");
  writeFileSync(`/proc/${pid}/clear_refs`, "5"); // the peak counts from here
  const ids = Array.from({ length: CHILDREN }, (_, i) => `lines-${i}`);
  for (const id of ids) await spawn(page, id, `yes '{"jsonrpc":"2.0","method":"notifications/message","params":{"n":1}}' & exec yes 'a warning' >&2`);
  // A greet in the middle of it, for scale; the resident memory every 250 ms.
  const greetDuringMs = median(await greetTimes(page));
  const samples = [];
  for (const end = Date.now() + FLOOD_MS; Date.now() < end; ) {
    samples.push(statusMiB(pid, "VmRSS"));
    await sleep(250);
  }
  const during = statusMiB(pid, "VmHWM");
  for (const id of ids) await kill(page, id);
  await sleep(2000);
  const after = statusMiB(pid, "VmRSS");
  return {
    children: CHILDREN,
    floodMs: FLOOD_MS,
    rssBeforeMiB: before,
    rssPeakDuringMiB: during,
    rssLastDuringMiB: samples.at(-1),
    rssAfterMiB: after,
    greetP50DuringLinesMs: greetDuringMs,
  };
}

const home = await makeHome("tarnix-mcp-flood-bench-");
let host;
let browser;
try {
  host = await startServe({ env: { HOME: home } });
  browser = await launchChromium();
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(600000);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", timeout: 60000 });
  await page.waitForFunction(() => window.__tarnixBench?.invoke !== undefined, null, { timeout: 60000 });

  const ms = (x) => `${x.toFixed(3)} ms`;
  const mib = (x) => `${x.toFixed(1)} MiB`;
  const greet = await greetFigures(page);
  console.log(`greet from the page, ${ROUNDS} interleaved rounds of ${CALLS} calls${LISTEN ? ", the page listening to the flood" : ""}`);
  console.log(`  no child:                      p50 ${ms(greet.greetP50QuietMs)}`);
  console.log(`  one child running yes >&2:     p50 ${ms(greet.greetP50FloodMs)}`);
  console.log(`  ratio:                         ${greet.greetRatio.toFixed(2)}×`);
  const memory = await memoryFigures(page, host.pid);
  console.log(`host resident memory, ${CHILDREN} children writing endless lines on both streams for ${FLOOD_MS} ms`);
  console.log(`  before ${mib(memory.rssBeforeMiB)}, peak during ${mib(memory.rssPeakDuringMiB)} (at its end ${mib(memory.rssLastDuringMiB)}), 2 s after the kill ${mib(memory.rssAfterMiB)}`);
  console.log(`  greet p50 meanwhile: ${ms(memory.greetP50DuringLinesMs)}`);
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify({ calls: CALLS, rounds: ROUNDS, listen: LISTEN, ...greet, ...memory })}`);
} finally {
  await browser?.close();
  await host?.stop();
}
