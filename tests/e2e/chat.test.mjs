// The chat as a new user has it: Debian's Chromium on the page of
// `tarnix --serve`, a question typed into the composer and sent with Enter,
// the answer streaming in from the scripted model server (Anthropic's wire
// format), a folder listed by a tool step, a run stopped with the stop
// button, an answer regenerated, an earlier question edited and sent again,
// and the conversation back as it was after the host and the page were
// started again over the same home folder.
//
// The model service is seeded through the settings store (?bench=1); every
// other step goes through the page. Each stage leaves a screenshot in a
// temporary folder, whose path is printed with what it shows.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { anthropic, sse, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction, seedModelService, startConversation } from "./app.mjs";
import { REPO_ROOT, appDataDir, launchChromium, sleep, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 90000 };
const MESSAGES_ROUTE = "POST /v1/messages";
const HAN = /\p{Script=Han}/u;
// Homes lie outside the folders every path check lets through (/tmp among
// them), so that reaching the workspace depends on its grant.
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");

let home;
let workspace;
let shots;
let browser;
let server;
let host;
let context;
let page;
let conversationId;
const shotList = [];

// ------------------------------------------------------------ the scripted model

// Answers in the order the test scripts them. An answer is a response of the
// model server, or a paced answer (below) that this handler writes itself.
const answers = [];
const openAnswers = new Set();

function script(...list) {
  answers.push(...list);
}

/**
 * A text answer sent as paced pieces: every delta is an event of its own,
 * `paceMs` apart, and the last delta with the message's end waits until the
 * test calls release(). `finished` tells whether the whole answer was written.
 */
function pacedText(deltas, { paceMs = 60 } = {}) {
  const events = anthropic.message({ blocks: [{ type: "text", deltas }] });
  // message_start, content_block_start, ping, then one event per delta.
  const lastDelta = 3 + deltas.length - 1;
  const pieces = [];
  for (const event of events.slice(0, lastDelta)) pieces.push(sse([{ event: event.type, data: event }]), { waitMs: paceMs });
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  pieces.push({ until: gate });
  pieces.push(sse(events.slice(lastDelta).map((event) => ({ event: event.type, data: event }))));
  const answer = { paced: true, pieces, release, finished: false, headers: anthropic.stream([]).headers };
  openAnswers.add(answer);
  return answer;
}

async function writePaced(answer, res) {
  res.socket?.setNoDelay(true);
  res.writeHead(200, answer.headers);
  res.flushHeaders();
  const gone = () => res.destroyed || res.socket?.destroyed;
  for (const piece of answer.pieces) {
    if (gone()) return;
    if (typeof piece === "string") await new Promise((resolve) => res.write(piece, () => resolve()));
    else if (piece.until) await piece.until;
    else await sleep(piece.waitMs);
  }
  if (gone()) return;
  res.end();
  answer.finished = true;
}

function answerRequest(record, { res }) {
  const next = answers.shift();
  if (!next) return anthropic.error(400, `nothing scripted for request ${record.index}`);
  if (!next.paced) return next;
  writePaced(next, res).catch(() => res.destroy());
  return undefined;
}

const textAnswer = (text) => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }] }));
const toolAnswer = (text, name, input) =>
  anthropic.stream(
    anthropic.message({
      blocks: [
        { type: "text", text },
        { type: "tool_use", id: "toolu_chat_1", name, input },
      ],
      stopReason: "tool_use",
    }),
  );

/** The text of an Anthropic message's content. */
function textOf(content) {
  return typeof content === "string" ? content : content.filter((b) => b.type === "text").map((b) => b.text).join("");
}

/** A request's messages as [role, text] pairs. */
const transcript = (body) => body.messages.map((m) => [m.role, textOf(m.content)]);

// ------------------------------------------------------------ the page

async function openApp() {
  const opened = await context.newPage();
  opened.setDefaultTimeout(WAIT.timeout);
  await opened.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await opened.waitForSelector("html[data-ready=true]", WAIT);
  await opened.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
  await opened.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  return opened;
}

async function shot(name, what) {
  const file = path.join(shots, `${String(shotList.length + 1).padStart(2, "0")}-${name}.png`);
  await page.screenshot({ path: file, animations: "disabled" });
  shotList.push({ file, what });
  console.log(`screenshot ${file}: ${what}`);
}

const composer = () => page.locator('[data-slot="composer"]').getByRole("textbox");
const userBubbles = () => page.locator('[data-role="user"]');
const answerGroups = () => page.locator('[data-role="assistant"]');

/** Types into the composer and sends with Enter, as a user does. */
async function ask(text) {
  await composer().click();
  await composer().fill(text);
  await composer().press("Enter");
  await userBubbles().filter({ hasText: text }).last().waitFor(WAIT);
}

function status() {
  return page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status, conversationId);
}

async function waitUntilSettled() {
  await page.waitForFunction(
    (id) => {
      const status = window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status;
      return status !== undefined && status !== "running";
    },
    conversationId,
    WAIT,
  );
}

/** What the conversation shows: the user's bubbles and the answers' texts, in order. */
function shownConversation() {
  return page.evaluate(() =>
    [...document.querySelectorAll('[data-role="user"], [data-role="assistant"] [data-segment="text"]')].map((el) => [
      el.matches('[data-role="user"]') ? "user" : "assistant",
      // A bubble's first child is the message itself; its time below it is left out.
      (el.matches('[data-role="user"]') ? el.firstElementChild : el).innerText.trim(),
    ]),
  );
}

/** The conversation as the store holds it: role and text of every message. */
function storedConversation() {
  return page.evaluate((id) => {
    const c = window.__tarnixBench.agent.useChatStore.getState().conversations[id];
    return c.messages.filter((m) => !m.isSystem).map((m) => [m.role, typeof m.content === "string" ? m.content : m.content.filter((b) => b.type === "text").map((b) => b.text).join("")]);
  }, conversationId);
}

// ------------------------------------------------------------ setup

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-chat-"));
  shots = await mkdtemp(path.join(tmpdir(), "tarnix-chat-shots-"));
  workspace = path.join(home, "Projects", "garden");
  await mkdir(path.join(workspace, "docs"), { recursive: true });
  await writeFile(path.join(workspace, "alpha.txt"), "alpha\n");
  await writeFile(path.join(workspace, "notes.md"), "# Notes\n");
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  server.handle(MESSAGES_ROUTE, answerRequest);
  host = await startServe({ env: { HOME: home } });
  context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 860 } });
  page = await openApp();
}, TEST);

after(async () => {
  for (const answer of openAnswers) answer.release();
  await context?.close();
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
  if (shotList.length > 0) {
    console.log(`screenshots in ${shots}:`);
    for (const { file, what } of shotList) console.log(`  ${path.basename(file)}: ${what}`);
  }
});

// ------------------------------------------------------------ the story

describe("a conversation, as a new user has it", () => {
  test("a question sent with Enter: the answer shows while it still streams, then whole", TEST, async () => {
    await page.getByRole("button", { name: "Got it" }).click();
    await seedModelService(page, server.url);
    conversationId = await startConversation(page, workspace);
    await shot("welcome", "the welcome page of a new conversation, model service seeded, nothing sent yet");

    const answer = pacedText(["Hello! ", "I am Tarnix, ", "your desktop ", "assistant."]);
    script(answer);
    await ask("Hello, who are you?");

    const group = answerGroups().last();
    await group.getByText("I am Tarnix, your desktop").waitFor(WAIT);
    assert.equal(answer.finished, false, "the answer is still streaming");
    assert.equal(server.requests[0].closed, false);
    assert.equal(await group.getByText("assistant.").count(), 0, "the held-back piece is not shown yet");
    assert.equal(await page.getByRole("button", { name: "Stop" }).count(), 1, "the composer offers to stop the run");
    await shot("streaming", "the first answer part-way: three of its four pieces shown, the stream still open, the stop button in the composer");

    answer.release();
    await group.getByText("Hello! I am Tarnix, your desktop assistant.").waitFor(WAIT);
    await waitUntilSettled();
    assert.equal(answer.finished, true);
    assert.equal(await status(), "completed");
    assert.deepEqual(transcript(server.requests[0].body), [["user", "Hello, who are you?"]]);
    await shot("answered", "the first question and its whole answer");
  });

  test("a tool step: the folder listed by list_directory, with its result in the timeline", TEST, async () => {
    script(
      toolAnswer("Let me look at the folder.", "list_directory", { path: workspace }),
      textAnswer("The folder holds alpha.txt, notes.md and a docs folder."),
    );
    const before = server.requests.length;
    await ask("What is in the project folder?");
    await answerGroups().last().getByText("The folder holds alpha.txt, notes.md and a docs folder.").waitFor(WAIT);
    await waitUntilSettled();
    assert.equal(await status(), "completed");

    // The model got the listing of the real folder.
    const [, second] = await server.waitForRequests(before + 2, WAIT.timeout).then((r) => r.slice(before));
    const results = second.body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((b) => b.type === "tool_result");
    assert.deepEqual(
      results.map((b) => b.content),
      ["[FILE] alpha.txt\n[DIR] docs\n[FILE] notes.md"],
    );
    assert.equal(await page.locator('[data-slot="permission-request-card"]').count(), 0, "the workspace needs no permission");

    // The step and its result, as the user opens them.
    const group = answerGroups().last();
    // A finished run's timeline closes; the user opens it.
    const timeline = group.locator('[data-execution-timeline][data-mode="collapsed"]');
    await timeline.waitFor(WAIT);
    await timeline.getByRole("button", { name: "Called tool" }).click();
    const step = group.locator("[data-timeline-step]").first();
    await step.waitFor(WAIT);
    assert.equal(await step.getAttribute("data-status"), "completed");
    // The run's trace is labelled in the interface's language.
    assert.equal(await step.locator("[data-step-label]").textContent(), "List garden");
    await step.getByRole("button", { name: "Result" }).click();
    const output = step.locator("[data-detail-block] pre");
    await output.waitFor(WAIT);
    assert.equal(await output.textContent(), "[FILE] alpha.txt\n[DIR] docs\n[FILE] notes.md");
    await group.locator('[data-timeline-footer="done"]').waitFor(WAIT);
    await shot("tool-step", "the list_directory step opened in the timeline: its label, its result block with the listing of the workspace folder, the done footer");
  });

  test("in the English interface a tool-using turn shows no Chinese: approval reason, trace labels, step headers, provider names", TEST, async () => {
    // A built-in provider whose catalogue name is Chinese, listed in the model picker.
    await page.evaluate(() =>
      window.__tarnixBench.agent.useSettingsStore.setState((st) => {
        st.providers.find((x) => x.id === "deepseek").enabled = true;
      }),
    );
    script(
      toolAnswer("Let me tidy up.", "run_command", { command: "rm notes.md" }),
      textAnswer("I left notes.md where it is."),
    );
    await ask("Tidy the project folder.");

    const card = page.locator('[data-slot="command-confirm-card"]');
    await card.waitFor(WAIT);
    const cardText = await card.innerText();
    assert.ok(cardText.includes("Deletes files"), `the card gives its reason in English:\n${cardText}`);
    assert.doesNotMatch(cardText, HAN, `no Chinese on the card:\n${cardText}`);
    await shot("approval-english", "the approval card of rm notes.md in the English interface: command and reason in English");
    await card.getByRole("button", { name: "Cancel" }).click();

    const group = answerGroups().last();
    await group.getByText("I left notes.md where it is.").waitFor(WAIT);
    await waitUntilSettled();
    assert.equal(existsSync(path.join(workspace, "notes.md")), true, "the cancelled command did not run");

    const timeline = group.locator('[data-execution-timeline][data-mode="collapsed"]');
    await timeline.waitFor(WAIT);
    await timeline.getByRole("button", { name: "Executed command" }).click();
    const step = group.locator("[data-timeline-step]").first();
    await step.waitFor(WAIT);
    assert.equal(await step.locator("[data-step-label]").textContent(), "Run rm notes.md");
    for (const header of ["Script", "Result"]) await step.getByRole("button", { name: header }).click();
    await step.locator("[data-detail-block] pre").filter({ hasText: "rm notes.md" }).waitFor(WAIT);

    await page.locator('[data-slot="model-button"]').click();
    const picker = page.locator('[data-section="provider"][data-provider="deepseek"]');
    await picker.waitFor(WAIT);
    assert.match(await picker.innerText(), /^DeepSeek\b/);
    await shot("tool-turn-english", "the cancelled rm step opened (script and result) and the model picker: all in English");

    const shown = await page.evaluate(() => document.body.innerText);
    const chinese = shown.split("\n").filter((line) => HAN.test(line));
    assert.deepEqual(chinese, [], "no line of the page carries Chinese");
    await page.keyboard.press("Escape");
    await page.evaluate(() =>
      window.__tarnixBench.agent.useSettingsStore.setState((st) => {
        st.providers.find((x) => x.id === "deepseek").enabled = false;
      }),
    );
  });

  test("the stop button ends a run mid-stream: the partial text stays, the conversation is idle", TEST, async () => {
    const answer = pacedText(["Once upon a time, ", "there was a folder ", "that never ended."]);
    script(answer);
    const index = server.requests.length;
    await ask("Tell me a long story.");
    const group = answerGroups().last();
    await group.getByText("Once upon a time, there was a folder").waitFor(WAIT);
    assert.equal(answer.finished, false);
    await shot("before-stop", "the third answer streaming, just before the stop button is pressed");

    await page.getByRole("button", { name: "Stop" }).click();
    await waitUntilSettled();
    assert.equal(await status(), "idle");
    await page.getByRole("button", { name: "Stop" }).waitFor({ state: "detached", ...WAIT });
    await group.getByText("Once upon a time, there was a folder").waitFor(WAIT);
    await group.getByText("[已停止]").waitFor(WAIT);
    assert.equal(await group.getByText("that never ended.").count(), 0);
    // The transfer ended with the run.
    await server.waitForClose(index, WAIT.timeout);
    assert.equal(answer.finished, false);
    const [, last] = (await storedConversation()).at(-1);
    assert.equal(last, "Once upon a time, there was a folder \n\n*[已停止]*");
    await shot("stopped", "the stopped run: its partial text and the stop mark kept, the composer back to send");
  });

  test("regenerate on the last answer asks the model again and shows the new answer", TEST, async () => {
    script(textAnswer("A short story: the folder was tidied. The end."));
    const index = server.requests.length;
    const group = answerGroups().last();
    await group.hover();
    await group.getByRole("button", { name: "Regenerate" }).click();

    await answerGroups().last().getByText("A short story: the folder was tidied. The end.").waitFor(WAIT);
    await waitUntilSettled();
    const [request] = (await server.waitForRequests(index + 1, WAIT.timeout)).slice(index);
    const sent = transcript(request.body);
    assert.deepEqual(sent.at(-1), ["user", "Tell me a long story."]);
    assert.ok(!sent.some(([, text]) => text.includes("Once upon a time")), "the stopped answer is not sent again");
    assert.equal(await page.getByText("Once upon a time", { exact: false }).count(), 0, "the stopped answer is gone");
    assert.equal(await userBubbles().filter({ hasText: "Tell me a long story." }).count(), 1, "the question is not repeated");
    await shot("regenerated", "the last answer regenerated: the stopped text replaced by the new answer");
  });

  test("an earlier question edited and resent: the conversation goes on from the edit", TEST, async () => {
    script(textAnswer("The docs folder is empty."));
    const index = server.requests.length;
    // The bubble by its message, since its text changes while it is edited.
    const messageId = await userBubbles().filter({ hasText: "What is in the project folder?" }).getAttribute("data-message-id");
    const question = page.locator(`[data-message-id="${messageId}"]`);
    await question.hover();
    await question.getByRole("button", { name: "Edit" }).click();
    const editor = question.getByRole("textbox");
    await editor.fill("What is in the docs folder?");
    await question.getByRole("button", { name: "Save & Resend" }).click();

    await answerGroups().last().getByText("The docs folder is empty.").waitFor(WAIT);
    await waitUntilSettled();
    const [request] = (await server.waitForRequests(index + 1, WAIT.timeout)).slice(index);
    assert.deepEqual(transcript(request.body), [
      ["user", "Hello, who are you?"],
      ["assistant", "Hello! I am Tarnix, your desktop assistant."],
      ["user", "What is in the docs folder?"],
    ]);
    assert.deepEqual(await storedConversation(), [
      ["user", "Hello, who are you?"],
      ["assistant", "Hello! I am Tarnix, your desktop assistant."],
      ["user", "What is in the docs folder?"],
      ["assistant", "The docs folder is empty."],
    ]);
    assert.deepEqual(await shownConversation(), [
      ["user", "Hello, who are you?"],
      ["assistant", "Hello! I am Tarnix, your desktop assistant."],
      ["user", "What is in the docs folder?"],
      ["assistant", "The docs folder is empty."],
    ]);
    assert.equal(await page.getByText("Tell me a long story.").count(), 0);
    await shot("edited", "the second question edited and resent: everything after it replaced by the new answer");
  });

  test("after the host and the page start again over the same home, the conversation is back as it was", TEST, async () => {
    const shown = await shownConversation();
    const stored = await storedConversation();
    assert.deepEqual(stored.map(([role]) => role), ["user", "assistant", "user", "assistant"]);

    // Bounded wait until the conversation's file holds what is shown.
    const log = path.join(appDataDir(home), "conversations", conversationId, "messages.jsonl");
    const deadline = Date.now() + WAIT.timeout;
    const indexFile = path.join(appDataDir(home), "conversations", "index.json");
    const written = async () => {
      if (!existsSync(log) || !existsSync(indexFile)) return false;
      const text = await readFile(log, "utf8");
      if (!text.includes("The docs folder is empty.") || text.includes("Tell me a long story.")) return false;
      // The index is written on its own, after the messages; both must be on disk before the host stops.
      let entry;
      try {
        entry = JSON.parse(await readFile(indexFile, "utf8")).entries?.[conversationId];
      } catch {
        return false;
      }
      return entry?.messageCount === 4;
    };
    while (!(await written()) && Date.now() < deadline) await sleep(100);
    assert.ok(await written(), "the conversation's files hold the edited conversation");

    await page.close();
    const port = host.port;
    await host.stop();
    host = null;
    // The same port keeps the page's origin, so its local storage carries over as in the desktop window.
    host = await startServe({ env: { HOME: home }, args: ["--port", String(port)] });
    page = await openApp();

    const listed = await page.evaluate(() => {
      const index = window.__tarnixBench.agent.useChatStore.getState().conversationIndex;
      return Object.values(index).map(({ id, messageCount, workspacePath }) => ({ id, messageCount, workspacePath }));
    });
    assert.deepEqual(listed, [{ id: conversationId, messageCount: 4, workspacePath: workspace }]);
    await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().switchConversation(id), conversationId);
    await answerGroups().last().getByText("The docs folder is empty.").waitFor(WAIT);

    assert.deepEqual(await storedConversation(), stored);
    assert.deepEqual(await shownConversation(), shown);
    await shot("after-restart", "the conversation loaded after the host and the page restarted: the same questions and answers");
  });
});
