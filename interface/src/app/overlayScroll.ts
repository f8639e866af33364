/**
 * The overlay scroll bar: an element of class "overlay-scroll" carries
 * "is-scrolling" while it scrolls and for one second after its last scroll
 * event; the style sheet shows its scroll bar only then.
 */

export const SCROLLING_CLASS = "is-scrolling";
const SCROLLING_MS = 1000;

/** One capturing scroll listener on the document; answers its removal. */
export function installOverlayScrollIndicator(doc: Document = document): () => void {
  const timers = new WeakMap<Element, ReturnType<typeof setTimeout>>();
  const onScroll = (event: Event) => {
    const target = event.target;
    if (!(target instanceof Element) || !target.classList.contains("overlay-scroll")) return;
    target.classList.add(SCROLLING_CLASS);
    const previous = timers.get(target);
    if (previous !== undefined) clearTimeout(previous);
    timers.set(
      target,
      setTimeout(() => {
        timers.delete(target);
        target.classList.remove(SCROLLING_CLASS);
      }, SCROLLING_MS),
    );
  };
  doc.addEventListener("scroll", onScroll, { capture: true, passive: true });
  return () => doc.removeEventListener("scroll", onScroll, { capture: true });
}
