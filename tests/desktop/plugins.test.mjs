// The desktop plugins in the real window under Xvfb, driven through the test
// host's control channel: notifications reach a notification service on the
// test's own session bus (from the plugin and from the page's Notification
// API), a global shortcut pressed with XTest reaches the page, and the
// clipboard holds what the page wrote.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { TARNIX_BIN, sleep, spawnTracked } from "../e2e/host.mjs";
import { startControlledDesktop } from "./control.mjs";

const run = promisify(execFile);
const BUILD = path.dirname(TARNIX_BIN);
const X11_WINDOW = path.join(BUILD, "x11_window");
const FAKE_NOTIFICATIONS = path.join(BUILD, "fake_notifications");
const EVENT = "tarnix://global-shortcut";

/** A message bus of the test's own with the fake notification service on it; resolves with its address. */
async function startNotificationBus(t) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "tarnix-bus-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const config = path.join(dir, "bus.conf");
  await writeFile(
    config,
    `<busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>` +
      `<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>` +
      `<allow own="*"/></policy></busconfig>\n`,
  );
  const bus = spawnTracked("dbus-daemon", ["--nofork", "--print-address=1", `--config-file=${config}`]);
  t.after(() => bus.stop());
  const address = (await bus.waitForLine(/^unix:/, 10000, "the bus address")).trim();
  const service = spawnTracked(FAKE_NOTIFICATIONS, [], { env: { DBUS_SESSION_BUS_ADDRESS: address } });
  t.after(() => service.stop());
  await service.waitForLine(/^READY$/, 10000, "the notification service");
  const calls = (method) =>
    service.lines.filter((l) => l.startsWith("{")).map((l) => JSON.parse(l)).filter((c) => c.method === method);
  return { address, service, calls };
}

async function pageReady(page) {
  await page.until("main", "return document.readyState === 'complete' && document.title", "the page load", 30000);
}

async function waitFor(what, fn, withinMs = 15000) {
  const deadline = Date.now() + withinMs;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} did not happen`);
    await sleep(100);
  }
}

test("notifications from the plugin and from the page's Notification API reach the session bus's service", { timeout: 90000 }, async (t) => {
  const bus = await startNotificationBus(t);
  const { page } = await startControlledDesktop(t, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  await pageReady(page);

  assert.deepEqual(await page.invoke("main", "plugin:notification|permission_state"), { ok: true, value: "granted" });
  assert.deepEqual(
    await page.invoke("main", "plugin:notification|notify", { options: { title: "From the plugin", body: "one" } }),
    { ok: true, value: null },
  );
  const first = await waitFor("the plugin's notification", () => bus.calls("Notify").find((c) => c.title === "From the plugin"));
  assert.equal(first.body, "one");
  assert.equal(first.app, "Tarnix");

  const permission = await page.eval(
    "main",
    `const p = await Notification.requestPermission();
     window.__note = new Notification("From the page", { body: "two" });
     return p;`,
  );
  assert.equal(permission, "granted");
  const second = await waitFor("the page's notification", () => bus.calls("Notify").find((c) => c.title === "From the page"));
  assert.equal(second.body, "two");
  assert.equal(second.app, "Tarnix");

  // The page closing it takes it down at the service.
  await page.eval("main", "window.__note.close(); return true;");
  await waitFor("the close of the page's notification", () => bus.calls("CloseNotification").some((c) => c.id === second.id));

  // A page's oversized text is cut to the service's bound at a character boundary, not refused.
  await page.eval("main", `new Notification("Big", { body: "é".repeat(1 << 19) + "x" }); return true;`);
  const big = await waitFor("the oversized notification", () => bus.calls("Notify").find((c) => c.title === "Big"));
  assert.equal(Buffer.byteLength(big.body), 65536);
  assert.equal(big.body, "é".repeat(32768));
});

test("without a notification service the page's permission request is denied", { timeout: 90000 }, async (t) => {
  const { page } = await startControlledDesktop(t, { env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/bus" } });
  await pageReady(page);
  assert.equal(await page.eval("main", "return await Notification.requestPermission();"), "denied");
  assert.deepEqual(await page.invoke("main", "plugin:notification|is_permission_granted"), { ok: true, value: false });
});

async function keys(desk, verb, key, ...modifiers) {
  await run(X11_WINDOW, ["0", verb, key, ...modifiers], { env: desk.xenv, timeout: 10000 });
}

/** Collects the page's global-shortcut events in window.__shortcuts. */
async function collectShortcutEvents(page) {
  await page.eval(
    "main",
    `const t = window.__TARNIX_INTERNALS__; const before = t.dispatch; window.__shortcuts = [];
     t.dispatch = (event, payload) => { if (event === ${JSON.stringify(EVENT)}) window.__shortcuts.push(payload);
                                       return before?.(event, payload); };
     return true;`,
  );
  assert.equal((await page.invoke("main", "plugin:event|listen", { event: EVENT })).ok, true);
}

const shortcutEvents = (page) => page.eval("main", "return window.__shortcuts;");

test("a global shortcut registered by the page reaches it when pressed, until it is unregistered", { timeout: 90000 }, async (t) => {
  const { desk, page } = await startControlledDesktop(t);
  await pageReady(page);
  await collectShortcutEvents(page);

  assert.deepEqual(
    await page.invoke("main", "plugin:global-shortcut|register", { shortcuts: ["CommandOrControl+Shift+K", "Alt+F2"] }),
    { ok: true, value: null },
  );
  assert.deepEqual(await page.invoke("main", "plugin:global-shortcut|is_registered", { shortcut: "Ctrl+Shift+K" }), { ok: true, value: true });

  await keys(desk, "press", "k", "control", "shift");
  await page.until("main", "return window.__shortcuts.length >= 2", "the shortcut's events");
  assert.deepEqual(await shortcutEvents(page), [
    { shortcut: "CommandOrControl+Shift+K", state: "Pressed" },
    { shortcut: "CommandOrControl+Shift+K", state: "Released" },
  ]);
  // A chord that was not registered is not taken.
  await keys(desk, "press", "k", "control");
  await keys(desk, "press", "F2", "alt");
  await page.until("main", "return window.__shortcuts.length >= 4", "the second shortcut's events");
  assert.deepEqual((await shortcutEvents(page)).slice(2), [
    { shortcut: "Alt+F2", state: "Pressed" },
    { shortcut: "Alt+F2", state: "Released" },
  ]);

  assert.deepEqual(await page.invoke("main", "plugin:global-shortcut|unregister", { shortcuts: ["Alt+F2"] }), { ok: true, value: null });
  assert.deepEqual(await page.invoke("main", "plugin:global-shortcut|is_registered", { shortcut: "Alt+F2" }), { ok: true, value: false });
  await keys(desk, "press", "F2", "alt");
  await keys(desk, "press", "k", "control", "shift");
  await page.until("main", "return window.__shortcuts.length >= 6", "the remaining shortcut's events");
  assert.deepEqual((await shortcutEvents(page)).slice(4).map((e) => e.shortcut), ["CommandOrControl+Shift+K", "CommandOrControl+Shift+K"]);

  const bad = await page.invoke("main", "plugin:global-shortcut|register", { shortcuts: ["Ctrl+Nope"] });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /^invalid shortcut "Ctrl\+Nope": unknown key "Nope"$/);
});

test("a shortcut another application holds fails the registration and leaves none of the list registered", { timeout: 90000 }, async (t) => {
  const { desk, page } = await startControlledDesktop(t);
  await pageReady(page);
  await collectShortcutEvents(page);

  const holder = spawn(X11_WINDOW, ["0", "hold", "j", "control", "shift"], { env: desk.xenv, stdio: ["pipe", "pipe", "inherit"] });
  t.after(() => holder.kill());
  await new Promise((resolve, reject) => {
    holder.stdout.once("data", resolve);
    holder.once("exit", (code) => reject(new Error(`the holder ended (${code})`)));
  });

  const taken = await page.invoke("main", "plugin:global-shortcut|register", { shortcuts: ["Ctrl+Shift+L", "Ctrl+Shift+J"] });
  assert.deepEqual(taken, { ok: false, error: 'cannot register the shortcut "Ctrl+Shift+J": another application holds it' });
  assert.deepEqual(await page.invoke("main", "plugin:global-shortcut|is_registered", { shortcut: "Ctrl+Shift+L" }), { ok: true, value: false });
  assert.deepEqual(await page.invoke("main", "plugin:global-shortcut|is_registered", { shortcut: "Ctrl+Shift+J" }), { ok: true, value: false });

  // Once the other application lets go, the same list registers, and Ctrl+Shift+L was given back before.
  holder.stdin.end();
  await new Promise((resolve) => holder.once("exit", resolve));
  assert.deepEqual(
    await page.invoke("main", "plugin:global-shortcut|register", { shortcuts: ["Ctrl+Shift+L", "Ctrl+Shift+J"] }),
    { ok: true, value: null },
  );
  await keys(desk, "press", "j", "control", "shift");
  await page.until("main", "return window.__shortcuts.length >= 2", "the shortcut's events");
  assert.equal((await shortcutEvents(page))[0].shortcut, "Ctrl+Shift+J");
});

test("the clipboard holds what the page wrote; an empty one says so", { timeout: 90000 }, async (t) => {
  const { page } = await startControlledDesktop(t);
  await pageReady(page);
  assert.deepEqual(await page.invoke("main", "plugin:clipboard-manager|read_text"), { ok: false, error: "the clipboard holds no text" });
  const text = "copied ✓ with\nlines";
  assert.deepEqual(await page.invoke("main", "plugin:clipboard-manager|write_text", { text }), { ok: true, value: null });
  assert.deepEqual(await page.invoke("main", "plugin:clipboard-manager|read_text"), { ok: true, value: text });
});
