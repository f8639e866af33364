#!/usr/bin/env node
// The cost the tool pipeline adds to each tool call, in the served page
// against the real host (serve mode, Debian's Chromium, HOME in a fresh
// temporary folder), with a tool that does nothing:
//   - dispatch: `executeToolWithPolicy` alone (input validation, permission
//     policy, result limits), --calls calls one after another;
//   - pipeline: the same with the pre- and post-call hooks (one handler
//     each) and the execution trace's step (created, ended, blocks built);
//   - batch: the whole road of `executeToolBatch` (pre- and post-call hooks
//     with one handler each, validation, policy, the execution trace's steps
//     and context records, the conversation store's record of every result),
//     --calls calls in batches of --batch.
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
      const ROUND = 100;
      const perCall = async (one, beforeRound = () => {}) => {
        const rounds = [];
        for (let done = 0; done < calls; done += ROUND) {
          const n = Math.min(ROUND, calls - done);
          beforeRound(done / ROUND);
          const s = performance.now();
          for (let i = 0; i < n; i++) await one(done + i);
          rounds.push((performance.now() - s) / n);
        }
        rounds.sort((a, b) => a - b);
        return { p50: rounds[rounds.length >> 1], mean: rounds.reduce((a, b) => a + b, 0) / rounds.length };
      };

      // Validation, permission policy and result limits.
      const dispatch = await perCall(async (i) => {
        const r = await t.executeToolWithPolicy("bench_noop", { x: i }, undefined, undefined, {}, 10);
        if (r !== "ok") throw new Error(`dispatch answered ${JSON.stringify(r)}`);
      });

      // The same with the pre- and post-call hooks and the trace's step, its blocks and context record;
      // each round is one run of the loop with its own execution, as a turn of 100 calls would be.
      const traceRouter = new t.ExecutionEventRouter({ executionStore: t.useExecutionStore, appendToolCallContext: () => {} });
      let traceLoop = "";
      const pipeline = await perCall(async (i) => {
        const input = { x: i };
        const stepId = traceRouter.createStepForToolUse(traceLoop, { toolName: "bench_noop", toolInput: input });
        const pre = await t.runLifecycleHooks({ type: "preToolCall", timestamp: Date.now(), conversationId: "bench-trace", toolName: "bench_noop", toolInput: input });
        const r = await t.executeToolWithPolicy("bench_noop", pre.modifiedInput ?? input, undefined, undefined, {}, 10);
        await t.runLifecycleHooks({ type: "postToolCall", timestamp: Date.now(), conversationId: "bench-trace", toolName: "bench_noop", toolInput: input, result: r, error: false, durationMs: 0 });
        traceRouter.route({ type: "step-end", loopId: traceLoop, stepId, result: r });
      }, (round) => {
        traceLoop = `bench-trace-loop-${round}`;
        t.useExecutionStore.getState().createExecution("bench-trace", traceLoop);
      });
      t.useExecutionStore.getState().clearConversation("bench-trace");

      // The whole batch road.
      const chat = t.useChatStore.getState();
      const conversationId = chat.createConversation(null, { skipActivate: true });
      let batchMs = 0;
      let done = 0;
      for (let b = 0; done < calls; b++) {
        const n = Math.min(batchSize, calls - done);
        const loopId = `bench-loop-${b}`;
        const messageId = `bench-msg-${b}`;
        chat.addMessage(conversationId, { id: messageId, role: "assistant", content: "", timestamp: Date.now(), isStreaming: true, toolCalls: [], loopId });
        t.useExecutionStore.getState().createExecution(conversationId, loopId);
        const router = new t.ExecutionEventRouter({
          executionStore: t.useExecutionStore,
          appendToolCallContext: (loop, record) => t.useChatStore.getState().appendToolCallContext(conversationId, loop, record),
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
        batchMs += performance.now() - s;
        done += n;
        const message = t.useChatStore.getState().conversations[conversationId].messages.find((m) => m.id === messageId);
        if (message.toolCalls.some((c) => c.result !== "ok")) throw new Error(`batch ${b} did not answer every call`);
      }
      return { dispatch, pipeline, batch: { meanPerCall: batchMs / calls, totalMs: batchMs } };
    },
    { calls: CALLS, batchSize: BATCH },
  );

  console.log(
    `[bench] dispatch  ${CALLS} calls of a no-op tool (validation, policy, limits): p50 ${us(figures.dispatch.p50)}, mean ${us(figures.dispatch.mean)} per call`,
  );
  console.log(
    `[bench] pipeline  the same with hooks and the trace's step: p50 ${us(figures.pipeline.p50)}, mean ${us(figures.pipeline.mean)} per call`,
  );
  console.log(
    `[bench] batch     ${CALLS} calls in batches of ${BATCH} (hooks, trace, store): mean ${us(figures.batch.meanPerCall)} per call, ${figures.batch.totalMs.toFixed(0)} ms in all`,
  );
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify({ calls: CALLS, batchSize: BATCH, ...figures })}`);
} finally {
  await browser?.close();
  await host?.stop?.();
}
