import { useCallback, useEffect, useRef, useState } from "react";

/** Within this distance of the end the list counts as at its end. */
const AT_BOTTOM_SLACK = 100;
/** A scroll up by more than this while following stops the following. */
const FOLLOW_SLACK = 10;
/** After a jump to the end, scroll events and growth settle for this long. */
const SETTLE_MS = 800;

export interface StickToBottom {
  /** Give it to the scrolling element. */
  containerRef: (element: HTMLElement | null) => void;
  isAtBottom: boolean;
  scrollToBottom(): void;
  /** As `scrollToBottom`, also when the list is not on screen yet. */
  resetToBottom(): void;
}

const atBottom = (el: HTMLElement) => el.scrollTop + el.clientHeight >= el.scrollHeight - AT_BOTTOM_SLACK;

/**
 * Keeps a scrolling list at its end: while `following` (a run streams) in
 * one loop per animation frame that notices when the user scrolls up and
 * when they come back; otherwise when the content grows while the list was
 * at its end.
 */
export function useStickToBottom(following: boolean): StickToBottom {
  const [element, setElement] = useState<HTMLElement | null>(null);
  const elementRef = useRef<HTMLElement | null>(null);
  const [isAtBottom, setIsAtBottomState] = useState(true);
  const atBottomRef = useRef(true);
  const ownScroll = useRef(false);
  const settleUntil = useRef(0);
  const followingRef = useRef(following);
  followingRef.current = following;

  const setAtBottom = useCallback((value: boolean) => {
    atBottomRef.current = value;
    setIsAtBottomState(value);
  }, []);

  const containerRef = useCallback((el: HTMLElement | null) => {
    elementRef.current = el;
    setElement(el);
  }, []);

  const jump = useCallback(
    (withoutContainer: boolean) => {
      const el = elementRef.current;
      if (!el && !withoutContainer) return;
      if (el) {
        ownScroll.current = true;
        el.scrollTop = el.scrollHeight;
      }
      setAtBottom(true);
      settleUntil.current = Date.now() + SETTLE_MS;
    },
    [setAtBottom],
  );
  const scrollToBottom = useCallback(() => jump(false), [jump]);
  const resetToBottom = useCallback(() => jump(true), [jump]);

  // The user's scrolling.
  useEffect(() => {
    if (!element) return undefined;
    const onScroll = () => {
      if (Date.now() < settleUntil.current || followingRef.current) return;
      if (ownScroll.current) {
        ownScroll.current = false;
        return;
      }
      const now = atBottom(element);
      if (now !== atBottomRef.current) setAtBottom(now);
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    return () => element.removeEventListener("scroll", onScroll);
  }, [element, setAtBottom]);

  // Growth of the content while not following.
  useEffect(() => {
    if (!element) return undefined;
    let frame: number | null = null;
    let clearMark: number | null = null;
    const toEnd = () => {
      ownScroll.current = true;
      element.scrollTop = element.scrollHeight;
      if (clearMark !== null) cancelAnimationFrame(clearMark);
      clearMark = requestAnimationFrame(() => {
        clearMark = null;
        ownScroll.current = false;
      });
    };
    // Only a change of the content's or the viewport's size counts: the list
    // also changes its elements as it is scrolled, and that must not pull it back.
    let seen = { height: -1, viewport: -1 };
    const check = () => {
      frame = null;
      if (followingRef.current) return;
      const size = { height: element.scrollHeight, viewport: element.clientHeight };
      const grew = size.height !== seen.height || size.viewport !== seen.viewport;
      seen = size;
      if (!grew) return;
      if (Date.now() < settleUntil.current) {
        toEnd();
        setAtBottom(true);
      } else if (atBottomRef.current) {
        toEnd();
      }
    };
    const schedule = () => {
      if (frame === null) frame = requestAnimationFrame(check);
    };

    const resizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    const watched = new Set<Element>();
    const watchChildren = () => {
      if (!resizes) return;
      const children = new Set(Array.from(element.children));
      for (const child of watched) {
        if (!children.has(child)) {
          resizes.unobserve(child);
          watched.delete(child);
        }
      }
      for (const child of children) {
        if (!watched.has(child)) {
          resizes.observe(child);
          watched.add(child);
        }
      }
    };
    resizes?.observe(element);
    watchChildren();
    const mutations = new MutationObserver(() => {
      watchChildren();
      schedule();
    });
    mutations.observe(element, { childList: true, subtree: true, characterData: true });

    return () => {
      mutations.disconnect();
      resizes?.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
      if (clearMark !== null) cancelAnimationFrame(clearMark);
    };
  }, [element, setAtBottom]);

  // Following: one loop per frame while a run streams.
  useEffect(() => {
    if (!following || !element) return undefined;
    let pinned: { top: number; max: number } | null = null;
    let frame = 0;
    const tick = () => {
      const max = element.scrollHeight - element.clientHeight;
      const top = element.scrollTop;
      if (atBottomRef.current) {
        if (pinned && top < pinned.top - FOLLOW_SLACK && max >= pinned.max) {
          setAtBottom(false);
          pinned = null;
        } else {
          if (top < max) element.scrollTop = max;
          pinned = { top: max, max };
        }
      } else if (max - top <= FOLLOW_SLACK) {
        setAtBottom(true);
        pinned = null;
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [following, element, setAtBottom]);

  return { containerRef, isAtBottom, scrollToBottom, resetToBottom };
}
