#!/usr/bin/env node
// The road of an MCP tool call, measured against its reference in one run:
//   - through Tarnix: the served page (serve mode, Debian's Chromium, HOME in
//     a fresh temporary folder) calls `echo` of the reference "everything"
//     server over stdio --calls times one after another, each call going
//     page → host bridge → child's standard input → child → standard output
//     → event → page;
//   - direct: the same server and the same calls made by the MCP SDK from
//     Node over its own stdio transport;
//   - and, for scale, one bare bridge round trip of the page (`greet`), which
//     each call through Tarnix makes once (its `mcp_write`).
// Rounds alternate between the two (--rounds, default 3); the figures are the
// medians per call over the rounds, and their ratio. Last, the host's memory
// while a child writes one line of --flood-mib MiB (default 1024) that never
// ends: its resident set before and its peak while the line is read. Prints figures; it never judges them.
// Exits non-zero only when a measurement could not run.
//
//   node bench/mcp_bench.mjs [--calls N] [--rounds N]

import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

import { launchChromium, makeHome, startServe } from "../tests/e2e/host.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    calls: { type: "string", default: "1000" },
    rounds: { type: "string", default: "3" },
    "flood-mib": { type: "string", default: "1024" },
  },
});
const CALLS = positive(opts.calls, "--calls");
const ROUNDS = positive(opts.rounds, "--rounds");
const FLOOD_MIB = positive(opts["flood-mib"], "--flood-mib");
const WITHIN_MS = 600000;

const e2eDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../tests/e2e");
const requireE2e = createRequire(path.join(e2eDir, "package.json"));
const EVERYTHING = requireE2e.resolve("@modelcontextprotocol/server-everything/dist/index.js");

async function sdk(subpath) {
  try {
    return await import(pathToFileURL(requireE2e.resolve(`@modelcontextprotocol/sdk/${subpath}`)).href);
  } catch (error) {
    fail(`cannot load the MCP SDK from tests/e2e/node_modules (run scripts/setup): ${error.message}`);
  }
}

/** A field of /proc/{pid}/status in KiB. */
function statusKib(pid, field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  if (!match) fail(`no ${field} in /proc/${pid}/status`);
  return Number(match[1]);
}

/** The host's resident set before, and its peak while a child writes one endless line. */
async function floodFigures(page, pid) {
  const marker = path.join(home, "flood-done");
  const script = `head -c ${FLOOD_MIB * 1024 * 1024} /dev/zero; touch '${marker}'; sleep 600`;
  writeFileSync(`/proc/${pid}/clear_refs`, "5"); // the peak counts from here
  const beforeKib = statusKib(pid, "VmRSS");
  await page.evaluate((script) => window.__tarnixBench.invoke("mcp_spawn", { id: "flood", command: "/bin/sh", args: ["-c", script], env: {} }), script);
  const deadline = Date.now() + WITHIN_MS;
  while (!existsSync(marker)) {
    if (Date.now() > deadline) fail("the flood did not end in time");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const peakKib = statusKib(pid, "VmHWM");
  await page.evaluate(() => window.__tarnixBench.invoke("mcp_kill", { id: "flood" }));
  return { floodMiB: FLOOD_MIB, hostRssBeforeMiB: beforeKib / 1024, hostPeakDuringFloodMiB: peakKib / 1024 };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(3)} ms`;

async function directRound(client) {
  const start = performance.now();
  for (let i = 0; i < CALLS; i++) {
    const result = await client.callTool({ name: "echo", arguments: { message: `m${i}` } });
    if (result.content?.[0]?.text !== `Echo: m${i}`) fail(`direct call ${i} answered ${JSON.stringify(result)}`);
  }
  return (performance.now() - start) / CALLS;
}

async function greetRound(page) {
  return page.evaluate(async (calls) => {
    const { invoke } = window.__tarnixBench;
    const start = performance.now();
    for (let i = 0; i < calls; i++) await invoke("greet", { name: "bench" });
    return (performance.now() - start) / calls;
  }, CALLS);
}

async function tarnixRound(page) {
  return page.evaluate(async (calls) => {
    const { mcpManager } = window.__tarnixBench.mcp;
    const start = performance.now();
    for (let i = 0; i < calls; i++) {
      const result = await mcpManager.callTool("everything", "echo", { message: `m${i}` });
      if (result !== `Echo: m${i}`) throw new Error(`call ${i} answered ${JSON.stringify(result)}`);
    }
    return (performance.now() - start) / calls;
  }, CALLS);
}

const home = await makeHome("tarnix-mcp-bench-");
let host;
let browser;
let client;
try {
  host = await startServe({ env: { HOME: home } });
  browser = await launchChromium();
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(WITHIN_MS);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", timeout: 60000 });
  await page.waitForFunction(() => window.__tarnixBench?.mcp !== undefined && window.__tarnixBench?.invoke !== undefined, null, {
    timeout: 60000,
  });
  await page.evaluate(
    ({ command, args }) => window.__tarnixBench.mcp.mcpManager.connectServer({ name: "everything", command, args }),
    { command: process.execPath, args: [EVERYTHING, "stdio"] },
  );

  const { Client } = await sdk("client/index.js");
  const { StdioClientTransport } = await sdk("client/stdio.js");
  client = new Client({ name: "bench", version: "0.0.0" });
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [EVERYTHING, "stdio"], stderr: "ignore" }));

  // One short warm-up of each road, then the alternating rounds.
  await tarnixRound(page).catch((e) => fail(`the page's calls failed: ${e.message}`));
  await directRound(client);
  const ours = [];
  const direct = [];
  const greet = [];
  for (let r = 0; r < ROUNDS; r++) {
    ours.push(await tarnixRound(page));
    direct.push(await directRound(client));
    greet.push(await greetRound(page));
  }
  const figures = {
    calls: CALLS,
    rounds: ROUNDS,
    tarnixPerCallMs: median(ours),
    directPerCallMs: median(direct),
    ratio: median(ours) / median(direct),
    greetPerCallMs: median(greet),
    ...(await floodFigures(page, host.pid)),
  };
  console.log(`echo round trip, ${CALLS} sequential calls, median of ${ROUNDS} rounds`);
  console.log(`  through Tarnix (page → host → child → page): ${ms(figures.tarnixPerCallMs)} per call`);
  console.log(`  SDK directly from Node over stdio:           ${ms(figures.directPerCallMs)} per call`);
  console.log(`  ratio:                                        ${figures.ratio.toFixed(2)}×`);
  console.log(`  for scale, one bare bridge round trip (greet): ${ms(figures.greetPerCallMs)}`);
  console.log(`endless line of ${FLOOD_MIB} MiB from a child`);
  console.log(`  host resident set before: ${figures.hostRssBeforeMiB.toFixed(1)} MiB, peak while it was read: ${figures.hostPeakDuringFloodMiB.toFixed(1)} MiB`);
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify(figures)}`);
} finally {
  await client?.close().catch(() => {});
  await browser?.close();
  await host?.stop();
}
