/**
 * Folder lookups through the host's path plugin. Each answers an absolute
 * path; modules join further parts with joinPath.
 */

import { plugins } from "./generated/hostCommands";

type Directory = "appData" | "home" | "desktop" | "document" | "download" | "temp" | "resource";

function resolveDirectory(directory: Directory, path?: string): Promise<string> {
  return plugins.path.resolveDirectory(path === undefined ? { directory } : { directory, path });
}

/** "Library/Application Support/com.tarnix.app" under the home folder. */
export function appDataDir(): Promise<string> {
  return resolveDirectory("appData");
}

export function homeDir(): Promise<string> {
  return resolveDirectory("home");
}

export function downloadDir(): Promise<string> {
  return resolveDirectory("download");
}

export function desktopDir(): Promise<string> {
  return resolveDirectory("desktop");
}

export function documentDir(): Promise<string> {
  return resolveDirectory("document");
}

/** The user's temporary folder, with a trailing separator as on macOS. */
export function tempDir(): Promise<string> {
  return resolveDirectory("temp");
}

/** The path of a resource shipped with the application ("builtin-skills", ...). */
export function resolveResource(relativePath: string): Promise<string> {
  return resolveDirectory("resource", relativePath);
}

/** The paths resolved against the host's current folder, lexically. */
export function resolve(...paths: string[]): Promise<string> {
  return plugins.path.resolve({ paths });
}
