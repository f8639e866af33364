// The PDF viewer of the right panel: one page at a time with its text and
// link layers, paging and zoom. pdf.js parses the document in its worker,
// which the application serves at /pdf.worker.min.mjs.

import { useCallback, useEffect, useReducer, useState, type MouseEvent } from "react";
import { Document, Page, pdfjs } from "react-pdf";
import "react-pdf/dist/Page/TextLayer.css";
import "react-pdf/dist/Page/AnnotationLayer.css";
import { ChevronLeft, ChevronRight, ZoomIn, ZoomOut } from "lucide-react";
import { formatMessage, useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { readFile, stat } from "../../platform/fs";
import { openUrl } from "../../platform/opener";
import { errorMessage } from "../../base/errors";
import { formatFileSize } from "../../tools/fileTools";
import { PDF_FILE_LIMIT_BYTES } from "../../tools/documents/readers";
import { IconButton } from "../../components/ui/IconButton";
import { DocumentFailure, DocumentSpinner } from "./DocumentStatus";
import {
  canGoBack,
  canGoForward,
  canvasPixelRatio,
  canZoomIn,
  canZoomOut,
  keepZoom,
  openedView,
  pdfViewReducer,
  systemLinkOf,
  zoomLabel,
} from "./pdfView";

pdfjs.GlobalWorkerOptions.workerSrc = "/pdf.worker.min.mjs";

const log = createLogger("PdfPreview");

// No code is made from the document's text (its functions are interpreted).
const DOCUMENT_OPTIONS = Object.freeze({ isEvalSupported: false });

type PdfDocument = Parameters<NonNullable<Parameters<typeof Document>[0]["onLoadSuccess"]>>[0];
type Source = { data: Uint8Array };

/** The file's bytes for the document, or a failure text; null while reading. */
function useDocumentSource(filePath: string, tooLarge: string): { source: Source | null; failure: string | null } {
  const [loaded, setLoaded] = useState<{ path: string; source: Source | null; failure: string | null } | null>(null);
  useEffect(() => {
    let live = true;
    setLoaded(null);
    (async () => {
      const { size } = await stat(filePath);
      if (size > PDF_FILE_LIMIT_BYTES) return { source: null, failure: formatMessage(tooLarge, { size: formatFileSize(size) }) };
      return { source: { data: await readFile(filePath) }, failure: null };
    })().then(
      (result) => {
        if (live) setLoaded({ path: filePath, ...result });
      },
      (error: unknown) => {
        log.error("Failed to read:", error);
        if (live) setLoaded({ path: filePath, source: null, failure: errorMessage(error) });
      },
    );
    return () => {
      live = false;
    };
  }, [filePath, tooLarge]);
  return loaded?.path === filePath ? loaded : { source: null, failure: null };
}

/** The size of a page at zoom 1, in CSS pixels; null until known. */
function usePageSize(pdf: PdfDocument | null, pageNumber: number): { page: number; width: number; height: number } | null {
  const [size, setSize] = useState<{ page: number; width: number; height: number } | null>(null);
  useEffect(() => {
    if (!pdf) return;
    let live = true;
    pdf.getPage(pageNumber).then(
      (page) => {
        const { width, height } = page.getViewport({ scale: 1 });
        if (live) setSize({ page: pageNumber, width, height });
      },
      // The page itself then shows its failure.
      () => {
        if (live) setSize({ page: pageNumber, width: 0, height: 0 });
      },
    );
    return () => {
      live = false;
    };
  }, [pdf, pageNumber]);
  return size?.page === pageNumber ? size : null;
}

export default function PdfPreview({ filePath }: { filePath: string }) {
  const { t } = useI18n();
  const { source, failure: readFailure } = useDocumentSource(filePath, t.panel.fileTooLarge);
  const [view, dispatch] = useReducer(pdfViewReducer, undefined, openedView);
  const [pdf, setPdf] = useState<PdfDocument | null>(null);
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const [rendered, setRendered] = useState<string | null>(null);
  const [pageFailure, setPageFailure] = useState<{ key: string; message: string } | null>(null);

  useEffect(() => {
    dispatch({ type: "opened" });
    setPdf(null);
    setLoadFailure(null);
  }, [filePath]);
  useEffect(() => keepZoom(view.zoom), [view.zoom]);

  const onLoadSuccess = useCallback((loaded: PdfDocument) => {
    setPdf(loaded);
    dispatch({ type: "loaded", pages: loaded.numPages });
  }, []);
  const onLoadError = useCallback((error: Error) => {
    log.error("PDF load error:", error);
    setLoadFailure(errorMessage(error));
  }, []);
  // A protected document is not opened: no password is asked for, and its
  // load fails with pdf.js's own text ("No password given").
  const onPassword = useCallback(() => {
    throw new Error("no password is asked for");
  }, []);
  // A link within the document shows its page (react-pdf keeps the first handler it is given: this one is stable).
  const onItemClick = useCallback(({ pageNumber }: { pageNumber: number }) => dispatch({ type: "show", page: pageNumber }), []);

  const pageSize = usePageSize(pdf, view.page);
  // Which drawing is on screen: the file, the page and the zoom.
  const renderKey = `${view.page}@${view.zoom}:${filePath}`;
  const pixelRatio = pageSize ? canvasPixelRatio(pageSize.width, pageSize.height, view.zoom, window.devicePixelRatio) : 1;
  const onPageError = (error: Error) => {
    log.error("PDF load error:", error);
    setPageFailure({ key: renderKey, message: errorMessage(error) });
  };
  const shownFailure = pageFailure?.key === renderKey ? pageFailure.message : null;

  const failure = readFailure ?? loadFailure;
  if (failure !== null) return <DocumentFailure message={failure} />;
  if (!source) return <DocumentSpinner />;

  return (
    <div data-slot="pdf-preview" className="flex h-full min-h-0 flex-col">
      {view.pages > 0 && (
        <div data-slot="pdf-toolbar" className="flex h-9 shrink-0 items-center justify-between gap-2 border-b border-(--tarnix-border) px-2 text-xs">
          <div className="flex items-center gap-1">
            <IconButton label={t.panel.pdfPrevPage} size="sm" disabled={!canGoBack(view)} onClick={() => dispatch({ type: "previous" })} className="disabled:opacity-40">
              <ChevronLeft aria-hidden="true" className="size-4" />
            </IconButton>
            <span data-slot="pdf-page-label" className="tabular-nums">
              {formatMessage(t.panel.pdfPage, { current: view.page, total: view.pages })}
            </span>
            <IconButton label={t.panel.pdfNextPage} size="sm" disabled={!canGoForward(view)} onClick={() => dispatch({ type: "next" })} className="disabled:opacity-40">
              <ChevronRight aria-hidden="true" className="size-4" />
            </IconButton>
          </div>
          <div className="flex items-center gap-1">
            <IconButton label={t.panel.pdfZoomOut} size="sm" disabled={!canZoomOut(view)} onClick={() => dispatch({ type: "zoomOut" })} className="disabled:opacity-40">
              <ZoomOut aria-hidden="true" className="size-4" />
            </IconButton>
            <span data-slot="pdf-zoom-label" className="w-10 text-center tabular-nums">
              {zoomLabel(view.zoom)}
            </span>
            <IconButton label={t.panel.pdfZoomIn} size="sm" disabled={!canZoomIn(view)} onClick={() => dispatch({ type: "zoomIn" })} className="disabled:opacity-40">
              <ZoomIn aria-hidden="true" className="size-4" />
            </IconButton>
          </div>
        </div>
      )}
      <div
        data-slot="pdf-pages"
        data-rendered-page={rendered === renderKey ? view.page : undefined}
        className="relative min-h-0 flex-1 overflow-auto bg-(--tarnix-bg-secondary) p-4"
        onClickCapture={followLink}
        onAuxClickCapture={cancelLink}
      >
        <Document
          file={source}
          options={DOCUMENT_OPTIONS}
          onLoadSuccess={onLoadSuccess}
          onLoadError={onLoadError}
          onPassword={onPassword}
          onItemClick={onItemClick}
          externalLinkTarget="_self"
          externalLinkRel="noopener noreferrer nofollow"
          loading={<DocumentSpinner />}
          error={null}
          className="mx-auto w-fit"
        >
          {shownFailure !== null ? (
            <DocumentFailure message={shownFailure} />
          ) : pageSize ? (
            <Page
              pageNumber={view.page}
              scale={view.zoom}
              devicePixelRatio={pixelRatio}
              renderTextLayer
              renderAnnotationLayer
              // The spinner over the page stands for it while it loads and draws.
              loading={null}
              error={null}
              onRenderSuccess={() => setRendered(renderKey)}
              onLoadError={onPageError}
              onRenderError={onPageError}
              className="shadow-sm"
            />
          ) : (
            <DocumentSpinner />
          )}
        </Document>
        {pageSize && rendered !== renderKey && shownFailure === null && (
          <div className="pointer-events-none absolute inset-0">
            <DocumentSpinner />
          </div>
        )}
      </div>
    </div>
  );
}

// A link on a page never navigates the window: an address of the web or
// mail opens in the system's handler; a link within the document moves by
// its own handler (which runs after this one); any other does nothing.
function followLink(event: MouseEvent<HTMLElement>): void {
  const anchor = linkOf(event);
  if (!anchor) return;
  event.preventDefault();
  const url = systemLinkOf(anchor.getAttribute("href"));
  if (url) openUrl(url).catch((error: unknown) => log.warn("link could not be opened:", error));
}

function cancelLink(event: MouseEvent<HTMLElement>): void {
  if (linkOf(event)) event.preventDefault();
}

function linkOf(event: MouseEvent<HTMLElement>): HTMLAnchorElement | null {
  return event.target instanceof Element ? event.target.closest("a") : null;
}
