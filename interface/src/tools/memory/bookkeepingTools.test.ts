import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../../platform/memoryHost";

// The bookkeeping tools as the agent loop calls them: registered with the
// other built-in tools, run through the dispatcher with the loop's own command
// approval queue, against the in-memory host with the home folder at
// /Users/alice.
const HOME = "/Users/alice";
const box = vi.hoisted(() => ({ host: null as MemoryHost | null }));
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  box.host ??= createMemoryHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) =>
      cmd === "plugin:path|resolve_directory" && args?.directory === "home"
        ? Promise.resolve(HOME)
        : box.host!.invoke(cmd, args),
  };
});

const TASK_LOG = `${HOME}/.tarnix/task-log.json`;
const SOUL = `${HOME}/.tarnix/SOUL.md`;

type Modules = {
  registry: typeof import("../registry");
  dispatch: typeof import("../dispatch");
  approvals: typeof import("../../permissions/approvals");
  runs: typeof import("../../permissions/agentRuns");
  settings: typeof import("../../settings/settingsStore");
  todos: typeof import("../../todos/todoStore");
  chat: typeof import("../../chat/store/chatStore");
  taskLog: typeof import("./taskLog");
  services: typeof import("./services");
};
let m: Modules;

const importModules = async (): Promise<Modules> => ({
  registry: await import("../registry"),
  dispatch: await import("../dispatch"),
  approvals: await import("../../permissions/approvals"),
  runs: await import("../../permissions/agentRuns"),
  settings: await import("../../settings/settingsStore"),
  todos: await import("../../todos/todoStore"),
  chat: await import("../../chat/store/chatStore"),
  taskLog: await import("./taskLog"),
  services: await import("./services"),
});

// The first import of these modules transforms them, which on a loaded
// machine takes longer than a hook may: done once while the file is collected,
// the hooks' imports only evaluate them again.
await (
  await Promise.all([importModules(), import("../../i18n"), import("../../platform/atomicWrite")])
)[0].chat.whenIndexMerged();

const host = () => box.host!;

beforeEach(async () => {
  vi.resetModules();
  window.localStorage.clear();
  window.__TARNIX_INTERNALS__ = { transport: "desktop", label: "main", os: { platform: "macos" } };
  m = await importModules();
  host().files.clear();
  host().folders.clear();
  host().folders.add("/");
  host().calls.length = 0;
  host().setJitter(0);
  (await import("../../i18n")).initLocaleSetting("en-US");
  m.registry.registerBuiltinTools();
  m.runs.registerAgentRun("loop-1", { loopId: "loop-1", conversationId: "conv-1" });
  // The personality writer the start-up wiring hands in: the file under the home folder.
  const { atomicWriteText } = await import("../../platform/atomicWrite");
  m.services.provideMemoryToolServices({ writeSoulFile: (text) => atomicWriteText(SOUL, `${text.trim()}\n`) });
});

afterEach(() => {
  delete window.__TARNIX_INTERNALS__;
  vi.useRealTimers();
});

/** A call as the agent loop makes it, with its default command confirmation unless there is nobody to ask. */
function call(name: string, input: Record<string, unknown>, options: { confirm?: "default" | "none"; conversationId?: string } = {}) {
  const ask =
    options.confirm === "none"
      ? undefined
      : (request: Parameters<typeof m.approvals.requestCommandApproval>[0]) => m.approvals.requestCommandApproval(request, "loop-1");
  const context = options.conversationId === undefined ? { conversationId: "conv-1", loopId: "loop-1" } : { loopId: "loop-1", conversationId: options.conversationId };
  return m.dispatch.executeToolWithPolicy(name, input, ask, undefined, context);
}

/** Answers every command approval shown with `approved`; gives back what was shown. */
function answerApprovals(approved: boolean) {
  const shown: unknown[] = [];
  m.approvals.subscribeCommandApproval(() => {
    const pending = m.approvals.getPendingCommandApproval();
    if (!pending) return;
    shown.push(pending.info);
    queueMicrotask(() => m.approvals.resolveCommandApproval(approved));
  });
  return shown;
}

function loggedEntries(): Array<Record<string, unknown>> {
  return JSON.parse(host().readText(TASK_LOG) ?? "[]") as Array<Record<string, unknown>>;
}

const entry = (summary: string) => ({ summary, category: "other", toolsUsed: [], skillUsed: null, agentUsed: null, success: true });

describe("todo_write", () => {
  const plan = [{ content: "read" }, { content: "write", status: "in_progress" }, { content: "test" }];

  it("set replaces the conversation's plan and shows it", async () => {
    m.todos.replaceTodos("conv-1", [{ content: "old" }]);
    await expect(call("todo_write", { action: "set", items: plan })).resolves.toBe(
      "已创建 3 个计划项。\n## 当前任务计划 (0/3 已完成)\n1. ⬜ [pending] read\n2. 🔄 [in_progress] write\n3. ⬜ [pending] test",
    );
    expect(m.todos.getTodos("conv-1").map((i) => i.content)).toEqual(["read", "write", "test"]);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["2 changes the second item", { todo_id: "2", status: "completed" }, "已更新计划项: write → completed"],
    ["a number changes that item", { todo_id: 3, content: "test all" }, "已更新计划项: test all → pending"],
    ["7 on a 3-item plan is not found", { todo_id: "7", status: "completed" }, "Error: 计划项 7 不存在"],
    ["0 is not a position", { todo_id: "0", status: "completed" }, "Error: 计划项 0 不存在"],
    ["an unknown id is not found", { todo_id: "todo-x-abcd", status: "completed" }, "Error: 计划项 todo-x-abcd 不存在"],
    ["no id is an error", { status: "completed" }, "Error: 需要提供 todo_id"],
  ])("update with the todo_id %s", async (_what, input, answer) => {
    m.todos.replaceTodos("conv-1", plan);
    const before = m.todos.getTodos("conv-1");
    await expect(call("todo_write", { action: "update", ...input })).resolves.toBe(answer);
    const after = m.todos.getTodos("conv-1");
    if (answer.startsWith("Error")) expect(after).toEqual(before);
    else expect(after.filter((item, i) => item !== before[i])).toHaveLength(1);
  });

  it("update by id, and add, then read lists the ids", async () => {
    const [first] = m.todos.replaceTodos("conv-1", [{ content: "read" }]);
    await expect(call("todo_write", { action: "update", todo_id: first!.id, status: "completed" })).resolves.toBe(
      "已更新计划项: read → completed",
    );
    const added = (await call("todo_write", { action: "add", items: [{ content: "review" }] })) as string;
    const id = m.todos.getTodos("conv-1")[1]!.id;
    expect(added).toBe(`已添加计划项: review (ID: ${id})`);
    await expect(call("todo_write", { action: "read" })).resolves.toBe(
      [
        "## 当前任务计划 (1/2 已完成)",
        "1. ✅ [completed] read",
        "2. ⬜ [pending] review",
        "",
        "详细信息（含 ID）:",
        `- ID: ${first!.id} | completed | read`,
        `- ID: ${id} | pending | review`,
      ].join("\n"),
    );
  });

  it.each<[Record<string, unknown>, string]>([
    [{ action: "set" }, "Error: 需要提供计划项列表"],
    [{ action: "set", items: "read, write" }, "Error: 需要提供计划项列表"],
    [{ action: "set", items: [null, 3, { status: "pending" }] }, "Error: 需要提供计划项列表"],
    [{ action: "add" }, "Error: 需要提供内容"],
    [{ action: "read" }, '当前没有任务计划。使用 todo_write(action: "set") 创建计划。'],
    [{ action: "delete" }, 'Error: 未知操作 "delete"。可用操作: set, add, update, read'],
  ])("%j answers %s", async (input, answer) => {
    await expect(call("todo_write", input)).resolves.toBe(answer);
    expect(m.todos.useTodoStore.getState().lists).toEqual({});
  });

  it("works on the active conversation without one in the context, and refuses without any", async () => {
    await expect(call("todo_write", { action: "read" }, { conversationId: "" })).resolves.toBe("Error: 没有活跃会话");
    m.chat.useChatStore.setState({ activeConversationId: "conv-9" });
    await call("todo_write", { action: "add", content: "x" }, { conversationId: "" });
    expect(m.todos.getTodos("conv-9").map((i) => i.content)).toEqual(["x"]);
  });
});

describe("log_task_completion and the task log", () => {
  it("logs the entry with its inputs, the time and an id, pretty-printed", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_750_000_000_000);
    const answer = await call("log_task_completion", {
      summary: "Translated the README",
      category: "translation",
      tools_used: ["read_file", 3, "write_file"],
      skill_used: "translator",
      success: true,
    });
    expect(answer).toBe("任务已记录。");
    const [logged] = loggedEntries();
    expect(logged).toEqual({
      id: expect.stringMatching(/^[0-9a-z]{9,14}$/),
      summary: "Translated the README",
      category: "translation",
      toolsUsed: ["read_file", "write_file"],
      skillUsed: "translator",
      agentUsed: null,
      success: true,
      timestamp: 1_750_000_000_000,
    });
    expect(host().readText(TASK_LOG)).toBe(JSON.stringify([logged], null, 2));
    await expect(m.taskLog.readTaskLog()).resolves.toEqual([logged]);
  });

  it("the 501st entry drops the oldest one", async () => {
    host().writeText(TASK_LOG, JSON.stringify(Array.from({ length: 500 }, (_, i) => ({ ...entry(`task ${i}`), id: `e${i}`, timestamp: i }))));
    await m.taskLog.appendTaskLog(entry("task 500"));
    const summaries = loggedEntries().map((e) => e.summary);
    expect(summaries).toHaveLength(500);
    expect(summaries[0]).toBe("task 1");
    expect(summaries.at(-1)).toBe("task 500");
  });

  it("two runs finishing together both land in the log", async () => {
    host().setJitter(5);
    await Promise.all([
      call("log_task_completion", { summary: "first", category: "coding", success: true }),
      call("log_task_completion", { summary: "second", category: "coding", success: false }),
      m.taskLog.appendTaskLog(entry("third")),
    ]);
    expect(loggedEntries().map((e) => e.summary).sort()).toEqual(["first", "second", "third"]);
  });

  it("the log is replaced in one step, never written in place", async () => {
    await m.taskLog.appendTaskLog(entry("one"));
    await m.taskLog.appendTaskLog(entry("two"));
    const writes = host().calls.filter((c) => c.args.path === TASK_LOG && c.cmd !== "plugin:fs|exists" && c.cmd !== "plugin:fs|read_file");
    expect(writes.map((c) => c.cmd)).toEqual(["atomic_write_text", "atomic_write_text"]);
  });

  it("a failed write answers an error and leaves the earlier log whole", async () => {
    await m.taskLog.appendTaskLog(entry("one"));
    const before = host().readText(TASK_LOG);
    host().fail("atomic_write_text", (path) => path === TASK_LOG);
    await expect(call("log_task_completion", { summary: "two", category: "other", success: true })).resolves.toMatch(
      /^Error logging task: .*Input\/output error/,
    );
    expect(host().readText(TASK_LOG)).toBe(before);
    // The chain goes on after a failure.
    await m.taskLog.appendTaskLog(entry("three"));
    expect(loggedEntries().map((e) => e.summary)).toEqual(["one", "three"]);
  });

  it.each([
    ["not JSON", '[{"summary": "half'],
    ["not a list", '{"summary": "x"}'],
  ])("a log that is %s is kept beside the new one", async (_what, text) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    host().writeText(TASK_LOG, text);
    await expect(m.taskLog.readTaskLog()).resolves.toEqual([]);
    await m.taskLog.appendTaskLog(entry("fresh"));
    expect(loggedEntries().map((e) => e.summary)).toEqual(["fresh"]);
    const aside = [...host().files.keys()].filter((p) => /\/task-log\.corrupt-\d+\.json$/.test(p));
    expect(aside.map((p) => host().readText(p))).toEqual([text]);
  });

  it("a log that cannot be read is not replaced", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await m.taskLog.appendTaskLog(entry("one"));
    host().fail("plugin:fs|read_file", (path) => path === TASK_LOG, 2);
    await expect(m.taskLog.readTaskLog()).resolves.toEqual([]);
    await expect(call("log_task_completion", { summary: "two", category: "other", success: true })).resolves.toMatch(/^Error logging task: /);
    expect(loggedEntries().map((e) => e.summary)).toEqual(["one"]);
  });

  it("reading leaves out entries of the wrong shape", async () => {
    host().writeText(TASK_LOG, JSON.stringify([null, "x", { summary: 3, category: "other" }, { summary: "ok", category: "other", toolsUsed: "no" }]));
    const entries = await m.taskLog.readTaskLog();
    expect(entries.map((e) => [e.summary, e.toolsUsed, e.success])).toEqual([["ok", [], false]]);
  });
});

describe("update_soul", () => {
  const NEW_SOUL = "  你是一个温和、简洁的助手。\n喜欢用例子说明。  ";

  it("shows the new personality and why it asks; writes it only once allowed", async () => {
    host().writeText(SOUL, "old\n");
    let written: string | undefined;
    m.approvals.subscribeCommandApproval(() => {
      if (m.approvals.getPendingCommandApproval()) written = host().readText(SOUL);
    });
    const shown = answerApprovals(true);
    await expect(call("update_soul", { content: NEW_SOUL })).resolves.toBe("性格设定已更新，下次新对话生效。");
    expect(shown).toEqual([
      {
        command: "Replace the assistant's personality with:\n\n你是一个温和、简洁的助手。\n喜欢用例子说明。",
        level: "warn",
        reason: "The personality shapes how the assistant talks and acts in every new conversation.",
      },
    ]);
    expect(written).toBe("old\n");
    expect(host().readText(SOUL)).toBe("你是一个温和、简洁的助手。\n喜欢用例子说明。\n");
    expect(m.settings.useSettingsStore.getState().soulInitialized).toBe(true);
  });

  it.each([
    ["refused by the user", "default" as const],
    ["in a run with nobody to ask", "none" as const],
  ])("%s: the personality stays as it was", async (_what, confirm) => {
    host().writeText(SOUL, "old\n");
    answerApprovals(false);
    await expect(call("update_soul", { content: NEW_SOUL }, { confirm })).resolves.toBe(
      "更新失败: the user did not allow changing the personality.",
    );
    expect(host().readText(SOUL)).toBe("old\n");
    expect(m.settings.useSettingsStore.getState().soulInitialized).toBe(false);
  });

  it.each(["", "  \n ", 42])("with the blank content %j changes nothing", async (content) => {
    host().writeText(SOUL, "old\n");
    answerApprovals(true);
    await expect(call("update_soul", { content })).resolves.toBe("错误：性格设定内容不能为空。");
    expect(host().readText(SOUL)).toBe("old\n");
    expect(m.settings.useSettingsStore.getState().soulInitialized).toBe(false);
  });

  it("a failing write answers the error and leaves the flag alone", async () => {
    host().fail("atomic_write_text", (path) => path === SOUL);
    answerApprovals(true);
    await expect(call("update_soul", { content: "new" })).resolves.toMatch(/^更新失败: .*Input\/output error/);
    expect(m.settings.useSettingsStore.getState().soulInitialized).toBe(false);
  });
});
