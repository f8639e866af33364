/**
 * The arithmetic of a windowed list: items of different heights stacked one
 * below the other, of which only those near the viewport are rendered. Items
 * not measured yet count with an estimate (the mean of the measured ones);
 * the rendered stretch is bounded by spacers of the height of what it leaves out.
 */

/** Height of an item before any item has been measured (px). */
export const DEFAULT_ITEM_HEIGHT = 160;

/** The height unmeasured items count with: the mean of the measured ones, else `fallback`. */
export function estimateItemHeight(measured: Iterable<number>, fallback = DEFAULT_ITEM_HEIGHT): number {
  let sum = 0;
  let count = 0;
  for (const height of measured) {
    sum += height;
    count++;
  }
  return count > 0 ? sum / count : fallback;
}

/**
 * Where each item starts: `offsets[i]` is the sum of the heights before item
 * i, and `offsets[n]` the height of the whole list.
 */
export function itemOffsets(heights: ReadonlyArray<number | undefined>, estimate: number): number[] {
  const offsets = new Array<number>(heights.length + 1);
  let at = 0;
  offsets[0] = 0;
  for (let i = 0; i < heights.length; i++) {
    at += heights[i] ?? estimate;
    offsets[i + 1] = at;
  }
  return offsets;
}

/** The item that holds position `y` (the last one for a position at or past the end); 0 for an empty list. */
export function itemAt(offsets: readonly number[], y: number): number {
  const count = offsets.length - 1;
  if (count <= 0) return 0;
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid]! <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export interface ListWindow {
  /** First rendered item. */
  start: number;
  /** One past the last rendered item. */
  end: number;
  /** Height of the items above the window. */
  before: number;
  /** Height of the items below it. */
  after: number;
}

export interface WindowRequest {
  /** The scrolled distance from the list's top to the viewport's top (px). */
  scrollTop: number;
  /** The viewport's height; 0 when it has no layout (yet). */
  viewport: number;
  /** Extra height rendered above and below the viewport. */
  overscan: number;
  /** Without a viewport, this many items at the end are rendered. */
  fallbackCount: number;
}

/**
 * The items to render for a viewport: every item that reaches into the
 * viewport widened by the overscan on both sides. Without a viewport (no
 * layout, or not measured yet) the last `fallbackCount` items, since a list
 * is first shown at its end.
 */
export function listWindow(offsets: readonly number[], request: WindowRequest): ListWindow {
  const count = offsets.length - 1;
  const total = offsets[count] ?? 0;
  let start: number;
  let end: number;
  if (count <= 0) {
    start = 0;
    end = 0;
  } else if (request.viewport <= 0) {
    start = Math.max(0, count - request.fallbackCount);
    end = count;
  } else {
    const top = Math.max(0, request.scrollTop - request.overscan);
    const bottom = Math.min(total, request.scrollTop + request.viewport + request.overscan);
    start = itemAt(offsets, Math.min(top, total));
    end = Math.max(start + 1, itemAt(offsets, bottom) + 1);
    // An item that starts exactly at the bottom edge stays out.
    if (end - 1 > start && offsets[end - 1]! >= bottom && bottom < total) end--;
  }
  return { start, end, before: offsets[start] ?? 0, after: total - (offsets[end] ?? total) };
}
