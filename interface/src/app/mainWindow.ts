/**
 * The main window as the frame sees it: its focus, which is the page's own
 * focus (the window holds this one page), and its title.
 */

import type { UnlistenFn } from "../platform";
import { setMainWindowTitle } from "../platform/window";

/** Tells `handler` every change of the window's focus; resolves with the unsubscribe function. */
export async function listenWindowFocus(handler: (focused: boolean) => void): Promise<UnlistenFn> {
  const onFocus = () => handler(true);
  const onBlur = () => handler(false);
  window.addEventListener("focus", onFocus);
  window.addEventListener("blur", onBlur);
  return () => {
    window.removeEventListener("focus", onFocus);
    window.removeEventListener("blur", onBlur);
  };
}

/** Sets the title of the main window through the framework's window interface. */
export async function setWindowTitle(title: string): Promise<void> {
  await setMainWindowTitle(title);
}
