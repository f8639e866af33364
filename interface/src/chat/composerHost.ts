/**
 * What the composer needs of the desktop framework: the system dialogs for
 * files and folders, the window's file drag-and-drop events, and the bytes
 * of a dropped image in Base64.
 */

import { events, readFile, type EventClient, type UnlistenFn } from "../platform";
import { openDialog, type OpenDialogOptions } from "../platform/dialog";
import { createLogger } from "../platform/logger";
import { toBase64 } from "../platform/base64";

const log = createLogger("composer");

function chosenPaths(answer: unknown): string[] {
  if (typeof answer === "string") return answer === "" ? [] : [answer];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === "string" && p !== "");
  return [];
}

/** The system dialog for several files (no folders); the chosen paths, none when cancelled. */
export async function openFilesDialog(): Promise<string[]> {
  return chosenPaths(await openDialog({ multiple: true, directory: false }));
}

/** The system dialog for one folder; the chosen folder, or null when cancelled. */
export async function openFolderDialog(title?: string, defaultPath?: string): Promise<string | null> {
  const options: OpenDialogOptions = { multiple: false, directory: true };
  if (title !== undefined) options.title = title;
  if (defaultPath !== undefined && defaultPath !== "") options.defaultPath = defaultPath;
  return chosenPaths(await openDialog(options))[0] ?? null;
}

export interface FileDropHandlers {
  onEnter(): void;
  onLeave(): void;
  onDrop(paths: string[]): void;
}

function droppedPaths(payload: unknown): string[] {
  if (Array.isArray(payload)) return chosenPaths(payload);
  if (typeof payload === "object" && payload !== null) return chosenPaths((payload as { paths?: unknown }).paths);
  return [];
}

/**
 * Listens to the window's file drags until the returned function is called
 * (also when that happens before the listeners are in place).
 */
export function listenFileDrops(handlers: FileDropHandlers): () => void {
  let stopped = false;
  const offs: UnlistenFn[] = [];
  const add = <T>(what: string, event: EventClient<T>, handle: (payload: T) => void) => {
    event.listen((e) => handle(e.payload)).then(
      (off) => {
        if (stopped) off();
        else offs.push(off);
      },
      (error: unknown) => log.warn(`${what} could not be listened to:`, error),
    );
  };
  add("drag-enter", events.dragEnter, () => handlers.onEnter());
  add("drag-leave", events.dragLeave, () => handlers.onLeave());
  add("drag-drop", events.dragDrop, (payload) => handlers.onDrop(droppedPaths(payload)));
  return () => {
    stopped = true;
    for (const off of offs.splice(0)) off();
  };
}

/** The whole file in Base64; rejects when it cannot be read. */
export async function readFileBase64(path: string): Promise<string> {
  return toBase64(await readFile(path));
}
