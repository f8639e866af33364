// The serve front end as a plain HTTP client sees it: page, bridge, refusals
// and the application-data folder, against the real host on 127.0.0.1.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { readdir, readFile, stat } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { startServe } from "./host.mjs";

const run = promisify(execFile);

let host;
before(async () => {
  host = await startServe();
});
after(async () => {
  await host?.stop();
});

/** One request with exactly the headers given (Host included). */
function request(method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port: host.port,
        method,
        path: target,
        headers: { Host: `127.0.0.1:${host.port}`, ...headers },
        setHost: false,
        timeout: 10000,
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on("timeout", () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const bearer = () => ({ Authorization: `Bearer ${host.token}` });
const ipc = (command) => `/ipc/${encodeURIComponent(command)}`;

describe("page load", () => {
  test("with the token: 200, index.html, the content-security policy and the token cookie", async () => {
    const res = await request("GET", `/?token=${host.token}`);
    assert.equal(res.status, 200);
    assert.match(res.headers["content-type"], /^text\/html/);
    assert.match(res.body, /<title>Tarnix<\/title>/);
    assert.match(res.body, /<div id="root"><\/div>/);

    const policy = res.headers["content-security-policy"];
    assert.equal(typeof policy, "string", "the page carries a Content-Security-Policy header");
    const directives = policy.split("; ");
    assert.deepEqual(
      directives.map((d) => d.split(" ")[0]),
      ["default-src", "script-src", "connect-src", "style-src", "font-src", "img-src"],
    );
    const sources = Object.fromEntries(directives.map((d) => [d.split(" ")[0], d.split(" ").slice(1)]));
    assert.deepEqual(sources["default-src"], ["'self'"]);
    assert.deepEqual(sources["connect-src"], ["'self'", "https:", "http:"]);
    assert.deepEqual(sources["script-src"].slice(0, 2), ["'self'", "'unsafe-inline'"]);
    assert.equal(sources["script-src"].length, 6, "script-src names four script hosts");
    for (const h of sources["script-src"].slice(2)) assert.match(h, /^https:\/\/[a-z0-9.-]+$/);
    assert.match(sources["style-src"].join(" "), /^'self' 'unsafe-inline' https:\/\/[a-z0-9.-]+$/);
    assert.match(sources["font-src"].join(" "), /^'self' data: https:\/\/[a-z0-9.-]+$/);
    assert.match(sources["img-src"].join(" "), /^'self' data: blob: asset: https:\/\/(\S+) http:\/\/\1$/);
    // The main page gets the policy as configured: no nonce is added to it.
    assert.doesNotMatch(policy, /nonce-/);
    // The same text on every load.
    const again = await request("GET", "/index.html", { headers: bearer() });
    assert.equal(again.headers["content-security-policy"], policy);

    const cookie = res.headers["set-cookie"]?.join("\n") ?? "";
    assert.match(cookie, new RegExp(`^tarnix_token_${host.port}=${host.token};`));
    assert.match(cookie, /HttpOnly/);
    assert.match(cookie, /SameSite=Strict/);
  });

  test("the cookie alone opens the page", async () => {
    const res = await request("GET", "/", { headers: { Cookie: `tarnix_token_${host.port}=${host.token}` } });
    assert.equal(res.status, 200);
    assert.match(res.body, /<div id="root"><\/div>/);
  });
});

describe("bridge", () => {
  const cases = [
    { command: "greet", body: '{"name":"Ada"}', status: 200, answer: "Hello, Ada! Welcome to JUX." },
    { command: "greet", body: '{"name":"Zoë 世界"}', status: 200, answer: "Hello, Zoë 世界! Welcome to JUX." },
    { command: "GREET", body: '{"name":"Ada"}', status: 400, text: "Command GREET not found" },
    {
      command: "greet",
      body: "{}",
      status: 400,
      text: "invalid args `name` for command `greet`: command greet missing required key name",
    },
  ];
  for (const c of cases) {
    test(`${c.command} ${c.body} → ${c.status}`, async () => {
      const res = await request("POST", ipc(c.command), {
        headers: { ...bearer(), "Content-Type": "application/json" },
        body: c.body,
      });
      assert.equal(res.status, c.status, res.body);
      if (c.status === 200) {
        assert.match(res.headers["content-type"], /^application\/json/);
        assert.deepEqual(JSON.parse(res.body), c.answer);
      } else {
        assert.match(res.headers["content-type"], /^text\/plain/);
        assert.equal(res.body, c.text);
      }
    });
  }
});

describe("refused requests", () => {
  const greet = '{"name":"Eve"}';
  const answer = JSON.stringify("Hello, Eve! Welcome to JUX.");
  const cases = () => [
    { what: "page without a token", method: "GET", target: "/", status: 401 },
    { what: "page with a wrong token", method: "GET", target: `/?token=${"0".repeat(64)}`, status: 401 },
    {
      what: "page with a wrong cookie",
      method: "GET",
      target: "/",
      headers: { Cookie: `tarnix_token_${host.port}=${"f".repeat(64)}` },
      status: 401,
    },
    { what: "command without a token", method: "POST", target: ipc("greet"), body: greet, status: 401 },
    {
      what: "command with the token only in the query",
      method: "POST",
      target: `${ipc("greet")}?token=${host.token}`,
      headers: { Origin: host.origin },
      body: greet,
      status: 401,
    },
    // The query token opens only a page load.
    { what: "event stream with the token only in the query", method: "GET", target: `/events?token=${host.token}`, status: 401 },
    { what: "favicon with the token only in the query", method: "GET", target: `/favicon.ico?token=${host.token}`, status: 401 },
    { what: "unknown path with the token only in the query", method: "GET", target: `/no/such/page?token=${host.token}`, status: 401 },
    {
      what: "wrong Host header (a rebound name)",
      method: "POST",
      target: ipc("greet"),
      headers: { ...bearer(), Host: `localhost:${host.port}` },
      body: greet,
      status: 403,
    },
    {
      what: "wrong Host header (page)",
      method: "GET",
      target: `/?token=${host.token}`,
      headers: { Host: `evil.example:${host.port}` },
      status: 403,
    },
    {
      what: "foreign Origin",
      method: "POST",
      target: ipc("greet"),
      headers: { ...bearer(), Origin: "http://evil.example" },
      body: greet,
      status: 403,
    },
    {
      what: "cookie without an Origin",
      method: "POST",
      target: ipc("greet"),
      headers: { Cookie: `tarnix_token_${host.port}=${host.token}` },
      body: greet,
      status: 403,
    },
  ];
  test("each is refused with its status and runs nothing", async () => {
    for (const c of cases()) {
      const res = await request(c.method, c.target, { headers: c.headers, body: c.body });
      assert.equal(res.status, c.status, `${c.what}: ${res.status} ${res.body}`);
      assert.notEqual(res.body, answer, `${c.what}: the command ran`);
      assert.doesNotMatch(res.body, /id="root"/, `${c.what}: the page was served`);
      assert.equal(res.headers["set-cookie"], undefined, `${c.what}: a cookie was handed out`);
    }
  });

  test("with the served Origin and the cookie the same command is answered", async () => {
    const res = await request("POST", ipc("greet"), {
      headers: { Cookie: `tarnix_token_${host.port}=${host.token}`, Origin: host.origin },
      body: greet,
    });
    assert.equal(res.status, 200, res.body);
    assert.equal(res.body, answer);
  });
});

describe("application data", () => {
  test("notice.sqlite is in the application-data folder, in WAL journal mode", async () => {
    const file = path.join(host.appData, "notice.sqlite");
    assert.ok(existsSync(file), `${file} exists`);
    const { stdout } = await run("sqlite3", [file, "pragma journal_mode"], { timeout: 10000 });
    assert.equal(stdout.trim(), "wal");
  });

  test("the token is written to no file but its own private one and not to standard error", async () => {
    // The token is kept from run to run in one file of the data folder, this user's alone.
    const kept = path.join(host.appData, "serve-token");
    assert.equal(await readFile(kept, "utf8"), host.token);
    assert.equal((await stat(kept)).mode & 0o777, 0o600);
    const files = await readdir(host.home, { recursive: true, withFileTypes: true });
    const regular = files.filter((f) => f.isFile());
    assert.ok(regular.length > 1, "the host wrote its files under HOME");
    for (const f of regular) {
      const full = path.join(f.parentPath ?? f.path, f.name);
      if (full === kept) continue;
      const bytes = await readFile(full);
      assert.equal(bytes.includes(host.token), false, `the token is in ${full}`);
    }
    assert.equal(host.proc.stderr().includes(host.token), false, "the token is on standard error");
    const onStdout = host.proc.lines.filter((l) => l.includes(host.token));
    assert.deepEqual(onStdout, [host.url].map((u) => `TARNIX_SERVE url=${u}`));
  });
});
