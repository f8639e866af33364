// A project's instructions reach the model, in a real browser: Debian's
// Chromium on the page of `tarnix --serve`. A project is made from scratch in
// its create dialog with instructions typed there; they land in the project's
// folder as .tarnix/TARNIX.md (one of the user's files: the user's umask, no
// backup beside it). A new task started in the project sends a message, and
// the request the scripted model server receives carries the instructions as
// the project's rules in its system prompt. ?bench=1 only seeds the model
// service and reads the stores; the dialog and the new task come from the
// sidebar's buttons. A folder that
// already holds instructions, promoted to a project from the composer's hint,
// shows them before they become the project's rules.

import assert from "node:assert/strict";
import { mkdir, readdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { composerField, dismissGuide, divertMemoryExtraction, openApp, seedModelService, sendMessage, startConversation } from "./app.mjs";
import { launchChromium, makeHome, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const MESSAGES_ROUTE = "POST /v1/messages";
const RULES = "Always answer like a pirate.\nName the tide tables when asked.";

let home;
let browser;
let server;
let host;
let context;
let page;

before(async () => {
  home = await makeHome("tarnix-projects-");
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
  ({ context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 860 } },
    timeout: WAIT.timeout,
    ready: () => typeof window.__tarnixBench?.projects?.useProjectsStore === "function",
  }));
}, TEST);

after(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

describe("project instructions", () => {
  test("typed in the create dialog, they are the project's rules in the system prompt of a new task", TEST, async () => {
    await dismissGuide(page);
    await seedModelService(page, server.url);

    // The create dialog, from the sidebar's button, from scratch, as a user fills it in.
    await page.locator('[data-slot="projects-section"]').getByRole("button", { name: "Create Project" }).click();
    const dialog = page.locator('[data-slot="project-create-dialog"]');
    await dialog.getByRole("button", { name: /Start from scratch/ }).click();
    await dialog.getByPlaceholder("Name your project").fill("  Harbour ");
    await dialog.getByPlaceholder("Tell Tarnix how to work in this project (optional)").fill(`\n${RULES}\n\n`);
    const folder = path.join(home, "Documents", "Tarnix", "Projects", "Harbour");
    await dialog.getByText(`Folder: ${folder}`).waitFor(WAIT);
    await dialog.getByRole("button", { name: "Create", exact: true }).click();
    await dialog.waitFor({ state: "detached", ...WAIT });

    const file = path.join(folder, ".tarnix", "TARNIX.md");
    assert.equal(await readFile(file, "utf8"), RULES);
    assert.equal((await stat(file)).mode & 0o777, 0o666 & ~process.umask(), "a user's file keeps the user's umask");
    assert.deepEqual(await readdir(path.dirname(file)), ["TARNIX.md"], "nothing is left beside the file");

    const projectId = await page.evaluate(
      (folder) => window.__tarnixBench.projects.useProjectsStore.getState().getProjectByWorkspace(folder)?.id ?? null,
      folder,
    );
    assert.ok(projectId, "the project owns its folder");

    // A new task from the project row's "+", then a message.
    const projectRow = page.locator(`[data-slot="project-row"][data-project-id="${projectId}"] > div`);
    await projectRow.hover();
    await projectRow.getByRole("button", { name: "New Task" }).click();
    await page.locator('[data-chat-view="welcome"]').waitFor(WAIT);
    const conversationId = await page.evaluate(() => window.__tarnixBench.agent.useChatStore.getState().activeConversationId);
    server.enqueue(
      MESSAGES_ROUTE,
      anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "Arr." }], usage: { input_tokens: 10, output_tokens: 2 } })),
    );
    await composerField(page).click();
    await sendMessage(page, "When is high tide?");
    const [request] = await server.waitForRequests(1, WAIT.timeout);

    const system = request.body.system.map((block) => block.text).join("\n");
    assert.ok(system.includes(`### 项目规则（.tarnix/TARNIX.md）\n${RULES}`), "the instructions are the project's rules");
    const sent = await page.evaluate(() => {
      const s = window.__tarnixBench.agent.useChatStore.getState();
      const c = s.conversations[s.activeConversationId];
      return { id: c?.id, projectId: c?.projectId, workspacePath: c?.workspacePath };
    });
    assert.deepEqual(sent, { id: conversationId, projectId, workspacePath: folder });
  });

  test("a folder's own instructions are shown before the promoted project takes them as its rules", TEST, async () => {
    const folder = path.join(home, "work", "site");
    await mkdir(path.join(folder, ".tarnix"), { recursive: true });
    await writeFile(path.join(folder, ".tarnix", "TARNIX.md"), "Prefer small commits.\n");
    await startConversation(page, folder);
    await page.locator('[data-chat-view="welcome"]').waitFor(WAIT);

    await page.locator('[data-slot="project-promote-hint"]').getByRole("button", { name: "Promote" }).click();
    const dialog = page.locator('[data-slot="project-create-dialog"]');
    await dialog.getByText("✓ Existing project configuration detected").waitFor(WAIT);
    assert.equal(await dialog.locator('[data-slot="existing-instructions"] pre').innerText(), "Prefer small commits.\n");
    assert.equal(await dialog.getByPlaceholder("Name your project").inputValue(), "site");
    const owner = () =>
      page.evaluate((folder) => window.__tarnixBench.projects.useProjectsStore.getState().getProjectByWorkspace(folder)?.name ?? null, folder);
    assert.equal(await owner(), null, "nothing is made before the user goes on");
    await dialog.getByRole("button", { name: "Use these rules and create" }).click();
    await dialog.waitFor({ state: "detached", ...WAIT });
    assert.equal(await owner(), "site");

    server.enqueue(
      MESSAGES_ROUTE,
      anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "Noted." }], usage: { input_tokens: 10, output_tokens: 2 } })),
    );
    const before = server.requests.length;
    await composerField(page).click();
    await sendMessage(page, "Commit this.");
    const requests = await server.waitForRequests(before + 1, WAIT.timeout);
    const system = requests[before].body.system.map((block) => block.text).join("\n");
    assert.ok(system.includes("### 项目规则（.tarnix/TARNIX.md）\nPrefer small commits."), "the folder's rules reach the model");
  });
});
