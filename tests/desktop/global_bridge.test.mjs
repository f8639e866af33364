// The bridge's global interface (window.__TARNIX__) in the real desktop
// window: its commands go over the WebKit message handler with the page's
// key, and an event it emits comes back through the host to its listener,
// while the interface's own bridge keeps hearing the host's events.

import assert from "node:assert/strict";
import { test } from "node:test";

import { startControlledDesktop } from "./control.mjs";

test("__TARNIX__ invokes and hears events over the desktop transport", { timeout: 90000 }, async (t) => {
  const { page } = await startControlledDesktop(t);
  await page.until("main", "return document.readyState === 'complete' && document.title", "the page load");

  assert.equal(await page.eval("main", "return await window.__TARNIX__.core.invoke('greet', { name: 'global' })"),
    "Hello, global! Welcome to JUX.");
  assert.equal(
    await page.eval("main", "return await window.__TARNIX__.core.invoke('no_such_command').then(() => 'answered', (e) => e)"),
    "Command no_such_command not found",
  );
  const heard = await page.eval(
    "main",
    `const g = window.__TARNIX__;
     let heard;
     const got = new Promise((resolve) => (heard = resolve));
     await g.event.listen("global-desk", (e) => heard(e));
     await g.event.emit("global-desk", { n: 3 });
     return await got;`,
  );
  assert.deepEqual(heard, { event: "global-desk", payload: { n: 3 } });
  assert.equal(
    await page.eval("main", "return [window.__TARNIX__, window.__TARNIX__.core, window.__TARNIX__.event].every(Object.isFrozen)"),
    true,
  );
});
