#!/usr/bin/env node
// The model adapters in the served page, against the raw stream they read:
//
//  - throughput: events per second parsed from one long streamed answer
//    (text deltas sent as fast as the reader takes them), through the
//    adapter's `chat` and through a bare read of the same bytes with
//    getNativeFetch that only splits the events;
//  - added delay: a paced answer (one delta every --interval ms, each
//    carrying the time it was written); for every delta, the time from the
//    server's write to the moment it reaches the caller, through the adapter
//    and through the bare read. The difference is what the adapter adds on
//    top of the host's transfer (the server writes on 127.0.0.1, so its
//    write is where the bytes reach the host).
//
// Real host in serve mode, Debian's Chromium, the scripted model server of
// tests/support. Prints figures; it never judges them. Exits non-zero only
// when a measurement could not run.
//
//   node bench/adapters.mjs [--runs N] [--events N] [--paced N] [--interval MS]

import { performance } from "node:perf_hooks";
import { parseArgs } from "node:util";

import { launchChromium, startServe } from "../tests/e2e/host.mjs";
import { startModelServer } from "../tests/support/model_server.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    runs: { type: "string", default: "3" },
    events: { type: "string", default: "100000" },
    paced: { type: "string", default: "200" },
    interval: { type: "string", default: "20" },
  },
});
const RUNS = positive(opts.runs, "--runs");
const LONG_EVENTS = positive(opts.events, "--events");
const PACED_EVENTS = positive(opts.paced, "--paced");
const INTERVAL_MS = positive(opts.interval, "--interval");
const RUN_WITHIN_MS = 300000;

const clock = () => performance.timeOrigin + performance.now();

function quantile(values, q) {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}
const median = (values) => quantile(values, 0.5);

// ------------------------------------------------------------- the streams

/** One SSE event of a text delta, as each service writes it. */
const DELTA = {
  anthropic: (text) =>
    `event: content_block_delta\ndata: ${JSON.stringify({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text } })}\n\n`,
  openai: (text) =>
    `data: ${JSON.stringify({ id: "chatcmpl-b", object: "chat.completion.chunk", created: 1700000000, model: "gpt-4.1", choices: [{ index: 0, delta: { content: text }, logprobs: null, finish_reason: null }] })}\n\n`,
};

const HEAD = {
  anthropic:
    `event: message_start\ndata: ${JSON.stringify({ type: "message_start", message: { id: "msg_b", type: "message", role: "assistant", model: "claude-sonnet-4-6", content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 1 } } })}\n\n` +
    `event: content_block_start\ndata: ${JSON.stringify({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } })}\n\n`,
  openai: `data: ${JSON.stringify({ id: "chatcmpl-b", object: "chat.completion.chunk", created: 1700000000, model: "gpt-4.1", choices: [{ index: 0, delta: { role: "assistant", content: "" }, finish_reason: null }] })}\n\n`,
};

const TAIL = {
  anthropic:
    `event: content_block_stop\ndata: ${JSON.stringify({ type: "content_block_stop", index: 0 })}\n\n` +
    `event: message_delta\ndata: ${JSON.stringify({ type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 99 } })}\n\n` +
    `event: message_stop\ndata: ${JSON.stringify({ type: "message_stop" })}\n\n`,
  openai:
    `data: ${JSON.stringify({ id: "chatcmpl-b", object: "chat.completion.chunk", created: 1700000000, model: "gpt-4.1", choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n` +
    "data: [DONE]\n\n",
};

const ROUTES = { anthropic: "POST /v1/messages", openai: "POST /v1/chat/completions" };
const FORMATS = { anthropic: { apiFormat: "anthropic", model: "claude-sonnet-4-6" }, openai: { apiFormat: "openai-compatible", model: "gpt-4.1" } };

/** The whole long answer: head, LONG_EVENTS deltas of a few characters, tail. */
function longAnswer(format) {
  const parts = [HEAD[format]];
  for (let i = 0; i < LONG_EVENTS; i++) parts.push(DELTA[format](i % 10 === 9 ? " word\n" : " tok"));
  parts.push(TAIL[format]);
  return parts.join("");
}

/** Writes the paced answer: every delta "@{write time};" after the one before by INTERVAL_MS. */
function pacedHandler(format) {
  return (_request, { res }) => {
    res.socket.setNoDelay(true);
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    res.write(HEAD[format]);
    let sent = 0;
    const next = () => {
      if (res.destroyed) return;
      if (sent === PACED_EVENTS) return void res.end(TAIL[format]);
      sent++;
      res.write(DELTA[format](`@${clock().toFixed(3)};`));
      setTimeout(next, INTERVAL_MS);
    };
    setTimeout(next, INTERVAL_MS);
    return undefined;
  };
}

// -------------------------------------------------------------- in the page

/** The same request the adapter makes, read bare: events split, delta times taken. */
function rawReadInPage(page, format, url, body) {
  return page.evaluate(
    async ({ format, url, body, within }) => {
      const clock = () => performance.timeOrigin + performance.now();
      const fetchFn = await window.__tarnixBench.getNativeFetch();
      const started = clock();
      const response = await fetchFn(url, {
        method: "POST",
        headers: { "content-type": "application/json", authorization: "Bearer bench" },
        body: JSON.stringify(body),
        signal: AbortSignal.timeout(within),
      });
      if (response.status !== 200) throw new Error(`status ${response.status}`);
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let pending = "";
      let events = 0;
      const delays = [];
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        pending += decoder.decode(value, { stream: true });
        let start = 0;
        let end;
        while ((end = pending.indexOf("\n\n", start)) >= 0) {
          const event = pending.slice(start, end);
          events++;
          const at = event.indexOf('"@');
          if (at >= 0) delays.push(clock() - Number(event.slice(at + 2, event.indexOf(";", at))));
          start = end + 2;
        }
        pending = pending.slice(start);
      }
      return { ms: clock() - started, events, delays, format };
    },
    { format, url, body, within: RUN_WITHIN_MS },
  );
}

/** One `chat` through the adapter; resolves with its state once it has ended. */
async function adapterCallInPage(page, format, baseUrl, record) {
  const { apiFormat, model } = FORMATS[format];
  const id = await page.evaluate(
    (call) => window.__tarnixBench.llm.start(call),
    { apiFormat, messages: [{ id: "u", role: "user", content: "go", timestamp: Date.now() }], options: { model, apiKey: "bench", baseUrl }, record },
  );
  await page.waitForFunction((n) => window.__tarnixBench.llm.state(n).endedAt !== null, id, { timeout: RUN_WITHIN_MS, polling: 100 });
  const state = await page.evaluate(
    (n) => {
      const s = window.__tarnixBench.llm.state(n);
      const delays = s.events
        .filter((e) => e.type === "text" && e.text.startsWith("@"))
        .map((e) => e.at - Number(e.text.slice(1, e.text.indexOf(";"))));
      const copy = { counts: s.counts, textLength: s.textLength, error: s.error, startedAt: s.startedAt, endedAt: s.endedAt, delays };
      window.__tarnixBench.llm.forget(n);
      return copy;
    },
    id,
  );
  if (state.error) throw new Error(`${format} adapter call failed: ${state.error.message}`);
  return state;
}

const REQUEST_BODY = {
  anthropic: { model: "claude-sonnet-4-6", max_tokens: 4096, messages: [{ role: "user", content: [{ type: "text", text: "go" }] }], stream: true },
  openai: { model: "gpt-4.1", messages: [{ role: "user", content: "go" }], max_tokens: 4096, stream: true, stream_options: { include_usage: true } },
};
const PATHS = { anthropic: "/v1/messages", openai: "/v1/chat/completions" };

// -------------------------------------------------------------------- main

const host = await startServe();
const server = await startModelServer();
let browser;
const results = {};
try {
  browser = await launchChromium();
  const page = await browser.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load" });
  await page.waitForFunction(() => typeof window.__tarnixBench?.llm?.start === "function" && typeof window.__tarnixBench?.getNativeFetch === "function");
  console.log(`[bench] adapters: ${RUNS} runs each, median shown; ${LONG_EVENTS} deltas per long answer; host pid ${host.pid}`);

  for (const format of ["anthropic", "openai"]) {
    const route = ROUTES[format];
    const url = `${server.url}${PATHS[format]}`;
    const answer = longAnswer(format);
    const bytes = Buffer.byteLength(answer);
    const respond = () => ({ status: 200, headers: { "content-type": "text/event-stream" }, body: answer, chunkBytes: 65536 });

    // ---- throughput
    const raw = [];
    const adapter = [];
    for (let r = 0; r < RUNS; r++) {
      server.reset();
      server.enqueue(route, respond());
      const bare = await rawReadInPage(page, format, url, REQUEST_BODY[format]);
      const expectedEvents = format === "anthropic" ? LONG_EVENTS + 5 : LONG_EVENTS + 3;
      if (bare.events !== expectedEvents) fail(`${format} raw read: ${bare.events} events of ${expectedEvents}`);
      raw.push(bare.ms);

      server.reset();
      server.enqueue(route, respond());
      const state = await adapterCallInPage(page, format, server.url, "count");
      if (state.counts.text !== LONG_EVENTS) fail(`${format} adapter: ${state.counts.text} text events of ${LONG_EVENTS}`);
      adapter.push(state.endedAt - state.startedAt);
    }
    const rawMs = median(raw);
    const adapterMs = median(adapter);
    results[`${format}.throughput`] = {
      bytes,
      events: LONG_EVENTS,
      rawMs,
      adapterMs,
      rawEventsPerSecond: Math.round(LONG_EVENTS / (rawMs / 1000)),
      adapterEventsPerSecond: Math.round(LONG_EVENTS / (adapterMs / 1000)),
    };
    console.log(
      `[bench] ${format.padEnd(9)} long answer ${(bytes / 1e6).toFixed(1)} MB ${LONG_EVENTS} deltas:` +
        `  raw read ${Math.round(LONG_EVENTS / (rawMs / 1000)).toString().padStart(7)} events/s (${rawMs.toFixed(0)} ms)` +
        `  adapter ${Math.round(LONG_EVENTS / (adapterMs / 1000)).toString().padStart(7)} events/s (${adapterMs.toFixed(0)} ms)`,
    );

    // ---- added delay
    const rawDelays = [];
    const adapterDelays = [];
    for (let r = 0; r < RUNS; r++) {
      server.reset();
      server.handle(route, pacedHandler(format));
      const bare = await rawReadInPage(page, format, url, REQUEST_BODY[format]);
      if (bare.delays.length !== PACED_EVENTS) fail(`${format} paced raw read: ${bare.delays.length} deltas of ${PACED_EVENTS}`);
      rawDelays.push(...bare.delays);

      server.reset();
      server.handle(route, pacedHandler(format));
      const state = await adapterCallInPage(page, format, server.url, "all");
      if (state.delays.length !== PACED_EVENTS) fail(`${format} paced adapter: ${state.delays.length} deltas of ${PACED_EVENTS}`);
      adapterDelays.push(...state.delays);
    }
    const figures = (d) => ({ p50: quantile(d, 0.5), p90: quantile(d, 0.9), p99: quantile(d, 0.99), mean: d.reduce((a, b) => a + b, 0) / d.length });
    const r = figures(rawDelays);
    const a = figures(adapterDelays);
    results[`${format}.delay`] = { raw: r, adapter: a, addedP50: a.p50 - r.p50, addedMean: a.mean - r.mean, samples: rawDelays.length };
    const ms = (v) => `${v.toFixed(2)} ms`;
    console.log(
      `[bench] ${format.padEnd(9)} write → caller, ${rawDelays.length} deltas every ${INTERVAL_MS} ms:` +
        `  raw p50 ${ms(r.p50)} p90 ${ms(r.p90)} p99 ${ms(r.p99)}` +
        `  adapter p50 ${ms(a.p50)} p90 ${ms(a.p90)} p99 ${ms(a.p99)}` +
        `  added p50 ${ms(a.p50 - r.p50)} mean ${ms(a.mean - r.mean)}`,
    );
  }
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify(results)}`);
} finally {
  await browser?.close();
  await server.close();
  await host.stop();
}
