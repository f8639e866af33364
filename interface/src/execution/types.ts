// The records of the execution trace: one execution per run, its planned and
// tool steps with their detail blocks, the compact step records a message
// keeps, the entries of the stream log and parsed search results.

export type ExecutionStatus = "running" | "completed" | "error" | "cancelled";

export interface Execution {
  id: string;
  conversationId: string;
  loopId: string;
  status: ExecutionStatus;
  /** ms */
  startTime: number;
  /** ms; set when the run ends. */
  endTime?: number;
  plannedSteps: PlannedStep[];
  steps: ExecutionStep[];
}

export type PlannedStepStatus = "pending" | "running" | "completed" | "error";

/** A step the model announced before doing it. */
export interface PlannedStep {
  /** From 1. */
  index: number;
  description: string;
  status: PlannedStepStatus;
  /** The tool step that carries it out. */
  linkedStepId?: string;
}

/** "thinking" steps are made by the chat view only. */
export type StepType =
  | "file-read"
  | "file-write"
  | "file-create"
  | "command"
  | "search"
  | "skill"
  | "delegate"
  | "mcp"
  | "tool"
  | "thinking";

export type StepStatus = "running" | "completed" | "error";

export type StepSource = "agent" | "skill" | "mcp";

export interface ExecutionStep {
  id: string;
  /** Empty for steps restored from a message. */
  executionId: string;
  type: StepType;
  label: string;
  detail?: string;
  status: StepStatus;
  toolName: string;
  toolInput: Record<string, unknown>;
  source: StepSource;
  skillName?: string;
  mcpServer?: string;
  /** Delegate steps: the agent the task went to. */
  agentName?: string;
  detailBlocks: DetailBlock[];
  /** ms; absent on steps restored from a message. */
  startTime?: number;
  /** ms */
  endTime?: number;
  /** Seconds. */
  duration?: number;
  toolResult?: string;
  errorMessage?: string;
  /** The sub-agent's steps under a delegate step. */
  childSteps?: ExecutionStep[];
}

export type DetailBlockType = "script" | "result" | "error" | "list" | "json" | "image";

export interface ParsedListItem {
  title: string;
  url: string;
  description: string;
}

export interface DetailBlock {
  id: string;
  stepId: string;
  type: DetailBlockType;
  label: string;
  content: string;
  language?: string;
  /** Search results shown as a list. */
  parsedItems?: ParsedListItem[];
  imageData?: { mediaType: string; base64: string };
  isTruncated?: boolean;
  /** The length before the cut, when cut. */
  fullContentLength?: number;
  isExpanded: boolean;
}

export type SnapshotDetailBlock = {
  id: string;
  title: string;
  type: DetailBlockType;
  /** Absent when the block was empty. */
  content?: string;
};

/** A step as a message keeps it in `executionSteps`. */
export type ExecutionStepSnapshot = {
  id: string;
  type: StepType;
  label: string;
  status: "completed" | "error";
  toolName: string;
  duration?: number;
  agentName?: string;
  childSteps?: ExecutionStepSnapshot[];
  detailBlocks?: SnapshotDetailBlock[];
};

export type StreamLogEventType = "text" | "thinking" | "tool_use" | "tool_result" | "usage" | "done" | "error";

export interface StreamLogEntry {
  /** ms */
  ts: number;
  /** The first 8 characters of the conversation id. */
  convId: string;
  loopId: string;
  turnIdx: number;
  type: StreamLogEventType;
  /** text, thinking */
  charsAdded?: number;
  /** tool_use */
  toolName?: string;
  /** usage, done */
  inputTokens?: number;
  outputTokens?: number;
  /** done */
  stopReason?: string;
  /** error: its first 200 characters. */
  errorPreview?: string;
}

export interface SearchResult {
  title: string;
  url: string;
  snippet: string;
  source: string;
}
