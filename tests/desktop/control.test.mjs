// The test host's control channel reaches the real desktop window's page and
// its bridge; the shipped host has no such channel.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { test } from "node:test";

import { TARNIX_BIN, sleep, startDesktop } from "../e2e/host.mjs";
import { controlPath, startControlledDesktop } from "./control.mjs";

test("the control channel runs scripts in the main window's page and calls through its bridge", { timeout: 90000 }, async (t) => {
  const { page } = await startControlledDesktop(t);
  const title = await page.until("main", "return document.readyState === 'complete' && document.title", "the page load");
  assert.equal(title, "Tarnix");
  assert.equal(await page.eval("main", "return window.__TARNIX_INTERNALS__.label"), "main");
  assert.deepEqual(await page.invoke("main", "greet", { name: "desk" }), { ok: true, value: "Hello, desk! Welcome to JUX." });
  await assert.rejects(page.eval("main", "throw new Error('boom')"), /boom/);
  await assert.rejects(page.eval("nowhere", "return 1"), /no window nowhere/);
});

test("the shipped host opens no control channel", { timeout: 60000 }, async (t) => {
  const socket = await controlPath();
  const desk = await startDesktop({ bin: TARNIX_BIN, env: { TARNIX_TEST_CONTROL: socket, TARNIX_CONSOLE: "1" } });
  t.after(() => desk.stop());
  // By the time the page runs its start-up, the test host would be listening.
  await desk.proc.waitForLine(/\[closeRequests\] listening for close requests/, 30000, "the page's start-up", { stream: "any" });
  await sleep(500);
  assert.equal(existsSync(socket), false);
});
