#!/usr/bin/env node
// What the agent loop costs per turn beyond the model's own time, in the
// served page against the real host (serve mode, Debian's Chromium, HOME in a
// fresh temporary folder) and the scripted model server of tests/support,
// which answers every request at once in Anthropic's wire format.
//
// One run of `runAgentLoop` of --turns turns: the model asks for a no-op tool
// --turns - 1 times, one call per turn, then answers with text. Every answer
// is the same size. The conversation grows by one assistant message (with its
// tool call and result) per turn, and every request resends the whole history.
//
// Method. The model's own time of a request is what the server spends on it:
// from the request's arrival (its body fully read) to the end of the answer
// (the last byte handed to the socket). Everything else is loop overhead:
// the answer's way back through the host and the adapter, the store, the
// tool batch, the execution trace, the checkpoint and log writes, the prompt
// and budget work of the next turn, and the next request's way out, body and
// all. Two figures, on the server's clock only or on the page's clock only,
// so no two clocks are set against each other:
//   - per turn: for each turn after the first, the time from the end of the
//     previous answer to the arrival of this turn's request (--turns - 1
//     values: mean, p50, p90, p99; also for the first and the last 100);
//   - whole run: (the run's wall time in the page, from calling the loop to
//     its result, minus the sum of the model's own times) / --turns; this
//     adds the run's start (routing, prompt assembly) and end.
// For comparison, --bare calls of the adapter alone (no loop), made first
// and again after the loop, each time on a quiet host in a page of their
// own, each with the system prompt of the loop (taken from a two-turn run
// just before), a one-message history and the same answer: the page's time
// from the call to its end, and that time minus the server's time for it.
// The loop's per-turn figure minus this bare figure is about what the loop
// itself adds on top of one model call's transport; the bare request stays
// the size of the loop's first while the loop's grows, so the first 100
// turns are the fair comparison. On a machine whose load changes during the
// run, the "paired" line sets the first 100 turns beside the bare calls
// before and the last 100 beside the bare calls after.
//
// A finished run of four messages or more is followed by the memory
// extraction, a request of its own after the last turn (it is part of every
// interactive run the user makes, so it stays on). It is answered the way the
// service answers a conversation with nothing worth keeping ("[]"), kept out
// of the loop's requests and counted apart; it is made after the run's last
// answer and is not waited for, so it adds nothing to the turns measured.
//
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
// The loop's conversation is the one the chat view shows (--chat shown, the
// default), or it is made without being opened, so that the page renders
// nothing of it (--chat hidden): the difference is the chat view's share.
//
// Beside their reference, in the same run: the last 100 turns against the
// first 100 (p50; a loop whose per-turn work does not grow with the
// conversation stays near 1.0×), and each one's overhead over the bare call
// (p50 of the loop's turn minus p50 of the bare call beyond the model).
//
// With --profile PREFIX, Chromium's sampling profiler records the page
// during the first and the last 100 turns of the loop (PREFIX-first and
// PREFIX-last .cpuprofile, readable in the browser's performance panel), and
// the functions with the most time of their own in each window are printed
// in milliseconds per turn. A profiled run is slower: read its figures for
// where the time goes, and measure without it.
//
//   node bench/agent_loop_bench.mjs [--turns N] [--bare N] [--chat shown|hidden] [--profile PREFIX]

import { writeFile } from "node:fs/promises";
import { performance } from "node:perf_hooks";
import { parseArgs } from "node:util";

import { divertMemoryExtraction } from "../tests/e2e/app.mjs";
import { launchChromium, startServe } from "../tests/e2e/host.mjs";
import { anthropic, startModelServer } from "../tests/support/model_server.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    turns: { type: "string", default: "1000" },
    bare: { type: "string", default: "100" },
    chat: { type: "string", default: "shown" },
    profile: { type: "string" },
  },
});
if (opts.chat !== "shown" && opts.chat !== "hidden") fail(`--chat is "shown" or "hidden", not "${opts.chat}"`);
const CHAT_SHOWN = opts.chat === "shown";
const TURNS = positive(opts.turns, "--turns");
const BARE = positive(opts.bare, "--bare");
const RUN_WITHIN_MS = 1_200_000;
const ROUTE = "POST /v1/messages";
const KEY = "sk-bench-0123456789abcdefghij";
const MODEL = "claude-sonnet-4-6";
const EDGE = 100;

const clock = () => performance.timeOrigin + performance.now();

function quantile(values, q) {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}
const mean = (values) => (values.length === 0 ? NaN : values.reduce((a, b) => a + b, 0) / values.length);
const figures = (values) => ({ n: values.length, mean: mean(values), p50: quantile(values, 0.5), p90: quantile(values, 0.9), p99: quantile(values, 0.99) });
const ms = (v) => `${v.toFixed(2)} ms`;
const line = (f) => `mean ${ms(f.mean)}  p50 ${ms(f.p50)}  p90 ${ms(f.p90)}  p99 ${ms(f.p99)}  (${f.n})`;

// ------------------------------------------------------------- the answers

/** The answer to request `index` of a run of `turns`: a no-op tool call, the last one a text of about the same size. */
function answerFor(index, turns) {
  const tag = String(index).padStart(6, "0");
  if (index < turns - 1) {
    return anthropic.stream(
      anthropic.message({
        id: `msg_bench_${tag}`,
        blocks: [{ type: "tool_use", id: `toolu_bench_${tag}`, name: "bench_noop", input: { n: index } }],
        stopReason: "tool_use",
      }),
    );
  }
  return anthropic.stream(anthropic.message({ id: `msg_bench_${tag}`, blocks: [{ type: "text", text: `done after ${tag}` }] }));
}

/** Answers at once and notes when each answer's last byte left; `arrived`, when given, sees each request's index first. */
function answering(server, finishedAt, pick, arrived) {
  server.handle(ROUTE, async (record, { res }) => {
    res.once("finish", () => (finishedAt[record.index] = clock()));
    if (arrived) await arrived(record.index);
    return pick(record.index);
  });
}

// ------------------------------------------------------------- profiling

/** Self time per function of a .cpuprofile, in ms, largest first. */
function selfTimes(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas ?? [];
  profile.samples.forEach((id, i) => {
    const f = byId.get(id)?.callFrame;
    if (!f) return;
    const file = f.url ? f.url.slice(f.url.lastIndexOf("/") + 1) : "";
    const key = `${f.functionName || "(anonymous)"} ${file}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i + 1] ?? 0) / 1000);
  });
  return [...self].sort((a, b) => b[1] - a[1]);
}

/** Starts and stops the page's profiler around the first and the last `EDGE` turns of a loop run. */
function profilerWindows(cdp, turns, prefix) {
  const windows = [
    { name: "first", from: 1, to: Math.min(EDGE + 1, turns) },
    { name: "last", from: Math.max(1, turns - EDGE), to: turns },
  ];
  const done = [];
  let open = null;
  const stop = async () => {
    const { profile } = await cdp.send("Profiler.stop");
    await writeFile(`${prefix}-${open.name}.cpuprofile`, JSON.stringify(profile));
    done.push({ ...open, profile });
    open = null;
  };
  return {
    async arrived(index) {
      if (open && index >= open.to) await stop();
      const next = windows.find((w) => w.from === index && !done.some((d) => d.name === w.name));
      if (!open && next) {
        await cdp.send("Profiler.start");
        open = next;
      }
    },
    async finish() {
      if (open) await stop();
      return done;
    },
  };
}

/** The server's own time for each request: arrival to the end of its answer. */
function modelTimes(server, finishedAt, count) {
  const records = server.requests.slice(0, count);
  if (records.length !== count || records.some((r) => finishedAt[r.index] === undefined)) {
    fail(`the server saw ${records.length} finished requests of ${count}`);
  }
  if (records.some((r) => r.unscripted)) fail("a request reached the server unscripted");
  return records.map((r) => finishedAt[r.index] - r.receivedAt);
}

/** A page of its own (a new browser context) on the host, its bench hooks loaded. */
async function freshPage() {
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(60000);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load" });
  await page.waitForSelector("html[data-ready=true]");
  await page.waitForFunction(
    () => typeof window.__tarnixBench?.agent?.runAgentLoop === "function" && typeof window.__tarnixBench?.llm?.start === "function",
  );
  return page;
}

/**
 * One run of the loop of `turns` turns in the page; resolves with its wall
 * time, the server's records of its requests and when each answer ended.
 */
async function loopRun(page, turns, profiler) {
  server.reset();
  const finishedAt = [];
  answering(server, finishedAt, (index) => answerFor(index, turns), profiler?.arrived);
  const conversationId = await page.evaluate(
    async ({ key, baseUrl, model, chatShown }) => {
      const s = window.__tarnixBench.agent;
      await s.whenIndexMerged();
      s.useSettingsStore.setState((st) => {
        const p = st.providers.find((x) => x.id === "anthropic");
        p.apiKey = key;
        p.baseUrl = baseUrl;
        p.enabled = true;
        st.activeModel = { providerId: "anthropic", modelId: model };
        delete st.agentMaxTurns;
      });
      if (!s.toolRegistry.get("bench_noop")) {
        s.toolRegistry.register({
          name: "bench_noop",
          description: "does nothing",
          inputSchema: { type: "object", properties: { n: { type: "number" } } },
          execute: async () => "ok",
        });
      }
      const id = chatShown
        ? s.useChatStore.getState().createConversation(null)
        : s.useChatStore.getState().createConversation(null, { skipActivate: true });
      window.__benchRun = null;
      const started = performance.now();
      s.runAgentLoop(id, "Call bench_noop until told otherwise.").then(
        (result) => (window.__benchRun = { result, wallMs: performance.now() - started }),
        (error) => (window.__benchRun = { result: { reason: "thrown", error: String(error?.stack ?? error) }, wallMs: performance.now() - started }),
      );
      return id;
    },
    { key: KEY, baseUrl: server.url, model: MODEL, chatShown: CHAT_SHOWN },
  );
  await page.waitForFunction(() => window.__benchRun !== null, null, { timeout: RUN_WITHIN_MS, polling: 250 });
  const run = await page.evaluate((id) => {
    const c = window.__tarnixBench.agent.useChatStore.getState().conversations[id];
    const calls = c.messages.flatMap((m) => m.toolCalls ?? []);
    return { ...window.__benchRun, messages: c.messages.length, answered: calls.filter((x) => x.result === "ok").length };
  }, conversationId);
  if (run.result.reason !== "completed") fail(`the run ended ${JSON.stringify(run.result)}`);
  if (server.requests.length !== turns) {
    // A repeated request (a retry, a compression call) sends no more history than the one before it.
    const sizes = server.requests.map((r) => (Array.isArray(r.body?.messages) ? r.body.messages.length : -1));
    const repeats = sizes.flatMap((n, i) => (i > 0 && n <= sizes[i - 1] ? [`#${i} (${n} messages after ${sizes[i - 1]})`] : []));
    fail(`the run sent ${server.requests.length} requests, not ${turns}; not growing: ${repeats.join(", ") || "none"}; ended ${JSON.stringify(run.result)}`);
  }
  if (run.answered !== turns - 1) fail(`${run.answered} of ${turns - 1} tool calls were answered`);
  return { ...run, requests: [...server.requests], model: modelTimes(server, finishedAt, turns), finishedAt };
}

/** `count` bare adapter calls, one after another; resolves with each one's page time and server time. */
async function bareCalls(page, count, systemPrompt) {
  server.reset();
  const finishedAt = [];
  answering(server, finishedAt, () => answerFor(0, 2));
  const times = await page.evaluate(
    async ({ count, key, baseUrl, model, systemPrompt, within }) => {
      const llm = window.__tarnixBench.llm;
      const out = [];
      for (let i = 0; i < count; i++) {
        const id = llm.start({
          apiFormat: "anthropic",
          messages: [{ id: `u${i}`, role: "user", content: "Call bench_noop.", timestamp: Date.now() }],
          options: { model, apiKey: key, baseUrl, systemPrompt, maxTokens: 32768 },
          record: "count",
        });
        // The call's own start and end times count; this wait only paces the next call.
        const deadline = performance.now() + within;
        let state = llm.state(id);
        while (state.endedAt === null) {
          if (performance.now() > deadline) throw new Error(`bare call ${i} did not end`);
          await new Promise((resolve) => setTimeout(resolve, 0));
          state = llm.state(id);
        }
        if (state.error) throw new Error(`bare call ${i}: ${state.error.message}`);
        if (state.counts.tool_use !== 1) throw new Error(`bare call ${i} saw ${state.counts.tool_use ?? 0} tool calls`);
        out.push(state.endedAt - state.startedAt);
        llm.forget(id);
      }
      return out;
    },
    { count, key: KEY, baseUrl: server.url, model: MODEL, systemPrompt, within: 60000 },
  );
  const model = modelTimes(server, finishedAt, count);
  return { times, model, requestBytes: Buffer.byteLength(server.requests[0].rawBody) };
}

// -------------------------------------------------------------------- main

const host = await startServe();
const server = divertMemoryExtraction(await startModelServer());
let browser;
try {
  browser = await launchChromium();
  console.log(
    `[bench] agent loop: one run of ${TURNS} turns (${TURNS - 1} no-op tool calls, then the answer), ${BARE} bare adapter calls; ` +
      `chat view ${CHAT_SHOWN ? "showing the loop's conversation" : "not showing it"}; host pid ${host.pid}`,
  );

  // ---- bare adapter calls with the loop's system prompt and the same answer, on a quiet host
  let page = await freshPage();
  const probe = await loopRun(page, 2);
  const systemPrompt = probe.requests[0].body.system.map((b) => b.text).join("\n\n");
  const bare = await bareCalls(page, BARE, systemPrompt);
  await page.context().close();
  const bareRoundTrip = figures(bare.times);
  const bareBeyondModel = figures(bare.times.map((t, i) => t - bare.model[i]));

  // ---- the loop, in a page of its own
  page = await freshPage();
  let profiler = null;
  if (opts.profile) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    profiler = profilerWindows(cdp, TURNS, opts.profile);
  }
  const run = await loopRun(page, TURNS, profiler);
  for (const w of (await profiler?.finish()) ?? []) {
    const perTurn = Math.max(1, w.to - w.from);
    console.log(`[bench] profile   turns ${w.from}..${w.to} (${opts.profile}-${w.name}.cpuprofile), self time per turn:`);
    for (const [fn, total] of selfTimes(w.profile).slice(0, 25)) console.log(`[bench] profile     ${(total / perTurn).toFixed(3).padStart(8)} ms  ${fn}`);
  }
  await page.context().close();
  // What the run leaves going after its end (the memory extraction, the last writes) settles first.
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const extractions = server.diverted.length;

  // ---- the same bare calls again after the loop, so that each end of the run has a reference next to it in time
  page = await freshPage();
  const bareAfter = await bareCalls(page, BARE, systemPrompt);
  await page.context().close();
  const bareAfterBeyondModel = figures(bareAfter.times.map((t, i) => t - bareAfter.model[i]));

  const modelSum = run.model.reduce((a, b) => a + b, 0);
  const gaps = [];
  for (let i = 1; i < TURNS; i++) gaps.push(run.requests[i].receivedAt - run.finishedAt[i - 1]);
  const perTurn = figures(gaps);
  const firstTurns = figures(gaps.slice(0, EDGE));
  const lastTurns = figures(gaps.slice(-EDGE));
  const wholeRunPerTurn = (run.wallMs - modelSum) / TURNS;
  const startAndEnd = run.wallMs - modelSum - gaps.reduce((a, b) => a + b, 0);
  const firstBytes = Buffer.byteLength(run.requests[0].rawBody);
  const lastBytes = Buffer.byteLength(run.requests[TURNS - 1].rawBody);

  console.log(`[bench] loop      ${TURNS} turns in ${(run.wallMs / 1000).toFixed(2)} s; model's own time ${ms(modelSum)} in all (${ms(modelSum / TURNS)} per request)`);
  console.log(`[bench] loop      overhead per turn, whole run: ${ms(wholeRunPerTurn)}  (start and end of the run: ${ms(startAndEnd)})`);
  console.log(`[bench] loop      answer end → next request, all turns:   ${line(perTurn)}`);
  console.log(`[bench] loop      answer end → next request, first ${EDGE}:   ${line(firstTurns)}`);
  console.log(`[bench] loop      answer end → next request, last ${EDGE}:    ${line(lastTurns)}`);
  console.log(`[bench] loop      memory extractions answered apart: ${extractions}`);
  console.log(`[bench] loop      request body ${(firstBytes / 1024).toFixed(1)} KiB at turn 1, ${(lastBytes / 1024).toFixed(1)} KiB at turn ${TURNS}; ${run.messages} messages stored`);
  console.log(`[bench] bare      adapter call, call → end:               ${line(bareRoundTrip)}  request body ${(bare.requestBytes / 1024).toFixed(1)} KiB`);
  console.log(`[bench] bare      the same minus the model's own time:     ${line(bareBeyondModel)}`);
  console.log(`[bench] bare      after the loop, minus the model's own time: ${line(bareAfterBeyondModel)}`);
  console.log(`[bench] loop − bare  per turn (p50, first ${EDGE} turns): ${ms(firstTurns.p50 - bareBeyondModel.p50)}`);
  console.log(`[bench] loop − bare  per turn (p50, last ${EDGE} turns):  ${ms(lastTurns.p50 - bareBeyondModel.p50)}`);
  console.log(
    `[bench] ratio     last ${EDGE} / first ${EDGE} turns (p50): ${(lastTurns.p50 / firstTurns.p50).toFixed(2)}×; ` +
      `beside the bare call (p50 ${ms(bareBeyondModel.p50)}): first ${(firstTurns.p50 / bareBeyondModel.p50).toFixed(2)}×, last ${(lastTurns.p50 / bareBeyondModel.p50).toFixed(2)}×`,
  );

  // A machine whose load changes during the run moves both ends; each end beside the bare calls nearest to it in time.
  const pairedLastOverFirst = lastTurns.p50 / bareAfterBeyondModel.p50 / (firstTurns.p50 / bareBeyondModel.p50);
  console.log(
    `[bench] paired    first ${EDGE} / bare before ${(firstTurns.p50 / bareBeyondModel.p50).toFixed(2)}×, last ${EDGE} / bare after ` +
      `${(lastTurns.p50 / bareAfterBeyondModel.p50).toFixed(2)}×: last over first ${pairedLastOverFirst.toFixed(2)}×; ` +
      `last − bare after ${ms(lastTurns.p50 - bareAfterBeyondModel.p50)}`,
  );
  console.log(
    `TARNIX_BENCH_RESULTS ${JSON.stringify({
      turns: TURNS,
      bareCalls: BARE,
      chatShown: CHAT_SHOWN,
      lastOverFirst: lastTurns.p50 / firstTurns.p50,
      overBare: { first: firstTurns.p50 - bareBeyondModel.p50, last: lastTurns.p50 - bareBeyondModel.p50 },
      loop: {
        wallMs: run.wallMs,
        modelMs: modelSum,
        overheadPerTurnMs: wholeRunPerTurn,
        startAndEndMs: startAndEnd,
        perTurn,
        firstTurns,
        lastTurns,
        requestBytes: { first: firstBytes, last: lastBytes },
        messages: run.messages,
      },
      bare: { roundTrip: bareRoundTrip, beyondModel: bareBeyondModel, requestBytes: bare.requestBytes },
      bareAfter: { beyondModel: bareAfterBeyondModel },
      paired: { lastOverFirst: pairedLastOverFirst, lastOverBareAfter: lastTurns.p50 - bareAfterBeyondModel.p50 },
    })}`,
  );
} finally {
  await browser?.close();
  await server.close();
  await host.stop();
}
