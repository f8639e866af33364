/** What the sidebar shows of the conversation index, and where its menus go. */

import type { ConversationIndexEntry } from "../chat/store/types";

const ATTACHMENT_MARKER = /\[Attachment: `[^`]*`\]\s*/g;

/** The title without its attachment markers; the raw title when nothing else is left. */
export function shownTitle(title: string): string {
  const cleaned = title.replace(ATTACHMENT_MARKER, "").trim();
  return cleaned === "" ? title : cleaned;
}

/**
 * The conversations of Recents: not of a scheduled task, a trigger or a
 * project, whose title contains the search text (any letter case), newest first.
 */
export function recentsOf(index: Record<string, ConversationIndexEntry>, search: string): ConversationIndexEntry[] {
  const wanted = search.trim().toLowerCase();
  return Object.values(index)
    .filter((e) => !e.scheduledTaskId && !e.triggerId && !e.projectId)
    .filter((e) => wanted === "" || e.title.toLowerCase().includes(wanted))
    .sort((a, b) => b.createdAt - a.createdAt);
}

const MARGIN = 8;

/** Where a menu drawn at (left, top) with the given size goes so that it stays 8 px inside the window. */
export function keepInside(
  left: number,
  top: number,
  size: { width: number; height: number },
  window: { width: number; height: number },
): { left: number; top: number } {
  const fit = (at: number, extent: number, room: number) =>
    Math.max(MARGIN, Math.min(at, room - extent - MARGIN));
  return { left: fit(left, size.width, window.width), top: fit(top, size.height, window.height) };
}

/**
 * Where a submenu beside an item opens: downward, or upward when it is taller
 * than the room below and there is more room above; as tall as the room, but
 * not below 120 px.
 */
export function submenuPlacement(
  item: { top: number; bottom: number },
  contentHeight: number,
  windowHeight: number,
): { direction: "down" | "up"; maxHeight: number } {
  const below = windowHeight - item.top - MARGIN;
  const above = item.bottom - MARGIN;
  const direction = contentHeight > below && above > below ? "up" : "down";
  return { direction, maxHeight: Math.max(120, direction === "down" ? below : above) };
}
