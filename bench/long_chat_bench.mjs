#!/usr/bin/env node
// Long conversations in the chat view, in the served page against the real
// host (serve mode, Debian's Chromium headless, HOME in a fresh temporary
// folder holding conversations of 10, 100, 1,000 and 10,000 messages written
// before the host starts):
//   - open: from switching to the 10,000-message conversation (its log read,
//     parsed and put into the store) until the animation frame in which its
//     last answer is in the list's viewport (fresh page each time); beside it
//     the log's read and parse alone (`loadMessages`, just before) and the
//     opening without it;
//   - append, at each size, with the conversation shown: one message added
//     through the store (`addMessage`, a new run as a sent question makes it);
//     "call" is the store call itself, "render" until a task after it (the
//     view's update included), "frame" until the frame after it has been
//     painted (rAF, then a task) — the store and the view without the log
//     write — and "on disk" until the line is written as well (the 100 ms batch
//     timer cut short), the whole store append with the chat shown;
//   - elements: the page's element count with the conversation shown;
//   - scroll to the top of the 10,000-message conversation: from setting the
//     list's scroll position to 0 until the frame in which its first question
//     is in view.
// Reference: the line appended to a file by this process with O_APPEND and
// fdatasync (what a native append costs), measured in pairs with the whole
// store append, and given as the median of the pairs' ratios.
// With --before BIN a second host (the build to compare with) runs beside
// this one, over its own copy of the files; every measure is taken on both in
// turn (before, ours, before, ours …) and the ratio is the median of the pairs.
//
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/long_chat_bench.mjs [--appends N] [--opens N] [--before BIN]

import { closeSync, fdatasyncSync, openSync, writeSync } from "node:fs";
import { rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { parseArgs } from "node:util";

import { appDataDir, launchChromium, makeHome, startServe, TARNIX_TEST_BIN } from "../tests/e2e/host.mjs";
import { firstQuestion, lastAnswer, writeLongChats } from "../tests/support/long_chat.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    appends: { type: "string", default: "7" },
    opens: { type: "string", default: "3" },
    before: { type: "string" },
  },
});
const APPENDS = positive(opts.appends, "--appends");
const OPENS = positive(opts.opens, "--opens");
const SIZES = [10, 100, 1000, 10000];
const BIG = SIZES.at(-1);
const idOf = (n) => `longchat${n}`;
const WITHIN_MS = 600000;
const VIEWPORT = { width: 1280, height: 860 };

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fixed = (v) => (Number.isFinite(v) ? +v.toFixed(v < 10 ? 2 : 1) : null);

// ----------------------------------------------------------------- a side

async function startSide(name, bin, browser) {
  const home = await makeHome(`tarnix-long-chat-${name}-`);
  await writeLongChats(appDataDir(home), Object.fromEntries(SIZES.map((n) => [idOf(n), n])));
  const host = await startServe({ env: { HOME: home }, bin });
  return { name, bin, home, host, browser, page: null, context: null };
}

async function openPage(side) {
  await side.context?.close();
  side.context = await side.browser.newContext({ locale: "en-US", viewport: VIEWPORT });
  const page = await side.context.newPage();
  page.setDefaultTimeout(WITHIN_MS);
  await page.goto(`${side.host.url}&bench=1`, { waitUntil: "load", timeout: 60000 });
  await page.waitForSelector("html[data-ready=true]", { timeout: 60000 });
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, { timeout: 60000 });
  await page.waitForFunction(() => window.__tarnixBench?.chat !== undefined, null, { timeout: 60000 });
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.setState({ guideShown: true }));
  await page.evaluate(installProbes);
  side.page = page;
  return page;
}

/** Helpers in the page: whether a text is in the list's viewport, and the wait for the frame that shows it. */
function installProbes() {
  const inView = (text) => {
    const list = document.querySelector("[data-message-list]");
    if (!list) return false;
    const view = list.getBoundingClientRect();
    const walker = document.createTreeWalker(list, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.includes(text)) continue;
      const box = node.parentElement.getBoundingClientRect();
      if (box.height > 0 && box.bottom > view.top && box.top < view.bottom) return true;
    }
    return false;
  };
  // Resolves with the time of the first frame whose content shows `text`.
  const frameShowing = (text) =>
    new Promise((resolve) => {
      const check = () => (inView(text) ? resolve(performance.now()) : requestAnimationFrame(check));
      requestAnimationFrame(check);
    });
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  window.__longChat = { inView, frameShowing, painted };
}

async function openConversation(page, id, last) {
  return page.evaluate(
    async ({ id, last }) => {
      const { useChatStore } = window.__tarnixBench.agent;
      // The log alone, read and parsed (not kept), then the whole opening.
      let t0 = performance.now();
      await window.__tarnixBench.chat.loadMessages(id);
      const readMs = performance.now() - t0;
      await window.__longChat.painted();
      t0 = performance.now();
      await useChatStore.getState().switchConversation(id);
      const loaded = performance.now();
      const shown = await window.__longChat.frameShowing(last);
      return { readMs, loadMs: loaded - t0, openMs: shown - t0 };
    },
    { id, last },
  );
}

function appendOnce(page, id, k) {
  return page.evaluate(
    async ({ id, k }) => {
      const { useChatStore, shutdownConversationStorage } = window.__tarnixBench.chat;
      const loopId = `bench-loop-${k}-${Date.now()}`;
      const message = { id: `bench-${k}-${Date.now()}`, role: "user", content: `Appended question ${k}: what changed since then?`, timestamp: Date.now(), loopId };
      await window.__longChat.painted();
      const t0 = performance.now();
      useChatStore.getState().addMessage(id, message);
      const callMs = performance.now() - t0;
      await new Promise((resolve) => setTimeout(resolve, 0));
      const renderMs = performance.now() - t0;
      await window.__longChat.painted();
      const frameMs = performance.now() - t0;
      await shutdownConversationStorage();
      const diskMs = performance.now() - t0;
      return { callMs, renderMs, frameMs, diskMs, elements: document.getElementsByTagName("*").length };
    },
    { id, k },
  );
}

function scrollToTop(page, first) {
  return page.evaluate(async (first) => {
    const list = document.querySelector("[data-message-list]");
    await window.__longChat.painted();
    const t0 = performance.now();
    list.scrollTop = 0;
    const shown = await window.__longChat.frameShowing(first);
    const ms = shown - t0;
    list.scrollTop = list.scrollHeight;
    await window.__longChat.painted();
    return ms;
  }, first);
}

/** The reference: one line appended to a file with O_APPEND and fdatasync. */
function nativeAppend(file, k) {
  const t0 = performance.now();
  const fd = openSync(file, "a");
  try {
    writeSync(fd, `${JSON.stringify({ id: `ref${k}`, role: "user", content: `Appended question ${k}: what changed since then?`, timestamp: Date.now() })}\n`);
    fdatasyncSync(fd);
  } finally {
    closeSync(fd);
  }
  return performance.now() - t0;
}

// ------------------------------------------------------------------- main

const browser = await launchChromium();
const sides = [];
try {
  if (opts.before) sides.push(await startSide("before", path.resolve(opts.before), browser));
  sides.push(await startSide("ours", TARNIX_TEST_BIN, browser));
  const ours = sides.at(-1);
  const before = sides.length > 1 ? sides[0] : null;
  const results = { before: before?.bin ?? null, ours: ours.bin, open: {}, append: {}, scroll: {} };
  const each = async (fn) => {
    const out = {};
    for (const side of sides) out[side.name] = await fn(side);
    return out;
  };

  // Opening the big one, in a fresh page each time.
  const opens = [];
  for (let r = 0; r < OPENS; r++) {
    opens.push(await each(async (side) => openConversation(await openPage(side), idOf(BIG), lastAnswer(idOf(BIG), BIG))));
  }
  for (const side of sides) {
    const of = (field) => fixed(median(opens.map((o) => o[side.name][field])));
    results.open[side.name] = { openMs: of("openMs"), switchMs: of("loadMs"), logReadMs: of("readMs"), withoutLogReadMs: fixed(median(opens.map((o) => o[side.name].openMs - o[side.name].readMs))) };
  }
  if (before) results.open.ratio = fixed(median(opens.map((o) => o.before.openMs / o.ours.openMs)));
  console.log(`[bench] open ${BIG} messages → frame with the last answer: ${JSON.stringify(results.open)}`);

  // Appends at each size, the conversation shown.
  for (const side of sides) await openPage(side);
  const refFile = path.join(ours.home, "native-append-reference.jsonl");
  for (const n of SIZES) {
    const id = idOf(n);
    await each((side) => openConversation(side.page, id, lastAnswer(id, n)));
    const pairs = [];
    for (let k = 0; k < APPENDS; k++) {
      const reference = nativeAppend(refFile, k);
      pairs.push({ reference, ...(await each((side) => appendOnce(side.page, id, k))) });
    }
    const row = { reference: { diskMs: fixed(median(pairs.map((p) => p.reference))) } };
    for (const side of sides) {
      const of = (field) => fixed(median(pairs.map((p) => p[side.name][field])));
      row[side.name] = { callMs: of("callMs"), renderMs: of("renderMs"), frameMs: of("frameMs"), diskMs: of("diskMs"), elements: pairs.at(-1)[side.name].elements };
      row[side.name].diskVsReference = fixed(median(pairs.map((p) => p[side.name].diskMs / p.reference)));
    }
    if (before) {
      row.ratioFrame = fixed(median(pairs.map((p) => p.before.frameMs / p.ours.frameMs)));
      row.ratioDisk = fixed(median(pairs.map((p) => p.before.diskMs / p.ours.diskMs)));
    }
    results.append[n] = row;
    console.log(`[bench] append at ${n} messages: ${JSON.stringify(row)}`);
  }

  // Scrolling the big one to its top (it is the one shown now).
  const scrolls = [];
  for (let r = 0; r < OPENS; r++) scrolls.push(await each((side) => scrollToTop(side.page, firstQuestion(idOf(BIG)))));
  for (const side of sides) results.scroll[side.name] = { toTopMs: fixed(median(scrolls.map((s) => s[side.name]))) };
  if (before) results.scroll.ratio = fixed(median(scrolls.map((s) => s.before / s.ours)));
  console.log(`[bench] scroll ${BIG} messages to the top → frame with the first question: ${JSON.stringify(results.scroll)}`);

  results.loadAverage = os.loadavg().map((l) => +l.toFixed(2));
  console.log(`[bench] machine load average ${results.loadAverage.join(" ")} on ${os.cpus().length} cores`);
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify(results)}`);
} catch (error) {
  fail(String(error?.stack ?? error));
} finally {
  for (const side of sides) {
    await side.context?.close();
    await side.host.stop();
    await rm(side.home, { recursive: true, force: true });
  }
  await browser.close();
}
