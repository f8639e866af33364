/**
 * The host bridge: commands (`invoke`) and events (`listen`, `emit`,
 * `emitTo`) over whichever transport the host chose for this page. Modules
 * outside the platform reach them only through the generated typed clients
 * (`commands`, `plugins`, `events`).
 *
 * - desktop: WebKit script message handler "tarnix" with reply, reached
 *   through the relay of the host's own script world (see postToHost); the
 *   host answers every request with the JSON text {"ok":true,"value":...} or
 *   {"ok":false,"error":"..."} and delivers events by calling
 *   window.__TARNIX_INTERNALS__.dispatch(event, payload).
 * - serve: POST /ipc/{command} for commands, one EventSource on
 *   /events?label={label} for events.
 *
 * A command whose answer is bytes resolves with a Uint8Array on both
 * transports: the desktop host replies with the JSON text {ok: true, bytes}
 * (the bytes as base64 text) instead of {ok: true, value}, the serve host answers
 * with application/octet-stream.
 *
 * Bytes sent to a command (a Uint8Array among its arguments: a file's
 * content, a request body) travel as the request's byte body, not as JSON:
 * the serve transport POSTs application/octet-stream, the argument text first
 * (its length in Tarnix-Args-Length) and the bytes after it, with the bytes'
 * place among the arguments in Tarnix-Bytes-At (a JSON list of keys,
 * percent-encoded); the desktop transport adds {bytes: base64 text, bytesAt}
 * to the request. One Uint8Array per call goes so; it is looked for in the
 * arguments and their nested objects.
 *
 * Every rejection reason is the host's error text, a plain string.
 */

import {
  currentLabel,
  currentTransport,
  internals,
  postToHost,
  type DesktopRequest,
} from "./internals";
import { fromBase64, toBase64 } from "./base64";
import { benchEnabled } from "./benchHooks";
import { plugins } from "./generated/hostCommands";

export interface TarnixEvent<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (e: TarnixEvent<T>) => void;
export type UnlistenFn = () => void;

// ---------------------------------------------------------------- commands

// In the test build with bench=1: the commands invoked until the page is
// ready, in order of call (the start-up bench reports them). Null once
// taken, so the list does not grow for the rest of the page's life.
let startupCalls: string[] | null = typeof window !== "undefined" && benchEnabled() ? [] : null;

/** The commands invoked so far (empty unless noted); later calls are no longer noted. */
export function takeStartupCalls(): string[] {
  const calls = startupCalls ?? [];
  startupCalls = null;
  return calls;
}

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  startupCalls?.push(cmd);
  const split = takeBytes(args ?? {});
  return currentTransport() === "desktop"
    ? invokeDesktop<T>(cmd, split)
    : invokeServe<T>(cmd, split);
}

/** The arguments without their byte body, and that body with its place. */
interface SplitArgs {
  args: Record<string, unknown>;
  bytes: { data: Uint8Array; at: string[] } | null;
}

const MAX_BYTES_DEPTH = 4;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null) return false;
  const proto: unknown = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/** Where the first Uint8Array among the arguments lies, as keys. */
function bytesPlace(args: Record<string, unknown>, depth: number): string[] | null {
  for (const [key, value] of Object.entries(args)) {
    if (value instanceof Uint8Array) return [key];
    if (depth < MAX_BYTES_DEPTH && isPlainObject(value)) {
      const inner = bytesPlace(value, depth + 1);
      if (inner) return [key, ...inner];
    }
  }
  return null;
}

function takeBytes(args: Record<string, unknown>): SplitArgs {
  const at = bytesPlace(args, 1);
  if (!at) return { args, bytes: null };
  // Copies along the place only; the caller's objects stay as they are.
  const copy = { ...args };
  let node: Record<string, unknown> = copy;
  for (const key of at.slice(0, -1)) {
    const inner = { ...(node[key] as Record<string, unknown>) };
    node[key] = inner;
    node = inner;
  }
  const last = at[at.length - 1] as string;
  const data = node[last] as Uint8Array;
  delete node[last];
  return { args: copy, bytes: { data, at } };
}

async function invokeDesktop<T>(cmd: string, { args, bytes }: SplitArgs): Promise<T> {
  const request: DesktopRequest = bytes ? { cmd, args, bytes: toBase64(bytes.data), bytesAt: bytes.at } : { cmd, args };
  let reply: unknown;
  try {
    reply = await postToHost(request);
  } catch (reason) {
    throw reasonText(reason);
  }
  if (typeof reply === "object" && reply !== null && "ok" in reply) {
    const r = reply as { ok: unknown; value?: unknown; error?: unknown; bytes?: unknown };
    if (r.ok === true) return (typeof r.bytes === "string" ? fromBase64(r.bytes) : r.value) as T;
    throw typeof r.error === "string" ? r.error : JSON.stringify(r.error ?? null);
  }
  throw "the host sent a reply without an ok field";
}

const argsText = new TextEncoder();

function serveRequest({ args, bytes }: SplitArgs): RequestInit {
  const request: RequestInit = { method: "POST", credentials: "same-origin" };
  if (!bytes) {
    request.headers = { "Content-Type": "application/json", "Tarnix-Window": currentLabel() };
    request.body = JSON.stringify(args);
    return request;
  }
  const text = argsText.encode(JSON.stringify(args));
  request.headers = {
    "Content-Type": "application/octet-stream",
    "Tarnix-Window": currentLabel(),
    "Tarnix-Args-Length": String(text.byteLength),
    "Tarnix-Bytes-At": encodeURIComponent(JSON.stringify(bytes.at)),
  };
  request.body = new Blob([text, bytes.data as Uint8Array<ArrayBuffer>]);
  return request;
}

async function invokeServe<T>(cmd: string, split: SplitArgs): Promise<T> {
  let response: Response;
  let text: string;
  try {
    response = await fetch("/ipc/" + encodeURIComponent(cmd), serveRequest(split));
    if (response.status === 200 && isBytes(response.headers.get("Content-Type"))) {
      return new Uint8Array(await response.arrayBuffer()) as T;
    }
    text = await response.text();
  } catch (reason) {
    throw reasonText(reason);
  }
  if (response.status !== 200) throw text;
  if (text === "") return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw `the host sent a reply that is not JSON: ${text.slice(0, 200)}`;
  }
}

function isBytes(contentType: string | null): boolean {
  return contentType?.split(";")[0]?.trim().toLowerCase() === "application/octet-stream";
}

function reasonText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// ------------------------------------------------------------------ events

interface Registration {
  handler: EventHandler<unknown>;
}
const registrations = new Map<string, Set<Registration>>();

/** Delivers one event to this window's handlers for it; the host calls this. */
function dispatch(event: string, payload: unknown): void {
  const set = registrations.get(event);
  if (!set) return;
  for (const registration of [...set]) {
    try {
      registration.handler({ event, payload });
    } catch (error) {
      console.error(`[bridge] a handler of "${event}" threw`, error);
    }
  }
}

function register(event: string, registration: Registration): void {
  let set = registrations.get(event);
  if (!set) registrations.set(event, (set = new Set()));
  set.add(registration);
}

function unregister(event: string, registration: Registration): void {
  const set = registrations.get(event);
  if (!set) return;
  set.delete(registration);
  if (set.size === 0) registrations.delete(event);
}

/** Serve transport: the one event stream of this page, opened on first use. */
let eventStream: Promise<void> | null = null;

function openEventStream(): Promise<void> {
  eventStream ??= new Promise<void>((resolve) => {
    const source = new EventSource("/events?label=" + encodeURIComponent(currentLabel()));
    source.onmessage = (message: MessageEvent<string>) => {
      let parsed: unknown;
      try {
        parsed = JSON.parse(message.data);
      } catch {
        console.warn("[bridge] event stream message is not JSON", message.data);
        return;
      }
      if (typeof parsed === "object" && parsed !== null && "event" in parsed) {
        const { event, payload } = parsed as { event: unknown; payload?: unknown };
        if (typeof event === "string") dispatch(event, payload ?? null);
      }
    };
    // The listen command is sent once the stream is up (or has failed and
    // retries by itself), so the host knows where to deliver.
    source.addEventListener("open", () => resolve(), { once: true });
    source.addEventListener("error", () => resolve(), { once: true });
  });
  return eventStream;
}

export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const registration: Registration = { handler: handler as EventHandler<unknown> };
  register(event, registration);
  let eventId: number;
  try {
    if (currentTransport() === "serve") await openEventStream();
    eventId = await plugins.event.listen({ event });
  } catch (reason) {
    unregister(event, registration);
    throw reason;
  }
  let listening = true;
  return () => {
    if (!listening) return;
    listening = false;
    unregister(event, registration);
    plugins.event.unlisten({ event, eventId }).catch((reason: unknown) => {
      console.warn(`[bridge] unlisten of "${event}" failed: ${reasonText(reason)}`);
    });
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await plugins.event.emit({ event, payload: payload ?? null });
}

export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await plugins.event.emitTo({ target: label, event, payload: payload ?? null });
}

// ------------------------------------------------------------ on page load

function installBridge(): void {
  const host = internals();
  if (host) host.dispatch = dispatch;
  if (currentTransport() === "serve") dropTokenFromAddress();
}

/** The host has already traded ?token= for a cookie; keep it out of sight. */
function dropTokenFromAddress(): void {
  const url = new URL(window.location.href);
  if (!url.searchParams.has("token")) return;
  url.searchParams.delete("token");
  window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
}

installBridge();
