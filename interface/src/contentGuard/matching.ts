/**
 * The first match of one threat pattern in a text, in time linear in the
 * text's length.
 *
 * A one-part row is its regular expression. A two-part row ("this, then that
 * before the line ends") is matched in two passes instead of by one
 * expression with a gap in the middle, which a backtracking engine would scan
 * again from every start on the line: the starts are found one after another,
 * and for each the first later part and the first boundary at or after its
 * end are looked up. Those look-ups only move forward, and each remembers its
 * last answer, so the whole search reads the text about once per part.
 *
 * The match of a two-part row runs from its start to the end of the first
 * later part that qualifies (a single expression with a greedy gap would run
 * to the last one on the line); for an absent sequel it is the start alone.
 */

import type { Sequel, ThreatPattern } from "./patterns";

export interface PatternMatch {
  readonly index: number;
  readonly text: string;
}

const globalCopies = new WeakMap<RegExp, RegExp>();

/** A global copy of an expression, made once, to search from any position with `lastIndex`. */
function searchable(regex: RegExp): RegExp {
  let copy = globalCopies.get(regex);
  if (copy === undefined) {
    copy = new RegExp(regex.source, `${regex.flags.replace(/[gy]/g, "")}g`);
    globalCopies.set(regex, copy);
  }
  return copy;
}

interface Span {
  readonly index: number;
  readonly end: number;
}

/**
 * The first match at or after a position. The last answer is kept: for any
 * position between the last search's start and the match it found, the
 * answer is the same match, so rising positions never read a stretch twice.
 */
class NextMatch {
  private searchedFrom = -1;
  private found: Span | null = null;

  constructor(
    private readonly regex: RegExp,
    private readonly text: string,
  ) {}

  at(position: number): Span | null {
    const known = this.searchedFrom >= 0 && position >= this.searchedFrom && (this.found === null || position <= this.found.index);
    if (!known) {
      this.regex.lastIndex = position;
      const match = this.regex.exec(this.text);
      this.searchedFrom = position;
      this.found = match === null ? null : { index: match.index, end: match.index + match[0].length };
    }
    return this.found;
  }
}

/** The first match of a pattern in the text, or null. */
export function firstMatch(pattern: ThreatPattern, text: string): PatternMatch | null {
  const start = searchable(pattern.regex);
  if (pattern.then === undefined) {
    start.lastIndex = 0;
    const match = start.exec(text);
    return match === null ? null : { index: match.index, text: match[0] };
  }
  return firstWithSequel(start, pattern.then, text);
}

function firstWithSequel(start: RegExp, then: Sequel, text: string): PatternMatch | null {
  const sequel = new NextMatch(searchable(then.regex), text);
  const boundary = new NextMatch(searchable(then.until), text);
  const absent = then.absent === true;
  for (let from = 0; from <= text.length; ) {
    start.lastIndex = from;
    const head = start.exec(text);
    if (head === null) return null;
    const end = head.index + head[0].length;
    const limit = boundary.at(end)?.index ?? text.length;
    const next = sequel.at(end);
    const follows = next !== null && next.index <= limit;
    if (absent && !follows) return { index: head.index, text: head[0] };
    if (!absent && next !== null && follows) return { index: head.index, text: text.slice(head.index, next.end) };
    from = head.index + 1;
  }
  return null;
}
