/**
 * What the host puts into every page before any page script runs, and the
 * two facts the bridge derives from it (transport and window label).
 *
 * Only modules of src/platform/ read this; the rest of the interface goes
 * through bridge.ts and platform.ts.
 */

export type Transport = "desktop" | "serve";

/** The windows of the configuration. */
export type WindowLabel = "main" | "pet" | "cu-overlay" | "cu-stop-btn";

export interface TarnixInternals {
  transport: Transport;
  label: WindowLabel;
  os: { platform: string };
  /** Installed by bridge.ts; the host calls it to deliver an event. */
  dispatch?: (event: string, payload: unknown) => void;
}

/** A command the desktop transport hands to the host. */
export interface DesktopRequest {
  cmd: string;
  args: Record<string, unknown>;
  /** A byte body: base64 text, and its place among the arguments. */
  bytes?: string;
  bytesAt?: string[];
}

declare global {
  interface Window {
    __TARNIX_INTERNALS__?: TarnixInternals;
  }
}

export function internals(): TarnixInternals | undefined {
  return window.__TARNIX_INTERNALS__;
}

/**
 * The transport the host named. A page without internals (opened outside the
 * host) uses the HTTP transport.
 */
export function currentTransport(): Transport {
  return internals()?.transport === "desktop" ? "desktop" : "serve";
}

export function currentLabel(): string {
  return internals()?.label ?? "main";
}

/**
 * The desktop host keeps its message handler (and the key it wants with
 * every request) in a script world of its own in the top frame, out of reach
 * of the page's scripts and of every frame. Its relay hears the window event
 * "tarnix:request" (detail: the request's id, a line break, then the JSON
 * text {cmd, args}), cancels it to show it was heard, hands the JSON text on
 * to the host as it is, and answers with "tarnix:reply" (detail: the id, a
 * line break, then the host's JSON text {ok, value | bytes | error}). Each
 * side parses a request or a reply once.
 */
const pending = new Map<string, { resolve: (reply: unknown) => void; reject: (reason: unknown) => void }>();
let lastRequest = 0;
let hearing = false;

function settle(detail: string): void {
  const cut = detail.indexOf("\n");
  const call = cut > 0 ? pending.get(detail.slice(0, cut)) : undefined;
  if (!call) return;
  pending.delete(detail.slice(0, cut));
  const text = detail.slice(cut + 1);
  try {
    call.resolve(JSON.parse(text));
  } catch {
    call.reject(`the host sent a reply that is not JSON: ${text.slice(0, 200)}`);
  }
}

function hearReplies(): void {
  if (hearing) return;
  hearing = true;
  window.addEventListener("tarnix:reply", (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail === "string") settle(detail);
  });
}

/** Sends one request to the desktop host's relay; resolves with the host's parsed reply. */
export function postToHost(request: DesktopRequest): Promise<unknown> {
  hearReplies();
  return new Promise((resolve, reject) => {
    const id = `bridge-${++lastRequest}`;
    pending.set(id, { resolve, reject });
    const detail = `${id}\n${JSON.stringify(request)}`;
    const heard = !window.dispatchEvent(new CustomEvent("tarnix:request", { cancelable: true, detail }));
    if (!heard) {
      pending.delete(id);
      reject("the Tarnix host bridge is not available in this page");
    }
  });
}
