/**
 * Which release pages may be opened. The manifest that names them is read
 * without any signature, so whoever answers for the update server chooses
 * the address: only an https page on the update server's own host, or on
 * one of the build's download hosts, is handed to the browser. The address
 * opened is the parsed one, so the browser sees the host that was checked.
 */

import { buildSettings } from "../base/buildSettings";
import { formatMessage, getStrings } from "../i18n";

/** A download address the rule refuses; its message is the user's text. */
export class DownloadPageRefused extends Error {
  constructor(readonly address: string) {
    const shown = address.length > 200 ? `${address.slice(0, 200)}…` : address;
    super(formatMessage(getStrings().updates.downloadRefused, { address: shown }));
    this.name = "DownloadPageRefused";
  }
}

/** A host as a URL would carry it: lower case, punycode, brackets around IPv6. */
function hostOf(entry: string): string | null {
  const text = entry.trim();
  if (text === "") return null;
  try {
    return new URL(text.includes("://") ? text : `https://${text}`).hostname.toLowerCase();
  } catch {
    return null;
  }
}

/** The update server's host and the build's download hosts. */
export function allowedDownloadHosts(): string[] {
  const settings = buildSettings();
  return [settings.updateServer, ...settings.downloadHosts]
    .map(hostOf)
    .filter((host): host is string => host !== null && host !== "");
}

/**
 * The address to open for a release page, normalised; throws
 * `DownloadPageRefused` for anything but https without user information on
 * an allowed host (any port).
 */
export function checkedDownloadPage(address: unknown): string {
  const text = typeof address === "string" ? address : String(address);
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    throw new DownloadPageRefused(text);
  }
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "") throw new DownloadPageRefused(text);
  if (!allowedDownloadHosts().includes(url.hostname.toLowerCase())) throw new DownloadPageRefused(text);
  return url.href;
}
