// Word and PowerPoint files are drawn in a frame of their own: sandboxed to
// scripts alone (an opaque origin, so nothing in it reaches the page, its
// storage or the host's bridge), its document handed in as text with the
// kind's library written in, so the frame requests nothing from the host.
// The window checks the file before the frame sees a byte of it, and talks
// to the frame only through messages, taking only those its own frame sends.

import frameScripts from "virtual:office-frame-scripts";
import { officeBytes, XML_LIMITS } from "../../tools/documents/readers";
import { measureZipArchive } from "../../tools/documents/zipEntries";
import { OFFICE_ERROR, OFFICE_READY, OFFICE_RENDER, OFFICE_RENDERED, type OfficeKind, type OfficeRenderMessage } from "./office/messages";

export type { OfficeKind } from "./office/messages";

/** The longest failure text a frame may put in the window. */
const MESSAGE_LIMIT = 500;

/**
 * The frame's own policy. It also inherits the window's, whose font-src
 * takes data: but not blob:, so the libraries are told to use data: addresses.
 */
export const OFFICE_FRAME_POLICY =
  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; font-src data: blob:";

const FRAME_STYLE =
  "html{overflow:auto;scrollbar-gutter:stable;background:#fff}" +
  "body{margin:0;background:#fff;box-sizing:border-box;min-height:100%}";

/**
 * Script text made safe to stand between <script> and </script>: a closing
 * tag or a comment opening inside it would end the element or change how
 * the rest is read. "\x3C" is "<" in every place "<" can stand in script
 * text (strings, templates, regular expressions).
 */
export function inlineScriptText(code: string): string {
  return code.replace(/<(\/script|!--)/gi, "\\x3C$1");
}

/** The frame's whole document: its policy, its style and the kind's script. */
export function officeFrameDocument(script: string): string {
  return (
    `<!DOCTYPE html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${OFFICE_FRAME_POLICY}">` +
    `<style>${FRAME_STYLE}</style></head><body><script>${inlineScriptText(script)}</script></body></html>`
  );
}

const scripts = new Map<OfficeKind, Promise<string>>();

/** The kind's frame script, read once from the application's own files. */
export function officeFrameScript(kind: OfficeKind): Promise<string> {
  let text = scripts.get(kind);
  if (!text) {
    text = fetch(frameScripts[kind]).then((response) => {
      if (!response.ok) throw new Error(`the ${kind} viewer could not be loaded (${response.status})`);
      return response.text();
    });
    text.catch(() => scripts.delete(kind));
    scripts.set(kind, text);
  }
  return text;
}

/**
 * The file's bytes, refused above the Office size limit or when a part of
 * the archive (or the whole) inflates beyond its limit, which is measured
 * here, in bounded steps and through the archive's directory as the
 * libraries read it, so that a zip bomb stops before any library inflates it.
 */
export async function readOfficeBytes(path: string): Promise<Uint8Array> {
  const bytes = await officeBytes(path);
  measureZipArchive(bytes, XML_LIMITS);
  return bytes;
}

/** A frame made for one document. */
export function createOfficeFrame(title: string): HTMLIFrameElement {
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.setAttribute("referrerpolicy", "no-referrer");
  frame.setAttribute("data-slot", "office-preview-frame");
  frame.title = title;
  frame.style.cssText = "display:block;width:100%;height:100%;border:0;background:#fff;";
  return frame;
}

export interface OfficeRender {
  /** Settles when the frame answers: fulfilled once drawn, rejected with the frame's failure text. */
  done: Promise<void>;
  /** Stops listening to the frame. */
  dispose(): void;
}

/**
 * Draws `bytes` in `frame`, which must not have a document yet: writes the
 * kind's document into it, sends the bytes (moved, not copied) when the
 * frame says it is ready, and waits for its answer. Only messages whose
 * source is this frame's window count.
 */
export function renderInOfficeFrame(frame: HTMLIFrameElement, kind: OfficeKind, script: string, bytes: ArrayBuffer): OfficeRender {
  let settle: { resolve(): void; reject(error: Error): void } | null = null;
  const done = new Promise<void>((resolve, reject) => (settle = { resolve, reject }));
  let sent = false;
  const onMessage = (event: MessageEvent) => {
    const target = frame.contentWindow;
    if (event.source === null || event.source !== target || !settle) return;
    const data = event.data as { type?: unknown; message?: unknown } | null;
    if (!data || typeof data !== "object") return;
    if (data.type === OFFICE_READY && !sent) {
      sent = true;
      const message: OfficeRenderMessage = { type: OFFICE_RENDER, kind, bytes };
      target.postMessage(message, "*", [bytes]);
    } else if (data.type === OFFICE_RENDERED && sent) {
      settle.resolve();
      dispose();
    } else if (data.type === OFFICE_ERROR && sent) {
      const text = typeof data.message === "string" && data.message.trim() ? data.message.slice(0, MESSAGE_LIMIT) : "the document could not be shown";
      settle.reject(new Error(text));
      dispose();
    }
  };
  const dispose = () => {
    window.removeEventListener("message", onMessage);
    settle = null;
  };
  window.addEventListener("message", onMessage);
  frame.srcdoc = officeFrameDocument(script);
  return { done, dispose };
}
