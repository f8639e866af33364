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
 * "tarnix:request" (detail: the JSON text {id, cmd, args}), cancels it to
 * show it was heard, and answers with "tarnix:reply" (detail: the JSON text
 * {id, reply} with the handler's reply, or {id, error}).
 */
const pending = new Map<string, { resolve: (reply: unknown) => void; reject: (reason: unknown) => void }>();
let lastRequest = 0;
let hearing = false;

function hearReplies(): void {
  if (hearing) return;
  hearing = true;
  window.addEventListener("tarnix:reply", (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== "string") return;
    let answer: unknown;
    try {
      answer = JSON.parse(detail);
    } catch {
      return;
    }
    if (typeof answer !== "object" || answer === null) return;
    const { id } = answer as { id?: unknown };
    const call = typeof id === "string" ? pending.get(id) : undefined;
    if (!call) return;
    pending.delete(id as string);
    if ("error" in answer) call.reject((answer as { error: unknown }).error);
    else call.resolve((answer as { reply?: unknown }).reply);
  });
}

/** Sends one request to the desktop host's relay; resolves with the handler's reply. */
export function postToHost(request: DesktopRequest): Promise<unknown> {
  hearReplies();
  return new Promise((resolve, reject) => {
    const id = `bridge-${++lastRequest}`;
    pending.set(id, { resolve, reject });
    const detail = JSON.stringify({ id, ...request });
    const heard = !window.dispatchEvent(new CustomEvent("tarnix:request", { cancelable: true, detail }));
    if (!heard) {
      pending.delete(id);
      reject("the Tarnix host bridge is not available in this page");
    }
  });
}
