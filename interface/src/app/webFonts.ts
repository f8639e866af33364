/**
 * The web fonts' style sheet, added by script rather than written into the
 * page: a style sheet in the page's head holds the first paint until the font
 * host answers (or, offline, until the request fails). Added this way the
 * frame paints in the fallback fonts and the web fonts swap in when they come.
 */

export const WEB_FONTS_URL =
  "https://fonts.googleapis.com/css2?family=JetBrains+Mono:wght@400;500;600&family=Noto+Sans+SC:wght@400..700&family=Public+Sans:wght@400..800&display=swap";

export function loadWebFonts(doc: Document = document): void {
  if (doc.querySelector(`link[rel="stylesheet"][href="${WEB_FONTS_URL}"]`)) return;
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = WEB_FONTS_URL;
  doc.head.append(link);
}
