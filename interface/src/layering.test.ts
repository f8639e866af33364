// The interface is cut into layers, bottom up; a module imports only from its
// own layer or below, and two folders of one layer never import each other.
// This test reads every source file, finds its imports and holds each one
// against the table below.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const LAYER_NAMES = ["", "platform", "stores", "adapters and tools", "agent", "screens"] as const;

/**
 * Every folder (or top-level file) and its layer. The longest matching entry
 * decides, so a sub-folder can sit in another layer than its parent: the
 * conversation store lives in the chat feature but below the tools.
 */
export const LAYERS: Record<string, number> = {
  // The host door (bridge, command client, fetch, files, paths, dialogs, logger), the texts, small helpers.
  "platform/": 1,
  "i18n/": 1,
  "base/": 1,

  // Stores and storage; `services/` holds the slots the agent and tools ask through, filled from above.
  "storage/": 2,
  "services/": 2,
  "settings/": 2,
  "chat/store/": 2,
  "permissions/": 2,
  "workspace/": 2,
  "usage/": 2,
  "toasts/": 2,
  "commandRisk/": 2,
  "projects/": 2,
  "contentGuard/": 2,
  "todos/": 2,

  // Model adapters, the tool pipeline and its families, the execution trace.
  "llm/": 3,
  "tools/": 3,
  "tools/common/": 3,
  "execution/": 3,
  "skills/": 3,
  "updates/": 3,
  "sharing/": 3,
  "behaviour/": 3,
  "memory/": 3,
  "mcp/": 3,

  // The agent loop and prompt assembly.
  "agent/": 4,
  "prompt/": 4,
  "diagnostics/": 4,

  // The frame, the chat view logic and screens (chat/, chat/screens/), dialogs and the UI kit.
  "app/": 5,
  "window/": 5,
  "chat/": 5,
  "components/": 5,
  "settingsPages/": 5,
  "projects/screens/": 5,
  "sharing/screens/": 5,
  "sidebar/": 5,
  "rightPanel/": 5,
  "toolbox/": 5,
  "App.tsx": 5,
  "App.test.tsx": 5,
  "main.tsx": 5,
  "testRender.tsx": 5,
  "styles.css": 5,
  "layering.test.ts": 5,
};

export interface Import {
  specifier: string;
  line: number;
}

/** The relative imports of a source text: static imports, re-exports and dynamic import(). */
export function importsOf(source: string): Import[] {
  const text = source.replace(/\/\*[\s\S]*?\*\//g, (comment) => comment.replace(/[^\n]/g, " ")).replace(/\/\/[^\n]*/g, "");
  const found: Import[] = [];
  const patterns = [
    /\b(?:import|export)\s+(?:type\s+)?[\w$*{}\s,]*?\bfrom\s*["']([^"']+)["']/g,
    /\bimport\s*["']([^"']+)["']/g,
    /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g,
  ];
  for (const pattern of patterns) {
    for (const match of text.matchAll(pattern)) {
      const specifier = match[1]!;
      if (!specifier.startsWith(".")) continue;
      found.push({ specifier, line: text.slice(0, match.index).split("\n").length });
    }
  }
  return found;
}

/** The table entry of a path relative to src (posix separators), or undefined. */
export function entryOf(path: string, layers: Record<string, number> = LAYERS): string | undefined {
  let best: string | undefined;
  for (const entry of Object.keys(layers)) {
    const matches = entry.endsWith("/") ? path.startsWith(entry) : path === entry;
    if (matches && (best === undefined || entry.length > best.length)) best = entry;
  }
  return best;
}

export interface SourceFile {
  path: string;
  text: string;
}

/** Every import against the order, every file outside the table, every pair of folders of one layer importing each other. */
export function layeringFaults(files: SourceFile[], layers: Record<string, number> = LAYERS): string[] {
  const faults: string[] = [];
  const folderEdges = new Map<string, string>();
  const known = new Set(files.map((file) => file.path));
  const resolve = (from: string, specifier: string): string => {
    const joined = posix.normalize(posix.join(posix.dirname(from), specifier));
    for (const candidate of [joined, `${joined}.ts`, `${joined}.tsx`, `${joined}/index.ts`, `${joined}/index.tsx`]) {
      if (known.has(candidate)) return candidate;
    }
    return joined;
  };
  const describeLayer = (layer: number) => `layer ${layer} (${LAYER_NAMES[layer] ?? "?"})`;

  for (const file of files) {
    const fromEntry = entryOf(file.path, layers);
    if (fromEntry === undefined) {
      faults.push(`${file.path}: not in the layer table`);
      continue;
    }
    const fromLayer = layers[fromEntry]!;
    for (const { specifier, line } of importsOf(file.text)) {
      const target = resolve(file.path, specifier);
      if (target.startsWith("../")) continue; // outside src: the locale tables
      const toEntry = entryOf(target, layers);
      if (toEntry === undefined) {
        faults.push(`${file.path}:${line}: imports "${specifier}", which is not in the layer table`);
        continue;
      }
      const toLayer = layers[toEntry]!;
      if (toLayer > fromLayer) {
        faults.push(
          `${file.path}:${line}: imports "${specifier}" (${toEntry}, ${describeLayer(toLayer)}) from ${fromEntry}, ${describeLayer(fromLayer)}`,
        );
      } else if (toLayer === fromLayer && toEntry !== fromEntry && !folderEdges.has(`${fromEntry} ${toEntry}`)) {
        folderEdges.set(`${fromEntry} ${toEntry}`, `${file.path}:${line} imports "${specifier}"`);
      }
    }
  }

  for (const [edge, where] of folderEdges) {
    const [from, to] = edge.split(" ") as [string, string];
    const back = folderEdges.get(`${to} ${from}`);
    if (back !== undefined && from < to) {
      faults.push(`${from} and ${to} (${describeLayer(layers[from]!)}) import each other: ${where}; ${back}`);
    }
  }
  return faults;
}

function sourceFiles(root: string): SourceFile[] {
  const files: SourceFile[] = [];
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(entry.name)) {
        files.push({ path: relative(root, path).split(sep).join("/"), text: readFileSync(path, "utf8") });
      }
    }
  };
  walk(root);
  return files;
}

describe("import order of the interface", () => {
  it("has no import against the layers and no two folders of one layer importing each other", () => {
    const faults = layeringFaults(sourceFiles(dirname(fileURLToPath(import.meta.url))));
    expect(faults, faults.join("\n")).toEqual([]);
  });

  const table = { "low/": 1, "high/": 3, "high/store/": 1, "side/": 3, "top.ts": 3 };
  it.each([
    { name: "an upward static import", files: [["low/a.ts", 'import { b } from "../high/b";'], ["high/b.ts", ""]], faults: 1 },
    { name: "an upward re-export", files: [["low/a.ts", 'export { b } from "../high/b";'], ["high/b.ts", ""]], faults: 1 },
    { name: "an upward type import", files: [["low/a.ts", 'import type { B } from "../high/b";'], ["high/b.ts", ""]], faults: 1 },
    { name: "an upward dynamic import", files: [["low/a.ts", 'const b = await import("../high/b");'], ["high/b.ts", ""]], faults: 1 },
    { name: "an upward side-effect import", files: [["low/a.ts", 'import "../high/b";'], ["high/b.ts", ""]], faults: 1 },
    { name: "an import of a folder index", files: [["low/a.ts", 'import { b } from "../high";'], ["high/index.ts", ""]], faults: 1 },
    { name: "a downward import", files: [["high/b.ts", 'import { a } from "../low/a";'], ["low/a.ts", ""]], faults: 0 },
    { name: "a sub-folder in a lower layer", files: [["low/a.ts", 'import { s } from "../high/store/s";'], ["high/store/s.ts", ""]], faults: 0 },
    { name: "an import in a comment", files: [["low/a.ts", '// import { b } from "../high/b";'], ["high/b.ts", ""]], faults: 0 },
    {
      name: "two folders of one layer importing each other",
      files: [["high/b.ts", 'import { c } from "../side/c";'], ["side/c.ts", 'import { b } from "../high/b";']],
      faults: 1,
    },
    { name: "a file outside the table", files: [["loose.ts", ""]], faults: 1 },
  ])("finds $faults fault(s) in $name", ({ files, faults }) => {
    const found = layeringFaults(files.map(([path, text]) => ({ path: path!, text: text! })), table);
    expect(found, found.join("\n")).toHaveLength(faults);
  });
});
