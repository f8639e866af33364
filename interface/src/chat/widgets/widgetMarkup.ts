// Text work on a widget's code before it reaches its frame: what a streaming
// widget may show, whether it shows anything yet, which scripts it will load,
// and how an SVG block becomes a widget. Pure, so it is tested without a frame.

/** How an empty canvas looks until the widget's script draws into it. */
export const CANVAS_PLACEHOLDER_STYLE =
  "display:flex;align-items:center;justify-content:center;min-height:200px;background:var(--tarnix-bg-secondary);border-radius:8px;color:var(--tarnix-text-muted);font-size:13px;";

const CANVAS_PLACEHOLDER_TEXT = "图表加载中…";

const SCRIPT_BLOCK = /<script\b[^>]*>[\s\S]*?<\/script\s*>/gi;
const TRAILING_SCRIPT = /<script\b[\s\S]*$/i;
const QUOTED_HANDLER = /\s+on[a-z]+\s*=\s*"[^"]*"/gi;
const EMPTY_CANVAS = /<canvas\b([^>]*)>\s*<\/canvas\s*>/gi;

/**
 * The markup a streaming widget shows: no scripts (complete or still
 * arriving), no double-quoted event handlers, and a placeholder where a
 * script would draw a chart. The frame cleans it again on a parsed tree; this
 * pass keeps the preview from showing half a script as text.
 */
export function partialMarkup(code: string): string {
  return code
    .replace(SCRIPT_BLOCK, "")
    .replace(TRAILING_SCRIPT, "")
    .replace(QUOTED_HANDLER, "")
    .replace(EMPTY_CANVAS, (_whole, attributes: string) => {
      // The placeholder's style comes first: of two style attributes the first one counts.
      return `<div style="${CANVAS_PLACEHOLDER_STYLE}"${attributes}>${CANVAS_PLACEHOLDER_TEXT}</div>`;
    });
}

/** Whether the code ends inside a script whose closing tag has not arrived yet. */
export function scriptStillArriving(code: string): boolean {
  return TRAILING_SCRIPT.test(code.replace(SCRIPT_BLOCK, ""));
}

const INVISIBLE = [
  /<style\b[^>]*>[\s\S]*?<\/style\s*>/gi,
  /<script\b[^>]*>[\s\S]*?<\/script\s*>/gi,
  /<!--[\s\S]*?-->/g,
  // Still arriving: everything after an opening that has not closed yet.
  /<(style|script)\b[\s\S]*$/i,
  /<!--[\s\S]*$/,
  /<title\b[^>]*>[\s\S]*?<\/title\s*>/gi,
  /<(meta|link|title)\b[^>]*>/gi,
];

/** Whether the code shows any text once styles, scripts, comments, head tags and all markup are set aside. */
export function hasVisibleText(code: string): boolean {
  let rest = code;
  for (const pattern of INVISIBLE) rest = rest.replace(pattern, "");
  return rest.replace(/<[^>]*>/g, "").trim() !== "";
}

const SCRIPT_SOURCE = /<script\b[^>]*?\ssrc\s*=\s*(["'])(.*?)\1/gi;

/** The address of every script the code loads, in order. */
export function scriptAddresses(code: string): string[] {
  return Array.from(code.matchAll(SCRIPT_SOURCE), (match) => match[2] ?? "").filter((address) => address !== "");
}

const SVG_PAGE_STYLE =
  "<style>body{margin:0;display:flex;align-items:center;justify-content:center;background:#fff;padding:16px;}svg{max-width:100%;height:auto;}</style>";

/** An SVG block as the widget that shows it, centred on a white page; nothing while the block is blank. */
export function svgWidgetCode(svg: string): string {
  return svg.trim() === "" ? "" : `${SVG_PAGE_STYLE}\n${svg}`;
}
