// Tolerant find-and-replace for skill patches: an exact match first, then one
// that ignores the indentation of whole lines, then one that treats every run
// of blanks and tabs as a single blank. Pure text functions.

export type EditStrategy = "exact" | "line_trimmed" | "whitespace_normalized";

export interface EditMatchResult {
  newContent: string;
  matchCount: number;
  strategy: EditStrategy | null;
  error: string | null;
}

/** A matched range of the content: [start, end). */
interface Span {
  start: number;
  end: number;
}

export interface FileStructure {
  total_lines: number;
  headings: string[];
}

export interface ClosestMatch {
  line_text: string;
  line_number: number;
  surrounding_context: string;
}

export interface ClosestMatchHint {
  file_structure: FileStructure;
  closest_match?: ClosestMatch;
}

const NOT_FOUND =
  "Could not find a match for old_string in the file (tried exact, line-trimmed, whitespace-normalized).";

function failed(content: string, error: string): EditMatchResult {
  return { newContent: content, matchCount: 0, strategy: null, error };
}

function exactSpans(content: string, oldText: string): Span[] {
  const spans: Span[] = [];
  for (let at = content.indexOf(oldText); at !== -1; at = content.indexOf(oldText, at + oldText.length)) {
    spans.push({ start: at, end: at + oldText.length });
  }
  return spans;
}

const hasEdgeSpace = (line: string) => line.trim() !== line;

function lineTrimmedSpans(content: string, oldText: string): Span[] {
  const lines = content.split("\n");
  const oldLines = oldText.split("\n");
  const endsWithBreak = oldText.endsWith("\n");
  if (endsWithBreak) oldLines.pop();
  // Without edge white space anywhere the exact pass has already seen every candidate.
  if (!lines.some(hasEdgeSpace) && !oldLines.some(hasEdgeSpace)) return [];
  const wanted = oldLines.map((line) => line.trim());
  const starts: number[] = [];
  let offset = 0;
  for (const line of lines) {
    starts.push(offset);
    offset += line.length + 1;
  }
  const spans: Span[] = [];
  let i = 0;
  while (i + wanted.length <= lines.length) {
    if (!wanted.every((text, k) => lines[i + k]!.trim() === text)) {
      i++;
      continue;
    }
    const last = i + wanted.length - 1;
    let end = starts[last]! + lines[last]!.length;
    if (endsWithBreak && last < lines.length - 1) end++;
    spans.push({ start: starts[i]!, end });
    i = last + 1;
  }
  return spans;
}

/** The text with every run of blanks and tabs made one blank, and where each of its characters came from. */
function normalizeBlanks(text: string): { text: string; origin: number[] } {
  let out = "";
  const origin: number[] = [];
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]!;
    const blank = ch === " " || ch === "\t";
    if (blank && i > 0 && (text[i - 1] === " " || text[i - 1] === "\t")) continue;
    out += blank ? " " : ch;
    origin.push(i);
  }
  return { text: out, origin };
}

function whitespaceNormalizedSpans(content: string, oldText: string): Span[] {
  const normContent = normalizeBlanks(content);
  const normOld = normalizeBlanks(oldText).text;
  if (normContent.text === content && normOld === oldText) return [];
  return exactSpans(normContent.text, normOld).map(({ start, end }) => ({
    start: normContent.origin[start]!,
    end: normContent.origin[end - 1]! + 1,
  }));
}

const STRATEGIES: ReadonlyArray<[EditStrategy, (content: string, oldText: string) => Span[]]> = [
  ["exact", exactSpans],
  ["line_trimmed", lineTrimmedSpans],
  ["whitespace_normalized", whitespaceNormalizedSpans],
];

/** The content with every span replaced by `newText`; spans in order and apart. */
function replaceSpans(content: string, spans: Span[], newText: string): string {
  const parts: string[] = [];
  let at = 0;
  for (const { start, end } of spans) {
    parts.push(content.slice(at, start), newText);
    at = end;
  }
  parts.push(content.slice(at));
  return parts.join("");
}

const resultLength = (content: string, spans: Span[], newText: string) =>
  spans.reduce((length, { start, end }) => length + newText.length - (end - start), content.length);

/**
 * Replaces `oldText` in `content` by `newText` using the first strategy that
 * finds it. More than one match is an error unless `replaceAll`; so is a
 * result longer than `maxLength` characters, which is refused before it is built.
 */
export function findEditMatch(
  content: string,
  oldText: string,
  newText: string,
  replaceAll = false,
  maxLength = Infinity,
): EditMatchResult {
  if (oldText === "") return failed(content, "old_string cannot be empty");
  if (oldText === newText) return failed(content, "old_string and new_string are identical");
  for (const [strategy, find] of STRATEGIES) {
    const spans = find(content, oldText);
    if (spans.length === 0) continue;
    if (spans.length > 1 && !replaceAll) {
      return failed(
        content,
        `Found ${spans.length} matches for old_string using '${strategy}' strategy. Provide more surrounding context to make the match unique, or pass replace_all=true.`,
      );
    }
    if (resultLength(content, spans, newText) > maxLength) {
      return failed(content, `post-patch content exceeds ${maxLength} chars — consider splitting into supporting files.`);
    }
    return { newContent: replaceSpans(content, spans, newText), matchCount: spans.length, strategy, error: null };
  }
  return failed(content, NOT_FOUND);
}

function commonPrefixLength(a: string, b: string): number {
  let n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) n++;
  return n;
}

/** What a failed patch answers to help the next try: the file's outline and the line most like old_string's first. */
export function closestMatchHint(fileText: string, oldString: string): ClosestMatchHint {
  const lines = fileText.split("\n");
  const headings = lines.filter((line) => /^#{1,6}\s+\S/.test(line)).slice(0, 5);
  const hint: ClosestMatchHint = { file_structure: { total_lines: lines.length, headings } };
  const probe = (oldString.split("\n")[0] ?? "").trim();
  let best = -1;
  let bestLength = 0;
  lines.forEach((line, i) => {
    const trimmed = line.trim();
    if (trimmed === "") return;
    const length = commonPrefixLength(trimmed, probe);
    if (best === -1 || length > bestLength) {
      best = i;
      bestLength = length;
    }
  });
  if (best !== -1 && bestLength >= 3) {
    hint.closest_match = {
      line_text: lines[best]!,
      line_number: best + 1,
      surrounding_context: lines.slice(Math.max(0, best - 2), best + 3).join("\n"),
    };
  }
  return hint;
}
