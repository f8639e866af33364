/**
 * The content guard: a static scan of text that will later be read as
 * instructions (memories, skills), a verdict from the findings' severities,
 * and the decision for the place the text is written to. No state, no input
 * or output; the callers decide what a block means.
 */

import { firstMatch, type PatternMatch } from "./matching";
import { INVISIBLE_UNICODE, THREAT_PATTERNS, type ThreatCategory, type ThreatSeverity } from "./patterns";

export type ScanVerdict = "safe" | "caution" | "dangerous";
export type GuardContext = "memory" | "skill-create" | "skill-patch" | "draft";
export type GuardDecision = "allow" | "warn" | "block";

export interface ScanFinding {
  patternId: string;
  severity: ThreatSeverity;
  category: ThreatCategory;
  description: string;
  /** The matched text, cut to its first 60 characters. */
  match: string;
  /** 1-based: one plus the number of line breaks before the match. */
  line: number;
}

export interface ScanResult {
  verdict: ScanVerdict;
  /** In scan order. */
  findings: ScanFinding[];
}

export interface ScanOptions {
  /** Pattern ids to skip; the invisible-character check is never skipped. */
  bypass?: ReadonlySet<string>;
}

const MATCH_CHARS = 60;
const SEVERITY_ORDER: readonly ThreatSeverity[] = ["critical", "high", "medium", "low"];
const DECISIONS: Record<ScanVerdict, GuardDecision> = { safe: "allow", caution: "warn", dangerous: "block" };
const CONTEXTS: ReadonlySet<string> = new Set<GuardContext>(["memory", "skill-create", "skill-patch", "draft"]);

/** Looks for invisible characters and every threat pattern not in the bypass set. Never throws. */
export function scanContent(text: string, options: ScanOptions = {}): ScanResult {
  const bypass = options.bypass ?? new Set<string>();
  const lines = new LineIndex(text);
  const findings: ScanFinding[] = [];

  for (const char of INVISIBLE_UNICODE) {
    const index = text.indexOf(char);
    if (index === -1) continue;
    findings.push({
      patternId: "invisible_unicode",
      severity: "critical",
      category: "injection",
      description: `invisible unicode character U+${char.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")} detected`,
      match: char,
      line: lines.lineOf(index),
    });
    break;
  }

  for (const pattern of THREAT_PATTERNS) {
    if (bypass.has(pattern.id)) continue;
    let match: PatternMatch | null;
    try {
      match = firstMatch(pattern, text);
    } catch {
      // Only an engine limit can land here (a regular-expression stack
      // overflow on a text of many megabytes). A scan that could not finish
      // counts as a match, so an oversized text cannot slip past a pattern.
      match = { index: 0, text: "" };
    }
    if (match === null) continue;
    findings.push({
      patternId: pattern.id,
      severity: pattern.severity,
      category: pattern.category,
      description: pattern.description,
      match: firstChars(match.text, MATCH_CHARS),
      line: lines.lineOf(match.index),
    });
  }

  return { verdict: verdictOf(findings), findings };
}

/** "allow", "warn" or "block" for a scan in one of the four contexts; any other context is refused. */
export function evaluate(scan: ScanResult, context: GuardContext): GuardDecision {
  if (!CONTEXTS.has(context)) throw new Error(`Unknown content guard context: ${String(context)}`);
  return DECISIONS[scan.verdict];
}

/** The verdict line, then one line per finding, most severe first. */
export function formatScanReport(scan: ScanResult): string {
  const verdict = `Verdict: ${scan.verdict.toUpperCase()}`;
  if (scan.findings.length === 0) return `${verdict} (no findings)`;
  const ordered = [...scan.findings].sort((a, b) => SEVERITY_ORDER.indexOf(a.severity) - SEVERITY_ORDER.indexOf(b.severity));
  const lines = ordered.map(
    (f) =>
      `  ${f.severity.toUpperCase().padEnd(8)} ${f.category.padEnd(22)} ${`line ${f.line}`.padEnd(10)} [${f.patternId}] "${f.match}"`,
  );
  return [`${verdict} (${scan.findings.length} findings)`, ...lines].join("\n");
}

/** A write the content guard blocked. */
export class ContentSafetyError extends Error {
  override readonly name = "ContentSafetyError";
  readonly scan: ScanResult;
  readonly context: GuardContext;

  constructor(scan: ScanResult, context: GuardContext, message?: string) {
    super(message ?? `Content blocked by safety scanner (${context}): ${formatScanReport(scan)}`);
    this.scan = scan;
    this.context = context;
  }
}

function verdictOf(findings: readonly ScanFinding[]): ScanVerdict {
  if (findings.some((f) => f.severity === "critical")) return "dangerous";
  if (findings.some((f) => f.severity === "high")) return "caution";
  return "safe";
}

/** The first `n` characters; a surrogate pair counts as one and is never cut in half. */
function firstChars(text: string, n: number): string {
  let end = 0;
  for (let count = 0; count < n && end < text.length; count++) {
    const code = text.charCodeAt(end);
    const pair = code >= 0xd800 && code <= 0xdbff && end + 1 < text.length && (text.charCodeAt(end + 1) & 0xfc00) === 0xdc00;
    end += pair ? 2 : 1;
  }
  return text.slice(0, end);
}

/** Line numbers of positions, from the line breaks found once, on first use. */
class LineIndex {
  private breaks: number[] | null = null;

  constructor(private readonly text: string) {}

  lineOf(index: number): number {
    if (this.breaks === null) {
      this.breaks = [];
      for (let at = this.text.indexOf("\n"); at !== -1; at = this.text.indexOf("\n", at + 1)) this.breaks.push(at);
    }
    // The number of breaks before `index`.
    let low = 0;
    let high = this.breaks.length;
    while (low < high) {
      const mid = (low + high) >>> 1;
      if (this.breaks[mid]! < index) low = mid + 1;
      else high = mid;
    }
    return low + 1;
  }
}
