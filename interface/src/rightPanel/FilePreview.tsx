// The preview of one file in the right panel: Markdown, HTML in a sandboxed
// frame, images, code and text. Documents read by their own viewers show
// their name and size and open with the system's application.

import { lazy, Suspense, useEffect, useState } from "react";
import { Code, Eye, ExternalLink, FileText, Image as ImageIcon, Loader2, X } from "lucide-react";
import { formatMessage, useI18n } from "../i18n";
import { createLogger } from "../platform/logger";
import { exists, readTextFile, stat } from "../platform/fs";
import { readImageAsObjectUrl } from "../platform/image";
import { openPath, revealItemInDir } from "../platform/opener";
import { formatFileSize } from "../tools/fileTools";
import { useFilePreviewStore } from "../chat/store/filePreviewStore";
import { MarkdownView } from "../chat/screens/MarkdownView";
import { DOCUMENT_KINDS, fileName, highlightLanguage, isDataImage, previewKind, type PreviewKind } from "./previewKind";
import { IconButton } from "../components/ui/IconButton";

const log = createLogger("PreviewPanel");
const CodeHighlighter = lazy(() => import("../chat/screens/codeHighlighter"));
const PdfPreview = lazy(() => import("./previews/PdfPreview"));

/** Beyond these the preview would hold the whole file in the page: it says so instead. */
export const PREVIEW_LIMITS = Object.freeze({ textBytes: 5 * 1024 * 1024, imageBytes: 50 * 1024 * 1024 });

type Loaded =
  | { state: "loading" }
  | { state: "ready"; text?: string; imageUrl?: string; size?: number }
  | { state: "failed"; message: string };

/** Reads what the kind needs; object addresses are released when the preview changes. */
function usePreviewContent(path: string, kind: PreviewKind, notFound: string, failed: string, tooLarge: string): Loaded {
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  useEffect(() => {
    let live = true;
    let objectUrl: string | null = null;
    setLoaded({ state: "loading" });
    const load = async (): Promise<Loaded> => {
      if (kind === "unsupported") return { state: "ready" };
      if (isDataImage(path)) return { state: "ready", imageUrl: path };
      if (!(await exists(path))) return { state: "failed", message: `${notFound}: ${fileName(path)}` };
      const { size } = await stat(path);
      if (DOCUMENT_KINDS.has(kind)) return { state: "ready", size };
      if (size > (kind === "image" ? PREVIEW_LIMITS.imageBytes : PREVIEW_LIMITS.textBytes)) {
        return { state: "failed", message: formatMessage(tooLarge, { size: formatFileSize(size) }) };
      }
      if (kind === "image") {
        const url = await readImageAsObjectUrl(path);
        if (!live) URL.revokeObjectURL(url);
        else objectUrl = url;
        return { state: "ready", imageUrl: url };
      }
      return { state: "ready", text: await readTextFile(path) };
    };
    load().then(
      (result) => {
        if (live) setLoaded(result);
      },
      (error: unknown) => {
        log.error("[PreviewPanel] Failed to read file:", error);
        const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
        if (live) setLoaded({ state: "failed", message: message || failed });
      },
    );
    return () => {
      live = false;
      if (objectUrl) URL.revokeObjectURL(objectUrl);
    };
  }, [path, kind, notFound, failed, tooLarge]);
  return loaded;
}

function KindIcon({ kind }: { kind: PreviewKind }) {
  if (kind === "image") return <ImageIcon aria-hidden="true" className="size-4 shrink-0" />;
  if (kind === "code" || kind === "html") return <Code aria-hidden="true" className="size-4 shrink-0" />;
  return <FileText aria-hidden="true" className="size-4 shrink-0" />;
}

const Spinner = () => (
  <div data-slot="preview-loading" className="flex h-full items-center justify-center">
    <Loader2 aria-hidden="true" className="size-5 animate-spin text-(--tarnix-text-tertiary)" />
  </div>
);

/**
 * The frame of an HTML preview: its scripts run, but in an origin of their
 * own (no allow-same-origin), so they reach neither the page around them,
 * its storage nor the host's bridge; the document is handed in as text and
 * never loaded from the application's address.
 */
export function HtmlFrame({ html, title }: { html: string; title: string }) {
  return (
    <iframe
      data-slot="html-preview-frame"
      title={title}
      sandbox="allow-scripts"
      referrerPolicy="no-referrer"
      srcDoc={html}
      className="h-full w-full border-0 bg-white"
    />
  );
}

export function FilePreview() {
  const { t } = useI18n();
  const path = useFilePreviewStore((s) => s.previewFilePath);
  const closePreview = useFilePreviewStore((s) => s.closePreview);
  if (path === null) return null;
  return <PreviewOf key={path} path={path} t={t} onClose={closePreview} />;
}

function PreviewOf({ path, t, onClose }: { path: string; t: ReturnType<typeof useI18n>["t"]; onClose: () => void }) {
  const kind = previewKind(path);
  const [mode, setMode] = useState<"preview" | "source">("preview");
  const loaded = usePreviewContent(path, kind, t.panel.fileNotFound, t.panel.failedToReadFile, t.panel.fileTooLarge);
  const name = isDataImage(path) ? t.panel.imagePreview : fileName(path);

  const openInBrowser = () => {
    openPath(path).catch((error: unknown) => log.error("[PreviewPanel] Failed to open in browser:", error));
  };
  const reveal = () => {
    revealItemInDir(path).catch((error: unknown) => log.error("Failed to reveal file:", error));
  };
  const openWithSystem = () => {
    openPath(path).catch((error: unknown) => log.error("Failed to open file:", error));
  };

  let body;
  if (loaded.state === "loading") body = <Spinner />;
  else if (loaded.state === "failed")
    body = (
      <p data-slot="preview-error" className="p-4 text-sm text-red-600">
        {loaded.message}
      </p>
    );
  else if (kind === "unsupported")
    body = (
      <div data-slot="preview-unsupported" className="flex flex-col items-center gap-3 p-6 text-sm text-(--tarnix-text-secondary)">
        <p>{t.panel.unsupportedFileType}</p>
        <button type="button" onClick={reveal} className="rounded-md border border-(--tarnix-border) px-3 py-1.5 hover:bg-(--tarnix-bg-hover)">
          {t.panel.showInFinder}
        </button>
      </div>
    );
  else if (kind === "pdf") body = <Suspense fallback={<Spinner />}><PdfPreview filePath={path} /></Suspense>;
  else if (DOCUMENT_KINDS.has(kind))
    body = (
      <div data-slot="preview-document" className="flex flex-col items-center gap-2 p-6 text-sm text-(--tarnix-text-secondary)">
        <FileText aria-hidden="true" className="size-10 text-(--tarnix-text-tertiary)" />
        <p className="font-medium text-(--tarnix-text-primary)">{fileName(path)}</p>
        {loaded.size !== undefined && <p>{formatMessage(t.panel.fileSize, { size: formatFileSize(loaded.size) })}</p>}
        <p>{t.panel.documentPreviewLater}</p>
        <button type="button" onClick={openWithSystem} className="rounded-md border border-(--tarnix-border) px-3 py-1.5 hover:bg-(--tarnix-bg-hover)">
          {t.panel.openWithSystem}
        </button>
      </div>
    );
  else if (kind === "image")
    body = (
      <div className="flex h-full items-center justify-center p-3">
        <img data-slot="preview-image" src={loaded.imageUrl} alt={name} className="max-h-full max-w-full object-contain" />
      </div>
    );
  else if (kind === "markdown")
    body = (
      <div data-slot="preview-markdown" className="p-4">
        <MarkdownView content={loaded.text ?? ""} />
      </div>
    );
  else if (kind === "html" && mode === "preview") body = <HtmlFrame html={loaded.text ?? ""} title={name} />;
  else if (kind === "code" || kind === "html")
    body = (
      <div data-slot="preview-code">
        <Suspense fallback={<pre className="p-4 text-xs">{loaded.text}</pre>}>
          <CodeHighlighter code={loaded.text ?? ""} language={kind === "html" ? "html" : highlightLanguage(path)} lineNumbers />
        </Suspense>
      </div>
    );
  else
    body = (
      <pre data-slot="preview-text" className="m-0 p-4 text-xs whitespace-pre-wrap break-words">
        {loaded.text}
      </pre>
    );

  return (
    <div data-slot="file-preview" data-preview-kind={kind} className="flex h-full min-h-0 flex-col">
      <div className="flex h-10 shrink-0 items-center gap-2 border-b border-(--tarnix-border) px-3 text-sm">
        <KindIcon kind={kind} />
        <span data-slot="preview-title" className="min-w-0 flex-1 truncate font-medium" title={path.startsWith("data:") ? undefined : path}>
          {name}
        </span>
        {kind === "html" && (
          <>
            <button
              type="button"
              aria-pressed={mode === "preview"}
              onClick={() => setMode(mode === "preview" ? "source" : "preview")}
              className="flex items-center gap-1 rounded-md px-2 py-1 text-xs hover:bg-(--tarnix-bg-hover)"
            >
              {mode === "preview" ? <Code aria-hidden="true" className="size-3.5" /> : <Eye aria-hidden="true" className="size-3.5" />}
              {mode === "preview" ? t.panel.sourceMode : t.panel.previewMode}
            </button>
            <IconButton label={t.chat.openInBrowser} onClick={openInBrowser}>
              <ExternalLink aria-hidden="true" className="size-3.5" />
            </IconButton>
          </>
        )}
        <IconButton label={t.panel.closePreview} onClick={onClose}>
          <X aria-hidden="true" className="size-4" />
        </IconButton>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">{body}</div>
    </div>
  );
}
