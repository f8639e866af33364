// The hooks that browser tests and benchmarks drive (window.__tarnixBench on
// ?bench=1) are in the test host only: the shipped host's pages ignore
// ?bench=1 and its scripts carry none of that code.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { TARNIX_BIN, TARNIX_TEST_BIN, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
// Words only the hook code holds: the bench object, the readiness line, the
// model-call module the hooks load.
const HOOK_WORDS = ["__tarnixBench", "TARNIX_BENCH_READY", "benchCalls"];

let browser;
before(async () => {
  browser = await launchChromium();
}, TEST);
after(async () => {
  await browser?.close();
});

/** Opens the host's page on ?bench=1; answers what the page offers and the scripts it loaded. */
async function openOnBench(bin) {
  const host = await startServe({ bin });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const scripts = [];
    page.on("response", (response) => {
      if (/\.js(\?|$)/.test(response.url())) scripts.push(response.text());
    });
    const logs = [];
    page.on("console", (message) => logs.push(message.text()));
    await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
    await page.waitForSelector("html[data-ready=true]", WAIT);
    const bench = await page.evaluate(() => typeof window.__tarnixBench?.invoke);
    // The agent hooks come with a module loaded after start.
    const agent = await page
      .waitForFunction(() => typeof window.__tarnixBench?.agent?.runAgentLoop === "function", null, { timeout: 5000 })
      .then(
        () => "function",
        () => page.evaluate(() => typeof window.__tarnixBench?.agent),
      );
    const bodies = await Promise.all(scripts);
    const words = HOOK_WORDS.filter((word) => bodies.some((body) => body.includes(word)));
    return { bench, agent, words, ready: logs.some((line) => line.startsWith("TARNIX_BENCH_READY")), scripts: bodies.length };
  } finally {
    await context.close();
    await host.stop();
  }
}

const cases = [
  { what: "the shipped host", bin: TARNIX_BIN, bench: "undefined", agent: "undefined", words: [], ready: false },
  {
    what: "the test host",
    bin: TARNIX_TEST_BIN,
    bench: "function",
    agent: "function",
    words: ["__tarnixBench", "TARNIX_BENCH_READY", "benchCalls"],
    ready: true,
  },
];

for (const c of cases) {
  test(`${c.what} on ?bench=1`, TEST, async () => {
    const seen = await openOnBench(c.bin);
    assert.ok(seen.scripts > 0, "the page loaded no script");
    assert.deepEqual(
      { bench: seen.bench, agent: seen.agent, words: seen.words, ready: seen.ready },
      { bench: c.bench, agent: c.agent, words: c.words, ready: c.ready },
    );
  });
}
