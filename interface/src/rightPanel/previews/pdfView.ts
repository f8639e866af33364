// What the PDF viewer shows: the page (from 1), the page count (0 until the
// document has loaded) and the zoom, with the toolbar's steps and ends; which
// links leave the document; how sharp a page's canvas may be drawn.

import { opensInSystem } from "../../chat/markdownText";

export const PDF_ZOOM = Object.freeze({ min: 0.5, max: 3, step: 0.25, initial: 1 });

/** Largest canvas a page is drawn on, in device pixels (width × height). */
export const PDF_CANVAS_MAX_PIXELS = 2 ** 25;

export interface PdfView {
  page: number;
  pages: number;
  zoom: number;
}

export type PdfViewAction =
  | { type: "opened" }
  | { type: "loaded"; pages: number }
  | { type: "previous" }
  | { type: "next" }
  | { type: "show"; page: number }
  | { type: "zoomIn" }
  | { type: "zoomOut" };

// The zoom outlives the viewer: the panel mounts a new one for every file,
// and the next document opens at the zoom the last one was left at.
let keptZoom: number = PDF_ZOOM.initial;

/** Keeps the zoom a viewer shows for the next document. */
export function keepZoom(zoom: number): void {
  keptZoom = zoom;
}

/** A view at page 1 of a document not loaded yet, at the zoom last kept. */
export function openedView(): PdfView {
  return { page: 1, pages: 0, zoom: keptZoom };
}

export function pdfViewReducer(view: PdfView, action: PdfViewAction): PdfView {
  switch (action.type) {
    case "opened":
      return { ...openedView(), zoom: view.zoom };
    case "loaded":
      return { ...view, pages: action.pages, page: Math.min(Math.max(view.page, 1), Math.max(action.pages, 1)) };
    case "previous":
      return view.page > 1 ? { ...view, page: view.page - 1 } : view;
    case "next":
      return view.page < view.pages ? { ...view, page: view.page + 1 } : view;
    case "show":
      // A link's target page: one of the document's, else nothing happens.
      return Number.isInteger(action.page) && action.page >= 1 && action.page <= view.pages ? { ...view, page: action.page } : view;
    case "zoomIn":
      return zoomed(view, Math.min(PDF_ZOOM.max, view.zoom + PDF_ZOOM.step));
    case "zoomOut":
      return zoomed(view, Math.max(PDF_ZOOM.min, view.zoom - PDF_ZOOM.step));
  }
}

const zoomed = (view: PdfView, zoom: number): PdfView => (zoom === view.zoom ? view : { ...view, zoom });

export const canGoBack = (view: PdfView) => view.page > 1;
export const canGoForward = (view: PdfView) => view.page < view.pages;
export const canZoomOut = (view: PdfView) => view.zoom > PDF_ZOOM.min;
export const canZoomIn = (view: PdfView) => view.zoom < PDF_ZOOM.max;

/** The zoom as the toolbar shows it: a whole percentage and "%". */
export const zoomLabel = (zoom: number) => `${Math.round(zoom * 100)}%`;

/**
 * The address a click on a page's link hands to the system's handler, or
 * null when the click does nothing there. `href` is the anchor's attribute as
 * written (a link within the document carries "#" and moves by its own
 * handler); only http, https and mailto addresses leave the document.
 */
export function systemLinkOf(href: string | null): string | null {
  return href !== null && opensInSystem(href) ? href : null;
}

/**
 * The device-pixel ratio a page of `width` × `height` (CSS pixels at zoom 1)
 * is drawn at: the screen's, lowered so that the canvas holds at most
 * PDF_CANVAS_MAX_PIXELS. The page keeps its size on screen; only its
 * sharpness drops.
 */
export function canvasPixelRatio(width: number, height: number, zoom: number, screenRatio: number): number {
  const ratio = Number.isFinite(screenRatio) && screenRatio > 0 ? screenRatio : 1;
  const area = width * zoom * height * zoom;
  if (!(area > 0)) return ratio;
  return Math.min(ratio, Math.sqrt(PDF_CANVAS_MAX_PIXELS / area));
}
