// The one check every name passes before it becomes a folder or file name:
// a skill or agent name from a tool call, a form, an archive or a front
// matter must stay a single path segment.

/**
 * True when the name can be used as one path segment: not empty, no "/" or
 * "\", no "..", no NUL and no leading dot (which would hide it, or make it
 * "." or "..").
 */
export function isSinglePathSegment(name: string): boolean {
  if (typeof name !== "string" || name === "") return false;
  if (name.startsWith(".")) return false;
  return !/[/\\\0]/.test(name) && !name.includes("..");
}

/** The error text of a name that is refused as a path segment. */
export function unsafeNameMessage(name: string): string {
  return `"${name}" cannot be used as a folder name (no "/", "\\", "..", NUL or leading dot).`;
}
