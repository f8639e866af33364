// The interface in a real browser: Debian's Chromium against `tarnix --serve`.

import assert from "node:assert/strict";
import { after, before, beforeEach, afterEach, test } from "node:test";

import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
// Each test as a whole, page.evaluate included (it has no bound of its own).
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
});
afterEach(async () => {
  await context?.close();
});

async function openApp(query = "") {
  const response = await page.goto(host.url + query, { waitUntil: "load", ...WAIT });
  assert.equal(response.status(), 200);
  await page.waitForSelector("html[data-ready=true]", WAIT);
}

/** A command sent from the page over its own session (the cookie), as the interface's bridge does. */
function invokeFromPage(command, args) {
  return page.evaluate(
    async ({ command, args }) => {
      const res = await fetch("/ipc/" + encodeURIComponent(command), {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json", "Tarnix-Window": "main" },
        body: JSON.stringify(args),
        signal: AbortSignal.timeout(10000),
      });
      return { status: res.status, body: await res.text() };
    },
    { command, args },
  );
}

/** The box of the first element matching `selector`, in CSS pixels. */
const boxOf = (selector) =>
  page.evaluate((s) => {
    const r = document.querySelector(s)?.getBoundingClientRect();
    return r ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
  }, selector);

test("the frame paints its sidebar column and main view; the bridge answers greet", TEST, async () => {
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.setViewportSize({ width: 1200, height: 800 });
  await openApp("&bench=1");

  // A first start: the quick-start guide is over the frame; it goes with its button.
  await page.getByRole("dialog", { name: "Quick Start" }).waitFor(WAIT);
  await page.getByRole("button", { name: "Got it" }).click();
  await page.getByRole("dialog", { name: "Quick Start" }).waitFor({ state: "detached", ...WAIT });

  assert.deepEqual(await boxOf("[data-frame-area=sidebar]"), { x: 0, y: 0, width: 260, height: 800 });
  assert.deepEqual(await boxOf("[data-frame-area=main]"), { x: 260, y: 0, width: 940, height: 800 });
  const look = await page.evaluate(() => ({
    main: getComputedStyle(document.querySelector("[data-frame-area=main]")).backgroundColor,
    token: getComputedStyle(document.documentElement).getPropertyValue("--tarnix-clay").trim(),
    font: getComputedStyle(document.body).fontFamily,
    fontSize: getComputedStyle(document.body).fontSize,
  }));
  // The generated style sheet is in force: the design tokens and the base rules.
  assert.equal(look.main, "rgb(250, 250, 250)");
  assert.equal(look.token, "#00b4d8");
  assert.match(look.font, /^"Public Sans", "Noto Sans SC"/);
  assert.equal(look.fontSize, "15px");

  // The toggle sits at 232 beside the open column and moves to 96 with it closed.
  const toggle = page.getByRole("button", { name: "Hide sidebar" });
  assert.equal((await toggle.boundingBox()).x, 232);
  await toggle.click();
  const shown = page.getByRole("button", { name: "Show sidebar" });
  await page.waitForFunction(
    () => document.querySelector("[data-frame-area=sidebar]").getBoundingClientRect().width === 0,
    null,
    WAIT,
  );
  await page.waitForFunction(
    () => document.querySelector("[aria-label='Show sidebar']")?.getBoundingClientRect().x === 96,
    null,
    WAIT,
  );
  assert.equal((await shown.boundingBox()).x, 96);

  const names = ["Ada", "Zoë 世界", "<b>Bob</b> & 'Eve'"];
  for (const name of names) {
    const answer = await page.evaluate((who) => window.__tarnixBench.invoke("greet", { name: who }), name);
    assert.equal(answer, `Hello, ${name}! Welcome to JUX.`);
  }
  assert.deepEqual(errors, []);
});

test("the token leaves the address bar; a reload and the bridge run on the cookie", TEST, async () => {
  await openApp();
  const address = new URL(page.url());
  assert.equal(address.origin, host.origin);
  assert.equal(address.searchParams.has("token"), false, `token still in ${page.url()}`);
  assert.equal(page.url().includes(host.token), false);

  const cookies = await context.cookies(host.origin);
  const tokenCookie = cookies.find((c) => c.name === `tarnix_token_${host.port}`);
  assert.ok(tokenCookie, "the page load set the token cookie");
  assert.equal(tokenCookie.httpOnly, true);
  assert.equal(tokenCookie.sameSite, "Strict");
  // HttpOnly: the page's own scripts cannot read it.
  assert.equal(await page.evaluate(() => document.cookie.includes("tarnix_token_")), false);

  await page.evaluate(() => delete document.documentElement.dataset.ready);
  const response = await page.reload({ waitUntil: "load", ...WAIT });
  assert.equal(response.status(), 200);
  await page.waitForSelector("html[data-ready=true]", WAIT);
  assert.equal(await page.locator("[data-frame-area=main]").count(), 1);

  assert.deepEqual(await invokeFromPage("greet", { name: "Grace" }), {
    status: 200,
    body: JSON.stringify("Hello, Grace! Welcome to JUX."),
  });
});

test("a browser without the cookie is refused the page", TEST, async () => {
  const response = await page.goto(`${host.origin}/`, { waitUntil: "load", ...WAIT });
  assert.equal(response.status(), 401);
  assert.equal(await page.locator("[data-frame-area]").count(), 0);
});

test("events: emit reaches every listening window, emit_to only its target, unlisten stops delivery", TEST, async () => {
  await openApp();
  const received = await page.evaluate(async () => {
    const post = async (command, args, label = "main") => {
      const res = await fetch("/ipc/" + encodeURIComponent(command), {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json", "Tarnix-Window": label },
        body: JSON.stringify(args),
        signal: AbortSignal.timeout(10000),
      });
      const text = await res.text();
      if (res.status !== 200) throw new Error(`${command}: ${res.status} ${text}`);
      return text === "" ? undefined : JSON.parse(text);
    };
    const bounded = (promise, ms, what) =>
      Promise.race([
        promise,
        new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms)),
      ]);

    const labels = ["main", "pet"];
    const got = { main: [], pet: [] };
    const done = {};
    const sources = [];
    try {
      for (const label of labels) {
        const source = new EventSource("/events?label=" + label);
        sources.push(source);
        done[label] = new Promise((resolve) => {
          source.onmessage = (m) => {
            const { event, payload } = JSON.parse(m.data);
            if (event === "e2e:done") resolve();
            else got[label].push({ event, payload });
          };
        });
        await bounded(
          new Promise((resolve, reject) => {
            source.onopen = () => resolve();
            source.onerror = () => reject(new Error(`event stream ${label} failed`));
          }),
          10000,
          `event stream ${label} open`,
        );
      }

      const ids = {};
      for (const label of labels) {
        ids[label] = await post("plugin:event|listen", { event: "e2e:ping" }, label);
        await post("plugin:event|listen", { event: "e2e:done" }, label);
      }
      await post("plugin:event|emit", { event: "e2e:ping", payload: { n: 1, text: "für alle" } });
      await post("plugin:event|emit_to", { target: "pet", event: "e2e:ping", payload: { n: 2 } });
      await post("plugin:event|emit_to", { target: "main", event: "e2e:ping", payload: [3, null, true] });
      await post("plugin:event|emit", { event: "e2e:unheard", payload: 4 });
      await post("plugin:event|unlisten", { event: "e2e:ping", eventId: ids.pet }, "pet");
      await post("plugin:event|emit", { event: "e2e:ping", payload: { n: 5 } });
      // Same stream, same order: once "done" is in, everything before it is.
      await post("plugin:event|emit", { event: "e2e:done", payload: null });
      await bounded(Promise.all(labels.map((l) => done[l])), 10000, "the done event on both streams");
      return { got, numericIds: typeof ids.main === "number" && typeof ids.pet === "number" };
    } finally {
      for (const s of sources) s.close();
    }
  });

  assert.deepEqual(received.got.main, [
    { event: "e2e:ping", payload: { n: 1, text: "für alle" } },
    { event: "e2e:ping", payload: [3, null, true] },
    { event: "e2e:ping", payload: { n: 5 } },
  ]);
  assert.deepEqual(received.got.pet, [
    { event: "e2e:ping", payload: { n: 1, text: "für alle" } },
    { event: "e2e:ping", payload: { n: 2 } },
  ]);
  assert.ok(received.numericIds, "listen answers with a numeric id");
});
