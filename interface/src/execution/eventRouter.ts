// Turns the agent loop's tool events for one run into trace updates: a step
// per tool call with its input block, the result or error blocks when it
// ends, the sub-agent steps of a delegation, and the end of the execution.
// It also hands each finished call to the conversation's tool records, with
// the full result text (the trace keeps only a cut); the calls of a batch join
// those records in the order the model made them, whatever order they end in.

import type { ContentBlock, ToolCallContextEntry } from "../chat/store/types";
import { TOOL_NAMES } from "../tools/common/toolNames";
import { isErrorResult, toolResultText } from "../tools/common/resultText";
import type { ToolContentBlock } from "../tools/common/resultText";
import { shortId } from "../base/utils";
import { resolveLocale } from "../i18n";
import { findStep, type ExecutionStore } from "./executionStore";
import {
  buildInputBlock,
  buildResultBlock,
  cutContent,
  describeExecutionStep,
  getExecutionStepType,
  getStepSource,
  splitMcpToolName,
  traceLocale,
} from "./stepLabels";
import type { DetailBlock, Execution, ExecutionStep, StepSource } from "./types";

const DELEGATE_SUMMARY_LIMIT = 500;

export type ExecutionRouterEvent =
  | { type: "step-end"; loopId: string; stepId: string; result: string; resultContent?: ContentBlock[] }
  | { type: "step-error"; loopId: string; stepId: string; error: string }
  | { type: "done"; loopId: string; reason?: string }
  | { type: "error"; loopId: string; error?: string };

export interface ExecutionEventRouterOptions {
  /** The execution store (`useExecutionStore`), read afresh on every event. */
  executionStore: { getState(): ExecutionStore };
  /** Adds a record to the run's assistant message; the caller knows the conversation. */
  appendToolCallContext(loopId: string, record: ToolCallContextEntry): void;
  /** When given, the records a batch held are added with it, in their order, at once. */
  appendToolCallContexts?(loopId: string, records: ToolCallContextEntry[]): void;
}

export interface ToolUseStepInput {
  toolName: string;
  toolInput: Record<string, unknown>;
  source?: StepSource;
  skillName?: string;
  mcpServer?: string;
}

export interface ChildStepInput {
  toolName: string;
  toolInput: Record<string, unknown>;
  source?: StepSource;
}

function textOf(v: unknown): string {
  if (typeof v === "string") return v;
  if (Array.isArray(v)) return toolResultText(v as ToolContentBlock[]);
  if (v instanceof Error) return v.message;
  return v === undefined || v === null ? "" : String(v);
}

const SOURCES: readonly unknown[] = ["agent", "skill", "mcp"] satisfies StepSource[];
const sourceOf = (v: unknown): StepSource | undefined => (SOURCES.includes(v) ? (v as StepSource) : undefined);

function inputOf(v: unknown): Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

/** The first image of a result's blocks, as a block's image data. */
function firstImage(blocks: unknown): DetailBlock["imageData"] | undefined {
  if (!Array.isArray(blocks)) return undefined;
  for (const b of blocks as unknown[]) {
    if (typeof b !== "object" || b === null) continue;
    const block = b as { type?: unknown; source?: { media_type?: unknown; data?: unknown } };
    if (block.type !== "image" || typeof block.source !== "object" || block.source === null) continue;
    return { mediaType: textOf(block.source.media_type), base64: textOf(block.source.data) };
  }
  return undefined;
}

export class ExecutionEventRouter {
  private readonly store: ExecutionEventRouterOptions["executionStore"];
  private readonly appendContext: ExecutionEventRouterOptions["appendToolCallContext"];
  private readonly appendContexts: ExecutionEventRouterOptions["appendToolCallContexts"];
  private readonly zh: boolean;
  /** Per loop, the steps of the running batch in call order and the records of those that ended. */
  private readonly held = new Map<string, { order: readonly string[]; records: Map<string, ToolCallContextEntry> }>();

  /** `locale`: the language of the trace's texts; the interface's current one by default. */
  constructor(options: ExecutionEventRouterOptions, locale: string = resolveLocale()) {
    this.store = options.executionStore;
    this.appendContext = options.appendToolCallContext;
    this.appendContexts = options.appendToolCallContexts;
    this.zh = traceLocale(locale) === "zh";
  }

  private get locale(): string {
    return this.zh ? "zh" : "en";
  }

  private executionOf(loopId: unknown): Execution | undefined {
    return typeof loopId === "string" ? this.store.getState().getExecutionByLoopId(loopId) : undefined;
  }

  /** A new running step for a tool call; its detail blocks are left to the caller. */
  private buildStep(executionId: string, toolName: unknown, toolInput: unknown, given: { source?: StepSource; skillName?: string; mcpServer?: string }): ExecutionStep {
    const name = typeof toolName === "string" ? toolName : "";
    const input = inputOf(toolInput);
    const type = getExecutionStepType(name);
    const { label, detail } = describeExecutionStep(name, input, this.locale);
    const step: ExecutionStep = {
      id: shortId(),
      executionId,
      type,
      label,
      status: "running",
      toolName: name,
      toolInput: input,
      source: given.source ?? getStepSource(name),
      detailBlocks: [],
      startTime: Date.now(),
    };
    if (detail !== undefined) step.detail = detail;
    const skillName = given.skillName ?? (name === TOOL_NAMES.USE_SKILL && typeof input.skill_name === "string" ? input.skill_name : undefined);
    if (skillName !== undefined) step.skillName = skillName;
    const mcpServer = given.mcpServer ?? splitMcpToolName(name)?.server;
    if (mcpServer !== undefined) step.mcpServer = mcpServer;
    if (type === "delegate" && typeof input.agent_name === "string") step.agentName = input.agent_name;
    return step;
  }

  /** Adds a running step for a tool call; its id, or null when the loop has no execution. */
  createStepForToolUse(loopId: string, call: ToolUseStepInput): string | null {
    const execution = this.executionOf(loopId);
    if (!execution) return null;
    const c = inputOf(call);
    const step = this.buildStep(execution.id, c.toolName, c.toolInput, {
      source: sourceOf(c.source),
      skillName: typeof c.skillName === "string" ? c.skillName : undefined,
      mcpServer: typeof c.mcpServer === "string" ? c.mcpServer : undefined,
    });
    const inputBlock = buildInputBlock(step.id, step.toolName, step.toolInput, this.locale);
    if (inputBlock) step.detailBlocks.push(inputBlock);
    this.store.getState().addStep(execution.id, step);
    return step.id;
  }

  /** Adds a sub-agent's step under a delegate step; its id, or null without the execution or the parent. */
  addChildStepToDelegate(loopId: string, parentStepId: string, call: ChildStepInput): string | null {
    const execution = this.executionOf(loopId);
    if (!execution || !findStep(execution, parentStepId)) return null;
    const c = inputOf(call);
    const child = this.buildStep(execution.id, c.toolName, c.toolInput, { source: sourceOf(c.source) });
    this.store.getState().addChildStep(execution.id, parentStepId, child);
    return child.id;
  }

  completeChildStep(loopId: string, parentStepId: string, childId: string, result: string, isError: boolean): void {
    const execution = this.executionOf(loopId);
    if (!execution) return;
    this.store.getState().updateChildStep(execution.id, parentStepId, childId, textOf(result), isError === true);
  }

  /** The first running step of the loop's execution, or null. */
  getCurrentStepId(loopId: string): string | null {
    return this.executionOf(loopId)?.steps.find((s) => s.status === "running")?.id ?? null;
  }

  /**
   * Until `releaseContext`, the records of these steps wait, so that they can
   * be added in this order rather than the order the calls end in.
   */
  holdContext(loopId: string, stepIds: readonly string[]): void {
    this.held.set(loopId, { order: [...stepIds], records: new Map() });
  }

  /** Adds the held records of the loop's batch in the order given to `holdContext`. */
  releaseContext(loopId: string): void {
    const batch = this.held.get(loopId);
    if (!batch) return;
    this.held.delete(loopId);
    const records = batch.order.flatMap((stepId) => batch.records.get(stepId) ?? []);
    if (this.appendContexts) {
      if (records.length > 0) this.appendContexts(loopId, records);
    } else {
      for (const record of records) this.appendContext(loopId, record);
    }
  }

  private addContext(loopId: string, stepId: string, record: ToolCallContextEntry): void {
    const batch = this.held.get(loopId);
    if (batch?.order.includes(stepId)) batch.records.set(stepId, record);
    else this.appendContext(loopId, record);
  }

  route(event: ExecutionRouterEvent): void {
    if (typeof event !== "object" || event === null) return;
    const execution = this.executionOf(event.loopId);
    if (!execution) return;
    switch (event.type) {
      case "step-end":
        this.endStep(execution, event.stepId, textOf(event.result), event.resultContent);
        break;
      case "step-error":
        this.failStep(execution, event.stepId, textOf(event.error));
        break;
      case "done":
        this.store.getState().completeExecution(execution.id);
        break;
      case "error":
        this.store.getState().errorExecution(execution.id, textOf(event.error));
        break;
    }
  }

  private endStep(execution: Execution, stepId: string, result: string, resultContent: unknown): void {
    const step = findStep(execution, stepId);
    if (!step) return;
    const blocks: DetailBlock[] = [];
    if (step.type === "delegate") {
      const isError = isErrorResult(result);
      blocks.push({
        id: `${stepId}-result`,
        stepId,
        type: isError ? "error" : "result",
        label: isError ? (this.zh ? "错误" : "Error") : this.zh ? "执行摘要" : "Result Summary",
        content: result.length > DELEGATE_SUMMARY_LIMIT ? result.slice(0, DELEGATE_SUMMARY_LIMIT) + "..." : result,
        isExpanded: isError,
      });
    } else {
      const image = firstImage(resultContent);
      if (image) {
        blocks.push({
          id: `${stepId}-image`,
          stepId,
          type: "image",
          label: this.zh ? "图片" : "Image",
          ...cutContent(result),
          imageData: image,
          isExpanded: true,
        });
      }
      blocks.push(buildResultBlock(stepId, step.toolName, result, this.locale));
    }
    this.store.getState().endStep(execution.id, stepId, { result }, blocks);

    const record: ToolCallContextEntry = { name: step.toolName, input: step.toolInput, result };
    if (Array.isArray(resultContent)) record.resultContent = resultContent as ContentBlock[];
    this.addContext(execution.loopId, stepId, record);
  }

  private failStep(execution: Execution, stepId: string, error: string): void {
    const step = findStep(execution, stepId);
    if (!step) return;
    this.store.getState().endStep(execution.id, stepId, { error }, [
      {
        id: `${stepId}-error`,
        stepId,
        type: "error",
        label: this.zh ? "错误" : "Error",
        ...cutContent(error),
        isExpanded: true,
      },
    ]);
    // The model reads it as an error: one "Error: " in front, also when the text already starts with it.
    const result = error.startsWith("Error: ") ? error : `Error: ${error}`;
    this.addContext(execution.loopId, stepId, { name: step.toolName, input: step.toolInput, result, isError: true });
  }
}
