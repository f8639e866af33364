/**
 * What the composer needs of the desktop framework: the system dialogs for
 * files and folders, the window's file drag-and-drop events, and the bytes
 * of a dropped image in Base64.
 */

import { listen, readFile, type UnlistenFn } from "../platform";
import { openDialog, type OpenDialogOptions } from "../platform/dialog";
import { createLogger } from "../platform/logger";
import { toBase64 } from "../platform/base64";

const log = createLogger("composer");

/** The window's drag-and-drop events; the drop carries the dropped paths. */
export const DRAG_ENTER_EVENT = "tarnix://drag-enter";
export const DRAG_LEAVE_EVENT = "tarnix://drag-leave";
export const DRAG_DROP_EVENT = "tarnix://drag-drop";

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
  const add = (event: string, handle: (payload: unknown) => void) => {
    listen<unknown>(event, (e) => handle(e.payload)).then(
      (off) => {
        if (stopped) off();
        else offs.push(off);
      },
      (error: unknown) => log.warn(`${event} could not be listened to:`, error),
    );
  };
  add(DRAG_ENTER_EVENT, () => handlers.onEnter());
  add(DRAG_LEAVE_EVENT, () => handlers.onLeave());
  add(DRAG_DROP_EVENT, (payload) => handlers.onDrop(droppedPaths(payload)));
  return () => {
    stopped = true;
    for (const off of offs.splice(0)) off();
  };
}

/** The whole file in Base64; rejects when it cannot be read. */
export async function readFileBase64(path: string): Promise<string> {
  return toBase64(await readFile(path));
}
