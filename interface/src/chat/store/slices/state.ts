/**
 * The shape of the conversation store: each slice brings its part of the
 * state and its actions, and the store is all of them in one.
 */

import type { StateCreator } from "zustand";
import type { IndexActions, IndexState } from "./index";
import type { MessageActions } from "./messages";
import type { RunStatusActions, RunStatusState } from "./runStatus";
import type { StreamingActions } from "./streaming";
import type { TransferActions } from "./transfer";

export interface ChatState extends IndexState, RunStatusState {}

export interface ChatActions extends IndexActions, TransferActions, MessageActions, StreamingActions, RunStatusActions {}

export type ChatStore = ChatState & ChatActions;

/** One slice of the store: made with the store's own `set` (an immer draft) and `get`, under persist. */
export type ChatSlice<Slice> = StateCreator<ChatStore, [["zustand/persist", unknown], ["zustand/immer", never]], [], Slice>;

/** What a `set` recipe receives. */
export type Draft = ChatState;

/** The store's `set` and `get`, as a slice is given them. */
export type ChatSet = Parameters<ChatSlice<unknown>>[0];
export type ChatGet = Parameters<ChatSlice<unknown>>[1];
