// Keeping secrets out of the diagnostic bundle: `redact` replaces the values
// of sensitive keys in any structure, `scrubText` replaces secret-looking
// tokens in free text, `redactAddress` keeps only where an address leads.

import { escapeRegExp } from "../base/utils";

export const REDACTED = "[REDACTED]";

// Sensitive when the key, lower-cased with its separators taken out, contains
// one of these.
const SENSITIVE_PARTS = ["apikey", "token", "secret", "password", "authorization", "credential", "privatekey"];

// "auth" counts only as a word of its own: "auth", "x-auth-token", "authToken",
// "oauth", "authn", "authz", "authentication"; never "author" or "authority".
const AUTH_WORD = /^o?auth(?:n|z|orization|orisation|entication)?$/;

// Sensitive as a word of the key: "key" hides "x-api-key" and "accessKey" but
// not "keyboard" or "monkey"; "sid" is a session id by its common short name.
const SENSITIVE_WORDS = new Set(["key", "passwd", "pwd", "cookie", "sid"]);

/** The words of a key: split at separators, at lower-to-upper changes and between letters and digits. */
function keyWords(key: string): string[] {
  return key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/([A-Z]+)([A-Z][a-z])/g, "$1 $2")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter(Boolean);
}

/**
 * Whether the words name a session id: "session" alone or beside "id"
 * ("sessionId", "session_id"), or run together as cookies name it
 * ("JSESSIONID", "PHPSESSID"). Other session state ("sessionGrants") is not.
 */
function namesSessionId(words: readonly string[]): boolean {
  if (words.length === 1 && words[0] === "session") return true;
  if (words.includes("session") && words.includes("id")) return true;
  return words.some((word) => word.endsWith("sessionid") || word.endsWith("sessid"));
}

/** Whether the value under this key (an object key, a header or argument name) must not be shown. */
export function isSensitiveKey(key: string): boolean {
  const compact = key.toLowerCase().replace(/[^a-z0-9]/g, "");
  if (SENSITIVE_PARTS.some((part) => compact.includes(part))) return true;
  const words = keyWords(key);
  return words.some((word) => AUTH_WORD.test(word) || SENSITIVE_WORDS.has(word)) || namesSessionId(words);
}

/** Gives the replacement of a match, or null to leave it as it is. */
type Replacer = (match: string, ...groups: string[]) => string | null;

const whole: Replacer = () => REDACTED;

/** Whether a "Basic" value is a credential: base64 of a user id, ":" and a password. */
function basicCredential(value: string): boolean {
  try {
    return atob(value).includes(":");
  } catch {
    return false;
  }
}

/** A value that an earlier form has already hidden. */
const hidden = (value: string) => value.startsWith(REDACTED);

// Secrets recognisable in free text by their own shape, and the values that
// follow a marker of their own, in the order they are looked for.
const TEXT_FORMS: ReadonlyArray<readonly [RegExp, Replacer]> = [
  // Key blocks ("-----BEGIN RSA PRIVATE KEY-----", "...OPENSSH PRIVATE KEY...",
  // "PGP PRIVATE KEY BLOCK"): the body goes, to the end of the text when the end
  // line was cut off. The labels stay, to show what was there.
  [
    /-----BEGIN ([A-Z0-9 ]*KEY[A-Z0-9 ]*)-----[\s\S]*?(?:(-----END [A-Z0-9 ]*-----)|$)/g,
    (_m, label = "", end = "") => `-----BEGIN ${label}-----${REDACTED}${end}`,
  ],
  // OpenAI-style secret keys, Anthropic's ("sk-ant-...") among them.
  [/\bsk-[A-Za-z0-9_-]{20,}/g, whole],
  // JSON Web Tokens: the first part is base64url of `{"`.
  [/\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}/g, whole],
  // Bearer credentials.
  [/\bbearer\s+[A-Za-z0-9._\-+/=]{16,}/gi, whole],
  // Basic credentials; "basic usage" in prose does not decode to "user:password".
  [/\bbasic\s+([A-Za-z0-9+/]{4,}={0,2})(?![A-Za-z0-9+/=])/gi, (_m, value = "") => (basicCredential(value) ? REDACTED : null)],
  // GitHub tokens: personal, OAuth, user-to-server, server-to-server, refresh.
  [/\bgh[pousr]_[A-Za-z0-9]{30,}/g, whole],
  // Google API keys.
  [/\bAIza[A-Za-z0-9_-]{30,}/g, whole],
  // Slack tokens: bot, app, user, refresh.
  [/\bxox[abpr]-[A-Za-z0-9-]{10,}/g, whole],
  // Cookie headers: the whole value, every cookie in it.
  [
    /\b((?:set-)?cookie)("?[ \t]*:[ \t]*"?)([^\r\n"'\\]*[^\s"'\\])/gi,
    (_m, name = "", gap = "", value = "") => (hidden(value) ? null : `${name}${gap}${REDACTED}`),
  ],
  // A model service's echo of the key it was given.
  [
    /\b(incorrect api key provided:\s*)([^\s"'<>]+)/gi,
    (_m, lead = "", value = "") => {
      if (hidden(value)) return null;
      const trailing = /[.,;:)]*$/.exec(value)?.[0] ?? "";
      return `${lead}${REDACTED}${trailing}`;
    },
  ],
  // The user and password of an address ("postgres://user:pass@host/db"),
  // wherever the address stands. An "@" in the path is no user.
  [
    /\b([a-z][a-z0-9+.-]*:\/\/)([^\s/?#"'<>\\]+)@/gi,
    (_m, scheme = "", userinfo = "") => (userinfo === REDACTED ? null : `${scheme}${REDACTED}@`),
  ],
];

// AWS keys: an access-key id, and on the same line after it the
// 40-character secret that goes with it.
const AWS_KEY_ID = /\b(?:AKIA|ASIA)[A-Z0-9]{16}\b/g;
const AWS_SECRET = /(?<![A-Za-z0-9/+=])[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=])/g;

function replaceAwsKeys(text: string): ScrubResult {
  // Most texts hold no key id: no walk over their lines.
  if (text.search(AWS_KEY_ID) < 0) return { text, replaced: 0 };
  let replaced = 0;
  const count = () => {
    replaced++;
    return REDACTED;
  };
  const out = text.replace(/[^\r\n]+/g, (line) => {
    const first = line.search(AWS_KEY_ID);
    if (first < 0) return line;
    return line.slice(0, first) + line.slice(first).replace(AWS_KEY_ID, count).replace(AWS_SECRET, count);
  });
  return { text: out, replaced };
}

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

/**
 * The text with every secret-looking token, the user and password of every
 * address and every sensitive named value replaced by "[REDACTED]".
 */
export function scrubTextCounted(text: string): ScrubResult {
  let replaced = 0;
  let out = text;
  for (const [form, replacer] of TEXT_FORMS) {
    out = out.replace(form, (match: string, ...rest: unknown[]) => {
      const groups = rest.slice(0, -2).map((g) => (typeof g === "string" ? g : ""));
      const replacement = replacer(match, ...groups);
      if (replacement === null) return match;
      replaced++;
      return replacement;
    });
  }
  const aws = replaceAwsKeys(out);
  out = aws.text;
  replaced += aws.replaced;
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

// An address: its scheme, its user and password, its host and port, the rest.
const ADDRESS = /^([a-z][a-z0-9+.-]*:\/\/)(?:[^/?#]*@)?([^/?#]*)([\s\S]*)$/i;

/**
 * Where an address leads and no more: its scheme, host and port as written,
 * and "/[REDACTED]" for the path, query or fragment it had (a token often
 * rides in them); its user and password never. An address with no path but
 * "/" stays as it is; text that is no address is scrubbed as text.
 */
export function redactAddress(address: string): string {
  const parts = ADDRESS.exec(address);
  if (!parts) return scrubText(address);
  const [, scheme = "", hostPort = "", rest = ""] = parts;
  return rest === "" || rest === "/" ? `${scheme}${hostPort}${rest}` : `${scheme}${hostPort}/${REDACTED}`;
}

/**
 * The text with every address that leads where `address` leads (same
 * scheme, host and port) cut as `redactAddress` cuts it: an error or status
 * text that quotes a server's own address must not show the path the
 * address itself hides.
 */
export function redactAddressIn(text: string, address: string): string {
  const parts = ADDRESS.exec(address);
  if (!parts || !parts[2]) return text;
  const [, scheme = "", hostPort = ""] = parts;
  const same = new RegExp(`${escapeRegExp(scheme)}(?:[^\\s/?#@"'<>]*@)?${escapeRegExp(hostPort)}(?![A-Za-z0-9.:-])[^\\s"'<>()]*`, "gi");
  return text.replace(same, (found) => redactAddress(found));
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
