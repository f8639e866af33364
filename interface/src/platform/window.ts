/**
 * The application's windows and its life: showing and hiding the main
 * window, quitting, answering the host's close request, the main window's
 * title, and the desktop's frontmost application.
 */

import { commands, plugins } from "./generated/hostCommands";
import { owed, type ActiveWindow } from "./owedCommands";
import type { WindowLabel } from "./internals";

const MAIN_WINDOW: WindowLabel = "main";

/** A time limit on one command: past it the call rejects with "{name} timed out after {seconds}s". */
export interface TimeLimit {
  /** Milliseconds. */
  within?: number;
}

function limited<T>(name: string, call: () => Promise<T>, limit: TimeLimit): Promise<T> {
  const ms = limit.within;
  if (ms === undefined) return call();
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} timed out after ${ms / 1000}s`)), ms);
    call().then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e instanceof Error ? e : new Error(String(e)));
      },
    );
  });
}

export function showWindow(): Promise<null> {
  return commands.windowShow();
}

export function hideWindow(limit: TimeLimit = {}): Promise<null> {
  return limited("window_hide", () => commands.windowHide(), limit);
}

export function exitApp(): Promise<null> {
  return commands.appExit();
}

/** Tells the host that the interface has dealt with its close request. */
export function closeRequestHandled(): Promise<null> {
  return commands.closeRequestHandled();
}

/** Sets the title of the main window through the framework's window interface. */
export function setMainWindowTitle(title: string): Promise<null> {
  return plugins.window.setTitle({ label: MAIN_WINDOW, value: title });
}

/** Takes the computer-use screen border away. */
export function hideScreenBorder(): Promise<null> {
  return owed.hideScreenBorder();
}

/** The desktop's frontmost window. */
export function getActiveWindow(limit: TimeLimit = {}): Promise<ActiveWindow | null> {
  return limited("get_active_window", () => owed.getActiveWindow(), limit);
}

/** Brings the named application to the front. */
export function activateApp(appName: string, limit: TimeLimit = {}): Promise<unknown> {
  return limited("activate_app", () => owed.activateApp({ appName }), limit);
}
