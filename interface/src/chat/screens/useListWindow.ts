import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { estimateItemHeight, itemOffsets, listWindow, type ListWindow } from "../listWindow";

/** Rendered beyond the viewport on either side (px). */
const OVERSCAN = 1200;
/** Items rendered while the list has no layout (or none yet): the last ones. */
const FALLBACK_COUNT = 12;
/** Within this distance of the end the list holds on to its end when heights change. */
const END_SLACK = 4;

const sameWindow = (a: ListWindow, b: ListWindow) =>
  a.start === b.start && a.end === b.end && a.before === b.before && a.after === b.after;

export interface ListWindowing {
  window: ListWindow;
  /** The ref for the element of the item with `key` (its height is measured, gaps included). */
  itemRef(key: string): (element: HTMLElement | null) => void;
}

interface Anchor {
  key: string;
  /** Its top relative to the viewport's top. */
  top: number;
}

/**
 * Windowing for the scrolling element `container` over items named by
 * `keys`: only the items near the viewport are rendered, the rest stand in
 * as the heights of the spacers before and after them. Heights are measured
 * as items show and when they change; a change above what the user reads
 * does not move it (the first item in view keeps its place), and a list at
 * its end stays there. The list starts at its end, and again whenever
 * `listId` changes (another list in the same element).
 */
export function useListWindow(container: HTMLElement | null, keys: readonly string[], listId: string): ListWindowing {
  const heights = useRef(new Map<string, number>());
  const elements = useRef(new Map<string, HTMLElement>());
  const refs = useRef(new Map<string, (element: HTMLElement | null) => void>());
  const [measured, setMeasured] = useState(0);
  // null: at the end, wherever that is as the items are measured.
  const [view, setView] = useState<{ top: number | null; height: number }>({ top: null, height: 0 });
  const anchor = useRef<Anchor | null>(null);
  const atEnd = useRef(true);
  /** The scroll position when `anchor` and `atEnd` were noted. */
  const recordedTop = useRef(0);
  // Fixed once the first items are measured: a moving estimate would move
  // every unmeasured item, and with them the items a scroll position shows.
  const estimate = useRef<number | null>(null);
  const [shownList, setShownList] = useState(listId);
  if (shownList !== listId) {
    setShownList(listId);
    heights.current = new Map();
    estimate.current = null;
    atEnd.current = true;
    anchor.current = null;
    setView((v) => ({ top: null, height: v.height }));
  }
  const keysRef = useRef(keys);
  keysRef.current = keys;
  const shown = useRef<ListWindow>({ start: 0, end: 0, before: 0, after: 0 });

  const win = useMemo(() => {
    const known = keys.map((key) => heights.current.get(key));
    if (estimate.current === null && heights.current.size > 0) estimate.current = estimateItemHeight(heights.current.values());
    const offsets = itemOffsets(known, estimate.current ?? estimateItemHeight([]));
    const total = offsets[offsets.length - 1] ?? 0;
    const top = view.top ?? Math.max(0, total - view.height);
    return listWindow(offsets, { scrollTop: top, viewport: view.height, overscan: OVERSCAN, fallbackCount: FALLBACK_COUNT });
    // `measured` stands for the contents of `heights`.
  }, [keys, view, measured, shownList]);

  /** Notes which item is the first in view and whether the list is at its end. */
  const record = useCallback(() => {
    if (!container) return;
    recordedTop.current = container.scrollTop;
    atEnd.current = container.scrollHeight - container.scrollTop - container.clientHeight <= END_SLACK;
    const viewTop = container.getBoundingClientRect().top;
    anchor.current = null;
    for (let i = shown.current.start; i < shown.current.end; i++) {
      const element = elements.current.get(keysRef.current[i] ?? "");
      if (!element) continue;
      const box = element.getBoundingClientRect();
      if (box.bottom > viewTop) {
        anchor.current = { key: keysRef.current[i]!, top: box.top - viewTop };
        break;
      }
    }
  }, [container]);

  /** Puts the list back where the user had it after the layout moved under them. */
  const holdPosition = useCallback(() => {
    // Scrolled since (by the user, or a jump to the end) and its event not handled yet: that position stands.
    if (!container || Math.abs(container.scrollTop - recordedTop.current) > 0.5) return;
    if (atEnd.current) {
      const end = container.scrollHeight - container.clientHeight;
      if (container.scrollTop < end - 0.5) container.scrollTop = end;
    } else if (anchor.current) {
      const element = elements.current.get(anchor.current.key);
      if (element) {
        const moved = element.getBoundingClientRect().top - container.getBoundingClientRect().top - anchor.current.top;
        if (Math.abs(moved) > 0.5) container.scrollTop += moved;
      }
    }
  }, [container]);

  /** Reads the heights of the rendered items; true when one changed. */
  const measure = useCallback((targets: Iterable<[string, HTMLElement]>) => {
    let changed = false;
    for (const [key, element] of targets) {
      const height = element.getBoundingClientRect().height;
      if (height > 0 && Math.abs((heights.current.get(key) ?? -1) - height) > 0.5) {
        heights.current.set(key, height);
        changed = true;
      }
    }
    return changed;
  }, []);

  const settle = useCallback(
    (targets: Iterable<[string, HTMLElement]>) => {
      if (!container) return;
      const changed = measure(targets);
      holdPosition();
      record();
      if (changed) setMeasured((n) => n + 1);
      const height = container.clientHeight;
      const top = atEnd.current ? null : container.scrollTop;
      setView((v) => (v.height === height && v.top === top ? v : { top, height }));
    },
    [container, measure, holdPosition, record],
  );
  const settleRef = useRef(settle);
  settleRef.current = settle;

  const observer = useMemo(
    () =>
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver((entries) => {
            const targets: Array<[string, HTMLElement]> = [];
            for (const entry of entries) {
              const key = (entry.target as HTMLElement).dataset.listItem;
              if (key !== undefined && elements.current.get(key) === entry.target) targets.push([key, entry.target as HTMLElement]);
            }
            settleRef.current(targets);
          }),
    [],
  );

  // After a render that changed the window or the items in the page: the new
  // items are measured and the position held before the frame is painted. A
  // render that only changed what is inside the items leaves that to the
  // observer, which reports the heights that moved before the same paint:
  // reading every item's box here would force a layout on every render.
  const placed = useRef<{ window: ListWindow | null; container: HTMLElement | null }>({ window: null, container: null });
  const itemsChanged = useRef(true);
  useLayoutEffect(() => {
    shown.current = win;
    const last = placed.current;
    if (!itemsChanged.current && last.container === container && last.window !== null && sameWindow(last.window, win)) return;
    placed.current = { window: win, container };
    itemsChanged.current = false;
    settle(elements.current);
  });

  useLayoutEffect(() => {
    if (!container) return undefined;
    const onScroll = () => {
      record();
      const top = atEnd.current ? null : container.scrollTop;
      const height = container.clientHeight;
      setView((v) => (v.top === top && v.height === height ? v : { top, height }));
    };
    container.addEventListener("scroll", onScroll, { passive: true });
    observer?.observe(container);
    return () => {
      container.removeEventListener("scroll", onScroll);
      observer?.unobserve(container);
    };
  }, [container, observer, record]);

  useLayoutEffect(() => () => observer?.disconnect(), [observer]);

  const itemRef = useCallback(
    (key: string) => {
      let ref = refs.current.get(key);
      if (!ref) {
        ref = (element: HTMLElement | null) => {
          const before = elements.current.get(key);
          if (before !== element) itemsChanged.current = true;
          if (before && before !== element) {
            observer?.unobserve(before);
            elements.current.delete(key);
          }
          if (element) {
            elements.current.set(key, element);
            observer?.observe(element);
          } else {
            refs.current.delete(key);
          }
        };
        refs.current.set(key, ref);
      }
      return ref;
    },
    [observer],
  );

  return { window: win, itemRef };
}
