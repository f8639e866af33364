#!/usr/bin/env node
// The cost the tool pipeline adds to each tool call, in the served page
// against the real host (serve mode, Debian's Chromium, HOME in a fresh
// temporary folder), with a tool that does nothing:
//   - dispatch: `executeToolWithPolicy` alone (input validation, permission
//     policy, result limits), --calls calls one after another;
//   - pipeline: the same with the pre- and post-call hooks (one handler
//     each) and the execution trace's step (created, ended, blocks built);
//     timed in rounds of 100 calls, each beside a round of the dispatch
//     alone, and compared at the start and at the end of the run; twice:
//     with every round's execution left in the store (one more each round,
//     so the end shows whether the cost grows with what the trace holds),
//     and with each one ended and evicted at its round's end, as a run's is;
//   - batch: the whole road of `executeToolBatch` (pre- and post-call hooks
//     with one handler each, validation, policy, the execution trace's steps
//     and context records, the conversation store's record of every result),
//     --calls calls in batches of --batch. The batch logs one console line per
//     call, and under this harness each line also travels to the test driver
//     over the debugging protocol, which a user's window does not do; so the
//     batches alternate between the console as it is and the console's
//     info and debug sinks left silent (the logger still builds every line),
//     and a console line alone, as the batch writes it, is timed beside them.
//     Every batch's execution stays in the store (one more each batch); a
//     third series, silent too and run before the other two, ends and evicts
//     each batch's execution after it, as the end of a run does.
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/tool_dispatch_bench.mjs [--calls N] [--batch N]

import { parseArgs } from "node:util";

import { launchChromium, makeHome, startServe } from "../tests/e2e/host.mjs";
import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    calls: { type: "string", default: "10000" },
    batch: { type: "string", default: "100" },
  },
});
const CALLS = positive(opts.calls, "--calls");
const BATCH = positive(opts.batch, "--batch");
const WITHIN_MS = 600000;

const us = (ms) => `${(ms * 1000).toFixed(1)} µs`;

const home = await makeHome("tarnix-tool-bench-");
let host;
let browser;
try {
  host = await startServe({ env: { HOME: home } });
  browser = await launchChromium();
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(WITHIN_MS);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", timeout: 60000 });
  await page.waitForFunction(() => window.__tarnixBench?.tools !== undefined, null, { timeout: 60000 });

  const figures = await page.evaluate(
    async ({ calls, batchSize }) => {
      const t = window.__tarnixBench.tools;
      await t.whenIndexMerged();
      t.toolRegistry.register({
        name: "bench_noop",
        description: "does nothing",
        inputSchema: { type: "object", properties: { x: { type: "number" } }, required: ["x"] },
        execute: async () => "ok",
      });
      t.registerLifecycleHook("preToolCall", () => {});
      t.registerLifecycleHook("postToolCall", () => {});

      // The page clock steps by 0.1 ms, so calls are timed in rounds of 100.
      // Each round times the dispatch alone and then the pipeline, one after
      // the other, so every pipeline figure has its reference beside it.
      const ROUND = 100;
      const timeRound = async (n, first, one) => {
        const s = performance.now();
        for (let i = 0; i < n; i++) await one(first + i);
        return (performance.now() - s) / n;
      };

      // Validation, permission policy and result limits.
      const dispatchOne = async (i) => {
        const r = await t.executeToolWithPolicy("bench_noop", { x: i }, undefined, undefined, {}, 10);
        if (r !== "ok") throw new Error(`dispatch answered ${JSON.stringify(r)}`);
      };

      // The same with the pre- and post-call hooks and the trace's step, its blocks and context record;
      // each round is one run of the loop with its own execution, as a turn of 100 calls would be.
      const traceRouter = new t.ExecutionEventRouter({ executionStore: t.useExecutionStore, appendToolCallContext: () => {} });
      let traceLoop = "";
      const pipelineOne = async (i) => {
        const input = { x: i };
        const stepId = traceRouter.createStepForToolUse(traceLoop, { toolName: "bench_noop", toolInput: input });
        const pre = await t.runLifecycleHooks({ type: "preToolCall", timestamp: Date.now(), conversationId: "bench-trace", toolName: "bench_noop", toolInput: input });
        const r = await t.executeToolWithPolicy("bench_noop", pre.modifiedInput ?? input, undefined, undefined, {}, 10);
        await t.runLifecycleHooks({ type: "postToolCall", timestamp: Date.now(), conversationId: "bench-trace", toolName: "bench_noop", toolInput: input, result: r, error: false, durationMs: 0 });
        traceRouter.route({ type: "step-end", loopId: traceLoop, stepId, result: r });
      };

      // A few rounds first, not counted, so that the first counted ones do not time the compiler;
      // their execution leaves the store before the counted rounds start.
      traceLoop = "bench-trace-warm-up";
      t.useExecutionStore.getState().createExecution("bench-warm-up", traceLoop);
      for (let w = 0; w < 5; w++) {
        await timeRound(ROUND, 0, dispatchOne);
        await timeRound(ROUND, 0, pipelineOne);
      }
      t.useExecutionStore.getState().clearConversation("bench-warm-up");

      // `ended`: each round's execution ends and leaves the store at the round's
      // end, as a run's does; otherwise it stays, and the store holds one
      // more execution each round (calls / 100 by the end).
      const series = async (ended) => {
        const rounds = [];
        for (let done = 0, round = 0; done < calls; done += ROUND, round++) {
          const n = Math.min(ROUND, calls - done);
          const dispatchMs = await timeRound(n, done, dispatchOne);
          traceLoop = `bench-trace-loop-${ended ? "ended-" : ""}${round}`;
          const execution = t.useExecutionStore.getState().createExecution("bench-trace", traceLoop);
          const pipelineMs = await timeRound(n, done, pipelineOne);
          if (ended) {
            traceRouter.route({ type: "done", loopId: traceLoop });
            t.useExecutionStore.getState().evictExecution(execution.id);
          }
          rounds.push({ dispatchMs, pipelineMs });
        }
        t.useExecutionStore.getState().clearConversation("bench-trace");
        return rounds;
      };
      const median = (values) => {
        const s = [...values].sort((a, b) => a - b);
        return s[s.length >> 1];
      };
      const figuresOf = (rounds) => {
        const sum = (key) => rounds.reduce((a, r) => a + r[key], 0);
        const edge = Math.max(1, Math.min(10, rounds.length >> 1));
        const part = (list) => ({
          rounds: list.length,
          dispatchP50: median(list.map((r) => r.dispatchMs)),
          pipelineP50: median(list.map((r) => r.pipelineMs)),
          // Per round, what the pipeline adds to the dispatch alone.
          overDispatchP50: median(list.map((r) => r.pipelineMs - r.dispatchMs)),
        });
        return {
          dispatch: { p50: median(rounds.map((r) => r.dispatchMs)), mean: sum("dispatchMs") / rounds.length },
          pipeline: {
            p50: median(rounds.map((r) => r.pipelineMs)),
            mean: sum("pipelineMs") / rounds.length,
            start: part(rounds.slice(0, edge)),
            end: part(rounds.slice(-edge)),
          },
        };
      };
      const kept = figuresOf(await series(false));
      const ended = figuresOf(await series(true));
      const { dispatch, pipeline } = kept;
      pipeline.endedRuns = ended.pipeline;

      // The whole batch road.
      const chat = t.useChatStore.getState();
      const conversationId = chat.createConversation(null, { skipActivate: true });
      const sinks = { info: console.info, debug: console.debug };
      const silence = (silent) => {
        console.info = silent ? () => {} : sinks.info;
        console.debug = silent ? () => {} : sinks.debug;
      };
      // Per call: the batch's own line, with its module tag and data.
      const timeConsoleLine = (n) => {
        const s = performance.now();
        for (let i = 0; i < n; i++) console.info("[toolExecutor]", "Tool executed", { toolName: "bench_noop", durationMs: 0, error: false });
        return (performance.now() - s) / n;
      };
      let consoleLineMs = 0;
      let batchMs = 0;
      let silentMs = 0;
      let silentCalls = 0;
      let evictedMs = 0;
      let evictedCalls = 0;
      let done = 0;
      for (let b = 0; done < calls * 3; b++) {
        // First the evicted series, so the store holds none of the kept ones'
        // executions while it runs; then the logged and silent batches by turns.
        const series = done < calls ? 2 : b % 2; // 0: logged, 1: silent, 2: silent and evicted
        const silent = series !== 0;
        silence(silent);
        const n = Math.min(batchSize, calls * 3 - done);
        const loopId = `bench-loop-${b}`;
        const messageId = `bench-msg-${b}`;
        chat.addMessage(conversationId, { id: messageId, role: "assistant", content: "", timestamp: Date.now(), isStreaming: true, toolCalls: [], loopId });
        t.useExecutionStore.getState().createExecution(conversationId, loopId);
        const router = new t.ExecutionEventRouter({
          executionStore: t.useExecutionStore,
          appendToolCallContext: (loop, record) => t.useChatStore.getState().appendToolCallContext(conversationId, loop, record),
          // As the agent loop's router has it; a build without it uses the one above.
          appendToolCallContexts: (loop, records) => t.useChatStore.getState().appendToolCallContexts?.(conversationId, loop, records),
        });
        const collected = [];
        const toolCallToStepId = new Map();
        const s = performance.now();
        for (let i = 0; i < n; i++) {
          const call = { id: `c${b}-${i}`, name: "bench_noop", input: { x: i } };
          toolCallToStepId.set(call.id, router.createStepForToolUse(loopId, { toolName: call.name, toolInput: call.input }));
          collected.push(call);
        }
        await t.executeToolBatch({
          collectedToolCalls: collected,
          toolCallToStepId,
          conversationId,
          assistantMsgId: messageId,
          loopId,
          abortController: new AbortController(),
          eventRouter: router,
          executionId: t.useExecutionStore.getState().getExecutionByLoopId(loopId)?.id,
          toolContext: { conversationId, loopId },
          continueLoop: true,
          contextUsagePercent: 10,
        });
        silence(false);
        if (series === 2) {
          evictedMs += performance.now() - s;
          evictedCalls += n;
          const execution = t.useExecutionStore.getState().getExecutionByLoopId(loopId);
          router.route({ type: "done", loopId });
          if (execution) t.useExecutionStore.getState().evictExecution(execution.id);
        } else if (silent) {
          silentMs += performance.now() - s;
          silentCalls += n;
        } else {
          batchMs += performance.now() - s;
          consoleLineMs += timeConsoleLine(n) * n;
        }
        done += n;
        const message = t.useChatStore.getState().conversations[conversationId].messages.find((m) => m.id === messageId);
        if (message.toolCalls.some((c) => c.result !== "ok")) throw new Error(`batch ${b} did not answer every call`);
      }
      const logged = calls * 3 - silentCalls - evictedCalls;
      return {
        dispatch,
        pipeline,
        batch: {
          meanPerCall: batchMs / logged,
          totalMs: batchMs,
          consoleSilentMeanPerCall: silentMs / silentCalls,
          consoleSilentEvictedMeanPerCall: evictedMs / evictedCalls,
          consoleLineMean: consoleLineMs / logged,
        },
      };
    },
    { calls: CALLS, batchSize: BATCH },
  );

  console.log(
    `[bench] dispatch  ${CALLS} calls of a no-op tool (validation, policy, limits): p50 ${us(figures.dispatch.p50)}, mean ${us(figures.dispatch.mean)} per call`,
  );
  console.log(
    `[bench] pipeline  the same with hooks and the trace's step: p50 ${us(figures.pipeline.p50)}, mean ${us(figures.pipeline.mean)} per call`,
  );
  const edgeLine = (name, f) =>
    `[bench] pipeline  ${name}: ${us(f.pipelineP50)} per call beside the dispatch alone's ${us(f.dispatchP50)} ` +
    `(added ${us(f.overDispatchP50)}; ratio ${(f.pipelineP50 / Math.max(f.dispatchP50, 1e-4)).toFixed(1)}×)`;
  const edges = (title, { start, end }) => {
    console.log(`[bench] pipeline  ${title}`);
    console.log(edgeLine(`  first ${start.rounds} rounds of 100 calls`, start));
    console.log(edgeLine(`  last ${end.rounds} rounds of 100 calls `, end));
    console.log(`[bench] pipeline    last / first rounds: ${(end.pipelineP50 / start.pipelineP50).toFixed(2)}× (flat is 1.0×)`);
  };
  edges(`every round's execution kept in the store (${CALLS / 100} by the end):`, figures.pipeline);
  edges("every round's execution ended and evicted at the round's end, as a run's is:", figures.pipeline.endedRuns);
  console.log(
    `[bench] batch     ${CALLS} calls in batches of ${BATCH} (hooks, trace, store): mean ${us(figures.batch.meanPerCall)} per call, ${figures.batch.totalMs.toFixed(0)} ms in all`,
  );
  console.log(
    `[bench] batch     the same batches, interleaved, with the console's info and debug sinks silent: mean ${us(figures.batch.consoleSilentMeanPerCall)} per call`,
  );
  console.log(
    `[bench] batch     the same, silent, each batch's execution ended and evicted after it as a run's is: mean ${us(figures.batch.consoleSilentEvictedMeanPerCall)} per call`,
  );
  console.log(
    `[bench] batch     one console line as the batch writes it per call, under this harness: mean ${us(figures.batch.consoleLineMean)}`,
  );
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify({ calls: CALLS, batchSize: BATCH, ...figures })}`);
} finally {
  await browser?.close();
  await host?.stop?.();
}
