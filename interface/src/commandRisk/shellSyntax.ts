/**
 * Just enough POSIX shell syntax to find the commands in a command line:
 * quotes, escapes, comments, here-documents and the separators between
 * commands, and the bodies of command substitution ($(...) and backquotes),
 * process substitution (<(...), >(...)) and subshells, each body a command
 * list of its own.
 *
 * The scan never fails: text the shell would reject (an unclosed quote or
 * parenthesis) simply runs to the end. It is a single pass without
 * recursion, so deep nesting and very long input cost time in proportion to
 * their length.
 */

/** One command of a list: the text between two separators, trimmed. */
export interface ShellSegment {
  /** Where the segment begins in its list's text. */
  start: number;
  text: string;
}

export interface CommandList {
  /**
   * The list's own text: separators stay, the bodies of nested lists are
   * left out (their brackets stay, as in "echo $()").
   */
  text: string;
  segments: ShellSegment[];
}

export interface ShellScan {
  /** The top-level list first, then every nested list in the order it opens. */
  lists: CommandList[];
  /**
   * The scanned text with every newline and single "&" that separates two
   * commands written as ";", and every "|&" as "| ".
   */
  asSemicolons: string;
}

interface Heredoc {
  delimiter: string;
  stripTabs: boolean;
}

class ListBuilder {
  private readonly chunks: string[] = [];
  private length = 0;
  private segmentStart = 0;
  private readonly bounds: Array<[number, number]> = [];
  /** Here-documents whose bodies begin after the next newline. */
  heredocs: Heredoc[] = [];
  /** Parentheses inside a word (glob patterns, "f()"), closed by their own ")". */
  wordParens = 0;

  constructor(
    readonly index: number,
    readonly nested: boolean,
  ) {}

  append(text: string): void {
    if (text === "") return;
    this.chunks.push(text);
    this.length += text.length;
  }

  /** Ends the current segment; the separator itself belongs to no segment. */
  separate(separator: string): void {
    this.bounds.push([this.segmentStart, this.length]);
    this.append(separator);
    this.segmentStart = this.length;
  }

  finish(): CommandList {
    this.bounds.push([this.segmentStart, this.length]);
    const text = this.chunks.join("");
    const segments: ShellSegment[] = [];
    for (const [from, to] of this.bounds) {
      const raw = text.slice(from, to);
      const trimmed = raw.trim();
      if (trimmed !== "") segments.push({ start: from + raw.length - raw.trimStart().length, text: trimmed });
    }
    return { text, segments };
  }
}

type Frame = { kind: "list"; list: ListBuilder } | { kind: "dquote" } | { kind: "param" };

interface Rewrite {
  at: number;
  length: number;
  text: string;
}

interface ScanState {
  source: string;
  lists: Array<CommandList | undefined>;
  rewrites: Rewrite[];
  /** Backquote bodies still to scan, each with the list index reserved for it. */
  pending: Array<{ from: number; to: number; index: number }>;
}

const BLANK = new Set([" ", "\t", "\n", "\r", "\v", "\f"]);
const OPERATOR = new Set([";", "&", "|", "(", ")", "<", ">"]);

export function scanShell(source: string): ShellScan {
  const state: ScanState = { source, lists: [undefined], rewrites: [], pending: [] };
  scanRange(state, 0, source.length, 0);
  for (let next = state.pending.shift(); next; next = state.pending.shift()) {
    scanRange(state, next.from, next.to, next.index);
  }
  const lists = state.lists.map((list) => list ?? { text: "", segments: [] });
  return { lists, asSemicolons: applyRewrites(source, state.rewrites) };
}

function applyRewrites(source: string, rewrites: Rewrite[]): string {
  if (rewrites.length === 0) return source;
  rewrites.sort((a, b) => a.at - b.at);
  const parts: string[] = [];
  let from = 0;
  for (const { at, length, text } of rewrites) {
    parts.push(source.slice(from, at), text);
    from = at + length;
  }
  parts.push(source.slice(from));
  return parts.join("");
}

/** Scans source[from, to) as one command list stored at `index`. */
function scanRange(state: ScanState, from: number, to: number, index: number): void {
  const src = state.source;
  const root = new ListBuilder(index, false);
  const frames: Frame[] = [{ kind: "list", list: root }];
  const open: ListBuilder[] = [root];
  const list = (): ListBuilder => open[open.length - 1] ?? root;
  const at = (i: number): string => (i >= from && i < to ? src.charAt(i) : "");
  const wordStart = (i: number): boolean => i === from || BLANK.has(at(i - 1)) || OPERATOR.has(at(i - 1));

  const openList = (opener: string): void => {
    list().append(opener);
    const nested = new ListBuilder(state.lists.length, true);
    state.lists.push(undefined);
    frames.push({ kind: "list", list: nested });
    open.push(nested);
  };
  const closeList = (): void => {
    const closed = open.pop();
    frames.pop();
    if (closed) state.lists[closed.index] = closed.finish();
    list().append(")");
  };
  /** A backquoted body ends at the next unescaped backquote; it is scanned later. */
  const backquote = (i: number): number => {
    let k = i + 1;
    while (k < to && src.charAt(k) !== "`") k += src.charAt(k) === "\\" ? 2 : 1;
    const close = Math.min(k, to);
    if (close > i + 1) {
      state.pending.push({ from: i + 1, to: close, index: state.lists.length });
      state.lists.push(undefined);
    }
    list().append(close < to ? "``" : "`");
    return close < to ? close + 1 : to;
  };

  let i = from;
  while (i < to) {
    const frame = frames[frames.length - 1] ?? frames[0]!;
    const c = src.charAt(i);
    const next = at(i + 1);

    // Shared by unquoted text, double quotes and ${...}.
    if (c === "\\") {
      list().append(src.slice(i, Math.min(i + 2, to)));
      i += 2;
      continue;
    }
    if (c === "`") {
      i = backquote(i);
      continue;
    }
    if (c === "$" && next === "(") {
      openList("$(");
      i += 2;
      continue;
    }
    if (c === "$" && next === "{") {
      list().append("${");
      frames.push({ kind: "param" });
      i += 2;
      continue;
    }

    if (frame.kind === "dquote") {
      list().append(c);
      if (c === '"') frames.pop();
      i += 1;
      continue;
    }
    if (frame.kind === "param") {
      list().append(c);
      if (c === "}") frames.pop();
      else if (c === '"') frames.push({ kind: "dquote" });
      i += 1;
      continue;
    }

    const current = frame.list;
    if (c === "'") {
      const close = src.indexOf("'", i + 1);
      const end = close === -1 || close >= to ? to : close + 1;
      current.append(src.slice(i, end));
      i = end;
      continue;
    }
    if (c === "$" && next === "'") {
      let k = i + 2;
      while (k < to && src.charAt(k) !== "'") k += src.charAt(k) === "\\" ? 2 : 1;
      const end = Math.min(k + 1, to);
      current.append(src.slice(i, end));
      i = end;
      continue;
    }
    if (c === '"') {
      current.append(c);
      frames.push({ kind: "dquote" });
      i += 1;
      continue;
    }
    if ((c === "<" || c === ">") && next === "(") {
      openList(c + "(");
      i += 2;
      continue;
    }
    if (c === "(") {
      // A subshell (or an assignment's "=(...)") opens a list; a "(" inside a
      // word is part of a glob pattern or a function name.
      if (wordStart(i) || at(i - 1) === "=") {
        openList("(");
      } else {
        current.append(c);
        current.wordParens += 1;
      }
      i += 1;
      continue;
    }
    if (c === ")") {
      if (current.wordParens > 0) {
        current.wordParens -= 1;
        current.append(c);
      } else if (current.nested) {
        closeList();
      } else {
        current.append(c);
      }
      i += 1;
      continue;
    }
    if (c === "#" && wordStart(i)) {
      const newline = src.indexOf("\n", i);
      const end = newline === -1 || newline >= to ? to : newline;
      current.append(src.slice(i, end));
      i = end;
      continue;
    }
    if (c === "<" && next === "<") {
      if (at(i + 2) === "<") {
        current.append("<<<"); // a here-string, not a here-document
        i += 3;
      } else {
        i = hereDocument(src, i, to, current);
      }
      continue;
    }
    if ((c === "&" && next === "&") || (c === "|" && next === "|")) {
      current.separate(c + next);
      i += 2;
      continue;
    }
    if (c === "|") {
      if (at(i - 1) === ">") {
        current.append(c); // ">|" is a redirection
        i += 1;
      } else if (next === "&") {
        current.separate("|&");
        state.rewrites.push({ at: i, length: 2, text: "| " });
        i += 2;
      } else {
        current.separate(c);
        i += 1;
      }
      continue;
    }
    if (c === ";") {
      current.separate(c);
      i += 1;
      continue;
    }
    if (c === "&") {
      const previous = at(i - 1);
      if (previous === ">" || previous === "<" || next === ">") {
        current.append(c); // ">&", "<&", "&>": redirections
      } else {
        current.separate(c);
        state.rewrites.push({ at: i, length: 1, text: ";" });
      }
      i += 1;
      continue;
    }
    if (c === "\n") {
      if (current.heredocs.length > 0) {
        const end = skipHereDocumentBodies(src, i + 1, to, current.heredocs);
        current.heredocs = [];
        current.append(src.slice(i, end));
        i = end;
        continue;
      }
      current.separate(c);
      state.rewrites.push({ at: i, length: 1, text: ";" });
      i += 1;
      continue;
    }
    current.append(c);
    i += 1;
  }

  // Whatever is still open ends with the text.
  for (let nested = open.pop(); nested; nested = open.pop()) {
    state.lists[nested.index] = nested.finish();
  }
}

/** Reads "<<WORD" or "<<-WORD" and remembers the delimiter; returns the index after it. */
function hereDocument(src: string, i: number, to: number, list: ListBuilder): number {
  let j = i + 2;
  const stripTabs = src.charAt(j) === "-" && j < to;
  if (stripTabs) j += 1;
  while (j < to && (src.charAt(j) === " " || src.charAt(j) === "\t")) j += 1;
  let delimiter = "";
  while (j < to) {
    const d = src.charAt(j);
    if (BLANK.has(d) || OPERATOR.has(d)) break;
    if (d === "'" || d === '"') {
      const close = src.indexOf(d, j + 1);
      const end = close === -1 || close >= to ? to : close;
      delimiter += src.slice(j + 1, end);
      j = Math.min(end + 1, to);
    } else if (d === "\\" && j + 1 < to) {
      delimiter += src.charAt(j + 1);
      j += 2;
    } else {
      delimiter += d;
      j += 1;
    }
  }
  if (delimiter !== "") list.heredocs.push({ delimiter, stripTabs });
  list.append(src.slice(i, j));
  return j;
}

/**
 * Here-document bodies are data: skips them line by line from `lineStart`
 * and returns the index of the newline that ends the last delimiter line (or
 * the end of the text when a body is not closed).
 */
function skipHereDocumentBodies(src: string, lineStart: number, to: number, heredocs: Heredoc[]): number {
  let p = lineStart;
  let end = to;
  for (const heredoc of heredocs) {
    for (;;) {
      if (p >= to) return to;
      let lineEnd = src.indexOf("\n", p);
      if (lineEnd === -1 || lineEnd > to) lineEnd = to;
      const line = src.slice(p, lineEnd);
      end = lineEnd;
      p = lineEnd + 1;
      if ((heredoc.stripTabs ? line.replace(/^\t+/, "") : line) === heredoc.delimiter) break;
    }
  }
  return end;
}
