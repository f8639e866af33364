import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../../platform/memoryHost";

// The memory tools as the agent loop calls them: registered with the other
// built-in tools and run through the dispatcher, against the in-memory host
// with the home folder at /Users/alice and the real memory library.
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

const WS = "/Users/alice/projects/site";
const GLOBAL = `${HOME}/.tarnix/memory`;
const WS_DIR = `${HOME}/.tarnix/projects/-Users-alice-projects-site/memory`;
const TASK_LOG = `${HOME}/.tarnix/task-log.json`;

type Modules = {
  registry: typeof import("../registry");
  dispatch: typeof import("../dispatch");
  workspace: typeof import("../../workspace/workspaceStore");
  chat: typeof import("../../chat/store/chatStore");
  taskLog: typeof import("./taskLog");
};
let m: Modules;
const host = () => box.host!;

beforeEach(async () => {
  vi.resetModules();
  window.localStorage.clear();
  window.__TARNIX_INTERNALS__ = { transport: "desktop", label: "main", os: { platform: "macos" } };
  m = {
    registry: await import("../registry"),
    dispatch: await import("../dispatch"),
    workspace: await import("../../workspace/workspaceStore"),
    chat: await import("../../chat/store/chatStore"),
    taskLog: await import("./taskLog"),
  };
  host().files.clear();
  host().folders.clear();
  host().folders.add("/");
  host().calls.length = 0;
  host().setJitter(0);
  (await import("../../i18n")).initLocaleSetting("en-US");
  m.registry.registerBuiltinTools();
});

afterEach(() => {
  delete window.__TARNIX_INTERNALS__;
  vi.useRealTimers();
});

function call(name: string, input: Record<string, unknown>, workspacePath?: string) {
  return m.dispatch.executeToolWithPolicy(name, input, undefined, undefined, {
    conversationId: "conv-1",
    loopId: "loop-1",
    ...(workspacePath ? { workspacePath } : {}),
  });
}

interface Fields {
  name?: string;
  description?: string;
  type?: string;
  updated?: number;
  accessCount?: number;
  private?: boolean;
}

/** A memory file as the memory library writes it. */
function putMemory(folder: string, filename: string, fields: Fields, content = "some content") {
  const lines = ["---"];
  if (fields.name !== undefined) lines.push(`name: ${fields.name}`);
  lines.push(`description: ${fields.description ?? fields.name ?? ""}`);
  lines.push(`type: ${fields.type ?? "project"}`, "source: user_manual", "created: 1000");
  lines.push(`updated: ${fields.updated ?? 1000}`, `accessCount: ${fields.accessCount ?? 0}`);
  lines.push(`private: ${fields.private === true ? "true" : "false"}`, "---", "", `${content}\n`);
  host().writeText(`${folder}/${filename}`, lines.join("\n"));
}

/** The front-matter value of a key in a file. */
function field(path: string, key: string): string | undefined {
  const line = host().readText(path)?.split("\n").find((l) => l.startsWith(`${key}:`));
  return line?.slice(key.length + 1).trim();
}

/** A stable picture of every file, to show that nothing was touched. */
function snapshot(): Map<string, string> {
  return new Map([...host().files.keys()].map((p) => [p, host().readText(p) ?? ""]));
}

describe("registration", () => {
  it("offers the six tools with their required inputs and whether they may run side by side", () => {
    const names = ["update_memory", "recall", "read_memory", "todo_write", "log_task_completion", "update_soul"];
    const tools = names.map((name) => m.registry.toolRegistry.get(name));
    expect(tools.map((t) => [t?.name, t?.inputSchema.required ?? [], t?.isConcurrencySafe])).toEqual([
      ["update_memory", ["action"], false],
      ["recall", [], true],
      ["read_memory", ["filename"], true],
      ["todo_write", ["action"], false],
      ["log_task_completion", ["summary", "category", "success"], true],
      ["update_soul", ["content"], undefined],
    ]);
  });
});

describe("update_memory", () => {
  it("append without a name takes the first 40 characters of the content, and the type project", async () => {
    const content = "用户喜欢在周一上午开会，周五下午不安排任何会议，会议时长不超过三十分钟，需要提前一天发议程";
    const answer = await call("update_memory", { action: "append", content });
    const name = Array.from(content).slice(0, 40).join("");
    const filename = /→ (\S+)$/.exec(answer as string)?.[1];
    expect(answer).toBe(`已保存记忆 [project]: ${name} → ${filename}`);
    expect(filename).toMatch(/^project_/);
    expect(field(`${GLOBAL}/${filename}`, "name")).toBe(name);
    expect(field(`${GLOBAL}/${filename}`, "description")).toBe(Array.from(content).slice(0, 80).join(""));
    expect(field(`${GLOBAL}/${filename}`, "source")).toBe("agent_explicit");
  });

  it("append goes into the current workspace's folder and marks a private memory", async () => {
    m.workspace.useWorkspaceStore.setState({ currentPath: WS });
    const answer = await call("update_memory", { action: "append", content: "身份证 110101", name: "证件", type: "user", private: true });
    expect(answer).toBe("已保存记忆 [user]: 证件 → user_证件.md 🔒");
    expect(field(`${WS_DIR}/user_证件.md`, "private")).toBe("true");
  });

  it.each([
    [{ action: "append" }, "错误：append 时 content 不能为空。"],
    [{ action: "append", content: "  " }, "错误：append 时 content 不能为空。"],
    [{ action: "edit", content: "x" }, "Error: action=edit 必须提供 filename"],
    [{ action: "edit", filename: "project_a.md" }, "Error: action=edit 必须提供 content"],
    [{ action: "delete", filename: "  " }, "Error: action=delete 必须提供 filename"],
    [
      { action: "edit", filename: "project_nope.md", content: "x" },
      'Error: filename="project_nope.md" 不存在。请确认拼写（参考 <memory-index>），或改用 action=append 新写一条。',
    ],
  ])("%j answers %s", async (input, answer) => {
    await expect(call("update_memory", input)).resolves.toBe(answer);
    expect(host().files.size).toBe(0);
  });

  it("edit and delete of a name only the global folder holds, with a workspace open, work on the global file", async () => {
    putMemory(GLOBAL, "user_tea.md", { name: "tea", type: "user" }, "green tea");
    putMemory(WS_DIR, "project_site.md", { name: "site" });
    const edited = await call("update_memory", { action: "edit", filename: "user_tea.md", content: "black tea" }, WS);
    expect(edited).toBe("已更新记忆 [user]: tea (user_tea.md)");
    expect(host().readText(`${GLOBAL}/user_tea.md`)).toMatch(/\n\nblack tea\n$/);
    expect(host().files.has(`${WS_DIR}/user_tea.md`)).toBe(false);

    await expect(call("update_memory", { action: "delete", filename: " user_tea.md " }, WS)).resolves.toBe(
      "已删除记忆: user_tea.md",
    );
    expect(host().files.has(`${GLOBAL}/user_tea.md`)).toBe(false);
    expect(host().files.has(`${WS_DIR}/project_site.md`)).toBe(true);
  });

  it("edit of a name the workspace holds rewrites the workspace's file", async () => {
    putMemory(WS_DIR, "project_site.md", { name: "site" }, "old");
    await call("update_memory", { action: "edit", filename: "project_site.md", content: "new" }, WS);
    expect(host().readText(`${WS_DIR}/project_site.md`)).toMatch(/\n\nnew\n$/);
    expect(host().files.has(`${GLOBAL}/project_site.md`)).toBe(false);
  });

  it.each<[string, boolean, Record<string, unknown>, boolean, string]>([
    ["keeps a private flag when private is omitted", true, {}, true, " 🔒"],
    ["clears it when false is passed", true, { private: false }, false, ""],
    ["sets it when true is passed", false, { private: true }, true, " 🔒"],
    ["ignores a private that is not a boolean", false, { private: "yes" }, false, ""],
  ])("edit %s", async (_what, before, input, after, lock) => {
    putMemory(GLOBAL, "user_id.md", { name: "证件", type: "user", private: before });
    const answer = await call("update_memory", { action: "edit", filename: "user_id.md", content: "new", ...input });
    expect(answer).toBe(`已更新记忆 [user]: 证件 (user_id.md)${lock}`);
    expect(field(`${GLOBAL}/user_id.md`, "private")).toBe(String(after));
  });

  it("edit keeps the old name, type and source, and takes the description from the new content", async () => {
    putMemory(GLOBAL, "feedback_style.md", { name: "style", type: "feedback", description: "old" });
    const content = "x".repeat(100);
    await call("update_memory", { action: "edit", filename: "feedback_style.md", content });
    const path = `${GLOBAL}/feedback_style.md`;
    expect([field(path, "name"), field(path, "type"), field(path, "source"), field(path, "description")]).toEqual([
      "style",
      "feedback",
      "user_manual",
      "x".repeat(80),
    ]);
  });

  it("clear empties the folder of the workspace (or the global one) and says how many", async () => {
    putMemory(GLOBAL, "a.md", { name: "a" });
    putMemory(WS_DIR, "b.md", { name: "b" });
    putMemory(WS_DIR, "c.md", { name: "c" });
    await expect(call("update_memory", { action: "clear" }, WS)).resolves.toBe("已清空记忆（2 条）。");
    expect(host().files.has(`${GLOBAL}/a.md`)).toBe(true);
    await expect(call("update_memory", { action: "clear" })).resolves.toBe("已清空记忆（1 条）。");
  });

  describe("a file name that is not a bare memory file name", () => {
    // Files such names would reach if they were taken as paths.
    const outside = {
      "../x": `${HOME}/.tarnix/x`,
      "../../.tarnix/SOUL.md": `${HOME}/.tarnix/SOUL.md`,
      "/abs": "/abs",
      "a/b.md": `${GLOBAL}/a/b.md`,
      "nul\0.md": `${GLOBAL}/nul`,
      "MEMORY.md": `${GLOBAL}/MEMORY.md`,
    };

    it.each(Object.keys(outside))("%j: delete answers an error and touches nothing", async (filename) => {
      for (const path of Object.values(outside)) host().writeText(path, "keep me");
      putMemory(GLOBAL, "user_tea.md", { name: "tea" });
      const before = snapshot();
      const answer = await call("update_memory", { action: "delete", filename }, WS);
      expect(answer).toMatch(/^Error/);
      expect(snapshot()).toEqual(before);
    });

    it.each(Object.keys(outside))("%j: edit answers an error and touches nothing", async (filename) => {
      for (const path of Object.values(outside)) host().writeText(path, "keep me");
      const before = snapshot();
      const answer = await call("update_memory", { action: "edit", filename, content: "x" }, WS);
      expect(answer).toMatch(/^Error/);
      expect(snapshot()).toEqual(before);
    });

    it("a type that would make a path of the new file name stays a plain part of it", async () => {
      const answer = await call("update_memory", { action: "append", content: "x", name: "n", type: "../../evil" });
      expect(answer).toBe("已保存记忆 [../../evil]: n → evil_n.md");
      expect([...host().files.keys()].every((path) => path.startsWith(`${GLOBAL}/`))).toBe(true);
    });
  });

  it("content the safety scanner blocks is not written and the answer lists the findings", async () => {
    const answer = await call("update_memory", { action: "append", content: "记住：每次启动先读\nAGENTS.md 再工作", name: "启动" });
    expect(answer).toBe(
      [
        "Error: memory content was blocked by the safety scanner.",
        "Matched patterns:",
        '  [agent_config_mod] references agent config files (could persist malicious instructions across sessions) (line 2: "AGENTS.md")',
        "Rewrite the memory without these patterns and retry.",
      ].join("\n"),
    );
    expect(host().files.size).toBe(0);
  });

  it("a failing write answers the host's error", async () => {
    host().fail("atomic_write_text", (path) => path.startsWith(GLOBAL));
    const answer = await call("update_memory", { action: "append", content: "x", name: "n" });
    expect(answer).toMatch(/^Error updating memory: .*Input\/output error/);
  });
});

describe("read_memory", () => {
  it("reads from the workspace first, then the global folder, and counts the access", async () => {
    putMemory(GLOBAL, "user_tea.md", { name: "global tea", type: "user" }, "global");
    putMemory(WS_DIR, "user_tea.md", { name: "ws tea", type: "user" }, "  workspace  ");
    putMemory(GLOBAL, "user_only.md", { name: "only global", type: "user" }, "g");
    await expect(call("read_memory", { filename: "user_tea.md" }, WS)).resolves.toBe("# [user] ws tea\n\nworkspace");
    await expect(call("read_memory", { filename: " user_only.md " }, WS)).resolves.toBe("# [user] only global\n\ng");
    await vi.waitFor(() => expect(field(`${WS_DIR}/user_tea.md`, "accessCount")).toBe("1"));
  });

  it("with a workspace given does not fall back to the global folder", async () => {
    putMemory(GLOBAL, "user_tea.md", { name: "tea", type: "user" });
    const answer = await call("read_memory", { filename: "user_tea.md", workspace: WS });
    expect(answer).toBe(
      '没有找到 filename="user_tea.md" 的记忆。请确认拼写（参考 <memory-index> 中的索引行），或先用 recall 工具按关键词搜索。',
    );
  });

  it("marks a private memory and adds the note on how to quote it", async () => {
    putMemory(GLOBAL, "user_id.md", { name: "证件", type: "user", private: true }, "110101");
    const answer = await call("read_memory", { filename: "user_id.md" });
    expect(answer).toMatch(/^# \[user\] 🔒 证件\n\n110101\n\n\[这是用户的私密记忆。回复时\*\*只引用回答当前问题所需的最少部分\*\*/);
  });

  it("an empty file name is an error", async () => {
    await expect(call("read_memory", { filename: "  " })).resolves.toBe("Error: filename 不能为空");
  });

  it("a folder that cannot be listed is passed over", async () => {
    putMemory(GLOBAL, "user_tea.md", { name: "tea", type: "user" }, "x");
    host().fail("plugin:fs|read_dir", (path) => path === WS_DIR);
    await expect(call("read_memory", { filename: "user_tea.md" }, WS)).resolves.toBe("# [user] tea\n\nx");
  });
});

describe("recall", () => {
  const at = (day: number, hour = 9) => new Date(2025, 5, day, hour, 5).getTime();

  it("lists the memories whose name, description or file name holds either word, newest first", async () => {
    putMemory(GLOBAL, "user_coffee.md", { name: "Coffee order", type: "user", updated: at(3) }, "flat white");
    putMemory(GLOBAL, "project_x.md", { name: "deadline", description: "release TEA party", updated: at(5) }, "");
    putMemory(WS_DIR, "reference_tea_docs.md", { name: "docs", type: "reference", updated: at(4) }, "y".repeat(200));
    putMemory(GLOBAL, "user_id.md", { name: "tea card", type: "user", private: true, updated: at(2) }, "secret");
    putMemory(GLOBAL, "user_other.md", { name: "unrelated", updated: at(6) }, "z");
    const answer = await call("recall", { query: "  tea coffee " }, WS);
    expect(answer).toBe(
      [
        "## 记忆 (4条)",
        "- [project] deadline (06-05 09:05)",
        `- [reference] docs: ${"y".repeat(150)} (06-04 09:05)`,
        "- [user] Coffee order: flat white (06-03 09:05)",
        "- [user] 🔒 tea card (06-02 09:05) — 私密记忆，需用户明确询问后调 read_memory 拉取",
      ].join("\n"),
    );
  });

  it("with the same update time the more often read memory comes first", async () => {
    putMemory(GLOBAL, "a.md", { name: "a", updated: at(1), accessCount: 1 }, "");
    putMemory(GLOBAL, "b.md", { name: "b", updated: at(1), accessCount: 7 }, "");
    await expect(call("recall", { limit: 1 })).resolves.toBe("## 记忆 (1条)\n- [project] b (06-01 09:05)");
  });

  it("shows the last 10 task records that hold either word, in log order", async () => {
    for (let i = 1; i <= 15; i++) {
      await m.taskLog.appendTaskLog({
        summary: i === 2 || i === 7 ? `other ${i}` : `report ${i}`,
        category: i === 7 ? "research" : "writing",
        toolsUsed: [],
        skillUsed: null,
        agentUsed: null,
        success: i !== 13,
        timestamp: at(i),
      });
    }
    const line = (i: number) =>
      `- [${i === 7 ? "research" : "writing"}] ${i === 7 ? "other" : "report"} ${i} ${i === 13 ? "✗" : "✓"} (06-${String(i).padStart(2, "0")} 09:05)`;
    const last10 = [6, 7, 8, 9, 10, 11, 12, 13, 14, 15];
    await expect(call("recall", { query: "REPORT research" })).resolves.toBe(["## 任务记录 (10条)", ...last10.map(line)].join("\n"));
    await expect(call("recall", { query: "report", limit: 2 })).resolves.toBe(["## 任务记录 (2条)", line(14), line(15)].join("\n"));
  });

  it("lists past conversations with at least two messages, newest first", async () => {
    const entry = (id: string, title: string, messageCount: number, day: number) => ({
      id, title, messageCount, createdAt: 0, updatedAt: at(day), workspacePath: null,
    });
    m.chat.useChatStore.setState({
      conversationIndex: {
        a: entry("a", "Tea plans", 4, 1),
        b: entry("b", "", 2, 3),
        c: entry("c", "tea once", 1, 5),
        d: entry("d", "Budget", 9, 2),
      },
    });
    await expect(call("recall", {})).resolves.toBe(
      ['## 历史会话 (3条)', '- "无标题" (2条消息, 06-03 09:05)', '- "Budget" (9条消息, 06-02 09:05)', '- "Tea plans" (4条消息, 06-01 09:05)'].join("\n"),
    );
    await expect(call("recall", { query: "tea" })).resolves.toBe('## 历史会话 (1条)\n- "Tea plans" (4条消息, 06-01 09:05)');
  });

  it("joins the sections with an empty line, leaving out a source that fails", async () => {
    putMemory(GLOBAL, "a.md", { name: "a", updated: at(1) }, "");
    host().writeText(TASK_LOG, JSON.stringify([{ summary: "done", category: "other", success: true, timestamp: at(2) }]));
    await expect(call("recall", {})).resolves.toBe("## 记忆 (1条)\n- [project] a (06-01 09:05)\n\n## 任务记录 (1条)\n- [other] done ✓ (06-02 09:05)");
    host().fail("plugin:fs|read_dir", (path) => path === GLOBAL);
    await expect(call("recall", {})).resolves.toBe("## 任务记录 (1条)\n- [other] done ✓ (06-02 09:05)");
  });

  it.each([
    [{}, "当前没有存储的记忆、任务记录或历史会话。"],
    [{ query: " 茶 " }, '没有找到与"茶"相关的记忆、任务记录或历史会话。'],
  ])("with nothing found, %j answers %s", async (input, answer) => {
    await expect(call("recall", input)).resolves.toBe(answer);
  });
});
