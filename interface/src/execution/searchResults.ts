// Reading search results out of tool output, and the sources list that an
// answer may end with: parsing it into entries and cutting it off the text.

import type { SearchResult } from "./types";

const SEARCH_MARKER = /<!--SEARCH_JSON:([\s\S]*?)-->/;

/**
 * The marker that carries a result list in a tool's text, as
 * `parseSearchResults` reads it back. Every ">" of the JSON (which can only
 * stand inside its strings) is written as the escape "\u003e", so that no
 * text of a result, "-->" included, ends the comment early.
 */
export function searchResultsMarker(results: readonly unknown[]): string {
  return `<!--SEARCH_JSON:${JSON.stringify(results).replace(/>/g, "\\u003e")}-->`;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function parseJsonArray(text: string): unknown[] | null {
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function toSearchResults(items: unknown[]): SearchResult[] {
  const results: SearchResult[] = [];
  for (const item of items) {
    if (typeof item !== "object" || item === null || Array.isArray(item)) continue;
    const r = item as Record<string, unknown>;
    results.push({ title: str(r.title), url: str(r.url), snippet: str(r.snippet), source: str(r.source) });
  }
  return results;
}

/**
 * The results of a search: the array in the first "<!--SEARCH_JSON:…-->"
 * marker, else the text itself when it is a JSON array; null otherwise.
 */
export function parseSearchResults(text: unknown): SearchResult[] | null {
  if (typeof text !== "string") return null;
  const marked = SEARCH_MARKER.exec(text);
  const fromMarker = marked ? parseJsonArray(marked[1] ?? "") : null;
  const items = fromMarker ?? parseJsonArray(text.trim());
  return items ? toSearchResults(items) : null;
}

// ------------------------------------------------------------ sources lists

const HEADING_WORDS = "(?:参考来源|参考资料|参考|来源|References|Reference|Sources|Source)";
/** A heading line's start: line breaks, up to three "#", the word, an optional ":". */
const HEADING = `(?:^|\\r?\\n)(?:\\r?\\n)*[ \\t]*(?:#{1,3}[ \\t]*)?${HEADING_WORDS}[ \\t]*:?`;
const URL_START = "https?:\\/\\/";

/**
 * The heading on its own line, then to the end only lines that hold a web
 * address (blank lines between them allowed). The look-ahead keeps the
 * matching of each line to one way, so a near miss fails fast.
 */
const SOURCES_BLOCK = new RegExp(
  `${HEADING}[ \\t]*(?:\\r?\\n)+(?:(?=[^\\r\\n]*${URL_START})[^\\r\\n]*(?:(?:\\r?\\n)+|$))+\\s*$`,
  "i",
);
/** The heading followed on the same (last) line by entries; each entry is checked below. */
const SOURCES_LINE = new RegExp(`${HEADING}[ \\t]*(\\[\\d{1,2}\\][^\\r\\n]*?)\\s*$`, "i");
const ENTRY_START = /(?=\[\d{1,2}\])/;
const HAS_URL = new RegExp(URL_START);

/** Removes a trailing sources list and trims the end of the text. */
export function stripSourcesSection(text: unknown): string {
  if (typeof text !== "string") return "";
  const block = SOURCES_BLOCK.exec(text);
  if (block) return text.slice(0, block.index).trimEnd();
  const line = SOURCES_LINE.exec(text);
  if (line && (line[1] ?? "").split(ENTRY_START).every((entry) => HAS_URL.test(entry))) {
    return text.slice(0, line.index).trimEnd();
  }
  return text.trimEnd();
}

/** Latin heading words count as whole words only ("Resources" is not one). */
const HEADING_WORD = /参考来源|参考资料|参考|来源|\b(?:References|Reference|Sources|Source)\b/i;
const SOURCE_ENTRY = /\[(\d{1,2})\]([^[\r\n]*?)(https?:\/\/[^\s()[\]{}<>（）【】《》「」]+)/g;
const TITLE_BRACKETS = /[《》「」【】]/g;
const TRAILING_DASH = /[\s\-—–]*[-—–]$/;

function hostOf(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return "";
  }
}

/** The "[n] title address" entries after the first sources heading of an answer, or null. */
export function parseSourcesSection(text: unknown): SearchResult[] | null {
  if (typeof text !== "string") return null;
  const heading = HEADING_WORD.exec(text);
  if (!heading) return null;
  const rest = text.slice(heading.index + heading[0].length);
  const results: SearchResult[] = [];
  for (const [, n, rawTitle, url] of rest.matchAll(SOURCE_ENTRY)) {
    if (url === undefined) continue;
    const title = (rawTitle ?? "").replace(TITLE_BRACKETS, "").trim().replace(TRAILING_DASH, "").trim();
    results.push({ title: title || `Source ${n}`, url, snippet: "", source: hostOf(url) });
  }
  return results.length > 0 ? results : null;
}
