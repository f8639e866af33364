// Model-written HTML, style and script, live inside the message: streamed
// into a sandboxed frame as it arrives (without running anything), then run
// once in full when the code has gone quiet.

import { useMemo, useState } from "react";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { openUrl } from "../../platform/opener";
import { disposeFrame, finalizeInFrame, previewInFrame } from "./htmlWidgetFrame";
import type { RenderableConfig } from "./renderableConfig";
import { RenderableCodeBlock, type RenderableKind } from "./RenderableCodeBlock";
import { fullscreenWidgetDocument } from "./widgetDocument";
import { hasVisibleText } from "./widgetMarkup";

const log = createLogger("HtmlWidgetBlock");

export function HtmlWidget({ code, kind }: { code: string; kind: RenderableKind }) {
  const { t } = useI18n();
  // The address a widget asked to open, offered under it until the user opens or dismisses it.
  const [link, setLink] = useState<string | null>(null);
  const config = useMemo<RenderableConfig>(
    () => ({
      label: t.chat.htmlWidgetLabel,
      fallbackLanguage: "html",
      seamless: true,
      debounceMs: 200,
      errorSettleMs: 1000,
      maxHeight: 600,
      preview: {
        render: (streamed, element) => {
          if (!hasVisibleText(streamed)) return false;
          previewInFrame(element, streamed, setLink);
          return true;
        },
      },
      render: (final, element) => {
        finalizeInFrame(element, final, setLink);
        // Nothing to cache: the frame's document is the drawing.
        return "";
      },
      cleanup: disposeFrame,
      buildFullscreenHtml: fullscreenWidgetDocument,
      i18n: {
        loading: t.chat.htmlWidgetLoading,
        renderError: t.chat.htmlWidgetRenderError,
        expand: t.chat.htmlWidgetExpand,
        collapse: t.chat.htmlWidgetCollapse,
        viewPreview: t.chat.htmlWidgetViewPreview,
      },
    }),
    [t],
  );

  const open = (url: string) => {
    openUrl(url).catch((error: unknown) => log.warn("widget link could not be opened:", error));
  };

  return (
    <div>
      <RenderableCodeBlock code={code} config={config} kind={kind} />
      {link !== null && (
        <div
          data-widget-link-bar=""
          className="mt-1 flex items-center gap-2 rounded-md border border-(--tarnix-border) bg-(--tarnix-bg-muted) px-3 py-1.5 text-xs text-(--tarnix-text-secondary)"
        >
          <span data-widget-link-url="" className="min-w-0 flex-1 truncate" title={link}>
            {link}
          </span>
          <button
            type="button"
            className="shrink-0 rounded px-2 py-0.5 text-(--tarnix-clay) hover:bg-(--tarnix-bg-hover)"
            aria-label={t.chat.openInBrowser}
            onClick={() => open(link)}
          >
            {t.chat.openInBrowser}
          </button>
          <button
            type="button"
            className="shrink-0 rounded px-2 py-0.5 hover:bg-(--tarnix-bg-hover)"
            aria-label={t.common.close}
            onClick={() => setLink(null)}
          >
            {t.common.close}
          </button>
        </div>
      )}
    </div>
  );
}

export default function HtmlWidgetBlock({ code }: { code: string }) {
  return <HtmlWidget code={code} kind="html" />;
}
