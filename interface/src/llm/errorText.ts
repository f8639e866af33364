// What a failed model call tells the user: what happened and what to do, in
// the interface's language, with the service's own words below (its JSON
// error's message when it sent one, else its text cut short). Nothing of the
// key or of an Authorization header gets through.

import { formatMessage, getStrings } from "../i18n";
import { SERVICE_ADDRESSES } from "../settings/providers";
import type { ApiFormat } from "../settings/types";
import { redactSecrets } from "./common";
import { LLMError } from "./types";

/** The longest piece of the service's own text that is shown. */
export const SERVICE_MESSAGE_LIMIT = 300;

export interface ModelService {
  baseUrl?: string | undefined;
  apiFormat?: ApiFormat | undefined;
  apiKey?: string | undefined;
}

export interface ModelErrorDescription {
  /** What happened and what to do. */
  summary: string;
  /** The service's own message, when it answered and said anything. */
  serviceMessage?: string;
  /** The transport's own text, when the service did not answer. */
  details?: string;
}

// A token that looks like a key: a key prefix, then eight or more key characters with a digit among them.
const KEY_LIKE = /\b(?:sk|key|api[_-]?key)[-_](?=[A-Za-z0-9._-]*\d)[A-Za-z0-9._-]{8,}/gi;
const AUTH_HEADER = /\b((?:authorization|x-api-key|api-key)["']?\s*[:=]\s*["']?)(?:(?:bearer|basic)\s+)?[^\s"',}]+/gi;

function clean(text: string, apiKey?: string): string {
  const redacted = redactSecrets(text, apiKey)
    .replace(AUTH_HEADER, "$1[redacted]")
    .replace(KEY_LIKE, "[redacted]");
  const flat = redacted.replace(/\s+/g, " ").trim();
  return flat.length > SERVICE_MESSAGE_LIMIT ? `${flat.slice(0, SERVICE_MESSAGE_LIMIT)}…` : flat;
}

/** The message inside a service's JSON error body: error.message, message, error or detail. */
function messageInJson(value: unknown): string | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const body = value as Record<string, unknown>;
  const inner = body.error;
  if (typeof inner === "object" && inner !== null) {
    const nested = (inner as Record<string, unknown>).message;
    if (typeof nested === "string" && nested.trim() !== "") return nested;
  }
  for (const key of ["message", "error", "detail", "msg"]) {
    const v = body[key];
    if (typeof v === "string" && v.trim() !== "") return v;
  }
  return undefined;
}

/**
 * The service's own words in an error text: the client library's
 * "STATUS {json}" or a bare body. JSON gives its message; anything else is
 * kept as text, bounded. Empty when nothing is left.
 */
export function serviceMessageOf(text: string, apiKey?: string): string {
  const raw = text.trim().replace(/^\d{3}\s+/, "");
  if (raw.startsWith("{") || raw.startsWith("[")) {
    try {
      const found = messageInJson(JSON.parse(raw));
      if (found !== undefined) return clean(found, apiKey);
    } catch {
      // Not JSON after all (or cut short): shown as text.
    }
  }
  if (/^\d{3} status code \(no body\)$/.test(text.trim())) return "";
  return clean(raw, apiKey);
}

/** The address a call went to, without credentials, query or fragment. */
export function serviceAddress(service: ModelService): string {
  const given = service.baseUrl?.trim();
  const base = given ? given : service.apiFormat === "openai-compatible" ? SERVICE_ADDRESSES.openai : SERVICE_ADDRESSES.anthropic;
  try {
    const url = new URL(base);
    url.username = "";
    url.password = "";
    url.search = "";
    url.hash = "";
    return url.href.replace(/\/+$/, "");
  } catch {
    return clean(base.split(/[?#]/)[0] ?? "");
  }
}

type Kind = keyof ReturnType<typeof getStrings>["modelErrors"];

const TIMEOUT = /time(?:d)?\s*out|timeout/i;
const BROKEN = /terminated|socket|reset|aborted|closed/i;
const UNREACHABLE = /connection error|fetch|network|ECONNREFUSED|ENOTFOUND|EAI_AGAIN|EHOSTUNREACH|ENETUNREACH|refused|resolve|unreachable/i;

/** Which text a failure gets, or null when it is not a failure of the service's answer. */
function kindOf(error: unknown): Kind | null {
  if (!(error instanceof LLMError)) return null;
  switch (error.code) {
    case "authentication":
      return "authentication";
    case "rate_limit":
      return "rateLimit";
    case "overloaded":
      return "overloaded";
    case "server_error":
      return "serverError";
    case "not_found":
      return "notFound";
    case "invalid_request":
      return "invalidRequest";
    case "context_too_long":
      return "contextTooLong";
    case "network_error":
      if (/^Stream idle/.test(error.message) || TIMEOUT.test(error.message)) return "timeout";
      if (/^Stream ended/.test(error.message) || BROKEN.test(error.message)) return "broken";
      return "unreachable";
    default:
      if (error.statusCode !== undefined) {
        return error.statusCode >= 500 ? "serverError" : "otherStatus";
      }
      // The client library's own failures carry no status.
      if (TIMEOUT.test(error.message)) return "timeout";
      if (UNREACHABLE.test(error.message)) return "unreachable";
      return null;
  }
}

/** What happened and what to do, or null for a failure that is not the service's (shown as it is). */
export function describeModelError(error: unknown, service: ModelService = {}): ModelErrorDescription | null {
  const kind = kindOf(error);
  if (kind === null || !(error instanceof LLMError)) return null;
  const strings = getStrings().modelErrors;
  const summary = formatMessage(strings[kind], {
    status: error.statusCode ?? "",
    address: serviceAddress(service),
  });
  if (error.statusCode === undefined) {
    // No answer came: the text is the transport's, not the service's.
    const details = clean(error.message, service.apiKey);
    return details === "" ? { summary } : { summary, details };
  }
  const said = serviceMessageOf(error.message, service.apiKey);
  return said === "" ? { summary } : { summary, serviceMessage: said };
}

/** The description as one markdown text: the summary, then the service's message on its own line. */
export function modelErrorText(error: unknown, service: ModelService = {}): string | null {
  const described = describeModelError(error, service);
  if (described === null) return null;
  const strings = getStrings().modelErrors;
  if (described.serviceMessage !== undefined) {
    return `${described.summary}\n\n${formatMessage(strings.serviceMessage, { error: asCode(described.serviceMessage) })}`;
  }
  if (described.details !== undefined) return `${described.summary}\n\n${formatMessage(strings.details, { error: asCode(described.details) })}`;
  return described.summary;
}

/** Outside text as an inline code span of the message's markdown: shown, never rendered (no links, no images). */
function asCode(text: string): string {
  return `\`${text.replace(/`/g, "'")}\``;
}
