// The compact step records a message keeps when its run ends, and the way back
// from them to steps the chat view can show.

import { useChatStore } from "../chat/store/chatStore";
import { useExecutionStore } from "./executionStore";
import type { DetailBlock, DetailBlockType, ExecutionStep, ExecutionStepSnapshot, SnapshotDetailBlock, StepStatus, StepType } from "./types";

const SNAPSHOT_CONTENT_LIMIT = 500;
const ELLIPSIS = "...";

const STEP_TYPES: readonly string[] = [
  "file-read",
  "file-write",
  "file-create",
  "command",
  "search",
  "skill",
  "delegate",
  "mcp",
  "tool",
  "thinking",
] satisfies StepType[];
const BLOCK_TYPES: readonly string[] = ["script", "result", "error", "list", "json", "image"] satisfies DetailBlockType[];
const STEP_STATUSES: readonly string[] = ["running", "completed", "error"] satisfies StepStatus[];

function toBlockSnapshot(block: DetailBlock): SnapshotDetailBlock {
  const snapshot: SnapshotDetailBlock = { id: block.id, title: block.label, type: block.type };
  const content = typeof block.content === "string" ? block.content : "";
  if (content !== "") {
    snapshot.content = content.length > SNAPSHOT_CONTENT_LIMIT ? content.slice(0, SNAPSHOT_CONTENT_LIMIT) + ELLIPSIS : content;
  }
  return snapshot;
}

/** The records a message keeps of steps (children included). */
export function toStepSnapshots(steps: readonly ExecutionStep[]): ExecutionStepSnapshot[] {
  if (!Array.isArray(steps)) return [];
  return steps.map((step) => {
    const snapshot: ExecutionStepSnapshot = {
      id: step.id,
      type: step.type,
      label: step.label,
      status: step.status === "error" ? "error" : "completed",
      toolName: step.toolName,
    };
    if (typeof step.duration === "number" && Number.isFinite(step.duration)) snapshot.duration = step.duration;
    if (step.agentName !== undefined && step.agentName !== "") snapshot.agentName = step.agentName;
    if (step.childSteps && step.childSteps.length > 0) snapshot.childSteps = toStepSnapshots(step.childSteps);
    if (step.detailBlocks && step.detailBlocks.length > 0) snapshot.detailBlocks = step.detailBlocks.map(toBlockSnapshot);
    return snapshot;
  });
}

/**
 * Copies the steps of the loop's execution onto the run's last assistant
 * message and drops the execution. An execution without steps stays.
 */
export function snapshotExecutionSteps(conversationId: string, loopId: string): void {
  const store = useExecutionStore.getState();
  const execution = store.getExecutionByLoopId(loopId);
  if (!execution || execution.steps.length === 0) return;
  useChatStore.getState().setExecutionStepsSnapshot(conversationId, loopId, toStepSnapshots(execution.steps));
  store.evictExecution(execution.id);
}

// ------------------------------------------------------------ back to steps

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

function toDisplayStep(snapshot: Rec, fallbackId: string): ExecutionStep {
  const id = typeof snapshot.id === "string" && snapshot.id !== "" ? snapshot.id : fallbackId;
  const step: ExecutionStep = {
    id,
    executionId: "",
    type: STEP_TYPES.includes(snapshot.type as string) ? (snapshot.type as StepType) : "tool",
    label: str(snapshot.label),
    status: STEP_STATUSES.includes(snapshot.status as string) ? (snapshot.status as StepStatus) : "completed",
    toolName: str(snapshot.toolName),
    toolInput: {},
    source: "agent",
    detailBlocks: [],
  };
  if (Array.isArray(snapshot.detailBlocks)) {
    snapshot.detailBlocks.forEach((b: unknown, i) => {
      if (!isRec(b) || typeof b.content !== "string" || b.content === "") return;
      step.detailBlocks.push({
        id: typeof b.id === "string" && b.id !== "" ? b.id : `${id}-block-${i}`,
        stepId: id,
        type: BLOCK_TYPES.includes(b.type as string) ? (b.type as DetailBlockType) : "result",
        label: str(b.title),
        content: b.content,
        isTruncated: b.content.endsWith(ELLIPSIS),
        isExpanded: false,
      });
    });
  }
  if (typeof snapshot.duration === "number" && Number.isFinite(snapshot.duration)) step.duration = snapshot.duration;
  if (typeof snapshot.agentName === "string") step.agentName = snapshot.agentName;
  if (Array.isArray(snapshot.childSteps)) step.childSteps = toSteps(snapshot.childSteps, id);
  return step;
}

function toSteps(snapshots: readonly unknown[], prefix: string): ExecutionStep[] {
  const steps: ExecutionStep[] = [];
  snapshots.forEach((s, i) => {
    if (isRec(s)) steps.push(toDisplayStep(s, `${prefix}-${i}`));
  });
  return steps;
}

/** Steps for display from the records a message keeps; entries that are not records are skipped. */
export function toDisplaySteps(snapshots: readonly unknown[] | null | undefined): ExecutionStep[] {
  return Array.isArray(snapshots) ? toSteps(snapshots, "step") : [];
}
