#!/usr/bin/env node
// Whole-process figures of the real host: bridge round trip from the page,
// start-up to the frame's first paint and to a ready interface, and idle
// memory, in serve mode (Debian's
// Chromium) and in desktop mode (GTK + WebKit under Xvfb). Prints figures;
// it never judges them. Exits non-zero only when a measurement could not run.
//
//   node bench/run.mjs [--calls N] [--startups N] [--bridge-pairs N] [--idle-ms N] [--mode serve|desktop|both]
//
// Desktop figures stand beside a reference measured in the same run, in
// interleaved pairs: build/bare_window ($TARNIX_BARE_WINDOW), a bare GTK window
// with one web view, a minimal page from a custom scheme and a message handler
// with reply, which logs the same readiness marks and answers the same greet.

import { readFileSync, readdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import {
  REPO_ROOT,
  TARNIX_TEST_BIN,
  launchChromium,
  sleep,
  startDesktop,
  startServe,
} from "../tests/e2e/host.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    calls: { type: "string", default: "10000" },
    startups: { type: "string", default: "5" },
    mode: { type: "string", default: "both" },
    "idle-ms": { type: "string", default: "5000" },
    "bridge-pairs": { type: "string", default: "3" },
  },
});
const CALLS = positive(opts.calls, "--calls");
const STARTUPS = positive(opts.startups, "--startups");
const IDLE_MS = positive(opts["idle-ms"], "--idle-ms");
const BRIDGE_PAIRS = positive(opts["bridge-pairs"], "--bridge-pairs");
// The reference of the desktop figures: a bare GTK + WebKit window (bench/bare_window).
const BARE_BIN = process.env.TARNIX_BARE_WINDOW
  ? path.resolve(process.env.TARNIX_BARE_WINDOW)
  : path.join(REPO_ROOT, "build", "bare_window");
if (!["serve", "desktop", "both"].includes(opts.mode)) fail(`--mode must be serve, desktop or both, not ${opts.mode}`);

const READY_WITHIN_MS = 30000;
const LOOP_WITHIN_MS = Math.max(60000, CALLS * 20) + IDLE_MS;

// ------------------------------------------------------------------ helpers

const ms = (v) => `${v.toFixed(3)} ms`;
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

/** VmRSS of a process in KiB, or null when it is gone. */
function rssKiB(pid) {
  try {
    const m = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return null;
  }
}

/** Every live descendant of `root`: [{ pid, name }]. */
function descendants(root) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const close = stat.lastIndexOf(")");
    const ppid = Number(stat.slice(close + 2).split(" ")[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push({ pid: Number(entry), name: programName(entry, stat.slice(stat.indexOf("(") + 1, close)) });
  }
  const out = [];
  const walk = (pid) => {
    for (const c of children.get(pid) ?? []) {
      out.push(c);
      walk(c.pid);
    }
  };
  walk(root);
  return out;
}

/** The program of a process: argv[0] without its folder (comm is cut at 15 characters). */
function programName(pid, comm) {
  try {
    const argv0 = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
    return argv0 ? argv0.slice(argv0.lastIndexOf("/") + 1) : comm;
  } catch {
    return comm;
  }
}

function memoryOf(pid, { withChildren }) {
  const host = rssKiB(pid);
  const kids = withChildren
    ? descendants(pid)
        .map((c) => ({ ...c, rss: rssKiB(c.pid) }))
        .filter((c) => c.rss !== null)
    : [];
  return { host, children: kids, total: host + kids.reduce((a, c) => a + c.rss, 0) };
}

function printMemory(label, mem) {
  console.log(`  ${label} idle resident memory, ${IDLE_MS} ms after ready:`);
  console.log(`    ${"host".padEnd(24)} ${mib(mem.host)}`);
  for (const c of mem.children) console.log(`    ${c.name.padEnd(24)} ${mib(c.rss)}`);
  if (mem.children.length) console.log(`    ${"total".padEnd(24)} ${mib(mem.total)}`);
}

function printLoop(label, r) {
  if (r.error) throw new Error(`${label}: the page's greet loop failed: ${r.error}`);
  console.log(
    `  ${label} greet round trip over ${r.n} sequential calls: p50 ${ms(r.p50)}, p99 ${ms(r.p99)}, ` +
      `mean ${ms(r.mean)} (page clock step ${ms(r.clockMs)})`,
  );
}

const results = {};

// --------------------------------------------------------------- serve mode

async function serveMode() {
  console.log("serve mode (tarnix --serve, Chromium headless)");
  const browser = await launchChromium();
  try {
    const startups = [];
    let last;
    for (let i = 0; i < STARTUPS; i++) {
      const context = await browser.newContext();
      const page = await context.newPage();
      const t0 = performance.now();
      const wall0 = Date.now();
      const host = await startServe({ timeoutMs: READY_WITHIN_MS });
      const tLine = performance.now();
      try {
        await page.goto(host.url, { waitUntil: "commit", timeout: READY_WITHIN_MS });
        await page.waitForSelector("html[data-ready=true]", { timeout: READY_WITHIN_MS });
        const tReady = performance.now();
        // Chromium's own first contentful paint, on the wall clock.
        const paintAt = await page.evaluate(() => {
          const paint = performance.getEntriesByName("first-contentful-paint")[0];
          return paint ? performance.timeOrigin + paint.startTime : null;
        });
        if (paintAt === null) throw new Error("Chromium reported no first contentful paint");
        startups.push({ line: tLine - t0, paint: paintAt - wall0, ready: tReady - t0 });
        if (i === STARTUPS - 1) {
          await sleep(IDLE_MS);
          last = memoryOf(host.pid, { withChildren: false });
          last.bridge = await serveLoop(context, host);
        }
      } finally {
        await context.close();
        await host.stop();
      }
    }
    const line = median(startups.map((s) => s.line));
    const paint = median(startups.map((s) => s.paint));
    const ready = median(startups.map((s) => s.ready));
    console.log(
      `  start-up, median of ${STARTUPS}: spawn → TARNIX_SERVE line ${ms(line)}; ` +
        `spawn → frame's first paint in Chromium ${ms(paint)}; spawn → interface ready ${ms(ready)}`,
    );
    printMemory("serve", last);
    printLoop("serve", last.bridge);
    results.serve = { startup: { line, paint, ready, runs: startups }, memoryKiB: last, bridge: last.bridge };
  } finally {
    await browser.close();
  }
}

async function serveLoop(context, host) {
  const page = await context.newPage();
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", timeout: READY_WITHIN_MS });
  await page.waitForSelector("html[data-ready=true]", { timeout: READY_WITHIN_MS });
  return page.evaluate(async (n) => {
    const bench = window.__tarnixBench;
    if (!bench) return { n, error: "window.__tarnixBench is missing (is bench=1 in the address?)" };
    const times = new Float64Array(n);
    const begin = performance.now();
    try {
      for (let i = 0; i < n; i++) {
        const start = performance.now();
        await bench.invoke("greet", { name: "x" });
        times[i] = performance.now() - start;
      }
    } catch (reason) {
      return { n, error: String(reason) };
    }
    const mean = (performance.now() - begin) / n;
    times.sort();
    const at = (q) => times[Math.min(n - 1, Math.max(0, Math.ceil(q * n) - 1))];
    let clockMs = Infinity;
    let last = performance.now();
    for (let ticks = 0; ticks < 5; ) {
      const now = performance.now();
      if (now !== last) {
        clockMs = Math.min(clockMs, now - last);
        last = now;
        ticks++;
      }
    }
    return { n, p50: at(0.5), p99: at(0.99), mean, clockMs };
  }, CALLS);
}

// ------------------------------------------------------------- desktop mode

// TARNIX_BENCH_READY {"paintMs","readyMs","timeOrigin"}: the page's clock at the
// frame's first paint and at ready, and the wall-clock time of its origin.
const READY_LINE = /CONSOLE LOG TARNIX_BENCH_READY\b(.*)$/;
const BENCH_LINE = /CONSOLE LOG TARNIX_BENCH (\{.*\})\s*$/;
const NO_QUERY_HINT =
  "\n(the page logs TARNIX_BENCH_READY only in the test build and with bench=1 in its address: does this host pass TARNIX_URL_QUERY on?)";

async function desktopRun(bin, query, onReady) {
  // The page's bench loop and readiness line are in the test build only.
  const desk = await startDesktop({
    bin,
    timeoutMs: READY_WITHIN_MS,
    env: { TARNIX_CONSOLE: "1", TARNIX_URL_QUERY: query },
  });
  // The wrapper prints its line right before it execs the host.
  const t0 = performance.now();
  const wall0 = Date.now();
  try {
    const line = await desk.proc
      .waitForLine(READY_LINE, READY_WITHIN_MS, "TARNIX_BENCH_READY console line", { stream: "any" })
      .catch((e) => {
        e.message += NO_QUERY_HINT;
        throw e;
      });
    const ready = performance.now() - t0;
    const marks = JSON.parse(READY_LINE.exec(line)[1].trim() || "{}");
    const paint = typeof marks.timeOrigin === "number" ? marks.timeOrigin + marks.paintMs - wall0 : null;
    // The page's time origin: what the host did before the page started loading.
    const page = typeof marks.timeOrigin === "number" ? marks.timeOrigin - wall0 : null;
    // The bare window makes no calls; an older test build does not say.
    const calls = Array.isArray(marks.calls) ? marks.calls : null;
    return await onReady(desk, { ready, paint, page, calls });
  } finally {
    await desk.stop();
  }
}

/** Proportional set size in KiB of one process (smaps_rollup), or null when it is gone. */
function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return null;
  }
}

/** Anonymous memory in KiB of one process (smaps_rollup Pss_Anon), or null. */
function anonKiB(pid) {
  try {
    const m = /^Pss_Anon:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return null;
  }
}

/** PSS of a process and every descendant: { total, webAnon, parts: [{ name, pss }] }. */
function treePss(pid) {
  const parts = [{ pid, name: "host", pss: pssKiB(pid) ?? 0 }];
  for (const c of descendants(pid)) {
    const pss = pssKiB(c.pid);
    if (pss !== null) parts.push({ ...c, pss });
  }
  const web = parts.find((p) => p.name === "WebKitWebProcess");
  return {
    total: parts.reduce((a, p) => a + p.pss, 0),
    webAnon: web ? anonKiB(web.pid) ?? 0 : 0,
    parts: parts.map(({ name, pss }) => ({ name, pss })),
  };
}

/** "name ×count" for each command, most called first. */
function tally(names) {
  const counts = new Map();
  for (const n of names) counts.set(n, (counts.get(n) ?? 0) + 1);
  return [...counts].sort((a, b) => b[1] - a[1]).map(([n, c]) => (c > 1 ? `${n} ×${c}` : n)).join(", ");
}

const ratio = (ours, ref) => `${(ours / ref).toFixed(2)}×`;

/** Prints one measure of interleaved pairs: medians of both and the median of the pair ratios. */
function printPairs(what, pairs, show) {
  const ref = median(pairs.map((p) => p.ref));
  const ours = median(pairs.map((p) => p.ours));
  const r = median(pairs.map((p) => p.ours / p.ref));
  console.log(`  ${what.padEnd(34)} reference ${show(ref).padStart(12)}   tarnix ${show(ours).padStart(12)}   ratio ${ratio(r, 1)}`);
  return { ref, ours, ratio: r, pairs };
}

async function startupAndMemory(bin) {
  let times;
  let mem;
  await desktopRun(bin, "bench=1", async (desk, t) => {
    if (t.paint === null) throw new Error(`${bin}: the TARNIX_BENCH_READY line carries no paint time`);
    times = t;
    await sleep(IDLE_MS);
    mem = treePss(desk.pid);
  });
  return { ...times, mem };
}

async function roundTrips(bin) {
  // The loop starts once start-up has settled (the same idle time as the memory figure).
  const r = await desktopRun(bin, `bench=1&benchRun=${CALLS}&benchDelay=${IDLE_MS}`, async (desk) => {
    const line = await desk.proc.waitForLine(BENCH_LINE, LOOP_WITHIN_MS, "TARNIX_BENCH console line", {
      stream: "any",
    });
    return JSON.parse(BENCH_LINE.exec(line)[1]);
  });
  if (r.error) throw new Error(`${bin}: the page's greet loop failed: ${r.error}`);
  return r;
}

// Every measure is taken in pairs, the bare window first, then Tarnix, and
// judged by the median of the pairs.
async function desktopMode() {
  console.log(`desktop mode (GTK + WebKitGTK under xvfb-run), reference ${BARE_BIN}`);
  const startups = [];
  for (let i = 0; i < STARTUPS; i++) {
    const ref = await startupAndMemory(BARE_BIN);
    const ours = await startupAndMemory(TARNIX_TEST_BIN);
    startups.push({ ref, ours });
  }
  const pick = (f) => startups.map((p) => ({ ref: f(p.ref), ours: f(p.ours) }));
  console.log(`  ${STARTUPS} pairs; memory ${IDLE_MS} ms after ready, PSS of the process and its descendants`);
  const page = printPairs("start → page load begins", pick((s) => s.page), ms);
  const paint = printPairs("start → first paint", pick((s) => s.paint), ms);
  const ready = printPairs("start → interface ready", pick((s) => s.ready), ms);
  const pss = printPairs("idle PSS, process tree", pick((s) => s.mem.total), mib);
  const webAnon = printPairs("idle web process anonymous PSS", pick((s) => s.mem.webAnon), mib);
  const last = startups[startups.length - 1];
  for (const [label, m] of [["reference", last.ref.mem], ["tarnix", last.ours.mem]])
    console.log(`    ${label}: ` + m.parts.map((p) => `${p.name} ${mib(p.pss)}`).join(", "));
  const calls = startups.map((p) => p.ours.calls);
  const callsBeforeReady = calls.every(Array.isArray) ? calls.map((c) => c.length) : null;
  if (callsBeforeReady) {
    console.log(`  bridge calls before ready: ${callsBeforeReady.join(", ")} (runs)`);
    console.log(`    last run: ${tally(calls[calls.length - 1])}`);
  }

  const loops = [];
  for (let i = 0; i < BRIDGE_PAIRS; i++) loops.push({ ref: await roundTrips(BARE_BIN), ours: await roundTrips(TARNIX_TEST_BIN) });
  const clock = Math.max(...loops.flatMap((p) => [p.ref.clockMs, p.ours.clockMs]));
  console.log(`  greet round trip, ${BRIDGE_PAIRS} pairs of ${CALLS} sequential calls (page clock step ${ms(clock)})`);
  const pickLoop = (f) => loops.map((p) => ({ ref: f(p.ref), ours: f(p.ours) }));
  const p50 = printPairs("round trip p50", pickLoop((r) => r.p50), ms);
  // Blocks of calls time finer than a page clock that counts whole milliseconds.
  const p50block = loops.every((p) => p.ref.p50block && p.ours.p50block)
    ? printPairs("round trip p50 of 16-call blocks", pickLoop((r) => r.p50block), ms)
    : null;
  const mean = printPairs("round trip mean", pickLoop((r) => r.mean), ms);
  results.desktop = { page, paint, ready, pss, webAnon, callsBeforeReady, p50, p50block, mean };
}

// --------------------------------------------------------------------- main

console.log(`tarnix bench: ${TARNIX_TEST_BIN}`);
console.log(`machine: ${os.cpus().length} × ${os.cpus()[0]?.model ?? "cpu"}, node ${process.version}`);
try {
  if (opts.mode !== "desktop") await serveMode();
  if (opts.mode !== "serve") await desktopMode();
} catch (error) {
  console.error(`[bench] ${error.message}`);
  process.exit(1);
}
console.log("TARNIX_BENCH_RESULTS " + JSON.stringify(results));
