// How the chat view reads a conversation: messages grouped into turns (one
// per agent run), each turn cut into text and step segments, the text of a
// message without its attachment lines and picture references, and the
// files a finished turn offers.

import { isPicturePath } from "./resultCards";
import { cleanAnnouncedPath, type Deliverable } from "./toolSteps";
import type { ImageBlock, Message, ToolCall } from "./store/types";

/** The text of a message: its content when that is a text, else its first text block ("" when none). */
export function messageText(message: Pick<Message, "content">): string {
  const { content } = message;
  if (typeof content === "string") return content;
  for (const block of content) if (block.type === "text") return block.text;
  return "";
}

/** The image blocks of a message, in order. */
export function messageImages(message: Pick<Message, "content">): ImageBlock[] {
  const { content } = message;
  if (typeof content === "string") return [];
  return content.filter((block): block is ImageBlock => block.type === "image");
}

// ------------------------------------------------------------ turn groups

/**
 * Consecutive messages of one agent run form one group; a message without a
 * run id forms a group of its own.
 */
export function groupMessagesByLoop(messages: readonly Message[]): Message[][] {
  return regroupMessages(messages, []);
}

const joinsPrevious = (message: Message, previous: Message | undefined) =>
  message.loopId !== undefined && previous !== undefined && message.loopId === previous.loopId;

/**
 * The turn groups of the shown (non-system) messages, as `groupMessagesByLoop`
 * makes them, reusing each group of `previous` whose messages are all the
 * same objects as before: a change to one message makes only its own group
 * new, so the groups around it keep their identity (and their rendering).
 */
export function regroupMessages(messages: readonly Message[], previous: readonly Message[][]): Message[][] {
  const byFirst = new Map<Message, Message[]>();
  for (const group of previous) if (group[0]) byFirst.set(group[0], group);
  const shown = messages.some((m) => m.isSystem) ? messages.filter((m) => !m.isSystem) : messages;

  const groups: Message[][] = [];
  let i = 0;
  while (i < shown.length) {
    const first = shown[i]!;
    const reused = byFirst.get(first);
    if (reused && sameRun(shown, i, reused)) {
      groups.push(reused);
      i += reused.length;
      continue;
    }
    // A group that grew or changed at its end keeps its leading messages,
    // which joined each other before and still do.
    let kept = 1;
    if (reused) while (kept < reused.length && shown[i + kept] === reused[kept]) kept++;
    const group = reused ? reused.slice(0, kept) : [first];
    for (i += kept; i < shown.length && joinsPrevious(shown[i]!, shown[i - 1]); i++) group.push(shown[i]!);
    groups.push(group);
  }
  return groups;
}

/** Whether `group` is exactly the run that starts at `at`: the same messages, and the next one does not join it. */
function sameRun(shown: readonly Message[], at: number, group: readonly Message[]): boolean {
  // A run that grows or whose last message changed fails on its end: look there first.
  const last = group.length - 1;
  if (shown[at + last] !== group[last]) return false;
  for (let k = 1; k < group.length; k++) {
    if (shown[at + k] !== group[k] || !joinsPrevious(group[k]!, group[k - 1])) return false;
  }
  const next = shown[at + group.length];
  return next === undefined || !joinsPrevious(next, group[group.length - 1]);
}

// ------------------------------------------------------------ segments

export interface TextSegment {
  kind: "text";
  text: string;
  message: Message;
  /** The text of the turn's last assistant message. */
  isLastTurn: boolean;
}

export interface StepsSegment<Live, Legacy> {
  kind: "steps";
  executionSteps: Live[];
  legacySteps: Legacy[];
  /** The last steps segment of the turn. */
  isLastGroup: boolean;
}

export type TurnSegment<Live, Legacy> = TextSegment | StepsSegment<Live, Legacy>;


/** The steps that are not thinking steps, in order; the thinking ones go to `thinking`. */
function splitThinking<T extends { type: string }>(steps: readonly T[], thinking: T[]): T[] {
  const others: T[] = [];
  for (const step of steps) (step.type === "thinking" ? thinking : others).push(step);
  return others;
}

/** Appends `from[at .. at + n)` (as much of it as exists) to `into`; how many it appended. */
function appendRange<T>(into: T[], from: readonly T[], at: number, n: number): number {
  const end = Math.min(at + n, from.length);
  for (let k = at; k < end; k++) into.push(from[k]!);
  return Math.max(0, end - at);
}

/**
 * Cuts a turn into its texts and the steps between them. Each assistant
 * message owns as many steps (of either list, thinking steps aside) as it
 * made visible tool calls; a message's text comes before its own steps.
 * Thinking steps open the turn.
 */
export function splitTurnSegments<Live extends { type: string }, Legacy extends { type: string }>(
  assistantMessages: readonly Message[],
  liveSteps: readonly Live[],
  legacySteps: readonly Legacy[],
): Array<TurnSegment<Live, Legacy>> {
  // The pending lists are fresh arrays that only this function holds until
  // they are emitted, and a new pair is started right after: steps of
  // messages without text are appended in place, so a long run of tool-only
  // messages costs one pass, not a copy per message.
  let pendingLive: Live[] = [];
  let pendingLegacy: Legacy[] = [];
  const liveOthers = splitThinking(liveSteps, pendingLive);
  const legacyOthers = splitThinking(legacySteps, pendingLegacy);
  let liveAt = 0;
  let legacyAt = 0;
  // How many of the pending legacy steps are not thinking steps: only those come after the start.
  let pendingLegacyOthers = 0;
  const segments: Array<TurnSegment<Live, Legacy>> = [];
  const emitSteps = () =>
    segments.push({ kind: "steps", executionSteps: pendingLive, legacySteps: pendingLegacy, isLastGroup: false });

  assistantMessages.forEach((message, i) => {
    let n = 0;
    for (const call of message.toolCalls ?? []) if (!call.hidden) n++;
    const text = messageText(message);
    if (text.trim() !== "") {
      if (pendingLive.length > 0 || pendingLegacy.length > 0) emitSteps();
      segments.push({ kind: "text", text, message, isLastTurn: i === assistantMessages.length - 1 });
      pendingLive = [];
      pendingLegacy = [];
      pendingLegacyOthers = 0;
    }
    appendRange(pendingLive, liveOthers, liveAt, n);
    pendingLegacyOthers += appendRange(pendingLegacy, legacyOthers, legacyAt, n);
    liveAt += n;
    legacyAt += n;
  });
  if (pendingLive.length > 0 || pendingLegacyOthers > 0) emitSteps();

  for (let i = segments.length - 1; i >= 0; i--) {
    const segment = segments[i];
    if (segment?.kind === "steps") {
      segment.isLastGroup = true;
      break;
    }
  }
  return segments;
}

// ------------------------------------------------------------ texts

const ATTACHMENT_MARKER = /\[Attachment:\s*`([^`]+)`\]/g;

/** Removes every attachment line's marker from a user's text and lists the paths, in order. */
export function splitAttachmentMarkers(text: string): { cleanText: string; attachmentPaths: string[] } {
  const attachmentPaths: string[] = [];
  const cleanText = text
    .replace(ATTACHMENT_MARKER, (_whole, path: string) => {
      attachmentPaths.push(path);
      return "";
    })
    .trim();
  return { cleanText, attachmentPaths };
}

export interface MarkdownImage {
  alt: string;
  src: string;
}

const MARKDOWN_IMAGE = /!\[([^\]]*)\]\(([^)]*)\)(?:\r?\n)?/g;

/** The picture references of a text (shown beside it) and the text without them, trimmed. */
export function extractMarkdownImages(text: string): { images: MarkdownImage[]; text: string } {
  const images: MarkdownImage[] = [];
  const rest = text.replace(MARKDOWN_IMAGE, (_whole, alt: string, src: string) => {
    images.push({ alt, src: src.trim() });
    return "";
  });
  return { images, text: rest.trim() };
}

// ------------------------------------------------------------ deliverables

/** The deliverables of the tool calls, then the paths the last answer names that are not listed yet. */
export function mergeAnnouncedPaths(fromTools: readonly Deliverable[], announced: readonly string[]): Deliverable[] {
  const merged = [...fromTools];
  for (const raw of announced) {
    const path = cleanAnnouncedPath(raw).trim().replace(/\\/g, "/");
    if (path !== "" && !merged.some((d) => d.path === path)) merged.push({ path, operation: "create" });
  }
  return merged;
}

/** The file a finished turn opens in the preview: its last non-image deliverable, else its last one. */
export function pickPreviewDeliverable(deliverables: readonly Deliverable[]): Deliverable | undefined {
  for (let i = deliverables.length - 1; i >= 0; i--) {
    const d = deliverables[i];
    if (d && !isPicturePath(d.path)) return d;
  }
  return deliverables.at(-1);
}

// ------------------------------------------------------------ skill edits

/** The skill_manage patches and edits of a turn, grouped by skill name in first-seen order. */
export function groupSkillPatches(toolCalls: readonly ToolCall[]): Array<{ skillName: string; calls: ToolCall[] }> {
  const groups = new Map<string, ToolCall[]>();
  for (const call of toolCalls) {
    if (call.name !== "skill_manage") continue;
    const action = call.input.action;
    if (action !== "patch" && action !== "edit") continue;
    const name = typeof call.input.name === "string" ? call.input.name : "?";
    const list = groups.get(name);
    if (list) list.push(call);
    else groups.set(name, [call]);
  }
  return [...groups].map(([skillName, calls]) => ({ skillName, calls }));
}

/** The retry is offered when a tool result of the turn mentions an error. */
export function hasErrorResult(toolCalls: readonly ToolCall[]): boolean {
  return toolCalls.some((call) => typeof call.result === "string" && /error/i.test(call.result));
}
