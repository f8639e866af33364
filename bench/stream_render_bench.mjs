#!/usr/bin/env node
// How the chat view keeps up while a long answer streams in, in the served
// page against the real host (serve mode, Debian's Chromium headless, HOME in
// a fresh temporary folder) and the scripted model server of tests/support
// speaking Anthropic's wire format.
//
// The answer is --tokens tokens of Markdown (paragraphs with bold and inline
// code, bullet lists, fenced TypeScript blocks); a token is a short piece of
// a word, at most four characters after its leading white space. The server
// sends them as text deltas of --delta-tokens tokens each, on a fixed
// schedule that makes --rate tokens per second (delta k leaves at
// k × delta-tokens / rate after the first; a late timer sends what is due in
// one write, so the pace does not drift). The question goes in the way a
// user sends it: typed into the composer of a new chat and sent with Enter;
// the answer shows in the chat view as it would for the user.
//
// Measured in the page, from the first text delta (the server's write of it,
// put on the page's clock) until the frame that shows the answer's last text:
//   - frames: a requestAnimationFrame loop notes every frame's time; the
//     intervals between consecutive frames give the median interval, the
//     longest gap and the dropped frames, counted as the sum over gaps longer
//     than 16.7 ms of floor(gap / 16.7 ms) − 1 (a gap of two frame periods is
//     one dropped frame). Headless Chromium need not draw at 60 Hz, so the
//     page is first left alone for a second and the median interval of its
//     frames then (its own cadence) serves as a second period to count
//     dropped frames against;
//   - main-thread tasks: a PerformanceObserver on "longtask" (tasks longer
//     than 50 ms) gives the longest task and the count of them overlapping
//     the window;
//   - end on screen: a MutationObserver finds the moment the answer's last
//     words enter the page; the next animation frame starts the frame that
//     paints them. Both are given after the server's last byte (the answer's
//     end handed to the socket). The observer's own time is summed and
//     printed, so its share of the main thread is known.
// The server's times are put on the page's clock by an offset measured from
// round trips into the page just before and after the stream (the one with
// the shortest round trip counts; half of it bounds the error).
//
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/stream_render_bench.mjs [--tokens N] [--rate N] [--delta-tokens N]

import { performance } from "node:perf_hooks";
import { parseArgs } from "node:util";

import { launchChromium, startServe } from "../tests/e2e/host.mjs";
import { anthropic, sse, startModelServer } from "../tests/support/model_server.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    tokens: { type: "string", default: "20000" },
    rate: { type: "string", default: "500" },
    "delta-tokens": { type: "string", default: "5" },
  },
});
const TOKENS = positive(opts.tokens, "--tokens");
const RATE = positive(opts.rate, "--rate");
const DELTA_TOKENS = positive(opts["delta-tokens"], "--delta-tokens");
const ROUTE = "POST /v1/messages";
const KEY = "sk-bench-0123456789abcdefghij";
const MODEL = "claude-sonnet-4-6";
const FRAME_MS = 16.7;
const VIEWPORT = { width: 1280, height: 800 };
const QUESTION = "Write a long guide to the build, with lists and code examples.";
// The answer's last words; nothing before them carries this text.
const END_MARK = "Qx7-zebra-fin";
const STREAM_MS = (TOKENS / RATE) * 1000;
const SHOWN_WITHIN_MS = STREAM_MS + 120000;
const IDLE_MS = 1000;

const clock = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ms = (v) => `${v.toFixed(1)} ms`;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// ------------------------------------------------------------- the answer

const WORDS = (
  "the build step reads every source file once and writes the object files next to the output folder " +
  "while the linker waits for all of them before it starts a single pass over symbols that were found " +
  "configuration values come from the command line first then from the project file and last from defaults " +
  "a cache entry holds the hash of its inputs so an unchanged file is never compiled twice on one machine"
).split(" ");

const IDENTIFIERS = ["source", "target", "options", "entry", "cache", "output", "files", "graph", "step", "result"];

/** A small deterministic generator, so every run streams the same answer. */
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  return { int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)), pick: (list) => list[Math.floor(next() * list.length)] };
}

/** The answer cut into tokens: white space ahead of up to four other characters. */
function tokenize(text) {
  return text.match(/\s*\S{1,4}/g) ?? [];
}

function sentence(g, words) {
  const out = [];
  for (let i = 0; i < words; i++) {
    const word = g.pick(WORDS);
    const roll = g.int(0, 29);
    out.push(roll === 0 ? `**${word}**` : roll === 1 ? `\`${g.pick(IDENTIFIERS)}\`` : word);
  }
  const text = out.join(" ");
  return `${text[0].toUpperCase()}${text.slice(1)}.`;
}

function paragraph(g) {
  const sentences = [];
  for (let i = g.int(3, 5); i > 0; i--) sentences.push(sentence(g, g.int(8, 16)));
  return sentences.join(" ");
}

function list(g) {
  const items = [];
  for (let i = g.int(4, 6); i > 0; i--) items.push(`- ${sentence(g, g.int(6, 12))}`);
  return items.join("\n");
}

function codeBlock(g, n) {
  const name = `${g.pick(IDENTIFIERS)}Step${n}`;
  const lines = [`\`\`\`ts`, `export function ${name}(${g.pick(IDENTIFIERS)}: string[], limit = ${g.int(2, 64)}): number {`, `  let total = 0;`];
  for (let i = g.int(3, 7); i > 0; i--) {
    const a = g.pick(IDENTIFIERS);
    lines.push(`  const ${a}${i} = ${g.pick(IDENTIFIERS)}.filter((x) => x.length > ${g.int(1, 9)}).length; // ${g.pick(WORDS)} ${g.pick(WORDS)}`);
    lines.push(`  total += ${a}${i} * ${g.int(1, 5)};`);
  }
  lines.push(`  return Math.min(total, limit);`, `}`, `\`\`\``);
  return lines.join("\n");
}

/**
 * Exactly `count` tokens of Markdown: paragraphs, lists and code blocks in
 * turn, a plain paragraph filling up to the last tokens, and the closing
 * sentence with the end mark.
 */
function answerTokens(count) {
  const g = generator(20240611);
  const ending = tokenize(`\n\nThat is the whole guide, ${END_MARK}`);
  if (count < ending.length + 1) fail(`--tokens must be at least ${ending.length + 1}`);
  const budget = count - ending.length;
  const tokens = [];
  const sections = [paragraph, list, paragraph, codeBlock];
  for (let n = 0; ; n++) {
    const section = tokenize(`${tokens.length > 0 ? "\n\n" : ""}${sections[n % sections.length](g, n)}`);
    if (tokens.length + section.length > budget) break;
    tokens.push(...section);
  }
  let filler = tokens.length > 0 ? ["\n\n"] : [];
  while (tokens.length < budget) {
    if (filler.length === 0) filler = tokenize(` ${sentence(g, 12)}`);
    const [head, ...rest] = filler;
    tokens.push(tokens.length === 0 ? head.trimStart() : head);
    filler = rest;
  }
  tokens.push(...ending);
  return tokens;
}

// --------------------------------------------------------------- the server

/** The SSE text of a list of Anthropic events. */
const eventsText = (events) => sse(events.map((e) => ({ event: e.type, data: e })));

/**
 * Streams the answer on `res` on a fixed schedule; resolves with the write
 * times of the first and last text delta, the answer's last byte, and how
 * late the server ever was.
 */
function streamAnswer(res, deltas) {
  const message = anthropic.message({
    id: "msg_bench_stream",
    blocks: [{ type: "text", deltas }],
    finalUsage: { output_tokens: TOKENS },
  });
  const first = message.findIndex((e) => e.type === "content_block_delta");
  const head = Buffer.from(eventsText(message.slice(0, first)));
  const body = message.slice(first, first + deltas.length).map((e) => Buffer.from(eventsText([e])));
  const tail = Buffer.from(eventsText(message.slice(first + deltas.length)));
  const write = (chunk) => new Promise((resolve) => res.write(chunk, () => resolve()));
  const intervalMs = (DELTA_TOKENS / RATE) * 1000;

  return new Promise((resolve, reject) => {
    (async () => {
      res.socket?.setNoDelay(true);
      res.writeHead(200, anthropic.stream([]).headers);
      res.flushHeaders();
      await write(head);
      const start = clock();
      let firstAt = null;
      let lastAt = null;
      let maxLate = 0;
      let sent = 0;
      while (sent < body.length) {
        const wait = start + sent * intervalMs - clock();
        if (wait > 0) await sleep(wait);
        if (res.destroyed) throw new Error("the page closed the answer before its end");
        const now = clock();
        maxLate = Math.max(maxLate, now - (start + sent * intervalMs));
        let due = sent + 1;
        while (due < body.length && start + due * intervalMs <= now) due++;
        const at = clock();
        await write(Buffer.concat(body.slice(sent, due)));
        firstAt ??= at;
        lastAt = at;
        sent = due;
      }
      res.once("finish", () => resolve({ firstDeltaAt: firstAt, lastDeltaAt: lastAt, lastByteAt: clock(), maxLateMs: maxLate }));
      res.end(tail);
    })().catch(reject);
  });
}

// ------------------------------------------------------------- the page side

/** Page clock minus server clock, from the quickest of a few round trips into the page. */
async function clockOffset(page) {
  let best = null;
  for (let i = 0; i < 20; i++) {
    const before = clock();
    const pageNow = await page.evaluate(() => performance.timeOrigin + performance.now());
    const after = clock();
    if (best === null || after - before < best.roundTrip) best = { roundTrip: after - before, offset: pageNow - (before + after) / 2 };
  }
  return best;
}

/** Starts the frame loop and the observers; everything lands on window.__streamBench. */
function instrument(page) {
  return page.evaluate((mark) => {
    if (!PerformanceObserver.supportedEntryTypes?.includes("longtask")) throw new Error("this browser does not report long tasks");
    const b = { frames: [], longTasks: [], inPageAt: null, shownAt: null, stopped: false, watchMs: 0 };
    window.__streamBench = b;
    b.longTaskObserver = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) b.longTasks.push({ start: e.startTime, duration: e.duration });
    });
    b.longTaskObserver.observe({ type: "longtask" });
    const tick = (ts) => {
      b.frames.push(ts);
      if (!b.stopped) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const holdsMark = (node) =>
      node.nodeType === Node.TEXT_NODE ? node.data.includes(mark) : node.nodeType === Node.ELEMENT_NODE && node.textContent.includes(mark);
    const watcher = new MutationObserver((records) => {
      const started = performance.now();
      for (const r of records) {
        const hit = r.type === "characterData" ? holdsMark(r.target) : [...r.addedNodes].some(holdsMark);
        if (!hit) continue;
        b.inPageAt = performance.now();
        requestAnimationFrame(() => (b.shownAt = performance.now()));
        watcher.disconnect();
        break;
      }
      b.watchMs += performance.now() - started;
    });
    watcher.observe(document.body, { subtree: true, childList: true, characterData: true });
    return performance.timeOrigin;
  }, END_MARK);
}

/** The figures of the window [from, to] on the page's clock; dropped frames also against `period`. */
function windowFigures(b, from, to, period = FRAME_MS) {
  const gaps = [];
  for (let i = 1; i < b.frames.length; i++) if (b.frames[i] > from && b.frames[i] <= to) gaps.push(b.frames[i] - b.frames[i - 1]);
  const dropped = (period) => gaps.reduce((n, gap) => n + (gap > period ? Math.floor(gap / period) - 1 : 0), 0);
  const medianInterval = median(gaps);
  const tasks = b.longTasks.filter((t) => t.start < to && t.start + t.duration > from);
  return {
    windowMs: to - from,
    frames: gaps.length,
    medianIntervalMs: medianInterval,
    longestGapMs: gaps.length > 0 ? Math.max(...gaps) : NaN,
    droppedFrames: dropped(FRAME_MS),
    droppedAgainstPeriod: dropped(period),
    longTasks: tasks.length,
    longestTaskMs: tasks.length > 0 ? Math.max(...tasks.map((t) => t.duration)) : 0,
  };
}

// -------------------------------------------------------------------- main

const tokens = answerTokens(TOKENS);
const answer = tokens.join("");
const deltas = [];
for (let i = 0; i < tokens.length; i += DELTA_TOKENS) deltas.push(tokens.slice(i, i + DELTA_TOKENS).join(""));

const server = await startModelServer();
let host;
let browser;
try {
  host = await startServe();
  browser = await launchChromium();
  console.log(
    `[bench] stream render: ${TOKENS} tokens (${answer.length} characters of Markdown) at ${RATE} tokens/s in deltas of ${DELTA_TOKENS}` +
      ` (${deltas.length} deltas, ${ms((DELTA_TOKENS / RATE) * 1000)} apart, ~${(STREAM_MS / 1000).toFixed(1)} s); viewport ${VIEWPORT.width}x${VIEWPORT.height}; host pid ${host.pid}`,
  );

  let stream = null;
  server.handle(ROUTE, (record, { res }) => {
    if (stream !== null) return anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "ok" }] }));
    stream = streamAnswer(res, deltas);
    return undefined;
  });

  const page = await (await browser.newContext({ viewport: VIEWPORT })).newPage();
  page.setDefaultTimeout(60000);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load" });
  await page.waitForSelector("html[data-ready=true]");
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useSettingsStore === "function");
  await page.evaluate(
    async ({ key, baseUrl, model }) => {
      const s = window.__tarnixBench.agent;
      await s.whenIndexMerged();
      s.useSettingsStore.setState((st) => {
        const p = st.providers.find((x) => x.id === "anthropic");
        p.apiKey = key;
        p.baseUrl = baseUrl;
        p.enabled = true;
        st.activeModel = { providerId: "anthropic", modelId: model };
      });
    },
    { key: KEY, baseUrl: server.url, model: MODEL },
  );

  const composer = page.locator('[data-slot="composer"] textarea');
  await composer.fill(QUESTION);
  const before = await clockOffset(page);
  await instrument(page);
  // A quiet second first: the frame cadence of the page with nothing to do.
  await sleep(IDLE_MS);
  const sentAt = await page.evaluate(() => performance.now());
  await composer.press("Enter");

  for (const until = clock() + 60000; stream === null; await sleep(10)) {
    if (clock() > until) fail("no request reached the model server within 60 s of sending");
  }
  const timing = await stream;
  await page.waitForFunction(() => window.__streamBench.shownAt !== null, null, { timeout: SHOWN_WITHIN_MS, polling: 1000 });
  // Long-task entries arrive after their task; give the last ones time to come in.
  await sleep(500);
  const after = await clockOffset(page);
  const b = await page.evaluate(() => {
    const b = window.__streamBench;
    b.stopped = true;
    for (const e of b.longTaskObserver.takeRecords()) b.longTasks.push({ start: e.startTime, duration: e.duration });
    b.longTaskObserver.disconnect();
    return { frames: b.frames, longTasks: b.longTasks, inPageAt: b.inPageAt, shownAt: b.shownAt, watchMs: b.watchMs, timeOrigin: performance.timeOrigin };
  });
  await page.waitForFunction(
    () => {
      const c = window.__tarnixBench.agent.useChatStore.getState();
      return c.conversations[c.activeConversationId]?.status !== "running";
    },
    null,
    { timeout: 30000, polling: 250 },
  );
  const stored = await page.evaluate(() => {
    const c = window.__tarnixBench.agent.useChatStore.getState();
    const messages = c.conversations[c.activeConversationId]?.messages ?? [];
    const last = messages.filter((m) => m.role === "assistant").at(-1);
    return { user: messages.find((m) => m.role === "user")?.content ?? null, answer: last?.content ?? null };
  });
  if (typeof stored.user !== "string" || !stored.user.includes(QUESTION)) fail("the question typed into the composer is not the conversation's user message");
  if (stored.answer !== answer) fail("the stored answer is not the streamed text");

  // Server times on the page's clock (ms since the page's time origin).
  const sync = before.roundTrip <= after.roundTrip ? before : after;
  const onPage = (serverAt) => serverAt + sync.offset - b.timeOrigin;
  const from = onPage(timing.firstDeltaAt);
  const lastByte = onPage(timing.lastByteAt);
  const idle = windowFigures(b, 0, sentAt);
  const f = windowFigures(b, from, b.shownAt, idle.medianIntervalMs);
  const inPageAfterEnd = b.inPageAt - lastByte;
  const shownAfterEnd = b.shownAt - lastByte;
  const streamedMs = timing.lastDeltaAt - timing.firstDeltaAt;
  const requests = server.requests.length;

  console.log(
    `[bench] server    first → last text delta ${(streamedMs / 1000).toFixed(2)} s (scheduled ${(((deltas.length - 1) * DELTA_TOKENS) / RATE).toFixed(2)} s), at most ${ms(timing.maxLateMs)} behind schedule; ${requests} request(s)`,
  );
  console.log(`[bench] window    first text delta → end shown: ${(f.windowMs / 1000).toFixed(2)} s, ${f.frames} frames`);
  console.log(`[bench] frames    median interval ${ms(f.medianIntervalMs)}, longest gap ${ms(f.longestGapMs)}; idle before sending: median ${ms(idle.medianIntervalMs)} (${idle.frames} frames)`);
  console.log(`[bench] frames    dropped ${f.droppedFrames} (against ${FRAME_MS} ms), ${f.droppedAgainstPeriod} (against the idle median ${ms(idle.medianIntervalMs)})`);
  console.log(`[bench] main      long tasks (> 50 ms) ${f.longTasks}, longest ${ms(f.longestTaskMs)}`);
  console.log(`[bench] end       server's last byte → last text in the page ${ms(inPageAfterEnd)}, → frame that shows it ${ms(shownAfterEnd)}`);
  console.log(`[bench] own       time in the bench's mutation observer ${ms(b.watchMs)} in all`);
  console.log(`[bench] clocks    page − server offset from a ${ms(sync.roundTrip)} round trip (±${ms(sync.roundTrip / 2)}); before ${ms(before.offset)}, after ${ms(after.offset)}`);

  console.log(
    `TARNIX_BENCH_RESULTS ${JSON.stringify({
      tokens: TOKENS,
      rate: RATE,
      deltaTokens: DELTA_TOKENS,
      characters: answer.length,
      deltas: deltas.length,
      viewport: VIEWPORT,
      server: { streamedMs, maxLateMs: timing.maxLateMs, requests },
      window: f,
      idleMedianIntervalMs: idle.medianIntervalMs,
      frameMs: FRAME_MS,
      endAfterLastByteMs: { inPage: inPageAfterEnd, shown: shownAfterEnd },
      observerMs: b.watchMs,
      clockSync: { roundTripMs: sync.roundTrip, offsetBeforeMs: before.offset, offsetAfterMs: after.offset },
    })}`,
  );
} finally {
  await browser?.close();
  await server.close();
  await host?.stop?.();
}
