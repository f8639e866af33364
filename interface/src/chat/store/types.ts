// The conversation records that the rest of the interface passes around.

export interface TextBlock {
  type: "text";
  text: string;
}

export interface Base64Source {
  type: "base64";
  media_type: string;
  /** Base64; blank on disk for images (read back from `filePath` when needed). */
  data: string;
}

export interface ImageBlock {
  type: "image";
  source: Base64Source;
  /** Where the image was saved in the conversation's outputs. */
  filePath?: string;
}

export interface DocumentBlock {
  type: "document";
  source: Base64Source;
}

export type ContentBlock = TextBlock | ImageBlock | DocumentBlock;

export interface ToolCall {
  /** The model's id of the call. */
  id: string;
  name: string;
  input: Record<string, unknown>;
  isExecuting: boolean;
  startTime: number;
  hidden?: boolean;
  /** Over 8,192 characters this is a disk reference; "[已取消]" when cancelled. */
  result?: string;
  resultContent?: ContentBlock[];
  isError?: boolean;
  hideScreenshot?: boolean;
  noticeCard?: Record<string, unknown>;
  noticeCardAction?: unknown;
}

export interface ToolCallContextEntry {
  name: string;
  input: unknown;
  result: string;
  resultContent?: ContentBlock[];
  /** The call failed: the model is told so beside the text. */
  isError?: boolean;
}

export interface MessageUsage {
  inputTokens: number;
  outputTokens: number;
}

export interface Message {
  id: string;
  role: "user" | "assistant";
  content: string | ContentBlock[];
  timestamp: number;
  loopId?: string;
  isStreaming?: boolean;
  isSystem?: boolean;
  thinking?: string;
  /** The service's signature of `thinking`, needed to send the thinking back. */
  thinkingSignature?: string;
  thinkingDuration?: number;
  usage?: MessageUsage;
  toolCalls?: ToolCall[];
  toolCallsForContext?: ToolCallContextEntry[];
  /** The execution trace's step records, taken at the end of the run. */
  executionSteps?: Array<Record<string, unknown>>;
  skill?: { name: string; description: string };
  delegateAgent?: { name: string; description: string };
}

export interface ImportedFrom {
  schemaVersion: number;
  importedAt: number;
}

export interface ConversationIndexEntry {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  messageCount: number;
  workspacePath: string | null;
  imChannelId?: string;
  imPlatform?: string;
  scheduledTaskId?: string;
  triggerId?: string;
  projectId?: string;
  readOnly?: boolean;
  importedFrom?: ImportedFrom;
}

export type ConversationStatus = "idle" | "running" | "completed" | "error";

export interface ContextCache {
  summaryMessage: Message;
  /** [first, end] message positions. */
  summarizedRange: [number, number];
  messageCountAtCompression: number;
}

export interface Conversation extends ConversationIndexEntry {
  messages: Message[];
  status: ConversationStatus;
  completedAt?: number;
  activeSkills?: string[];
  activeSkillArgs?: Record<string, string>;
  enabledMCPServers?: string[];
  contextCache?: ContextCache;
  contextWarningLevel?: number;
  pendingProposalSignal?: Record<string, unknown>;
}

export type AgentStatus = "idle" | "thinking" | "streaming" | "tool-calling" | "rate-limited";

/** Token use of the running model call. */
export interface CurrentUsage {
  inputTokens: number;
  outputTokens: number;
  [field: string]: unknown;
}

export const DEFAULT_CONV_TITLE = "新任务";
