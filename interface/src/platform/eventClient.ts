/**
 * The clients of declared events the generated `events` table is made of:
 * each knows its event's name and payload type, so a page never spells a
 * name itself.
 */

import { emit, emitTo, listen, type EventHandler, type UnlistenFn } from "./bridge";

/** One declared event: what a page may do with it. */
export interface EventClient<T> {
  listen(handler: EventHandler<T>): Promise<UnlistenFn>;
  /** Hears the next event only; the returned function gives up before it comes. */
  once(handler: EventHandler<T>): Promise<UnlistenFn>;
}

/** An event the pages send each other. */
export interface PageEventClient<T> extends EventClient<T> {
  emit(payload: T): Promise<void>;
  emitTo(label: string, payload: T): Promise<void>;
}

// The bridge is reached only when a client is used, never while the
// generated table is built: its module may not have run yet then.
export function hostEvent<T>(event: string): EventClient<T> {
  return {
    listen: (handler) => listen<T>(event, handler),
    once: async (handler) => {
      let heard = false;
      let off: UnlistenFn | null = null;
      off = await listen<T>(event, (e) => {
        if (heard) return;
        heard = true;
        off?.();
        handler(e);
      });
      // Heard before the host confirmed the listening: give it up now.
      if (heard) off();
      return off;
    },
  };
}

export function pageEvent<T>(event: string): PageEventClient<T> {
  return {
    ...hostEvent<T>(event),
    emit: (payload) => emit(event, payload),
    emitTo: (label, payload) => emitTo(label, event, payload),
  };
}
