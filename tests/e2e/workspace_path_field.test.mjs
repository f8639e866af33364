// A new user of serve mode chooses the workspace in a real browser: Debian's
// Chromium on the page of `tarnix --serve`, where there is no system folder
// dialog, so the folder's path is typed into the page's path field. The
// scripted model server (Anthropic's wire format) then runs `pwd` through
// run_command, and the command's output names the typed folder. A typed
// path that is missing or is a file is refused beside the field, before any
// access request.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { homedir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { dismissGuide, dismissGuideIfShown, divertMemoryExtraction, openApp, seedModelService, sendMessage, waitForReply } from "./app.mjs";
import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const KEY = "sk-e2e-0123456789abcdefghij";
const MESSAGES_ROUTE = "POST /v1/messages";

// The home folder (and the workspace in it) is an ordinary user folder: not
// below /tmp, where the clone may stand and which every path check and the
// sandbox treat as shared scratch space.
const HOMES = path.join(homedir(), ".cache", "tarnix-e2e-homes");

let home;
let browser;
let server;
let host;

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-path-field-"));
  assert.ok(!home.startsWith("/tmp/"), `the test's home folder ${home} lies below /tmp`);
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

const toolResults = (body) =>
  (body.messages.at(-1).content ?? [])
    .filter((b) => b.type === "tool_result")
    .map((b) => (typeof b.content === "string" ? b.content : b.content.map((c) => c.text ?? "").join("")));

test("a folder typed into the path field becomes the workspace, and pwd run by the model prints it", TEST, async () => {
  const folder = path.join(home, "Projects", "garden plans");
  await mkdir(folder, { recursive: true });
  const { context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 860 } },
    timeout: WAIT.timeout,
  });
  try {
    await dismissGuide(page);
    await seedModelService(page, server.url, { apiKey: KEY });

    // A new user has no folder and no recent ones: the button asks at once.
    const selector = page.locator('[data-slot="workspace-selector"]');
    await selector.getByRole("button", { name: "Add Workspace" }).click();
    const field = page.getByRole("dialog", { name: "Select Workspace Folder" });
    await field.waitFor(WAIT);
    const input = field.getByRole("textbox");

    // A relative path is refused beside the field; the field stays.
    await input.fill("Projects/garden plans");
    await field.getByRole("button", { name: "Confirm" }).click();
    assert.equal(await field.getByRole("alert").textContent(), "Enter an absolute path, starting with /.");

    await input.fill(folder);
    await input.press("Enter");
    await field.waitFor({ state: "detached", ...WAIT });

    // The folder is new to the permissions: the user allows it for the session.
    const card = page.locator('[data-slot="permission-request-card"]');
    await card.getByText("Workspace Access").waitFor(WAIT);
    await card.getByText(folder).waitFor(WAIT);
    await card.getByRole("button", { name: "Allow for Session" }).click();
    await selector.getByText("garden plans").waitFor(WAIT);

    let call = 0;
    server.enqueue(
      MESSAGES_ROUTE,
      anthropic.stream(anthropic.message({ blocks: [{ type: "tool_use", id: `toolu_pwd_${++call}`, name: "run_command", input: { command: "pwd" } }], stopReason: "tool_use" })),
      anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "You are in your garden plans." }] })),
    );
    await sendMessage(page, "Which folder am I in?");
    await waitForReply(page, "You are in your garden plans.");

    const [, second] = await server.waitForRequests(2, WAIT.timeout);
    assert.deepEqual(toolResults(second.body), [`stdout:\n${folder}\n\nexit code: 0`]);
    const conversation = await page.evaluate(() => {
      const s = window.__tarnixBench.agent.useChatStore.getState();
      return s.conversations[s.activeConversationId];
    });
    assert.equal(conversation.workspacePath, folder);

    // The step's output on the page names the folder too.
    const group = page.locator('[data-role="assistant"]').last();
    const timeline = group.locator('[data-execution-timeline][data-mode="collapsed"]');
    await timeline.waitFor(WAIT);
    await timeline.locator(':scope > button[aria-expanded="false"]').click();
    const step = group.locator("[data-timeline-step]").first();
    await step.getByRole("button", { name: "Result" }).click();
    await step.locator("[data-detail-block] pre").filter({ hasText: folder }).waitFor(WAIT);
  } finally {
    await context.close();
  }
});

test("a missing folder and a file are refused beside the path field, before any access request", TEST, async () => {
  const file = path.join(home, "notes.txt");
  await writeFile(file, "not a folder\n");
  const missing = path.join(home, "Projects", "no such plans");
  // Outside the home folder too, where the page may not look before the path is let in.
  const outside = "/opt/tarnix-e2e-never-there";
  const { context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 720 } },
    timeout: WAIT.timeout,
  });
  try {
    await dismissGuideIfShown(page);
    // The folder of the test before may be among the recent ones; the menu then offers another.
    const selector = page.locator('[data-slot="workspace-selector"]');
    await selector.getByRole("button", { name: "Add Workspace" }).click();
    const field = page.getByRole("dialog", { name: "Select Workspace Folder" });
    const menu = selector.locator('[data-slot="workspace-menu"]');
    await field.or(menu).waitFor(WAIT);
    if (await menu.count()) await menu.getByRole("button", { name: /Select (other folder|Folder)/ }).click();
    await field.waitFor(WAIT);
    const input = field.getByRole("textbox");
    const card = page.locator('[data-slot="permission-request-card"]');

    for (const [typed, said] of [
      [missing, `No such folder: ${missing}`],
      [file, `Not a folder: ${file}`],
      [outside, `No such folder: ${outside}`],
    ]) {
      await input.fill(typed);
      await input.press("Enter");
      await field.getByRole("alert").filter({ hasText: said }).waitFor(WAIT);
      assert.equal(await field.getByRole("alert").textContent(), said);
      assert.equal(await input.inputValue(), typed, "the typed path stays in the field");
      assert.equal(await card.count(), 0, "no access request for a path that is no folder");
    }
    // Typing again clears the complaint.
    await input.fill(home);
    assert.equal(await field.getByRole("alert").count(), 0);
    await field.getByRole("button", { name: "Cancel" }).click();
    await field.waitFor({ state: "detached", ...WAIT });
    assert.equal(await card.count(), 0);
  } finally {
    await context.close();
  }
});
