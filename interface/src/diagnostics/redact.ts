// Keeping secrets out of the diagnostic bundle: `redact` replaces the values
// of sensitive keys in any structure, `scrubText` replaces secret-looking
// tokens in free text.

export const REDACTED = "[REDACTED]";

// Sensitive when the key, lower-cased with its separators taken out, contains
// one of these.
const SENSITIVE_PARTS = ["apikey", "token", "secret", "password", "authorization", "credential", "privatekey"];

// "auth" counts only as a word of its own: "auth", "x-auth-token", "authToken",
// "oauth", "authn", "authz", "authentication"; never "author" or "authority".
const AUTH_WORD = /^o?auth(?:n|z|orization|orisation|entication)?$/;

/** The words of a key: split at separators, at lower-to-upper changes and between letters and digits. */
function keyWords(key: string): string[] {
  return key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/([A-Z]+)([A-Z][a-z])/g, "$1 $2")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter(Boolean);
}

/** Whether the value under this key (an object key, a header or argument name) must not be shown. */
export function isSensitiveKey(key: string): boolean {
  const compact = key.toLowerCase().replace(/[^a-z0-9]/g, "");
  if (SENSITIVE_PARTS.some((part) => compact.includes(part))) return true;
  return keyWords(key).some((word) => AUTH_WORD.test(word));
}

// Secret tokens that are recognisable by their own shape.
const TOKEN_FORMS: readonly RegExp[] = [
  // OpenAI-style secret keys.
  /\bsk-[A-Za-z0-9_-]{20,}/g,
  // JSON Web Tokens: the first part is base64url of `{"`.
  /\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}/g,
  // Bearer credentials.
  /\bbearer\s+[A-Za-z0-9._\-+/=]{16,}/gi,
  // GitHub personal access tokens.
  /\bghp_[A-Za-z0-9]{30,}/g,
  // Google API keys.
  /\bAIza[A-Za-z0-9_-]{30,}/g,
];

// A named value in text: a header line ("x-api-key: v"), an assignment or a
// query parameter ("token=v", "?api_key=v", "--token=v"), a JSON member
// ("apiKey": "v"). The value may carry a scheme word ("Basic v").
const NAMED_VALUE =
  /(?<![A-Za-z0-9_])([A-Za-z][A-Za-z0-9_.-]*)("?\s*[:=]\s*"?)((?:(?:bearer|basic|token|digest)\s+)?[^\s"'&#,;}\])]+)/gi;

// A command-line flag followed by its value: "--api-key v", "-token v".
const FLAG_VALUE = /(?<![A-Za-z0-9_-])(--?[A-Za-z][A-Za-z0-9_-]*)(\s+)([^\s"'-][^\s"']*)/g;

/** A value worth hiding: not a bare number or truth value, and longer than three characters. */
function secretLike(value: string): boolean {
  return value.length > 3 && !/^(?:\d+(?:\.\d+)?|true|false|null)$/i.test(value);
}

/**
 * Replaces the values of sensitive names matched by the pattern (groups:
 * name, gap, value). A match whose name is not sensitive gives way after its
 * name, so a value it swallowed (a whole address) is searched again.
 */
function replaceNamedValues(text: string, pattern: RegExp): ScrubResult {
  const re = new RegExp(pattern.source, pattern.flags);
  let out = "";
  let copied = 0;
  let replaced = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    const [whole, name = "", gap = "", value = ""] = m;
    const alreadyHidden = text.startsWith(REDACTED, m.index + name.length + gap.length);
    if (!alreadyHidden && isSensitiveKey(name) && secretLike(value)) {
      out += text.slice(copied, m.index) + name + gap + REDACTED;
      copied = m.index + whole.length;
      replaced++;
    } else {
      re.lastIndex = m.index + Math.max(1, name.length);
    }
  }
  return { text: out + text.slice(copied), replaced };
}

export interface ScrubResult {
  text: string;
  /** How many spans were replaced. */
  replaced: number;
}

/** The text with every secret-looking token and every sensitive named value replaced by "[REDACTED]". */
export function scrubTextCounted(text: string): ScrubResult {
  let replaced = 0;
  let out = text;
  for (const form of TOKEN_FORMS) {
    out = out.replace(form, () => {
      replaced++;
      return REDACTED;
    });
  }
  for (const form of [NAMED_VALUE, FLAG_VALUE]) {
    const named = replaceNamedValues(out, form);
    out = named.text;
    replaced += named.replaced;
  }
  return { text: out, replaced };
}

export function scrubText(text: string): string {
  return scrubTextCounted(text).text;
}

/**
 * A command line's arguments scrubbed: each argument as text, and the
 * argument after a sensitive flag ("--api-key", "--token") replaced whole.
 */
export function scrubArgs(args: readonly unknown[]): unknown[] {
  const out: unknown[] = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    out.push(typeof arg === "string" ? scrubText(arg) : redact(arg));
    if (typeof arg === "string" && /^--?[A-Za-z]/.test(arg) && !arg.includes("=") && isSensitiveKey(arg)) {
      if (i + 1 < args.length) {
        out.push(REDACTED);
        i++;
      }
    }
  }
  return out;
}

/**
 * A copy of the value fit for the bundle: texts scrubbed, lists element by
 * element, the value of every sensitive key replaced by "[REDACTED]" however
 * deep it sits, and an object met again on its own path as "[circular]".
 */
export function redact(value: unknown): unknown {
  const visiting = new Set<object>();
  const walk = (v: unknown): unknown => {
    if (v === undefined || v === null) return v;
    if (typeof v === "string") return scrubText(v);
    if (typeof v !== "object") return v;
    if (visiting.has(v)) return "[circular]";
    visiting.add(v);
    try {
      if (Array.isArray(v)) return v.map(walk);
      const out: Record<string, unknown> = {};
      for (const [key, inner] of Object.entries(v)) {
        out[key] = isSensitiveKey(key) ? REDACTED : walk(inner);
      }
      return out;
    } finally {
      visiting.delete(v);
    }
  };
  return walk(value);
}
