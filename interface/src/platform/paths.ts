/**
 * Text-only path functions that treat macOS and Windows paths alike. Within
 * the interface a path uses forward slashes; a Windows path keeps its drive
 * letter (C:/Users/...). Nothing here resolves "~", "." or "..", checks that
 * a path exists or touches the file system, except ensureParentDir.
 */

import { mkdir } from "./fs";

/** Every backslash becomes "/"; nothing else changes. */
export function normalizePath(path: string): string {
  return path.replace(/\\/g, "/");
}

function segments(path: string): string[] {
  return normalizePath(path)
    .split("/")
    .filter((part) => part !== "");
}

/** The last segment, or the argument itself when there is none. */
export function basename(path: string): string {
  return segments(path).at(-1) ?? path;
}

/**
 * The text before the last "/" (a trailing slash counts: the parent of /a/b/
 * is /a/b); "/" when there is no slash or the only one is the first character.
 */
export function dirname(path: string): string {
  const normalized = normalizePath(path);
  const slash = normalized.lastIndexOf("/");
  if (slash <= 0) return "/";
  return normalized.slice(0, slash);
}

/** The parts joined with "/", every run of slashes collapsed into one. */
export function joinPath(...parts: string[]): string {
  return parts
    .map(normalizePath)
    .join("/")
    .replace(/\/{2,}/g, "/");
}

/** The last segment, or "user" when there is none. */
export function lastPathSegment(path: string): string {
  return segments(path).at(-1) ?? "user";
}

/** Starts with "/" or with a drive letter, a colon and a separator. */
export function isAbsolutePath(path: string): boolean {
  return /^(?:\/|[A-Za-z]:[/\\])/.test(path);
}

/** Creates the parent folder with its missing ancestors; nothing for "/". */
export async function ensureParentDir(filePath: string): Promise<void> {
  const parent = dirname(filePath);
  if (parent === "/" || parent === "") return;
  await mkdir(parent, { recursive: true });
}
