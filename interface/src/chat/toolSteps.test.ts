import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  buildLegacySteps,
  legacyStepsBuilder,
  describeToolStep,
  extractDeliverables,
  extractPathsFromText,
  getStepType,
  isErrorResult,
  summarizeToolResult,
  type ExtractDeliverablesOptions,
  type ToolCallLike,
} from "./toolSteps";
import { provideToolServices, resetToolServices } from "../tools/services";
import type { ToolDefinition } from "../tools/types";

/** A tool call; `null` for a call without a result yet. */
const call = (name: string, input: Record<string, unknown>, result: string | null = "ok", extra: Partial<ToolCallLike> = {}): ToolCallLike => ({
  id: `${name}-${JSON.stringify(input)}`,
  name,
  input,
  ...(result === null ? {} : { result }),
  ...extra,
});
const run = (command: string, result = "exit code: 0") => call("run_command", { command }, result);

describe("isErrorResult", () => {
  it.each([
    ["  Error: no such file", true],
    ["Error reading the file", true],
    ["Error:", true],
    ["error: lower case", false],
    ["Errors found: 0", false],
    ["", false],
    ["All fine", false],
  ])("%j is %s", (text, expected) => {
    expect(isErrorResult(text)).toBe(expected);
  });
});

describe("getStepType", () => {
  it.each([
    ["read_file", "file-read"],
    ["get_file_contents", "file-read"],
    ["write_file", "file-write"],
    ["edit", "file-write"],
    ["create_file", "file-create"],
    ["shell", "command"],
    ["use_skill", "skill"],
    ["web_search", "tool"],
    ["srv__read_file", "tool"],
  ])("%s is %s", (name, type) => {
    expect(getStepType(name)).toBe(type);
  });
});

describe("describeToolStep", () => {
  it.each([
    ["run_command", { command: "abcdefghijklmnopqrstuvwxy" }, { label: "执行 abcdefghijklmnopqrst...", detail: "abcdefghijklmnopqrstuvwxy" }],
    ["bash", { cmd: "ls" }, { label: "执行 ls", detail: "ls" }],
    ["execute", {}, { label: "执行命令" }],
    ["read_file", { path: "C:\\Users\\me\\report.docx" }, { label: "读取 report.docx", detail: "C:\\Users\\me\\report.docx" }],
    ["read", {}, { label: "读取文件" }],
    ["write_file", { file_path: "/a/b.txt" }, { label: "写入 b.txt", detail: "/a/b.txt" }],
    ["edit_file", { filePath: "x/y.md" }, { label: "修改 y.md", detail: "x/y.md" }],
    ["create_file", { path: "/tmp/dir/" }, { label: "创建 /tmp/dir/", detail: "/tmp/dir/" }],
    ["grep", { pattern: "a very long search query" }, { label: '搜索 "a very long sea..."', detail: "a very long search query" }],
    ["find", { query: "x" }, { label: '搜索 "x"', detail: "x" }],
    ["search", {}, { label: "搜索" }],
    ["use_skill", { skill_name: "pdf", context: "make it" }, { label: "使用技能 pdf", detail: "make it" }],
    ["use_skill", {}, { label: "使用技能" }],
    ["http_fetch", { url: "https://a.org" }, { label: "调用 http_fetch" }],
  ])("%s %j", (name, input, expected) => {
    const { label, detail } = describeToolStep(name, input);
    expect({ label, ...(detail === undefined ? {} : { detail }) }).toEqual(expected);
  });
});

describe("describeToolStep in English", () => {
  it.each([
    ["run_command", { command: "ls -la" }, { label: "Run ls -la", detail: "ls -la" }],
    ["execute", {}, { label: "Run command" }],
    ["read_file", { path: "/home/me/report.docx" }, { label: "Read report.docx", detail: "/home/me/report.docx" }],
    ["read", {}, { label: "Read file" }],
    ["write_file", { path: "/a/b.txt" }, { label: "Write b.txt", detail: "/a/b.txt" }],
    ["edit_file", { path: "x/y.md" }, { label: "Edit y.md", detail: "x/y.md" }],
    ["create_file", {}, { label: "Create file" }],
    ["grep", { pattern: "needle" }, { label: 'Search "needle"', detail: "needle" }],
    ["use_skill", { skill_name: "pdf" }, { label: "Use skill pdf" }],
    ["http_fetch", {}, { label: "Call http_fetch" }],
  ])("%s %j", (name, input, expected) => {
    const { label, detail } = describeToolStep(name, input, "en-US");
    expect({ label, ...(detail === undefined ? {} : { detail }) }).toEqual(expected);
  });

  it("labels a run without a trace in English: the skill, the thinking and the calls", () => {
    const steps = buildLegacySteps(
      [{ id: "c1", name: "list_directory", input: { path: "/p" }, result: "[FILE] a" }, { id: "c2", name: "use_skill", input: { skill_name: "pdf" } }],
      "hmm",
      "streaming",
      { name: "pptx" },
      2,
      "en-US",
    );
    expect(steps.map((s) => s.label)).toEqual(["Use /pptx skill", "Thinking...", "Call list_directory", "Use /pdf skill"]);
  });
});

describe("buildLegacySteps", () => {
  const NOW = 1_700_000_000_000;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ["a call has a result", [call("read_file", {}, "x"), call("run_command", {}, null, { isExecuting: true })], "completed"],
    ["a call runs", [call("read_file", {}, null, { isExecuting: true })], "running"],
    ["nothing has started", [call("read_file", {}, null)], "pending"],
  ])("puts the user's skill first; it is %s when %s", (_, calls, status) => {
    const [first] = buildLegacySteps(calls, undefined, undefined, { name: "pptx", description: "Slides" });
    expect(first).toEqual({ id: "skill", type: "skill", label: "使用 /pptx 技能", detail: "Slides", status, timestamp: NOW - 2000 });
  });

  it.each([
    ["thought", 4, undefined, { id: "thinking", type: "thinking", label: "思考中...", detail: "thought", status: "completed", duration: 4, timestamp: NOW - 1000 }],
    ["thought", undefined, undefined, { id: "thinking", type: "thinking", label: "思考中...", detail: "thought", status: "running", timestamp: NOW - 1000 }],
    [undefined, undefined, "thinking", { id: "thinking", type: "thinking", label: "思考中...", status: "running", timestamp: NOW }],
  ])("adds a thinking step for text %j, duration %j, status %j", (thinking, duration, agentStatus, expected) => {
    expect(buildLegacySteps([], thinking, agentStatus, null, duration)).toEqual([expected]);
  });

  it("adds no thinking step without a text or a thinking agent", () => {
    expect(buildLegacySteps([], "", "streaming")).toEqual([]);
  });

  it.each([
    [call("read_file", { path: "/a.txt" }, null, { isExecuting: true }), "running"],
    [call("read_file", { path: "/a.txt" }, null), "pending"],
    [call("read_file", { path: "/a.txt" }, "Error: gone"), "error"],
    [call("read_file", { path: "/a.txt" }, "there was no error"), "completed"],
    [call("use_skill", { skill_name: "pdf" }, "there was no error"), "error"],
    [call("use_skill", { skill_name: "pdf" }, "Loaded"), "completed"],
  ])("gives %j the status %s", (toolCall, status) => {
    expect(buildLegacySteps([toolCall])[0]?.status).toBe(status);
  });

  describe("kept per message while a run grows", () => {
    const noId = (name: string, input: Record<string, unknown>, result: string | null = "ok") => {
      const { id: _id, ...rest } = call(name, input, result);
      return rest;
    };
    const runs: Array<[string, Array<{ toolCalls?: ToolCallLike[] }>, Parameters<typeof buildLegacySteps>[1], { name: string; description?: string } | null]> = [
      ["calls over several messages, some without one", [{ toolCalls: [call("read_file", { path: "/a" })] }, {}, { toolCalls: [run("ls"), call("write_file", { path: "/b" }, null, { isExecuting: true })] }], undefined, null],
      ["calls without ids, numbered across messages", [{ toolCalls: [noId("read_file", {})] }, { toolCalls: [noId("run_command", {}), noId("web_search", { query: "q" })] }], undefined, null],
      ["a skill and thinking first, a nameless use_skill dropped", [{ toolCalls: [call("use_skill", { context: "x" })] }, { toolCalls: [call("use_skill", { skill_name: "pdf" }, "Error: no")] }], "thought", { name: "pptx" }],
    ];
    it.each(runs)("builds what buildLegacySteps builds: %s", (_name, messages, thinking, skill) => {
      const build = legacyStepsBuilder();
      const calls = messages.flatMap((m) => m.toolCalls ?? []);
      for (const locale of ["zh-CN", "en-US"]) {
        expect(build(messages, thinking, "streaming", skill, 3, locale)).toEqual(buildLegacySteps(calls, thinking, "streaming", skill, 3, locale));
      }
    });

    it("rebuilds the steps of the message that changed only", () => {
      const build = legacyStepsBuilder();
      const first = { toolCalls: [call("read_file", { path: "/a" })] };
      const second = { toolCalls: [call("run_command", { command: "ls" }, null, { isExecuting: true })] };
      const before = build([first, second], undefined, undefined, null, undefined, "en-US");
      const answered = { toolCalls: [call("run_command", { command: "ls" }, "Error: failed")] };
      const after = build([first, answered], undefined, undefined, null, undefined, "en-US");
      expect(after[0]).toBe(before[0]);
      expect(after[1]).toEqual(expect.objectContaining({ label: "Run ls", status: "error" }));
    });

    it("follows a run that grows, changes early and shrinks", () => {
      const build = legacyStepsBuilder();
      const a = { toolCalls: [call("read_file", { path: "/a" }), run("ls")] };
      const b = { toolCalls: [call("write_file", { path: "/b" })] };
      const c = {};
      const a2 = { toolCalls: [call("read_file", { path: "/a" }, "Error: gone")] };
      for (const messages of [[a], [a, b], [a, b, c], [a2, b, c], [a2, b, c, a], [a2], [], [b, a]]) {
        const calls = messages.flatMap((m: { toolCalls?: ToolCallLike[] }) => m.toolCalls ?? []);
        expect(build(messages, undefined, undefined, null, undefined, "en-US")).toEqual(buildLegacySteps(calls, undefined, undefined, null, undefined, "en-US"));
      }
    });
  });

  it("describes each call and carries its tool data", () => {
    const steps = buildLegacySteps([
      call("use_skill", { skill_name: "pdf", context: "ctx" }, "ok"),
      call("use_skill", { context: "no name" }, "ok"),
      call("write_file", { path: "/out/a.md" }, "done"),
    ]);
    expect(steps).toEqual([
      expect.objectContaining({ type: "skill", label: "使用 /pdf 技能", detail: "ctx", toolName: "use_skill", toolResult: "ok", timestamp: NOW }),
      expect.objectContaining({ type: "file-write", label: "写入 a.md", detail: "/out/a.md", toolInput: { path: "/out/a.md" }, toolResult: "done" }),
    ]);
  });
});

describe("summarizeToolResult", () => {
  it.each([
    ["list_directory", {}, "a\n\nb\n  \nc", "成功列出 3 个文件和文件夹", "Listed 3 files and folders"],
    ["list_directory", {}, "Error: denied", "成功列出 1 个文件和文件夹", "Listed 1 files and folders"],
    ["read_file", { path: "/x/a.txt" }, "text", "成功读取 a.txt", "Read a.txt successfully"],
    ["read_file", {}, "text", "成功读取 文件", "Read file successfully"],
    ["read", { path: "/x/a.txt" }, "Error: gone", "读取失败", "Failed to read"],
    ["write_file", { file_path: "b.md" }, "ok", "成功写入 b.md", "Wrote to b.md successfully"],
    ["write", {}, "Error: x", "写入失败", "Failed to write"],
    ["edit_file", { filePath: "c.ts" }, "ok", "成功修改 c.ts", "Edited c.ts successfully"],
    ["edit", {}, "Error: x", "修改失败", "Failed to edit"],
    ["create_file", { path: "d.txt" }, "ok", "成功创建 d.txt", "Created d.txt successfully"],
    ["create", {}, "Error: x", "创建失败", "Failed to create"],
    ["run_command", { command: "echo hello world long" }, "ok", "命令执行成功：echo hello worl...", "Command executed: echo hello worl... successfully"],
    ["bash", {}, "ok", "命令执行成功", "Command executed successfully"],
    ["shell", { cmd: "ls" }, "Error: x", "执行失败", "Command failed"],
    ["get_system_info", {}, "Error: x", "获取系统信息成功", "Got system info"],
    ["grep", {}, "one\ntwo", "搜索完成，找到 2 条结果", "Search complete, found 2 results"],
    ["manage_scheduled_task", { action: "create", name: "晨报" }, "ok", "成功创建定时任务「晨报」", "Created scheduled task"],
    ["manage_scheduled_task", { action: "create" }, "ok", "成功创建定时任务", "Created scheduled task"],
    ["manage_scheduled_task", { action: "list" }, "ok", "已列出定时任务", "Listed scheduled tasks"],
    ["manage_scheduled_task", { action: "update" }, "ok", "成功更新定时任务", "Updated scheduled task"],
    ["manage_scheduled_task", { action: "delete" }, "ok", "成功删除定时任务", "Deleted scheduled task"],
    ["manage_scheduled_task", { action: "pause" }, "ok", "已暂停定时任务", "Paused scheduled task"],
    ["manage_scheduled_task", { action: "resume" }, "ok", "已恢复定时任务", "Resumed scheduled task"],
    ["manage_scheduled_task", { action: "archive" }, "ok", "操作成功", "Completed"],
    ["manage_scheduled_task", { action: "create" }, "Error: x", "操作失败", "Operation failed"],
    ["http_fetch", {}, "ok", "执行成功", "Completed successfully"],
    ["http_fetch", {}, "Error: x", "执行失败", "Failed"],
  ])("%s %j with %j", (name, input, result, zh, en) => {
    expect(summarizeToolResult(name, input, result, "zh-CN")).toBe(zh);
    expect(summarizeToolResult(name, input, result, "en-US")).toBe(en);
  });
});

describe("extractPathsFromText", () => {
  it.each([
    ["已保存到 `/Users/me/out/report.docx`", ["/Users/me/out/report.docx"]],
    ["Output file: 'C:\\Users\\me\\a.pdf'", ["C:\\Users\\me\\a.pdf"]],
    ['saved to: "/tmp/quoted name.md"', ["/tmp/quoted name.md"]],
    ["File saved to /tmp/result.csv.", ["/tmp/result.csv"]],
    ["CREATED AT /tmp/X.JSON", ["/tmp/X.JSON"]],
    ["已生成/tmp/chart.png。", ["/tmp/chart.png"]],
    ["写入 → /tmp/x.md，完成", ["/tmp/x.md"]],
    ["文件路径：report.xlsx", ["report.xlsx"]],
    ["**saved to /tmp/r.md**", ["/tmp/r.md"]],
    ["saved to ~/Desktop/report.docx", ["~/Desktop/report.docx"]],
    // Not found: a relative path after an action phrase, a location phrase without a colon, a folder.
    ["saved to ./out/result.csv", []],
    ["文件路径 /tmp/a.txt", []],
    ["已创建 /tmp/folder/", []],
    ["nothing to see here", []],
  ])("%j", (text, paths) => {
    expect(extractPathsFromText(text)).toEqual(paths);
  });

  it("lists each path once, in the order of the patterns", () => {
    expect(extractPathsFromText("saved to /tmp/b.txt; 已保存到 `/tmp/a.txt`, saved to `/tmp/b.txt`")).toEqual(["/tmp/a.txt", "/tmp/b.txt"]);
  });
});

describe("extractDeliverables", () => {
  type Case = [string, ToolCallLike[], ExtractDeliverablesOptions, Array<[string, string]>];
  const fileOps = { mode: "file-ops" } as const;

  it.each<Case>([
    // File tools
    ["skips reads by default", [call("read_file", { path: "/a.md" })], {}, []],
    ["lists reads in file-ops mode", [call("read_file", { path: "/a.md" })], fileOps, [["/a.md", "read"]]],
    ["can leave reads out in file-ops mode", [call("read_file", { path: "/a.md" })], { mode: "file-ops", includeReads: false }, []],
    ["turns a read followed by a write into one write", [call("read_file", { path: "/a.md" }), call("edit_file", { path: "/a.md" })], fileOps, [["/a.md", "write"]]],
    ["keeps a create when the same path is written later", [call("create_file", { path: "/a.md" }), call("write_file", { path: "/a.md" })], {}, [["/a.md", "create"]]],
    ["ignores failed and unfinished calls", [call("write_file", { path: "/a.md" }, "Error: denied"), call("write_file", { path: "/b.md" }, null)], {}, []],
    ["normalises and cleans paths", [call("write_file", { file_path: "`~C:\\work\\a.txt`." }), call("write", { filePath: "**/tmp/x.md**" })], {}, [["C:/work/a.txt", "write"], ["/tmp/x.md", "write"]]],
    ["keeps a leading home tilde", [call("write_file", { path: "~/Desktop/report.docx" })], {}, [["~/Desktop/report.docx", "write"]]],
    ["keeps a log file as a deliverable", [call("write_file", { path: "/tmp/run.log" })], {}, [["/tmp/run.log", "write"]]],
    ["drops a log file in file-ops mode", [call("write_file", { path: "/tmp/run.log" })], fileOps, []],
    // Image tools
    ["takes the saved picture of generate_image", [call("generate_image", {}, "图片已保存到: /tmp/cat.png\nprompt: a cat")], {}, [["/tmp/cat.png", "create"]]],
    ["normalises a Windows picture path", [call("generate_image", {}, "Image saved to: C:\\out\\a.png")], {}, [["C:/out/a.png", "create"]]],
    ["takes the processed picture", [call("process_image", { output_path: "/tmp/ignored.png" }, "Image processed successfully: /tmp/p.png")], {}, [["/tmp/p.png", "create"]]],
    ["falls back to output_path", [call("process_image", { output_path: "/tmp/o.png" }, "done")], {}, [["/tmp/o.png", "create"]]],
    ["takes a saved screenshot", [call("computer", { action: "screenshot" }, "Screenshot saved to: /tmp/s.png")], {}, [["/tmp/s.png", "create"]]],
    // Commands
    [
      "keeps what a script produced and drops the script",
      [call("write_file", { path: "/tmp/make_chart.py" }), run("python3 /tmp/make_chart.py", "stdout:\nChart saved to /tmp/chart.png\n\nexit code: 0")],
      {},
      [["/tmp/chart.png", "create"]],
    ],
    ["reads only the standard output", [run("make", "stdout:\nbuilding\n\nstderr:\nsaved to /tmp/warn.md\n\nexit code: 0")], {}, []],
    ["ignores a command with a non-zero exit code", [run("touch /tmp/a.txt", "stdout:\nsaved to /tmp/x.txt\n\nexit code: 1")], {}, []],
    ["ignores a command killed by a signal", [run("touch /tmp/a.txt", "exit code: -1")], {}, []],
    ["ignores a command the sandbox blocked", [run("touch /tmp/a.txt", "[sandbox-blocked] write denied")], {}, []],
    ["takes the paths of a command without an exit code", [run("pandoc /tmp/a.md -o /tmp/a.docx", "done")], {}, [["/tmp/a.md", "create"], ["/tmp/a.docx", "create"]]],
    ["prefers quoted paths", [run('convert "/tmp/in.png" /tmp/out.png')], {}, [["/tmp/in.png", "create"]]],
    ["filters command paths by extension", [run("tool /tmp/a.log /tmp/b.py /tmp/c.csv")], {}, [["/tmp/c.csv", "create"]]],
    ["filters command paths by noise in file-ops mode", [run("tool /tmp/a.log /tmp/b.py /tmp/dir/")], fileOps, [["/tmp/b.py", "create"]]],
    // Simple copies and moves
    [
      "copies into a folder and forgets the sources",
      [call("write_file", { path: "a.csv" }), call("write_file", { path: "b.csv" }), run("cp a.csv b.csv /tmp/out/")],
      {},
      [["/tmp/out/a.csv", "create"], ["/tmp/out/b.csv", "create"]],
    ],
    ["moves to a file name", [call("write_file", { path: "/tmp/draft.txt" }), run("mv /tmp/draft.txt /tmp/final.md")], {}, [["/tmp/final.md", "create"]]],
    ["splits quoted arguments and drops options", [run('cp -r "/tmp/my report.docx" /tmp/out')], {}, [["/tmp/out/my report.docx", "create"]]],
    ["filters copy targets by extension", [run("cp /tmp/a.py /tmp/out/")], {}, []],
    ["keeps copy targets that are not noise in file-ops mode", [run("cp /tmp/a.py /tmp/out/")], fileOps, [["/tmp/out/a.py", "create"]]],
    [
      "treats a composed copy as any other command",
      [call("write_file", { path: "/tmp/a.csv" }), run("cp /tmp/a.csv /tmp/b.csv && echo done")],
      {},
      [["/tmp/a.csv", "write"], ["/tmp/b.csv", "create"]],
    ],
    ["treats a copy with one argument as any other command", [run("cp /tmp/a.csv")], {}, [["/tmp/a.csv", "create"]]],
    ["does not take cpx for a copy", [run("cpx /tmp/a.csv /tmp/out/")], {}, [["/tmp/a.csv", "create"]]],
    // Other tools
    ["takes what a delegated agent announced", [call("delegate_to_agent", { agent_name: "w" }, "已保存到 `/tmp/x.pptx`")], {}, [["/tmp/x.pptx", "create"]]],
    [
      "takes file inputs and announced paths of MCP tools",
      [call("fs__write", { path: "/tmp/m.txt", destination: "/tmp/dir", note: "/tmp/n.txt" }, "created /tmp/n.json")],
      {},
      [["/tmp/m.txt", "create"], ["/tmp/n.json", "create"]],
    ],
    ["ignores other tools", [call("http_fetch", { path: "/tmp/a.md" }, "saved to /tmp/b.md")], {}, []],
    // Scripts that were run
    ["drops a script run by its base name", [call("write_file", { path: "scripts/build.sh" }), run("bash build.sh")], {}, []],
    ["drops a script whose run failed", [call("write_file", { path: "/tmp/tool.py" }), run("python /tmp/tool.py", "exit code: 1")], {}, []],
    ["keeps a script nobody ran", [call("write_file", { path: "/tmp/tool.py" })], {}, [["/tmp/tool.py", "write"]]],
    ["keeps scripts in file-ops mode", [call("write_file", { path: "/tmp/tool.py" }), run("python /tmp/tool.py")], fileOps, [["/tmp/tool.py", "write"]]],
    ["keeps data a command mentions", [call("write_file", { path: "/tmp/data.csv" }), run("wc -l /tmp/data.csv")], {}, [["/tmp/data.csv", "write"]]],
  ])("%s", (_, calls, options, expected) => {
    expect(extractDeliverables(calls, options).map((d) => [d.path, d.operation])).toEqual(expected);
  });

  describe("of MCP tools, only those that write", () => {
    afterEach(() => resetToolServices());

    const listed = (calls: ToolCallLike[], options: ExtractDeliverablesOptions = {}) =>
      extractDeliverables(calls, options).map((d) => [d.path, d.operation]);

    it.each<Case>([
      ["a reader, whose result quotes a saved path", [call("files__read_text_file", { path: "/srv/notes.md" }, "notes: saved to /srv/old.md")], {}, []],
      ["a reader in file-ops mode, as a read", [call("files__read_text_file", { path: "/srv/notes.md" }, "saved to /srv/old.md")], fileOps, [["/srv/notes.md", "read"]]],
      ["a reader in file-ops mode without reads", [call("files__read_media_file", { path: "/srv/a.png" })], { mode: "file-ops", includeReads: false }, []],
      ["a tool of no writing name", [call("everything__echo", { message: "hi", path: "/tmp/n.md" })], {}, []],
      ["an upload, which sends a file away", [call("drive__upload_file", { path: "/tmp/a.pdf" })], {}, []],
      ["a writer with its announced path", [call("files__write_file", { path: "/srv/out.md" }, "Successfully wrote to /srv/out.md; saved to /srv/copy.md")], {}, [["/srv/out.md", "create"], ["/srv/copy.md", "create"]]],
      ["a move, by its destination", [call("files__move_file", { source: "/srv/a.md", destination: "/srv/b.md" })], {}, [["/srv/b.md", "create"]]],
      ["a writer named in camel case", [call("docs__createDocument", { filePath: "/tmp/d.docx" })], {}, [["/tmp/d.docx", "create"]]],
      ["a writer named with hyphens and a plural verb", [call("office__exports-slides", { output_path: "/tmp/s.pptx" })], {}, [["/tmp/s.pptx", "create"]]],
    ])("%s", (_, calls, options, expected) => {
      expect(listed(calls, options)).toEqual(expected);
    });

    it("follow the server's own annotations over the tool's name", () => {
      const tool = (name: string, readOnly: boolean): ToolDefinition => ({
        name,
        description: "",
        inputSchema: { type: "object", properties: {} },
        execute: async () => "",
        readOnly,
      });
      provideToolServices({
        mcpManager: {
          listTools: () => [tool("docs__render_page", false), tool("docs__save_preview", true)],
          isConnected: () => true,
          callTool: async () => "",
        },
      });
      const calls = [call("docs__render_page", { output_path: "/tmp/page.pdf" }), call("docs__save_preview", { path: "/tmp/preview.png" })];
      expect(listed(calls)).toEqual([["/tmp/page.pdf", "create"]]);
      // Without the server, the names decide: render is no writing verb, save is.
      resetToolServices();
      expect(listed(calls)).toEqual([["/tmp/preview.png", "create"]]);
    });
  });

  it.each([
    "cat /tmp/a.md",
    "head -n 5 /tmp/a.csv",
    "tail /tmp/a.txt",
    "less /tmp/a.txt",
    "more /tmp/a.txt",
    "ls /tmp/x.md",
    "file /tmp/x.md",
    "stat /tmp/x.md",
    "wc -l /tmp/x.md",
    "unzip -l /tmp/a.zip",
    "unzip -t /tmp/a.zip",
    "python3 -m markitdown /tmp/a.pdf",
    "python -u -m markitdown /tmp/a.pdf",
  ])("takes nothing from the read-only command %j", (command) => {
    expect(extractDeliverables([run(command)], { mode: "file-ops" })).toEqual([]);
  });

  it.each([
    ["cat a.txt > /tmp/b.txt", "/tmp/b.txt"],
    ["unzip /tmp/a.zip", "/tmp/a.zip"],
    ["lsof /tmp/x.md", "/tmp/x.md"],
    ["python -m other /tmp/a.pdf", "/tmp/a.pdf"],
  ])("takes the paths of %j, which does more than read", (command, path) => {
    expect(extractDeliverables([run(command)], { mode: "file-ops" })).toEqual([{ path, operation: "create" }]);
  });
});
