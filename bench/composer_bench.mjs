#!/usr/bin/env node
// The composer's Send in long conversations, in the served page against the
// real host (serve mode, Debian's Chromium headless, HOME in a fresh
// temporary folder holding conversations of 10, 100, 1,000 and 10,000
// messages written before the host starts; the model is the scripted server
// of tests/support):
//   - send: from the Enter key's press in the composer (a capturing listener
//     on the window takes the time before the composer sees the key) until
//     the next animation frame after the question's element appears in the
//     message list (a MutationObserver set before the press); the question is
//     new each time, the run is let finish before the next one, and the page
//     is fresh for the first send of each size (the first send into a
//     conversation just opened is the one that pays for whatever is worked
//     out once per conversation), later sends come into the same page;
//   - bridge calls: the host commands the page made between the press and
//     that frame (the first send of each size).
// Reference: with --before BIN a second host (the build to compare with)
// runs beside this one, over its own copy of the files; every send is made
// on both in turn (before, ours, before, ours …) and the ratio is the median
// of the pairs' ratios (before / ours).
//
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/composer_bench.mjs [--sends N] [--before BIN]

import { rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { appDataDir, launchChromium, makeHome, startServe, TARNIX_TEST_BIN } from "../tests/e2e/host.mjs";
import { divertMemoryExtraction, seedModelService, textReply } from "../tests/e2e/app.mjs";
import { lastAnswer, writeLongChats } from "../tests/support/long_chat.mjs";
import { startModelServer } from "../tests/support/model_server.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    sends: { type: "string", default: "5" },
    before: { type: "string" },
  },
});
const SENDS = positive(opts.sends, "--sends");
const SIZES = [10, 100, 1000, 10000];
const idOf = (n) => `composer${n}`;
const WITHIN_MS = 120000;
const VIEWPORT = { width: 1280, height: 860 };
const ANSWER = "Noted, the bench's answer.";

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fixed = (v) => (Number.isFinite(v) ? +v.toFixed(v < 10 ? 2 : 1) : null);

// ----------------------------------------------------------------- a side

async function startSide(name, bin, browser) {
  const home = await makeHome(`tarnix-composer-${name}-`);
  await writeLongChats(appDataDir(home), Object.fromEntries(SIZES.map((n) => [idOf(n), n])));
  const host = await startServe({ env: { HOME: home }, bin });
  return { name, bin, home, host, browser, page: null, context: null, calls: [] };
}

async function openPage(side, server) {
  await side.context?.close();
  side.context = await side.browser.newContext({ locale: "en-US", viewport: VIEWPORT });
  const page = await side.context.newPage();
  page.setDefaultTimeout(WITHIN_MS);
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith("/ipc/")) side.calls.push(decodeURIComponent(url.pathname.slice(5)));
  });
  await page.goto(`${side.host.url}&bench=1`, { waitUntil: "load", timeout: 60000 });
  await page.waitForSelector("html[data-ready=true]", { timeout: 60000 });
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, { timeout: 60000 });
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.setState({ guideShown: true }));
  await seedModelService(page, server.url);
  side.page = page;
  return page;
}

async function openConversation(page, id, last) {
  await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().switchConversation(id), id);
  await page.locator("[data-message-list]").getByText(last).waitFor();
}

/** Arms the probe in the page: the time of Enter's press and of the frame after `question` appears in the list. */
function armProbe(page, question) {
  return page.evaluate((question) => {
    const list = document.querySelector("[data-message-list]");
    const probe = { pressed: NaN, shown: NaN };
    window.__composerProbe = probe;
    const onKey = (event) => {
      if (event.key === "Enter" && Number.isNaN(probe.pressed)) probe.pressed = performance.now();
    };
    window.addEventListener("keydown", onKey, { capture: true });
    probe.done = new Promise((resolve) => {
      const has = (node) => node.nodeType === Node.ELEMENT_NODE && (node.closest?.("[data-role=user]") || node.querySelector?.("[data-role=user]")) && node.textContent.includes(question);
      const observer = new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (!has(node) && !(node.nodeType === Node.TEXT_NODE && node.textContent.includes(question))) continue;
            observer.disconnect();
            requestAnimationFrame(() => {
              probe.shown = performance.now();
              window.removeEventListener("keydown", onKey, { capture: true });
              resolve();
            });
            return;
          }
        }
      });
      observer.observe(list, { childList: true, subtree: true, characterData: true });
    });
  }, question);
}

async function sendOnce(side, id, k, server) {
  const { page } = side;
  const question = `Bench question ${k} for ${id}: what changed since then?`;
  const field = page.locator('[data-slot="composer"]').getByRole("textbox");
  await field.fill(question);
  await armProbe(page, question);
  side.calls.length = 0;
  await field.press("Enter");
  const ms = await page.evaluate(async () => {
    await window.__composerProbe.done;
    return window.__composerProbe.shown - window.__composerProbe.pressed;
  });
  const calls = [...side.calls];
  // The run ends (its answer in and the conversation idle) before the next send.
  await page.locator('[data-role="assistant"]').last().getByText(ANSWER).waitFor();
  await page.waitForFunction((id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status !== "running", id);
  void server;
  return { ms, calls };
}

// ------------------------------------------------------------------- main

const browser = await launchChromium();
const server = divertMemoryExtraction(await startModelServer());
server.handle("POST /v1/messages", () => textReply(ANSWER));
const sides = [];
try {
  if (opts.before) sides.push(await startSide("before", path.resolve(opts.before), browser));
  sides.push(await startSide("ours", TARNIX_TEST_BIN, browser));
  const before = sides.length > 1 ? sides[0] : null;
  const results = { before: before?.bin ?? null, ours: sides.at(-1).bin, send: {} };

  for (const n of SIZES) {
    const id = idOf(n);
    for (const side of sides) {
      await openPage(side, server);
      await openConversation(side.page, id, lastAnswer(id, n));
    }
    const pairs = [];
    for (let k = 0; k < SENDS; k++) {
      const pair = {};
      for (const side of sides) pair[side.name] = await sendOnce(side, id, k, server);
      pairs.push(pair);
    }
    const row = {};
    for (const side of sides) {
      row[side.name] = {
        firstMs: fixed(pairs[0][side.name].ms),
        medianMs: fixed(median(pairs.map((p) => p[side.name].ms))),
        maxMs: fixed(Math.max(...pairs.map((p) => p[side.name].ms))),
        firstSendCalls: pairs[0][side.name].calls,
      };
    }
    if (before) {
      row.ratioFirst = fixed(pairs[0].before.ms / pairs[0].ours.ms);
      row.ratioMedian = fixed(median(pairs.map((p) => p.before.ms / p.ours.ms)));
    }
    row.loadAverage = os.loadavg().map((l) => +l.toFixed(2));
    results.send[n] = row;
    console.log(`[bench] send at ${n} messages → question painted: ${JSON.stringify(row)}`);
  }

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
  await server.close();
  await browser.close();
}
