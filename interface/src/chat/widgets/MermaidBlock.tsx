// A fenced "mermaid" block drawn as a diagram. Mermaid (and the KaTeX it
// uses for formulas in labels) is large, so it loads with the first diagram.

import { useMemo } from "react";
import type { Mermaid } from "mermaid";
import { putBounded } from "../../base/utils";
import { useI18n } from "../../i18n";
import type { RenderableConfig } from "./renderableConfig";
import { RenderableCodeBlock } from "./RenderableCodeBlock";

declare const __TARNIX_TEST_HOOKS__: boolean;

/** Test builds count library loads and renders, so a browser test can tell a cache hit from a second render. */
function countWidgetEvent(key: "mermaidLoads" | "mermaidRenders"): void {
  if (!__TARNIX_TEST_HOOKS__) return;
  const holder = window as { __tarnixWidgets?: { mermaidLoads: number; mermaidRenders: number } };
  holder.__tarnixWidgets ??= { mermaidLoads: 0, mermaidRenders: 0 };
  holder.__tarnixWidgets[key] += 1;
}

const FONT_FAMILY = "system-ui, -apple-system, sans-serif";

let loading: Promise<Mermaid> | null = null;

function loadMermaid(): Promise<Mermaid> {
  loading ??= import("mermaid").then(
    ({ default: mermaid }) => {
      countWidgetEvent("mermaidLoads");
      // Security level "strict" keeps diagram text from running script or
      // binding click handlers; Mermaid's own `secure` list (left as shipped)
      // keeps a diagram's init directive from lowering it.
      mermaid.initialize({
        startOnLoad: false,
        theme: "base",
        themeVariables: {
          primaryColor: "#faf0e6",
          primaryTextColor: "#29261b",
          primaryBorderColor: "#d97757",
          lineColor: "#888579",
          secondaryColor: "#f5f0ea",
          tertiaryColor: "#ebe6df",
          fontFamily: FONT_FAMILY,
        },
        securityLevel: "strict",
        fontFamily: FONT_FAMILY,
      });
      return mermaid;
    },
    (error: unknown) => {
      // A failed chunk load is tried again with the next diagram.
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** Drawn diagrams by code, for the full-screen page. */
const DIAGRAM_LIMIT = 30;
const diagrams = new Map<string, string>();

function randomBase36(length: number): string {
  let text = "";
  while (text.length < length) text += Math.random().toString(36).slice(2);
  return text.slice(0, length);
}

/** Mermaid draws in the page's body and, on some failures, leaves its scratch elements there. */
function removeStrays(id: string): void {
  const strays = new Set<Element>();
  for (const found of [document.getElementById(id), document.getElementById(`d${id}`)]) if (found) strays.add(found);
  for (const found of document.querySelectorAll(`[data-id="${CSS.escape(id)}"]`)) strays.add(found);
  for (const child of document.body.children) {
    if (child.matches('#d-mermaid, .error-icon, [id^="dmermaid-"]')) strays.add(child);
  }
  for (const stray of strays) stray.remove();
}

// One diagram at a time: Mermaid draws each in a scratch element of the
// page's body, and the clean-up after one render would take away the scratch
// element of another still drawing.
let drawing: Promise<unknown> = Promise.resolve();

function renderDiagram(code: string, element: HTMLElement): Promise<string> {
  const turn = drawing.then(() => drawDiagram(code, element));
  drawing = turn.catch(() => {});
  return turn;
}

async function drawDiagram(code: string, element: HTMLElement): Promise<string> {
  const mermaid = await loadMermaid();
  const id = `mermaid-${Date.now().toString(36)}${randomBase36(6)}`;
  try {
    countWidgetEvent("mermaidRenders");
    const { svg } = await mermaid.render(id, code);
    removeStrays(id);
    element.innerHTML = svg;
    putBounded(diagrams, code, svg, DIAGRAM_LIMIT);
    return svg;
  } catch (error) {
    removeStrays(id);
    console.error("[MermaidBlock] render failed:", error instanceof Error ? error.message : String(error));
    throw error;
  }
}

/** The full-screen page: the remembered diagram centred at the top; empty when it is not remembered. */
export function diagramPage(code: string): string {
  const svg = diagrams.get(code);
  if (svg === undefined) return "";
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    // A drawn diagram needs nothing but its inline styles and data images.
    `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:">` +
    "<style>" +
    "body{margin:0;padding:40px;background:#fff;overflow:auto;display:flex;justify-content:center;align-items:flex-start;}" +
    "svg{max-width:100%;height:auto;}" +
    `</style></head><body>${svg}</body></html>`
  );
}

export default function MermaidBlock({ code }: { code: string }) {
  const { t } = useI18n();
  const config = useMemo<RenderableConfig>(
    () => ({
      label: "mermaid",
      fallbackLanguage: "mermaid",
      render: renderDiagram,
      buildFullscreenHtml: diagramPage,
      debounceMs: 300,
      errorSettleMs: 1000,
      maxHeight: 400,
      i18n: {
        loading: t.chat.mermaidLoading,
        renderError: t.chat.mermaidRenderError,
        expand: t.chat.mermaidExpand,
        collapse: t.chat.mermaidCollapse,
      },
    }),
    [t],
  );
  return <RenderableCodeBlock code={code} config={config} kind="mermaid" />;
}
