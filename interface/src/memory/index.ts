/**
 * The memory library: long-term memories as small Markdown files with a
 * front matter, one folder for the user and one per workspace, each with its
 * index "MEMORY.md". Every user of memories goes through here.
 */

import { resetMigrationFlag } from "./migration";
import { resetHomeFolder } from "./paths";
import { invalidateAllScanCaches } from "./scan";
import { resetWriteQueues } from "./writer";

export {
  MEMORY_INDEX_FILE,
  checkMemoryFileName,
  getMemoryDir,
  isMemoryFileName,
  memoryFileName,
  workspaceSlug,
} from "./paths";
export {
  invalidateScanCache,
  loadMemoryIndex,
  readMemoryFile,
  scanMemoryFiles,
  scanMemoryFilesCached,
  type MemoryFile,
  type MemoryHeader,
  type MemorySource,
  type MemoryType,
} from "./scan";
export {
  clearAllMemories,
  deleteMemory,
  setMemoryDescription,
  setMemoryPrivate,
  touchMemory,
  workspaceHoldingMemory,
  writeMemory,
  type WriteMemoryOptions,
} from "./writer";
export { extractQueryText, findRelevantMemories, formatRelevantMemoriesSection, type RelevantMemory } from "./relevance";
export { extractMemoriesFromConversation } from "./extraction";
export { migrateMemdirIfNeeded } from "./migration";
export { formatMemoryAge, isMemoryStale, memoryAgeDays, memoryStalenessNote } from "./memoryAge";

/** Forgets the scan cache, the folder queues, the home folder and the migration flag (tests). */
export function resetMemoryCaches(): void {
  invalidateAllScanCaches();
  resetWriteQueues();
  resetHomeFolder();
  resetMigrationFlag();
}
