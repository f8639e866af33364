import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  TODO_STORAGE_KEY,
  clearTodos,
  createTodo,
  formatTodoSection,
  getTodos,
  replaceTodos,
  todoStore,
  updateTodo,
  useTodoStore,
} from "./todoStore";

function stored(): unknown {
  const text = window.localStorage.getItem(TODO_STORAGE_KEY);
  return text === null ? null : JSON.parse(text);
}

beforeEach(() => {
  window.localStorage.clear();
  useTodoStore.setState({ lists: {} });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the plan of a conversation", () => {
  it("replacing gives fresh ids, pending unless a status is given, and keeps other conversations", () => {
    createTodo("c2", "elsewhere");
    const items = replaceTodos("c1", [{ content: "read" }, { content: "write", status: "in_progress" }]);
    expect(items.map((i) => [i.content, i.status])).toEqual([
      ["read", "pending"],
      ["write", "in_progress"],
    ]);
    for (const item of items) expect(item.id).toMatch(/^todo-[0-9a-z]+-[0-9a-z]{4}$/);
    expect(new Set(items.map((i) => i.id)).size).toBe(2);
    expect(getTodos("c1")).toEqual(items);
    expect(getTodos("c2").map((i) => i.content)).toEqual(["elsewhere"]);
  });

  it("an update changes only what is given and stamps the time; an unknown id or list changes nothing", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1000);
    const [a] = replaceTodos("c1", [{ content: "read" }]);
    vi.setSystemTime(5000);
    expect(updateTodo("c1", a!.id, { status: "completed" })).toEqual({ ...a, status: "completed", updatedAt: 5000 });
    expect(updateTodo("c1", a!.id, { content: "read twice" })?.status).toBe("completed");
    const before = useTodoStore.getState().lists;
    expect(updateTodo("c1", "todo-nope", { status: "completed" })).toBeUndefined();
    expect(updateTodo("c9", a!.id, { status: "completed" })).toBeUndefined();
    expect(useTodoStore.getState().lists).toBe(before);
  });

  it("removes the item at an index, and ignores one out of range", () => {
    replaceTodos("c1", [{ content: "a" }, { content: "b" }, { content: "c" }]);
    useTodoStore.getState().removeItemAt("c1", 1);
    useTodoStore.getState().removeItemAt("c1", 5);
    useTodoStore.getState().removeItemAt("c1", -1);
    expect(getTodos("c1").map((i) => i.content)).toEqual(["a", "c"]);
  });

  it("clearing drops the list; the chat store's handle does the same", () => {
    replaceTodos("c1", [{ content: "a" }]);
    replaceTodos("c2", [{ content: "b" }]);
    clearTodos("c1");
    todoStore.clearList("c2");
    expect(useTodoStore.getState().lists).toEqual({});
  });

  it("a conversation id that names an object member is just an id", () => {
    expect(getTodos("constructor")).toEqual([]);
    expect(getTodos("__proto__")).toEqual([]);
    expect(formatTodoSection("toString")).toBe("");
  });
});

describe("formatTodoSection", () => {
  it("is empty without items", () => {
    expect(formatTodoSection("c1")).toBe("");
  });

  it("counts the completed items and shows each with its position, icon and status", () => {
    replaceTodos("c1", [
      { content: "plan", status: "completed" },
      { content: "build", status: "in_progress" },
      { content: "test" },
      { content: "ship", status: "cancelled" },
      { content: "party", status: "maybe" },
    ]);
    expect(formatTodoSection("c1")).toBe(
      [
        "## 当前任务计划 (1/5 已完成)",
        "1. ✅ [completed] plan",
        "2. 🔄 [in_progress] build",
        "3. ⬜ [pending] test",
        "4. ❌ [cancelled] ship",
        "5. ❔ [maybe] party",
      ].join("\n"),
    );
  });
});

describe("persistence", () => {
  it("keeps only the lists, under version 1", () => {
    const [a] = replaceTodos("c1", [{ content: "a" }]);
    expect(stored()).toEqual({ state: { lists: { c1: [a] } }, version: 1 });
  });

  it("restores what was stored", async () => {
    const [a] = replaceTodos("c1", [{ content: "a" }]);
    const text = window.localStorage.getItem(TODO_STORAGE_KEY)!;
    useTodoStore.setState({ lists: {} });
    window.localStorage.setItem(TODO_STORAGE_KEY, text);
    await useTodoStore.persist.rehydrate();
    expect(getTodos("c1")).toEqual([a]);
  });

  const good = { id: "todo-1-abcd", content: "ok", status: "pending", createdAt: 1, updatedAt: 2 };
  it.each<[string, string, Record<string, unknown>]>([
    ["not JSON", "{\"state\":", {}],
    ["a state that is not an object", JSON.stringify({ state: 3, version: 1 }), {}],
    ["lists that are a list", JSON.stringify({ state: { lists: [good] }, version: 1 }), {}],
    [
      "a list that is not a list and items of the wrong shape",
      JSON.stringify({
        state: { lists: { a: "x", b: [good, null, { id: 3, content: "x", status: "pending" }, { ...good, createdAt: "soon" }] } },
        version: 1,
      }),
      { b: [good, { ...good, createdAt: 0, updatedAt: 2 }] },
    ],
    ["an older version", JSON.stringify({ state: { lists: { b: [good] } }, version: 0 }), { b: [good] }],
  ])("a record with %s restores what is usable and never throws", async (_what, text, lists) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    window.localStorage.setItem(TODO_STORAGE_KEY, text);
    await useTodoStore.persist.rehydrate();
    expect(useTodoStore.getState().lists).toEqual(lists);
  });
});
