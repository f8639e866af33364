// The platform is the interface's only door to the host: outside
// interface/src/platform/ (tests included) no module takes the bridge's raw
// calls (`invoke`, `listen`, `emit`, `emitTo`) and none hands the platform an
// event name of its own spelling; events go through the generated `events`
// client. Stand-in transports of tests, which play the host themselves and
// never reach the platform, may spell names.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const RAW_CALLS = new Set(["invoke", "listen", "emit", "emitTo"]);

interface Stripped {
  /** The source with comments blanked and every string literal replaced by its number: "0", '1', `2`. */
  code: string;
  /** The literals' contents, by number. */
  strings: string[];
}

// What a "/" follows when it starts a regular expression rather than a
// division (not "<": in a .tsx file that is a closing tag).
const BEFORE_REGEX = /(?:[(,=:[!&|?{};+\-*%~^]|\b(?:return|typeof|case|do|else|in|of|void|yield|await))$/;
const startsRegex = (code: string) => {
  const tail = code.slice(-16).trimEnd();
  return tail === "" || BEFORE_REGEX.test(tail);
};

/**
 * Blanks comments and takes string contents out, keeping every line break so
 * that line numbers stay. Template literals lose their `${}` parts too.
 */
export function strip(source: string): Stripped {
  const strings: string[] = [];
  let code = "";
  let i = 0;
  const lineBreaksOf = (text: string) => text.replace(/[^\n]/g, "");
  const readTemplate = (): string => {
    // at the opening backtick; returns the raw text up to the closing one
    let depth = 0;
    let text = "";
    i++;
    while (i < source.length) {
      const c = source[i]!;
      if (depth === 0 && c === "`") break;
      if (c === "\\") {
        text += source.slice(i, i + 2);
        i += 2;
        continue;
      }
      if (depth === 0 && c === "$" && source[i + 1] === "{") depth++, (text += "${"), (i += 2);
      else if (depth > 0 && c === "{") depth++, (text += c), i++;
      else if (depth > 0 && c === "}") depth--, (text += c), i++;
      else if (depth > 0 && c === "`") {
        const inner = readTemplate();
        text += "`" + inner + "`";
        i++;
      } else (text += c), i++;
    }
    return text;
  };
  while (i < source.length) {
    const c = source[i]!;
    const next = source[i + 1];
    if (c === "/" && next === "/") {
      while (i < source.length && source[i] !== "\n") i++;
    } else if (c === "/" && next === "*") {
      const end = source.indexOf("*/", i + 2);
      const stop = end === -1 ? source.length : end + 2;
      code += lineBreaksOf(source.slice(i, stop));
      i = stop;
    } else if (c === '"' || c === "'") {
      let text = "";
      i++;
      while (i < source.length && source[i] !== c && source[i] !== "\n") {
        if (source[i] === "\\") text += source[i++];
        text += source[i++];
      }
      i++;
      code += `${c}${strings.push(text) - 1}${c}`;
    } else if (c === "`") {
      const text = readTemplate();
      i++;
      code += `\`${strings.push(text) - 1}\`` + lineBreaksOf(text);
    } else if (c === "/" && next !== ">" && startsRegex(code)) {
      // a regular expression literal (its text may hold quotes), which ends
      // on its own line; without an end there it was no regular expression
      let inClass = false;
      let j = i + 1;
      for (; j < source.length && source[j] !== "\n"; j++) {
        const r = source[j]!;
        if (r === "\\") j++;
        else if (r === "[") inClass = true;
        else if (r === "]") inClass = false;
        else if (r === "/" && !inClass) break;
      }
      if (source[j] === "/") {
        code += "/re/";
        i = j + 1;
      } else {
        code += c;
        i++;
      }
    } else {
      code += c;
      i++;
    }
  }
  return { code, strings };
}

function lineAt(code: string, index: number): number {
  return code.slice(0, index).split("\n").length;
}

/** Whether a specifier written in `file` (relative to src, posix) leads into the platform folder. */
function intoPlatform(file: string, specifier: string): boolean {
  if (!specifier.startsWith(".")) return false;
  const target = posix.normalize(posix.join(posix.dirname(file), specifier));
  return target === "platform" || target.startsWith("platform/");
}

/** Whether it leads to the bridge or to the door (the platform's index), whose members are the raw calls. */
function intoBridge(file: string, specifier: string): boolean {
  if (!intoPlatform(file, specifier)) return false;
  const target = posix.normalize(posix.join(posix.dirname(file), specifier)).replace(/\.tsx?$/, "");
  return ["platform", "platform/index", "platform/bridge"].includes(target);
}

/** A test's stand-in for a transport: it types a value as `Transport` and takes nothing from the platform at run time. */
function isStandInTransport(code: string, platformValueImports: number): boolean {
  return platformValueImports === 0 && /(?::|\bimplements|\bsatisfies)\s*Transport\b/.test(code);
}

/** Every way `text` (the module at `file`, relative to src) goes round the platform's typed clients. */
export function doorFaults(file: string, text: string): string[] {
  const { code, strings } = strip(text);
  const faults: string[] = [];
  const at = (index: number) => `${file}:${lineAt(code, index)}`;
  const specifierOf = (quoted: string) => strings[Number(quoted.slice(1, -1))] ?? "";

  let platformValueImports = 0;
  const namespaces: string[] = [];
  const clause = /\b(import|export)\s+(type\s+)?([\w$*{}\s,]*?)\s*\bfrom\s*(["'`]\d+["'`])/g;
  for (const m of code.matchAll(clause)) {
    const specifier = specifierOf(m[4]!);
    if (!intoPlatform(file, specifier) || m[2] !== undefined) continue;
    const names = m[3]!;
    const ns = /\*\s*as\s+([\w$]+)/.exec(names);
    if (ns && intoBridge(file, specifier)) namespaces.push(ns[1]!);
    const braced = /\{([^}]*)\}/.exec(names)?.[1] ?? "";
    const values = braced
      .split(",")
      .map((part) => part.trim())
      .filter((part) => part !== "" && !part.startsWith("type "));
    if (values.length > 0 || ns || !names.includes("{")) platformValueImports++;
    for (const part of values) {
      const name = part.split(/\s+as\s+/)[0]!.trim();
      if (RAW_CALLS.has(name)) faults.push(`${at(m.index)}: takes the raw \`${name}\` from "${specifier}"`);
    }
  }
  for (const m of code.matchAll(/\bimport\s*\(\s*(["'`]\d+["'`])\s*\)/g)) {
    if (!intoPlatform(file, specifierOf(m[1]!))) continue;
    platformValueImports++;
    // what the loaded module is bound to: a name, or names taken out of it
    const before = code.slice(Math.max(0, m.index - 200), m.index);
    const bound = /(?:const|let|var)\s+(?:([\w$]+)|\{([^}]*)\})\s*=\s*\(?\s*await\s*$/.exec(before);
    if (bound?.[1] !== undefined && intoBridge(file, specifierOf(m[1]!))) namespaces.push(bound[1]);
    for (const part of (bound?.[2] ?? "").split(",")) {
      const name = part.split(":")[0]!.trim();
      if (RAW_CALLS.has(name)) faults.push(`${at(m.index)}: takes the raw \`${name}\` from "${specifierOf(m[1]!)}"`);
    }
  }
  for (const ns of namespaces) {
    const use = new RegExp(`\\b${ns.replace(/\$/g, "\\$")}\\s*\\.\\s*(invoke|listen|emit|emitTo)\\b`, "g");
    for (const m of code.matchAll(use)) faults.push(`${at(m.index)}: calls the raw \`${m[1]}\` through ${ns}`);
  }
  for (const m of code.matchAll(/\bplugins\s*\.\s*event\s*\.\s*(\w+)/g))
    faults.push(`${at(m.index)}: calls the event plugin's ${m[1]} itself`);

  if (!isStandInTransport(code, platformValueImports)) {
    const literalName = [
      /(?<![\w$])(listen|once|emit)\s*(?:<[^()]*>)?\s*\(\s*(["'`]\d+["'`])/g,
      /(?<![\w$])(emitTo)\s*(?:<[^()]*>)?\s*\([^,()]*,\s*(["'`]\d+["'`])/g,
    ];
    for (const pattern of literalName) {
      for (const m of code.matchAll(pattern))
        faults.push(`${at(m.index)}: ${m[1]}("${strings[Number(m[2]!.slice(1, -1))]}") spells an event name`);
    }
    for (const m of code.matchAll(/(?<![\w$])invoke\s*(?:<[^()]*>)?\s*\(\s*(["'`]\d+["'`])/g)) {
      const command = strings[Number(m[1]!.slice(1, -1))]!;
      if (command.startsWith("plugin:event|")) faults.push(`${at(m.index)}: invoke("${command}") sends an event by name`);
    }
  }
  return faults;
}

const SRC = dirname(dirname(fileURLToPath(import.meta.url)));

/** Every module outside the platform, tests included. */
function modulesOutsidePlatform(): Array<{ path: string; text: string }> {
  const files: Array<{ path: string; text: string }> = [];
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      const rel = relative(SRC, path).split(sep).join("/");
      if (rel === "platform") continue;
      if (entry.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(entry.name)) files.push({ path: rel, text: readFileSync(path, "utf8") });
    }
  };
  walk(SRC);
  return files;
}

describe("the host door", () => {
  it("is the only way to the host outside the platform", () => {
    const modules = modulesOutsidePlatform();
    expect(modules.map((m) => m.path)).toContain("App.tsx");
    const faults = modules.flatMap((m) => doorFaults(m.path, m.text));
    expect(faults, faults.join("\n")).toEqual([]);
  });

  const SCREEN = "chat/screens/Screen.tsx";
  const cases: Array<{ what: string; text: string; faults: number }> = [
    { what: "a raw listen from the bridge", text: 'import { listen } from "../../platform/bridge";\nlisten(events, cb);', faults: 1 },
    { what: "a raw invoke from the door, renamed", text: 'import { invoke as call } from "../../platform";', faults: 1 },
    { what: "emit and emitTo over a re-export", text: 'export { emit, emitTo } from "../../platform/bridge";', faults: 2 },
    { what: "the bridge through a namespace", text: 'import * as bridge from "../../platform/bridge";\nbridge.emit(name, 1);', faults: 1 },
    { what: "the bridge loaded later", text: 'const b = await import("../../platform/bridge");\nb.listen(name, cb);', faults: 1 },
    { what: "a stand-in host loaded later", text: 'const h = (await import("../../platform/memoryHost")).createMemoryHost();\nh.invoke(cmd);', faults: 0 },
    { what: "a raw call taken out of a loaded bridge", text: 'const { emit } = await import("../../platform/bridge");', faults: 1 },
    { what: "a literal name to a listen", text: 'listen("x", () => {});', faults: 1 },
    { what: "a literal name to a typed once", text: "once<string>(`mcp-msg-${id}`, cb);", faults: 1 },
    { what: "a literal name to emitTo", text: 'emitTo("pet", "pet:mood", "happy");', faults: 1 },
    { what: "the event plugin called by hand", text: 'plugins.event.emit({ event: "x", payload: null });', faults: 1 },
    { what: "an event command to invoke", text: 'invoke("plugin:event|listen", { event: "x" });', faults: 1 },
    { what: "the typed client", text: 'import { events } from "../../platform";\nevents.mcpMsg(id).listen(cb);', faults: 0 },
    { what: "types of the bridge", text: 'import type { UnlistenFn } from "../../platform/bridge";', faults: 0 },
    { what: "a call in a comment", text: '// listen("x", cb)\n/* import { listen } from "../../platform/bridge"; */', faults: 0 },
    { what: "a call in a string", text: 'const s = "listen(\\"x\\", cb)";\nconst t = `emit("y")`;', faults: 0 },
    { what: "quotes in a regular expression", text: "const q = /[\"']/g;\nconst n = 1;", faults: 0 },
    { what: "a closing tag on its own line", text: '<Button\n  onClick={x}\n/>;\nconst q = "it\'s";\nlisten("x", cb);', faults: 1 },
    { what: "a name that only ends in listen", text: 'el.addEventListener("click", cb);', faults: 0 },
    {
      what: "a stand-in transport of a test",
      text: 'import type { Transport } from "x";\nconst t: Transport = { start };\nemit(`mcp-msg-${id}`, line);',
      faults: 0,
    },
    {
      what: "a transport that also reaches the platform",
      text: 'import type { Transport } from "x";\nimport { commands } from "../../platform";\nclass T implements Transport {}\nlisten("x", cb);',
      faults: 1,
    },
  ];
  it.each(cases)("finds $faults fault(s) in $what", ({ text, faults }) => {
    expect(doorFaults(SCREEN, text)).toHaveLength(faults);
  });

  it("names the file and line", () => {
    expect(doorFaults(SCREEN, '/* a\nb */\nconst a = `x\ny`;\nlisten("x", cb);')).toEqual([
      `${SCREEN}:5: listen("x") spells an event name`,
    ]);
  });
});
