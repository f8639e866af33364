// A loopback update server for tests: HTTP on 127.0.0.1 that answers GET
// /NAME/version.json from a table of named manifests, so that one server can
// play several update servers (`server.base(NAME)` is the update-server
// address whose manifest is NAME's). Node's standard library only.
//
//   import { startUpdateServer } from "../support/update_server.mjs";
//   const server = await startUpdateServer();
//   server.base("newer")        // "http://127.0.0.1:PORT/newer"
//   server.set("mine", { status: 200, body: { version: "9.0.0" } });
//   server.requests             // [{ name, path }], in order of arrival
//   server.count("newer")       // requests of one name so far
//   await server.close();       // ends every connection, hanging ones too
//
// An entry is { status, body } (body: text as it is, anything else as JSON),
// "hang" (the request is never answered) or "stall" (the status line and
// part of the body go out, the rest never does). The built-in names:
//   newer    2.1.0 with notes and a download page on the server's own host
//   equal    2.0.1, the running version
//   numeric  a version that is a number, not a text
//   error    status 500
//   badjson  status 200 with a body that is not JSON
//   hang     never answers
//   stall    answers the status line and never finishes the body

import http from "node:http";

export const NEWER_NOTES = "Faster start\n\n- **Bold** item\n- [Release page](https://example.org/notes)";

function builtIns(origin) {
  const host = new URL(origin).host;
  return {
    newer: {
      status: 200,
      body: { version: "2.1.0", released: "2026-12-01", notes: NEWER_NOTES, download_url: `https://${host}/download/2.1.0` },
    },
    equal: { status: 200, body: { version: "2.0.1", notes: "Same as yours" } },
    numeric: { status: 200, body: { version: 3, notes: "a number" } },
    error: { status: 500, body: "internal error" },
    badjson: { status: 200, body: "{ version: 2.1.0" },
    hang: "hang",
    stall: "stall",
  };
}

export async function startUpdateServer() {
  const sockets = new Set();
  const requests = [];
  let entries = {};

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const match = /^\/([^/]+)\/version\.json$/.exec(url.pathname);
    const name = match ? decodeURIComponent(match[1]) : null;
    requests.push({ name, path: req.url, method: req.method });
    const entry = name !== null ? entries[name] : undefined;
    if (req.method !== "GET" || entry === undefined) {
      res.writeHead(404, { "content-type": "text/plain" }).end(`nothing scripted for ${req.method} ${req.url}`);
      return;
    }
    if (entry === "hang") return;
    if (entry === "stall") {
      res.writeHead(200, { "content-type": "application/json" });
      res.write('{"version": "9.');
      return;
    }
    const text = typeof entry.body === "string" ? entry.body : JSON.stringify(entry.body);
    res.writeHead(entry.status ?? 200, { "content-type": "application/json", "cache-control": "no-store" }).end(text);
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  entries = builtIns(origin);

  return {
    origin,
    port: server.address().port,
    requests,
    base: (name) => `${origin}/${encodeURIComponent(name)}`,
    set(name, entry) {
      entries[name] = entry;
    },
    count: (name) => requests.filter((r) => r.name === name).length,
    reset() {
      requests.length = 0;
      entries = builtIns(origin);
    },
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
