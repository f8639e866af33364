/**
 * System notifications: the host's notification plugin in the desktop
 * window, the browser's own Notification interface in serve mode.
 */

import { hasNativeWindow } from "./platform";
import { plugins } from "./generated/hostCommands";

export interface NotificationOptions {
  title: string;
  body?: string;
}

/** The browser's Notification interface, or null where the browser has none. */
function browserNotification(): typeof Notification | null {
  return typeof Notification === "undefined" ? null : Notification;
}

/** Whether notifications may be shown. */
export async function isPermissionGranted(): Promise<boolean> {
  if (hasNativeWindow()) return plugins.notification.isPermissionGranted();
  return browserNotification()?.permission === "granted";
}

/** Asks for permission to show notifications; "granted" or another answer ("denied", the browser's "default"). */
export async function requestPermission(): Promise<string> {
  if (hasNativeWindow()) return plugins.notification.requestPermission();
  const api = browserNotification();
  if (!api) return "denied";
  return api.requestPermission();
}

/** Shows one notification; rejects when it cannot be shown. */
export async function sendNotification(options: NotificationOptions): Promise<void> {
  const { title, body } = options;
  if (hasNativeWindow()) {
    await plugins.notification.notify({ options: body === undefined ? { title } : { title, body } });
    return;
  }
  const api = browserNotification();
  if (!api) throw new Error("this browser shows no notifications");
  new api(title, body === undefined ? {} : { body });
}
