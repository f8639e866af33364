// The bridge's global interface that the host puts into every page
// (window.__TARNIX__), in Chromium on the page of `tarnix --serve`: its
// commands reach the host, its events go round through the host, and page
// scripts cannot replace any part of it.

import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };

let host;
let browser;
let context;
let page;

before(async () => {
  host = await startServe();
  browser = await launchChromium();
}, TEST);
after(async () => {
  await browser?.close();
  await host?.stop();
});
beforeEach(async () => {
  context = await browser.newContext();
  page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  const response = await page.goto(host.url, { waitUntil: "load", ...WAIT });
  assert.equal(response.status(), 200);
});
afterEach(async () => {
  await context?.close();
});

test("core.invoke answers with the command's result or rejects with its error text", TEST, async () => {
  const answers = await page.evaluate(async () => {
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    return {
      greet: await settle(window.__TARNIX__.core.invoke("greet", { name: "global" })),
      unknown: await settle(window.__TARNIX__.core.invoke("no_such_command")),
      badArgs: await settle(window.__TARNIX__.core.invoke("greet", { name: 7 })),
      // A plugin's namespace names its commands without the prefix.
      fs: await settle(window.__TARNIX__.fs.invoke("exists", { path: "relative/path" })),
    };
  });
  assert.deepEqual(answers.greet, { value: "Hello, global! Welcome to JUX." });
  assert.deepEqual(answers.unknown, { error: "Command no_such_command not found" });
  assert.match(answers.badArgs.error, /^invalid args `name` for command `greet`/);
  assert.deepEqual(answers.fs, { error: "forbidden path: relative/path" });
});

test("an event emitted through event.emit reaches a listener; after unlisten it no longer does", TEST, async () => {
  const seen = await page.evaluate(async () => {
    const g = window.__TARNIX__;
    const got = [];
    const arrived = (name) => new Promise((resolve) => g.event.listen(name, (e) => resolve(e)));
    const unlisten = await g.event.listen("global-e2e", (e) => got.push(e));
    const first = new Promise((resolve) => {
      const check = setInterval(() => got.length > 0 && (clearInterval(check), resolve()), 20);
    });
    await g.event.emit("global-e2e", { n: 7, text: "über" });
    await first;
    unlisten();
    // An event after it, heard by another listener, shows the first was not called again.
    const later = arrived("global-e2e-later");
    await new Promise((resolve) => setTimeout(resolve, 100));
    await g.event.emit("global-e2e", { n: 8 });
    await g.event.emitTo("main", "global-e2e-later", null);
    const last = await later;
    return { got, last };
  });
  assert.deepEqual(seen.got, [{ event: "global-e2e", payload: { n: 7, text: "über" } }]);
  assert.deepEqual(seen.last, { event: "global-e2e-later", payload: null });
});

test("page scripts cannot replace the object or any of its parts", TEST, async () => {
  const result = await page.evaluate(async () => {
    const before = window.__TARNIX__;
    const tries = [
      () => { window.__TARNIX__ = { core: { invoke: async () => "fake" } }; },
      () => { delete window.__TARNIX__; },
      () => { window.__TARNIX__.core = { invoke: async () => "fake" }; },
      () => { window.__TARNIX__.core.invoke = async () => "fake"; },
      () => { window.__TARNIX__.event.emit = async () => {}; },
      () => { window.__TARNIX__.fs.invoke = async () => "fake"; },
      () => { Object.defineProperty(window, "__TARNIX__", { value: {} }); },
    ];
    const refused = tries.map((attempt) => {
      try {
        attempt();
        return false;
      } catch {
        return true;
      }
    });
    return {
      same: window.__TARNIX__ === before,
      frozen: [before, before.core, before.event, before.fs].every(Object.isFrozen),
      refusedDefine: refused[6],
      greet: await window.__TARNIX__.core.invoke("greet", { name: "still" }),
    };
  });
  assert.deepEqual(result, { same: true, frozen: true, refusedDefine: true, greet: "Hello, still! Welcome to JUX." });
});
