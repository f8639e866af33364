/**
 * The user's skill and agent folders under ~/.tarnix, made at start-up, and
 * the built-in skills and agents the application ships mirrored into them.
 * An entry the user already has is never overwritten or updated, so changes
 * the user makes to a copy survive later starts. Every failure is logged and
 * the work goes on with the next entry; nothing reaches the user.
 */

import { exists, homeDir, joinPath, mkdir, readDir, readFile, resolve, resolveResource, writeFile } from "../../platform";
import { createLogger } from "../../platform/logger";
import { errorMessage } from "../../base/errors";

const log = createLogger("ensureUserDirs");

/** Bundle folder of the application → folder under the home folder, in this order. */
export const USER_DIR_MIRRORS: ReadonlyArray<{ bundleSubdir: string; userDir: string }> = [
  { bundleSubdir: "builtin-skills", userDir: ".tarnix/skills" },
  { bundleSubdir: "builtin-agents", userDir: ".tarnix/agents" },
];

async function isThere(path: string): Promise<boolean> {
  try {
    return await exists(path);
  } catch {
    return false;
  }
}

/**
 * The bundle folder: the application's resource of that name, else (while
 * developing) the same name one folder up or in the current folder.
 */
async function findBundleDir(bundleSubdir: string): Promise<string | null> {
  const candidates: Array<() => Promise<string>> = [
    () => resolveResource(bundleSubdir),
    () => resolve(`../${bundleSubdir}`),
    () => resolve(bundleSubdir),
  ];
  for (const candidate of candidates) {
    try {
      const path = await candidate();
      if (await isThere(path)) return path;
    } catch {
      // The next candidate.
    }
  }
  return null;
}

/** Folders are made, files copied byte for byte; links are not followed and not copied. */
async function copyTree(from: string, to: string): Promise<void> {
  await mkdir(to, { recursive: true });
  for (const entry of await readDir(from)) {
    if (entry.isSymlink) continue;
    const source = joinPath(from, entry.name);
    const target = joinPath(to, entry.name);
    if (entry.isDirectory) await copyTree(source, target);
    else if (entry.isFile) await writeFile(target, await readFile(source));
  }
}

/** Mirrors one bundle folder; false only when the application has no such folder. */
async function mirror(home: string, bundleSubdir: string, userDir: string): Promise<boolean> {
  const userPath = joinPath(home, userDir);
  try {
    await mkdir(userPath, { recursive: true });
  } catch (error) {
    log.warn("mkdir failed for user dir", { path: userPath, err: errorMessage(error) });
    return true;
  }
  const bundleDir = await findBundleDir(bundleSubdir);
  if (bundleDir === null) return false;
  let entries: Awaited<ReturnType<typeof readDir>> = [];
  try {
    entries = await readDir(bundleDir);
  } catch (error) {
    log.warn("readDir failed on bundle dir", { bundleDir, err: errorMessage(error) });
  }
  let installed = 0;
  let skipped = 0;
  let failed = 0;
  for (const entry of entries) {
    if (!entry.isDirectory || entry.isSymlink) continue;
    const target = joinPath(userPath, entry.name);
    if (await isThere(target)) {
      skipped += 1;
      continue;
    }
    try {
      await copyTree(joinPath(bundleDir, entry.name), target);
      installed += 1;
    } catch (error) {
      failed += 1;
      log.warn("copy failed for bundled entry", { bundleSubdir, entry: entry.name, err: errorMessage(error) });
    }
  }
  log.info("bundle mirror complete", { bundleSubdir, installed, skipped, failed });
  return true;
}

/** Makes ~/.tarnix/skills and ~/.tarnix/agents and copies in the built-in entries that are missing. */
export async function ensureUserDirs(): Promise<void> {
  let home: string;
  try {
    home = await homeDir();
  } catch (error) {
    log.warn("homeDir() failed; skipping user-dir bootstrap", { err: errorMessage(error) });
    return;
  }
  const missing: string[] = [];
  for (const { bundleSubdir, userDir } of USER_DIR_MIRRORS) {
    if (!(await mirror(home, bundleSubdir, userDir))) missing.push(bundleSubdir);
  }
  // A build without built-ins has none to ship: worth a word, not a warning.
  if (missing.length > 0) log.info("bundle dir not found; no built-ins to mirror", { bundleSubdirs: missing });
}
