// The to-do store: one ordered task plan per conversation, written by the
// todo_write tool and shown to the model in every turn of that conversation.
// Persisted under "tarnix-todos" (only `lists`), through the stored records so
// that serve mode keeps it in the host's data folder.
import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { isRecord, readStoredRecord, removeStoredRecord, writeStoredRecord } from "../storage/storedRecords";

export const TODO_STORAGE_KEY = "tarnix-todos";
export const TODO_VERSION = 1;

/** The statuses the model is offered; any other text is kept as given. */
export type TodoStatus = "pending" | "in_progress" | "completed" | "cancelled";

export interface TodoItem {
  id: string;
  content: string;
  status: TodoStatus | (string & {});
  createdAt: number;
  updatedAt: number;
}

export interface TodoPatch {
  status?: string;
  content?: string;
}

export interface TodoState {
  /** Conversation id to its plan, in plan order. */
  lists: Record<string, TodoItem[]>;
}

export interface TodoStore extends TodoState {
  setList(conversationId: string, items: TodoItem[]): void;
  addItem(conversationId: string, item: TodoItem): void;
  /** Changes the status and content given and stamps `updatedAt`; an unknown list or id changes nothing. */
  patchItem(conversationId: string, itemId: string, patch: TodoPatch): void;
  removeItemAt(conversationId: string, index: number): void;
  clearList(conversationId: string): void;
}

const hasOwn = (o: object, key: string) => Object.prototype.hasOwnProperty.call(o, key);

/** "todo-", the time in milliseconds in base 36, "-" and four random base-36 digits. */
function newTodoId(): string {
  let random = "";
  for (let i = 0; i < 4; i++) random += Math.floor(Math.random() * 36).toString(36);
  return `todo-${Date.now().toString(36)}-${random}`;
}

// ------------------------------------------------- restoring a record

const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function restoredItem(v: unknown): TodoItem | undefined {
  if (!isRecord(v) || typeof v.id !== "string" || typeof v.content !== "string" || typeof v.status !== "string") {
    return undefined;
  }
  const createdAt = isTime(v.createdAt) ? v.createdAt : 0;
  const updatedAt = isTime(v.updatedAt) ? v.updatedAt : createdAt;
  return { id: v.id, content: v.content, status: v.status, createdAt, updatedAt };
}

/**
 * The usable part of a restored state: items of the wrong shape and lists
 * that are not lists are left out (and counted in the console).
 */
export function restoreTodos(persisted: unknown): TodoState {
  const state: TodoState = { lists: {} };
  if (persisted === undefined || persisted === null) return state;
  if (!isRecord(persisted) || !isRecord(persisted.lists)) {
    console.warn("[todoStore] the stored to-do lists are not an object; starting empty");
    return state;
  }
  let dropped = 0;
  const lists: Array<[string, TodoItem[]]> = [];
  for (const [id, value] of Object.entries(persisted.lists)) {
    if (!Array.isArray(value)) {
      dropped++;
      continue;
    }
    const items = value.map(restoredItem).filter((item): item is TodoItem => item !== undefined);
    dropped += value.length - items.length;
    lists.push([id, items]);
  }
  if (dropped > 0) console.warn(`[todoStore] ${dropped} stored to-do list(s) or item(s) are unusable; left out`);
  state.lists = Object.fromEntries(lists);
  return state;
}

// ------------------------------------------------------------ web storage

/** Web storage that never throws: an unreadable record leaves the store empty. */
const todoStorage: PersistStorage<TodoState> = {
  getItem(name) {
    const record = readStoredRecord(name, {
      unreadable: (error) => console.warn("[todoStore] could not read the stored to-do lists:", error),
      notJson: () => console.warn("[todoStore] the stored to-do lists are not valid JSON; starting empty"),
      noState: () => console.warn("[todoStore] the stored to-do lists have no state; starting empty"),
    });
    return record as StorageValue<TodoState> | null;
  },
  setItem(name, value) {
    writeStoredRecord(name, value, (error) => console.warn("[todoStore] could not write the to-do lists:", error));
  },
  removeItem: removeStoredRecord,
};

// ------------------------------------------------------------------ store

export const useTodoStore = create<TodoStore>()(
  persist(
    (set, get) => ({
      lists: {},

      setList: (conversationId, items) => set((s) => ({ lists: { ...s.lists, [conversationId]: [...items] } })),

      addItem: (conversationId, item) =>
        set((s) => ({ lists: { ...s.lists, [conversationId]: [...(s.lists[conversationId] ?? []), item] } })),

      patchItem: (conversationId, itemId, patch) => {
        const list = hasOwn(get().lists, conversationId) ? get().lists[conversationId]! : undefined;
        const at = list ? list.findIndex((item) => item.id === itemId) : -1;
        if (!list || at < 0) return;
        const item = { ...list[at]!, updatedAt: Date.now() };
        if (patch.status !== undefined) item.status = patch.status;
        if (patch.content !== undefined) item.content = patch.content;
        const items = [...list];
        items[at] = item;
        set((s) => ({ lists: { ...s.lists, [conversationId]: items } }));
      },

      removeItemAt: (conversationId, index) => {
        const list = hasOwn(get().lists, conversationId) ? get().lists[conversationId]! : undefined;
        if (!list || !Number.isInteger(index) || index < 0 || index >= list.length) return;
        set((s) => ({ lists: { ...s.lists, [conversationId]: list.filter((_, i) => i !== index) } }));
      },

      clearList: (conversationId) => {
        if (!hasOwn(get().lists, conversationId)) return;
        set((s) => {
          const lists = { ...s.lists };
          delete lists[conversationId];
          return { lists };
        });
      },
    }),
    {
      name: TODO_STORAGE_KEY,
      version: TODO_VERSION,
      storage: todoStorage,
      partialize: (s) => ({ lists: s.lists }),
      // The first version: a record of any other version is restored as far as its shape allows.
      migrate: (persisted) => persisted as TodoState,
      merge: (persisted, current) => ({ ...current, ...restoreTodos(persisted) }),
    },
  ),
);

// ------------------------------------------------------------ helpers

/** The conversation's plan, in order (empty when it has none). */
export function getTodos(conversationId: string): TodoItem[] {
  const lists = useTodoStore.getState().lists;
  return hasOwn(lists, conversationId) ? lists[conversationId]! : [];
}

/** Replaces the conversation's plan by new items (fresh ids, "pending" unless a status is given); answers them. */
export function replaceTodos(conversationId: string, items: ReadonlyArray<{ content: string; status?: string }>): TodoItem[] {
  const now = Date.now();
  const created = items.map((item) => ({
    id: newTodoId(),
    content: item.content,
    status: item.status ?? "pending",
    createdAt: now,
    updatedAt: now,
  }));
  useTodoStore.getState().setList(conversationId, created);
  return created;
}

/** Appends an item to the conversation's plan ("pending" unless a status is given); answers it. */
export function createTodo(conversationId: string, content: string, status: string = "pending"): TodoItem {
  const now = Date.now();
  const item: TodoItem = { id: newTodoId(), content, status, createdAt: now, updatedAt: now };
  useTodoStore.getState().addItem(conversationId, item);
  return item;
}

/** Changes the status and content given of an item; answers the changed item, or undefined when there is no such item. */
export function updateTodo(conversationId: string, itemId: string, patch: TodoPatch): TodoItem | undefined {
  useTodoStore.getState().patchItem(conversationId, itemId, patch);
  return getTodos(conversationId).find((item) => item.id === itemId);
}

/** Drops the conversation's plan. */
export function clearTodos(conversationId: string): void {
  useTodoStore.getState().clearList(conversationId);
}

/** What the chat store is handed: it drops a deleted conversation's plan. */
export const todoStore: { clearList(conversationId: string): void } = { clearList: clearTodos };

const STATUS_ICONS: Record<string, string> = {
  pending: "⬜",
  in_progress: "🔄",
  completed: "✅",
  cancelled: "❌",
};
/** A status outside the four known ones. */
const UNKNOWN_STATUS_ICON = "❔";

/** The plan as the model sees it in every turn; "" without items. */
export function formatTodoSection(conversationId: string): string {
  const items = getTodos(conversationId);
  if (items.length === 0) return "";
  const completed = items.filter((item) => item.status === "completed").length;
  const lines = items.map((item, i) => {
    const icon = hasOwn(STATUS_ICONS, item.status) ? STATUS_ICONS[item.status] : UNKNOWN_STATUS_ICON;
    return `${i + 1}. ${icon} [${item.status}] ${item.content}`;
  });
  return [`## 当前任务计划 (${completed}/${items.length} 已完成)`, ...lines].join("\n");
}
