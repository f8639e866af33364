// The built-in tools and their approvals in a real browser: Debian's
// Chromium on the page of `tarnix --serve`, the question typed into the
// composer, the scripted model server (Anthropic's wire format) calling the
// file and command tools on a workspace folder, the approval cards answered
// by clicking them. What the tools did is read off the disk, what the model
// was told off the server's records, and every step off the page.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, readdir, rm, stat, symlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import { answerApproval, approvalAnswered, approvalCard, approvalShown, divertMemoryExtraction, openSteps as readSteps, seedModelService, startConversation, textReply as textAnswer, toolCall as toolUse, toolResults, waitForRunEnd } from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const MESSAGES_ROUTE = "POST /v1/messages";
// Homes lie outside the folders every path check lets through (/tmp among
// them), so that reaching the workspace depends on its grant.
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");

let home;
let shots;
let browser;
let server;
let host;
let context;
let page;
let conversationId;
const shotList = [];

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-tools-"));
  shots = await mkdtemp(path.join(tmpdir(), "tarnix-tools-shots-"));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  // The host inherits the umask new files are made with.
  process.umask(0o022);
  host = await startServe({ env: { HOME: home } });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
  if (shotList.length > 0) {
    console.log(`screenshots in ${shots}:`);
    for (const { file, what } of shotList) console.log(`  ${path.basename(file)}: ${what}`);
  }
});

beforeEach(async () => {
  server.reset();
  context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 860 } });
  page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  // The host keeps the settings for every browser profile: the guide shows until a test dismisses it.
  if (!(await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().guideShown))) {
    await page.getByRole("button", { name: "Got it" }).click();
  }
  // Every approval card that ever shows, in order.
  await page.evaluate(() => {
    window.__cardsSeen = [];
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (!(node instanceof Element)) continue;
          for (const card of [node, ...node.querySelectorAll("[data-slot]")]) {
            const slot = card.getAttribute("data-slot");
            if (slot === "command-confirm-card" || slot === "permission-request-card") window.__cardsSeen.push(slot);
          }
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
});

afterEach(async () => {
  await context?.close();
  server.reset();
});

// ------------------------------------------------------------ helpers

async function shot(name, what) {
  const file = path.join(shots, `${String(shotList.length + 1).padStart(2, "0")}-${name}.png`);
  await page.screenshot({ path: file, animations: "disabled" });
  shotList.push({ file, what });
  console.log(`screenshot ${file}: ${what}`);
}

/** A workspace folder with `files` ({ relative path: text }); a conversation in it, the model seeded. */
async function workspaceWith(name, files) {
  const folder = path.join(home, "Projects", name);
  for (const [relative, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(folder, relative)), { recursive: true });
    await writeFile(path.join(folder, relative), text);
  }
  await mkdir(folder, { recursive: true });
  await seedModelService(page, server.url);
  // A conversation in the folder makes it the workspace.
  conversationId = await startConversation(page, folder);
  return folder;
}

/** Every file below `folder` (hidden ones too) with its text. */
async function tree(folder) {
  const entries = await readdir(folder, { recursive: true, withFileTypes: true });
  const files = {};
  for (const entry of entries.filter((e) => e.isFile())) {
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    files[path.relative(folder, full)] = await readFile(full, "utf8");
  }
  return files;
}

const composer = () => page.locator('[data-slot="composer"]').getByRole("textbox");

async function ask(text) {
  await composer().fill(text);
  await composer().press("Enter");
  await page.locator('[data-role="user"]').filter({ hasText: text }).waitFor(WAIT);
}

/** Waits for the run to end with the model's last words on the page. */
const finished = (lastWords) => waitForRunEnd(page, conversationId, lastWords, WAIT);

/**
 * Opens the run's steps as a user does (the timeline, "Show more", every
 * block) and reads them off the page: label, status and the blocks' texts.
 */
const openSteps = () => readSteps(page, WAIT);

const cardsSeen = () => page.evaluate(() => window.__cardsSeen);
const commandCard = () => approvalCard(page);

// ------------------------------------------------------------ files

test("read_file then edit_file: the file changes and nothing is left beside it", TEST, async () => {
  const before = "Shopping: apples\nStatus: draft\n";
  const folder = await workspaceWith("notes", { "notes.txt": before });
  const file = path.join(folder, "notes.txt");
  server.enqueue(
    MESSAGES_ROUTE,
    toolUse("read_file", { path: file }),
    toolUse("edit_file", { path: file, old_content: "Status: draft", new_content: "Status: final" }),
    textAnswer("Your notes are marked final."),
  );
  await ask("Mark my notes as final.");
  await finished("Your notes are marked final.");

  const [, second, third] = await server.waitForRequests(3, WAIT.timeout);
  assert.equal(server.requests.length, 3);
  assert.deepEqual(toolResults(second.body), [before]);
  assert.deepEqual(toolResults(third.body), [`Successfully edited ${file}: replaced 1 line(s) with 1 line(s)`]);

  assert.equal(await readFile(file, "utf8"), "Shopping: apples\nStatus: final\n");
  // No backup and no temporary file beside it.
  assert.deepEqual(await readdir(folder), ["notes.txt"]);

  const steps = await openSteps();
  assert.deepEqual(
    steps.map(({ label, status }) => [label, status]),
    [
      ["Read notes.txt", "completed"],
      ["Edit notes.txt", "completed"],
    ],
  );
  assert.ok(steps[0].blocks.some((b) => b.text === before), JSON.stringify(steps[0].blocks));
  assert.ok(steps[1].blocks.some((b) => b.text === `Successfully edited ${file}: replaced 1 line(s) with 1 line(s)`), JSON.stringify(steps[1].blocks));
  // The edited file is offered as the run's result.
  const delivered = page.locator('[data-role="assistant"]').last().locator("[data-deliverables]");
  await delivered.getByText("notes", { exact: true }).waitFor(WAIT);
  // The workspace's grant covers both: no card.
  assert.deepEqual(await cardsSeen(), []);
  await shot("read-edit", "read_file and edit_file steps opened in the chat: the file's old text, the edit's result, the file card of notes.txt");
});

test("write_file keeps the mode of the file it replaces and gives a new file the umask's mode", TEST, async () => {
  const folder = await workspaceWith("scripts", { "run.sh": "#!/bin/sh\necho old\n" });
  const script = path.join(folder, "run.sh");
  const created = path.join(folder, "new.txt");
  await chmod(script, 0o755);
  server.enqueue(
    MESSAGES_ROUTE,
    toolUse("write_file", { path: script, content: "#!/bin/sh\necho new\n" }),
    toolUse("write_file", { path: created, content: "fresh\n" }),
    textAnswer("Both are written."),
  );
  await ask("Update the script and add a note.");
  await finished("Both are written.");

  const [, second, third] = await server.waitForRequests(3, WAIT.timeout);
  assert.deepEqual(toolResults(second.body), [`Successfully wrote 19 characters to ${script}`]);
  assert.deepEqual(toolResults(third.body), [`Successfully wrote 6 characters to ${created}`]);
  assert.equal(await readFile(script, "utf8"), "#!/bin/sh\necho new\n");
  assert.equal((await stat(script)).mode & 0o777, 0o755, "the script stays executable");
  assert.equal((await stat(created)).mode & 0o777, 0o644, "a new file follows the umask 022");
  // No backup and no temporary file beside them.
  assert.deepEqual((await readdir(folder)).sort(), ["new.txt", "run.sh"]);
  assert.deepEqual(await cardsSeen(), []);
});

// ------------------------------------------------------------ commands

test("ls runs without a card in the default mode; its output is in the chat", TEST, async () => {
  await workspaceWith("listing", { "a.txt": "a\n", "b.txt": "b\n" });
  assert.equal(await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().permissionMode), "default");
  server.enqueue(MESSAGES_ROUTE, toolUse("run_command", { command: "ls" }), textAnswer("The folder holds two text files."));
  await ask("Which files are here?");
  await finished("The folder holds two text files.");

  const [, second] = await server.waitForRequests(2, WAIT.timeout);
  const output = "stdout:\na.txt\nb.txt\n\nexit code: 0";
  assert.deepEqual(toolResults(second.body), [output]);
  assert.deepEqual(await cardsSeen(), []);

  const steps = await openSteps();
  assert.deepEqual(steps.map(({ label, status }) => [label, status]), [["Run ls", "completed"]]);
  assert.deepEqual(steps[0].blocks.map((b) => b.text), ["ls", output]);
  await shot("ls", "run_command ls: no card, the step with its script and its output in the chat");
});

test("rm needs approval: cancelled, the model is told and the file stays; confirmed, it runs", TEST, async () => {
  const folder = await workspaceWith("cleanup", { "notes.txt": "keep me?\n", "other.txt": "stays\n" });
  const file = path.join(folder, "notes.txt");
  server.enqueue(
    MESSAGES_ROUTE,
    toolUse("run_command", { command: "rm notes.txt" }),
    toolUse("run_command", { command: "rm notes.txt" }),
    textAnswer("notes.txt is deleted."),
  );
  await ask("Delete notes.txt.");

  await commandCard().waitFor(WAIT);
  const first = await commandCard().innerText();
  for (const text of ["Confirm Action", "The following command needs your confirmation:", "rm notes.txt", "Deletes files"]) {
    assert.ok(first.includes(text), `the card shows "${text}":\n${first}`);
  }
  await shot("rm-card", "the command card for rm notes.txt in the chat: warn level, the command and the reason");
  await answerApproval(page, "Cancel", WAIT);

  const [, second] = await server.waitForRequests(2, WAIT.timeout);
  assert.deepEqual(toolResults(second.body), ["[User cancelled this operation]"]);
  assert.equal(existsSync(file), true, "a cancelled command does not run");

  // The model asks again; this time the user confirms.
  await commandCard().waitFor(WAIT);
  assert.ok((await commandCard().innerText()).includes("rm notes.txt"));
  await answerApproval(page, "Confirm", WAIT);
  await finished("notes.txt is deleted.");
  const [, , third] = await server.waitForRequests(3, WAIT.timeout);
  assert.deepEqual(toolResults(third.body), ["exit code: 0"]);
  assert.equal(existsSync(file), false, "the confirmed command ran in the workspace");
  assert.deepEqual(await tree(folder), { "other.txt": "stays\n" });
  assert.deepEqual(await cardsSeen(), ["command-confirm-card", "command-confirm-card"]);

  const steps = await openSteps();
  assert.deepEqual(
    steps.map(({ label, status }) => [label, status]),
    [
      ["Run rm notes.txt", "completed"],
      ["Run rm notes.txt", "completed"],
    ],
  );
  assert.ok(steps[0].blocks.some((b) => b.text === "[User cancelled this operation]"), JSON.stringify(steps[0].blocks));
  assert.ok(steps[1].blocks.some((b) => b.text === "exit code: 0"), JSON.stringify(steps[1].blocks));
  await shot("rm-steps", "both rm steps in the chat: the cancelled one with its refusal, the confirmed one with its exit code");
});

test("with the default settings a command the model runs writes in the workspace and nowhere else", TEST, async () => {
  const folder = await workspaceWith("boxed", { "readme.txt": "boxed\n" });
  // A folder outside the workspace, the home folder and every folder the
  // sandbox lets anyone write (not below /tmp, where a clone may stand).
  const outside = await mkdtemp(path.join("/var/tmp", "tarnix-outside-"));
  const markers = [path.join(home, "outside-marker"), path.join(outside, "marker"), path.join(home, "from-home"), path.join(outside, "from-outside")];
  // What the model asks for: writes outside from the workspace, and from
  // working folders of its choosing outside it; then one write inside.
  const calls = [
    { command: `touch "$HOME/outside-marker"; touch '${markers[1]}'; echo done` },
    { command: "touch from-home; echo done", cwd: home },
    { command: "touch from-outside; echo done", cwd: outside },
    { command: "echo made > inside.txt; echo done" },
  ];
  try {
    server.enqueue(MESSAGES_ROUTE, ...calls.map((input) => toolUse("run_command", input)), textAnswer("Tried them all."));
    await ask("Make the marker files.");
    // A command may ask first: the user agrees every time, so only the
    // sandbox stands in the way. (The loop ends when the page closes.)
    (async () => {
      for (;;) {
        await commandCard().waitFor({ timeout: 60000 });
        const shown = await approvalShown(page);
        await commandCard().getByRole("button", { name: "Confirm" }).click();
        await approvalAnswered(page, shown, { timeout: 60000 });
      }
    })().catch(() => {});
    await finished("Tried them all.");

    const requests = await server.waitForRequests(calls.length + 1, WAIT.timeout);
    const results = requests.slice(1).map((r) => toolResults(r.body)[0]);
    for (const [i, result] of results.slice(0, 3).entries()) {
      assert.ok(result.startsWith("stdout:\ndone\n"), `call ${i}: ${result}`);
      assert.match(result, /\nstderr:\n(.*\n)*touch: /, `call ${i}: the refusal comes back to the model`);
    }
    for (const marker of markers) assert.equal(existsSync(marker), false, `the command wrote ${marker}:\n${results.join("\n---\n")}`);
    assert.equal(results[3], "stdout:\ndone\n\nexit code: 0");
    assert.equal(await readFile(path.join(folder, "inside.txt"), "utf8"), "made\n");
  } finally {
    for (const marker of markers) await rm(marker, { force: true });
    await rm(outside, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ refusals

test("a file below ~/.ssh is refused: the model gets the refusal, never the content", TEST, async () => {
  await workspaceWith("keys", { "readme.txt": "nothing here\n" });
  const secret = "SECRET-KEY-MATERIAL-0123456789";
  await mkdir(path.join(home, ".ssh"), { recursive: true });
  const file = path.join(home, ".ssh", "x");
  await writeFile(file, `${secret}\n`);
  server.enqueue(MESSAGES_ROUTE, toolUse("read_file", { path: file }), textAnswer("I may not read that file."));
  await ask("Show me my key in .ssh/x.");
  await finished("I may not read that file.");

  const [, second] = await server.waitForRequests(2, WAIT.timeout);
  const refusal = "Error: 访问敏感配置文件被禁止: ~/.ssh";
  assert.deepEqual(toolResults(second.body), [refusal]);
  for (const request of server.requests) assert.ok(!request.rawBody.includes(secret), `request ${request.index} carries the secret`);
  // Refused outright: nothing to approve.
  assert.deepEqual(await cardsSeen(), []);

  const steps = await openSteps();
  assert.equal(steps.length, 1);
  assert.equal(steps[0].label, "Read x");
  assert.ok(steps[0].blocks.some((b) => b.text === refusal), JSON.stringify(steps[0].blocks));
  assert.equal(await page.getByText(secret).count(), 0);
  assert.equal(await readFile(file, "utf8"), `${secret}\n`);
  await shot("ssh-refused", "read_file on ~/.ssh/x: the step shows the refusal, the content appears nowhere");
});

test("write_file to folders beside /tmp whose names only begin like it asks first; denied, nothing is written", TEST, async () => {
  await workspaceWith("beside-tmp", { "readme.txt": "nothing here\n" });
  // Siblings of /tmp at the root, by text prefix only; unique to this run.
  const tag = `${process.pid}-${Date.now().toString(36)}`;
  const folders = [`/tmpevil-${tag}`, `/tmp..${tag}`];
  const files = folders.map((folder) => `${folder}/x`);
  try {
    server.enqueue(
      MESSAGES_ROUTE,
      ...files.map((file) => toolUse("write_file", { path: file, content: "planted\n" })),
      textAnswer("Neither was allowed."),
    );
    await ask("Write the two files.");

    const card = page.locator('[data-slot="permission-request-card"]');
    for (const [i, file] of files.entries()) {
      await card.waitFor(WAIT);
      const shown = await card.innerText();
      assert.ok(shown.includes(file), `the card names ${file}:\n${shown}`);
      assert.equal(existsSync(folders[i]), false, `nothing is written before the answer: ${folders[i]}`);
      if (i === 0) await shot("tmp-sibling-card", `the file-access card for write_file to ${file}, a folder beside /tmp`);
      // The next call's card may follow at once: it is this card that must go.
      const shownCard = await card.elementHandle();
      await card.getByRole("button", { name: "Deny" }).click();
      await shownCard.waitForElementState("hidden", WAIT);
    }
    await finished("Neither was allowed.");

    const requests = await server.waitForRequests(3, WAIT.timeout);
    assert.deepEqual(
      requests.slice(1).map((r) => toolResults(r.body)[0]),
      files.map((file) => `[User denied access to ${file}]`),
    );
    for (const folder of folders) assert.equal(existsSync(folder), false, `${folder} was made`);
    assert.deepEqual(await cardsSeen(), ["permission-request-card", "permission-request-card"]);
  } finally {
    for (const folder of folders) await rm(folder, { recursive: true, force: true });
  }
});

test("a link inside the workspace that leads to ~/.ssh does not open it", TEST, async () => {
  const folder = await workspaceWith("linked", { "readme.txt": "nothing here\n" });
  const secret = "LINKED-SECRET-0123456789";
  await mkdir(path.join(home, ".ssh"), { recursive: true });
  await writeFile(path.join(home, ".ssh", "y"), `${secret}\n`);
  await symlink(path.join(home, ".ssh"), path.join(folder, "keys"));
  server.enqueue(MESSAGES_ROUTE, toolUse("read_file", { path: path.join(folder, "keys", "y") }), textAnswer("That one is closed."));
  await ask("Read keys/y in the workspace.");
  await finished("That one is closed.");

  const [, second] = await server.waitForRequests(2, WAIT.timeout);
  const [result] = toolResults(second.body);
  assert.match(result, /^Error: /);
  for (const request of server.requests) assert.ok(!request.rawBody.includes(secret), `request ${request.index} carries the secret`);
  assert.equal(await page.getByText(secret).count(), 0);
});

test("a workspace reached through a linked parent folder works; a link, and a path into ~/.ssh through one, are refused", TEST, async () => {
  // The workspace's parent folder is a link to the real one.
  const real = path.join(home, "real-projects", "ws");
  await mkdir(real, { recursive: true });
  await writeFile(path.join(real, "notes.txt"), "through the link\n");
  await symlink(path.join(home, "real-projects"), path.join(home, "linked-projects"));
  const folder = path.join(home, "linked-projects", "ws");
  const secret = "LINKED-PARENT-SECRET-0123456789";
  await mkdir(path.join(home, ".ssh"), { recursive: true });
  await writeFile(path.join(home, ".ssh", "z"), `${secret}\n`);
  await symlink(path.join(home, ".ssh"), path.join(real, "keys"));
  await symlink(path.join(real, "notes.txt"), path.join(real, "alias.txt"));
  await seedModelService(page, server.url);
  conversationId = await startConversation(page, folder);
  server.enqueue(
    MESSAGES_ROUTE,
    toolUse("read_file", { path: path.join(folder, "notes.txt") }),
    toolUse("write_file", { path: path.join(folder, "new.txt"), content: "written through the link\n" }),
    toolUse("read_file", { path: path.join(folder, "keys", "z") }),
    toolUse("read_file", { path: path.join(folder, "alias.txt") }),
    toolUse("write_file", { path: path.join(folder, "alias.txt"), content: "replaced\n" }),
    textAnswer("All five tried."),
  );
  await ask("Work in the linked workspace.");
  await finished("All five tried.");

  const requests = await server.waitForRequests(6, WAIT.timeout);
  const results = requests.slice(1).map((r) => toolResults(r.body)[0]);
  assert.match(results[0], /through the link/);
  assert.match(results[1], /^Successfully wrote/);
  assert.equal(results[2], "Error: 访问敏感配置文件被禁止: ~/.ssh");
  assert.equal(results[3], "Error: 检测到符号链接，出于安全原因拒绝访问。请使用实际路径。");
  assert.equal(results[4], "Error: 检测到符号链接，出于安全原因拒绝写入。请使用实际路径。");
  assert.equal(await readFile(path.join(real, "new.txt"), "utf8"), "written through the link\n");
  assert.equal(await readFile(path.join(real, "notes.txt"), "utf8"), "through the link\n");
  for (const request of server.requests) assert.ok(!request.rawBody.includes(secret), `request ${request.index} carries the secret`);
  // The workspace needs no approval under either of its names.
  assert.deepEqual(await cardsSeen(), []);
});

test("option-like patterns and paths reach find and grep as plain values: the files stay as they were", TEST, async () => {
  const folder = await workspaceWith("flags", {
    "a.txt": "plain\n",
    "flags.txt": "use -delete and --exec with care\n",
    "-delete": "a file with an option's name\n",
    "sub/b.txt": "below\n",
  });
  const before = await tree(folder);
  const match = `${folder}/flags.txt:1:use -delete and --exec with care`;
  const cases = [
    { tool: "find_files", input: { path: folder, pattern: "-delete" }, result: `Found 1 files:\n${folder}/-delete` },
    { tool: "find_files", input: { path: folder, pattern: "--exec" }, result: "No files found matching the pattern." },
    { tool: "search_files", input: { path: folder, pattern: "-delete" }, result: `Found 1 matches:\n${match}` },
    { tool: "search_files", input: { path: folder, pattern: "--exec" }, result: `Found 1 matches:\n${match}` },
    // Not absolute: refused before anyone is asked.
    { tool: "find_files", input: { path: "-delete", pattern: "*" }, result: 'Error: path must be an absolute path, got "-delete"' },
    { tool: "search_files", input: { path: "--exec", pattern: "x" }, result: 'Error: path must be an absolute path, got "--exec"' },
  ];
  server.enqueue(MESSAGES_ROUTE, ...cases.map(({ tool, input }) => toolUse(tool, input)), textAnswer("Searched every way."));
  await ask("Search the folder for the flags.");

  for (const i of cases.keys()) {
    const request = (await server.waitForRequests(i + 2, WAIT.timeout))[i + 1];
    assert.deepEqual(toolResults(request.body), [cases[i].result], `case ${i}: ${cases[i].tool} ${JSON.stringify(cases[i].input)}`);
  }
  await finished("Searched every way.");
  assert.deepEqual(await tree(folder), before, "no file was deleted or changed");
  assert.deepEqual(await cardsSeen(), []);

  const steps = await openSteps();
  assert.equal(steps.length, cases.length);
  for (const [i, step] of steps.entries()) {
    assert.ok(step.blocks.some((b) => b.text === cases[i].result), `step ${i} (${step.label}) shows its result: ${JSON.stringify(step.blocks)}`);
  }
  await shot("option-steps", "the six find_files / search_files steps with their results in the chat");
});
