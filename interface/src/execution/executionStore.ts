// The execution-trace store: one execution record per run, kept in memory
// only, found by its id or through the loop-id index. Several runs write here
// at the same time; every operation finds its record by id, so they never mix.

import { create } from "zustand";
import { immer } from "zustand/middleware/immer";
import { createLogger } from "../platform/logger";
import { shortId } from "../base/utils";
import { entryOf, valuesOf, withEntry, withoutEntries } from "../base/versionedRecord";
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
  /** Ends a step with its result (or error) and adds its blocks, in one update. */
  endStep(id: string, stepId: string, outcome: StepOutcome, blocks: DetailBlock[]): void;
  toggleDetailExpanded(id: string, stepId: string, blockId: string): void;
  setPlannedSteps(id: string, steps: PlannedStep[]): void;
  updatePlannedStepStatus(id: string, index: number, status: PlannedStepStatus): void;
  linkPlannedStep(id: string, index: number, stepId: string): void;
  getExecutionByLoopId(loopId: string): Execution | undefined;
  clearConversation(conversationId: string): void;
  evictExecution(id: string): void;
}

export type StepOutcome = { result: string } | { error: string };

/** Marks a step finished now; the duration is in seconds. */
function finish(step: ExecutionStep): void {
  const now = Date.now();
  step.endTime = now;
  if (typeof step.startTime === "number" && Number.isFinite(step.startTime)) {
    step.duration = (now - step.startTime) / 1000;
  }
}

function settle(step: ExecutionStep, outcome: StepOutcome): void {
  if ("error" in outcome) {
    step.errorMessage = text(outcome.error);
    step.status = "error";
  } else {
    step.toolResult = text(outcome.result);
    step.status = "completed";
  }
  finish(step);
}

/** A record's own entry; never something inherited from Object. */
const own = entryOf;

const text = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

/**
 * Freezes the records in what is new in a value, as the store's other
 * updates do; the lists in it stay open, since copying a frozen list is
 * many times slower and the lists are copied on every change.
 */
function freezeNew<T>(value: T): T {
  if (typeof value !== "object" || value === null || Object.isFrozen(value)) return value;
  if (!Array.isArray(value)) Object.freeze(value);
  for (const child of Object.values(value)) freezeNew(child);
  return value;
}

// Where each step sits in its execution's list. Steps are only ever appended,
// so a position once known stays right; it is checked before use all the same.
const stepPositions = new Map<string, Map<string, number>>();

function notePosition(executionId: string, stepId: string, at: number): void {
  let positions = stepPositions.get(executionId);
  if (!positions) stepPositions.set(executionId, (positions = new Map()));
  positions.set(stepId, at);
}

/** The position of a top-level step in its execution, or -1. */
function stepIndex(execution: Execution, stepId: string): number {
  const hint = stepPositions.get(execution.id)?.get(stepId);
  if (hint !== undefined && execution.steps[hint]?.id === stepId) return hint;
  const at = execution.steps.findIndex((st) => st.id === stepId);
  if (at >= 0) notePosition(execution.id, stepId, at);
  return at;
}

/** A top-level step of the execution, found without walking the list. */
export function findStep(execution: Execution, stepId: string): ExecutionStep | undefined {
  const at = stepIndex(execution, stepId);
  return at < 0 ? undefined : execution.steps[at];
}

const removalListeners = new Set<(removed: Execution[]) => void>();

/**
 * Calls `listener` with the executions that leave the store, as they were
 * last, each time some do; answers the function that stops it. Cheaper for
 * a follower than comparing the whole map on every step of every run.
 */
export function onExecutionsRemoved(listener: (removed: Execution[]) => void): () => void {
  removalListeners.add(listener);
  return () => {
    removalListeners.delete(listener);
  };
}

export const useExecutionStore = create<ExecutionStore>()(
  // immer for callers that change the state through a draft; the store's own
  // updates below hand over finished values.
  immer((set, get) => {
    // The maps of executions and of the loop index are versioned records: a
    // new map on every change, earlier ones unchanged, at a cost that does not
    // grow with the executions held. Each update copies only what it changes:
    // the execution, and in it the list and the one step or planned step.

    /** Puts a new form of one execution in place. */
    const replace = (execution: Execution) => {
      set({ executions: withEntry(get().executions, execution.id, Object.freeze(execution)) });
    };

    /** Changes a copy of an execution when it exists; `update` answers false when it changed nothing. */
    const change = (id: string, update: (execution: Execution) => boolean | void) => {
      const current = own(get().executions, id);
      if (!current) return;
      const execution: Execution = { ...current };
      if (update(execution) === false) return;
      replace(execution);
    };

    /** Changes a copy of the planned step of `index` when there is one. */
    const changePlanned = (id: string, index: number, update: (planned: PlannedStep) => void) =>
      change(id, (e) => {
        const at = e.plannedSteps.findIndex((p) => p.index === index);
        const current = e.plannedSteps[at];
        if (!current) return false;
        const planned = { ...current };
        update(planned);
        e.plannedSteps = e.plannedSteps.slice();
        e.plannedSteps[at] = Object.freeze(planned);
      });

    /** Changes a copy of one of the execution's top-level steps when both exist. */
    const changeStep = (id: string, stepId: string, update: (step: ExecutionStep) => void) => {
      const execution = own(get().executions, id);
      if (!execution) return;
      const at = stepIndex(execution, stepId);
      const current = execution.steps[at];
      if (at < 0 || !current) return;
      const step: ExecutionStep = { ...current };
      update(step);
      const steps = execution.steps.slice();
      steps[at] = freezeNew(step);
      replace({ ...execution, steps });
    };

    const end = (id: string, status: Execution["status"]) =>
      change(id, (e) => {
        e.status = status;
        e.endTime = Date.now();
      });

    /** Removes executions and the index entries that point at them. */
    const remove = (ids: string[]) => {
      const { executions, loopIndex } = get();
      const removed = ids.flatMap((id) => own(executions, id) ?? []);
      if (removed.length === 0) return;
      for (const { id } of removed) stepPositions.delete(id);
      const loopIds = removed.flatMap((e) => (own(loopIndex, e.loopId) === e.id ? [e.loopId] : []));
      set({
        executions: withoutEntries(executions, removed.map((e) => e.id)),
        loopIndex: withoutEntries(loopIndex, loopIds),
      });
      for (const listener of [...removalListeners]) listener(removed);
    };

    const store: ExecutionStore = {
      executions: {},
      loopIndex: {},

      createExecution(conversationId, loopId) {
        const execution: Execution = Object.freeze({
          id: shortId(),
          conversationId,
          loopId,
          status: "running",
          startTime: Date.now(),
          plannedSteps: [],
          steps: [],
        });
        const { executions, loopIndex } = get();
        set({
          executions: withEntry(executions, execution.id, execution),
          loopIndex: withEntry(loopIndex, loopId, execution.id),
        });
        return execution;
      },

      completeExecution(id) {
        change(id, (e) => {
          e.status = "completed";
          e.endTime = Date.now();
          // A plan of which something was done counts as done; one never started stays pending.
          const anyCompleted = e.plannedSteps.some((p) => p.status === "completed");
          const done = (p: PlannedStep) => p.status === "running" || (p.status === "pending" && anyCompleted);
          if (e.plannedSteps.some(done)) {
            e.plannedSteps = e.plannedSteps.map((p) => (done(p) ? Object.freeze({ ...p, status: "completed" as const }) : p));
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
        const execution = own(get().executions, id);
        if (!execution) return;
        notePosition(id, step.id, execution.steps.length);
        replace({ ...execution, steps: [...execution.steps, freezeNew(step)] });
      },

      setStepResult(id, stepId, result) {
        changeStep(id, stepId, (step) => settle(step, { result }));
      },

      setStepError(id, stepId, message) {
        changeStep(id, stepId, (step) => settle(step, { error: message }));
      },

      endStep(id, stepId, outcome, blocks) {
        changeStep(id, stepId, (step) => {
          settle(step, outcome);
          if (blocks.length > 0) step.detailBlocks = [...step.detailBlocks, ...blocks];
        });
      },

      addChildStep(id, parentStepId, step) {
        changeStep(id, parentStepId, (parent) => {
          parent.childSteps = [...(parent.childSteps ?? []), step];
        });
      },

      updateChildStep(id, parentStepId, childId, result, isError) {
        const execution = own(get().executions, id);
        const parent = execution && findStep(execution, parentStepId);
        const at = parent?.childSteps?.findIndex((c) => c.id === childId) ?? -1;
        if (!parent?.childSteps || at < 0) return;
        changeStep(id, parentStepId, (p) => {
          const childSteps = [...(p.childSteps ?? [])];
          const current = childSteps[at];
          if (!current) return;
          const child: ExecutionStep = { ...current };
          const resultText = text(result);
          child.toolResult = resultText;
          child.status = isError === true ? "error" : "completed";
          if (isError === true) child.errorMessage = resultText;
          finish(child);
          childSteps[at] = child;
          p.childSteps = childSteps;
        });
      },

      addDetailBlock(id, stepId, block) {
        changeStep(id, stepId, (step) => {
          step.detailBlocks = [...step.detailBlocks, block];
        });
      },

      toggleDetailExpanded(id, stepId, blockId) {
        changeStep(id, stepId, (step) => {
          const at = step.detailBlocks.findIndex((b) => b.id === blockId);
          const block = step.detailBlocks[at];
          if (!block) return;
          const blocks = [...step.detailBlocks];
          blocks[at] = { ...block, isExpanded: !block.isExpanded };
          step.detailBlocks = blocks;
        });
      },

      setPlannedSteps(id, steps) {
        const execution = own(get().executions, id);
        if (!execution || !Array.isArray(steps)) return;
        // Once the plan is under way a new one would lose its links and progress.
        if (execution.plannedSteps.some((p) => p.status !== "pending")) return;
        change(id, (e) => {
          e.plannedSteps = steps.filter((p) => typeof p === "object" && p !== null).map((p) => Object.freeze({ ...p }));
        });
      },

      updatePlannedStepStatus(id, index, status) {
        changePlanned(id, index, (planned) => {
          planned.status = status;
        });
      },

      linkPlannedStep(id, index, stepId) {
        changePlanned(id, index, (planned) => {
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
          valuesOf(get().executions)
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
    // Every update copies the state object into a new one (Object.assign).
    // From an object literal with methods, or a spread copy of one, that copy
    // takes the engine's slow road (about 7 µs per update in Chromium); from
    // an object made of the literal's property descriptors, the quick one.
    return Object.create(Object.prototype, Object.getOwnPropertyDescriptors(store)) as ExecutionStore;
  }),
);
