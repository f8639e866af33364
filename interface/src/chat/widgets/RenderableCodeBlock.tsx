// The one host every live widget (diagram, HTML, SVG) draws through: it waits
// for the streamed code to go quiet before the costly render, keeps finished
// renders so a re-mounted message shows them at once, holds a render error
// back until the code has settled (a half-streamed diagram is always
// invalid), cuts tall drawings, and carries the copy, download, full-screen and
// view-source actions.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Check, Code, Copy, Download, Maximize2, X } from "lucide-react";
import { useI18n } from "../../i18n";
import { writeTextFile } from "../../platform/fs";
import { cn, putBounded } from "../../base/utils";
import { CodeBlock } from "../screens/CodeBlock";
import { usePathChooser } from "../screens/usePathChooser";
import { useCopiedText } from "../screens/useCopiedText";
import { RENDERABLE_DEFAULTS, type RenderableConfig } from "./renderableConfig";

export type RenderableStatus = "loading" | "previewing" | "success" | "error";

/** What the root element says it draws, whatever the widget's (localised) label. */
export type RenderableKind = "mermaid" | "html" | "svg";

/** Finished renders kept per label. */
const CACHE_LIMIT = 50;

const renderCaches = new Map<string, Map<string, string>>();

function cacheOf(label: string): Map<string, string> {
  let cache = renderCaches.get(label);
  if (!cache) {
    cache = new Map();
    renderCaches.set(label, cache);
  }
  return cache;
}

function remember(label: string, code: string, markup: string): void {
  putBounded(cacheOf(label), code, markup, CACHE_LIMIT);
}

/** The drawn height the cut is decided on: the drawing's own box, else the element's content. */
function drawnHeight(element: HTMLElement): number {
  const first = element.firstElementChild;
  return first ? first.getBoundingClientRect().height : element.scrollHeight;
}

const COPIED_MS = 2000;

export interface RenderableCodeBlockProps {
  code: string;
  config: RenderableConfig;
  /** Defaults to the fallback language; an SVG block shown as an HTML widget says "svg". */
  kind?: RenderableKind;
}

export function RenderableCodeBlock({ code, config, kind }: RenderableCodeBlockProps) {
  const { t } = useI18n();
  const debounceMs = config.debounceMs ?? RENDERABLE_DEFAULTS.debounceMs;
  const errorSettleMs = config.errorSettleMs ?? RENDERABLE_DEFAULTS.errorSettleMs;
  const maxHeight = config.maxHeight ?? RENDERABLE_DEFAULTS.maxHeight;
  const seamless = config.seamless ?? RENDERABLE_DEFAULTS.seamless;

  const [status, setStatus] = useState<RenderableStatus>("loading");
  const [errorMessage, setErrorMessage] = useState("");
  const [collapsible, setCollapsible] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [viewingSource, setViewingSource] = useState(false);
  const { copied, copy: copyText } = useCopiedText(COPIED_MS);
  const [fullscreen, setFullscreen] = useState(false);
  const chooser = usePathChooser();

  const bodyRef = useRef<HTMLDivElement>(null);
  // The drawing element last seen, for the widget's cleanup: a host that
  // mounted with blank code gets its element only later.
  const drawnElement = useRef<HTMLDivElement | null>(null);
  // The latest code and config, read by timers and awaited renders to tell a
  // stale outcome from the current one.
  const codeRef = useRef(code);
  const configRef = useRef(config);
  configRef.current = config;
  const renderTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const errorTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancelPending = () => {
    if (renderTimer.current) clearTimeout(renderTimer.current);
    if (errorTimer.current) clearTimeout(errorTimer.current);
    renderTimer.current = null;
    errorTimer.current = null;
  };

  // Layout effect: a cached drawing is in place before the first paint, so a
  // re-mounted message does not flash its loading box.
  useLayoutEffect(() => {
    codeRef.current = code;
    cancelPending();
    const element = bodyRef.current;
    if (element) drawnElement.current = element;
    const current = configRef.current;
    if (code.trim() === "" || !element) {
      setStatus("loading");
      return;
    }
    const cached = renderCaches.get(current.label)?.get(code);
    if (cached !== undefined) {
      element.innerHTML = cached;
      setStatus("success");
      return;
    }
    if (current.preview && current.preview.render(code, element) !== false) setStatus("previewing");

    renderTimer.current = setTimeout(() => {
      renderTimer.current = null;
      const target = bodyRef.current;
      if (!target || codeRef.current !== code) return;
      const widget = configRef.current;
      if (!widget.preview) target.replaceChildren();
      const settleFailure = (error: unknown) => {
        if (codeRef.current !== code) return;
        errorTimer.current = setTimeout(() => {
          errorTimer.current = null;
          if (codeRef.current !== code) return;
          setErrorMessage(error instanceof Error ? error.message : String(error));
          setStatus("error");
        }, errorSettleMs);
      };
      let outcome: ReturnType<RenderableConfig["render"]>;
      try {
        outcome = widget.render(code, target);
      } catch (error) {
        settleFailure(error);
        return;
      }
      Promise.resolve(outcome).then((markup) => {
        if (codeRef.current !== code || bodyRef.current !== target) return;
        const drawn = typeof markup === "string" ? markup : target.innerHTML;
        if (drawn !== "") remember(widget.label, code, drawn);
        setStatus("success");
      }, settleFailure);
    }, debounceMs);
    return cancelPending;
  }, [code, debounceMs, errorSettleMs]);

  useEffect(
    () => () => {
      // Marks every pending outcome stale.
      codeRef.current = "\u0000unmounted";
      cancelPending();
      const element = drawnElement.current;
      if (element) configRef.current.cleanup?.(element);
    },
    [],
  );

  useEffect(() => {
    const element = bodyRef.current;
    // A seamless widget is never cut, so it is never measured.
    if (seamless || !element || (status !== "success" && status !== "previewing")) return undefined;
    const measure = () => setCollapsible(drawnHeight(element) > maxHeight);
    measure();
    const observer = new MutationObserver(measure);
    observer.observe(element, { childList: true, subtree: true, attributes: true, attributeFilter: ["style"] });
    return () => observer.disconnect();
  }, [status, seamless, maxHeight]);

  const copy = () => copyText(code);

  const download = async () => {
    const extension = config.fallbackLanguage === "mermaid" ? "mmd" : "html";
    try {
      const path = await chooser.chooseSavePath(t.chat.htmlWidgetDownload, {
        defaultPath: `${config.label}-${Date.now().toString(36)}.${extension}`,
        filters: [{ name: "Source File", extensions: [extension] }],
      });
      if (!path) return;
      await writeTextFile(path, code);
    } catch {
      // A refused dialog or write leaves nothing to do.
    }
  };

  const cut = collapsible && !expanded && (status === "success" || status === "previewing");
  const drawingShown = status !== "loading" && status !== "error" && !viewingSource;
  const showToolbar = status !== "loading" && !viewingSource;
  const toolButton =
    "flex size-7 items-center justify-center rounded-md text-(--tarnix-text-tertiary) transition-colors hover:bg-(--tarnix-bg-hover) hover:text-(--tarnix-text-primary)";
  const roundButton =
    "rounded-md border border-(--tarnix-border) bg-(--tarnix-bg-card) px-3 py-1 text-xs text-(--tarnix-text-secondary) shadow-sm hover:bg-(--tarnix-bg-hover)";

  // Blank code draws nothing at all, not even the loading box.
  if (code.trim() === "") return null;

  return (
    <div
      data-renderable={kind ?? config.fallbackLanguage}
      data-status={status}
      {...(cut ? { "data-collapsed": "true" } : {})}
      className={cn(
        "group relative my-2",
        !seamless && "overflow-hidden rounded-lg border border-(--tarnix-border-subtle) bg-(--tarnix-bg-card)",
      )}
    >
      {status === "loading" &&
        (seamless ? (
          <div data-renderable-skeleton="" className="flex flex-col gap-2 py-2">
            {[0, 1].map((group) => (
              <div key={group} className="flex animate-pulse flex-col gap-2">
                <div className="h-3 w-1/3 rounded bg-(--tarnix-bg-pressed)" />
                <div className="h-3 w-full rounded bg-(--tarnix-bg-pressed)" />
                <div className="h-3 w-5/6 rounded bg-(--tarnix-bg-pressed)" />
              </div>
            ))}
          </div>
        ) : (
          <div className="flex min-h-[100px] items-center justify-center text-sm text-(--tarnix-text-muted)">
            {config.i18n.loading}
          </div>
        ))}

      {status === "error" && !viewingSource && (
        <div>
          <div className="px-3 pt-2 text-xs text-(--tarnix-text-muted)" title={errorMessage} data-renderable-error="">
            {config.i18n.renderError}
          </div>
          <CodeBlock codeString={code} language={config.fallbackLanguage} />
        </div>
      )}

      {viewingSource && (
        <div>
          <CodeBlock codeString={code} language={config.fallbackLanguage} />
          {status === "success" && (
            <div className="flex justify-end px-2 pb-2">
              <button type="button" className={roundButton} onClick={() => setViewingSource(false)}>
                {config.i18n.viewPreview ?? t.chat.htmlWidgetViewPreview}
              </button>
            </div>
          )}
        </div>
      )}

      <div className={cn(!drawingShown && "hidden")}>
        <div className={cn("relative", cut && "overflow-hidden")} style={cut ? { maxHeight } : undefined}>
          <div ref={bodyRef} data-renderable-body="" className={cn(!seamless && "flex justify-center p-3 [&>svg]:max-w-full")} />
          {status === "previewing" && (
            <div aria-hidden="true" className="pointer-events-none absolute inset-0 overflow-hidden">
              <div className="tarnix-shimmer absolute inset-y-0 w-1/2 bg-gradient-to-r from-transparent via-white/40 to-transparent" />
            </div>
          )}
          {cut && (
            <div className="absolute inset-x-0 bottom-0 flex justify-center bg-gradient-to-t from-(--tarnix-bg-card) to-transparent pt-10 pb-2">
              <button type="button" className={roundButton} aria-label={config.i18n.expand} onClick={() => setExpanded(true)}>
                {config.i18n.expand}
              </button>
            </div>
          )}
        </div>
        {collapsible && expanded && (
          <div className="flex justify-center pb-2">
            <button type="button" className={roundButton} aria-label={config.i18n.collapse} onClick={() => setExpanded(false)}>
              {config.i18n.collapse}
            </button>
          </div>
        )}
      </div>

      {showToolbar && (
        <div className="absolute top-1.5 right-1.5 z-10 flex items-center gap-0.5 rounded-md border border-(--tarnix-border-subtle) bg-(--tarnix-bg-card) p-0.5 opacity-0 shadow-sm transition-opacity group-hover:opacity-100 focus-within:opacity-100">
          <button type="button" className={toolButton} title={copied ? "✓" : "Copy"} aria-label={copied ? "✓" : "Copy"} onClick={copy}>
            {copied ? <Check className="size-3.5" /> : <Copy className="size-3.5" />}
          </button>
          <button type="button" className={toolButton} title="Download" aria-label="Download" onClick={() => void download()}>
            <Download className="size-3.5" />
          </button>
          {config.buildFullscreenHtml && (
            <button type="button" className={toolButton} title="Fullscreen" aria-label="Fullscreen" onClick={() => setFullscreen(true)}>
              <Maximize2 className="size-3.5" />
            </button>
          )}
          <button type="button" className={toolButton} title="View source" aria-label="View source" onClick={() => setViewingSource(true)}>
            <Code className="size-3.5" />
          </button>
        </div>
      )}

      {fullscreen &&
        config.buildFullscreenHtml &&
        createPortal(
          <div
            data-renderable-fullscreen=""
            className="fixed inset-0 z-50 flex items-center justify-center bg-black/50"
            onClick={(event) => {
              if (event.target === event.currentTarget) setFullscreen(false);
            }}
          >
            <div className="relative h-[85vh] w-[90vw] max-w-6xl overflow-hidden rounded-lg bg-white shadow-xl">
              <iframe
                data-fullscreen-frame=""
                title={config.label}
                sandbox="allow-scripts"
                srcDoc={config.buildFullscreenHtml(code)}
                className="block h-full w-full border-0"
              />
              <button
                type="button"
                aria-label={t.common.close}
                title={t.common.close}
                onClick={() => setFullscreen(false)}
                className="absolute top-2 right-2 flex size-8 items-center justify-center rounded-full bg-(--tarnix-bg-card) text-(--tarnix-text-secondary) shadow hover:bg-(--tarnix-bg-hover)"
              >
                <X className="size-4" />
              </button>
            </div>
          </div>,
          document.body,
        )}
      {chooser.field}
    </div>
  );
}
