// The part of an Office document's frame that is the same for every kind:
// it waits for the one document the window sends, draws it with the kind's
// library into a box fitted to the frame's width, answers the outcome, and
// cancels every link click (a document's links lead nowhere from here).

import { fitToWidth } from "./fitToWidth";
import { OFFICE_ERROR, OFFICE_READY, OFFICE_RENDER, OFFICE_RENDERED, type OfficeFrameMessage, type OfficeKind } from "./messages";

/** The page margin around the fitted pages, in CSS pixels. */
const PADDING = 16;

export type DrawDocument = (bytes: ArrayBuffer, container: HTMLElement) => Promise<void>;

function errorText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return "the document could not be shown";
}

export function serveOfficeFrame(kind: OfficeKind, draw: DrawDocument): void {
  const host = window.parent;
  const say = (message: OfficeFrameMessage) => host.postMessage(message, "*");

  document.addEventListener(
    "click",
    (event) => {
      const target = event.target as Element | null;
      if (target?.closest?.("a")) event.preventDefault();
    },
    true,
  );

  const box = document.createElement("div");
  const content = document.createElement("div");
  content.setAttribute("data-office-content", kind);
  box.append(content);
  document.body.style.padding = `${PADDING}px`;
  document.body.append(box);

  let started = false;
  window.addEventListener("message", (event: MessageEvent) => {
    const data = event.data as { type?: unknown; kind?: unknown; bytes?: unknown } | null;
    if (event.source !== host || started || !data || data.type !== OFFICE_RENDER || data.kind !== kind) return;
    if (!(data.bytes instanceof ArrayBuffer)) return;
    started = true;
    draw(data.bytes, content).then(
      () => {
        fitToWidth(document.body, box, content, { padding: PADDING, maxScale: 1 });
        say({ type: OFFICE_RENDERED });
      },
      (error: unknown) => say({ type: OFFICE_ERROR, message: errorText(error) }),
    );
  });
  say({ type: OFFICE_READY });
}
