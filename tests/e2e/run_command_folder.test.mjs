// Where run_command runs when the conversation has no workspace: in the
// user's home folder, which the approval card names, and which a sandboxed
// command still cannot write in. A real browser on the page of
// `tarnix --serve`, the scripted model server calling the tool.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { approvalAnswered, approvalShown, divertMemoryExtraction, seedModelService, startConversation } from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const MESSAGES_ROUTE = "POST /v1/messages";
// The home lies outside /tmp, which sandboxed commands may write.
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");

let home;
let browser;
let server;
let host;

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-folder-"));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  // The host's own working folder is not the home folder.
  host = await startServe({ env: { HOME: home } });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

let callCount = 0;
const toolUse = (name, input) =>
  anthropic.stream(
    anthropic.message({ blocks: [{ type: "tool_use", id: `toolu_folder_${++callCount}`, name, input }], stopReason: "tool_use" }),
  );
const textAnswer = (text) => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }] }));

function toolResults(body) {
  const last = body.messages.at(-1);
  return (Array.isArray(last.content) ? last.content : [])
    .filter((b) => b.type === "tool_result")
    .map((b) => (typeof b.content === "string" ? b.content : b.content.filter((c) => c.type === "text").map((c) => c.text).join("")));
}

test("without a workspace a command runs in the home folder, the card says so, and the home folder stays unwritable", TEST, async () => {
  assert.notEqual(process.cwd(), home);
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  const marker = path.join(home, "made-in-home");
  try {
    await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
    await page.waitForSelector("html[data-ready=true]", WAIT);
    await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
    await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
    await page.getByRole("button", { name: "Got it" }).click();
    // Every command asks first, so that each shows its card.
    await seedModelService(page, server.url, { settings: { permissionMode: "strict" } });
    const conversationId = await startConversation(page);

    server.enqueue(
      MESSAGES_ROUTE,
      toolUse("run_command", { command: "pwd" }),
      toolUse("run_command", { command: 'touch "$PWD/made-in-home"; echo done' }),
      textAnswer("Looked at the folder."),
    );
    const composer = page.locator('[data-slot="composer"]').getByRole("textbox");
    await composer.fill("Where am I?");
    await composer.press("Enter");

    const card = page.locator('[data-slot="command-confirm-card"]');
    for (const command of ["pwd", 'touch "$PWD/made-in-home"; echo done']) {
      await card.waitFor(WAIT);
      assert.equal(await card.locator('[data-slot="command-text"]').innerText(), command);
      assert.equal(await card.locator('[data-slot="command-folder"]').innerText(), `Runs in: ${home}`);
      const shown = await approvalShown(page);
      await card.getByRole("button", { name: "Confirm" }).click();
      await approvalAnswered(page, shown, WAIT);
    }
    await page.waitForFunction(
      (id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status === "completed",
      conversationId,
      WAIT,
    );

    const requests = await server.waitForRequests(3, WAIT.timeout);
    const [pwd, touch] = requests.slice(1).map((r) => toolResults(r.body)[0]);
    assert.equal(pwd, `stdout:\n${home}\n\nexit code: 0`);
    assert.ok(touch.startsWith("stdout:\ndone\n"), touch);
    assert.match(touch, /\nstderr:\n(.*\n)*touch: /, `the refusal comes back to the model: ${touch}`);
    assert.equal(existsSync(marker), false, "a sandboxed command wrote directly in the home folder");
  } finally {
    await context.close();
    await rm(marker, { force: true });
  }
});
