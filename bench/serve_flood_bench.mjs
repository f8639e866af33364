#!/usr/bin/env node
// Serve mode under a flood of idle connections that never show the token:
// the host's resident memory, open descriptors and processor time, and the
// answer time of a client with the token, before, during and after the flood.
// Real host in serve mode; the idle connections are held by worker processes
// of this script (so no one process needs more descriptors than the usual
// limit). Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/serve_flood_bench.mjs [--connections N] [--workers N] [--calls N]

import { fork } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    connections: { type: "string", default: "24000" },
    workers: { type: "string", default: "4" },
    calls: { type: "string", default: "200" },
    "call-timeout-ms": { type: "string", default: "5000" },
    worker: { type: "boolean", default: false },
    port: { type: "string", default: "0" },
    count: { type: "string", default: "0" },
  },
});

// ------------------------------------------------------------------ a worker

/**
 * Opens `count` connections to the port (at most 256 connecting at once),
 * sends nothing on them and holds them until told to stop. Reports how many
 * were opened and how many the host has closed since.
 */
async function runWorker(port, count) {
  const sockets = new Set();
  let opened = 0;
  let failed = 0;
  let closedByHost = 0;
  let stopping = false;
  const openOne = () =>
    new Promise((resolve) => {
      const s = net.connect({ host: "127.0.0.1", port });
      s.setTimeout(20000);
      let settled = false;
      const done = () => {
        if (!settled) {
          settled = true;
          resolve();
        }
      };
      s.on("connect", () => {
        opened++;
        sockets.add(s);
        s.setTimeout(0);
        done();
      });
      s.on("timeout", () => {
        failed++;
        s.destroy();
        done();
      });
      s.on("error", () => {
        if (!sockets.has(s)) failed++;
        done();
      });
      s.on("close", () => {
        if (sockets.delete(s) && !stopping) closedByHost++;
        done();
      });
      s.on("data", () => {});
    });
  let next = 0;
  const lanes = Array.from({ length: 256 }, async () => {
    while (next < count) {
      next++;
      await openOne();
    }
  });
  await Promise.all(lanes);
  process.send({ type: "opened", opened, failed });
  process.on("message", (m) => {
    if (m.type === "report") process.send({ type: "report", opened, failed, closedByHost, held: sockets.size });
    if (m.type === "stop") {
      stopping = true;
      for (const s of sockets) s.destroy();
      process.send({ type: "stopped" }, () => process.exit(0));
    }
  });
}

if (opts.worker) {
  await runWorker(positive(opts.port, "--port"), positive(opts.count, "--count"));
} else {
  await main();
}

// ------------------------------------------------------------ measurements

function procStat(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  // utime and stime are fields 14 and 15 of the whole line, in clock ticks (100 per second here)
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function residentMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const m = /VmRSS:\s+(\d+) kB/.exec(status);
  return m ? Number(m[1]) / 1024 : NaN;
}

function descriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

/** The host's processor use over `ms`, in per cent of one core. */
async function cpuPercent(pid, ms) {
  const a = procStat(pid);
  const t = performance.now();
  await new Promise((r) => setTimeout(r, ms));
  return ((procStat(pid) - a) / ((performance.now() - t) / 1000)) * 100;
}

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

/** One command on a fresh connection with the bearer token; resolves {ms, status}. */
function invoke(host, command, args, timeoutMs) {
  const body = JSON.stringify(args);
  const started = performance.now();
  return new Promise((resolve) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port: host.port,
        method: "POST",
        path: `/ipc/${encodeURIComponent(command)}`,
        agent: false,
        headers: {
          Authorization: `Bearer ${host.token}`,
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
          Connection: "close",
        },
        timeout: timeoutMs,
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ ms: performance.now() - started, status: res.statusCode, body: text }));
      },
    );
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", (error) => resolve({ ms: performance.now() - started, status: 0, body: error.message }));
    req.end(body);
  });
}

async function goodClient(host, calls, timeoutMs, home) {
  const times = [];
  let failed = 0;
  const started = performance.now();
  for (let i = 0; i < calls; i++) {
    const r = await invoke(host, "greet", { name: "Ada" }, timeoutMs);
    if (r.status === 200) times.push(r.ms);
    else failed++;
    // A host that answers nothing would make the run last calls × timeout.
    if (failed >= 3 && times.length === 0) break;
  }
  times.sort((a, b) => a - b);
  const write = await invoke(
    host,
    "atomic_write_text",
    { path: path.join(home, "bench-written.txt"), content: "x" },
    timeoutMs,
  );
  const shell = await invoke(host, "run_shell_command", { command: "echo ok", sandboxEnabled: false }, timeoutMs);
  return {
    answered: times.length,
    failed,
    p50Ms: quantile(times, 0.5),
    p99Ms: quantile(times, 0.99),
    maxMs: times.at(-1) ?? NaN,
    seconds: (performance.now() - started) / 1000,
    atomicWrite: write.status === 200 ? "ok" : `failed (${write.status} ${write.body.slice(0, 80)})`,
    shellCommand: shell.status === 200 ? "ok" : `failed (${shell.status} ${shell.body.slice(0, 80)})`,
  };
}

async function snapshot(host, label, calls, timeoutMs) {
  const cpu = await cpuPercent(host.pid, 3000);
  const s = {
    label,
    rssMiB: residentMiB(host.pid),
    descriptors: descriptors(host.pid),
    cpuPercentIdle: cpu,
    client: await goodClient(host, calls, timeoutMs, host.home),
  };
  s.rssMiBAfterCalls = residentMiB(host.pid);
  s.descriptorsAfterCalls = descriptors(host.pid);
  return s;
}

function print(s) {
  const f = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "-");
  const c = s.client;
  console.log(
    `[bench] ${s.label}: host RSS ${f(s.rssMiB)} MiB, ${s.descriptors} descriptors, ${f(s.cpuPercentIdle)} % CPU; ` +
      `token holder: ${c.answered} answered, ${c.failed} failed, p50 ${f(c.p50Ms, 2)} ms, p99 ${f(c.p99Ms, 2)} ms, ` +
      `max ${f(c.maxMs, 2)} ms; atomic_write_text ${c.atomicWrite}, run_shell_command ${c.shellCommand}; ` +
      `after the calls RSS ${f(s.rssMiBAfterCalls)} MiB, ${s.descriptorsAfterCalls} descriptors`,
  );
}

async function main() {
  const { startServe, TARNIX_TEST_BIN } = await import("../tests/e2e/host.mjs");
  const connections = positive(opts.connections, "--connections");
  const workerCount = positive(opts.workers, "--workers");
  const calls = positive(opts.calls, "--calls");
  const timeoutMs = positive(opts["call-timeout-ms"], "--call-timeout-ms");

  const host = await startServe({ bin: TARNIX_TEST_BIN });
  console.log(`[bench] host ${TARNIX_TEST_BIN} pid ${host.pid}, ${connections} idle connections from ${workerCount} workers`);
  const results = { connections, workers: workerCount, calls };
  const workers = [];
  try {
    results.before = await snapshot(host, "before the flood", calls, timeoutMs);
    print(results.before);

    const script = fileURLToPath(import.meta.url);
    const floodStart = performance.now();
    const share = Math.ceil(connections / workerCount);
    const openedReports = [];
    for (let i = 0; i < workerCount; i++) {
      const count = Math.min(share, connections - i * share);
      if (count <= 0) break;
      const w = fork(script, ["--worker", "--port", String(host.port), "--count", String(count)], {
        stdio: ["ignore", "inherit", "inherit", "ipc"],
      });
      workers.push(w);
      openedReports.push(
        new Promise((resolve, reject) => {
          w.once("message", resolve);
          w.once("exit", (code) => reject(new Error(`a worker ended early (exit ${code})`)));
        }),
      );
    }
    const opened = await Promise.all(openedReports);
    results.floodOpened = opened.reduce((n, r) => n + r.opened, 0);
    results.floodFailed = opened.reduce((n, r) => n + r.failed, 0);
    results.floodOpenSeconds = (performance.now() - floodStart) / 1000;
    console.log(
      `[bench] flood: ${results.floodOpened} connections opened, ${results.floodFailed} not, ` +
        `in ${results.floodOpenSeconds.toFixed(1)} s`,
    );

    results.during = await snapshot(host, "during the flood", calls, timeoutMs);
    print(results.during);
    const reports = await Promise.all(
      workers.map(
        (w) =>
          new Promise((resolve) => {
            w.once("message", resolve);
            w.send({ type: "report" });
          }),
      ),
    );
    results.closedByHost = reports.reduce((n, r) => n + r.closedByHost, 0);
    results.stillHeld = reports.reduce((n, r) => n + r.held, 0);
    console.log(
      `[bench] of the flood's connections the host has closed ${results.closedByHost}; ` +
        `${results.stillHeld} are still open on the client side (queued or taken by the host)`,
    );

    await Promise.all(
      workers.map(
        (w) =>
          new Promise((resolve) => {
            w.once("exit", resolve);
            w.send({ type: "stop" });
          }),
      ),
    );
    workers.length = 0;
    await new Promise((r) => setTimeout(r, 1000));
    results.after = await snapshot(host, "after the flood", calls, timeoutMs);
    print(results.after);
  } finally {
    for (const w of workers) w.kill("SIGKILL");
    await host.stop();
  }
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify(results)}`);
}
