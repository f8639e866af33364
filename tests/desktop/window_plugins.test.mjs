// The desktop window's framework plugins under Xvfb, driven through the test
// host's control channel and seen from outside with build/x11_window: the
// system's open dialog (found by its title, answered with typed keys), files
// dropped on the web view from another X client (XDND), and the window title
// the interface sets.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { TARNIX_BIN, sleep } from "../e2e/host.mjs";
import { startControlledDesktop } from "./control.mjs";

const run = promisify(execFile);
const X11_WINDOW = path.join(path.dirname(TARNIX_BIN), "x11_window");

async function x11(desk, ...args) {
  const { stdout } = await run(X11_WINDOW, [String(desk.pid), ...args], { env: desk.xenv, timeout: 20000 });
  return stdout.replace(/\n$/, "");
}

/** Polls until a mapped window of the host carries `title` (bounded). */
async function waitForWindowTitled(desk, title, withinMs = 20000) {
  const end = Date.now() + withinMs;
  let seen = [];
  while (Date.now() < end) {
    seen = (await x11(desk, "titles")).split("\n");
    if (seen.includes(title)) return;
    await sleep(200);
  }
  throw new Error(`no window titled ${JSON.stringify(title)} appeared (saw ${JSON.stringify(seen)})`);
}

async function loaded(t) {
  const { desk, page } = await startControlledDesktop(t, { env: { TARNIX_CONSOLE: "1" } });
  await page.until("main", "return document.readyState === 'complete' && document.title", "the page load");
  return { desk, page };
}

/**
 * A folder of plain names (typed key by key) outside every scope of the file
 * plugin, removed after the test.
 */
async function pickFolder(t) {
  const base = await mkdtemp("/var/tmp/tarnix-pick-");
  t.after(() => rm(base, { recursive: true, force: true }));
  const dir = path.join(base, "picks");
  await mkdir(dir);
  return dir;
}

test("the open dialog appears with its title, and the file typed into it reaches the page and the file plugin", { timeout: 120000 }, async (t) => {
  const { desk, page } = await loaded(t);
  const dir = await pickFolder(t);
  const file = path.join(dir, "notes.txt");
  await writeFile(file, "chosen through the dialog");
  const title = "Pick a file for the test";

  // Outside every scope of the file plugin until the dialog grants it.
  const before = await page.invoke("main", "plugin:fs|read_text_file", { path: file });
  assert.equal(before.ok, false);
  assert.match(before.error, /forbidden path/);

  const answer = page.invoke("main", "plugin:dialog|open", { options: { title, defaultPath: dir } });
  await waitForWindowTitled(desk, title);
  await x11(desk, "type", title, `${file}\n`);
  assert.deepEqual(await answer, { ok: true, value: file });
  const read = await page.invoke("main", "plugin:fs|read_text_file", { path: file });
  assert.equal(read.ok, true, JSON.stringify(read));
});

test("the save dialog suggests the default name and grants writing the chosen file only; a message box answers true", { timeout: 120000 }, async (t) => {
  const { desk, page } = await loaded(t);
  const dir = await pickFolder(t);
  const target = path.join(dir, "report.md");
  const answer = page.invoke("main", "plugin:dialog|save", { options: { defaultPath: target, filters: [{ name: "Markdown", extensions: ["md"] }] } });
  await waitForWindowTitled(desk, "Save");
  // The suggested name in the suggested folder: Enter takes it.
  await x11(desk, "type", "Save", "\n");
  assert.deepEqual(await answer, { ok: true, value: target });
  const wrote = await page.invoke("main", "plugin:fs|write_text_file", { path: target, data: "# report" });
  assert.equal(wrote.ok, true, JSON.stringify(wrote));
  const beside = await page.invoke("main", "plugin:fs|write_text_file", { path: path.join(dir, "other.md"), data: "x" });
  assert.equal(beside.ok, false);
  assert.match(beside.error, /forbidden path/);

  const shown = page.invoke("main", "plugin:dialog|message", { message: "Saved.", title: "Report", kind: "info" });
  await waitForWindowTitled(desk, "Report");
  await x11(desk, "type", "Report", "\n");
  assert.deepEqual(await shown, { ok: true, value: true });
});

test("a dialog closed without a choice answers null; bad dialog options are refused before any dialog", { timeout: 120000 }, async (t) => {
  const { desk, page } = await loaded(t);
  const answer = page.invoke("main", "plugin:dialog|open", { options: { directory: true } });
  await waitForWindowTitled(desk, "Choose a folder");
  await x11(desk, "type", "Choose a folder", "\u001b");
  const closed = await Promise.race([answer, sleep(15000).then(() => "still open")]);
  assert.deepEqual(closed, { ok: true, value: null });

  const cases = [
    { options: { title: "a\u0000b" }, error: /the title contains a NUL byte/ },
    { options: { filters: Array.from({ length: 5000 }, () => ({ name: "x", extensions: ["txt"] })) }, error: /at most 64 filters/ },
    { options: { filters: [{ name: "x".repeat(100000), extensions: ["txt"] }] }, error: /a filter name is longer than 256 bytes/ },
    { options: { filters: [{ name: "Text", extensions: ["../*"] }] }, error: /is not a file extension/ },
    { options: { defaultPath: "/tmp/\u0000" }, error: /the default path contains a NUL byte/ },
  ];
  for (const c of cases) {
    const reply = await page.invoke("main", "plugin:dialog|open", c);
    assert.equal(reply.ok, false, JSON.stringify(c).slice(0, 200));
    assert.match(reply.error, c.error);
  }
  // No dialog was made for them.
  await sleep(500);
  assert.equal((await x11(desk, "titles")).split("\n").includes("Open"), false);
});

test("files dragged over the window from another program are reported to the page; dropped, they reach the composer as file chips", { timeout: 120000 }, async (t) => {
  const { desk, page } = await loaded(t);
  await page.until("main", "return document.querySelector('textarea') !== null", "the composer");
  const dir = await pickFolder(t);
  const plan = path.join(dir, "plan one.md");
  await writeFile(plan, "# plan");
  const uriList = [
    "# a comment line",
    `file://${encodeURI(plan)}`,
    "https://example.com/not-a-file",
    "file://elsewhere.example/etc/passwd",
    "",
  ].join("\r\n");
  // The page records the drag events the host sends it (the composer itself
  // listens to enter, leave and drop; the moves go to pages that ask for them).
  await page.eval(
    "main",
    `window.__drags = [];
     for (const name of ["tarnix://drag-enter", "tarnix://drag-over", "tarnix://drag-leave", "tarnix://drag-drop"])
       await window.__TARNIX__.event.listen(name, (e) => window.__drags.push([e.event, e.payload]));
     return true;`,
  );
  const drags = () => page.eval("main", "return window.__drags.splice(0)");

  // Taken away again: entered, moved, left; nothing attached.
  assert.equal(await x11(desk, "hover", uriList), "accepted");
  const hovered = await page.until("main", "return window.__drags.some(([e]) => e === 'tarnix://drag-leave') && window.__drags", "the drag leave");
  await drags();
  assert.deepEqual(hovered.map(([e]) => e), ["tarnix://drag-enter", "tarnix://drag-over", "tarnix://drag-leave"]);
  assert.deepEqual(hovered[0][1].paths, [plan]);
  assert.equal(typeof hovered[0][1].position.x, "number");
  assert.equal(hovered[2][1], null);

  assert.equal(await x11(desk, "drop", uriList), "accepted");
  const dropped = await page.until("main", "return window.__drags.some(([e]) => e === 'tarnix://drag-drop') && window.__drags", "the drop");
  assert.deepEqual(dropped.map(([e]) => e), ["tarnix://drag-enter", "tarnix://drag-over", "tarnix://drag-drop"]);
  assert.deepEqual(dropped[2][1].paths, [plan]);
  assert.deepEqual(Object.keys(dropped[2][1].position).sort(), ["x", "y"]);
  const chips = await page.until(
    "main",
    "const c = [...document.querySelectorAll('[data-slot=file-attachment]')].map((f) => f.getAttribute('data-path')); return c.length ? c : null;",
    "the file chip",
  );
  assert.deepEqual(chips, [plan]);
  // The web view stayed on the application's page.
  assert.match(await page.eval("main", "return location.href"), /^tarnix:\/\/localhost\//);
});

test("the window title is what the interface sets, as the window manager reads it", { timeout: 120000 }, async (t) => {
  const { desk, page } = await loaded(t);
  assert.equal(await x11(desk, "title"), "Tarnix");
  const title = "Tarnix — 计划 plan.md";
  assert.deepEqual(await page.invoke("main", "plugin:window|set_title", { label: "main", value: title }), { ok: true, value: null });
  assert.equal(await x11(desk, "title"), title);
  assert.deepEqual(await page.invoke("main", "plugin:window|title", {}), { ok: true, value: title });
  const refused = await page.invoke("main", "plugin:window|set_title", { label: "main", value: "a\u0000b" });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /the title contains a NUL byte/);
  assert.equal(await x11(desk, "title"), title);
  // An empty title (a page that draws its own title area) leaves the native title bar with the product's name.
  assert.deepEqual(await page.invoke("main", "plugin:window|set_title", { value: "" }), { ok: true, value: null });
  assert.equal(await x11(desk, "title"), "Tarnix");
  const missing = await page.invoke("main", "plugin:window|title", { label: "nowhere" });
  assert.deepEqual(missing, { ok: false, error: "window not found: nowhere" });
});
