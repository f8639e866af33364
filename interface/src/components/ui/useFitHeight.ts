import { useLayoutEffect, type RefObject } from "react";

/**
 * Keeps a text area as tall as its text, up to `maxHeight` pixels; beyond
 * that it keeps the bound and scrolls. Worked out again whenever `value` changes.
 */
export function useFitHeight(ref: RefObject<HTMLTextAreaElement | null>, value: string, maxHeight: number): void {
  useLayoutEffect(() => {
    const area = ref.current;
    if (!area) return;
    area.style.height = "auto";
    // scrollHeight leaves out the borders, which the height (border-box) takes in.
    const borders = area.offsetHeight - area.clientHeight;
    const wanted = area.scrollHeight + Math.max(0, borders);
    area.style.height = `${Math.min(wanted, maxHeight)}px`;
    area.style.overflowY = wanted > maxHeight ? "auto" : "hidden";
  }, [ref, value, maxHeight]);
}
