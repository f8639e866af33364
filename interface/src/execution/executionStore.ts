// The execution-trace store: one execution record per run, kept in memory
// only, found by its id or through the loop-id index. Several runs write here
// at the same time; every operation finds its record by id, so they never mix.

import { create } from "zustand";
import { immer } from "zustand/middleware/immer";
import { createLogger } from "../platform/logger";
import { shortId } from "../base/utils";
import type { DetailBlock, Execution, ExecutionStep, PlannedStep, PlannedStepStatus } from "./types";

const log = createLogger("executionStore");

export interface ExecutionState {
  executions: Record<string, Execution>;
  /** loopId -> execution id */
  loopIndex: Record<string, string>;
}

export interface ExecutionStore extends ExecutionState {
  createExecution(conversationId: string, loopId: string): Execution;
  completeExecution(id: string): void;
  errorExecution(id: string, message: string): void;
  cancelExecution(id: string): void;
  addStep(id: string, step: ExecutionStep): void;
  setStepResult(id: string, stepId: string, result: string): void;
  setStepError(id: string, stepId: string, message: string): void;
  addChildStep(id: string, parentStepId: string, step: ExecutionStep): void;
  updateChildStep(id: string, parentStepId: string, childId: string, result: string, isError: boolean): void;
  addDetailBlock(id: string, stepId: string, block: DetailBlock): void;
  toggleDetailExpanded(id: string, stepId: string, blockId: string): void;
  setPlannedSteps(id: string, steps: PlannedStep[]): void;
  updatePlannedStepStatus(id: string, index: number, status: PlannedStepStatus): void;
  linkPlannedStep(id: string, index: number, stepId: string): void;
  getExecutionByLoopId(loopId: string): Execution | undefined;
  clearConversation(conversationId: string): void;
  evictExecution(id: string): void;
}

/** Marks a step finished now; the duration is in seconds. */
function finish(step: ExecutionStep): void {
  const now = Date.now();
  step.endTime = now;
  if (typeof step.startTime === "number" && Number.isFinite(step.startTime)) {
    step.duration = (now - step.startTime) / 1000;
  }
}

/** A record's own entry; never something inherited from Object. */
function own<T>(record: Record<string, T>, key: string): T | undefined {
  return Object.hasOwn(record, key) ? record[key] : undefined;
}

const text = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

export const useExecutionStore = create<ExecutionStore>()(
  immer((set, get) => {
    /** Changes an execution in place when it exists. */
    const change = (id: string, update: (execution: Execution) => void) => {
      if (!own(get().executions, id)) return;
      set((s) => {
        const execution = own(s.executions, id);
        if (execution) update(execution);
      });
    };

    /** Changes one of the execution's top-level steps when both exist. */
    const changeStep = (id: string, stepId: string, update: (step: ExecutionStep) => void) => {
      const execution = own(get().executions, id);
      if (!execution || !execution.steps.some((st) => st.id === stepId)) return;
      change(id, (e) => {
        const step = e.steps.find((st) => st.id === stepId);
        if (step) update(step);
      });
    };

    const end = (id: string, status: Execution["status"]) =>
      change(id, (e) => {
        e.status = status;
        e.endTime = Date.now();
      });

    /** Removes executions and the index entries that point at them. */
    const remove = (ids: string[]) => {
      if (ids.length === 0) return;
      const gone = new Set(ids);
      set((s) => {
        for (const id of ids) delete s.executions[id];
        for (const [loopId, executionId] of Object.entries(s.loopIndex)) {
          if (gone.has(executionId)) delete s.loopIndex[loopId];
        }
      });
    };

    return {
      executions: {},
      loopIndex: {},

      createExecution(conversationId, loopId) {
        const execution: Execution = {
          id: shortId(),
          conversationId,
          loopId,
          status: "running",
          startTime: Date.now(),
          plannedSteps: [],
          steps: [],
        };
        set((s) => {
          s.executions[execution.id] = execution;
          s.loopIndex[loopId] = execution.id;
        });
        return get().executions[execution.id] ?? execution;
      },

      completeExecution(id) {
        change(id, (e) => {
          e.status = "completed";
          e.endTime = Date.now();
          // A plan of which something was done counts as done; one never started stays pending.
          const anyCompleted = e.plannedSteps.some((p) => p.status === "completed");
          for (const p of e.plannedSteps) {
            if (p.status === "running" || (p.status === "pending" && anyCompleted)) p.status = "completed";
          }
        });
      },

      errorExecution(id, message) {
        if (own(get().executions, id)) log.debug("execution ended with an error", { id, message });
        end(id, "error");
      },

      cancelExecution(id) {
        end(id, "cancelled");
      },

      addStep(id, step) {
        change(id, (e) => {
          e.steps.push(step);
        });
      },

      setStepResult(id, stepId, result) {
        changeStep(id, stepId, (step) => {
          step.toolResult = text(result);
          step.status = "completed";
          finish(step);
        });
      },

      setStepError(id, stepId, message) {
        changeStep(id, stepId, (step) => {
          step.errorMessage = text(message);
          step.status = "error";
          finish(step);
        });
      },

      addChildStep(id, parentStepId, step) {
        changeStep(id, parentStepId, (parent) => {
          (parent.childSteps ??= []).push(step);
        });
      },

      updateChildStep(id, parentStepId, childId, result, isError) {
        const parent = own(get().executions, id)?.steps.find((st) => st.id === parentStepId);
        if (!parent?.childSteps?.some((c) => c.id === childId)) return;
        changeStep(id, parentStepId, (p) => {
          const child = p.childSteps?.find((c) => c.id === childId);
          if (!child) return;
          const resultText = text(result);
          child.toolResult = resultText;
          child.status = isError === true ? "error" : "completed";
          if (isError === true) child.errorMessage = resultText;
          finish(child);
        });
      },

      addDetailBlock(id, stepId, block) {
        changeStep(id, stepId, (step) => {
          step.detailBlocks.push(block);
        });
      },

      toggleDetailExpanded(id, stepId, blockId) {
        changeStep(id, stepId, (step) => {
          const block = step.detailBlocks.find((b) => b.id === blockId);
          if (block) block.isExpanded = !block.isExpanded;
        });
      },

      setPlannedSteps(id, steps) {
        const execution = own(get().executions, id);
        if (!execution || !Array.isArray(steps)) return;
        // Once the plan is under way a new one would lose its links and progress.
        if (execution.plannedSteps.some((p) => p.status !== "pending")) return;
        change(id, (e) => {
          e.plannedSteps = steps.filter((p) => typeof p === "object" && p !== null).map((p) => ({ ...p }));
        });
      },

      updatePlannedStepStatus(id, index, status) {
        change(id, (e) => {
          const planned = e.plannedSteps.find((p) => p.index === index);
          if (planned) planned.status = status;
        });
      },

      linkPlannedStep(id, index, stepId) {
        change(id, (e) => {
          const planned = e.plannedSteps.find((p) => p.index === index);
          if (!planned) return;
          planned.linkedStepId = stepId;
          planned.status = "running";
        });
      },

      getExecutionByLoopId(loopId) {
        const { executions, loopIndex } = get();
        const id = own(loopIndex, loopId);
        return id === undefined ? undefined : own(executions, id);
      },

      clearConversation(conversationId) {
        remove(
          Object.values(get().executions)
            .filter((e) => e.conversationId === conversationId)
            .map((e) => e.id),
        );
      },

      evictExecution(id) {
        const execution = own(get().executions, id);
        if (!execution || execution.status === "running") return;
        remove([id]);
      },
    };
  }),
);
