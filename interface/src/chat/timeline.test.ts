import { describe, expect, it } from "vitest";
import { STRING_TABLES } from "../i18n";
import type { StepType } from "../execution/types";
import {
  resultSizeBadge,
  stepIconKind,
  timelineLayout,
  timelineSummary,
  toggledMode,
  withoutTrailingEllipsis,
  type TimelineMode,
  type TimelineStatus,
  type TimelineStepData,
} from "./timeline";

const step = (type: StepType, status: TimelineStatus = "completed", label: string = type): TimelineStepData => ({ id: `${type}-${Math.random()}`, type, label, status });
const steps = (n: number, status: TimelineStatus = "completed") => Array.from({ length: n }, () => step("tool", status));
const en = STRING_TABLES["en-US"];
const zh = STRING_TABLES["zh-CN"];

describe("timelineLayout", () => {
  type Row = [string, TimelineStepData[], TimelineMode, boolean, { shown: number; connectors: boolean[]; moreRow: string | null; footer: string[] }];
  const footerOf = (f: { done: boolean; error: boolean; running: boolean }) => Object.entries(f).filter(([, on]) => on).map(([k]) => k);

  it.each<Row>([
    ["collapsed shows nothing", steps(5), "collapsed", false, { shown: 0, connectors: [], moreRow: null, footer: [] }],
    ["a finished list of 5, expanded", steps(5), "expanded", false, { shown: 5, connectors: [true, true, true, true, true], moreRow: "collapse", footer: ["done"] }],
    ["a live list of 5 in preview", steps(5, "running"), "preview", true, { shown: 3, connectors: [true, true, false], moreRow: "showMore", footer: ["running"] }],
    ["a live list of 2 in preview", [step("tool"), step("command", "running")], "preview", true, { shown: 2, connectors: [true, true], moreRow: null, footer: ["running"] }],
    ["a finished list with an error", [step("tool"), step("command", "error")], "preview", false, { shown: 2, connectors: [true, true], moreRow: null, footer: ["error"] }],
    ["an error while still active", [step("tool", "error"), step("command", "running")], "preview", true, { shown: 2, connectors: [true, true], moreRow: null, footer: ["running"] }],
    ["an error in a cut preview", [...steps(4), step("tool", "error")], "preview", false, { shown: 3, connectors: [true, true, false], moreRow: "showMore", footer: [] }],
    ["pending steps of an ended run", [step("tool"), step("tool", "pending")], "preview", false, { shown: 2, connectors: [true, false], moreRow: null, footer: [] }],
    ["exactly 3 steps", steps(3), "expanded", false, { shown: 3, connectors: [true, true, true], moreRow: null, footer: ["done"] }],
  ])("%s", (_, list, mode, isActive, expected) => {
    const layout = timelineLayout(list, mode, isActive);
    expect({ shown: layout.shown.length, connectors: layout.connectors, moreRow: layout.moreRow, footer: footerOf(layout.footer) }).toEqual(expected);
  });
});

describe("toggledMode", () => {
  const flags = (allDone: boolean, hasError: boolean) => ({ allDone, hasError });
  it.each([
    ["collapsed", flags(true, false), "expanded"],
    ["expanded", flags(true, false), "collapsed"],
    ["collapsed", flags(false, false), "preview"],
    ["collapsed", flags(false, true), "preview"],
    ["preview", flags(false, false), "collapsed"],
    ["expanded", flags(false, true), "collapsed"],
  ] as const)("from %s with %j goes to %s", (mode, f, next) => {
    expect(toggledMode(mode, f)).toBe(next);
  });
});

describe("timelineSummary", () => {
  it.each([
    ["only thinking", [step("thinking")], false, "en-US", "Thinking Process"],
    ["two created files and a command", [step("file-create"), step("file-create"), step("command")], false, "en-US", "Created 2 files, Executed command"],
    [
      "every kind, in its order",
      [step("command"), step("tool"), step("file-read"), step("file-write"), step("file-create"), step("search"), step("mcp"), step("file-read")],
      false,
      "en-US",
      "Created file, Modified file, Read 2 files, Executed command, Called 3 tools",
    ],
    ["thinking beside other steps", [step("thinking"), step("file-write"), step("file-write")], false, "en-US", "Modified 2 files"],
    ["a skill with operations", [step("skill", "completed", "Use /pdf skill"), step("thinking"), step("command"), step("file-read")], false, "en-US", "Use /pdf skill, Executed 2 operations"],
    ["a skill with one operation", [step("skill", "completed", "Use /pdf skill"), step("command")], false, "en-US", "Use /pdf skill, Executed 1 operation"],
    ["a skill with one operation, in Chinese", [step("skill", "completed", "使用 /pdf 技能"), step("command")], false, "zh-CN", "使用 /pdf 技能，执行了 1 个操作"],
    ["a skill alone", [step("skill", "completed", "Use /pdf skill"), step("thinking")], false, "en-US", "Use /pdf skill"],
    ["two skills: the first names the turn, the second counts as neither", [step("skill", "completed", "Use /pdf skill"), step("command"), step("skill", "completed", "Use /xlsx skill")], false, "en-US", "Use /pdf skill, Executed 1 operation"],
    ["Chinese separator", [step("file-create"), step("command")], false, "zh-CN", `${zh.task.createdFile}，${zh.task.executedCommand}`],
    ["nothing while active", [], true, "en-US", "Processing..."],
    ["nothing when done", [], false, "en-US", "Completed"],
  ])("%s", (_, list, isActive, locale, expected) => {
    expect(timelineSummary(list, isActive, locale === "zh-CN" ? zh : en, locale)).toBe(expected);
  });

  it.each([
    ["Processing...", "Processing"],
    ["处理中…", "处理中"],
    ["Read file", "Read file"],
  ])("drops the trailing ellipsis of %j while active", (text, expected) => {
    expect(withoutTrailingEllipsis(text)).toBe(expected);
  });
});

describe("resultSizeBadge", () => {
  it.each([
    ["completed", 25_000, "25K"],
    ["completed", 10_001, "10K"],
    ["completed", 12_600, "13K"],
    ["completed", 10_000, null],
    ["running", 25_000, null],
    ["error", 25_000, null],
  ] as const)("a %s step with %d characters shows %j", (status, length, badge) => {
    expect(resultSizeBadge({ status, toolResult: "x".repeat(length) })).toBe(badge);
  });
});

describe("stepIconKind", () => {
  it.each([
    [{ status: "running", type: "file-read", label: "读取 a" }, "spinner"],
    [{ status: "error", type: "file-read", label: "读取 a" }, "alert"],
    [{ status: "completed", type: "tool", label: "调用 list_directory", detail: "list_directory" }, "folder"],
    [{ status: "completed", type: "tool", label: "列出目录" }, "folder"],
    [{ status: "completed", type: "tool", label: "搜索 x" }, "search"],
    [{ status: "completed", type: "search", label: "Web" }, "search"],
    [{ status: "completed", type: "tool", label: "获取系统信息" }, "system"],
    [{ status: "completed", type: "delegate", label: "委派" }, "delegate"],
  ] as const)("%j shows %s", (s, kind) => {
    expect(stepIconKind(s)).toBe(kind);
  });
});
