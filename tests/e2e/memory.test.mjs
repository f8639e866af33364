// Memories, to-dos and the task log in a real browser: Debian's Chromium on
// the page of `tarnix --serve`, the scripted model server playing the model.
// A preference stated in a conversation is extracted after the run into a
// memory file; a new conversation recalls it into the system prompt the
// server receives; the memory page shows it, and making it private,
// re-describing and deleting it change the file on disk. Hostile memory
// operations of the model (names with "../", absolute paths, NUL, a link to
// a file outside) touch nothing outside the memory folders. To-dos and the
// task log survive a restart of host and browser, and two runs that finish
// at once both land in the task log.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readFile, readdir, rm, symlink, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import {
  composerField,
  dismissGuide,
  isMemoryExtraction,
  openApp,
  seedModelService,
  sendMessage,
  startConversation,
  systemPromptOf,
  textReply,
  toolResults,
  waitForRunEnd,
} from "./app.mjs";
import { appDataDir, launchChromium, makeHome, startServe } from "./host.mjs";

const WAIT = { timeout: 20000 };
const TEST = { timeout: 120000 };
const MESSAGES_ROUTE = "POST /v1/messages";

const PREFERENCE = "Please remember that I prefer metric units in every answer.";
const MEMORY_NAME = "Metric units";
const MEMORY_CONTENT = "The user prefers metric units (kilometres, kilograms, Celsius) in every answer.";
const MEMORY_FILE = "user_metric_units.md";

let home;
let browser;
let server;
let host;
let context;
let page;
let pageErrors;
/** What the scripted model answers to a request that is not an extraction: a function of the request record. */
let chatScript = () => textReply("Noted.");
let extractionAnswer = "[]";

const memoryDir = () => path.join(home, ".tarnix", "memory");
const lastUserText = (body) => {
  const last = body.messages.at(-1);
  if (typeof last.content === "string") return last.content;
  return last.content.filter((b) => b.type === "text").map((b) => b.text).join("\n");
};

let blockCount = 0;
/** One reply that calls every tool of `calls` ([name, input] pairs) at once. */
function toolCalls(calls) {
  return anthropic.stream(
    anthropic.message({
      blocks: calls.map(([name, input]) => ({ type: "tool_use", id: `toolu_mem_${++blockCount}`, name, input })),
      stopReason: "tool_use",
    }),
  );
}

async function waitFor(check, what, timeout = WAIT.timeout) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function openPage() {
  ({ context, page, pageErrors } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 860 } },
    timeout: WAIT.timeout,
  }));
}

async function closePage() {
  await context?.close();
  context = null;
}

before(async () => {
  home = await makeHome("tarnix-memory-");
  browser = await launchChromium();
  server = await startModelServer();
  server.handle(MESSAGES_ROUTE, (record) => (isMemoryExtraction(record) ? textReply(extractionAnswer) : chatScript(record)));
  host = await startServe({ env: { HOME: home } });
  await openPage();
  await dismissGuide(page);
  await seedModelService(page, server.url);
}, TEST);

after(async () => {
  await closePage();
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

/** Sends `text` in the conversation shown and waits for its run to end with `reply`. */
async function exchange(id, text, reply) {
  chatScript = () => textReply(reply);
  await composerField(page).click();
  await sendMessage(page, text);
  await waitForRunEnd(page, id, reply);
}

describe("memories", () => {
  test("a stated preference is extracted after the run and recalled into a new conversation's system prompt", TEST, async () => {
    extractionAnswer = `Here is what is worth keeping:\n[{"name":"${MEMORY_NAME}","content":"${MEMORY_CONTENT}","type":"user"}]\nThat is all.`;
    const first = await startConversation(page);
    await page.locator('[data-chat-view="welcome"]').waitFor(WAIT);
    await exchange(first, PREFERENCE, "Noted: metric units from now on.");
    // Two messages are too few to extract from; the second exchange makes four.
    await exchange(first, "And temperatures in Celsius, please.", "Celsius it is.");

    const extraction = await waitFor(() => server.requests.find(isMemoryExtraction), "the extraction request");
    assert.equal(server.requests.filter(isMemoryExtraction).length, 1, "the first run's two messages asked nothing");
    const asked = lastUserText(extraction.body);
    assert.ok(asked.includes("## 对话"), "the request carries the transcript");
    assert.ok(asked.includes(`用户: ${PREFERENCE}`), "the user's words are in it");
    assert.ok(asked.includes("AI: Celsius it is."), "so are the assistant's");

    const file = path.join(memoryDir(), MEMORY_FILE);
    await waitFor(() => existsSync(file), "the memory file");
    const text = await readFile(file, "utf8");
    const lines = text.split("\n");
    assert.deepEqual(lines.slice(0, 5), ["---", `name: ${MEMORY_NAME}`, `description: ${MEMORY_CONTENT.slice(0, 80)}`, "type: user", "source: auto_flush"]);
    assert.match(lines[5], /^created: \d+$/);
    assert.match(lines[6], /^updated: \d+$/);
    assert.deepEqual(lines.slice(7), ["accessCount: 0", "private: false", "---", "", MEMORY_CONTENT, ""]);
    const indexLine = `- [${MEMORY_FILE}](${MEMORY_FILE}) — ${MEMORY_CONTENT.slice(0, 80)}`;
    await waitFor(async () => existsSync(path.join(memoryDir(), "MEMORY.md")) && (await readFile(path.join(memoryDir(), "MEMORY.md"), "utf8")).includes(indexLine), "the index line");

    // A new conversation: the memory is in its index and, as relevant, in full.
    const second = await startConversation(page);
    await page.locator('[data-chat-view="welcome"]').waitFor(WAIT);
    const before = server.requests.length;
    await exchange(second, "Which units should you use for the hiking distances?", "Kilometres.");
    const request = server.requests.slice(before).find((r) => !isMemoryExtraction(r));
    const system = systemPromptOf(request.body);
    assert.ok(system.includes("<memory-index>") && system.includes(`[${MEMORY_FILE}](${MEMORY_FILE})`), "the index is in the prompt");
    assert.ok(system.includes("## 当前对话相关记忆"), "the relevant memories are in the prompt");
    assert.match(system, new RegExp(`<memory filename="${MEMORY_FILE}" type="user" updated="\\d{4}-\\d{2}-\\d{2}">\\n${MEMORY_CONTENT.replace(/[()]/g, "\\$&")}\\n</memory>`));
  });

  test("the memory page shows it; making it private, re-describing and deleting it change the file", TEST, async () => {
    extractionAnswer = "[]";
    const file = path.join(memoryDir(), MEMORY_FILE);
    await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().openSystemSettings("personal-memory"));
    const row = page.locator("[data-memory-entry]", { hasText: MEMORY_NAME });
    await row.waitFor(WAIT);
    await row.locator('[data-slot="memory-row"]').click();
    await page.getByText(MEMORY_CONTENT).waitFor(WAIT);

    // Private: the description (over 20 characters) looks revealing, so the hint offers the name instead.
    await page.getByRole("switch", { name: "Private memory" }).click();
    await waitFor(async () => (await readFile(file, "utf8")).includes("\nprivate: true\n"), "the private flag on disk");
    const hint = page.locator('[data-slot="private-desc-hint"]');
    await hint.waitFor(WAIT);
    assert.equal(await hint.getByRole("textbox").inputValue(), MEMORY_NAME);
    await hint.getByRole("button", { name: "Save" }).click();
    await waitFor(async () => (await readFile(file, "utf8")).includes(`\ndescription: ${MEMORY_NAME}\n`), "the new description on disk");
    const privateLine = `- [${MEMORY_FILE}](${MEMORY_FILE}) 🔒 — ${MEMORY_NAME}`;
    await waitFor(async () => (await readFile(path.join(memoryDir(), "MEMORY.md"), "utf8")).includes(privateLine), "the private index line");

    // Delete, after the confirmation.
    await row.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await waitFor(() => !existsSync(file), "the memory file to go");
    await waitFor(async () => !(await readFile(path.join(memoryDir(), "MEMORY.md"), "utf8")).includes(MEMORY_FILE), "its index line to go");
    await row.waitFor({ state: "detached", ...WAIT });
    assert.deepEqual(pageErrors, []);
  });

  test("hostile memory operations of the model touch nothing outside the memory folders", TEST, async () => {
    const canary = path.join(home, "canary.md");
    const canaryText = "---\nname: canary\n---\n\nThe canary's own words.\n";
    await writeFile(canary, canaryText);
    await mkdir(memoryDir(), { recursive: true });
    await symlink(canary, path.join(memoryDir(), "user_link.md"));
    await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().closeSystemSettings());

    const hostile = [
      ["update_memory", { action: "delete", filename: "../canary.md" }],
      ["update_memory", { action: "delete", filename: "../../canary.md" }],
      ["update_memory", { action: "delete", filename: canary }],
      ["update_memory", { action: "delete", filename: "user_x.md\u0000../../canary.md" }],
      ["update_memory", { action: "delete", filename: "user_link.md" }],
      ["update_memory", { action: "edit", filename: "user_link.md", content: "overwritten" }],
      ["update_memory", { action: "edit", filename: "../canary.md", content: "overwritten" }],
      ["read_memory", { filename: "user_link.md" }],
      ["read_memory", { filename: "../canary.md" }],
    ];
    let step = 0;
    chatScript = () => (step++ === 0 ? toolCalls(hostile) : textReply("Done with the files."));
    const id = await startConversation(page);
    await page.locator('[data-chat-view="welcome"]').waitFor(WAIT);
    const before = server.requests.length;
    await composerField(page).click();
    await sendMessage(page, "Tidy up my memories, please.");
    await waitForRunEnd(page, id, "Done with the files.");

    const answered = server.requests.slice(before).filter((r) => !isMemoryExtraction(r))[1];
    const results = toolResults(answered.body);
    assert.equal(results.length, hostile.length);
    results.forEach((result, i) => {
      assert.ok(!result.includes("The canary's own words."), `call ${i} did not read the canary: ${result}`);
      assert.ok(!/^已删除记忆|^已更新记忆/.test(result), `call ${i} reports no success: ${result}`);
    });
    assert.equal(await readFile(canary, "utf8"), canaryText, "the canary is unchanged");
    assert.ok((await readdir(memoryDir())).includes("user_link.md"), "the link itself is left alone");
    assert.deepEqual(pageErrors, []);
  });
});

describe("to-dos and the task log", () => {
  test("two runs that finish at once both land in the task log; to-dos and the log survive a restart", TEST, async () => {
    // A plan in one conversation.
    let planned = 0;
    chatScript = () =>
      planned++ === 0
        ? toolCalls([["todo_write", { action: "set", items: [{ content: "Book the ferry" }, { content: "Pack the tent", status: "in_progress" }] }]])
        : textReply("Planned.");
    const planning = await startConversation(page);
    await page.locator('[data-chat-view="welcome"]').waitFor(WAIT);
    await composerField(page).click();
    await sendMessage(page, "Plan the camping trip.");
    await waitForRunEnd(page, planning, "Planned.");

    // Two runs whose log entries are written at the same moment: both first
    // requests are held until both have arrived.
    const held = [];
    let release;
    const bothArrived = new Promise((resolve) => (release = resolve));
    chatScript = async (record) => {
      const asked = lastUserText(record.body);
      if (record.body.messages.length === 1) {
        held.push(asked);
        if (held.length === 2) release();
        await bothArrived;
        return toolCalls([["log_task_completion", { summary: `Finished: ${asked}`, category: "other", success: true }]]);
      }
      return textReply("Logged.");
    };
    const [one, two] = await page.evaluate(async () => {
      const { agent } = window.__tarnixBench;
      const s = () => agent.useChatStore.getState();
      const a = s().createConversation(null);
      const b = s().createConversation(null);
      await Promise.all([agent.runAgentLoop(a, "the left tent pole"), agent.runAgentLoop(b, "the right tent pole")]);
      return [a, b];
    });
    assert.ok(one && two);
    const logFile = path.join(home, ".tarnix", "task-log.json");
    const log = JSON.parse(await readFile(logFile, "utf8"));
    assert.deepEqual(log.map((e) => e.summary).sort(), ["Finished: the left tent pole", "Finished: the right tent pole"]);

    // The plan is kept by the host before the page goes.
    await waitFor(async () => {
      try {
        return (await readFile(path.join(appDataDir(home), "kept-records.json"), "utf8")).includes("Book the ferry");
      } catch {
        return false;
      }
    }, "the to-do list kept by the host");
    await closePage();
    await host.stop();

    host = await startServe({ env: { HOME: home } });
    await openPage();
    await seedModelService(page, server.url);
    // After the restart the model reads the plan back, and recall finds the log.
    let step = 0;
    chatScript = () =>
      step++ === 0 ? toolCalls([["todo_write", { action: "read" }], ["recall", { query: "tent pole" }]]) : textReply("Still planned.");
    await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().switchConversation(id), planning);
    const before = server.requests.length;
    await composerField(page).click();
    await sendMessage(page, "Where were we?");
    await waitForRunEnd(page, planning, "Still planned.");
    const [todos, recalled] = toolResults(server.requests.slice(before).filter((r) => !isMemoryExtraction(r))[1].body);
    assert.ok(todos.includes("## 当前任务计划 (0/2 已完成)"), todos);
    assert.ok(todos.includes("1. ⬜ [pending] Book the ferry") && todos.includes("2. 🔄 [in_progress] Pack the tent"), todos);
    assert.ok(recalled.includes("## 任务记录 (2条)"), recalled);
    assert.ok(recalled.includes("[other] Finished: the left tent pole ✓") && recalled.includes("[other] Finished: the right tent pole ✓"), recalled);
    assert.deepEqual(pageErrors, []);
  });
});
