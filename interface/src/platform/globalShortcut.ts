/**
 * Shortcuts that reach the application while another one has the focus,
 * through the host's global-shortcut plugin. A press (and the release) comes
 * back as the event "tarnix://global-shortcut" {shortcut, state} naming the
 * shortcut as it was registered.
 */

import type { UnlistenFn } from "./bridge";
import { events, plugins, type HostEventPayload } from "./generated/hostCommands";

export type ShortcutEvent = HostEventPayload<"tarnix://global-shortcut">;
export type ShortcutHandler = (event: ShortcutEvent) => void;

const handlers = new Map<string, ShortcutHandler>();
let listening: Promise<UnlistenFn> | null = null;

// Checked all the same: a page may send the event under the same name.
function isShortcutEvent(payload: unknown): payload is ShortcutEvent {
  if (typeof payload !== "object" || payload === null) return false;
  const { shortcut, state } = payload as { shortcut?: unknown; state?: unknown };
  return typeof shortcut === "string" && (state === "Pressed" || state === "Released");
}

/** The one listener of this page for every registered shortcut, started on first use. */
function ensureListening(): Promise<UnlistenFn> {
  listening ??= events.globalShortcut.listen(({ payload }) => {
    if (isShortcutEvent(payload)) handlers.get(payload.shortcut)?.({ shortcut: payload.shortcut, state: payload.state });
  }).catch((reason: unknown) => {
    listening = null;
    throw reason;
  });
  return listening;
}

/** Takes the shortcut for `handler`; rejects (and keeps nothing) when the shortcut cannot be taken. */
export async function register(shortcut: string, handler: ShortcutHandler): Promise<void> {
  await ensureListening();
  await plugins.globalShortcut.register({ shortcuts: [shortcut] });
  handlers.set(shortcut, handler);
}

/** Gives the shortcut back; its handler is called no more. */
export async function unregister(shortcut: string): Promise<void> {
  handlers.delete(shortcut);
  await plugins.globalShortcut.unregister({ shortcuts: [shortcut] });
}
