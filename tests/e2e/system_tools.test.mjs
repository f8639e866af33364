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

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const KEY = "sk-e2e-0123456789abcdefghij";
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
  server = await startModelServer();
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
  context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 860 } });
  const origin = new URL(host.url).origin;
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  if (!(await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().guideShown))) {
    await page.getByRole("button", { name: "Got it" }).click();
  }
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
  conversationId = await page.evaluate(
    ({ apiKey, baseUrl, folder }) => {
      const s = window.__tarnixBench.agent;
      s.useSettingsStore.setState((st) => {
        const p = st.providers.find((x) => x.id === "anthropic");
        p.apiKey = apiKey;
        p.baseUrl = baseUrl;
        p.enabled = true;
        st.activeModel = { providerId: "anthropic", modelId: "claude-sonnet-4-6" };
      });
      return s.useChatStore.getState().createConversation(folder);
    },
    { apiKey: KEY, baseUrl: server.url, folder },
  );
  return folder;
}

let callCount = 0;
const toolUse = (name, input) =>
  anthropic.stream(
    anthropic.message({ blocks: [{ type: "tool_use", id: `toolu_sys_${++callCount}`, name, input }], stopReason: "tool_use" }),
  );
const textAnswer = (text) => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }] }));

/** The tool results a request carries in its last message, as text. */
function toolResults(body) {
  const last = body.messages.at(-1);
  return (Array.isArray(last.content) ? last.content : [])
    .filter((b) => b.type === "tool_result")
    .map((b) => (typeof b.content === "string" ? b.content : b.content.filter((c) => c.type === "text").map((c) => c.text).join("")));
}

const composer = () => page.locator('[data-slot="composer"]').getByRole("textbox");

async function ask(text) {
  await composer().fill(text);
  await composer().press("Enter");
  await page.locator('[data-role="user"]').filter({ hasText: text }).waitFor(WAIT);
}

async function finished(lastWords) {
  await page.locator('[data-role="assistant"]').last().getByText(lastWords).waitFor(WAIT);
  await page.waitForFunction(
    (id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status === "completed",
    conversationId,
    WAIT,
  );
}

/** Opens the run's steps as a user does and reads them off the page: label, status and the blocks' texts. */
async function openSteps() {
  const group = page.locator('[data-role="assistant"]').last();
  await page.waitForFunction(() => {
    const groups = document.querySelectorAll('[data-role="assistant"]');
    const timelines = [...(groups[groups.length - 1]?.querySelectorAll("[data-execution-timeline]") ?? [])];
    return timelines.length > 0 && timelines.every((t) => t.getAttribute("data-mode") === "collapsed");
  }, null, WAIT);
  const openAll = async (closed) => {
    for (let i = 0; i < 50 && (await closed.count()) > 0; i++) await closed.first().click();
    assert.equal(await closed.count(), 0, "every part opened");
  };
  await openAll(group.locator('[data-execution-timeline] > button[aria-expanded="false"]'));
  await openAll(group.getByRole("button", { name: "Show more" }));
  await openAll(group.locator('[data-detail-block] > button[aria-expanded="false"]'));
  return group.locator("[data-timeline-step]").evaluateAll((steps) =>
    steps.map((step) => ({
      label: step.querySelector("[data-step-label]")?.textContent ?? "",
      status: step.getAttribute("data-status"),
      blocks: [...step.querySelectorAll("[data-detail-block]")].map((block) => block.querySelector("pre")?.textContent ?? ""),
    })),
  );
}

const commandCard = () => page.locator('[data-slot="command-confirm-card"]');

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
  assert.ok(steps[0].blocks.includes(reason), JSON.stringify(steps[0].blocks));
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
  await commandCard().getByRole("button", { name: "Cancel" }).click();
  const [, second] = await server.waitForRequests(2, WAIT.timeout);
  assert.deepEqual(toolResults(second.body), ["Error reading clipboard: the user did not allow reading the clipboard."]);
  assert.ok(!second.rawBody.includes(secret), "the refused read sent the clipboard");

  await commandCard().waitFor(WAIT);
  await commandCard().getByRole("button", { name: "Confirm" }).click();
  await finished("The clipboard now holds the summary.");
  const [, , third, fourth] = await server.waitForRequests(4, WAIT.timeout);
  assert.deepEqual(toolResults(third.body), [secret]);
  assert.deepEqual(toolResults(fourth.body), ["Text copied to clipboard."]);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "summary for you");
});
