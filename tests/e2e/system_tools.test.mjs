// The system tools and the write-file guard in a real browser: Debian's
// Chromium on the page of `tarnix --serve`, the question typed into the
// composer, the scripted model server (Anthropic's wire format) calling the
// tools. What the tools did is read off the disk and the browser's clipboard,
// what the model was told off the server's records, and the steps off the
// page's timeline.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import { answerApproval, approvalCard, dismissGuideIfShown, divertMemoryExtraction, openApp, openSteps as readSteps, seedModelService, sendMessage, startConversation, textReply as textAnswer, toolCall as toolUse, toolResults, waitForRunEnd } from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const MESSAGES_ROUTE = "POST /v1/messages";
// Homes lie outside the folders every path check lets through (/tmp among
// them), so that reaching the workspace depends on its grant.
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");

let home;
let browser;
let server;
let host;
let context;
let page;
let conversationId;

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-system-"));
  // The desktop's own folder names, as the user's session keeps them.
  await mkdir(path.join(home, ".config"), { recursive: true });
  await writeFile(path.join(home, ".config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Téléchargements"\n');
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

beforeEach(async () => {
  server.reset();
  ({ context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 860 } },
    timeout: WAIT.timeout,
    setup: (context) => context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(host.url).origin }),
  }));
  await dismissGuideIfShown(page);
});

afterEach(async () => {
  await context?.close();
  server.reset();
});

// ------------------------------------------------------------ helpers

/** A workspace folder with `files` ({ name: text }); a conversation in it, the model seeded. */
async function workspaceWith(name, files) {
  const folder = path.join(home, "Projects", name);
  await mkdir(folder, { recursive: true });
  for (const [file, text] of Object.entries(files)) await writeFile(path.join(folder, file), text);
  await seedModelService(page, server.url);
  conversationId = await startConversation(page, folder);
  return folder;
}

async function ask(text) {
  await sendMessage(page, text);
  await page.locator('[data-role="user"]').filter({ hasText: text }).waitFor(WAIT);
}

const finished = (lastWords) => waitForRunEnd(page, conversationId, lastWords, WAIT);

/** Opens the run's steps as a user does and reads them off the page: label, status and the blocks' texts. */
const openSteps = () => readSteps(page, WAIT);

const commandCard = () => approvalCard(page);

// ------------------------------------------------------------ tests

test("write_file on an existing file of 8 KiB is stopped with the reason; 8,191 bytes and a new file are written", TEST, async () => {
  const big = "b".repeat(8192);
  const edge = "e".repeat(8191);
  const folder = await workspaceWith("guarded", { "big.md": big, "edge.md": edge });
  const [bigPath, edgePath, newPath] = ["big.md", "edge.md", "new.md"].map((f) => path.join(folder, f));
  server.enqueue(
    MESSAGES_ROUTE,
    toolUse("write_file", { path: bigPath, content: "rewritten\n" }),
    toolUse("write_file", { path: edgePath, content: "rewritten\n" }),
    toolUse("write_file", { path: newPath, content: "fresh\n" }),
    textAnswer("Two written, one refused."),
  );
  await ask("Rewrite the notes.");
  await finished("Two written, one refused.");

  const reason =
    `Error: write_file rejected — ${bigPath} already exists (8.0KB). Full-file overwrite would silently drop sections ` +
    "the user did not ask to change. Use edit_file with old_content + new_content to replace only what needs to change. " +
    "If a complete rewrite is genuinely intended, delete the file via run_command first, then write_file.";
  const requests = await server.waitForRequests(4, WAIT.timeout);
  assert.deepEqual(
    requests.slice(1).map((r) => toolResults(r.body)[0]),
    [reason, `Successfully wrote 10 characters to ${edgePath}`, `Successfully wrote 6 characters to ${newPath}`],
  );
  assert.equal(await readFile(bigPath, "utf8"), big, "the big file is left as it was");
  assert.equal(await readFile(edgePath, "utf8"), "rewritten\n");
  assert.equal(await readFile(newPath, "utf8"), "fresh\n");
  assert.deepEqual((await readdir(folder)).sort(), ["big.md", "edge.md", "new.md"]);

  const steps = await openSteps();
  assert.deepEqual(
    steps.map(({ label, status }) => [label, status]),
    [
      ["Write big.md", "error"],
      ["Write edge.md", "completed"],
      ["Write new.md", "completed"],
    ],
  );
  assert.ok(steps[0].blocks.some((b) => b.text === reason), JSON.stringify(steps[0].blocks));
});

test("get_system_info answers the host's platform, user name and folders", TEST, async () => {
  await workspaceWith("facts", {});
  server.enqueue(MESSAGES_ROUTE, toolUse("get_system_info", {}), textAnswer("Those are your folders."));
  await ask("Where are my folders?");
  await finished("Those are your folders.");

  const [, second] = await server.waitForRequests(2, WAIT.timeout);
  const answer = [
    "System Information:",
    "- Platform: macos",
    `- Username: ${path.basename(home)}`,
    `- Home Directory: ${home}`,
    `- Desktop: ${path.join(home, "Desktop")}`,
    `- Documents: ${path.join(home, "Documents")}`,
    `- Downloads: ${path.join(home, "Téléchargements")}`,
  ].join("\n");
  assert.deepEqual(toolResults(second.body), [answer]);
  const steps = await openSteps();
  assert.deepEqual(steps.map(({ label, status }) => [label, status]), [["Get system info", "completed"]]);
});

test("clipboard_read asks first: refused, nothing is read; allowed, the text reaches the model; clipboard_write replaces it", TEST, async () => {
  await workspaceWith("clip", {});
  const secret = "hunter2-CLIPBOARD-0123456789";
  await page.evaluate((text) => navigator.clipboard.writeText(text), secret);
  server.enqueue(
    MESSAGES_ROUTE,
    toolUse("clipboard_read", {}),
    toolUse("clipboard_read", {}),
    toolUse("clipboard_write", { text: "summary for you" }),
    textAnswer("The clipboard now holds the summary."),
  );
  await ask("What did I copy to the clipboard?");

  await commandCard().waitFor(WAIT);
  const card = await commandCard().innerText();
  for (const text of [
    "Confirm Action",
    "Read the text on the clipboard",
    "The clipboard may hold passwords or other secrets; what is read goes to the model.",
  ]) {
    assert.ok(card.includes(text), `the card shows "${text}":\n${card}`);
  }
  await answerApproval(page, "Cancel", WAIT);
  const [, second] = await server.waitForRequests(2, WAIT.timeout);
  assert.deepEqual(toolResults(second.body), ["Error reading clipboard: the user did not allow reading the clipboard."]);
  assert.ok(!second.rawBody.includes(secret), "the refused read sent the clipboard");

  await answerApproval(page, "Confirm", WAIT);
  await finished("The clipboard now holds the summary.");
  const [, , third, fourth] = await server.waitForRequests(4, WAIT.timeout);
  assert.deepEqual(toolResults(third.body), [secret]);
  assert.deepEqual(toolResults(fourth.body), ["Text copied to clipboard."]);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "summary for you");
});
