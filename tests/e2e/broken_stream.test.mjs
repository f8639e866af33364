// A model stream that breaks after part of the answer arrived, and a stop
// pressed mid-answer: the page of `tarnix --serve` in Chromium, the scripted
// model server cutting the answer (an event that is not JSON, or the
// connection dropped on every attempt, or dropped once and then an
// unreadable answer). The text that arrived stays with the error after it,
// in the page and after a reload. A stop is no error in the day's log, and
// neither is a start without built-in skills.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { anthropic, sse, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction, dismissGuideIfShown, openApp, seedModelService, sendMessage, startConversation } from "./app.mjs";
import { REPO_ROOT, appDataDir, launchChromium, sleep, startServe } from "./host.mjs";

const TEST = { timeout: 90000 };
const WAIT = { timeout: 20000 };
const MESSAGES_ROUTE = "POST /v1/messages";
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");
const PARTIAL = "The orchard has forty apple trees and";

let home;
let browser;
let server;
let host;

/** The events of an answer up to its text, PARTIAL in two pieces: the rest never comes. */
function partialBody() {
  const events = anthropic.message({ blocks: [{ type: "text", deltas: ["The orchard has forty ", "apple trees and"] }] });
  const lastText = events.findLastIndex((e) => e.type === "content_block_delta");
  return sse(events.slice(0, lastText + 1).map((e) => ({ event: e.type, data: e })));
}

function streamOf(body, extra = {}) {
  return { ...anthropic.stream([]), body, ...extra };
}

/**
 * PARTIAL, then the connection goes. The pause lets the text reach the page
 * first: a reset that follows the last bytes at once may discard them unread.
 */
const dropped = () => ({ ...streamOf(undefined), pieces: [partialBody(), { waitMs: 400 }], after: "disconnect" });

async function freshConversation() {
  const { context, page, pageErrors } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1280, height: 860 } } });
  await dismissGuideIfShown(page);
  await seedModelService(page, server.url);
  const id = await startConversation(page);
  return { context, page, id, pageErrors };
}

function settled(page, id) {
  return page.waitForFunction(
    (id) => {
      const status = window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status;
      return status !== undefined && status !== "running";
    },
    id,
    WAIT,
  );
}

const answerOf = (page) => page.locator('[data-role="assistant"]').last();

/** The stored text of the conversation's assistant messages. */
function assistantTexts(page, id) {
  return page.evaluate(
    (id) =>
      window.__tarnixBench.agent.useChatStore
        .getState()
        .conversations[id].messages.filter((m) => m.role === "assistant")
        .map((m) => m.content),
    id,
  );
}

/** The page opened again and the conversation loaded from what the host stored; its last answer as shown. */
async function reopened(page, id) {
  await page.reload({ waitUntil: "load" });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().switchConversation(id), id);
  await answerOf(page).waitFor(WAIT);
  return answerOf(page).innerText();
}

/** The lines of the day's log files of the host's data folder. */
async function logLines() {
  const folder = path.join(appDataDir(home), "logs");
  const names = await readdir(folder).catch(() => []);
  const texts = await Promise.all(names.filter((n) => n.endsWith(".log")).map((n) => readFile(path.join(folder, n), "utf8")));
  return texts.join("").split("\n").filter((line) => line !== "");
}

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-broken-stream-"));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

describe("a stream cut mid-answer keeps what arrived, with the error after it", () => {
  const cases = [
    {
      name: "an event that is not JSON",
      responses: () => [streamOf(`${partialBody()}event: content_block_delta\ndata: {not json at all\n\n`)],
      error: "Malformed event in the model's stream",
      requests: 1,
    },
    {
      // Each retry starts the answer afresh; the last attempt's text is what stays.
      name: "the connection dropped on every attempt",
      responses: () => [dropped(), dropped(), dropped(), dropped()],
      // The client sees a reset or a body cut short, as the timing falls:
      // either is reported, and either must follow the text.
      error: /Cannot reach the model service|broke off before the answer was complete/,
      requests: 4,
    },
    {
      name: "the connection dropped, then the retry's answer unreadable before any text",
      responses: () => [dropped(), streamOf("event: message_start\ndata: {oops\n\n")],
      error: "Malformed event in the model's stream",
      requests: 2,
    },
  ];

  for (const { name, responses, error, requests } of cases) {
    test(name, TEST, async (t) => {
      server.reset();
      const { context, page, id, pageErrors } = await freshConversation();
      t.after(() => context.close());
      server.enqueue(MESSAGES_ROUTE, ...responses());
      await sendMessage(page, "How many trees?");
      // The question enters once the run has begun; before that the
      // conversation's status still reads as settled from before the send.
      await page.locator('[data-role="user"]').filter({ hasText: "How many trees?" }).waitFor(WAIT);
      await settled(page, id);
      assert.equal(server.requests.length, requests);

      const errorAt = (text) => (typeof error === "string" ? text.indexOf(error) : text.search(error));
      const shown = await answerOf(page).innerText();
      assert.ok(shown.includes(PARTIAL), `the text that arrived is shown: ${shown}`);
      assert.ok(errorAt(shown) >= 0, `the error is shown: ${shown}`);
      assert.ok(shown.indexOf(PARTIAL) < errorAt(shown), "the error follows the text");
      const [stored] = await assistantTexts(page, id);
      assert.ok(stored.startsWith(`${PARTIAL}\n\n**Error:** `), `stored: ${stored}`);
      assert.equal(stored.split(PARTIAL).length, 2, "the text is there once");

      // The stored conversation brings both back. A reload shows the answer's
      // element before its text is drawn, so each reload waits for the text;
      // a reload again covers a store written late.
      const whole = (text) => text.includes(PARTIAL) && errorAt(text) >= 0;
      let again = "";
      for (let i = 0; i < 4 && !whole(again); i++) {
        again = await reopened(page, id);
        for (let j = 0; j < 40 && !whole(again); j++) {
          await sleep(250);
          again = await answerOf(page).innerText();
        }
      }
      assert.ok(again.includes(PARTIAL) && errorAt(again) >= 0, `after a reload: ${again}`);
      assert.deepEqual(pageErrors, []);
    });
  }
});

test("a stop mid-answer writes no error, no stack and no tracing to the log", TEST, async (t) => {
  server.reset();
  const { context, page, id } = await freshConversation();
  t.after(() => context.close());
  const body = partialBody();
  server.enqueue(
    MESSAGES_ROUTE,
    streamOf(body, { afterBytes: Buffer.byteLength(body), after: "stall" }),
    // A refused call afterwards: an error the log does keep, so the file is known to be written.
    anthropic.error(400, "The request is not valid."),
  );
  const before = (await logLines()).length;
  await sendMessage(page, "How many trees?");
  await answerOf(page).getByText(PARTIAL).waitFor(WAIT);
  await page.getByRole("button", { name: "Stop" }).click();
  await settled(page, id);
  assert.equal(await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id].status, id), "idle");
  await sendMessage(page, "And now?");
  await page.locator('[data-role="user"]').filter({ hasText: "And now?" }).waitFor(WAIT);
  await settled(page, id);

  // The log is written in batches, half a second apart.
  let lines = [];
  for (let i = 0; i < 40 && !lines.some((line) => line.includes("LLM call failed")); i++) {
    await sleep(250);
    lines = (await logLines()).slice(before);
  }
  const loud = lines.filter((line) => / \[(ERROR|WARN)\] /.test(line));
  assert.ok(loud.some((line) => line.includes("[ERROR]") && line.includes("LLM call failed")), `the refused call is logged: ${lines.join("\n")}`);
  assert.deepEqual(loud.filter((line) => /abort|cancelStreaming|HARD HALT|llm-stream-done/.test(line)), []);
  assert.deepEqual(loud.filter((line) => line.includes("[ERROR]") && !line.includes("LLM call failed")), []);
  // A stack trace is continued on lines of their own, starting with "at".
  assert.deepEqual(lines.filter((line) => /^\s+at /.test(line)), []);
  // This build ships no built-in skills or agents; the start says so at info, which the file does not keep.
  assert.deepEqual((await logLines()).filter((line) => line.includes("bundle dir not found")), []);
});
