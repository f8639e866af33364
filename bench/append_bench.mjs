#!/usr/bin/env node
// One message appended to a conversation's log of 10 / 100 / 1,000 / 10,000
// messages, each on disk before the next, in the served page against the
// real host: the log write through the page (conversationStorage's
// appendMessage, its lines sent out at once instead of after the 100 ms
// batch timer, until the append has resolved) beside a native reference: the
// same line appended by Node to a file of the same size in the same folder
// with fs.openSync(path, "a") + writeSync + fdatasyncSync + closeSync.
// Interleaved pairs (reference, ours, reference, ours ...), medians and their
// ratio per size. Beside them, in the same rounds, the floor of any host call
// from the page: one round trip of the no-op command "greet" over the same
// bridge, so what the log write costs above the bridge itself shows too. Real host in serve mode, Debian's Chromium, HOME in a fresh
// temporary folder. Prints figures; it never judges them. Exits non-zero only
// when a measurement could not run.
//
//   node bench/append_bench.mjs [--sizes 10,100,1000,10000] [--pairs N] [--warmup N]
//
// TARNIX_TEST_BIN picks the host (default build/tarnix-test of this checkout).

import { closeSync, fdatasyncSync, openSync, writeSync } from "node:fs";
import { copyFile, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { appDataDir, launchChromium, makeHome, startServe } from "../tests/e2e/host.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    sizes: { type: "string", default: "10,100,1000,10000" },
    pairs: { type: "string", default: "21" },
    warmup: { type: "string", default: "3" },
  },
});
const SIZES = opts.sizes.split(",").map((s) => positive(s.trim(), "--sizes"));
const PAIRS = positive(opts.pairs, "--pairs");
const WARMUP = Number(opts.warmup);
if (!Number.isInteger(WARMUP) || WARMUP < 0) fail(`--warmup must be a whole number, not ${JSON.stringify(opts.warmup)}`);
const WITHIN_MS = 600000;
const T0 = 1_760_000_000_000;

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

/** A message as a long session leaves them: questions, answers, some with a tool call. */
function message(i, prefix = "m") {
  if (i % 2 === 0) {
    return { id: `${prefix}${i}`, role: "user", content: `问题 ${i}: please look at src/module_${i}.ts and explain it.`, timestamp: T0 + i };
  }
  const m = {
    id: `${prefix}${i}`,
    role: "assistant",
    content: `回答 ${i}. `.repeat(20) + "The module exports two functions and keeps one cache.",
    timestamp: T0 + i,
    loopId: `loop${i >> 4}`,
    usage: { inputTokens: 1200 + i, outputTokens: 300 },
  };
  if (i % 4 === 1) {
    m.toolCalls = [
      { id: `toolu_${i}`, name: "read_file", input: { path: `src/module_${i}.ts` }, isExecuting: false, startTime: T0 + i, result: "export const x = 1;\n".repeat(20) },
    ];
  }
  return m;
}

const conversationId = (size) => `appendbench${size}`;

/** The log of `size` messages and, beside it, the reference file with the same bytes. */
async function writeLogs(home, size) {
  const folder = path.join(appDataDir(home), "conversations", conversationId(size));
  await mkdir(folder, { recursive: true });
  const log = path.join(folder, "messages.jsonl");
  const reference = path.join(folder, "reference.jsonl");
  await writeFile(log, Array.from({ length: size }, (_, i) => `${JSON.stringify(message(i))}\n`).join(""));
  await copyFile(log, reference);
  return { log, reference };
}

/** The native reference: the line appended with O_APPEND and made durable with fdatasync. */
function referenceAppend(file, line) {
  const t = performance.now();
  const fd = openSync(file, "a");
  try {
    writeSync(fd, line);
    fdatasyncSync(fd);
  } finally {
    closeSync(fd);
  }
  return performance.now() - t;
}

/** Ours: one message through the page's log write, timed in the page until it is on disk. */
function pageAppend(page, id, m) {
  return page.evaluate(
    async ({ id, m }) => {
      const { appendMessage, flushPendingMessages } = window.__tarnixBench.chat;
      const t = performance.now();
      const written = appendMessage(id, m);
      await flushPendingMessages();
      await written;
      return performance.now() - t;
    },
    { id, m },
  );
}

/** The bridge's floor: one round trip of a command that does nothing, timed in the page. */
function bridgeRoundTrip(page) {
  return page.evaluate(async () => {
    const t = performance.now();
    await window.__tarnixBench.invoke("greet", { name: "bench" });
    return performance.now() - t;
  });
}

async function openPage(browser, host) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(WITHIN_MS);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", timeout: 60000 });
  await page.waitForFunction(() => window.__tarnixBench?.chat !== undefined, null, { timeout: 60000 });
  const hooks = await page.evaluate(async () => {
    const chat = window.__tarnixBench.chat;
    await chat.initConversationStorage();
    return typeof chat.appendMessage === "function" && typeof chat.flushPendingMessages === "function";
  });
  if (!hooks) fail("this host's test build has no chat.appendMessage / chat.flushPendingMessages hooks");
  return { page, close: () => context.close() };
}

async function lineIds(file) {
  const text = await readFile(file, "utf8");
  return text
    .split("\n")
    .filter((l) => l !== "")
    .map((l) => JSON.parse(l).id);
}

// ------------------------------------------------------------------- main

const home = await makeHome("tarnix-append-bench-");
let host;
let browser;
const results = { sizes: [], pairs: PAIRS, reference: "node fs.openSync(path, 'a') + writeSync + fdatasyncSync + closeSync" };
try {
  const files = new Map();
  for (const size of SIZES) files.set(size, await writeLogs(home, size));
  host = await startServe({ env: { HOME: home } });
  browser = await launchChromium();
  const { page, close } = await openPage(browser, host);
  try {
    console.log(`[bench] one message appended, each on disk before the next; ${PAIRS} interleaved pairs per size (${WARMUP} warm-up pairs left out)`);
    console.log(`[bench] reference: ${results.reference}, same line, a file of the same size in the same folder`);
    for (const size of SIZES) {
      const id = conversationId(size);
      const { log, reference } = files.get(size);
      // The conversation is open, as when the user writes in it.
      const read = await page.evaluate((id) => window.__tarnixBench.chat.loadMessages(id).then((m) => m.length), id);
      if (read !== size) fail(`the log of ${size} messages read back ${read}`);
      const ref = [];
      const ours = [];
      const floor = [];
      for (let k = 0; k < WARMUP + PAIRS; k++) {
        const m = message(size + k, "added");
        const line = `${JSON.stringify(m)}\n`;
        const r = referenceAppend(reference, line);
        const o = await pageAppend(page, id, m);
        const f = await bridgeRoundTrip(page);
        if (k >= WARMUP) {
          ref.push(r);
          ours.push(o);
          floor.push(f);
        }
      }
      const ids = await lineIds(log);
      const expected = [...Array.from({ length: size }, (_, i) => `m${i}`), ...Array.from({ length: WARMUP + PAIRS }, (_, k) => `added${size + k}`)];
      if (JSON.stringify(ids) !== JSON.stringify(expected)) fail(`the log of ${size} does not hold its messages in order after the appends`);
      const row = {
        messages: size,
        referenceMs: +median(ref).toFixed(2),
        oursMs: +median(ours).toFixed(2),
        ratio: +(median(ours) / median(ref)).toFixed(2),
        bridgeFloorMs: +median(floor).toFixed(2),
        aboveFloorMs: +(median(ours) - median(floor)).toFixed(2),
      };
      results.sizes.push(row);
      console.log(
        `[bench] ${String(size).padStart(6)} messages: reference ${row.referenceMs.toFixed(2)} ms, log write ${row.oursMs.toFixed(2)} ms, ratio ${row.ratio.toFixed(2)}x` +
          `  (bridge round trip of a no-op command ${row.bridgeFloorMs.toFixed(2)} ms; log write above it ${row.aboveFloorMs.toFixed(2)} ms)`,
      );
    }
  } finally {
    await close();
  }
  results.loadAverage = os.loadavg().map((l) => +l.toFixed(2));
  console.log(`[bench] machine load average ${results.loadAverage.join(" ")} on ${os.cpus().length} cores`);
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify(results)}`);
} finally {
  await browser?.close();
  await host?.stop();
  await rm(home, { recursive: true, force: true });
}
