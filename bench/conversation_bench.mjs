#!/usr/bin/env node
// Conversation files at size, in the served page against the real host:
// loading a conversation of 10,000 messages into the store, and appending
// 1,000 messages to it at once; and, as a second figure, appending messages
// one after another, each on disk before the next (--single of them, since
// every such write rewrites the whole log). Real host in serve mode, Debian's Chromium, HOME in a
// fresh temporary folder. Prints figures; it never judges them. Exits non-zero
// only when a measurement could not run.
//
//   node bench/conversation_bench.mjs [--messages N] [--append N] [--single N] [--runs N]

import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { appDataDir, launchChromium, makeHome, startServe } from "../tests/e2e/host.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    messages: { type: "string", default: "10000" },
    append: { type: "string", default: "1000" },
    single: { type: "string", default: "50" },
    runs: { type: "string", default: "5" },
  },
});
const MESSAGES = positive(opts.messages, "--messages");
const APPEND = positive(opts.append, "--append");
const SINGLE = positive(opts.single, "--single");
const RUNS = positive(opts.runs, "--runs");
const WITHIN_MS = 600000;

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// -------------------------------------------------------------- the files

const ID = "benchconv000001";
const T0 = 1_760_000_000_000;

/** A conversation as a long session leaves it: questions, answers, tool calls with results. */
function message(i) {
  if (i % 2 === 0) {
    return { id: `m${i}`, role: "user", content: `问题 ${i}: please look at the file src/module_${i}.ts and explain what it does.`, timestamp: T0 + i };
  }
  const m = {
    id: `m${i}`,
    role: "assistant",
    content: `回答 ${i}. `.repeat(20) + "The module exports two functions and keeps one cache; nothing else touches it.",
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

async function writeConversation(home) {
  const folder = path.join(appDataDir(home), "conversations");
  await mkdir(path.join(folder, ID), { recursive: true });
  const lines = Array.from({ length: MESSAGES }, (_, i) => JSON.stringify(message(i)));
  const text = `${lines.join("\n")}\n`;
  await writeFile(path.join(folder, ID, "messages.jsonl"), text);
  const entry = { id: ID, title: "bench", createdAt: T0, updatedAt: T0 + MESSAGES, messageCount: MESSAGES, workspacePath: null };
  await writeFile(path.join(folder, "index.json"), JSON.stringify({ version: 1, entries: { [ID]: entry } }, null, 2));
  return Buffer.byteLength(text);
}

async function lineCount(home) {
  const text = await readFile(path.join(appDataDir(home), "conversations", ID, "messages.jsonl"), "utf8");
  return text.split("\n").filter((l) => l !== "").length;
}

// --------------------------------------------------------------- the page

async function openPage(browser, host) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(WITHIN_MS);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", timeout: 60000 });
  await page.waitForFunction(() => window.__tarnixBench?.chat !== undefined, null, { timeout: 60000 });
  await page.evaluate(async () => {
    await window.__tarnixBench.chat.initConversationStorage();
    await window.__tarnixBench.chat.whenIndexMerged();
  });
  return { page, close: () => context.close() };
}

/** One load in a fresh page: the log read and parsed, then the whole switch into the store. */
function loadOnce(page) {
  return page.evaluate(async (id) => {
    const { loadMessages, useChatStore } = window.__tarnixBench.chat;
    let t = performance.now();
    const read = (await loadMessages(id)).length;
    const readMs = performance.now() - t;
    t = performance.now();
    await useChatStore.getState().switchConversation(id);
    const switchMs = performance.now() - t;
    return { read, readMs, switchMs, loaded: useChatStore.getState().conversations[id]?.messages.length ?? 0 };
  }, ID);
}

/** `count` messages added at once; times the store calls and the time until they are on disk. */
function appendBurst(page, count, from) {
  return page.evaluate(
    async ({ id, count, from }) => {
      const { useChatStore, shutdownConversationStorage } = window.__tarnixBench.chat;
      const s = useChatStore.getState();
      const t0 = performance.now();
      for (let i = 0; i < count; i++) {
        s.addMessage(id, { id: `burst${from + i}`, role: i % 2 ? "assistant" : "user", content: `added ${i} `.repeat(30), timestamp: Date.now() });
      }
      const storeMs = performance.now() - t0;
      await shutdownConversationStorage();
      return { storeMs, diskMs: performance.now() - t0 };
    },
    { id: ID, count, from },
  );
}

/** `count` messages one after another, each on disk before the next is added. */
function appendOneByOne(page, count) {
  return page.evaluate(
    async ({ id, count }) => {
      const { useChatStore, shutdownConversationStorage } = window.__tarnixBench.chat;
      const each = [];
      for (let i = 0; i < count; i++) {
        const t = performance.now();
        useChatStore.getState().addMessage(id, { id: `single${i}`, role: "user", content: `one by one ${i}`, timestamp: Date.now() });
        await shutdownConversationStorage();
        each.push(performance.now() - t);
      }
      return each;
    },
    { id: ID, count },
  );
}

// ------------------------------------------------------------------- main

const home = await makeHome("tarnix-conv-bench-");
let host;
let browser;
const results = {};
try {
  const bytes = await writeConversation(home);
  host = await startServe({ env: { HOME: home } });
  browser = await launchChromium();
  console.log(`[bench] conversation of ${MESSAGES} messages, ${(bytes / 1e6).toFixed(2)} MB of messages.jsonl`);

  const loads = [];
  for (let r = 0; r < RUNS; r++) {
    const { page, close } = await openPage(browser, host);
    try {
      const load = await loadOnce(page);
      if (load.read !== MESSAGES || load.loaded !== MESSAGES) fail(`load ${r}: read ${load.read}, loaded ${load.loaded} of ${MESSAGES}`);
      loads.push(load);
    } finally {
      await close();
    }
  }
  results.load = {
    messages: MESSAGES,
    mb: +(bytes / 1e6).toFixed(2),
    readMsMedian: +median(loads.map((l) => l.readMs)).toFixed(1),
    switchMsMedian: +median(loads.map((l) => l.switchMs)).toFixed(1),
    runs: RUNS,
  };
  console.log(
    `[bench] load    read+parse ${results.load.readMsMedian} ms, switchConversation (read, parse, into the store) ${results.load.switchMsMedian} ms  (median of ${RUNS})`,
  );

  const { page, close } = await openPage(browser, host);
  try {
    await loadOnce(page);
    const burst = await appendBurst(page, APPEND, 0);
    const afterBurst = await lineCount(home);
    if (afterBurst !== MESSAGES + APPEND) fail(`after the burst the log has ${afterBurst} lines, not ${MESSAGES + APPEND}`);
    results.appendBurst = { messages: APPEND, storeMs: +burst.storeMs.toFixed(1), onDiskMs: +burst.diskMs.toFixed(1) };
    console.log(
      `[bench] append  ${APPEND} at once: store calls ${results.appendBurst.storeMs} ms, all on disk after ${results.appendBurst.onDiskMs} ms`,
    );

    const each = await appendOneByOne(page, SINGLE);
    const afterSingles = await lineCount(home);
    if (afterSingles !== MESSAGES + APPEND + SINGLE) fail(`after one-by-one appends the log has ${afterSingles} lines, not ${MESSAGES + APPEND + SINGLE}`);
    const total = each.reduce((a, b) => a + b, 0);
    const sorted = [...each].sort((a, b) => a - b);
    results.appendOneByOne = {
      messages: SINGLE,
      totalMs: +total.toFixed(0),
      p50Ms: +median(each).toFixed(1),
      p99Ms: +sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))].toFixed(1),
      firstMs: +each[0].toFixed(1),
      lastMs: +each[each.length - 1].toFixed(1),
    };
    console.log(
      `[bench] append  ${SINGLE} one by one (each on disk before the next, log ${MESSAGES + APPEND} → ${MESSAGES + APPEND + SINGLE} lines): ` +
        `total ${results.appendOneByOne.totalMs} ms, p50 ${results.appendOneByOne.p50Ms} ms, p99 ${results.appendOneByOne.p99Ms} ms`,
    );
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
