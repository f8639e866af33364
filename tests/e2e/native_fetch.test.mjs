// getNativeFetch in a real browser: Debian's Chromium against `tarnix --serve`,
// a server-sent-event server of ours on 127.0.0.1 on the other side of the
// host's HTTP plugin.

import assert from "node:assert/strict";
import http from "node:http";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };

let host;
let browser;
let context;
let page;
let server;

/**
 * A scripted HTTP server on 127.0.0.1: `routes[path](req, res)` answers.
 * close() ends every connection still open.
 */
async function startServer(routes) {
  const sockets = new Set();
  const requests = [];
  const srv = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers });
    const route = routes[new URL(req.url, "http://x").pathname];
    if (route) route(req, res);
    else res.writeHead(404).end("no such route");
  });
  srv.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => srv.listen(0, "127.0.0.1", resolve));
  const { port } = srv.address();
  return {
    port,
    requests,
    url: (path) => `http://127.0.0.1:${port}${path}`,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        srv.close(() => resolve());
      }),
  };
}

function bounded(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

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
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.getNativeFetch === "function", null, WAIT);
});
afterEach(async () => {
  await context?.close();
  await server?.close();
  server = undefined;
});

/**
 * Starts reading `url` through getNativeFetch in the page, splitting the body
 * into events at blank lines: window.__sse = {events, done, error, status}.
 * With `abortAfter` the page aborts its request once it has that many events.
 */
function readEventsInPage(url, { abortAfter } = {}) {
  return page.evaluate(
    async ({ url, abortAfter }) => {
      const state = { events: [], done: false, error: null, status: null };
      window.__sse = state;
      const fetchFn = await window.__tarnixBench.getNativeFetch();
      const controller = new AbortController();
      void (async () => {
        try {
          const response = await fetchFn(url, { signal: controller.signal, headers: { Accept: "text/event-stream" } });
          state.status = response.status;
          const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
          let pending = "";
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            pending += value;
            let end;
            while ((end = pending.indexOf("\n\n")) >= 0) {
              state.events.push(pending.slice(0, end));
              pending = pending.slice(end + 2);
              if (state.events.length === abortAfter) controller.abort();
            }
          }
          state.done = true;
        } catch (error) {
          state.error = error instanceof Error ? error.message : String(error);
        }
      })();
    },
    { url, abortAfter },
  );
}

const pageEvents = () => page.evaluate(() => window.__sse);

test("each server-sent event reaches the page before the server sends the next", TEST, async () => {
  const EVENTS = 8;
  let sent = 0;
  // acks[n] is resolved by the test once the page has reported event n.
  const acks = [];
  const ack = (n) => {
    if (!acks[n]) {
      let resolve;
      acks[n] = { promise: new Promise((r) => (resolve = r)) };
      acks[n].resolve = resolve;
    }
    return acks[n];
  };
  server = await startServer({
    "/sse": async (_req, res) => {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      try {
        for (let i = 1; i <= EVENTS; i++) {
          res.write(`event: delta\ndata: {"n":${i},"text":"Teil ${i} – ✓"}\n\n`);
          sent = i;
          await bounded(ack(i).promise, 15000, `acknowledgement of event ${i}`);
        }
        res.end("data: [DONE]\n\n");
      } catch {
        res.destroy();
      }
    },
  });

  await readEventsInPage(server.url("/sse"));
  for (let i = 1; i <= EVENTS; i++) {
    await page.waitForFunction((n) => window.__sse.events.length >= n || window.__sse.error, i, WAIT);
    const state = await pageEvents();
    assert.equal(state.error, null);
    assert.equal(state.events.length, i, "the page has exactly the events sent so far");
    assert.equal(sent, i, `the server had sent ${sent} events when the page saw event ${i}`);
    assert.equal(state.events[i - 1], `event: delta\ndata: {"n":${i},"text":"Teil ${i} – ✓"}`);
    ack(i).resolve();
  }
  await page.waitForFunction(() => window.__sse.done || window.__sse.error, null, WAIT);
  const state = await pageEvents();
  assert.equal(state.error, null);
  assert.equal(state.status, 200);
  assert.equal(state.events.at(-1), "data: [DONE]");
});

test("an abort in the page ends the transfer in the host: the server sees the socket close", TEST, async () => {
  let socketClosed;
  const closed = new Promise((resolve) => (socketClosed = resolve));
  server = await startServer({
    "/hang": (req, res) => {
      req.socket.on("close", () => socketClosed());
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write("data: first\n\n");
      // ...and nothing more: only the client can end this.
    },
  });

  await readEventsInPage(server.url("/hang"), { abortAfter: 1 });
  await page.waitForFunction(() => window.__sse.error !== null || window.__sse.done, null, WAIT);
  const state = await pageEvents();
  assert.deepEqual(state.events, ["data: first"]);
  assert.equal(state.error, "Request cancelled");
  await bounded(closed, 10000, "close of the server's socket");
});

test("local addresses leave without Origin, Host and Referer; other addresses keep the caller's headers", TEST, async () => {
  server = await startServer({
    "/": (req, res) => res.writeHead(200, { "Content-Type": "text/plain" }).end(`${req.headers.origin ?? "-"}`),
  });
  const answers = await page.evaluate(
    async ({ withSlash, withoutSlash }) => {
      const fetchFn = await window.__tarnixBench.getNativeFetch();
      const headers = { Origin: "http://elsewhere.example", Referer: "http://elsewhere.example/page" };
      const a = await fetchFn(withSlash, { headers });
      const b = await fetchFn(withoutSlash, { headers });
      return [await a.text(), await b.text(), a.url, b.url];
    },
    { withSlash: server.url("/"), withoutSlash: `http://localhost:${server.port}` },
  );
  // With a slash after the port the address counts as local; without, it goes
  // to the plugin's own fetch, which sends the headers as they are.
  assert.deepEqual(answers, ["-", "http://elsewhere.example", server.url("/"), `http://localhost:${server.port}/`]);
  assert.equal(server.requests[0].headers.referer, undefined);
  assert.equal(server.requests[1].headers.referer, "http://elsewhere.example/page");
});

test("a body being read outlives garbage collection; a body the page drops is let go", TEST, async () => {
  const closes = []; // one promise per request, resolved when its socket closes
  server = await startServer({
    "/drip": (req, res) => {
      let closed;
      closes.push(new Promise((resolve) => (closed = resolve)));
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      let n = 0;
      const timer = setInterval(() => res.write(`data: ${++n}\n\n`), 50);
      req.socket.on("close", () => {
        clearInterval(timer);
        closed();
      });
    },
  });
  const cdp = await context.newCDPSession(page);
  // Young objects (many short-lived ones, as a busy page makes) and full collections.
  const collectGarbage = async (times) => {
    for (let i = 0; i < times; i++) {
      await page.evaluate(() => {
        let keep = 0;
        for (let j = 0; j < 200000; j++) keep += [j, { j }].length;
        return keep;
      });
      await cdp.send("HeapProfiler.collectGarbage");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };

  await readEventsInPage(server.url("/drip"));
  await page.waitForFunction(() => window.__sse.events.length >= 2 || window.__sse.error, null, WAIT);
  await collectGarbage(10);
  const before = (await pageEvents()).events.length;
  await page.waitForFunction((n) => window.__sse.events.length > n + 2 || window.__sse.error, before, WAIT);
  assert.equal((await pageEvents()).error, null, "the stream being read was cut off");

  // A response nobody keeps: once it is collected the host lets its transfer go.
  await page.evaluate(async (url) => {
    const fetchFn = await window.__tarnixBench.getNativeFetch();
    await fetchFn(url);
  }, server.url("/drip"));
  await bounded(
    (async () => {
      while (closes.length < 2) await new Promise((resolve) => setTimeout(resolve, 20));
      let done = false;
      void closes[1].then(() => (done = true));
      const deadline = Date.now() + 15000;
      while (!done && Date.now() < deadline) await collectGarbage(1);
    })(),
    15000,
    "close of the dropped response's socket",
  );
  const state = await pageEvents();
  assert.equal(state.error, null);
  assert.equal(state.done, false, "the first stream is still open");
});

test("a request body of every byte value reaches the server exactly; a large answer arrives whole and in order to a slow reader", TEST, async () => {
  const LARGE = 8 * 1024 * 1024 + 13; // byte i is i % 251
  server = await startServer({
    "/echo": (req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        res.writeHead(200, { "Content-Type": "application/octet-stream" });
        res.end(Buffer.concat(chunks));
      });
    },
    "/large": (req, res) => {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(LARGE) });
      const block = Buffer.alloc(251 * 1024);
      for (let i = 0; i < block.length; i++) block[i] = i % 251;
      let sent = 0;
      const more = () => {
        while (sent < LARGE) {
          const piece = block.subarray(0, Math.min(block.length, LARGE - sent));
          sent += piece.length;
          if (!res.write(piece)) return void res.once("drain", more);
        }
        res.end();
      };
      more();
    },
  });
  const result = await page.evaluate(
    async ({ echo, large, size }) => {
      const fetchFn = await window.__tarnixBench.getNativeFetch();
      const sent = new Uint8Array(256 * 64);
      for (let i = 0; i < sent.length; i++) sent[i] = i % 256;
      const back = new Uint8Array(await (await fetchFn(echo, { method: "POST", body: sent })).arrayBuffer());
      const echoed = back.length === sent.length && back.every((b, i) => b === sent[i]);

      const reader = (await fetchFn(large)).body.getReader();
      let offset = 0;
      let inOrder = true;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        for (let i = 0; i < value.length && inOrder; i++) inOrder = value[i] === (offset + i) % 251;
        offset += value.length;
        await new Promise((resolve) => setTimeout(resolve, 5)); // a consumer slower than the wire
      }
      return { echoed, received: offset, inOrder, expected: size };
    },
    { echo: server.url("/echo"), large: server.url("/large"), size: LARGE },
  );
  assert.equal(result.echoed, true, "the echoed body differs from the one sent");
  assert.equal(result.received, result.expected);
  assert.equal(result.inOrder, true);
});

/** The page's requests to the host's command and body routes, by path. */
function watchHostRequests() {
  const seen = [];
  page.on("request", (request) => {
    const { pathname } = new URL(request.url());
    if (pathname.startsWith("/ipc")) seen.push(decodeURIComponent(pathname));
  });
  return seen;
}

test("on the serve transport the rest of a body arrives whole and in order as one streamed answer", TEST, async () => {
  const SIZE = 12 * 1024 * 1024 + 7; // byte i is i % 253
  server = await startServer({
    "/large": (req, res) => {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      const block = Buffer.alloc(253 * 1024);
      for (let i = 0; i < block.length; i++) block[i] = i % 253;
      let sent = 0;
      const more = () => {
        while (sent < SIZE) {
          const piece = block.subarray(0, Math.min(block.length, SIZE - sent));
          sent += piece.length;
          if (!res.write(piece)) return void res.once("drain", more);
        }
        res.end();
      };
      more();
    },
  });
  const seen = watchHostRequests();
  const result = await page.evaluate(async (url) => {
    const fetchFn = await window.__tarnixBench.getNativeFetch();
    const reader = (await fetchFn(url)).body.getReader();
    let offset = 0;
    let inOrder = true;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      for (let i = 0; i < value.length && inOrder; i++) inOrder = value[i] === (offset + i) % 253;
      offset += value.length;
    }
    return { offset, inOrder };
  }, server.url("/large"));
  assert.deepEqual(result, { offset: SIZE, inOrder: true });
  assert.equal(seen.filter((p) => p.startsWith("/ipc-body/")).length, 1, seen.join(", "));
  assert.equal(seen.filter((p) => p.endsWith("fetch_read_body")).length, 0, seen.join(", "));
});

test("an upstream failure mid-body rejects the page's read of the streamed answer", TEST, async () => {
  server = await startServer({
    "/broken": (req, res) => {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(64 << 20) });
      res.write(Buffer.alloc(6 << 20, 7), () => setTimeout(() => req.socket.destroy(), 50));
    },
  });
  const seen = watchHostRequests();
  const result = await page.evaluate(async (url) => {
    const fetchFn = await window.__tarnixBench.getNativeFetch();
    const reader = (await fetchFn(url)).body.getReader();
    let received = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return { received, error: null };
        received += value.length;
      }
    } catch (error) {
      return { received, error: String(error) };
    }
  }, server.url("/broken"));
  assert.notEqual(result.error, null, `the read ended without an error after ${result.received} bytes`);
  assert.ok(result.received <= 6 << 20);
  assert.ok(seen.some((p) => p.startsWith("/ipc-body/")), seen.join(", "));
});

test("cancelling the page's reader of a streamed answer closes the upstream connection", TEST, async () => {
  let socketClosed;
  const closed = new Promise((resolve) => (socketClosed = resolve));
  server = await startServer({
    "/hang": (req, res) => {
      req.socket.on("close", () => socketClosed());
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write("data: first\n\n");
      setTimeout(() => res.write("data: second\n\n"), 100);
    },
  });
  const seen = watchHostRequests();
  const first = await page.evaluate(async (url) => {
    const fetchFn = await window.__tarnixBench.getNativeFetch();
    const reader = (await fetchFn(url)).body.getReader();
    const texts = [];
    const decoder = new TextDecoder();
    while (!texts.join("").includes("second")) texts.push(decoder.decode((await reader.read()).value));
    await reader.cancel();
    return texts.join("");
  }, server.url("/hang"));
  assert.match(first, /second/);
  await bounded(closed, 10000, "close of the server's socket");
  assert.ok(seen.some((p) => p.startsWith("/ipc-body/")), seen.join(", "));
  assert.equal(seen.filter((p) => p.endsWith("fetch_cancel_body")).length, 0, seen.join(", "));
});

test("a streamed body is read only with the token, from the window that may read it, and once", TEST, async () => {
  server = await startServer({
    "/hang": (req, res) => {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write("data: first\n\n");
      setTimeout(() => res.write("data: second\n\n"), 300);
    },
  });
  const base = host.url.replace(/\/\?token=.*$/, "");
  const bearer = { Authorization: `Bearer ${host.token}` };
  const started = await fetch(`${base}/ipc/${encodeURIComponent("plugin:http|fetch_start")}`, {
    method: "POST",
    headers: { ...bearer, "Content-Type": "application/json" },
    body: JSON.stringify({ key: "e2e-1", clientConfig: { method: "GET", url: server.url("/hang"), headers: [], data: null } }),
  });
  assert.equal(started.status, 200, await started.clone().text());
  const bytes = new Uint8Array(await started.arrayBuffer());
  const length = new DataView(bytes.buffer).getUint32(0);
  const { rid } = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + length)));
  const body = (headers) => fetch(`${base}/ipc-body/${rid}`, { headers });

  assert.equal((await body({})).status, 401);
  assert.equal((await body({ Authorization: "Bearer wrong" })).status, 401);
  const otherWindow = await body({ ...bearer, "Tarnix-Window": "settings" });
  assert.notEqual(otherWindow.status, 200, await otherWindow.text());
  assert.equal((await body({ ...bearer, Origin: "http://evil.example" })).status, 403);

  const controller = new AbortController();
  const reading = await fetch(`${base}/ipc-body/${rid}`, { headers: bearer, signal: controller.signal });
  assert.equal(reading.status, 200);
  const again = await body(bearer);
  assert.equal(again.status, 409, await again.text());
  controller.abort();
});
