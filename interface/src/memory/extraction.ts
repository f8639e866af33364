/**
 * After a conversation, the model is asked once which of its facts are worth
 * keeping; its answer (a JSON array somewhere in the text) becomes up to five
 * new memories, each optionally replacing an old one. Runs in the
 * background: nothing here ever fails its caller, and every write goes
 * through the writer's queues and the content guard.
 */

import { loadMessages } from "../chat/store/conversationStorage";
import { useChatStore } from "../chat/store/chatStore";
import type { Message } from "../chat/store/types";
import { ContentSafetyError } from "../contentGuard";
import { createLLMAdapter } from "../llm";
import { createLogger } from "../platform/logger";
import { getActiveApiKey, getActiveProvider, getEffectiveModel } from "../settings/helpers";
import { useSettingsStore } from "../settings/settingsStore";
import { shortId } from "../base/utils";
import { EXTRACTION_PROMPT } from "./extractionPrompt";
import { scanMemoryFiles } from "./scan";
import { deleteMemory, workspaceHoldingMemory, writeMemory } from "./writer";

const log = createLogger("memory");

const MIN_MESSAGES = 4;
const TRANSCRIPT_MESSAGES = 20;
const MESSAGE_CHARS = 500;
const MIN_TRANSCRIPT_CHARS = 50;
const MAX_INDEX_HEADERS = 50;
const MAX_NEW_MEMORIES = 5;

const INDEX_HEADING = "## 已有记忆索引（用于去重 + 引用 _replaces）";
const INSTRUCTION =
  '请分析上面对话并提取值得长期记忆的信息。先核对"已有记忆索引"避免重复，再按 system prompt 中的"三问筛查"判断是否值得保存。';

async function conversationMessages(conversationId: string): Promise<Message[]> {
  const loaded = useChatStore.getState().conversations[conversationId];
  return loaded ? loaded.messages : loadMessages(conversationId);
}

function plainText(message: Message): string {
  if (typeof message.content === "string") return message.content;
  return message.content
    .filter((block) => block.type === "text")
    .map((block) => (block as { text: string }).text)
    .join("\n");
}

/** The last messages as "用户: ..." and "AI: ..." lines, with one line per tool call. */
export function extractionTranscript(messages: Message[]): string {
  const lines: string[] = [];
  for (const message of messages.slice(-TRANSCRIPT_MESSAGES)) {
    if (message.role !== "user" && message.role !== "assistant") continue;
    lines.push(`${message.role === "user" ? "用户" : "AI"}: ${plainText(message).slice(0, MESSAGE_CHARS)}`);
    if (message.role !== "assistant") continue;
    for (const call of message.toolCalls ?? []) {
      lines.push(
        call.isError ? `  [工具] ${call.name} → 失败: ${(call.result ?? "").slice(0, 100)}` : `  [工具] ${call.name} → 成功`,
      );
    }
  }
  return lines.join("\n");
}

async function indexSection(workspacePath: string | null): Promise<string> {
  try {
    const headers = [...(await scanMemoryFiles(null))];
    if (workspacePath) headers.push(...(await scanMemoryFiles(workspacePath)));
    const lines = headers.slice(0, MAX_INDEX_HEADERS).map((h) => `- ${h.filename} [${h.type}]: ${h.description}`);
    return lines.length === 0 ? "" : `${INDEX_HEADING}\n${lines.join("\n")}\n\n`;
  } catch {
    return "";
  }
}

interface ExtractedEntry {
  name: string;
  content: string;
  type: string;
  replaces: string | undefined;
}

/** The entries of the JSON array between the answer's first "[" and last "]"; empty for anything else. */
export function parseExtractedEntries(answer: string): ExtractedEntry[] {
  const start = answer.indexOf("[");
  const end = answer.lastIndexOf("]");
  if (start < 0 || end <= start) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(answer.slice(start, end + 1));
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const entries: ExtractedEntry[] = [];
  for (const item of parsed) {
    if (typeof item !== "object" || item === null) continue;
    const { name, content, type, _replaces } = item as Record<string, unknown>;
    if (typeof name !== "string" || typeof content !== "string" || typeof type !== "string") continue;
    if (name === "" || content === "" || type === "") continue;
    entries.push({ name, content, type, replaces: typeof _replaces === "string" ? _replaces : undefined });
  }
  return entries.slice(0, MAX_NEW_MEMORIES);
}

function summary(conversationId: string, written: number, replaced: number, blocked: number): void {
  if (written === 0 && blocked > 0) {
    log.warn(`[Memory] All ${blocked} extracted entries blocked by safety scan for ${conversationId}`);
    return;
  }
  const parts = [replaced > 0 ? `${replaced} replaced` : "", blocked > 0 ? `${blocked} blocked by safety scan` : ""].filter(Boolean);
  const tail = parts.length > 0 ? ` (${parts.join(", ")})` : "";
  log.info(`[Memory] Extracted ${written} memories from conversation ${conversationId}${tail}`);
}

async function extract(conversationId: string, workspacePath: string | null): Promise<void> {
  const messages = await conversationMessages(conversationId);
  if (messages.length < MIN_MESSAGES) return;
  const transcript = extractionTranscript(messages);
  if (transcript.length < MIN_TRANSCRIPT_CHARS) return;

  const settings = useSettingsStore.getState();
  const apiKey = getActiveApiKey(settings);
  if (!apiKey) {
    log.info("[Memory] Auto-extraction skipped: no API key configured");
    return;
  }
  const provider = getActiveProvider(settings);
  const adapter = createLLMAdapter(provider?.apiFormat);
  const request: Message = {
    id: shortId(),
    role: "user",
    content: `${await indexSection(workspacePath)}## 对话\n${transcript}\n\n${INSTRUCTION}`,
    timestamp: Date.now(),
  };
  let answer = "";
  await adapter.chat(
    [request],
    {
      model: getEffectiveModel(settings),
      apiKey,
      ...(provider?.baseUrl ? { baseUrl: provider.baseUrl } : {}),
      systemPrompt: EXTRACTION_PROMPT,
      maxTokens: 1024,
    },
    (event) => {
      if (event.type === "text") answer += event.text;
    },
  );

  const entries = parseExtractedEntries(answer);
  if (entries.length === 0) return;
  let written = 0;
  let replaced = 0;
  let blocked = 0;
  for (const entry of entries) {
    // The memory an entry replaces goes only once the new one is written: a
    // blocked or failed write leaves it in place.
    const old = entry.replaces;
    const holder = old === undefined ? null : await workspaceHoldingMemory(old, workspacePath);
    let filename: string;
    try {
      filename = await writeMemory({
        name: entry.name,
        description: entry.content.slice(0, 80),
        type: entry.type,
        content: entry.content,
        source: "auto_flush",
        workspacePath,
      });
      written++;
    } catch (error) {
      if (!(error instanceof ContentSafetyError)) throw error;
      blocked++;
      const ids = error.scan.findings.map((finding) => finding.patternId).join(", ");
      log.warn(`[Memory] Auto-extraction skipped "${entry.name}" — content safety block:`, ids);
      continue;
    }
    // Written over under its own name: nothing is left to delete.
    if (old === undefined || (old === filename && holder === (workspacePath || null))) continue;
    try {
      await deleteMemory(old, holder);
      replaced++;
      log.info(`[Memory] Replaced ${old} with new entry "${entry.name}"`);
    } catch (error) {
      log.warn(`[Memory] Failed to delete ${old} (proceeding with new entry):`, error);
    }
  }
  summary(conversationId, written, replaced, blocked);
}

/** Extracts memories from a finished conversation; failures are logged, never passed on. */
export async function extractMemoriesFromConversation(conversationId: string, workspacePath?: string | null): Promise<void> {
  try {
    await extract(conversationId, workspacePath || null);
  } catch (error) {
    log.warn("[Memory] Extraction failed (non-critical):", error);
  }
}
