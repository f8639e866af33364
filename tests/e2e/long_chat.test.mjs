// A conversation of 10,000 messages, written to the data folder before the
// host starts, in a real browser (Debian's Chromium on the page of
// `tarnix --serve`): opened from the sidebar it shows its last answer with
// only the turns near the viewport in the page; scrolled to the top it shows
// the first question; a question sent through the composer is answered by
// the scripted model server, shows at the end and is stored in the log.

import assert from "node:assert/strict";
import { readFile, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import { firstQuestion, lastAnswer, writeLongChats } from "../support/long_chat.mjs";
import { dismissGuideIfShown, divertMemoryExtraction, openApp, seedModelService, sendMessage, showSidebar, textReply, waitForReply } from "./app.mjs";
import { appDataDir, launchChromium, makeHome, startServe } from "./host.mjs";

const WAIT = { timeout: 60000 };
const TEST = { timeout: 240000 };
const ID = "longchat10k";
const COUNT = 10000;
const MESSAGES_ROUTE = "POST /v1/messages";

let home;
let browser;
let server;
let host;
let context;
let page;

before(async () => {
  home = await makeHome("tarnix-long-chat-");
  await writeLongChats(appDataDir(home), { [ID]: COUNT });
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
  ({ context, page } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1280, height: 860 } }, timeout: WAIT.timeout }));
  await dismissGuideIfShown(page);
  await seedModelService(page, server.url);
}, TEST);

after(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

/** Whether an element of the message list holding `text` lies (at least partly) inside the list's viewport. */
function shownInList(text) {
  return page.evaluate((text) => {
    const list = document.querySelector("[data-message-list]");
    if (!list) return false;
    const view = list.getBoundingClientRect();
    const walker = document.createTreeWalker(list, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.includes(text)) continue;
      const box = node.parentElement.getBoundingClientRect();
      if (box.height > 0 && box.bottom > view.top && box.top < view.bottom) return true;
    }
    return false;
  }, text);
}

async function waitShown(text) {
  const until = Date.now() + WAIT.timeout;
  while (!(await shownInList(text))) {
    if (Date.now() > until) throw new Error(`"${text}" never showed in the message list`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const elementCount = () => page.evaluate(() => document.getElementsByTagName("*").length);
const renderedTurns = () => page.locator("[data-turn-group]").count();

async function storedLines() {
  const text = await readFile(path.join(appDataDir(home), "conversations", ID, "messages.jsonl"), "utf8");
  return text.split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));
}

test("a conversation of 10,000 messages opens at its end, scrolls to its start and takes a new question", TEST, async () => {
  await showSidebar(page);
  await page.locator(`[data-slot=recents-row][data-conversation-id="${ID}"]`).click();
  await waitShown(lastAnswer(ID, COUNT));
  assert.equal(await shownInList(firstQuestion(ID)), false, "the start is out of view");
  const turns = await renderedTurns();
  assert.ok(turns > 0 && turns < 200, `only the turns near the viewport are in the page (${turns} of ${COUNT / 2})`);
  const nodes = await elementCount();
  assert.ok(nodes < COUNT, `far fewer elements than messages (${nodes})`);

  // The user drags the scroll bar to the top (again, while a list just opened still settles at its end).
  const until = Date.now() + WAIT.timeout;
  do {
    await page.locator("[data-message-list]").evaluate((list) => {
      list.scrollTop = 0;
    });
    await new Promise((resolve) => setTimeout(resolve, 300));
  } while (!(await shownInList(firstQuestion(ID))) && Date.now() < until);
  await waitShown(firstQuestion(ID));
  assert.equal(await shownInList(lastAnswer(ID, COUNT)), false, "the end is out of view");
  assert.ok((await renderedTurns()) < 200);

  // A new question goes in at the end, and the list follows it there.
  server.handle(MESSAGES_ROUTE, () => textReply("The appended answer is here."));
  await sendMessage(page, "One more question after all of these");
  await waitForReply(page, "The appended answer is here.", WAIT);
  await waitShown("The appended answer is here.");
  assert.ok((await elementCount()) < COUNT);

  // The answer's line is written when it begins and again when it is done:
  // the file may hold it empty for a moment after the page shows the text.
  const answered = (lines) =>
    lines.length >= COUNT + 2 && /The appended answer is here\./.test(JSON.stringify(lines[COUNT + 1].content));
  let lines = await storedLines();
  for (const until = Date.now() + WAIT.timeout; !answered(lines) && Date.now() < until; ) {
    await new Promise((resolve) => setTimeout(resolve, 200));
    lines = await storedLines();
  }
  assert.equal(lines.length, COUNT + 2);
  assert.equal(lines[0].content, firstQuestion(ID));
  assert.equal(lines[COUNT - 1].content, lastAnswer(ID, COUNT));
  assert.equal(lines[COUNT].role, "user");
  assert.match(JSON.stringify(lines[COUNT].content), /One more question after all of these/);
  assert.equal(lines[COUNT + 1].role, "assistant");
  assert.match(JSON.stringify(lines[COUNT + 1].content), /The appended answer is here\./);
});
