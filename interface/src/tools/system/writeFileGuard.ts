/**
 * The write-file guard: a preToolCall hook that stops write_file from
 * replacing an existing file of 8 KiB or more, where a whole-file rewrite
 * tends to drop the parts the user did not ask to change; the model is sent
 * to edit_file instead. Smaller and new files pass, and so does every call
 * the guard cannot check: it never blocks because of its own failure.
 */

import { stat } from "../../platform";
import { formatFileSize, toolPath } from "../fileTools";
import { registerLifecycleHook, type PreToolCallEvent } from "../hooks";
import { TOOL_NAMES } from "../common/toolNames";

export const WRITE_GUARD_THRESHOLD_BYTES = 8192;
export const WRITE_GUARD_PRIORITY = 50;

export function writeGuardReason(path: string, size: number): string {
  return (
    `Error: write_file rejected — ${path} already exists (${formatFileSize(size)}). ` +
    "Full-file overwrite would silently drop sections the user did not ask to change. " +
    "Use edit_file with old_content + new_content to replace only what needs to change. " +
    "If a complete rewrite is genuinely intended, delete the file via run_command first, then write_file."
  );
}

/** The size of the existing file at `path`, or null when there is none (or it cannot be told). */
async function existingSize(path: string): Promise<number | null> {
  try {
    const info = await stat(path);
    if (!info.isFile) return null;
    return Number.isFinite(info.size) ? info.size : 0;
  } catch {
    return null;
  }
}

/** Settles at once for every call it has nothing to check in, so those are not held for a turn of the event loop. */
export function writeFileGuard(event: PreToolCallEvent): Promise<void> | undefined {
  if (event.toolName !== TOOL_NAMES.WRITE_FILE) return undefined;
  const path = event.toolInput?.path;
  if (typeof path !== "string" || path === "") return undefined;
  // The file write_file would replace; a path it refuses is left to it.
  const target = toolPath(path);
  if ("error" in target) return undefined;
  return existingSize(target.path).then((size) => {
    if (size === null || size < WRITE_GUARD_THRESHOLD_BYTES) return;
    event.blocked = true;
    event.blockReason = writeGuardReason(path, size);
  });
}

let unregister: (() => void) | null = null;

/**
 * Registers the guard once and answers its removal; a second call answers
 * the same function. Once removed, the next call registers it anew.
 */
export function installWriteFileGuard(): () => void {
  if (unregister) return unregister;
  const remove = registerLifecycleHook("preToolCall", writeFileGuard, WRITE_GUARD_PRIORITY);
  const removal = () => {
    remove();
    if (unregister === removal) unregister = null;
  };
  unregister = removal;
  return removal;
}
