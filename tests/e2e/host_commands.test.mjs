// The interface's command client against the running host: every command of
// the generated table is known to the host (whatever it says about empty
// arguments, it never answers "Command … not found"), and every command the
// interface owes to a part not built yet is still unknown to it.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { REPO_ROOT, startServe } from "./host.mjs";

const PLATFORM = path.join(REPO_ROOT, "interface", "src", "platform");

/** The quoted keys of one `export const NAME … = { … };` table in a source file. */
async function tableKeys(file, table, entryPattern) {
  const text = await readFile(path.join(PLATFORM, file), "utf8");
  const start = text.indexOf(`export const ${table}`);
  assert.ok(start >= 0, `${file} declares no ${table}`);
  const body = text.slice(start, text.indexOf("\n};", start));
  const keys = [...body.matchAll(new RegExp(`^\\s*"([^"]+)": \\{ ${entryPattern}`, "gm"))].map((m) => m[1]);
  assert.ok(keys.length > 0, `${table} in ${file} has no entries`);
  return keys;
}

const hostCommands = await tableKeys(path.join("generated", "hostCommands.ts"), "HOST_COMMANDS", "windows:");
const owedCommands = await tableKeys("owedCommands.ts", "OWED_COMMANDS", "owner:");

// They end the host (or start it again on another port): each is sent last, to a host of its own.
const LAST = "app_exit";
const ENDING = [LAST, "plugin:process|exit", "plugin:process|restart"];

let host;
before(async () => {
  host = await startServe();
});
after(async () => {
  await host?.stop();
});

/** POST /ipc/{command} with `{}`; the status and text of the answer. */
async function send(command, to = host) {
  const host = to;
  const res = await fetch(`${host.origin}/ipc/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${host.token}`, "Content-Type": "application/json" },
    body: "{}",
    signal: AbortSignal.timeout(10000),
  });
  return { status: res.status, text: await res.text() };
}

/** Whether the host printed a second TARNIX_SERVE line (bounded). */
async function secondStart(served, withinMs = 10000) {
  const end = Date.now() + withinMs;
  while (Date.now() < end) {
    if (served.proc.lines.filter((l) => l.startsWith("TARNIX_SERVE ")).length >= 2) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

const notFound = (command) => `Command ${command} not found`;

describe("the generated command table against the host", () => {
  test("lists the commands the interface relies on", () => {
    for (const name of ["secret_get", "plugin:fs|read_text_file", "plugin:event|listen", LAST]) {
      assert.ok(hostCommands.includes(name), name);
    }
  });

  test("the host knows a misspelt name as unknown", async () => {
    assert.deepEqual(await send("secret_gett"), { status: 400, text: notFound("secret_gett") });
  });

  test("every owed command is still unknown to the host", async () => {
    for (const name of owedCommands) {
      assert.deepEqual(await send(name), { status: 400, text: notFound(name) }, name);
    }
  });

  test("every command of the table is known to the host", async () => {
    const unknown = [];
    for (const name of hostCommands.filter((n) => !ENDING.includes(n))) {
      const answer = await send(name);
      if (answer.text === notFound(name)) unknown.push(name);
    }
    assert.deepEqual(unknown, []);
  });

  for (const name of ENDING) {
    test(`${name} is known to the host and ends it, or starts it again`, async (t) => {
      assert.ok(hostCommands.includes(name), name);
      const own = await startServe();
      t.after(() => own.stop());
      // The host may end before its answer is out; either way it knew the command.
      let answer = null;
      try {
        answer = await send(name, own);
      } catch {
        answer = null;
      }
      if (answer !== null) assert.notEqual(answer.text, notFound(name));
      const over = name.endsWith("restart")
        ? secondStart(own)
        : Promise.race([own.proc.exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 10000))]);
      assert.ok(await over, `${name} did not end the host or start it again`);
    });
  }
});
