// A loopback npm registry for tests: HTTP on 127.0.0.1 that answers a
// package's metadata (GET /NAME, a scoped name with its slash encoded as
// "@scope%2Fname") and its gzipped tarball, built in memory with every file
// under "package/" as npm packs it. Node's standard library only.
//
//   import { startNpmRegistry } from "../support/npm_registry.mjs";
//   const registry = await startNpmRegistry({
//     packages: { "test-skill": { version: "1.0.0", files: { "SKILL.md": "---\nname: t\n---\n\nBody\n" } } },
//   });
//   registry.url          // "http://127.0.0.1:PORT", to type into the registry field
//   registry.requests     // paths asked, in order
//   await registry.close();

import http from "node:http";
import { gzipSync } from "node:zlib";

/** One 512-byte ustar header; a path over 100 bytes is split into prefix and name at a slash. */
function tarHeader(path, size) {
  const header = Buffer.alloc(512);
  let name = path;
  let prefix = "";
  if (Buffer.byteLength(path) > 100) {
    const cut = path.lastIndexOf("/", 155);
    prefix = path.slice(0, cut);
    name = path.slice(cut + 1);
    if (cut <= 0 || Buffer.byteLength(name) > 100 || Buffer.byteLength(prefix) > 155) throw new Error(`path too long for ustar: ${path}`);
  }
  header.write(name, 0);
  header.write("0000644\0", 100);
  header.write("0000000\0", 108);
  header.write("0000000\0", 116);
  header.write(`${size.toString(8).padStart(11, "0")}\0`, 124);
  header.write(`${Math.floor(Date.now() / 1000).toString(8).padStart(11, "0")}\0`, 136);
  header.write("0", 156);
  header.write("ustar\0", 257);
  header.write("00", 263);
  header.write(prefix, 345);
  header.write("        ", 148);
  let sum = 0;
  for (const byte of header) sum += byte;
  header.write(`${sum.toString(8).padStart(6, "0")}\0 `, 148);
  return header;
}

/** The .tgz of the files ({path: text}), each under "package/", with a package.json unless one is given. */
export function packTarball(name, version, files) {
  const all = { "package.json": JSON.stringify({ name, version }, null, 2), ...files };
  const parts = [];
  for (const [path, text] of Object.entries(all)) {
    const data = Buffer.from(text);
    parts.push(tarHeader(`package/${path}`, data.length), data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  parts.push(Buffer.alloc(1024));
  return gzipSync(Buffer.concat(parts));
}

export async function startNpmRegistry({ packages = {} } = {}) {
  const sockets = new Set();
  const requests = [];
  let url = "";
  const tarballs = new Map(Object.entries(packages).map(([name, pkg]) => [name, packTarball(name, pkg.version, pkg.files)]));

  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const tarball = /^\/(.+)\/-\/[^/]+\.tgz$/.exec(path);
    if (tarball) {
      const bytes = tarballs.get(decodeURIComponent(tarball[1]));
      if (!bytes) return res.writeHead(404).end("not found");
      return res.writeHead(200, { "content-type": "application/octet-stream", "content-length": bytes.length }).end(bytes);
    }
    const name = decodeURIComponent(path.slice(1));
    const pkg = packages[name];
    if (req.method !== "GET" || !pkg) {
      return res.writeHead(404, { "content-type": "application/json" }).end(JSON.stringify({ error: "Not found" }));
    }
    const file = `${name.split("/").pop()}-${pkg.version}.tgz`;
    const body = {
      name,
      description: pkg.description ?? "",
      "dist-tags": { latest: pkg.version },
      versions: { [pkg.version]: { name, version: pkg.version, dist: { tarball: `${url}/${encodeURIComponent(name)}/-/${file}` } } },
    };
    res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(body));
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  url = `http://127.0.0.1:${server.address().port}`;

  return {
    url,
    requests,
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
