// Sharing a conversation in a real browser: a scripted tool writes a file
// holding credentials in a conversation of one host; the conversation is
// exported through the share dialog to a bundle file; a second host with
// another home imports it. The bundle and everything the second host wrote
// are read off the disk: the credentials are in none of them, and the file
// and the conversation arrived.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { dismissGuideIfShown, divertMemoryExtraction, openApp, seedModelService, sendMessage, showSidebar, startConversation, waitForReply } from "./app.mjs";
import { REPO_ROOT, appDataDir, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 90000 };
const MESSAGES_ROUTE = "POST /v1/messages";
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");

// The secrets the tool writes: an OpenAI-style key and a key header of no known shape.
const SECRET_KEY = `sk-${"Q7x".repeat(14)}`;
const HEADER_SECRET = "hdr-7f3a91c2e4b8d6";

let browser;
let server;
const homes = [];
const hosts = [];

before(async () => {
  await mkdir(HOMES, { recursive: true });
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
}, TEST);

after(async () => {
  await browser?.close();
  for (const host of hosts) await host.stop();
  await server?.close();
  for (const home of homes) await rm(home, { recursive: true, force: true });
});

async function openHost(name) {
  const home = await mkdtemp(path.join(HOMES, `tarnix-share-${name}-`));
  homes.push(home);
  const host = await startServe({ env: { HOME: home } });
  hosts.push(host);
  const { page } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1280, height: 860 } }, timeout: WAIT.timeout });
  await dismissGuideIfShown(page);
  return { home, page };
}

/** Every file below `folder` with its text. */
async function textsBelow(folder) {
  const files = {};
  for (const entry of await readdir(folder, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    files[path.relative(folder, full)] = await readFile(full, "utf8");
  }
  return files;
}

async function until(check, what) {
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("a shared conversation carries its tool's file to another installation without the file's secrets", TEST, async () => {
  const a = await openHost("a");
  const folder = path.join(a.home, "Projects", "share");
  await mkdir(folder, { recursive: true });
  const file = path.join(folder, "service-settings.txt");
  await seedModelService(a.page, server.url);
  const conversationId = await startConversation(a.page, folder);
  const content = `OPENAI_API_KEY=${SECRET_KEY}\nx-api-key: ${HEADER_SECRET}\nREGION=eu\n`;
  server.enqueue(
    MESSAGES_ROUTE,
    anthropic.stream(
      anthropic.message({
        blocks: [{ type: "tool_use", id: "toolu_share_1", name: "write_file", input: { path: file, content } }],
        stopReason: "tool_use",
      }),
    ),
    anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "Your settings file is written." }] })),
  );
  await sendMessage(a.page, "Write my service settings.");
  await waitForReply(a.page, "Your settings file is written.");
  assert.equal(await readFile(file, "utf8"), content);

  // The tool's file was snapshotted into the conversation's outputs.
  const outputs = path.join(appDataDir(a.home), "conversations", conversationId, "outputs");
  await until(async () => {
    if (!existsSync(path.join(outputs, "manifest.json"))) return false;
    return JSON.parse(await readFile(path.join(outputs, "manifest.json"), "utf8")).entries[file]?.snapshotRelPath;
  }, "the snapshot of the written file");

  // The dialog opens from the conversation's menu in the sidebar.
  await showSidebar(a.page);
  await a.page.locator(`[data-slot=recents-row][data-conversation-id="${conversationId}"]`).click({ button: "right" });
  await a.page.getByRole("menuitem", { name: "Export conversation" }).click();
  const dialog = a.page.getByRole("dialog", { name: "Export conversation · Preview" });
  await dialog.waitFor(WAIT);
  const row = dialog.locator('[data-slot="share-files"] li').filter({ hasText: "service-settings.txt" });
  await row.waitFor(WAIT);
  assert.equal(await row.getAttribute("data-embedded"), "true");
  assert.match(await row.textContent(), /embedded, 2 redactions/);
  assert.match(await dialog.locator('[data-slot="share-redactions"]').textContent(), /credential \/ path occurrence/);

  const target = path.join(a.home, "Exports", "shared.json");
  await mkdir(path.dirname(target), { recursive: true });
  await dialog.locator('[data-slot="share-export"]').click();
  const field = a.page.getByRole("dialog", { name: "Save the share bundle as" });
  await field.getByRole("textbox").fill(target);
  await field.getByRole("button", { name: "Confirm" }).click();
  await dialog.waitFor({ state: "detached", ...WAIT });

  const bundleText = await readFile(target, "utf8");
  assert.ok(!bundleText.includes(SECRET_KEY), "the key is not in the bundle");
  assert.ok(!bundleText.includes(HEADER_SECRET), "the header's value is not in the bundle");
  const bundle = JSON.parse(bundleText);
  const attachment = Object.values(bundle.attachments).find((x) => x.basename === "service-settings.txt");
  assert.equal(
    Buffer.from(attachment.data, "base64").toString("utf8"),
    "OPENAI_API_KEY=[REDACTED:openai-key]\nx-api-key: [REDACTED:api-key-header]\nREGION=eu\n",
  );
  // The tool call's input held the same text: it is redacted in the messages too.
  assert.ok(bundleText.includes("[REDACTED:openai-key]"));

  // A second installation imports the bundle through the sidebar footer's Import.
  const b = await openHost("b");
  const [chooser] = await Promise.all([
    b.page.waitForEvent("filechooser"),
    b.page.locator("[data-slot=sidebar-footer]").getByRole("button", { name: "Import session" }).click(),
  ]);
  await chooser.setFiles(target);
  const imported = b.page.locator("[data-slot=recents-row]");
  await imported.waitFor(WAIT);
  const importedId = await imported.getAttribute("data-conversation-id");
  assert.ok(importedId);
  const conversationFolder = path.join(appDataDir(b.home), "conversations", importedId);
  const copies = await until(async () => {
    if (!existsSync(path.join(conversationFolder, "outputs", "manifest.json"))) return null;
    const texts = await textsBelow(conversationFolder);
    const copy = Object.entries(texts).find(([name]) => name.endsWith(`${path.sep}service-settings.txt`));
    const messages = texts["messages.jsonl"];
    return copy && messages ? { texts, copy, messages } : null;
  }, "the imported conversation and its file on disk");
  assert.equal(copies.copy[1], "OPENAI_API_KEY=[REDACTED:openai-key]\nx-api-key: [REDACTED:api-key-header]\nREGION=eu\n");
  assert.ok(copies.messages.includes("Your settings file is written."));
  for (const [name, text] of Object.entries(await textsBelow(appDataDir(b.home)))) {
    assert.ok(!text.includes(SECRET_KEY), `${name} holds no key`);
    assert.ok(!text.includes(HEADER_SECRET), `${name} holds no header value`);
  }
  // The imported conversation shows in the second host's window.
  await b.page.locator('[data-role="assistant"]').last().getByText("Your settings file is written.").waitFor(WAIT);
});
