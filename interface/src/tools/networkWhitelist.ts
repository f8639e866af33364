/**
 * What a network-whitelist entry may be: exactly what the filtering proxy's
 * rules understand, so that an entry the user adds is one that takes effect.
 * The proxy knows three kinds of entry: a host name (matched exactly), "*."
 * followed by a domain (the domain and every name under it) and an IPv4 range
 * "a.b.c.d/len" (matched against IPv4 targets). It has no ports, no paths
 * and no IPv6 rules, and it judges an IPv4 target by the ranges only, so a
 * single IPv4 address is kept as its one-address range.
 */

export type WhitelistEntryError =
  | "empty"
  | "space"
  | "url"
  | "port"
  | "wildcard"
  | "ipv4"
  | "prefix"
  | "ipv6"
  | "unicode"
  | "tooLong"
  | "host";

export type WhitelistEntryCheck = { ok: true; entry: string } | { ok: false; error: WhitelistEntryError };

/** Longest host name DNS allows (without the final dot). */
const MAX_NAME_LENGTH = 253;
const MAX_LABEL_LENGTH = 63;

const LABEL = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/;
const DOTTED_QUAD_LIKE = /^[0-9.]+$/;

/** "a.b.c.d" with four decimal parts 0..255, no leading zeros (as the proxy reads IPv4 literals). */
function isDottedIpv4(text: string): boolean {
  const parts = text.split(".");
  return (
    parts.length === 4 &&
    parts.every((part) => /^(?:0|[1-9][0-9]{0,2})$/.test(part) && Number(part) <= 255)
  );
}

function looksLikeIpv6(text: string): boolean {
  return /^\[?[0-9a-f:.]*:[0-9a-f:.]*\]?(?:\/[0-9]*)?$/.test(text) && (text.match(/:/g)?.length ?? 0) >= 2;
}

function checkHostName(name: string): WhitelistEntryError | null {
  if (name.length > MAX_NAME_LENGTH) return "tooLong";
  const labels = name.split(".");
  for (const label of labels) {
    if (label.length > MAX_LABEL_LENGTH) return "tooLong";
    if (!LABEL.test(label)) return "host";
  }
  // The last label of a name is never all digits: such a text is a broken address.
  if (/^[0-9]+$/.test(labels[labels.length - 1]!)) return DOTTED_QUAD_LIKE.test(name) ? "ipv4" : "host";
  return null;
}

/**
 * Checks one typed whitelist entry and gives the form to store (trimmed,
 * lower-cased; a single IPv4 address as "a.b.c.d/32"), or why it cannot be an entry.
 */
export function checkWhitelistEntry(typed: string): WhitelistEntryCheck {
  const text = typed.trim().toLowerCase();
  if (text === "") return { ok: false, error: "empty" };
  if (/\s/.test(text)) return { ok: false, error: "space" };
  if (/[^\x00-\x7f]/.test(text)) return { ok: false, error: "unicode" };
  if (/[^\x21-\x7e]/.test(text)) return { ok: false, error: "host" };
  if (/^[a-z][a-z0-9+.-]*:\/\//.test(text) || text.includes("://")) return { ok: false, error: "url" };
  if (looksLikeIpv6(text)) return { ok: false, error: "ipv6" };

  const slash = text.indexOf("/");
  if (slash !== -1) {
    const address = text.slice(0, slash);
    const prefix = text.slice(slash + 1);
    if (!isDottedIpv4(address)) return { ok: false, error: DOTTED_QUAD_LIKE.test(address) && address !== "" ? "ipv4" : "url" };
    if (!/^(?:0|[1-9][0-9]?)$/.test(prefix) || Number(prefix) > 32) return { ok: false, error: "prefix" };
    return { ok: true, entry: text };
  }

  if (/:[0-9]*$/.test(text) && !text.slice(0, text.lastIndexOf(":")).includes(":")) return { ok: false, error: "port" };
  if (isDottedIpv4(text)) return { ok: true, entry: `${text}/32` };

  if (text.includes("*")) {
    if (!text.startsWith("*.") || text.slice(2).includes("*")) return { ok: false, error: "wildcard" };
    const domain = text.slice(2);
    if (domain === "") return { ok: false, error: "wildcard" };
    const error = checkHostName(domain);
    return error ? { ok: false, error } : { ok: true, entry: text };
  }

  const error = checkHostName(text);
  return error ? { ok: false, error } : { ok: true, entry: text };
}

/**
 * The whitelist with `typed` added: the list unchanged when the entry is
 * there already, or why the text cannot be added.
 */
export function addWhitelistEntry(
  list: readonly string[],
  typed: string,
): { ok: true; list: string[]; added: boolean } | { ok: false; error: WhitelistEntryError } {
  const check = checkWhitelistEntry(typed);
  if (!check.ok) return check;
  if (list.includes(check.entry)) return { ok: true, list: [...list], added: false };
  return { ok: true, list: [...list, check.entry], added: true };
}
