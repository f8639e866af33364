// Conversations outlive the host: the page streams a reply into the
// conversation store, the host is stopped and started again over the same
// home folder, and the reloaded page finds every message in order. Real host
// in serve mode, Debian's Chromium, real files.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { appDataDir, launchChromium, makeHome, startServe } from "./host.mjs";

const WAIT = { timeout: 20000 };
const TEST = { timeout: 180000 };

let home;
let browser;

before(async () => {
  home = await makeHome("tarnix-conversations-");
  browser = await launchChromium();
}, TEST);

after(async () => {
  await browser?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

const conversationsDir = () => path.join(appDataDir(home), "conversations");
const logOf = (id) => path.join(conversationsDir(), id, "messages.jsonl");

/** The conversation's checkpoint, or null when there is none (no file, or an emptied one). */
async function checkpointOf(id) {
  const file = path.join(conversationsDir(), id, "checkpoint.json");
  if (!existsSync(file)) return null;
  const text = await readFile(file, "utf8");
  return text === "" ? null : JSON.parse(text);
}

/**
 * One run of the application over `home`: a host, a page on ?bench=1 with the
 * conversation files started, then `body(page, run)`. The host and the page
 * end with it, whatever happens.
 */
/** Polls `done` until it holds, for at most WAIT.timeout. */
async function waitFor(done, what) {
  const until = Date.now() + WAIT.timeout;
  while (!done()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function run(body) {
  const host = await startServe({ env: { HOME: home } });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT.timeout);
    const consoleLines = [];
    const pageErrors = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    page.on("pageerror", (e) => pageErrors.push(e.message));
    await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
    await page.waitForFunction(() => window.__tarnixBench?.chat !== undefined && window.__tarnixBench.invoke !== undefined, null, WAIT);
    const missing = await page.evaluate(() =>
      window.__tarnixBench.invoke("atomic_write_text", {}).then(
        () => null,
        (error) => (String(error).includes("not found") ? String(error) : null),
      ),
    );
    assert.equal(missing, null, "this host has no atomic_write_text command");
    await page.evaluate(async () => {
      const chat = window.__tarnixBench.chat;
      await chat.initConversationStorage();
      await chat.whenIndexMerged();
    });
    const result = await body(page, { consoleLines });
    assert.deepEqual(pageErrors, []);
    return result;
  } finally {
    await context.close();
    await host.stop();
  }
}

/** The messages of a conversation as the page's store holds them after switching to it. */
function messagesAfterSwitch(page, id) {
  return page.evaluate(async (id) => {
    const { useChatStore } = window.__tarnixBench.chat;
    await useChatStore.getState().switchConversation(id);
    return useChatStore.getState().conversations[id]?.messages ?? null;
  }, id);
}

/** Writes what is waiting, as the application frame does when it goes away. */
const shutdown = (page) => page.evaluate(() => window.__tarnixBench.chat.shutdownConversationStorage());

test("a streamed reply is back in order after a restart; a torn last line is skipped with the warning", TEST, async () => {
  // First run: a conversation with a streamed answer, a tool call with a long result and a second streamed answer.
  const { id, shown } = await run(async (page) => {
    const result = await page.evaluate(async () => {
      const { useChatStore, processToolResult } = window.__tarnixBench.chat;
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const s = () => useChatStore.getState();
      const id = s().createConversation();
      const t0 = Date.now();
      s().addMessage(id, { id: "u1", role: "user", content: "列出这个目录 and explain", timestamp: t0 });

      // The agent loop: an empty streaming message, then text deltas as they arrive.
      s().addMessage(id, { id: "a1", role: "assistant", content: "", timestamp: t0 + 1, isStreaming: true, loopId: "loop1" });
      s().setAgentStatus("streaming");
      for (let i = 0; i < 120; i++) {
        s().appendToLastMessage(id, `片段${i} `, "a1");
        if (i % 7 === 0) await frame();
      }
      s().finishStreaming(id, "a1");

      s().addMessage(id, {
        id: "a2",
        role: "assistant",
        content: "",
        timestamp: t0 + 2,
        loopId: "loop1",
        isStreaming: true,
        toolCalls: [{ id: "toolu_01/../../x", name: "list_directory", input: { path: "/" }, isExecuting: true, startTime: t0 + 2 }],
      });
      const { stored } = await processToolResult(id, "toolu_01/../../x", "entry\n".repeat(3000));
      s().updateToolCall(id, "a2", "toolu_01/../../x", stored);
      for (const word of ["The ", "folder ", "holds ", "3000 ", "entries."]) s().appendToLastMessage(id, word);
      await frame();
      s().finishStreaming(id);
      s().addMessage(id, { id: "u2", role: "user", content: "thanks", timestamp: t0 + 3 });
      return { id, shown: s().conversations[id].messages };
    });
    await shutdown(page);
    return result;
  });

  assert.equal(shown.length, 4);
  assert.match(shown[1].content, /^片段0 片段1 .*片段119 $/);
  assert.equal(shown[2].content, "The folder holds 3000 entries.");
  assert.match(shown[2].toolCalls[0].result, /^\[session-memory:toolu_01\/\.\.\/\.\.\/x\]\n\[Full output: 18000 chars/);
  const index = JSON.parse(await readFile(path.join(conversationsDir(), "index.json"), "utf8"));
  assert.equal(index.entries[id].messageCount, 4);
  assert.equal(index.entries[id].title, "列出这个目录 and explain");
  // The hostile tool-call id became a file name inside the conversation's results.
  assert.equal(existsSync(path.join(appDataDir(home), "x.txt")), false);

  // Second run: everything is back, in order.
  const afterRestart = await run((page) => messagesAfterSwitch(page, id));
  assert.deepEqual(afterRestart, shown);

  // Between runs the last line is cut in the middle, as a crash during a write would leave it.
  const bytes = await readFile(logOf(id));
  await writeFile(logOf(id), bytes.subarray(0, bytes.length - 12));

  const torn = await run(async (page, { consoleLines }) => {
    const messages = await messagesAfterSwitch(page, id);
    await page.evaluate((id) => {
      window.__tarnixBench.chat.useChatStore
        .getState()
        .addMessage(id, { id: "u3", role: "user", content: "after the tear", timestamp: Date.now() });
    }, id);
    await shutdown(page);
    return { messages, consoleLines };
  });
  assert.deepEqual(torn.messages, shown.slice(0, 3));
  assert.ok(
    torn.consoleLines.includes(
      `[conversationStorage] loadMessages(${id}): skipped 1/4 corrupt line(s). The affected messages are lost, but 3 intact message(s) recovered.`,
    ),
    `no corrupt-line warning among:\n${torn.consoleLines.join("\n")}`,
  );

  // The message written after the tear has a line of its own.
  const last = await run((page) => messagesAfterSwitch(page, id));
  assert.deepEqual(
    last.map((m) => m.id),
    ["u1", "a1", "a2", "u3"],
  );
});

test("a run interrupted by a stop of the host gets one recovery notice at the next start", TEST, async () => {
  const id = await run(async (page, { consoleLines }) => {
    // The page's own start-up recovery comes first: a checkpoint written before it ends would be recovered at once.
    await waitFor(() => consoleLines.some((line) => line.includes("recoverInterruptedRuns")), "the start-up recovery step");
    await page.evaluate(async () => {
      await window.__tarnixBench.chat.whenIndexMerged();
      await window.__tarnixBench.chat.recoverInterruptedRuns();
    });
    const id = await page.evaluate(async () => {
      const { useChatStore, writeCheckpoint } = window.__tarnixBench.chat;
      const s = () => useChatStore.getState();
      const id = s().createConversation();
      s().addMessage(id, { id: "u1", role: "user", content: "long task", timestamp: Date.now() });
      s().setConversationStatus(id, "running");
      await writeCheckpoint({ conversationId: id, loopId: "loop1", turnCount: 2, lastMessageId: "u1", status: "llm_calling", timestamp: Date.now() });
      return id;
    });
    await shutdown(page);
    return id;
  });
  assert.equal((await checkpointOf(id))?.turnCount, 2);

  // The next start recovers by itself: the notice arrives and the checkpoint goes.
  await run(async (page) => {
    await page.waitForFunction(
      (id) =>
        (window.__tarnixBench.chat.useChatStore.getState().conversations[id]?.messages ?? []).some(
          (m) => typeof m.content === "string" && m.content.startsWith("⚠️"),
        ),
      id,
      WAIT,
    );
    await shutdown(page);
  });
  assert.equal(await checkpointOf(id), null);

  const { again, messages } = await run(async (page) => {
    const again = await page.evaluate(() => window.__tarnixBench.chat.recoverInterruptedRuns());
    return { again, messages: await messagesAfterSwitch(page, id) };
  });
  assert.deepEqual(again, []);
  assert.deepEqual(
    messages.map((m) => [m.role, m.content]),
    [
      ["user", "long task"],
      ["assistant", "⚠️ 上次对话在第 2 轮等待模型响应时中断。你可以继续发送消息恢复工作。"],
    ],
  );
});
