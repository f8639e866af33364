// Scales rendered pages to the width they are shown in: the content keeps
// its natural width and is drawn smaller, never larger than maxScale.

export interface FitOptions {
  maxScale?: number;
  padding?: number;
}

export interface Fit {
  scale: number;
  scaledWidth: number;
  scaledHeight: number;
}

/** The fit of `inner` in `outer`, or null when either has no width yet (the last fit then stands). */
export function measureFit(outer: HTMLElement, inner: HTMLElement, { maxScale = 1, padding = 0 }: FitOptions = {}): Fit | null {
  const available = outer.clientWidth - 2 * padding;
  const content = inner.scrollWidth;
  if (available <= 0 || content <= 0) return null;
  const scale = Math.min(maxScale, available / content);
  return { scale, scaledWidth: content * scale, scaledHeight: inner.scrollHeight * scale };
}

/**
 * Keeps `inner` (inside `box`, inside `outer`) fitted: whenever either
 * element changes size, once per animation frame, `box` takes the scaled
 * size (the full width until there is one) and clips, and `inner` is scaled
 * from its top left corner. Returns the function that stops it.
 */
export function fitToWidth(outer: HTMLElement, box: HTMLElement, inner: HTMLElement, options: FitOptions = {}): () => void {
  const view = outer.ownerDocument.defaultView ?? window;
  let pending = 0;
  box.style.overflow = "hidden";
  box.style.margin = "0 auto";
  inner.style.transformOrigin = "0 0";
  inner.style.width = "max-content";
  const apply = () => {
    pending = 0;
    const fit = measureFit(outer, inner, options);
    if (!fit) return;
    box.style.width = fit.scaledWidth > 0 ? `${fit.scaledWidth}px` : "100%";
    box.style.height = `${fit.scaledHeight}px`;
    inner.style.transform = `scale(${fit.scale})`;
  };
  const schedule = () => {
    if (!pending) pending = view.requestAnimationFrame(apply);
  };
  const observer = new view.ResizeObserver(schedule);
  observer.observe(outer);
  observer.observe(inner);
  schedule();
  return () => {
    observer.disconnect();
    if (pending) view.cancelAnimationFrame(pending);
  };
}
