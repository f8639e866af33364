#!/usr/bin/env node
// The native fetch against the page's own window.fetch of the same local
// server, in the served page: a long stream of ~1 KiB server-sent events
// (50 MiB), 100,000 small events, and one small request. Real host in serve
// mode, Debian's Chromium, a server of ours on 127.0.0.1. Runs are interleaved
// pairs (window.fetch, then the native fetch); each row prints both medians
// and their ratio. Prints figures; it never judges them. Exits non-zero only
// when a measurement could not run.
//
//   node bench/fetch.mjs [--runs N] [--mb N] [--small N] [--requests N]

import http from "node:http";
import { parseArgs } from "node:util";

import { launchChromium, startServe } from "../tests/e2e/host.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    runs: { type: "string", default: "3" },
    mb: { type: "string", default: "50" },
    small: { type: "string", default: "100000" },
    requests: { type: "string", default: "300" },
  },
});
const RUNS = positive(opts.runs, "--runs");
const LARGE_BYTES = positive(opts.mb, "--mb") * 1024 * 1024;
const SMALL_EVENTS = positive(opts.small, "--small");
const REQUESTS = positive(opts.requests, "--requests");
const RUN_WITHIN_MS = 300000;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// ------------------------------------------------------------- the streams

/** `count` events, each "data: " + payload + "\n\n", payload from `payloadOf(i)`. */
function eventStream(count, payloadOf) {
  return { count, payloadOf };
}

const ONE_KB_PAYLOAD = "x".repeat(1024 - "data: \n\n".length - 8);
const STREAMS = {
  // ~1 KiB events up to the size asked for
  large: eventStream(Math.ceil(LARGE_BYTES / 1024), (i) => `${String(i).padStart(8, "0")}${ONE_KB_PAYLOAD}`),
  // small events as a model's token deltas look
  small: eventStream(SMALL_EVENTS, (i) => `{"n":${i},"d":"tok"}`),
};

/** Writes the stream as fast as the reader takes it (pieces of about 64 KiB). */
async function writeStream(res, { count, payloadOf }) {
  res.writeHead(200, {
    "Content-Type": "text/event-stream",
    "Cache-Control": "no-store",
    "Access-Control-Allow-Origin": "*",
  });
  let piece = "";
  for (let i = 0; i < count; i++) {
    piece += `data: ${payloadOf(i)}\n\n`;
    if (piece.length >= 65536 || i === count - 1) {
      if (!res.write(piece)) await new Promise((resolve) => res.once("drain", resolve));
      piece = "";
    }
  }
  res.end();
}

async function startEventServer() {
  const sockets = new Set();
  const srv = http.createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname.slice(1);
    if (name === "one") {
      res.writeHead(200, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
      return void res.end('{"ok":true}');
    }
    const stream = STREAMS[name];
    if (!stream) return void res.writeHead(404).end();
    writeStream(res, stream).catch(() => res.destroy());
  });
  srv.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve) => srv.listen(0, "127.0.0.1", resolve));
  return {
    url: (name) => `http://127.0.0.1:${srv.address().port}/${name}`,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        srv.close(() => resolve());
      }),
  };
}

// -------------------------------------------------------------- in the page

/** `count` pairs of one small request each (window.fetch, then the native one), each timed alone. */
function requestPairs(page, url, count) {
  return page.evaluate(
    async ({ url, count }) => {
      const nativeFetch = await window.__tarnixBench.getNativeFetch();
      const windowFetch = window.fetch.bind(window);
      const once = async (fetchFn) => {
        const started = performance.now();
        const response = await fetchFn(url);
        const text = await response.text();
        if (response.status !== 200 || text !== '{"ok":true}') throw new Error(`status ${response.status}: ${text}`);
        return performance.now() - started;
      };
      // warm both paths (connections, the plugin's module)
      for (let i = 0; i < 5; i++) await once(windowFetch), await once(nativeFetch);
      const pairs = [];
      for (let i = 0; i < count; i++) pairs.push([await once(windowFetch), await once(nativeFetch)]);
      return pairs;
    },
    { url, count },
  );
}

/** Reads `url` with the chosen fetch, decoding and splitting events as a model adapter does. */
function readInPage(page, url, via) {
  return page.evaluate(
    async ({ url, via, within }) => {
      const fetchFn = via === "native" ? await window.__tarnixBench.getNativeFetch() : window.fetch.bind(window);
      const started = performance.now();
      const response = await fetchFn(url, { signal: AbortSignal.timeout(within) });
      if (response.status !== 200) throw new Error(`status ${response.status}`);
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let pending = "";
      let events = 0;
      let chars = 0;
      let chunks = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        chunks++;
        chars += value.length;
        pending += value;
        let start = 0;
        let end;
        while ((end = pending.indexOf("\n\n", start)) >= 0) {
          events++;
          start = end + 2;
        }
        pending = pending.slice(start);
      }
      return { ms: performance.now() - started, events, bytes: chars, chunks };
    },
    { url, via, within: RUN_WITHIN_MS },
  );
}

// -------------------------------------------------------------------- main

function row(label, reference, ours, unit, scale = 1) {
  const r = median(reference) * scale;
  const o = median(ours) * scale;
  console.log(
    `[bench] ${label.padEnd(34)} window.fetch ${r.toFixed(2).padStart(9)} ${unit}  native ${o.toFixed(2).padStart(9)} ${unit}` +
      `  ratio ${(o / r).toFixed(2)}`,
  );
  return { reference: r, native: o, ratio: o / r, unit };
}

const host = await startServe();
const server = await startEventServer();
let browser;
try {
  browser = await launchChromium();
  const page = await browser.newPage();
  page.setDefaultTimeout(RUN_WITHIN_MS);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load" });
  await page.waitForFunction(() => typeof window.__tarnixBench?.getNativeFetch === "function");

  console.log(`[bench] fetch: ${RUNS} interleaved pairs per stream, ${REQUESTS} per request; medians; host pid ${host.pid}`);
  const results = {};
  for (const [name, stream] of Object.entries(STREAMS)) {
    const times = { window: [], native: [] };
    const chunks = { window: [], native: [] };
    let bytes = 0;
    for (let r = 0; r < RUNS; r++) {
      for (const via of ["window", "native"]) {
        const result = await readInPage(page, server.url(name), via);
        if (result.events !== stream.count) fail(`${name} via ${via}: ${result.events} events of ${stream.count}`);
        times[via].push(result.ms);
        chunks[via].push(result.chunks);
        bytes = result.bytes;
      }
    }
    const label = `${name} ${(bytes / 1e6).toFixed(1)} MB, ${stream.count} events`;
    results[name] = row(label, times.window, times.native, "ms");
    console.log(`[bench]   chunks read: window.fetch ${median(chunks.window)}, native ${median(chunks.native)}`);
  }
  const pairs = await requestPairs(page, server.url("one"), REQUESTS);
  results.request = row("one small request", pairs.map((p) => p[0]), pairs.map((p) => p[1]), "ms");
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify({ fetch: results })}`);
} finally {
  await browser?.close();
  await server.close();
  await host.stop();
}
