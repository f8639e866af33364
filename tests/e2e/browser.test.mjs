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

async function openApp() {
  const response = await page.goto(host.url, { waitUntil: "load", ...WAIT });
  assert.equal(response.status(), 200);
  await page.waitForSelector("html[data-ready=true]", WAIT);
}

const greeting = () => page.getByTestId("greeting");

async function expectGreeting(text) {
  await page.waitForFunction(
    (want) => document.querySelector("[data-testid=greeting]")?.textContent === want,
    text,
    WAIT,
  );
  assert.equal(await greeting().textContent(), text);
  assert.equal(await page.getByTestId("greeting-error").count(), 0);
}

test("the start page greets Tarnix and the form greets the typed name", TEST, async () => {
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await openApp();
  await expectGreeting("Hello, Tarnix! Welcome to JUX.");

  const names = ["Ada", "Zoë 世界", "<b>Bob</b> & 'Eve'"];
  for (const name of names) {
    await page.getByTestId("name-input").fill(name);
    await page.getByTestId("greet-button").click();
    await expectGreeting(`Hello, ${name}! Welcome to JUX.`);
  }
  // Shown as text, never as markup.
  assert.equal(await page.locator("[data-testid=greeting] b").count(), 0);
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
  await expectGreeting("Hello, Tarnix! Welcome to JUX.");

  await page.getByTestId("name-input").fill("Grace");
  await page.getByTestId("greet-button").click();
  await expectGreeting("Hello, Grace! Welcome to JUX.");
});

test("a browser without the cookie is refused the page", TEST, async () => {
  const response = await page.goto(`${host.origin}/`, { waitUntil: "load", ...WAIT });
  assert.equal(response.status(), 401);
  assert.equal(await page.getByTestId("greeting").count(), 0);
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
