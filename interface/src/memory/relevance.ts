/**
 * The memories handed to the model with a new user input: up to five
 * non-private memories whose name or description shares words with the
 * input (newer ones first among equals), filled up to three with the most
 * recently updated others, each cut to 4096 characters and all together to
 * 20,480, and the prompt section that shows them.
 */

import { DAY_MS, isMemoryStale, memoryStalenessNote } from "./memoryAge";
import { defuseMemoryTags, readMemoryFile, scanMemoryFilesCached, type MemoryHeader, type MemoryType } from "./scan";

export interface RelevantMemory {
  filename: string;
  filePath: string;
  type: MemoryType;
  name: string;
  content: string;
  updated: number;
  truncated: boolean;
}

const MAX_CHOSEN = 5;
const MIN_CHOSEN = 3;
const MAX_MEMORY_CHARS = 4096;
const CUT_BACK_FLOOR = 2048;
const MAX_TOTAL_CHARS = 20_480;
const TRUNCATION_NOTE = "\n\n[内容已截断 — 完整内容可调 read_memory 拉取]";

const SECTION_HEAD =
  "\n## 当前对话相关记忆\n以下是与本轮对话最相关的非私密记忆（按相关度排序）。优先使用这里的内容回答，无需重复调用 read_memory。\n\n";

/** The text to look memories up with; null for an input too short to say anything. */
export function extractQueryText(input: string): string | null {
  const text = input.trim();
  if (text.length < 4) return null;
  if (!/[\u4e00-\u9fff]/.test(text) && !/\s/.test(text) && text.length < 8) return null;
  return text;
}

function score(header: MemoryHeader, tokens: string[], now: number): number {
  if (tokens.length === 0) return 0;
  const name = header.name.toLowerCase();
  const description = header.description.toLowerCase();
  let sum = 0;
  for (const token of tokens) {
    if (name.includes(token)) sum += 2;
    if (description.includes(token)) sum += 1;
  }
  if (sum <= 0) return 0;
  const ageDays = Math.max(0, (now - header.updated) / DAY_MS);
  return sum + 1 / (1 + ageDays);
}

function choose(headers: MemoryHeader[], query: string): MemoryHeader[] {
  const tokens = query
    .toLowerCase()
    .split(/\s+/)
    .filter((token) => token.length >= 2);
  const now = Date.now();
  const chosen = headers
    .map((header) => ({ header, score: score(header, tokens, now) }))
    .filter((entry) => entry.score > 0)
    .sort((a, b) => b.score - a.score || b.header.updated - a.header.updated)
    .slice(0, MAX_CHOSEN)
    .map((entry) => entry.header);
  if (chosen.length < MIN_CHOSEN) {
    const taken = new Set(chosen.map((header) => header.filePath));
    const rest = headers.filter((header) => !taken.has(header.filePath)).sort((a, b) => b.updated - a.updated);
    chosen.push(...rest.slice(0, MIN_CHOSEN - chosen.length));
  }
  return chosen;
}

function cut(content: string): { content: string; truncated: boolean } {
  if (content.length <= MAX_MEMORY_CHARS) return { content, truncated: false };
  let kept = content.slice(0, MAX_MEMORY_CHARS);
  const lastBreak = kept.lastIndexOf("\n");
  if (lastBreak > CUT_BACK_FLOOR) kept = kept.slice(0, lastBreak);
  return { content: kept + TRUNCATION_NOTE, truncated: true };
}

/** The memories of the global folder and the workspace's most relevant to the query, with their (cut) content. */
export async function findRelevantMemories(query: string, workspacePath?: string | null): Promise<RelevantMemory[]> {
  const headers = [...(await scanMemoryFilesCached(null))];
  if (workspacePath) headers.push(...(await scanMemoryFilesCached(workspacePath)));
  const visible = headers.filter((header) => !header.private);
  if (visible.length === 0) return [];

  const found: RelevantMemory[] = [];
  let total = 0;
  for (const header of choose(visible, query)) {
    if (total >= MAX_TOTAL_CHARS) break;
    const file = await readMemoryFile(header.filePath);
    if (!file) continue;
    const { content, truncated } = cut(file.content);
    if (total + content.length > MAX_TOTAL_CHARS) break;
    total += content.length;
    found.push({
      filename: file.header.filename,
      filePath: file.header.filePath,
      type: file.header.type,
      name: file.header.name,
      content,
      updated: file.header.updated,
      truncated,
    });
  }
  return found;
}

function utcDate(ms: number): string {
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? "" : date.toISOString().slice(0, 10);
}

/** The prompt section of the chosen memories; empty without any. */
export function formatRelevantMemoriesSection(memories: RelevantMemory[]): string {
  if (memories.length === 0) return "";
  const blocks = memories.map((memory) => {
    const open = `<memory filename="${memory.filename}" type="${memory.type}" updated="${utcDate(memory.updated)}">`;
    const note = isMemoryStale(memory.updated) ? `[${memoryStalenessNote(memory.updated)}]\n\n` : "";
    return `${open}\n${note}${defuseMemoryTags(memory.content)}\n</memory>`;
  });
  return SECTION_HEAD + blocks.join("\n\n");
}
