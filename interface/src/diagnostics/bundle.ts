// The diagnostic bundle: a zip in Downloads/Tarnix-Diagnostic with the check
// results, the active conversation scrubbed, the settings and other state,
// for the user to attach to a problem report. No key, token or password
// leaves in it: sensitive fields are redacted by name, texts scrubbed of
// secret-looking tokens, and message texts left out unless asked for.

import { strToU8, zipSync } from "fflate";
import { useChatStore } from "../chat/store/chatStore";
import type { ContentBlock, Message, ToolCall } from "../chat/store/types";
import { getStreamLog } from "../execution/streamLog";
import type { StreamLogEntry } from "../execution/types";
import { appDataDir, dirname, downloadDir, getPlatform, joinPath, mkdir, readTextFile, writeFile } from "../platform";
import { useMcpStore } from "../mcp/store";
import { skillLoader } from "../skills/skillLoader";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { usePermissionStore } from "../permissions/permissionStore";
import { useSettingsStore } from "../settings/settingsStore";
import { appVersion, errorText } from "./checks";
import { useDiagnosticsStore } from "./diagnosticsStore";
import { redact, redactAddress, redactAddressIn, scrubArgs, scrubText, scrubTextCounted } from "./redact";
import { overallOf } from "./types";

export interface BundleOptions {
  includeRawText: boolean;
  conversationId?: string;
}

export interface BundleResult {
  path: string;
  sizeBytes: number;
  scrubbedTextCount: number;
  fileList: string[];
}

export const BUNDLE_FOLDER = "Tarnix-Diagnostic";

const two = (n: number) => String(n).padStart(2, "0");

/** "tarnix-diagnostic-{first 8 of the id, or global}-YYYY-MM-DD-HH-mm.zip", local time. */
export function bundleFileName(conversationId: string | null, at: Date): string {
  const who = conversationId ? conversationId.slice(0, 8) : "global";
  const when = [at.getFullYear(), two(at.getMonth() + 1), two(at.getDate()), two(at.getHours()), two(at.getMinutes())].join("-");
  return `tarnix-diagnostic-${who}-${when}.zip`;
}

/** A size as the page shows it: bytes below 1 KiB, KB below 1 MiB, else MB, one decimal. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes}B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)}KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)}MB`;
}

// ------------------------------------------------------------ messages

/** Counts the texts scrubbed while a message is written. */
class TextCounter {
  count = 0;
  constructor(readonly includeRawText: boolean) {}

  /** A message text: scrubbed when raw text is included, else only its length. */
  text(value: string): string {
    if (!this.includeRawText) return `[text: ${value.length} chars]`;
    const scrubbed = scrubTextCounted(value);
    if (scrubbed.replaced > 0) this.count++;
    return scrubbed.text;
  }
}

function blockOut(block: ContentBlock, texts: TextCounter): unknown {
  if (block.type === "text") return { type: "text", text: texts.text(typeof block.text === "string" ? block.text : "") };
  if (block.type === "image" || block.type === "document") {
    const data = typeof block.source?.data === "string" ? block.source.data : "";
    const size = formatSize(Math.round(data.length * 0.75));
    if (block.type === "document") return { type: "text", text: `[document: ${size} pdf]` };
    const media = typeof block.source?.media_type === "string" ? block.source.media_type.replace(/^image\//, "") : "";
    return { type: "text", text: `[image: ${size} ${media}]` };
  }
  return redact(block);
}

function toolCallOut(call: ToolCall, texts: TextCounter): Record<string, unknown> {
  const out: Record<string, unknown> = {
    id: call.id,
    name: call.name,
    input: redact(call.input),
    isExecuting: call.isExecuting ?? false,
  };
  // A tool's result is text like any other: its length only unless raw text is asked for, then scrubbed.
  if (typeof call.result === "string") out.result = texts.text(call.result);
  if (call.resultContent !== undefined) {
    out.resultContent = Array.isArray(call.resultContent) ? call.resultContent.map((b) => blockOut(b, texts)) : redact(call.resultContent);
  }
  if (call.hidden === true) out.hidden = true;
  return out;
}

/** One message as the bundle writes it. */
export function messageOut(message: Message, texts: TextCounter): Record<string, unknown> {
  const out: Record<string, unknown> = { id: message.id, role: message.role, timestamp: message.timestamp };
  if (message.loopId !== undefined) out.loopId = message.loopId;
  if (message.skill !== undefined) out.skill = redact(message.skill);
  if (typeof message.content === "string") out.content = texts.text(message.content);
  else if (Array.isArray(message.content)) out.content = message.content.map((b) => blockOut(b, texts));
  if (typeof message.thinking === "string") out.thinking = texts.text(message.thinking);
  if (message.usage !== undefined) out.usage = message.usage;
  if (message.isStreaming === true) out.isStreaming = true;
  if (Array.isArray(message.toolCalls)) out.toolCalls = message.toolCalls.map((c) => toolCallOut(c, texts));
  if (message.executionSteps !== undefined) out.executionSteps = redact(message.executionSteps);
  return out;
}

/** The conversation's lines and how many texts were scrubbed. */
export function conversationLines(messages: readonly Message[], includeRawText: boolean): { lines: string[]; scrubbed: number } {
  const texts = new TextCounter(includeRawText);
  const lines = messages.map((m) => JSON.stringify(messageOut(m, texts)));
  return { lines, scrubbed: includeRawText ? texts.count : messages.length };
}

// ------------------------------------------------------------ the rest

const SETTINGS_FIELDS = [
  "activeModel",
  "theme",
  "language",
  "sandboxEnabled",
  "networkIsolationEnabled",
  "allowPrivateNetworks",
  "closeAction",
  "agentMaxTurns",
  "maxOutputTokens",
  "contextWindowSize",
  "permissionMode",
  "soul",
  "behaviorSensorEnabled",
  "computerUseEnabled",
  "allowSkillCommands",
  "disabledSkills",
  "disabledAgents",
] as const;

const PROVIDER_FIELDS = [
  "id",
  "name",
  "source",
  "enabled",
  "apiFormat",
  "baseUrl",
  "apiKey",
  "models",
  "defaultModelId",
  "capabilities",
  "status",
  "statusMessage",
  "statusLatency",
  "lastChecked",
] as const;

function pick(source: object, fields: readonly string[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const field of fields) if (field in source) out[field] = (source as Record<string, unknown>)[field];
  return out;
}

/** Every text of an entry with its own address, wherever quoted, cut to where it leads. */
function withAddressHidden(entry: Record<string, unknown>, field: string, address: unknown): Record<string, unknown> {
  if (typeof address !== "string") return entry;
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(entry)) out[key] = typeof value === "string" ? redactAddressIn(value, address) : value;
  out[field] = redactAddress(address);
  return out;
}

/** A provider's entry: its fields redacted, and of its base address only where it leads. */
export function providerOut(provider: object): unknown {
  return withAddressHidden(redact(pick(provider, PROVIDER_FIELDS)) as Record<string, unknown>, "baseUrl", (provider as { baseUrl?: unknown }).baseUrl);
}

/**
 * An MCP server's entry: its arguments scrubbed like any command line, of
 * its address only where it leads, and of its headers only the names.
 */
export function mcpServerOut(server: Record<string, unknown>): unknown {
  const fields = redact(pick(server, ["name", "transport", "url", "enabled", "status", "error", "toolCount", "lastConnectedAt"])) as Record<string, unknown>;
  const entry = withAddressHidden(fields, "url", server.url);
  if (typeof server.headers === "object" && server.headers !== null) {
    entry.headers = Object.fromEntries(Object.keys(server.headers).map((name) => [name, ""]));
  }
  if (Array.isArray(server.args)) entry.args = scrubArgs(server.args);
  return entry;
}

function streamSummary(entries: StreamLogEntry[]): unknown {
  const byType: Record<string, number> = {};
  const byLoop: Record<string, { events: number; outputChars: number; lastStopReason: string | null }> = {};
  for (const e of entries) {
    byType[e.type] = (byType[e.type] ?? 0) + 1;
    const key = `${e.loopId}#${e.turnIdx}`;
    const loop = (byLoop[key] ??= { events: 0, outputChars: 0, lastStopReason: null });
    loop.events++;
    if (e.type === "text") loop.outputChars += e.charsAdded ?? 0;
    if (e.stopReason !== undefined) loop.lastStopReason = e.stopReason;
  }
  return {
    totalRecorded: entries.length,
    oldestTs: entries[0]?.ts ?? null,
    newestTs: entries[entries.length - 1]?.ts ?? null,
    byType,
    byLoop,
  };
}

function readme(time: string, version: string, includeRawText: boolean, files: string[]): string {
  const lines = [
    "Tarnix 诊断包 / Tarnix Diagnostic Bundle",
    "",
    `生成时间 / Generated: ${time}`,
    `版本 / Version: v${version}`,
    "",
    "─── 目的 / Purpose ───────────────────────────────────",
    "",
    "此 zip 由 Tarnix 「设置 → 诊断」生成，用于排查 bug 时附在 issue 里。",
    "This zip is produced by Tarnix Settings → Diagnostic, intended to be",
    "attached when reporting bugs.",
    "",
    "─── 隐私 / Privacy ───────────────────────────────────",
    "",
    `消息原文 / Raw message text: ${includeRawText ? "已包含 INCLUDED" : "已脱敏 SCRUBBED"}`,
    "API key / 凭据 / 密钥 / Token: 永远不会包含 NEVER INCLUDED",
    "其它对话 / Other conversations: 不包含 NOT INCLUDED",
    "",
    "─── 包内文件 / Files ─────────────────────────────────",
    "",
    ...files.map((f) => `  ${f}`),
    "",
    "请只把这个包发给可信任的接收方。",
    "Only share this bundle with trusted recipients.",
  ];
  return `${lines.join("\n")}\n`;
}

const json = (value: unknown) => JSON.stringify(value, null, 2);

/** Every skill discovery finds for the open workspace; the failure's text when it fails. */
async function installedSkills(): Promise<unknown> {
  try {
    const skills = await skillLoader.discoverSkills(useWorkspaceStore.getState().currentPath ?? undefined);
    return skills.map((skill) => ({ name: skill.name, source: skill.source, description: skill.description }));
  } catch (error) {
    return { error: errorText(error) };
  }
}

async function capabilitiesText(): Promise<string> {
  let appData: string;
  try {
    appData = await appDataDir();
  } catch (error) {
    return json({ error: errorText(error) });
  }
  try {
    return await readTextFile(joinPath(dirname(appData), "Resources", "capabilities", "default.json"));
  } catch {
    return json({ note: "capabilities file not readable from app process — see GitHub for current config" });
  }
}

/** Builds the bundle's files (name → text) and counts the scrubbed texts. */
export async function bundleFiles(options: BundleOptions, now: Date): Promise<{ files: Map<string, string>; scrubbed: number }> {
  const files = new Map<string, string>();
  const [version, appData] = await Promise.all([appVersion(), appDataDir().catch(() => "")]);
  const bundleId = /com\.tarnix\.app(?:\.dev)?/.exec(appData)?.[0] ?? "unknown";
  let os = "unknown";
  try {
    os = getPlatform() || "unknown";
  } catch {
    // the platform was not detected
  }
  const generatedAt = now.toISOString();
  files.set("meta.json", json({ schemaVersion: 1, generatedAt, appVersion: version, bundleId, os, options: { includeRawText: options.includeRawText } }));

  const diag = useDiagnosticsStore.getState();
  const results = Object.values(diag.results);
  files.set(
    "diagnostic-snapshot.json",
    json({ schemaVersion: 1, takenAt: diag.lastCheckedAt ?? now.getTime(), appVersion: version, bundleId, os, overall: overallOf(results), results: redact(results) }),
  );

  let scrubbed = 0;
  const chat = useChatStore.getState();
  const id = options.conversationId ?? chat.activeConversationId ?? null;
  const conversation = id ? chat.conversations[id] : undefined;
  if (id && conversation) {
    const lines = conversationLines(conversation.messages ?? [], options.includeRawText);
    scrubbed = lines.scrubbed;
    files.set("conversation/messages.jsonl", lines.lines.map((l) => `${l}\n`).join(""));
    const entry = chat.conversationIndex[id];
    if (entry) files.set("conversation/index-entry.json", json(redact(entry)));
  }

  const settings = useSettingsStore.getState();
  files.set("settings/settings.json", json(redact(pick(settings, SETTINGS_FIELDS))));
  files.set("settings/providers.json", json(settings.providers.map(providerOut)));

  files.set("skills/installed.json", json(await installedSkills()));
  files.set(
    "mcp/servers.json",
    json(
      Object.values(useMcpStore.getState().servers).map((entry) =>
        mcpServerOut({ ...entry.config, status: entry.status, error: entry.error, toolCount: entry.tools.length, lastConnectedAt: entry.lastConnectedAt }),
      ),
    ),
  );

  files.set("permissions/capabilities.json", await capabilitiesText());
  const permissions = usePermissionStore.getState();
  files.set("permissions/grants.json", json(redact({ persistedGrants: permissions.persistedGrants, sessionGrants: permissions.sessionGrants })));

  try {
    const entries = getStreamLog();
    if (entries.length > 0) {
      const safe = entries.map((e) => (e.errorPreview !== undefined ? { ...e, errorPreview: scrubText(e.errorPreview) } : e));
      files.set("stream-events/recent.jsonl", safe.map((e) => `${JSON.stringify(e)}\n`).join(""));
      files.set("stream-events/summary.json", json(streamSummary(entries)));
    }
  } catch (error) {
    files.set("stream-events/error.txt", `Failed to dump stream event buffer: ${errorText(error)}`);
  }

  const names = [...files.keys(), "README.txt"].sort();
  files.set("README.txt", readme(generatedAt, version, options.includeRawText, names));
  return { files, scrubbed };
}

/** Writes the bundle into Downloads/Tarnix-Diagnostic and says where. */
export async function exportDiagnosticBundle(options: BundleOptions): Promise<BundleResult> {
  const now = new Date();
  const { files, scrubbed } = await bundleFiles(options, now);
  const entries: Record<string, Uint8Array> = {};
  for (const [name, text] of files) entries[name] = strToU8(text);
  const zip = zipSync(entries, { level: 6 });

  const folder = joinPath(await downloadDir(), BUNDLE_FOLDER);
  await mkdir(folder, { recursive: true });
  const chat = useChatStore.getState();
  const id = options.conversationId ?? chat.activeConversationId ?? null;
  const path = joinPath(folder, bundleFileName(id, now));
  await writeFile(path, zip);
  return { path, sizeBytes: zip.length, scrubbedTextCount: scrubbed, fileList: [...files.keys()].sort() };
}
