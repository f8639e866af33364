/**
 * The redaction of a share bundle: credentials and home-folder paths are
 * replaced by markers naming their kind ("[REDACTED:openai-key]", "~"). The
 * rules run in a fixed order and each replaces every match. Texts of any
 * length are redacted: a long text is redacted in overlapping chunks, so a
 * secret that straddles a chunk boundary is still found.
 */

export interface RedactionRule {
  kind: string;
  pattern: RegExp;
  /** The replacement (a string with $-groups, as for String.replace). */
  replacement: string;
}

const marker = (kind: string) => `[REDACTED:${kind}]`;

export const REDACTION_RULES: readonly RedactionRule[] = [
  { kind: "anthropic-key", pattern: /sk-ant-[A-Za-z0-9_-]{20,}/g, replacement: marker("anthropic-key") },
  { kind: "openai-key", pattern: /sk-(?!ant-)[A-Za-z0-9_-]{20,}/g, replacement: marker("openai-key") },
  { kind: "google-api-key", pattern: /AIza[A-Za-z0-9_-]{35}/g, replacement: marker("google-api-key") },
  { kind: "aws-access-key", pattern: /AKIA[A-Z0-9]{16}/g, replacement: marker("aws-access-key") },
  { kind: "github-token", pattern: /(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{36,}/g, replacement: marker("github-token") },
  { kind: "slack-token", pattern: /xox[baprs]-[A-Za-z0-9-]{10,}/g, replacement: marker("slack-token") },
  {
    kind: "jwt",
    pattern: /eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}/g,
    replacement: marker("jwt"),
  },
  {
    kind: "private-key-block",
    pattern:
      /-----BEGIN (?:(?:RSA|OPENSSH|EC|DSA|PGP|ENCRYPTED) )?PRIVATE KEY(?: BLOCK)?-----[\s\S]*?-----END (?:(?:RSA|OPENSSH|EC|DSA|PGP|ENCRYPTED) )?PRIVATE KEY(?: BLOCK)?-----/g,
    replacement: marker("private-key-block"),
  },
  {
    kind: "bearer-header",
    pattern: /(Authorization:\s+Bearer\s+)[A-Za-z0-9._-]{16,}/gi,
    replacement: `$1${marker("bearer")}`,
  },
  // Key headers carry a credential of any shape ("x-api-key: v", "api-key: v").
  {
    kind: "api-key-header",
    pattern: /((?<![A-Za-z0-9_-])(?:x-)?(?:api-key|goog-api-key|auth-token):[ \t]*)(?!\[REDACTED)[^\s"'`,;]{8,}/gi,
    replacement: `$1${marker("api-key-header")}`,
  },
  { kind: "home-path-posix", pattern: /\/(?:Users|home)\/[A-Za-z0-9._-]+(?=\/)/g, replacement: "~" },
  { kind: "home-path-windows", pattern: /[A-Za-z]:\\Users\\[A-Za-z0-9._-]+(?=\\)/g, replacement: "~" },
];

export interface Redacted<T> {
  value: T;
  count: number;
}

/** Texts up to this length are redacted in one piece. */
export const CHUNK_CHARS = 100_000;
/**
 * Neighbouring chunks share this many characters. Every rule's match except a
 * private-key block is far shorter; a block that spans more is still caught
 * because the chunk ends are moved off any unfinished begin line.
 */
export const CHUNK_OVERLAP = 8_192;

function redactPiece(text: string): Redacted<string> {
  let out = text;
  let count = 0;
  for (const rule of REDACTION_RULES) {
    const re = new RegExp(rule.pattern.source, rule.pattern.flags);
    out = out.replace(re, (...args: unknown[]) => {
      count++;
      const groups = args.slice(1, -2) as Array<string | undefined>;
      return rule.replacement.replace(/\$(\d)/g, (_m, n: string) => groups[Number(n) - 1] ?? "");
    });
  }
  return { value: out, count };
}

const BEGIN_BLOCK = /-----BEGIN [A-Z ]*PRIVATE KEY/g;

/**
 * Redacts a text of any length. A long text is cut into windows of
 * CHUNK_CHARS that overlap by CHUNK_OVERLAP; a window's result is kept up to
 * the last boundary at which no match can still be open (before the overlap,
 * moved back to the start of any match that reaches into it), and the next
 * window starts there.
 */
export function redactText(text: string): Redacted<string> {
  if (text.length <= CHUNK_CHARS) return redactPiece(text);
  let out = "";
  let count = 0;
  let start = 0;
  while (start < text.length) {
    const end = Math.min(text.length, start + CHUNK_CHARS);
    if (end === text.length) {
      const last = redactPiece(text.slice(start));
      out += last.value;
      count += last.count;
      break;
    }
    // The part of this window that is settled: everything before the overlap,
    // except a match (or an unfinished key block) that runs into it.
    let cut = end - CHUNK_OVERLAP;
    const window = text.slice(start, end);
    for (const rule of REDACTION_RULES) {
      const re = new RegExp(rule.pattern.source, rule.pattern.flags);
      for (let m = re.exec(window); m !== null; m = re.exec(window)) {
        const from = start + m.index;
        const to = from + m[0].length;
        if (from < cut && to > cut) cut = from;
        if (m[0].length === 0) re.lastIndex++;
      }
    }
    BEGIN_BLOCK.lastIndex = 0;
    for (let m = BEGIN_BLOCK.exec(window); m !== null; m = BEGIN_BLOCK.exec(window)) {
      const from = start + m.index;
      if (from < cut && !/-----END [A-Z ]*PRIVATE KEY/.test(text.slice(from, end))) cut = from;
    }
    // A match may also begin just before the cut and be cut short by it:
    // back off to the start of the word the cut falls in.
    while (cut > start && /[A-Za-z0-9._~\\/:+=-]/.test(text[cut - 1]!) && /[A-Za-z0-9._~\\/:+=-]/.test(text[cut]!)) cut--;
    if (cut <= start) cut = end - CHUNK_OVERLAP > start ? end - CHUNK_OVERLAP : end;
    const piece = redactPiece(text.slice(start, cut));
    out += piece.value;
    count += piece.count;
    start = cut;
  }
  return { value: out, count };
}

/** Every text inside the value redacted, lists and objects element by element. */
export function redactValue<T>(value: T): Redacted<T> {
  let count = 0;
  const walk = (item: unknown): unknown => {
    if (typeof item === "string") {
      const result = redactText(item);
      count += result.count;
      return result.value;
    }
    if (Array.isArray(item)) return item.map(walk);
    if (item !== null && typeof item === "object") {
      const out: Record<string, unknown> = {};
      for (const [key, child] of Object.entries(item as Record<string, unknown>)) out[key] = walk(child);
      return out;
    }
    return item;
  };
  const result = walk(value) as T;
  return { value: result, count };
}
