/**
 * For tests of the memory screens: the memory library's calls that these
 * screens make, over memories held in this module instead of files. Each
 * call is a mock, so a test can make one fail.
 */

import { vi, type Mock } from "vitest";
import type { MemoryHeader } from "../../memory";

const DAY_MS = 86_400_000;

interface Stored {
  workspacePath: string | null;
  header: MemoryHeader;
  content: string | null;
}

let stored: Stored[] = [];

const folderOf = (workspacePath: string | null | undefined) => workspacePath ?? null;
const find = (filename: string, workspacePath: string | null | undefined) =>
  stored.find((m) => m.workspacePath === folderOf(workspacePath) && m.header.filename === filename);

export interface FakeMemory {
  filename: string;
  workspacePath?: string | null;
  name?: string;
  description?: string;
  type?: MemoryHeader["type"];
  source?: MemoryHeader["source"];
  /** Days since the last update, against the current (faked) time. */
  ageDays?: number;
  private?: boolean;
  content?: string;
  /** The file cannot be read: `readMemoryFile` answers null. */
  unreadable?: boolean;
}

/** Replaces the stored memories. */
export function setFakeMemories(memories: FakeMemory[]): void {
  stored = memories.map((m) => {
    const workspacePath = m.workspacePath ?? null;
    const updated = Date.now() - (m.ageDays ?? 0) * DAY_MS - 1000;
    return {
      workspacePath,
      content: m.unreadable ? null : (m.content ?? `content of ${m.filename}`),
      header: {
        filename: m.filename,
        filePath: `${workspacePath ?? "/home/.tarnix/memory"}/${m.filename}`,
        name: m.name ?? m.filename.replace(/\.md$/, ""),
        description: m.description ?? "a memory",
        type: m.type ?? "user",
        source: m.source ?? "user_manual",
        created: updated,
        updated,
        accessCount: 0,
        private: m.private ?? false,
      },
    };
  });
}

/** The stored header of a memory, as the library would now scan it. */
export function fakeHeader(filename: string, workspacePath: string | null = null): MemoryHeader | undefined {
  return find(filename, workspacePath)?.header;
}

/** The file names left in a folder. */
export function fakeFilenames(workspacePath: string | null = null): string[] {
  return stored.filter((m) => m.workspacePath === workspacePath).map((m) => m.header.filename);
}

/** The headers of a folder, newest first, as `scanMemoryFiles` answers them. */
export function fakeScan(workspacePath?: string | null): MemoryHeader[] {
  return stored
    .filter((m) => m.workspacePath === folderOf(workspacePath))
    .map((m) => ({ ...m.header }))
    .sort((a, b) => b.updated - a.updated);
}

const implementations = {
  async scanMemoryFiles(workspacePath?: string | null): Promise<MemoryHeader[]> {
    return fakeScan(workspacePath);
  },
  async readMemoryFile(filePath: string): Promise<{ header: MemoryHeader; content: string } | null> {
    const found = stored.find((m) => m.header.filePath === filePath);
    return found && found.content !== null ? { header: { ...found.header }, content: found.content } : null;
  },
  async deleteMemory(filename: string, workspacePath?: string | null): Promise<void> {
    stored = stored.filter((m) => m !== find(filename, workspacePath));
  },
  async setMemoryPrivate(filename: string, isPrivate: boolean, workspacePath?: string | null): Promise<void> {
    const found = find(filename, workspacePath);
    if (found) found.header = { ...found.header, private: isPrivate };
  },
  async setMemoryDescription(filename: string, description: string, workspacePath?: string | null): Promise<void> {
    const found = find(filename, workspacePath);
    if (found) found.header = { ...found.header, description };
  },
};

type Library = { [name in keyof typeof implementations]: Mock<(typeof implementations)[name]> };

/** The mocks a test mocks the memory library's module with. */
export const memoryLibrary = Object.fromEntries(
  Object.entries(implementations).map(([name, implementation]) => [name, vi.fn(implementation)]),
) as unknown as Library;

/** Forgets every memory, every recorded call and every implementation a test put in. */
export function resetMemoryLibrary(): void {
  stored = [];
  for (const [name, implementation] of Object.entries(implementations)) {
    (memoryLibrary[name as keyof Library] as Mock).mockReset().mockImplementation(implementation);
  }
}
