// What a model id can do: an exact table of known ids, then family rules
// searched in the id's last path segment.
import type { ModelCapabilities, ModelCapabilityTag } from "./types";

type Row = [
  vision: boolean,
  thinking: ModelCapabilities["thinking"],
  toolResultImages: ModelCapabilities["toolResultImages"],
  documentBlock: boolean,
  maxOutputTokens: number,
  contextWindow: number,
];

function caps(row: Row): ModelCapabilities {
  const [vision, thinking, toolResultImages, documentBlock, maxOutputTokens, contextWindow] = row;
  return { vision, thinking, toolResultImages, documentBlock, maxOutputTokens, contextWindow };
}

const KNOWN_MODELS: Record<string, Row> = {
  "claude-opus-4-6": [true, "anthropic", "native", true, 32768, 200000],
  "claude-sonnet-4-6": [true, "anthropic", "native", true, 32768, 200000],
  "claude-haiku-4-5-20251001": [true, false, "native", true, 8192, 200000],
  "claude-3-5-sonnet-20241022": [true, false, "native", true, 8192, 200000],
  "claude-3-5-haiku-20241022": [true, false, "native", true, 8192, 200000],
  "gpt-4o": [true, false, "workaround", false, 16384, 128000],
  "gpt-4o-mini": [true, false, "workaround", false, 16384, 128000],
  "gpt-4.1": [true, false, "workaround", false, 32768, 1048576],
  "gpt-4.1-mini": [true, false, "workaround", false, 32768, 1048576],
  "gpt-4.1-nano": [true, false, "workaround", false, 32768, 1048576],
  "gpt-5.4": [true, "openai-reasoning", "workaround", false, 128000, 1048576],
  o3: [true, "openai-reasoning", "workaround", false, 100000, 200000],
  "o3-mini": [false, "openai-reasoning", "workaround", false, 100000, 200000],
  "o4-mini": [true, "openai-reasoning", "workaround", false, 100000, 200000],
  "deepseek-chat": [false, false, "none", false, 8192, 128000],
  "deepseek-reasoner": [false, "openai-reasoning", "none", false, 8192, 128000],
  "doubao-seed-2-0-pro-260215": [true, false, "workaround", false, 32768, 256000],
  "qwen-max": [false, false, "workaround", false, 32768, 262144],
  "qwen-plus": [false, false, "workaround", false, 8192, 131072],
  "qwen3-max": [true, false, "workaround", false, 32768, 262144],
  "qwen3.5-plus": [true, false, "workaround", false, 8192, 131072],
  "qwen3.5-flash": [true, false, "workaround", false, 8192, 131072],
  "qwen3.6-plus": [true, false, "workaround", false, 8192, 131072],
  "qwen3.6-max-preview": [true, false, "workaround", false, 32768, 262144],
  "qwen3.6-flash": [true, false, "workaround", false, 8192, 131072],
  "moonshot-v1-128k": [false, false, "none", false, 4096, 128000],
  "MiniMax-M2.7": [true, false, "workaround", false, 8192, 204800],
  "MiniMax-M2.7-highspeed": [true, false, "workaround", false, 8192, 204800],
  "MiniMax-M2.5": [false, false, "workaround", false, 8192, 204800],
  "MiniMax-M2.5-highspeed": [false, false, "workaround", false, 8192, 204800],
  gemma3: [true, false, "none", false, 8192, 128000],
  "gemma3:27b": [true, false, "none", false, 8192, 128000],
  "gemma3:12b": [true, false, "none", false, 8192, 128000],
  "gemma3:4b": [true, false, "none", false, 8192, 128000],
  gemma2: [false, false, "none", false, 8192, 8192],
  "llama3.3": [false, false, "none", false, 4096, 128000],
  "llama3.2": [true, false, "none", false, 4096, 128000],
  "llama3.1": [false, false, "none", false, 4096, 128000],
  "qwen2.5": [false, false, "none", false, 8192, 32768],
  qwen3: [false, false, "none", false, 8192, 128000],
  phi4: [false, false, "none", false, 4096, 16384],
  phi3: [false, false, "none", false, 4096, 128000],
  mistral: [false, false, "none", false, 4096, 32768],
  codellama: [false, false, "none", false, 4096, 16384],
  "deepseek-r1:distill": [false, "openai-reasoning", "none", false, 8192, 128000],
  "glm-4": [false, false, "none", false, 4096, 128000],
  "glm-4v": [true, false, "workaround", false, 4096, 128000],
  "glm-5": [false, false, "none", false, 8192, 128000],
};

const CLAUDE: Row = [true, false, "native", true, 16384, 200000];
const OPENAI: Row = [true, false, "workaround", false, 16384, 128000];
const DEEPSEEK: Row = [false, false, "none", false, 8192, 128000];
const QWEN: Row = [false, false, "workaround", false, 8192, 131072];
const GENERIC: Row = [true, false, "workaround", false, 8192, 128000];

type Change = Partial<ModelCapabilities>;
const rule = (pattern: RegExp, base: Row, change: Change = {}) => ({ pattern, base, change });

/** Searched in order in the lower-cased short id; the first match wins. */
const FAMILY_RULES = [
  rule(/claude.*opus/i, CLAUDE, { thinking: "anthropic", maxOutputTokens: 16384 }),
  rule(/claude/i, CLAUDE),
  rule(/^o[34]/i, OPENAI, { thinking: "openai-reasoning" }),
  rule(/gpt-[45]|gpt-4o/i, OPENAI),
  rule(/gpt-3\.5/i, OPENAI, { vision: false }),
  rule(/deepseek.*r1|deepseek.*reasoner/i, DEEPSEEK, { thinking: "openai-reasoning" }),
  rule(/deepseek/i, DEEPSEEK),
  rule(/qwen3.*(plus|max|flash)/i, QWEN, { vision: true }),
  rule(/qwen/i, QWEN),
  rule(/doubao|seed/i, OPENAI, { maxOutputTokens: 8192 }),
  rule(/minimax.*m2\.7/i, [true, false, "workaround", false, 8192, 204800]),
  rule(/minimax/i, [false, false, "workaround", false, 8192, 204800]),
  rule(/moonshot|kimi/i, GENERIC, { vision: false }),
  rule(/gemma3/i, [true, false, "none", false, 8192, 128000]),
  rule(/gemma/i, GENERIC, { vision: false, toolResultImages: "none" }),
  rule(/phi[34]/i, GENERIC, { vision: false, toolResultImages: "none" }),
  rule(/llama|mistral/i, GENERIC, { toolResultImages: "none" }),
  rule(/glm.*v/i, [true, false, "workaround", false, 4096, 128000]),
  rule(/glm/i, [false, false, "none", false, 8192, 128000]),
];

function knownRow(id: string): Row | undefined {
  return Object.prototype.hasOwnProperty.call(KNOWN_MODELS, id) ? KNOWN_MODELS[id] : undefined;
}

export function getModelCapabilities(modelId: string): ModelCapabilities {
  const exact = knownRow(modelId);
  if (exact) return caps(exact);
  const shortId = modelId.slice(modelId.lastIndexOf("/") + 1);
  if (shortId !== modelId) {
    const short = knownRow(shortId);
    if (short) return caps(short);
  }
  const lower = shortId.toLowerCase();
  for (const { pattern, base, change } of FAMILY_RULES) {
    if (pattern.test(lower)) return { ...caps(base), ...change };
  }
  return caps(GENERIC);
}

/** "vision", "thinking" and "long_context" (a window of 512000 or more), in this order. */
export function getModelCapabilityTags(modelId: string): ModelCapabilityTag[] {
  const c = getModelCapabilities(modelId);
  const tags: ModelCapabilityTag[] = [];
  if (c.vision) tags.push("vision");
  if (c.thinking !== false) tags.push("thinking");
  if (c.contextWindow >= 512000) tags.push("long_context");
  return tags;
}
