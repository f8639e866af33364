/**
 * Once per session, while the global memory folder is still empty: the
 * entries of the older "entries.json" list and the legacy agent memory file
 * become memory files. Migrated content passes the content guard like any
 * other write; a blocked entry is logged and left out. The old files stay
 * where they are. Nothing here ever fails its caller.
 */

import { lstat, readTextFile } from "../platform/fs";
import { createLogger } from "../platform/logger";
import { joinPath } from "../platform/paths";
import { getMemoryDir, tarnixHome } from "./paths";
import { scanMemoryFiles, type MemorySource } from "./scan";
import { writeMemory } from "./writer";

const log = createLogger("memory");

const ENTRIES_FILE = "entries.json";
const SOURCES: ReadonlySet<string> = new Set(["agent_explicit", "auto_flush", "user_manual"]);

let migrationStarted = false;

/** Lets the migration run again (tests). */
export function resetMigrationFlag(): void {
  migrationStarted = false;
}

function typeOfCategory(category: unknown): string | null {
  switch (category) {
    case "user_preference":
      return "user";
    case "feedback":
      return "feedback";
    case "conversation_index":
      return null;
    default:
      return "project";
  }
}

/** The entries of "entries.json"; empty when it is missing, a link, unreadable or not a JSON list. */
async function readEntries(folder: string): Promise<unknown[]> {
  const path = joinPath(folder, ENTRIES_FILE);
  try {
    const info = await lstat(path);
    if (info.isSymlink || !info.isFile) return [];
    const parsed: unknown = JSON.parse(await readTextFile(path));
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

async function migrateEntries(): Promise<number> {
  let migrated = 0;
  for (const item of await readEntries(await getMemoryDir(null))) {
    const entry = typeof item === "object" && item !== null ? (item as Record<string, unknown>) : {};
    const type = typeOfCategory(entry.category);
    if (type === null) continue;
    const summary = typeof entry.summary === "string" ? entry.summary : "";
    try {
      if (summary === "") throw new Error("the entry has no summary");
      await writeMemory({
        name: summary.slice(0, 80),
        description: summary,
        type,
        content: typeof entry.content === "string" ? entry.content : "",
        source: typeof entry.sourceType === "string" && SOURCES.has(entry.sourceType) ? (entry.sourceType as MemorySource) : "user_manual",
        workspacePath: null,
      });
      migrated++;
    } catch (error) {
      log.warn(`[Memdir] Failed to migrate entry "${summary}":`, error);
    }
  }
  if (migrated > 0) log.info(`[Memdir] Migrated ${migrated} global entries from entries.json`);
  return migrated;
}

async function migrateLegacyFile(): Promise<number> {
  let text: string;
  try {
    const path = joinPath(await tarnixHome(), "agents", "tarnix", "memory.md");
    // Like entries.json, never read through a link: it would copy whatever file it points at into a memory.
    const info = await lstat(path);
    if (info.isSymlink || !info.isFile) return 0;
    text = await readTextFile(path);
  } catch {
    return 0;
  }
  if (text.trim() === "") return 0;
  await writeMemory({
    name: "从旧版记忆迁移的内容",
    description: "旧版记忆文件的完整内容，已迁移到新系统",
    type: "project",
    content: text.trim(),
    source: "user_manual",
    workspacePath: null,
  });
  log.info("[Memdir] Migrated legacy agents/jux/memory.md");
  return 1;
}

export async function migrateMemdirIfNeeded(): Promise<void> {
  if (migrationStarted) return;
  migrationStarted = true;
  try {
    if ((await scanMemoryFiles(null)).length > 0) return;
    let migrated = await migrateEntries();
    try {
      migrated += await migrateLegacyFile();
    } catch (error) {
      log.warn("[Memdir] Migration failed (non-critical):", error);
    }
    if (migrated > 0) log.info(`[Memdir] Global migration complete: ${migrated} memories`);
  } catch (error) {
    log.warn("[Memdir] Migration failed (non-critical):", error);
  }
}
