/**
 * The execution timeline of a turn, without its pixels: the step form the
 * timeline shows (a trace step or a step built from tool calls), its summary
 * line, which steps are shown in each display mode, where connector lines go
 * and which footer line ends it.
 */

import type { StringTable } from "../i18n";
import { formatMessage, formatPlural } from "../i18n";
import type { StepType } from "../execution/types";

export type TimelineStatus = "pending" | "running" | "completed" | "error";

/** A detail block as the timeline shows it; trace blocks fit this form. */
export interface TimelineDetailBlock {
  id: string;
  /** error, script, list, json, image, table; any other kind is shown as text. */
  type: string;
  label: string;
  content: string;
  language?: string;
  isTruncated?: boolean;
  fullContentLength?: number;
  isExpanded?: boolean;
  imageData?: { mediaType: string; base64: string };
  parsedItems?: Array<{ icon?: string; title: string; url?: string; description?: string }>;
  tableData?: { headers: string[]; rows: string[][] };
}

/** One timeline step: a trace step (live or restored) or one built from tool calls. */
export interface TimelineStepData {
  id: string;
  type: StepType;
  label: string;
  detail?: string;
  status: TimelineStatus;
  /** Seconds. */
  duration?: number;
  toolName?: string;
  toolInput?: Record<string, unknown>;
  toolResult?: string;
  completionMessage?: string;
  detailBlocks?: TimelineDetailBlock[];
  /** Set on live steps; their block expansion is kept in the trace store. */
  executionId?: string;
  agentName?: string;
  childSteps?: TimelineStepData[];
}

export type TimelineMode = "collapsed" | "preview" | "expanded";

/** How many steps the preview shows. */
export const PREVIEW_STEP_COUNT = 3;

export interface TimelineFlags {
  allDone: boolean;
  hasError: boolean;
}

export function timelineFlags(steps: readonly TimelineStepData[], isActive: boolean): TimelineFlags {
  return {
    allDone: steps.length > 0 && !isActive && steps.every((s) => s.status === "completed"),
    hasError: steps.some((s) => s.status === "error"),
  };
}

/** The mode a click on the header leads to. */
export function toggledMode(mode: TimelineMode, flags: TimelineFlags): TimelineMode {
  if (mode !== "collapsed") return "collapsed";
  return flags.allDone && !flags.hasError ? "expanded" : "preview";
}

export interface TimelineLayout extends TimelineFlags {
  /** The steps shown; none while collapsed. */
  shown: TimelineStepData[];
  /** For each shown step: whether a line leads down from it. */
  connectors: boolean[];
  /** The row below the steps: "showMore" (to expanded), "collapse" (back to preview) or none. */
  moreRow: "showMore" | "collapse" | null;
  /** Every step is shown. */
  complete: boolean;
  footer: { done: boolean; error: boolean; running: boolean };
}

export function timelineLayout(steps: readonly TimelineStepData[], mode: TimelineMode, isActive: boolean): TimelineLayout {
  const flags = timelineFlags(steps, isActive);
  if (mode === "collapsed") {
    return { ...flags, shown: [], connectors: [], moreRow: null, complete: false, footer: { done: false, error: false, running: false } };
  }
  const long = steps.length > PREVIEW_STEP_COUNT;
  const shown = mode === "preview" && long ? steps.slice(0, PREVIEW_STEP_COUNT) : [...steps];
  const complete = mode === "expanded" || !long;
  const leadsOn = complete && (flags.allDone || isActive || flags.hasError);
  return {
    ...flags,
    shown,
    connectors: shown.map((_, i) => i < shown.length - 1 || leadsOn),
    moreRow: !long ? null : mode === "preview" ? "showMore" : "collapse",
    complete,
    footer: {
      done: complete && flags.allDone,
      error: complete && flags.hasError && !isActive,
      running: isActive,
    },
  };
}

type SummaryTexts = Pick<StringTable, "task"> & { chat: Pick<StringTable["chat"], "thinkingProcess"> };

/** The header line of a timeline: what its steps did, in the display language. */
export function timelineSummary(steps: readonly TimelineStepData[], isActive: boolean, texts: SummaryTexts, locale: string): string {
  const t = texts.task;
  const separator = locale === "zh-CN" ? "，" : ", ";
  // One pass: a running turn's header is worked out again on every change of the turn.
  let skill: TimelineStepData | undefined;
  let thinkingSteps = 0;
  let counted = 0;
  const byType = new Map<StepType, number>();
  for (const step of steps) {
    if (step.type === "skill") skill ??= step;
    else if (step.type === "thinking") thinkingSteps++;
    else {
      counted++;
      byType.set(step.type, (byType.get(step.type) ?? 0) + 1);
    }
  }
  const count = (type: StepType) => byType.get(type) ?? 0;
  const reads = count("file-read");
  const writes = count("file-write");
  const creates = count("file-create");
  const commands = count("command");
  const others = counted - reads - writes - creates - commands;

  if (counted === 0 && !skill && thinkingSteps > 0) return texts.chat.thinkingProcess;

  const parts: string[] = [];
  if (skill) {
    parts.push(skill.label);
    if (counted > 0) parts.push(formatPlural(t.executedOperations, counted, locale));
  } else {
    const phrase = (n: number, one: string, many: string) => {
      if (n > 0) parts.push(n === 1 ? one : formatMessage(many, { count: n }));
    };
    phrase(creates, t.createdFile, t.createdFiles);
    phrase(writes, t.modifiedFile, t.modifiedFiles);
    phrase(reads, t.readFile, t.readFiles);
    phrase(commands, t.executedCommand, t.executedCommands);
    phrase(others, t.calledTool, t.calledTools);
  }
  if (parts.length === 0) return isActive ? t.processing : t.completed;
  return parts.join(separator);
}

/** The summary while the run goes on: without a trailing ellipsis, since pulsing dots follow it. */
export function withoutTrailingEllipsis(text: string): string {
  return text.replace(/(?:\.\.\.|…)$/, "");
}

/** Results longer than this get a size badge. */
export const LARGE_RESULT_CHARS = 10_000;

/** The size badge of a completed step's result ("25K"), or null for a short one. */
export function resultSizeBadge(step: Pick<TimelineStepData, "status" | "toolResult">): string | null {
  const length = typeof step.toolResult === "string" ? step.toolResult.length : 0;
  if (step.status !== "completed" || length <= LARGE_RESULT_CHARS) return null;
  return `${Math.round(length / 1000)}K`;
}

export type StepIconKind =
  | "spinner"
  | "alert"
  | "folder"
  | "search"
  | "system"
  | "thinking"
  | "file-read"
  | "file-write"
  | "file-create"
  | "tool"
  | "skill"
  | "command"
  | "mcp"
  | "delegate";

/** Which icon a step row shows. */
export function stepIconKind(step: Pick<TimelineStepData, "status" | "type" | "label" | "detail">): StepIconKind {
  if (step.status === "running") return "spinner";
  if (step.status === "error") return "alert";
  const detail = step.detail ?? "";
  if (detail.includes("list_directory") || step.label.includes("目录") || step.label.includes("directory")) return "folder";
  if (step.label.includes("搜索") || step.label.includes("search") || step.type === "search") return "search";
  if (step.label.includes("系统信息") || step.label.includes("system")) return "system";
  return step.type;
}

type TypeLabelTexts = Pick<StringTable["task"], "typeRead" | "typeWrite" | "typeCreate" | "typeScript" | "typeSkill" | "typeDelegate" | "typeTool" | "typeSearch">;

/** The small type tag of a step; thinking steps have none. */
export function stepTypeLabel(type: StepType, t: TypeLabelTexts): string | null {
  switch (type) {
    case "file-read":
      return t.typeRead;
    case "file-write":
      return t.typeWrite;
    case "file-create":
      return t.typeCreate;
    case "command":
      return t.typeScript;
    case "skill":
      return t.typeSkill;
    case "mcp":
      return "MCP";
    case "delegate":
      return t.typeDelegate;
    case "tool":
      return t.typeTool;
    case "search":
      return t.typeSearch;
    default:
      return null;
  }
}
