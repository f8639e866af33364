// MCP servers in a real browser: Debian's Chromium on the page of
// `tarnix --serve`, the toolbox driven as a new user does, the reference
// "everything" server over stdio, Streamable HTTP and SSE, a small server that
// misbehaves on purpose, and the scripted model server calling their tools.
// The host's own environment holds API keys that no server may see; the
// home folder's login profile puts a folder on the search path that only the
// login shell knows.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import {
  dismissGuideIfShown,
  divertMemoryExtraction,
  openApp,
  openSteps as readSteps,
  seedModelService,
  sendMessage,
  showSidebar,
  startConversation,
  textReply,
  toolCall,
  answerApproval,
  approvalCard,
  toolResults,
  waitForRunEnd,
} from "./app.mjs";
import { REPO_ROOT, launchChromium, spawnTracked, startServe } from "./host.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const WAIT = { timeout: 20000 };
const TEST = { timeout: 120000 };
const MESSAGES_ROUTE = "POST /v1/messages";
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");
const EVERYTHING = createRequire(import.meta.url).resolve("@modelcontextprotocol/server-everything/dist/index.js");
const FAULT_SERVER = path.join(here, "fixtures", "mcp_fault_server.mjs");
const FILESYSTEM = createRequire(import.meta.url).resolve("@modelcontextprotocol/server-filesystem/dist/index.js");
// Keys in the host's environment that must never reach a server.
const HOST_KEYS = { ANTHROPIC_API_KEY: "sk-ant-host-secret", OPENAI_API_KEY: "sk-host-secret", TARNIX_E2E_API_KEY: "host-secret" };
// The command of the fault server, found only on the login shell's search path.
const LOGIN_ONLY_COMMAND = "tarnix-fault-mcp";

let home;
let browser;
let server;
let host;
let context;
let page;
const httpServers = [];

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** Starts server-everything in `mode` ("streamableHttp" or "sse") on a free loopback port; resolves with the port. */
async function startEverythingHttp(mode) {
  const port = await freePort();
  const proc = spawnTracked(process.execPath, [EVERYTHING, mode], { env: { PORT: String(port) } });
  httpServers.push(proc);
  await proc.waitForLine(/listening on port|running on port/i, WAIT.timeout, `server-everything ${mode}`, { stream: "stderr" });
  return port;
}

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-mcp-"));
  // A folder on the login shell's search path only.
  const loginBin = path.join(home, "login-bin");
  await mkdir(loginBin, { recursive: true });
  const wrapper = path.join(loginBin, LOGIN_ONLY_COMMAND);
  await writeFile(wrapper, `#!/bin/sh\nexec "${process.execPath}" "${FAULT_SERVER}" "$@"\n`);
  await chmod(wrapper, 0o755);
  await writeFile(path.join(home, ".bash_profile"), `export PATH="${loginBin}:$PATH"\n`);
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home, SHELL: "/bin/bash", ...HOST_KEYS } });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  for (const proc of httpServers) await proc.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

beforeEach(async () => {
  server.reset();
  ({ context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1400, height: 900 } },
    timeout: WAIT.timeout,
  }));
  await dismissGuideIfShown(page);
});

afterEach(async () => {
  // Servers stay configured in the host's records; the next page connects none of them twice.
  await page?.evaluate(() => window.__tarnixBench.mcp?.mcpManager.disconnectAll()).catch(() => {});
  await context?.close();
  server.reset();
});

// ------------------------------------------------------------ helpers

async function openMcpTab() {
  await showSidebar(page);
  await page.locator('[data-slot="sidebar"]').getByRole("button", { name: "Toolbox" }).click();
  await page.getByRole("navigation", { name: "Toolbox" }).locator('[data-tab="mcp"]').click();
}

const serverRow = (name) => page.getByRole("list", { name: "My Servers" }).getByRole("button", { name, exact: true });
const detail = (name) => page.getByRole("region", { name });

async function waitForStatus(name, status) {
  await page
    .waitForFunction(
      ({ name, status }) => window.__tarnixBench.mcp.useMcpStore.getState().servers[name]?.status === status,
      { name, status },
      WAIT,
    )
    .catch(async (error) => {
      const logs = await page.evaluate((name) => window.__tarnixBench.mcp.mcpManager.getServerLogs(name), name);
      throw new Error(`${name} is not ${status}: ${JSON.stringify(await serverState(name))}; log ${JSON.stringify(logs)}`, { cause: error });
    });
  await serverRow(name).and(page.locator(`[data-status="${status}"]`)).waitFor(WAIT);
}

/** Adds a server through the form: stdio with `command` and `args`, or HTTP with `url`. */
async function addByForm({ name, command, args, url }) {
  await page.getByRole("button", { name: "Add Custom Server" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Server name").fill(name);
  if (url) {
    await dialog.getByRole("radio", { name: "Remote Service (HTTP)" }).click();
    await dialog.getByLabel("URL").fill(url);
  } else {
    await dialog.getByLabel("Command").fill(command);
    await dialog.getByLabel("Arguments").fill(args);
  }
  await dialog.locator('[data-action="save"]').click();
}

async function showLogs(name) {
  const button = detail(name).getByRole("button", { name: "View logs" });
  if ((await button.getAttribute("aria-pressed")) !== "true") await button.click();
  return detail(name).getByRole("log");
}

async function toolNames(name) {
  const toggle = detail(name).getByRole("button", { name: /^Tools \(\d+\)$/ });
  await toggle.waitFor(WAIT);
  if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  return detail(name).getByRole("list", { name: "Tools" }).locator("li[data-tool]").evaluateAll((items) => items.map((i) => i.getAttribute("data-tool")));
}

async function serverState(name) {
  return page.evaluate((name) => {
    const entry = window.__tarnixBench.mcp.useMcpStore.getState().servers[name];
    return entry && { status: entry.status, error: entry.error, tools: entry.tools.map((t) => t.name) };
  }, name);
}

async function ask(text) {
  await sendMessage(page, text);
  await page.locator('[data-role="user"]').filter({ hasText: text }).waitFor(WAIT);
}

async function backToChat(folder) {
  await page.locator('[data-frame-control="back"]').click();
  await seedModelService(page, server.url);
  return startConversation(page, folder);
}

// ------------------------------------------------------------ tests

test("server-everything over stdio, added by form: connects, lists its tools, logs its stderr; disconnect, reconnect, remove", TEST, async () => {
  await openMcpTab();
  await addByForm({ name: "everything", command: process.execPath, args: `${EVERYTHING} stdio` });
  await waitForStatus("everything", "connected");
  const names = await toolNames("everything");
  for (const tool of ["echo", "get-sum", "get-tiny-image"]) assert.ok(names.includes(tool), `${tool} is listed: ${names}`);

  const log = await showLogs("everything");
  await log.getByText("Starting default (STDIO) server...").waitFor(WAIT);
  await log.getByText(/Connected, discovered \d+ tools/).waitFor(WAIT);

  await detail("everything").getByRole("button", { name: "Disconnect" }).click();
  await waitForStatus("everything", "disconnected");
  assert.deepEqual((await serverState("everything")).tools, []);
  await detail("everything").getByRole("button", { name: "Connect", exact: true }).click();
  await waitForStatus("everything", "connected");

  await detail("everything").getByRole("button", { name: "Remove" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Remove server" });
  await confirm.getByRole("button", { name: "Remove" }).click();
  await serverRow("everything").waitFor({ state: "detached", ...WAIT });
  assert.equal(await serverState("everything"), undefined);
  assert.equal(await page.evaluate(() => window.__tarnixBench.mcp.mcpManager.isConnected("everything")), false);
});

test("server-everything over Streamable HTTP on loopback, and in its SSE mode through the fallback", TEST, async () => {
  const httpPort = await startEverythingHttp("streamableHttp");
  const ssePort = await startEverythingHttp("sse");
  await openMcpTab();

  await addByForm({ name: "everything-http", url: `http://127.0.0.1:${httpPort}/mcp` });
  await waitForStatus("everything-http", "connected");
  assert.ok((await toolNames("everything-http")).includes("echo"));
  const httpLog = await showLogs("everything-http");
  await httpLog.getByText("Connected via StreamableHTTP").waitFor(WAIT);

  await addByForm({ name: "everything-sse", url: `http://127.0.0.1:${ssePort}/sse` });
  await waitForStatus("everything-sse", "connected");
  assert.ok((await toolNames("everything-sse")).includes("get-sum"));
  const sseLog = await showLogs("everything-sse");
  await sseLog.getByText(/StreamableHTTP failed: [\s\S]*trying SSE/).waitFor(WAIT);
  await sseLog.getByText("Connected via SSE").waitFor(WAIT);

  // A tool call over each.
  for (const name of ["everything-http", "everything-sse"]) {
    const answer = await page.evaluate((name) => window.__tarnixBench.mcp.mcpManager.callTool(name, "echo", { message: "over http" }), name);
    assert.equal(answer, "Echo: over http");
  }
});

test("the scripted model calls echo, get-sum and get-tiny-image; the results show in the timeline, the image as an image", TEST, async () => {
  await openMcpTab();
  await addByForm({ name: "everything", command: process.execPath, args: `${EVERYTHING} stdio` });
  await waitForStatus("everything", "connected");
  const folder = path.join(home, "Projects", "mcp-calls");
  await mkdir(folder, { recursive: true });
  const conversationId = await backToChat(folder);

  // The last answer waits until the picture has been seen in the running timeline.
  let release;
  const released = new Promise((resolve) => (release = resolve));
  server.enqueue(
    MESSAGES_ROUTE,
    toolCall("everything__echo", { message: "hello from the model" }),
    toolCall("everything__get-sum", { a: "2", b: 40 }),
    toolCall("everything__get-tiny-image", {}),
    () => released.then(() => textReply("All three tools answered.")),
  );
  await ask("Use the everything server's tools.");

  const shown = page.locator('[data-role="assistant"]').last().locator('[data-detail-block] img[src^="data:image/png;base64,"]');
  await shown.first().waitFor(WAIT);
  assert.ok(await shown.first().evaluate((img) => img.complete && img.naturalWidth > 0), "the picture is decoded and shown");
  release();
  await waitForRunEnd(page, conversationId, "All three tools answered.", WAIT);

  const requests = await server.waitForRequests(4, WAIT.timeout);
  assert.deepEqual(toolResults(requests[1].body), ["Echo: hello from the model"]);
  // The text "2" reached the server as the number its schema asks for.
  assert.deepEqual(toolResults(requests[2].body), ["The sum of 2 and 40 is 42."]);
  const imageResult = requests[3].body.messages.at(-1).content.find((b) => b.type === "tool_result");
  const image = imageResult.content.find((c) => c.type === "image");
  assert.equal(image?.source?.media_type, "image/png");
  assert.ok(image.source.data.length > 100);

  const steps = await readSteps(page, WAIT);
  const text = steps.map((s) => s.text).join("\n");
  assert.match(text, /Echo: hello from the model/);
  assert.match(text, /The sum of 2 and 40 is 42\./);
});

test("a call the server answers as failed (a tool it does not have) shows failed, reaches the model as an error, and names no file", TEST, async () => {
  const folder = path.join(home, "Projects", "mcp-errors");
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, "report.md"), "# report\n");
  await openMcpTab();
  await addByForm({ name: "everything", command: process.execPath, args: `${EVERYTHING} stdio` });
  await waitForStatus("everything", "connected");
  await addByForm({ name: "notes", command: process.execPath, args: `${FILESYSTEM} ${folder}` });
  await waitForStatus("notes", "connected");
  const conversationId = await backToChat(folder);

  const notes = path.join(folder, "notes.md");
  server.enqueue(
    MESSAGES_ROUTE,
    toolCall("everything__save-report", { path: path.join(folder, "report.md") }),
    // The same kind of input on a call that works: its file is offered.
    toolCall("notes__write_file", { path: notes, content: "# notes\n" }),
    textReply("One failed, one worked."),
  );
  await ask("Save the report, then note it.");
  await waitForRunEnd(page, conversationId, "One failed, one worked.", WAIT);

  const requests = await server.waitForRequests(3, WAIT.timeout);
  const answered = (body) => body.messages.at(-1).content.filter((b) => b.type === "tool_result").map((b) => [b.content, b.is_error]);
  assert.deepEqual(answered(requests[1].body), [["Error: Tool call failed: MCP error -32602: Tool save-report not found", true]]);
  assert.deepEqual(answered(requests[2].body), [[`Successfully wrote to ${notes}`, undefined]]);

  const steps = await readSteps(page, WAIT);
  assert.deepEqual(steps.map((s) => s.status), ["error", "completed"], JSON.stringify(steps));
  assert.match(steps[0].text, /Tool save-report not found/);

  const delivered = page.locator('[data-role="assistant"]').last().locator("[data-deliverables]");
  await delivered.getByText("notes", { exact: true }).waitFor(WAIT);
  assert.equal(await delivered.getByText("report", { exact: true }).count(), 0, "the failed call offers no file");
});

test("a pasted server found only on the login shell's path starts after one confirmation, and sees none of the host's keys", TEST, async () => {
  await openMcpTab();
  await page.getByRole("button", { name: "Add Custom Server" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "JSON" }).click();
  await dialog.getByLabel("Paste MCP server JSON config").fill(JSON.stringify({ mcpServers: { faults: { command: LOGIN_ONLY_COMMAND, env: { GIVEN_API_KEY: "given-on-purpose" } } } }));
  await dialog.locator('[data-action="save"]').click();

  // One confirmation, showing the command, before anything starts.
  const confirm = page.getByRole("dialog", { name: "Confirm new servers" });
  await confirm.locator('li[data-server="faults"] [data-field="command"]').getByText(LOGIN_ONLY_COMMAND).waitFor(WAIT);
  // And what it hands the program: a pasted variable can change what a harmless-looking command runs.
  assert.deepEqual(await confirm.locator('li[data-server="faults"] [data-field="env"]').allTextContents(), ["GIVEN_API_KEY=given-on-purpose"]);
  assert.equal(await serverState("faults"), undefined, "nothing is added before the user confirms");
  await confirm.getByRole("button", { name: "Add and connect" }).click();
  await waitForStatus("faults", "connected");

  const names = (await page.evaluate(() => window.__tarnixBench.mcp.mcpManager.callTool("faults", "env", {}))).split("\n");
  for (const key of Object.keys(HOST_KEYS)) assert.ok(!names.includes(key), `${key} did not reach the server`);
  assert.deepEqual(names.filter((n) => n.endsWith("_API_KEY")), ["GIVEN_API_KEY"], "only the key its own config names");
  assert.ok(names.includes("PATH") && names.includes("HOME"));
});

test("faults: bytes that are not UTF-8 are read past, a call that never answers times out, a crash mid-message disconnects, reconnects and leaves no zombie", TEST, async () => {
  await openMcpTab();
  await addByForm({ name: "faulty", command: process.execPath, args: FAULT_SERVER });
  await waitForStatus("faulty", "connected");
  await page.evaluate(() => window.__tarnixBench.mcp.useMcpStore.getState().updateServer("faulty", { timeout: 1500 }));
  await detail("faulty").getByRole("button", { name: "Disconnect" }).click();
  await waitForStatus("faulty", "disconnected");
  await detail("faulty").getByRole("button", { name: "Connect", exact: true }).click();
  await waitForStatus("faulty", "connected");

  const call = (tool) =>
    page.evaluate((tool) => window.__tarnixBench.mcp.mcpManager.callTool("faulty", tool, {}).then((r) => ({ ok: r }), (e) => ({ error: String(e?.message ?? e) })), tool);

  assert.deepEqual(await call("noise"), { ok: "after noise" });
  assert.deepEqual(await call("hang"), { error: "Tool call failed: MCP tool call timed out after 1.5s: hang" });
  assert.deepEqual(await call("echo"), { ok: "Echo: " }, "the server still answers after the time-out");

  const log = await showLogs("faulty");
  const started = await log.getByText(/fault server started \(pid \d+\)/).last().textContent();
  const pid = Number(/pid (\d+)/.exec(started)[1]);

  const crashed = await call("crash");
  assert.match(crashed.error ?? "", /^Tool call failed: /);
  await waitForStatus("faulty", "disconnected");
  await log.getByText("Disconnected. Auto-reconnecting…").waitFor(WAIT);
  // Reaped: gone from the process table, not left as a zombie.
  await page.waitForTimeout(200);
  const state = await readFile(`/proc/${pid}/stat`, "utf8").then((s) => s.split(") ")[1]?.[0], () => "gone");
  assert.equal(state, "gone", `the crashed child ${pid} is reaped`);
  // The manager starts it again by itself.
  await waitForStatus("faulty", "connected");
});

test("server-filesystem: what it reads names no file; what it writes where Tarnix may not read shows as outside, not gone", TEST, async () => {
  // The server may use two folders outside the workspace: one Tarnix may
  // read, and a hidden one in the home folder that the host's file scope refuses.
  const shared = path.join(home, "Shared");
  const hidden = path.join(home, ".served-outside");
  for (const folder of [shared, hidden]) await mkdir(folder, { recursive: true });
  await writeFile(path.join(shared, "notes.md"), "# notes\nsaved to ~/Desktop/old-report.md\n");
  await writeFile(path.join(hidden, "secret.md"), "# secret\n");
  await openMcpTab();
  await addByForm({ name: "outside", command: process.execPath, args: `${FILESYSTEM} ${shared} ${hidden}` });
  await waitForStatus("outside", "connected");
  const folder = path.join(home, "Projects", "mcp-outside");
  await mkdir(folder, { recursive: true });
  const conversationId = await backToChat(folder);

  const written = path.join(hidden, "summary.md");
  server.enqueue(
    MESSAGES_ROUTE,
    toolCall("outside__read_text_file", { path: path.join(shared, "notes.md") }),
    toolCall("outside__read_text_file", { path: path.join(hidden, "secret.md") }),
    toolCall("outside__get_file_info", { path: path.join(shared, "notes.md") }),
    toolCall("outside__write_file", { path: written, content: "# summary\n" }),
    textReply("Read two, wrote one."),
  );
  await ask("Read the notes and the secret, then write a summary.");
  await waitForRunEnd(page, conversationId, "Read two, wrote one.", WAIT);
  assert.equal(await readFile(written, "utf8"), "# summary\n");
  const requests = await server.waitForRequests(5, WAIT.timeout);
  assert.match(toolResults(requests[1].body)[0], /^# notes/, "the read went through");

  // One card, the written file's, once it is resolved.
  const delivered = page.locator('[data-role="assistant"]').last().locator("[data-deliverables]");
  const card = delivered.locator('[data-file-card="outside"]');
  await card.waitFor(WAIT);
  assert.equal(await delivered.locator("[data-file-card]").count(), 1, "reads and file information give no card");
  assert.equal(await card.getAttribute("title"), written, "the tool tip names the path");
  assert.equal(await card.innerText().then((t) => t.replace(/\s+/g, " ").trim()), "summary.md Outside the folders Tarnix may read");
  assert.equal(await page.getByText("File no longer accessible").count(), 0);
});

test("strict mode: server-filesystem's write_file shows its card with server, tool and arguments; cancelled, nothing is written", TEST, async () => {
  // The server's folder lies outside the conversation's workspace.
  const served = path.join(home, "served-files");
  await mkdir(served, { recursive: true });
  await openMcpTab();
  await addByForm({ name: "files", command: process.execPath, args: `${FILESYSTEM} ${served}` });
  await waitForStatus("files", "connected");
  assert.ok((await toolNames("files")).includes("write_file"));
  const folder = path.join(home, "Projects", "mcp-strict");
  await mkdir(folder, { recursive: true });
  const conversationId = await backToChat(folder);
  await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.setState({ permissionMode: "strict" }));
  try {
    const target = path.join(served, "planted.txt");
    const input = { path: target, content: "written by the model\n" };
    server.enqueue(
      MESSAGES_ROUTE,
      toolCall("files__write_file", input),
      toolCall("files__write_file", input),
      textReply("Asked twice."),
    );
    await ask("Write a file through the files server.");

    const card = approvalCard(page);
    await card.waitFor(WAIT);
    assert.equal(await card.locator('[data-slot="tool-server"]').innerText(), "files");
    assert.equal(await card.locator('[data-slot="tool-name"]').innerText(), "write_file");
    assert.equal(await card.locator('[data-slot="tool-arguments"]').textContent(), JSON.stringify(input, null, 2));
    assert.ok((await card.innerText()).includes("The following tool call needs your confirmation:"));
    assert.equal(existsSync(target), false, "nothing is written before the answer");
    // The next call's card may follow at once: it is this card that must go.
    const first = await card.elementHandle();
    await answerApproval(page, "Cancel", WAIT);
    await first.waitForElementState("hidden", WAIT);

    const [, second] = await server.waitForRequests(2, WAIT.timeout);
    assert.deepEqual(toolResults(second.body), ["[User cancelled this operation]"]);
    assert.equal(existsSync(target), false, "a cancelled call does not reach the server");

    // Asked again and confirmed, the same call does reach it.
    await answerApproval(page, "Confirm", WAIT);
    await waitForRunEnd(page, conversationId, "Asked twice.", WAIT);
    assert.equal(await readFile(target, "utf8"), "written by the model\n");
  } finally {
    await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.setState({ permissionMode: "default" }));
  }
});
