import { describe, expect, it } from "vitest";
import { STRING_TABLES } from ".";

type Value = string | readonly string[] | { readonly [key: string]: Value };

/** Every leaf of a table as [dotted path, value]. */
function leaves(node: Value, prefix = ""): Array<[string, string | readonly string[]]> {
  if (typeof node === "string" || Array.isArray(node)) return [[prefix, node as string | readonly string[]]];
  return Object.entries(node as { [key: string]: Value }).flatMap(([key, child]) =>
    leaves(child, prefix ? `${prefix}.${key}` : key),
  );
}

function placeholders(value: string | readonly string[]): string[] {
  const texts = typeof value === "string" ? [value] : value;
  const names = texts.flatMap((text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1] ?? ""));
  return [...new Set(names)].sort();
}

const zh = new Map(leaves(STRING_TABLES["zh-CN"] as unknown as Value));
const en = new Map(leaves(STRING_TABLES["en-US"] as unknown as Value));

// The placeholder names the interface fills; anything else is a typo in a table.
const KNOWN_PLACEHOLDERS = new Set([
  "count", "name", "n", "error", "date", "when", "total", "size", "version", "age", "lines",
  "seconds", "latency", "pass", "fail", "warn", "builtin", "user", "scrubbed", "minutes",
  "current", "shown", "time", "context", "tokens", "status", "address", "retry", "model", "path",
]);

describe("string tables", () => {
  it("hold exactly the same key paths in both languages", () => {
    expect([...en.keys()].sort()).toEqual([...zh.keys()].sort());
  });

  it("have no empty text", () => {
    for (const [table, entries] of [["zh-CN", zh], ["en-US", en]] as const) {
      const empty = [...entries].filter(([, v]) =>
        typeof v === "string" ? v.trim() === "" : v.length === 0 || v.some((s) => s.trim() === ""),
      );
      expect(empty.map(([path]) => `${table}:${path}`)).toEqual([]);
    }
  });

  it("carry the same placeholders in both languages, key by key", () => {
    const mismatched: string[] = [];
    for (const [path, zhValue] of zh) {
      const enValue = en.get(path);
      if (enValue === undefined) continue;
      const a = placeholders(zhValue).join(",");
      const b = placeholders(enValue).join(",");
      if (a !== b) mismatched.push(`${path}: zh {${a}} en {${b}}`);
    }
    expect(mismatched).toEqual([]);
  });

  it("use only placeholder names that the interface fills", () => {
    const unknown = [...zh, ...en].flatMap(([path, v]) =>
      placeholders(v).filter((p) => !KNOWN_PLACEHOLDERS.has(p)).map((p) => `${path}: {${p}}`),
    );
    expect(unknown).toEqual([]);
  });

  it("keep lists of texts the same length in both languages", () => {
    const lists = [...zh].filter(([, v]) => Array.isArray(v));
    expect(lists.length).toBeGreaterThan(0);
    for (const [path, zhList] of lists) {
      const enList = en.get(path);
      expect(Array.isArray(enList), path).toBe(true);
      expect((enList as readonly string[]).length, path).toBe((zhList as readonly string[]).length);
    }
  });

  it("give the heat-map weekdays as seven labels, Monday first", () => {
    expect(STRING_TABLES["zh-CN"].usage.heatmapWeekdays).toEqual(["一", "二", "三", "四", "五", "六", "日"]);
    expect(STRING_TABLES["en-US"].usage.heatmapWeekdays).toEqual(["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]);
  });

  it("keep the event-data marker of the trigger templates in both languages", () => {
    for (const locale of ["zh-CN", "en-US"] as const) {
      const t = STRING_TABLES[locale].trigger;
      for (const prompt of [t.templateAlertSOPPrompt, t.templateLogWatchPrompt]) {
        expect(prompt).toContain("$EVENT_DATA");
      }
      expect(t.templatePeriodicCheckPrompt).toContain("\n\n1. ");
    }
  });
});
