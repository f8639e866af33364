// Texts that carry a count read right in English for one and for many, and
// the Chinese texts read as before for any count.
import { describe, expect, it } from "vitest";
import { STRING_TABLES, formatPlural, type PluralForms } from ".";

type Node = string | readonly string[] | { readonly [key: string]: Node };

const en = STRING_TABLES["en-US"] as unknown as { [ns: string]: { [key: string]: Node } };
const zh = STRING_TABLES["zh-CN"] as unknown as { [ns: string]: { [key: string]: Node } };

function forms(table: typeof en, path: string): PluralForms {
  const [ns, key] = path.split(".") as [string, string];
  const value = table[ns]?.[key];
  expect(typeof value === "object" && value !== null && "other" in value, `${path} has plural forms`).toBe(true);
  return value as unknown as PluralForms;
}

/** The placeholders that stand for a number of things. */
const COUNT_PLACEHOLDERS = ["count", "n", "total", "lines", "seconds", "minutes", "tokens"];

/**
 * English texts with a count that read the same for one and for many (a
 * count without a noun, an abbreviation, a percentage, a page number), and
 * the step summaries whose singular is a key of its own.
 */
const SAME_FOR_ANY_COUNT = new Set([
  // a count without a noun, or with an abbreviated unit
  "chat.timeMinutesAgo", "share.previewMore", "panel.filesCount", "project.archivedCount", "memory.bulkSelected",
  "settings.enabledCount", "settings.showAllModels", "diagnostic.skillsCount", "toolbox.categoryBlocksCount",
  "trigger.timeMinutes", "trigger.timeHours", "trigger.timeDays", "trigger.debounceSeconds", "status.rateLimited",
  // token counts shown as "1.2K", a percentage, a page number
  "usage.cardCache", "usage.cardTotal", "usage.hitRateValue", "panel.pdfPage",
  // shown for two or more only; one step has its own text
  "task.createdFiles", "task.modifiedFiles", "task.readFiles", "task.executedCommands", "task.calledTools",
]);

describe("texts with a count", () => {
  it.each([
    ["settings.fetchModelsSuccess", {}, "Found 1 model", "Found 3 models"],
    ["diagnostic.mcpToolCount", { n: "" }, "1 tool", "3 tools"],
    ["diagnostic.bannerHasWarnings", { n: "" }, "1 warning detected", "3 warnings detected"],
    ["diagnostic.bannerHasFailures", { n: "" }, "1 issue detected", "3 issues detected"],
    ["diagnostic.categorySummaryAllPassed", { n: "" }, "1 passed", "All 3 passed"],
    ["diagnostic.successMeta", { size: "2 KB", scrubbed: 1 }, "2 KB · 1 file · text fields scrubbed: 1", "2 KB · 3 files · text fields scrubbed: 1"],
    ["chat.maxTurnsReached", { n: "" }, "Completed 1 turn. Send a new message to continue if the task is not finished.", "Completed 3 turns. Send a new message to continue if the task is not finished."],
    ["chat.codeBlockExpand", { lines: "" }, "Expand all (1 line)", "Expand all (3 lines)"],
    ["permission.timeoutMessage", { minutes: "" }, "No response within 1 minute. The request was denied.", "No response within 3 minutes. The request was denied."],
    ["task.thoughtFor", { seconds: "" }, "Thought for 1 second", "Thought for 3 seconds"],
    ["share.statsMessages", {}, "1 message", "3 messages"],
    ["share.redactionCount", {}, "1 item", "3 items"],
    ["panel.moreFiles", {}, "1 more file...", "3 more files..."],
    ["memory.entryCount", {}, "1 memory", "3 memories"],
    ["memory.bulkConfirmMessage", {}, "1 memory will be permanently deleted. This cannot be undone.", "3 memories will be permanently deleted. This cannot be undone."],
    ["usage.heatmapTooltipUsed", { date: "Monday", tokens: "" }, "Monday: 1 token used", "Monday: 3 tokens used"],
    ["toolbox.historyRevertRestoredFiles", {}, "Restored 1 file", "Restored 3 files"],
    ["toolbox.draftsConfirmAcceptAll", {}, "Accept 1 draft?", "Accept all 3 drafts?"],
  ] as const)("%s: one and many in English", (path, values, one, many) => {
    // A placeholder named like the count is given the count, as the callers do.
    const filled = (n: number) => Object.fromEntries(Object.entries(values).map(([k, v]) => [k, v === "" ? n : v]));
    expect(formatPlural(forms(en, path), 1, "en-US", filled(1))).toBe(one);
    expect(formatPlural(forms(en, path), 3, "en-US", filled(3))).toBe(many);
    // Chinese has one form: the same text for any count.
    const chinese = forms(zh, path);
    expect(formatPlural(chinese, 1, "zh-CN", filled(1)).replace("1", "#")).toBe(formatPlural(chinese, 3, "zh-CN", filled(3)).replace("3", "#"));
  });

  it("takes each locale's own rules, whatever locale asked before", () => {
    const every: PluralForms = { zero: "zero", one: "one", two: "two", few: "few", many: "many", other: "other" };
    const asked: Array<[string, number, string]> = [
      ["en-US", 1, "one"],
      ["zh-CN", 1, "other"],
      ["pl", 3, "few"],
      ["en-US", 3, "other"],
      ["pl", 5, "many"],
      ["en-US", 1, "one"],
    ];
    expect(asked.map(([locale, count]) => formatPlural(every, count, locale))).toEqual(asked.map(([, , form]) => form));
  });

  it("every English text with a count has plural forms, unless it reads the same for any count", () => {
    const plain: string[] = [];
    for (const [ns, keys] of Object.entries(en)) {
      for (const [key, value] of Object.entries(keys)) {
        if (typeof value !== "string") continue;
        const counted = COUNT_PLACEHOLDERS.some((name) => value.includes(`{${name}}`));
        if (counted && !SAME_FOR_ANY_COUNT.has(`${ns}.${key}`)) plain.push(`${ns}.${key}: ${value}`);
      }
    }
    expect(plain).toEqual([]);
  });

  it("lists as reading the same for any count only English texts with a count", () => {
    const stale = [...SAME_FOR_ANY_COUNT].filter((path) => {
      const [ns, key] = path.split(".") as [string, string];
      const value = en[ns]?.[key];
      return typeof value !== "string" || !COUNT_PLACEHOLDERS.some((name) => value.includes(`{${name}}`));
    });
    expect(stale).toEqual([]);
  });

  it("no English text hedges a count with \"(s)\"", () => {
    const hedged = Object.entries(en).flatMap(([ns, keys]) =>
      Object.entries(keys).flatMap(([key, value]) => (JSON.stringify(value).includes("(s)") ? [`${ns}.${key}`] : [])),
    );
    expect(hedged).toEqual([]);
  });
});
