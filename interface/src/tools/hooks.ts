/**
 * Lifecycle hooks: a small in-process event bus around agent runs. The agent
 * loop and the tool batch emit the events; registrants observe them and, for
 * preToolCall, may block the call or replace its input by changing the event
 * object. Handlers run one after another in priority order (lower first,
 * registration order among equals). A handler that throws or never settles
 * is logged and skipped; it never stops the run or the other handlers.
 */

export type LifecycleEventType = "agentStart" | "turnStart" | "preToolCall" | "postToolCall" | "agentEnd";

interface LifecycleEventBase {
  /** Milliseconds since 1970. */
  timestamp: number;
  conversationId: string;
}

export interface AgentStartEvent extends LifecycleEventBase {
  type: "agentStart";
  agentName: string;
  loopId: string;
}

export interface TurnStartEvent extends LifecycleEventBase {
  type: "turnStart";
  /** From 1. */
  turnNumber: number;
  /** Absent when the run has no turn limit. */
  maxTurns?: number;
}

export interface PreToolCallEvent extends LifecycleEventBase {
  type: "preToolCall";
  toolName: string;
  toolInput: Record<string, unknown>;
  /** Set by a handler: the call does not run. */
  blocked?: boolean;
  /** With `blocked`: the call's result, counted as a failure. */
  blockReason?: string;
  /** Replaces the model's input for the call and its postToolCall event. */
  modifiedInput?: Record<string, unknown>;
}

export interface PostToolCallEvent extends LifecycleEventBase {
  type: "postToolCall";
  toolName: string;
  /** The input the call actually ran with. */
  toolInput: Record<string, unknown>;
  result: string;
  error: boolean;
  durationMs: number;
}

export interface AgentEndEvent extends LifecycleEventBase {
  type: "agentEnd";
  agentName: string;
  loopId: string;
  reason: "end_turn" | "max_tokens_exhausted";
}

export type LifecycleEvent = AgentStartEvent | TurnStartEvent | PreToolCallEvent | PostToolCallEvent | AgentEndEvent;

export type LifecycleEventOf<T extends LifecycleEventType> = Extract<LifecycleEvent, { type: T }>;

/** May be asynchronous; its return value is ignored. */
export type LifecycleHookHandler<T extends LifecycleEventType = LifecycleEventType> = (
  event: LifecycleEventOf<T>,
) => unknown;

export interface LifecycleHook {
  id: string;
  eventType: LifecycleEventType;
  handler: LifecycleHookHandler;
  /** Lower runs first. */
  priority: number;
}

/** A handler that has not settled by then is given up on and the next one runs. */
export const HOOK_TIMEOUT_MS = 30_000;

const DEFAULT_PRIORITY = 100;

/** Kept sorted by priority; equal priorities in registration order. */
let hooks: LifecycleHook[] = [];

function randomBase36(length: number): string {
  let text = "";
  for (let i = 0; i < length; i++) text += Math.floor(Math.random() * 36).toString(36);
  return text;
}

function newHookId(): string {
  return `hook-${Date.now().toString(36)}-${randomBase36(4)}`;
}

/** Adds a hook; the returned function removes exactly this hook (and does nothing once it is gone). */
export function registerLifecycleHook<T extends LifecycleEventType>(
  eventType: T,
  handler: LifecycleHookHandler<T>,
  priority: number = DEFAULT_PRIORITY,
): () => void {
  if (typeof eventType !== "string" || typeof handler !== "function") return () => {};
  const hook: LifecycleHook = {
    id: newHookId(),
    eventType,
    handler: handler as unknown as LifecycleHookHandler,
    priority: typeof priority === "number" && !Number.isNaN(priority) ? priority : DEFAULT_PRIORITY,
  };
  // A new list each time, so a run in progress keeps the hooks it picked.
  const at = hooks.findIndex((h) => h.priority > hook.priority);
  hooks = at < 0 ? [...hooks, hook] : [...hooks.slice(0, at), hook, ...hooks.slice(at)];
  return () => {
    hooks = hooks.filter((h) => h !== hook);
  };
}

const TIMED_OUT = Symbol("timed out");

const isThenable = (value: unknown): value is PromiseLike<unknown> =>
  (typeof value === "object" || typeof value === "function") && value !== null && typeof (value as { then?: unknown }).then === "function";

/** The handler's outcome, or TIMED_OUT after HOOK_TIMEOUT_MS; throws when it throws. */
function runHandler(hook: LifecycleHook, event: LifecycleEvent): unknown {
  const outcome = hook.handler(event);
  // A handler that returned a plain value has settled: no timer to arm.
  if (!isThenable(outcome)) return outcome;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const settled = Promise.resolve(outcome);
  const timedOut = new Promise<typeof TIMED_OUT>((resolve) => {
    timer = setTimeout(() => resolve(TIMED_OUT), HOOK_TIMEOUT_MS);
  });
  return Promise.race([settled, timedOut]).finally(() => clearTimeout(timer));
}

/**
 * Runs the handlers registered for the event's type, each awaited in turn,
 * and gives back the same event object with whatever they set on it.
 */
export async function runLifecycleHooks<E extends LifecycleEvent>(event: E): Promise<E> {
  const type: unknown = event?.type;
  if (typeof type !== "string") return event;
  const picked = hooks.filter((hook) => hook.eventType === type);
  for (const hook of picked) {
    try {
      const outcome = runHandler(hook, event);
      // A handler that settled at once is not waited on: the batch runs every call through here.
      if (isThenable(outcome) && (await outcome) === TIMED_OUT) {
        console.warn(
          `[lifecycleHook] ${type} hook "${hook.id}" did not settle within ${HOOK_TIMEOUT_MS / 1000}s; going on without it`,
        );
      }
    } catch (error) {
      console.warn(`[lifecycleHook] Error in ${type} hook "${hook.id}":`, error);
    }
  }
  return event;
}
