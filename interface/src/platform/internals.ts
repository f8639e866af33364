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
  /** Per-launch key of the desktop transport; sent with every request. */
  invokeKey?: string;
  os: { platform: string };
  /** Installed by bridge.ts; the host calls it to deliver an event. */
  dispatch?: (event: string, payload: unknown) => void;
}

/** The request the desktop transport posts to the WebKit message handler. */
export interface DesktopRequest {
  cmd: string;
  args: Record<string, unknown>;
  key: string | undefined;
}

/** WebKit's script message handler with reply: resolves with the host's reply. */
export interface TarnixMessageHandler {
  postMessage(message: DesktopRequest): Promise<unknown>;
}

declare global {
  interface Window {
    __TARNIX_INTERNALS__?: TarnixInternals;
    webkit?: { messageHandlers?: { tarnix?: TarnixMessageHandler } };
  }
}

export function internals(): TarnixInternals | undefined {
  return window.__TARNIX_INTERNALS__;
}

/**
 * The transport the host named. A page without internals (opened outside the
 * host) uses the WebKit handler when there is one, else the HTTP transport.
 */
export function currentTransport(): Transport {
  const named = internals()?.transport;
  if (named === "desktop" || named === "serve") return named;
  return window.webkit?.messageHandlers?.tarnix ? "desktop" : "serve";
}

export function currentLabel(): string {
  return internals()?.label ?? "main";
}
