// Every host command the interface calls exists in the host, or is owed by a
// part this build does not include yet. The sources (tests aside) are read
// for every command they name: a member of the generated client
// (commands.secretGet, plugins.fs.readTextFile), a member of the owed list
// (owed.activateApp), or a text handed to invoke(). Each name must be in the
// host's table or in the owed list; an owed name must not be in the host's
// table (the entry leaves the list when its part lands), and its owner must be
// one of the unbuilt parts.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it, vi } from "vitest";

const sent = vi.hoisted(() => ({ names: [] as string[] }));
vi.mock("../platform/bridge", () => ({
  invoke: (cmd: string) => {
    sent.names.push(cmd);
    return Promise.resolve(null);
  },
}));

const { HOST_COMMANDS, commands, plugins } = await import("../platform/generated/hostCommands");
const { OWED_COMMANDS, owed } = await import("../platform/owedCommands");
const { UNBUILT_SUBSYSTEMS } = await import("./unbuilt");

type Wrapper = (args?: unknown) => Promise<unknown>;

/** The command a wrapper sends, learnt by calling it once over the recording bridge. */
function commandOf(wrapper: Wrapper): string {
  sent.names.length = 0;
  void wrapper({});
  const [name] = sent.names;
  if (sent.names.length !== 1 || name === undefined) throw new Error("a client wrapper sent no single command");
  return name;
}

/** Client member paths ("commands.secretGet", "plugins.fs.readTextFile", "owed.activateApp") → command. */
function clientMembers(): Map<string, string> {
  const members = new Map<string, string>();
  for (const [member, wrapper] of Object.entries(commands)) members.set(`commands.${member}`, commandOf(wrapper as Wrapper));
  for (const [group, wrappers] of Object.entries(plugins)) {
    for (const [member, wrapper] of Object.entries(wrappers)) {
      members.set(`plugins.${group}.${member}`, commandOf(wrapper as Wrapper));
    }
  }
  for (const [member, wrapper] of Object.entries(owed)) members.set(`owed.${member}`, commandOf(wrapper as Wrapper));
  return members;
}

const MEMBERS = clientMembers();

interface Use {
  line: number;
  /** How the source names it: `commands.secretGet` or `invoke("secret_get")`. */
  written: string;
  /** The command's name, or undefined when the member is no command of the client. */
  name: string | undefined;
}

/** Whether the file takes `binding` from the platform's client modules. */
function importsClient(text: string, binding: string): boolean {
  const imports = /import\s*(?:type\s*)?\{([^}]*)\}\s*from\s*["']([^"']+)["']/g;
  for (const m of text.matchAll(imports)) {
    const specifier = m[2] ?? "";
    if (!/(^|\/)platform(\/index|\/generated\/hostCommands|\/owedCommands)?$|^\.\/(generated\/hostCommands|owedCommands|index)$/.test(specifier)) continue;
    const names = (m[1] ?? "").split(",").map((part) => part.trim().split(/\s+as\s+/).at(-1));
    if (names.includes(binding)) return true;
  }
  return false;
}

const lineAt = (text: string, index: number) => text.slice(0, index).split("\n").length;

/** Every command the source text names. */
function commandUses(text: string): Use[] {
  const uses: Use[] = [];
  const clientBindings = ["commands", "plugins", "owed"].filter((b) => importsClient(text, b));
  for (const binding of clientBindings) {
    const member = binding === "plugins" ? /\bplugins\.(\w+)\.(\w+)/g : new RegExp(`\\b${binding}\\.(\\w+)`, "g");
    for (const m of text.matchAll(member)) {
      const written = m[0];
      uses.push({ line: lineAt(text, m.index), written, name: MEMBERS.get(written) });
    }
  }
  for (const m of text.matchAll(/\binvoke\s*(?:<[^>()]*(?:<[^>()]*>[^>()]*)*>)?\s*\(\s*(["'`])([^"'`]*)\1/g)) {
    uses.push({ line: lineAt(text, m.index), written: `invoke(${m[1]}${m[2]}${m[1]})`, name: m[2] });
  }
  return uses;
}

const isHost = (name: string) => Object.prototype.hasOwnProperty.call(HOST_COMMANDS, name);
const isOwed = (name: string) => Object.prototype.hasOwnProperty.call(OWED_COMMANDS, name);

/** "file:line: what is wrong" for every use that names no host command and no owed one. */
function unknownUses(path: string, text: string): string[] {
  return commandUses(text)
    .filter((use) => use.name === undefined || (!isHost(use.name) && !isOwed(use.name)))
    .map((use) =>
      use.name === undefined
        ? `${path}:${use.line}: ${use.written} is no member of the command client`
        : `${path}:${use.line}: ${use.written} calls "${use.name}", which the host does not have and no owed entry declares`,
    );
}

const SRC = dirname(dirname(fileURLToPath(import.meta.url)));

/** The interface's sources without its tests and test helpers. */
function interfaceSources(): Array<{ path: string; text: string }> {
  const files: Array<{ path: string; text: string }> = [];
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) {
        files.push({ path: relative(SRC, path).split(sep).join("/"), text: readFileSync(path, "utf8") });
      }
    }
  };
  walk(SRC);
  return files;
}

describe("reading a source for the commands it names", () => {
  const HEAD = 'import { commands, plugins } from "../platform";\nimport { owed } from "../platform/owedCommands";\n';
  const cases: Array<{ what: string; text: string; names: Array<string | undefined> }> = [
    { what: "a member of the program's commands", text: `${HEAD}await commands.secretGet({ key });`, names: ["secret_get"] },
    { what: "a plugin member", text: `${HEAD}plugins.fs.readTextFile({ path });`, names: ["plugin:fs|read_text_file"] },
    { what: "an owed member", text: `${HEAD}owed.activateApp({ appName });`, names: ["activate_app"] },
    { what: "a misspelt member", text: `${HEAD}commands.secretGett({ key });`, names: [undefined] },
    { what: "a raw invoke", text: 'invoke("hide_screen_border").catch(() => {});', names: ["hide_screen_border"] },
    { what: "a typed raw invoke", text: 'invoke<Map<string, number>>("plugin:dialog|open", { options });', names: ["plugin:dialog|open"] },
    { what: "an invoke of a name held in a variable", text: "invoke<T>(command, args);", names: [] },
    { what: "a `commands` that is not the client", text: "const commands = [];\ncommands.push(x);", names: [] },
    {
      what: "the client under the generated module's own path",
      text: 'import { commands } from "../platform/generated/hostCommands";\ncommands.appExit();',
      names: ["app_exit"],
    },
  ];
  it.each(cases)("finds $what", ({ text, names }) => {
    expect(commandUses(text).map((use) => use.name)).toEqual(names);
  });

  it("reports a name that is neither in the host nor owed, with its file and line", () => {
    const text = 'import { invoke } from "../platform";\n\ninvoke("secret_gett", { key });\n';
    expect(unknownUses("settings/x.ts", text)).toEqual([
      'settings/x.ts:3: invoke("secret_gett") calls "secret_gett", which the host does not have and no owed entry declares',
    ]);
  });
});

describe("the interface's commands against the host's", () => {
  const sources = interfaceSources();

  it("reads the interface's sources", () => {
    const paths = sources.map((s) => s.path);
    expect(paths).toContain("platform/fs.ts");
    expect(paths).toContain("App.tsx");
    expect(paths.some((p) => p.endsWith(".test.ts"))).toBe(false);
  });

  it("calls only commands the host has or that are owed", () => {
    const faults = sources.flatMap(({ path, text }) => unknownUses(path, text));
    expect(faults, faults.join("\n")).toEqual([]);
  });

  it("owes no command the host already has", () => {
    const landed = Object.keys(OWED_COMMANDS).filter(isHost);
    expect(landed, `in the host now, take them off the owed list: ${landed.join(", ")}`).toEqual([]);
  });

  it("owes each command to a part that is not built yet", () => {
    const strays = Object.entries(OWED_COMMANDS)
      .filter(([, entry]) => !Object.prototype.hasOwnProperty.call(UNBUILT_SUBSYSTEMS, entry.owner))
      .map(([name, entry]) => `${name} (owner "${entry.owner}")`);
    expect(strays, `owners missing from UNBUILT_SUBSYSTEMS: ${strays.join(", ")}`).toEqual([]);
  });

  it("owes only commands some source calls", () => {
    const called = new Set(sources.flatMap(({ text }) => commandUses(text).map((use) => use.name)));
    const unused = Object.keys(OWED_COMMANDS).filter((name) => !called.has(name));
    expect(unused, `owed but never called: ${unused.join(", ")}`).toEqual([]);
  });

  afterAll(() => {
    const byOwner = new Map<string, string[]>();
    for (const [name, entry] of Object.entries(OWED_COMMANDS)) {
      byOwner.set(entry.owner, [...(byOwner.get(entry.owner) ?? []), name]);
    }
    const lines = [...byOwner].map(([owner, names]) => `  ${owner}: ${names.join(", ")}`);
    console.log(`Host commands owed by parts not built yet:\n${lines.join("\n")}`);
  });
});
