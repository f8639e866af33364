// What a deleted conversation and an ended run leave in the data folder, and
// which daily copies of the index a start keeps. Real host in serve mode,
// Debian's Chromium on its page (?bench=1), a real agent run against the
// scripted model server, real files read off the disk.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { lstat, mkdir, readdir, readFile, readlink, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction, seedModelService } from "./app.mjs";
import { appDataDir, launchChromium, makeHome, startServe } from "./host.mjs";

const WAIT = { timeout: 20000 };
const TEST = { timeout: 120000 };
const MESSAGES_ROUTE = "POST /v1/messages";
const DAY_MS = 24 * 60 * 60 * 1000;

let browser;
let server;
const homes = [];

before(async () => {
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
}, TEST);

after(async () => {
  await browser?.close();
  await server?.close();
  for (const home of homes) await rm(home, { recursive: true, force: true });
});

async function newHome() {
  const home = await makeHome("tarnix-deletion-");
  homes.push(home);
  return home;
}

/** Polls `check` (async) until it holds, for at most WAIT.timeout. */
async function waitFor(check, what) {
  const until = Date.now() + WAIT.timeout;
  while (!(await check())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** One host over `home` with its page open on the test hooks; `body(page)`; then both end. */
async function withPage(home, body) {
  const host = await startServe({ env: { HOME: home } });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT.timeout);
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
    await page.waitForSelector("html[data-ready=true]", WAIT);
    await page.waitForFunction(
      () => typeof window.__tarnixBench?.agent?.runAgentLoop === "function" && window.__tarnixBench?.chat !== undefined,
      null,
      WAIT,
    );
    await page.evaluate(async () => {
      await window.__tarnixBench.chat.initConversationStorage();
      await window.__tarnixBench.chat.whenIndexMerged();
    });
    const result = await body(page);
    assert.deepEqual(pageErrors, []);
    return result;
  } finally {
    await context.close();
    await host.stop();
  }
}

/** Everything below a folder, links not followed: relative path -> "dir", "file:<content>" or "link:<target>". */
async function treeOf(root) {
  const tree = {};
  async function walk(folder) {
    for (const name of await readdir(folder)) {
      const full = path.join(folder, name);
      const rel = path.relative(root, full);
      const info = await lstat(full);
      if (info.isSymbolicLink()) tree[rel] = `link:${await readlink(full)}`;
      else if (info.isDirectory()) {
        tree[rel] = "dir";
        await walk(full);
      } else tree[rel] = `file:${await readFile(full, "utf8")}`;
    }
  }
  await walk(root);
  return tree;
}

const textAnswer = (text) => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }], stopReason: "end_turn" }));
const toolUse = (id, input) =>
  anthropic.stream(anthropic.message({ blocks: [{ type: "tool_use", id, name: "lookup", input }], stopReason: "tool_use" }));

/** Points the active model at the scripted server and registers a tool. */
async function prepareRuns(page) {
  await seedModelService(page, server.url);
  await page.evaluate(() => {
    window.__tarnixBench.agent.toolRegistry.register({
      name: "lookup",
      description: "test tool",
      inputSchema: { type: "object", properties: { q: { type: "string" } } },
      execute: async (input) => `found ${input.q}`,
    });
  });
}

/**
 * A conversation that went through a whole run (a tool call, then the
 * answer), with a tool result long enough to be kept in its results folder.
 */
async function conversationWithRun(page, question) {
  server.enqueue(MESSAGES_ROUTE, toolUse(`toolu_${question}`, { q: question }), textAnswer(`Done with ${question}.`));
  return page.evaluate(async (question) => {
    const { agent, chat } = window.__tarnixBench;
    const s = () => agent.useChatStore.getState();
    const id = s().createConversation(null);
    const result = await agent.runAgentLoop(id, `Look up ${question}`);
    const callId = `toolu_long_${question}`;
    const { stored, offloaded } = await chat.processToolResult(id, callId, "row of data\n".repeat(800));
    s().addMessage(id, {
      id: `a-long-${question}`,
      role: "assistant",
      content: "",
      timestamp: Date.now(),
      toolCalls: [{ id: callId, name: "lookup", input: { q: question }, isExecuting: false, startTime: Date.now(), result: stored }],
    });
    return { id, result, offloaded };
  }, question);
}

test("a run that ends leaves no checkpoint; a deleted conversation leaves nothing of its own, another stays whole", TEST, async () => {
  server.reset();
  const home = await newHome();
  const data = appDataDir(home);
  const conversations = path.join(data, "conversations");

  await withPage(home, async (page) => {
    await prepareRuns(page);
    const doomed = await conversationWithRun(page, "alpha");
    const kept = await conversationWithRun(page, "beta");
    for (const { id, result, offloaded } of [doomed, kept]) {
      assert.deepEqual(result, { reason: "completed" });
      assert.equal(offloaded, true);
      // The run wrote a checkpoint at each turn start and takes it away at its
      // end, without holding up the run's answer.
      await waitFor(async () => !existsSync(path.join(conversations, id, "checkpoint.json")), `the checkpoint of ${id} to go`);
      assert.deepEqual(await readdir(path.join(conversations, id, "results")), [`toolu_long_${id === doomed.id ? "alpha" : "beta"}.txt`]);
    }

    // Both conversations now as a run in progress would leave them, and with a session folder.
    await page.evaluate(async (ids) => {
      const chat = window.__tarnixBench.chat;
      for (const id of ids) {
        await chat.writeCheckpoint({ conversationId: id, loopId: "l2", turnCount: 1, lastMessageId: "", status: "llm_calling", timestamp: Date.now() });
      }
      await chat.shutdownConversationStorage();
    }, [doomed.id, kept.id]);
    for (const { id } of [doomed, kept]) {
      await mkdir(path.join(data, "sessions", id), { recursive: true });
      await writeFile(path.join(data, "sessions", id, "state.json"), "{}");
      const files = await treeOf(path.join(conversations, id));
      assert.ok(files["messages.jsonl"]?.startsWith("file:{"), "messages written");
      assert.ok(files["checkpoint.json"]?.startsWith("file:{"), "checkpoint written");
    }
    const keptBefore = await treeOf(path.join(conversations, kept.id));

    await page.evaluate((id) => window.__tarnixBench.chat.useChatStore.getState().deleteConversation(id), doomed.id);
    await waitFor(async () => !existsSync(path.join(conversations, doomed.id)), "the conversation's folder to go");
    await page.evaluate(() => window.__tarnixBench.chat.shutdownConversationStorage());

    const left = Object.keys(await treeOf(data)).filter((p) => p.includes(doomed.id));
    assert.deepEqual(left, [], "nothing named after the deleted conversation stays");
    const index = JSON.parse(await readFile(path.join(conversations, "index.json"), "utf8"));
    assert.equal(index.entries[doomed.id], undefined);
    assert.equal(index.entries[kept.id]?.id, kept.id);
    assert.deepEqual(await treeOf(path.join(conversations, kept.id)), keptBefore);
    assert.equal(existsSync(path.join(data, "sessions", kept.id, "state.json")), true);
  });
});

test("a start deletes the index copies more than 7 days old and keeps today's, younger ones and other files", TEST, async () => {
  const home = await newHome();
  const backups = path.join(appDataDir(home), "backups");
  const conversations = path.join(appDataDir(home), "conversations");
  const dated = (daysAgo) => `index.${new Date(Date.now() - daysAgo * DAY_MS).toISOString().slice(0, 10)}.json`;
  const [today, sixDays, eightDays, monthOld] = [0, 6, 8, 30].map(dated);
  const others = ["notes.2020-01-01.txt", "index.json.old", "index.2020-01-01.txt"];
  await mkdir(backups, { recursive: true });
  await mkdir(conversations, { recursive: true });
  const index = JSON.stringify({ version: 1, entries: {} }, null, 2);
  await writeFile(path.join(conversations, "index.json"), index);
  for (const name of [sixDays, eightDays, monthOld, ...others]) await writeFile(path.join(backups, name), `{"copy":"${name}"}`);

  await withPage(home, async () => {
    await waitFor(async () => existsSync(path.join(backups, today)) && !existsSync(path.join(backups, eightDays)), "the day's backup and pruning");
    await waitFor(async () => !existsSync(path.join(backups, monthOld)), "the month-old copy to go");
  });

  assert.deepEqual((await readdir(backups)).sort(), [today, sixDays, ...others].sort());
  assert.equal(await readFile(path.join(backups, today), "utf8"), index);
  for (const name of [sixDays, ...others]) assert.equal(await readFile(path.join(backups, name), "utf8"), `{"copy":"${name}"}`);
});
