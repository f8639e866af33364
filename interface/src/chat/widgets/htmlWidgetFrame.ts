// The frames HTML widgets run in, one per drawing element, kept beside the
// component so that a re-render finds its frame (and its loaded document)
// again. The window talks to a frame only through window messages and takes
// only those that come from the frame it made for that element.

import { putBounded } from "../../base/utils";
import { opensInSystem } from "../markdownText";
import { partialMarkup, scriptAddresses, scriptStillArriving } from "./widgetMarkup";
import { widgetDocument } from "./widgetDocument";

/** A document taller than this is cut: a widget cannot push the conversation away. */
const MAX_FRAME_HEIGHT = 4000;
const INITIAL_HEIGHT = 60;
/** Codes are told apart by their opening for the height they had last. */
const HEIGHT_KEY_LENGTH = 200;
const HEIGHT_MEMORY_LIMIT = 100;
/** Streaming previews of all widgets together send at most one update per this time. */
const PREVIEW_INTERVAL_MS = 150;

export type WidgetMessage =
  | { type: "widget:update"; html: string; scripts?: string[] }
  | { type: "widget:finalize"; html: string };

interface FrameState {
  frame: HTMLIFrameElement;
  ready: boolean;
  waiting: WidgetMessage | null;
  listener: (event: MessageEvent) => void;
  /** The opening of the code shown, under which a reported height is remembered. */
  heightKey: string;
  /** The last height the frame's document reported, after the cap. */
  reported: number | null;
  onLink: (url: string) => void;
  /** The code whose scripts this frame's document has run, if any. */
  finalized: string | null;
}

const frames = new Map<HTMLElement, FrameState>();
const heights = new Map<string, number>();

const heightKey = (code: string) => code.slice(0, HEIGHT_KEY_LENGTH);

/** The last height a frame showing this code reported, after the cap. */
export function rememberedHeight(code: string): number | undefined {
  return heights.get(heightKey(code));
}


function handleMessage(state: FrameState, event: MessageEvent): void {
  if (event.source === null || event.source !== state.frame.contentWindow) return;
  const data: unknown = event.data;
  if (!data || typeof data !== "object") return;
  const message = data as { type?: unknown; height?: unknown; url?: unknown };
  if (message.type === "tarnix-widget-resize" && typeof message.height === "number" && Number.isFinite(message.height)) {
    const height = Math.max(0, Math.min(message.height, MAX_FRAME_HEIGHT));
    state.frame.style.transition = "none";
    state.frame.style.height = `${height}px`;
    state.reported = height;
    putBounded(heights, state.heightKey, height, HEIGHT_MEMORY_LIMIT);
  } else if (message.type === "tarnix-widget-link" && typeof message.url === "string" && opensInSystem(message.url)) {
    // A frame's script can post this without any click: the window only
    // offers the address, the user opens it.
    state.onLink(message.url);
  }
}

/**
 * The element's frame, made (or remade, when the old one has left the
 * document) on first use.
 */
export function ensureFrame(element: HTMLElement, code: string, onLink: (url: string) => void): HTMLIFrameElement {
  let state = frames.get(element);
  if (state && (!state.frame.isConnected || state.frame.parentElement !== element)) {
    disposeFrame(element);
    state = undefined;
  }
  if (!state) {
    const frame = document.createElement("iframe");
    frame.setAttribute("data-widget-frame", "");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("scrolling", "no");
    frame.style.cssText = "display:block;width:100%;border:0;overflow:hidden;";
    frame.style.height = `${rememberedHeight(code) ?? INITIAL_HEIGHT}px`;
    frame.srcdoc = widgetDocument();
    const created: FrameState = {
      frame,
      ready: false,
      waiting: null,
      listener: (event) => handleMessage(created, event),
      heightKey: heightKey(code),
      reported: null,
      onLink,
      finalized: null,
    };
    frame.addEventListener("load", () => {
      created.ready = true;
      const waiting = created.waiting;
      created.waiting = null;
      if (waiting) frame.contentWindow?.postMessage(waiting, "*");
    });
    window.addEventListener("message", created.listener);
    frames.set(element, created);
    element.replaceChildren(frame);
    state = created;
  }
  // While the code streams its opening grows; a height reported under a
  // shorter one is remembered under the code's opening as it is now, so a
  // document that stops changing size is still found at its height.
  const key = heightKey(code);
  if (key !== state.heightKey) {
    state.heightKey = key;
    if (state.reported !== null) putBounded(heights, key, state.reported, HEIGHT_MEMORY_LIMIT);
  }
  state.onLink = onLink;
  return state.frame;
}

/** Sends the message now when the frame has loaded, else keeps it as the one to send on load. */
export function postToFrame(element: HTMLElement, message: WidgetMessage): void {
  const state = frames.get(element);
  if (!state) return;
  if (state.ready && state.frame.contentWindow) state.frame.contentWindow.postMessage(message, "*");
  else state.waiting = message;
}

/** Forgets the element's frame and stops listening for it. */
export function disposeFrame(element: HTMLElement): void {
  const state = frames.get(element);
  if (!state) return;
  window.removeEventListener("message", state.listener);
  if (pending?.element === element) pending = null;
  frames.delete(element);
}

/** What a streaming widget's frame is sent: the markup that runs nothing, and the scripts to fetch ahead. */
function updateMessage(code: string): WidgetMessage {
  const scripts = scriptAddresses(code);
  return { type: "widget:update", html: partialMarkup(code), ...(scripts.length > 0 ? { scripts } : {}) };
}

let windowEnds = 0;
let pending: { element: HTMLElement; message: WidgetMessage } | null = null;
let pendingTimer: ReturnType<typeof setTimeout> | null = null;

/**
 * A streaming update, throttled over all widgets: the first call in a quiet
 * time goes out at once; a call inside the interval schedules one update at
 * its end, with its own content; further calls inside it send nothing.
 */
export function previewInFrame(element: HTMLElement, code: string, onLink: (url: string) => void): void {
  ensureFrame(element, code, onLink);
  // An update is due at the end of the interval already: this one sends nothing.
  if (pendingTimer) return;
  const message = updateMessage(code);
  const now = Date.now();
  if (now >= windowEnds) {
    windowEnds = now + PREVIEW_INTERVAL_MS;
    postToFrame(element, message);
    return;
  }
  pending = { element, message };
  pendingTimer = setTimeout(() => {
    pendingTimer = null;
    windowEnds = Date.now() + PREVIEW_INTERVAL_MS;
    const due = pending;
    pending = null;
    if (due) postToFrame(due.element, due.message);
  }, windowEnds - now);
}

/** The final render: the whole code, scripts and all; never throttled. */
export function finalizeInFrame(element: HTMLElement, code: string, onLink: (url: string) => void): void {
  // A pause inside a script is not the end of the widget: run nothing of it yet.
  if (scriptStillArriving(code)) {
    ensureFrame(element, code, onLink);
    if (pending?.element === element) pending = null;
    postToFrame(element, updateMessage(code));
    return;
  }
  const previous = frames.get(element);
  if (previous?.finalized === code && previous.frame.isConnected && previous.frame.parentElement === element) return;
  // Scripts that ran for an earlier version of the code stay in their
  // document: the new version runs in a fresh one, so each script runs once.
  if (previous?.finalized != null) disposeFrame(element);
  const frame = ensureFrame(element, code, onLink);
  // A streaming update still due would put the partial markup back over the final one.
  if (pending?.element === element) pending = null;
  const state = frames.get(element);
  if (state?.frame === frame) state.finalized = code;
  postToFrame(element, { type: "widget:finalize", html: code });
}
