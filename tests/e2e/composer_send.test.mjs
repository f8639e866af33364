// Sending from the composer into conversations already on disk, in a real
// browser (Debian's Chromium on the page of `tarnix --serve`, the scripted
// model server answering): the question shows in the message list, and what
// the send leaves in the conversation's log and what the model is sent are
// those of the fixture (composer_send.json), ids, times and the home folder
// put in a neutral form. The conversations: one of two questions and their
// answers (the next question is the third, short of the one that makes the
// personality bootstrap due) and one of 10,000 messages.

import assert from "node:assert/strict";
import { readFile, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { startModelServer } from "../support/model_server.mjs";
import { lastAnswer, writeLongChats } from "../support/long_chat.mjs";
import { divertMemoryExtraction, openApp, seedModelService, sendMessage, systemPromptOf, textReply, waitForReply } from "./app.mjs";
import { appDataDir, launchChromium, makeHome, startServe } from "./host.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const FIXTURE = path.join(here, "fixtures", "composer_send.json");
const WAIT = { timeout: 60000 };
const TEST = { timeout: 240000 };
const MESSAGES_ROUTE = "POST /v1/messages";

// In this order: the short one first, while the bootstrap is still not due anywhere.
const CASES = [
  { id: "sendshort", count: 4, question: "A third question, short of the bootstrap", answer: "The third answer." },
  { id: "send10k", count: 10000, question: "One more question after all of these", answer: "The appended answer is here." },
];

let home;
let browser;
let server;
let host;
let context;
let page;

before(async () => {
  home = await makeHome("tarnix-composer-send-");
  await writeLongChats(appDataDir(home), Object.fromEntries(CASES.map((c) => [c.id, c.count])));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
  ({ context, page } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1280, height: 860 } }, timeout: WAIT.timeout }));
  await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.setState({ guideShown: true }));
  await seedModelService(page, server.url);
}, TEST);

after(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

async function storedLines(id) {
  const text = await readFile(path.join(appDataDir(home), "conversations", id, "messages.jsonl"), "utf8");
  return text.split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));
}

/**
 * The value with what differs from run to run in a neutral form: ids and
 * loop ids by their order of appearance, times and durations as "<time>" and
 * "<ms>", the home folder as "~", the clock in the prompt as "<now>".
 */
function neutral(value) {
  const names = new Map();
  const nameOf = (kind, v) => {
    const key = `${kind}:${v}`;
    if (!names.has(key)) names.set(key, `<${kind}${[...names.keys()].filter((k) => k.startsWith(`${kind}:`)).length}>`);
    return names.get(key);
  };
  const text = (s) =>
    s
      .split(home)
      .join("~")
      .replace(/\d{4}年\d{1,2}月\d{1,2}日星期.\s\d{2}:\d{2}/g, "<now>")
      .replace(/\d{4}-\d{2}-\d{2}T\d{2}[-:]\d{2}[-:]\d{2}(?:[.-]\d{3})?Z?/g, "<iso>");
  const walk = (v, key) => {
    if (typeof v === "string") {
      if (key === "id" || key === "loopId" || key === "toolCallId" || key === "executionId") return nameOf(key, v);
      return text(v);
    }
    if (typeof v === "number") {
      if (/time|At$|^timestamp$/i.test(key ?? "")) return "<time>";
      if (/duration|Ms$/i.test(key ?? "")) return "<ms>";
      return v;
    }
    if (Array.isArray(v)) return v.map((x) => walk(x, key));
    if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x, k)]));
    return v;
  };
  return walk(value);
}

/** Whether `question` is inside an element of the message list, read by a MutationObserver armed before Enter. */
function armQuestionWatch(question) {
  return page.evaluate((question) => {
    const list = document.querySelector("[data-message-list]");
    window.__questionSeen = new Promise((resolve) => {
      const seen = () => [...list.querySelectorAll("[data-role=user]")].some((el) => el.textContent.includes(question));
      const observer = new MutationObserver(() => {
        if (!seen()) return;
        observer.disconnect();
        resolve(true);
      });
      observer.observe(list, { childList: true, subtree: true, characterData: true });
    });
  }, question);
}

const expected = JSON.parse(await readFile(FIXTURE, "utf8"));

for (const c of CASES) {
  test(`a question sent into a conversation of ${c.count} messages shows, and is stored and sent as before`, TEST, async () => {
    await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().switchConversation(id), c.id);
    await page.locator("[data-message-list]").getByText(lastAnswer(c.id, c.count)).waitFor(WAIT);
    server.reset();
    server.handle(MESSAGES_ROUTE, () => textReply(c.answer));

    await armQuestionWatch(c.question);
    await sendMessage(page, c.question);
    assert.equal(await page.evaluate(() => window.__questionSeen), true);
    await waitForReply(page, c.answer, WAIT);
    await page.waitForFunction((id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status !== "running", c.id, WAIT);

    // The answer's line is written when it begins and again when it is done.
    const done = (lines) => lines.length === c.count + 2 && JSON.stringify(lines.at(-1)).includes(c.answer);
    let lines = await storedLines(c.id);
    for (const until = Date.now() + WAIT.timeout; !done(lines) && Date.now() < until; ) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      lines = await storedLines(c.id);
    }
    assert.equal(lines.length, c.count + 2);
    const want = expected[c.id];
    // Compared as text, so the order of each line's fields counts too.
    assert.equal(JSON.stringify(neutral(lines.slice(c.count))), JSON.stringify(want.stored), "the send's lines in the log");

    const [request] = server.requests;
    assert.equal(server.requests.length, 1, "one model call");
    const sent = request.body;
    assert.deepEqual(neutral(sent.messages.slice(-2)), want.lastMessages, "the end of the history the model is sent");
    assert.equal(sent.messages.length, want.messageCount, "the history's length");
    assert.equal(neutral(systemPromptOf(sent)), want.systemPrompt, "the system prompt");
  });
}
