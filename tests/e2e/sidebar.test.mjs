// The sidebar as a new user meets it: real host in serve mode, Debian's
// Chromium on its page (?bench=1), runs against the scripted model server,
// files read off the disk, and a restart of host and browser over the same
// home folder.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readdir, readFile, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { dismissGuide, divertMemoryExtraction, openApp, seedModelService } from "./app.mjs";
import { appDataDir, launchChromium, makeHome, startServe } from "./host.mjs";

const WAIT = { timeout: 20000 };
const TEST = { timeout: 150000 };
const MESSAGES_ROUTE = "POST /v1/messages";
// A 1x1 PNG.
const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const LONG_RESULT = "row of data\n".repeat(1200);

let browser;
let server;
let home;

before(async () => {
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  home = await makeHome("tarnix-sidebar-");
}, TEST);

after(async () => {
  await browser?.close();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

async function waitFor(check, what) {
  const until = Date.now() + WAIT.timeout;
  while (!(await check())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function openPage(host) {
  return openApp(browser, host, {
    timeout: WAIT.timeout,
    ready: () => window.__tarnixBench?.agent?.runAgentLoop !== undefined && window.__tarnixBench?.chat !== undefined,
  });
}

const textAnswer = (text) => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }], stopReason: "end_turn" }));

/**
 * A conversation named `title` after a run (with an attached image when
 * `image`), and with a tool result long enough to be kept in its results
 * folder when `tool`.
 */
async function conversation(page, title, { tool = false, image = false } = {}) {
  server.enqueue(MESSAGES_ROUTE, textAnswer(`Done: ${title}`));
  return page.evaluate(
    async ({ title, tool, image, png, long }) => {
      const { agent, chat } = window.__tarnixBench;
      const s = () => agent.useChatStore.getState();
      const id = s().createConversation(null);
      const options = image ? { images: [{ data: png, mediaType: "image/png" }] } : {};
      const result = await agent.runAgentLoop(id, `About ${title}`, options);
      if (tool) {
        const callId = `toolu_${id}`;
        const { stored } = await chat.processToolResult(id, callId, long);
        s().addMessage(id, {
          id: `a-long-${id}`,
          role: "assistant",
          content: "",
          timestamp: Date.now(),
          toolCalls: [{ id: callId, name: "lookup", input: {}, isExecuting: false, startTime: Date.now(), result: stored }],
        });
      }
      s().renameConversation(id, title);
      return { id, result };
    },
    { title, tool, image, png: PNG_BASE64, long: LONG_RESULT },
  );
}

const row = (page, title) => page.locator("[data-slot=recents-row]", { hasText: title });
const recentTitles = (page) => page.locator("[data-slot=recents-row] [data-slot=row-title]").allTextContents();

test("Recents, search, rename, projects, pin and delete with undo, and all of it after a restart", TEST, async () => {
  const data = appDataDir(home);
  const conversations = path.join(data, "conversations");
  let host = await startServe({ env: { HOME: home } });
  let opened = await openPage(host);
  let page = opened.page;
  let alpha;
  try {
    await dismissGuide(page);
    // A model service on the scripted server.
    await seedModelService(page, server.url);

    alpha = await conversation(page, "Alpha notes", { tool: true });
    const beta = await conversation(page, "Beta plan");
    const gamma = await conversation(page, "Gamma picture", { tool: true, image: true });
    for (const c of [alpha, beta, gamma]) assert.deepEqual(c.result, { reason: "completed" });
    await waitFor(async () => (await recentTitles(page)).length === 3, "three conversations in Recents");
    assert.deepEqual(await recentTitles(page), ["Gamma picture", "Beta plan", "Alpha notes"]);
    const gammaFiles = async (id) => [
      ...(await readdir(path.join(conversations, id, "results"))),
      ...(await readdir(path.join(conversations, id, "outputs", "images"))),
    ];
    const gammaBefore = await gammaFiles(gamma.id);
    assert.equal(gammaBefore.length, 2, "one kept tool result and one image");

    // Search finds one.
    await page.getByRole("button", { name: "Search chats..." }).click();
    await page.locator("[data-slot=recents-search]").fill("beta");
    assert.deepEqual(await recentTitles(page), ["Beta plan"]);
    await page.locator("[data-slot=recents-search]").press("Escape");
    assert.equal((await recentTitles(page)).length, 3);

    // Rename through the menu.
    await row(page, "Alpha notes").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename" }).click();
    await page.locator("[data-slot=rename-field]").fill("Alpha renamed");
    await page.locator("[data-slot=rename-field]").press("Enter");
    await waitFor(async () => (await recentTitles(page)).includes("Alpha renamed"), "the new title");

    // Into a new project, made in the sidebar's create dialog, and the project pinned.
    await page.locator("[data-slot=projects-section]").getByRole("button", { name: "Create Project" }).click();
    const create = page.locator("[data-slot=project-create-dialog]");
    await create.getByRole("button", { name: /Start from scratch/ }).click();
    await create.getByPlaceholder("Name your project").fill("Work");
    await create.getByRole("button", { name: "Create", exact: true }).click();
    await create.waitFor({ state: "detached", ...WAIT });
    await row(page, "Beta plan").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Move to project" }).hover();
    await page.locator("[data-slot=project-submenu]").getByRole("menuitem", { name: "Work" }).click();
    await page.locator("[data-slot=project-conversation]", { hasText: "Beta plan" }).waitFor(WAIT);
    assert.deepEqual(await recentTitles(page), ["Gamma picture", "Alpha renamed"]);
    await page.locator("[data-slot=project-row] > div", { hasText: "Work" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Pin" }).click();
    await page.locator("[data-slot=pin-mark]").waitFor(WAIT);

    // Delete with undo: the conversation comes back under a new id with its tool result and image.
    await row(page, "Gamma picture").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Delete conversation" }).click();
    await page.getByRole("alert").getByText("Conversation deleted").waitFor(WAIT);
    assert.deepEqual(await recentTitles(page), ["Alpha renamed"]);
    await page.getByRole("alert").getByRole("button", { name: "Undo" }).click();
    await row(page, "Gamma picture").waitFor(WAIT);
    const restoredId = await page.evaluate(() => window.__tarnixBench.chat.useChatStore.getState().activeConversationId);
    assert.notEqual(restoredId, gamma.id);
    await waitFor(async () => existsSync(path.join(conversations, restoredId, "results")), "the restored files");
    assert.deepEqual(await gammaFiles(restoredId), gammaBefore);
    assert.equal(existsSync(path.join(conversations, gamma.id)), false);
    const restoredImage = await page.evaluate(
      (id) => window.__tarnixBench.chat.useChatStore.getState().conversations[id].messages[0].content[0].filePath,
      restoredId,
    );
    assert.equal(restoredImage, path.join(conversations, restoredId, "outputs", "images", gammaBefore[1]));

    // Delete without undo: the files go once the undo time is over.
    await row(page, "Alpha renamed").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Delete conversation" }).click();
    await page.getByRole("alert").waitFor(WAIT);
    assert.equal(existsSync(path.join(conversations, alpha.id, "results")), true, "kept while it can be undone");
    await waitFor(async () => !existsSync(path.join(conversations, alpha.id)), "the deleted conversation's files to go");
    assert.equal(await page.getByRole("alert").count(), 0);
    await page.evaluate(() => window.__tarnixBench.chat.shutdownConversationStorage());
    assert.deepEqual(opened.pageErrors, []);
  } finally {
    await opened.context.close();
    await host.stop();
  }

  // After a restart of host and browser everything is as it was.
  host = await startServe({ env: { HOME: home } });
  opened = await openPage(host);
  page = opened.page;
  try {
    await waitFor(async () => (await recentTitles(page)).length === 1, "Recents after the restart");
    assert.deepEqual(await recentTitles(page), ["Gamma picture"]);
    // Projects start folded after a restart.
    const work = page.locator("[data-slot=project-row] > div", { hasText: "Work" });
    assert.equal(await work.getAttribute("aria-expanded"), "false");
    await work.click();
    await page.locator("[data-slot=project-conversation]", { hasText: "Beta plan" }).waitFor(WAIT);
    await page.locator("[data-slot=pin-mark]").waitFor(WAIT);
    const restoredId = await page.evaluate(() => {
      const index = window.__tarnixBench.chat.useChatStore.getState().conversationIndex;
      return Object.values(index).find((e) => e.title === "Gamma picture").id;
    });
    await row(page, "Gamma picture").click();
    await waitFor(
      () => page.evaluate((id) => (window.__tarnixBench.chat.useChatStore.getState().conversations[id]?.messages.length ?? 0) > 0, restoredId),
      "the restored conversation's messages",
    );
    const messages = await page.evaluate(
      (id) => window.__tarnixBench.chat.useChatStore.getState().conversations[id].messages.map((m) => m.role),
      restoredId,
    );
    assert.ok(messages.length >= 3, `messages of the restored conversation: ${messages}`);
    const results = await readdir(path.join(conversations, restoredId, "results"));
    assert.equal(await readFile(path.join(conversations, restoredId, "results", results[0]), "utf8"), LONG_RESULT);
    assert.equal(existsSync(path.join(conversations, alpha.id)), false);
    assert.deepEqual(opened.pageErrors, []);
  } finally {
    await opened.context.close();
    await host.stop();
  }
});
