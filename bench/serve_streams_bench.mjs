#!/usr/bin/env node
// Serve mode with event streams that never read: the host's peak resident
// memory while events pile up for them, and how many of the streams it has
// closed. Real host in serve mode (build/tarnix-test, or TARNIX_TEST_BIN).
// Prints figures; it never judges them. Exits non-zero only when a measurement
// could not run.
//
//   node bench/serve_streams_bench.mjs [--streams N] [--events N] [--event-kib N]

import { readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { parseArgs } from "node:util";

import { startServe, TARNIX_TEST_BIN } from "../tests/e2e/host.mjs";
import { positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    streams: { type: "string", default: "200" },
    events: { type: "string", default: "100" },
    "event-kib": { type: "string", default: "256" },
  },
});

const STREAMS = positive(opts.streams, "--streams");
const EVENTS = positive(opts.events, "--events");
const EVENT_BYTES = positive(opts["event-kib"], "--event-kib") * 1024;

const host = await startServe({ bin: TARNIX_TEST_BIN });
const residentMiB = () =>
  Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${host.pid}/status`, "utf8"))[1]) / 1024;

function invoke(command, args) {
  const body = JSON.stringify(args);
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port: host.port,
        method: "POST",
        path: `/ipc/${encodeURIComponent(command)}`,
        agent: false,
        headers: { Authorization: `Bearer ${host.token}`, "Content-Length": Buffer.byteLength(body) },
      },
      (res) => {
        res.resume();
        res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`${command}: ${res.statusCode}`))));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

/** An event stream that reads its response header, then nothing more; resolves once it is open. */
function openStream() {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: "127.0.0.1", port: host.port });
    const stream = { socket: s, closedByHost: false };
    s.on("connect", () =>
      s.write(
        `GET /events?label=main HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\nAuthorization: Bearer ${host.token}\r\n\r\n`,
      ),
    );
    s.once("data", () => {
      s.pause();
      resolve(stream);
    });
    s.on("error", reject);
  });
}

/** Whether the host has closed the stream: read what is queued and see if the end follows. */
function closedByHost(stream, waitMs) {
  return new Promise((resolve) => {
    const s = stream.socket;
    const timer = setTimeout(() => resolve(false), waitMs);
    s.on("end", () => {
      clearTimeout(timer);
      resolve(true);
    });
    s.on("close", () => {
      clearTimeout(timer);
      resolve(true);
    });
    s.resume();
  });
}

try {
  await invoke("plugin:event|listen", { event: "flood" });
  const idleMiB = residentMiB();
  const streams = [];
  for (let i = 0; i < STREAMS; i++) streams.push(await openStream());
  const payload = "e".repeat(EVENT_BYTES);
  let peak = residentMiB();
  for (let i = 0; i < EVENTS; i++) {
    await invoke("plugin:event|emit", { event: "flood", payload });
    peak = Math.max(peak, residentMiB());
  }
  await new Promise((r) => setTimeout(r, 1000));
  peak = Math.max(peak, residentMiB());
  const closed = (await Promise.all(streams.map((s) => closedByHost(s, 10000)))).filter(Boolean).length;
  for (const s of streams) s.socket.destroy();
  const results = {
    streams: STREAMS,
    events: EVENTS,
    eventKiB: EVENT_BYTES / 1024,
    idleMiB,
    peakMiB: peak,
    closedByHost: closed,
  };
  console.log(
    `[bench] ${STREAMS} streams that never read, ${EVENTS} events of ${EVENT_BYTES / 1024} KiB each: ` +
      `host RSS ${idleMiB.toFixed(1)} MiB before, peak ${peak.toFixed(1)} MiB; ` +
      `${closed} of the streams closed by the host`,
  );
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify(results)}`);
} finally {
  await host.stop();
}
