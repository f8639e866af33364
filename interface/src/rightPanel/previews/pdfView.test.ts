import { describe, expect, it } from "vitest";
import {
  canGoBack,
  canGoForward,
  canvasPixelRatio,
  canZoomIn,
  canZoomOut,
  keepZoom,
  openedView,
  PDF_CANVAS_MAX_PIXELS,
  pdfViewReducer,
  systemLinkOf,
  zoomLabel,
  type PdfView,
  type PdfViewAction,
} from "./pdfView";

const run = (view: PdfView, ...actions: PdfViewAction[]) => actions.reduce(pdfViewReducer, view);
const times = (n: number, action: PdfViewAction) => Array.from({ length: n }, () => action);

describe("the PDF viewer's pages and zoom", () => {
  it("opens at page 1 with no page count, and pages between the document's ends", () => {
    const opened = run(openedView(), { type: "opened" });
    expect(opened).toMatchObject({ page: 1, pages: 0 });
    expect([canGoBack(opened), canGoForward(opened)]).toEqual([false, false]);
    // Nothing to page through before the count is known.
    expect(run(opened, { type: "next" }).page).toBe(1);

    const loaded = run(opened, { type: "loaded", pages: 3 });
    expect([canGoBack(loaded), canGoForward(loaded)]).toEqual([false, true]);
    const last = run(loaded, ...times(5, { type: "next" }));
    expect(last.page).toBe(3);
    expect([canGoBack(last), canGoForward(last)]).toEqual([true, false]);
    expect(run(last, ...times(5, { type: "previous" })).page).toBe(1);
  });

  it.each([
    [2, 2],
    [3, 3],
    [0, 1],
    [4, 1],
    [1.5, 1],
    [Number.NaN, 1],
  ])("a link to page %s of three shows page %s", (target, shown) => {
    const view = run(openedView(), { type: "opened" }, { type: "loaded", pages: 3 });
    expect(run(view, { type: "show", page: target }).page).toBe(shown);
  });

  it("zooms in steps of a quarter between 50% and 300%, each end disabling its button", () => {
    const at = (zoom: number): PdfView => ({ page: 1, pages: 1, zoom });
    const cases: [number, PdfViewAction["type"], number][] = [
      [1, "zoomIn", 1.25],
      [2.75, "zoomIn", 3],
      [3, "zoomIn", 3],
      [1, "zoomOut", 0.75],
      [0.75, "zoomOut", 0.5],
      [0.5, "zoomOut", 0.5],
    ];
    for (const [from, type, to] of cases) expect(run(at(from), { type } as PdfViewAction).zoom, `${type} from ${from}`).toBe(to);
    expect([canZoomIn(at(3)), canZoomOut(at(3))]).toEqual([false, true]);
    expect([canZoomIn(at(0.5)), canZoomOut(at(0.5))]).toEqual([true, false]);
    // All the way up and down again passes every step and lands on the ends exactly.
    const up = run(at(0.5), ...times(20, { type: "zoomIn" }));
    expect(up.zoom).toBe(3);
    expect(run(up, ...times(20, { type: "zoomOut" })).zoom).toBe(0.5);
  });

  it("shows the zoom as a whole percentage", () => {
    expect([0.5, 0.75, 1, 1.25, 3].map(zoomLabel)).toEqual(["50%", "75%", "100%", "125%", "300%"]);
  });

  it("opens another document at page 1 and the zoom the last one was left at, also in a new viewer", () => {
    const first = run(openedView(), { type: "opened" }, { type: "loaded", pages: 2 }, { type: "next" }, { type: "zoomIn" }, { type: "zoomIn" });
    expect(first).toEqual({ page: 2, pages: 2, zoom: 1.5 });
    expect(run(first, { type: "opened" })).toEqual({ page: 1, pages: 0, zoom: 1.5 });
    // The panel mounts a new viewer for every file; it starts at the zoom the last one kept.
    keepZoom(first.zoom);
    expect(openedView()).toEqual({ page: 1, pages: 0, zoom: 1.5 });
    keepZoom(1);
  });
});

describe("the PDF viewer's links", () => {
  it.each([
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["http://example.com/", "http://example.com/"],
    ["HTTPS://EXAMPLE.COM/", "HTTPS://EXAMPLE.COM/"],
    ["mailto:someone@example.com", "mailto:someone@example.com"],
    ["#", null],
    ["javascript:alert(1)", null],
    [" javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["ftp://example.com/file", null],
    ["tel:+123", null],
    ["relative/page.html", null],
    ["", null],
    [null, null],
  ])("a link to %j opens %j in the system's handler", (href, opened) => {
    expect(systemLinkOf(href)).toBe(opened);
  });
});

describe("the canvas a page is drawn on", () => {
  it.each([
    // width, height (CSS pixels at zoom 1), zoom, screen ratio
    [612, 792, 1, 1],
    [612, 792, 3, 2],
    [14400, 14400, 3, 2],
    [200000, 200000, 0.5, 1],
    [1e30, 1e30, 3, 1],
  ])("a %s × %s page at zoom %s and screen ratio %s stays within the pixel budget", (width, height, zoom, screen) => {
    const ratio = canvasPixelRatio(width, height, zoom, screen);
    expect(ratio).toBeLessThanOrEqual(screen);
    expect(width * zoom * ratio * height * zoom * ratio).toBeLessThanOrEqual(PDF_CANVAS_MAX_PIXELS * (1 + 1e-9));
  });

  it("keeps the screen's sharpness for a page that fits", () => {
    expect(canvasPixelRatio(612, 792, 3, 2)).toBe(2);
    expect(canvasPixelRatio(612, 792, 1, Number.NaN)).toBe(1);
  });
});
