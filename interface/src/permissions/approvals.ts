/**
 * The requests that wait for the user: command approvals, file-access
 * requests and the choice of a workspace. One of each kind is on show at a
 * time; the others wait in line, and a waiting one can be answered ahead of
 * its turn (the chat view answers those of the conversation on screen). Each
 * request names the conversation (and agent) of the run it comes from, and
 * an unanswered request is refused after a minute.
 */

import { createLogger } from "../platform/logger";
import { getAgentRun, getFirstAgentRun, type FileAccessRequestInfo } from "./agentRuns";
import { allowFsPath, isWithin, normalizeFsPath } from "./pathSafety";
import {
  APPROVAL_TIMEOUT_MS,
  announceApprovalTimeout,
  findCoveringGrant,
  usePermissionStore,
  type GrantCapability,
  type GrantDuration,
} from "./permissionStore";
import type { CommandConfirmRequest } from "./policy";

const log = createLogger("approvals");
const workspaceLog = createLogger("AgentLoop");

export interface CommandApprovalRequest {
  info: CommandConfirmRequest;
  /** "" when no run is known. */
  conversationId: string;
  agentName?: string;
  resolve(approved: boolean): void;
}

export interface FileAccessRequest {
  /** The folder to grant. */
  path: string;
  capability: FileAccessRequestInfo["capability"];
  toolName: string;
  conversationId: string;
  agentName?: string;
  resolve(approved: boolean): void;
}

export interface WorkspaceRequest {
  reason: string;
  conversationId: string;
  suggestedPath?: string;
  resolve(path: string | null): void;
}

type Listener = () => void;

function notifyAll(listeners: Set<Listener>): void {
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (error) {
      log.warn("an approval listener failed:", error);
    }
  }
}

/**
 * The conversation and agent of the run a request comes from: the run
 * registered for the loop id when one is given, else the first running one.
 */
function attribution(loopId: string | undefined): { conversationId: string; agentName?: string } {
  const run = loopId !== undefined ? getAgentRun(loopId) : getFirstAgentRun();
  const found: { conversationId: string; agentName?: string } = { conversationId: run?.conversationId ?? "" };
  if (run?.agentName !== undefined) found.agentName = run.agentName;
  return found;
}

// ------------------------------------------------------------------ queues

interface Entry<R> {
  request: R;
  answer(approved: boolean): void;
  timer: ReturnType<typeof setTimeout>;
  settled: boolean;
}

/**
 * One request on show, the others waiting first in, first out. The minute
 * of each request runs from the moment it is made, also while it waits.
 */
class ApprovalQueue<R> {
  private shown: Entry<R> | null = null;
  private waiting: Array<Entry<R>> = [];
  private readonly listeners = new Set<Listener>();
  /** Told of every change of the line, waiting requests included. */
  private readonly lineListeners = new Set<Listener>();

  /** `coveredNow`: a waiting request that needs no question any more is approved when its turn comes. */
  constructor(private readonly coveredNow: (request: R) => boolean = () => false) {}

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  subscribeLine(listener: Listener): () => void {
    this.lineListeners.add(listener);
    return () => this.lineListeners.delete(listener);
  }

  current(): R | null {
    return this.shown?.request ?? null;
  }

  /** Every unanswered request: the one on show, then the waiting ones in order. */
  pending(): R[] {
    return [...(this.shown ? [this.shown] : []), ...this.waiting].map((entry) => entry.request);
  }

  /** Queues a request built around its own answer function. */
  add(build: (answer: (approved: boolean) => void) => R): Promise<boolean> {
    return new Promise<boolean>((resolve) => {
      const entry: Entry<R> = {
        request: undefined as unknown as R,
        answer: resolve,
        timer: setTimeout(() => this.timeOut(entry), APPROVAL_TIMEOUT_MS),
        settled: false,
      };
      entry.request = build((approved) => this.answer(entry, approved));
      if (this.shown) {
        this.waiting.push(entry);
        this.changed(false);
      } else {
        this.shown = entry;
        this.changed(true);
      }
    });
  }

  resolveShown(approved: boolean): void {
    if (this.shown) this.answer(this.shown, approved);
  }

  rejectAll(): void {
    const all = [...(this.shown ? [this.shown] : []), ...this.waiting];
    if (all.length === 0) return;
    this.shown = null;
    this.waiting = [];
    for (const entry of all) this.settle(entry, false);
    this.changed(true);
  }

  private answer(entry: Entry<R>, approved: boolean): void {
    if (entry.settled) return;
    this.settle(entry, approved);
    this.leave(entry);
  }

  private timeOut(entry: Entry<R>): void {
    if (entry.settled) return;
    this.settle(entry, false);
    this.leave(entry);
    announceApprovalTimeout();
  }

  private leave(entry: Entry<R>): void {
    if (this.shown === entry) {
      this.shown = null;
      this.showNext();
      this.changed(true);
    } else {
      this.waiting = this.waiting.filter((e) => e !== entry);
      this.changed(false);
    }
  }

  private changed(shownChanged: boolean): void {
    if (shownChanged) notifyAll(this.listeners);
    notifyAll(this.lineListeners);
  }

  private showNext(): void {
    while (this.waiting.length > 0) {
      const next = this.waiting.shift()!;
      if (this.coveredNow(next.request)) {
        this.settle(next, true);
        continue;
      }
      this.shown = next;
      return;
    }
  }

  private settle(entry: Entry<R>, approved: boolean): void {
    entry.settled = true;
    clearTimeout(entry.timer);
    entry.answer(approved);
  }
}

// --------------------------------------------------------- command approvals

const commandQueue = new ApprovalQueue<CommandApprovalRequest>();

/** Asks the user whether the command may run; false when refused, unanswered or cancelled. */
export function requestCommandApproval(info: CommandConfirmRequest, loopId?: string): Promise<boolean> {
  const from = attribution(loopId);
  return commandQueue.add((answer) => ({ info: { ...info }, ...from, resolve: answer }));
}

export function subscribeCommandApproval(listener: Listener): () => void {
  return commandQueue.subscribe(listener);
}

export function getPendingCommandApproval(): CommandApprovalRequest | null {
  return commandQueue.current();
}

/** Answers the request on show; the next one takes its place. */
export function resolveCommandApproval(approved: boolean): void {
  commandQueue.resolveShown(approved);
}

/**
 * Every unanswered command approval, the one on show first; a waiting one is
 * answered through its own `resolve`.
 */
export function listPendingCommandApprovals(): CommandApprovalRequest[] {
  return commandQueue.pending();
}

/** Tells the listener of every change of the line, waiting requests included. */
export function subscribePendingCommandApprovals(listener: Listener): () => void {
  return commandQueue.subscribeLine(listener);
}

export function rejectAllCommandApprovals(): void {
  commandQueue.rejectAll();
}

// -------------------------------------------------------------- file access

/**
 * Whether a lasting grant already covers the request; if so the path is
 * opened in the path rules for the requested capability, for as long as the
 * covering grant lasts.
 */
function coveredByGrant(request: { path: string; capability: FileAccessRequest["capability"] }): boolean {
  const grant = findCoveringGrant(usePermissionStore.getState(), request.path, request.capability);
  if (!grant) return false;
  allowFsPath(request.path, [request.capability], { expiresAt: grant.expiresAt });
  return true;
}

const fileQueue = new ApprovalQueue<FileAccessRequest>(coveredByGrant);

/**
 * Asks the user for access to a folder; true at once when a lasting grant
 * covers it, false when refused, unanswered or cancelled.
 */
export function requestFileAccess(request: FileAccessRequestInfo, loopId?: string): Promise<boolean> {
  if (coveredByGrant(request)) return Promise.resolve(true);
  const from = attribution(loopId);
  return fileQueue.add((answer) => ({
    path: request.path,
    capability: request.capability,
    toolName: request.toolName,
    ...from,
    resolve: answer,
  }));
}

export function subscribeFileAccessRequest(listener: Listener): () => void {
  return fileQueue.subscribe(listener);
}

export function getPendingFileAccessRequest(): FileAccessRequest | null {
  return fileQueue.current();
}

/**
 * Answers the request on show. An approval with a path, capabilities and a
 * duration is recorded first, for no more than was asked: the requested
 * capability only, on the requested folder (or a path inside it). Waiting
 * requests that the new grant covers are then approved without a question.
 */
export function resolveFileAccessRequest(
  approved: boolean,
  path?: string,
  capabilities?: readonly GrantCapability[],
  duration?: GrantDuration,
): void {
  const shown = fileQueue.current();
  if (shown) answerFileAccessRequest(shown, approved, path, capabilities, duration);
}

/**
 * Answers one unanswered request, on show or waiting, as
 * `resolveFileAccessRequest` answers the one on show.
 */
export function answerFileAccessRequest(
  request: FileAccessRequest,
  approved: boolean,
  path?: string,
  capabilities?: readonly GrantCapability[],
  duration?: GrantDuration,
): void {
  if (!fileQueue.pending().includes(request)) return;
  if (approved && path !== undefined && capabilities !== undefined && duration !== undefined) {
    const asked = normalizeFsPath(request.path);
    const granted = normalizeFsPath(path);
    const capability = request.capability;
    if (capabilities.includes(capability)) {
      try {
        usePermissionStore.getState().grantPermission(isWithin(granted, asked) ? granted : asked, [capability], duration);
      } catch (error) {
        log.warn("the approval could not be recorded:", error);
      }
    }
  }
  request.resolve(approved);
}

/** Every unanswered file-access request, the one on show first. */
export function listPendingFileAccessRequests(): FileAccessRequest[] {
  return fileQueue.pending();
}

/** Tells the listener of every change of the line, waiting requests included. */
export function subscribePendingFileAccessRequests(listener: Listener): () => void {
  return fileQueue.subscribeLine(listener);
}

export function rejectAllFileAccessRequests(): void {
  fileQueue.rejectAll();
}

// --------------------------------------------------------- workspace choice

interface WorkspaceSlot {
  request: WorkspaceRequest;
  settle(path: string | null): void;
  timer: ReturnType<typeof setTimeout>;
}

let workspaceSlot: WorkspaceSlot | null = null;
const workspaceListeners = new Set<Listener>();

function answerWorkspace(slot: WorkspaceSlot, path: string | null): void {
  if (workspaceSlot !== slot) return;
  clearTimeout(slot.timer);
  workspaceSlot = null;
  notifyAll(workspaceListeners);
  slot.settle(path);
}

/**
 * Asks the user to pick a workspace folder; the chosen path, or null when
 * cancelled, displaced by a newer request or unanswered for a minute.
 */
export function requestWorkspaceChoice(reason: string, conversationId?: string, suggestedPath?: string): Promise<string | null> {
  const displaced = workspaceSlot;
  if (displaced) {
    clearTimeout(displaced.timer);
    workspaceSlot = null;
    displaced.settle(null);
  }
  return new Promise<string | null>((settle) => {
    const request: WorkspaceRequest = {
      reason,
      conversationId: conversationId ?? getFirstAgentRun()?.conversationId ?? "",
      resolve: (path) => answerWorkspace(slot, path),
    };
    if (suggestedPath !== undefined) request.suggestedPath = suggestedPath;
    const slot: WorkspaceSlot = {
      request,
      settle,
      timer: setTimeout(() => {
        if (workspaceSlot !== slot) return;
        workspaceLog.warn("Workspace request timed out, auto-cancelling");
        answerWorkspace(slot, null);
      }, APPROVAL_TIMEOUT_MS),
    };
    workspaceSlot = slot;
    notifyAll(workspaceListeners);
  });
}

export function subscribeWorkspaceRequest(listener: Listener): () => void {
  workspaceListeners.add(listener);
  return () => workspaceListeners.delete(listener);
}

export function getPendingWorkspaceRequest(): WorkspaceRequest | null {
  return workspaceSlot?.request ?? null;
}

/** Answers the workspace request with the chosen folder (nothing or "" answers null). */
export function resolveWorkspaceRequest(path?: string | null): void {
  if (workspaceSlot) answerWorkspace(workspaceSlot, typeof path === "string" && path !== "" ? path : null);
}

export function cancelWorkspaceRequest(): void {
  if (workspaceSlot) answerWorkspace(workspaceSlot, null);
}
