/**
 * Platform detection. The host's OS stand-in reports "macos" on every
 * system we build for, so the interface takes its branches for the target.
 */

import { currentTransport, internals } from "./internals";

let cachedPlatform: string | null = null;

/** The platform value the host injected into the page, read fresh each time. */
export function readOsPlatform(): string {
  const platform = internals()?.os?.platform;
  return typeof platform === "string" && platform !== "" ? platform : "unknown";
}

/** Reads the platform value and caches it; start-up awaits this first. */
export async function initPlatform(): Promise<string> {
  cachedPlatform = readOsPlatform();
  return cachedPlatform;
}

export function getPlatform(): string {
  if (cachedPlatform === null) {
    console.warn('[platform] getPlatform() called before initPlatform() — defaulting to "unknown"');
    return "unknown";
  }
  return cachedPlatform;
}

export function isMac(): boolean {
  return cachedPlatform === "macos";
}

export function isWindows(): boolean {
  return cachedPlatform === "windows";
}

/** The shell the run-command tool names: "PowerShell" on Windows, else "zsh/bash". */
export function getShellLabel(): string {
  return isWindows() ? "PowerShell" : "zsh/bash";
}

/**
 * Whether the page lives in the desktop window. Serve mode has none: no
 * system dialogs, no file drops from the desktop, no tray; the interface
 * offers its own in-page equivalents there.
 */
export function hasNativeWindow(): boolean {
  return currentTransport() === "desktop";
}
