import { useLayoutEffect, useState, type RefObject } from "react";

/** Which side of its anchor a popover opens on, and how tall it may grow there. */
export interface PopoverPlacement {
  side: "top" | "bottom";
  maxHeight: number;
}

/** Room kept between a popover and the edge of what is visible, and between it and its anchor (px). */
const EDGE_GAP = 8;
const ANCHOR_GAP = 8;

/**
 * The part of the window in which an element inside `element`'s ancestors
 * can be seen: the viewport cut down by every ancestor that clips its content.
 */
function visibleBounds(element: HTMLElement): { top: number; bottom: number } {
  let top = 0;
  let bottom = window.innerHeight;
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "" || overflow === "visible") continue;
    const rect = node.getBoundingClientRect();
    top = Math.max(top, rect.top);
    bottom = Math.min(bottom, rect.bottom);
  }
  return { top, bottom };
}

/** Above the anchor when the popover fits there (or there is more room there), else below; never taller than the room. */
export function placePopover(
  anchor: { top: number; bottom: number },
  bounds: { top: number; bottom: number },
  wanted: number,
): PopoverPlacement {
  const above = Math.max(0, anchor.top - bounds.top - ANCHOR_GAP - EDGE_GAP);
  const below = Math.max(0, bounds.bottom - anchor.bottom - ANCHOR_GAP - EDGE_GAP);
  const side = above >= wanted || above >= below ? "top" : "bottom";
  return { side, maxHeight: Math.min(wanted, side === "top" ? above : below) };
}

/**
 * Where a popover of at most `wanted` pixels opens beside its anchor, worked
 * out when it opens and again when the window changes size; null while closed.
 */
export function usePopoverPlacement(anchorRef: RefObject<HTMLElement | null>, open: boolean, wanted: number): PopoverPlacement | null {
  const [placement, setPlacement] = useState<PopoverPlacement | null>(null);
  useLayoutEffect(() => {
    if (!open) {
      setPlacement(null);
      return;
    }
    const measure = () => {
      const anchor = anchorRef.current;
      // An anchor not attached yet (the popover mounted open with it) is measured on the next frame.
      const next = anchor ? placePopover(anchor.getBoundingClientRect(), visibleBounds(anchor), wanted) : { side: "top" as const, maxHeight: wanted };
      setPlacement((old) => (old && old.side === next.side && old.maxHeight === next.maxHeight ? old : next));
    };
    measure();
    const frame = requestAnimationFrame(measure);
    window.addEventListener("resize", measure);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", measure);
    };
  }, [open, anchorRef, wanted]);
  return placement;
}
