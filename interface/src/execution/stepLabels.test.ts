import { describe, expect, it } from "vitest";
import {
  buildInputBlock,
  buildResultBlock,
  describeExecutionStep,
  getExecutionStepType,
  getStepSource,
} from "./stepLabels";

describe("step type", () => {
  it.each([
    ["read_file", "file-read"],
    ["read", "file-read"],
    ["get_file_contents", "file-read"],
    ["write_file", "file-write"],
    ["write", "file-write"],
    ["edit_file", "file-write"],
    ["edit", "file-write"],
    ["create_file", "file-create"],
    ["create", "file-create"],
    ["run_command", "command"],
    ["bash", "command"],
    ["execute", "command"],
    ["shell", "command"],
    ["search", "search"],
    ["grep", "search"],
    ["find", "search"],
    ["web_search", "search"],
    ["search_files", "search"],
    ["find_files", "search"],
    ["use_skill", "skill"],
    ["delegate_to_agent", "delegate"],
    ["list_directory", "tool"],
    ["files__read_file", "file-read"],
    ["gh__get_file_contents", "file-read"],
    ["box__shell", "command"],
    ["srv__a__grep", "mcp"],
    ["notion__create_page", "mcp"],
    ["__read_file", "tool"],
    ["", "tool"],
  ])("%s -> %s", (name, type) => {
    expect(getExecutionStepType(name)).toBe(type);
  });

  it("takes the tool name after the first separator of an MCP name", () => {
    expect(getExecutionStepType("files__bash__x")).toBe("mcp");
    expect(getExecutionStepType("files__create")).toBe("file-create");
  });

  it.each([[undefined], [42], [null], [{}]])("an odd name %j is a plain tool", (name) => {
    expect(getExecutionStepType(name)).toBe("tool");
  });
});

describe("step source", () => {
  it.each([
    ["files__read_file", "mcp"],
    ["use_skill", "skill"],
    ["read_file", "agent"],
    ["delegate_to_agent", "agent"],
  ])("%s -> %s", (name, source) => {
    expect(getStepSource(name)).toBe(source);
  });
});

describe("labels and details", () => {
  const long = "npm run build && npm run test -- --watch=false";
  const longQuery = "how to configure vite proxy";

  it.each<[string, Record<string, unknown>, string, string, string | undefined]>([
    ["read_file", { path: "/Users/a/src/main.ts" }, "读取 main.ts", "Read main.ts", "/Users/a/src/main.ts"],
    ["read", { file_path: "C:\\work\\notes.md" }, "读取 notes.md", "Read notes.md", "C:\\work\\notes.md"],
    ["get_file_contents", { filePath: "a/b.txt" }, "读取 b.txt", "Read b.txt", "a/b.txt"],
    ["read_file", {}, "读取文件", "Read file", undefined],
    ["read_file", { path: 7 }, "读取文件", "Read file", undefined],
    ["write_file", { path: "out/report.html" }, "写入 report.html", "Write report.html", "out/report.html"],
    ["write", {}, "写入文件", "Write file", undefined],
    ["edit_file", { path: "src/app.tsx" }, "修改 app.tsx", "Edit app.tsx", "src/app.tsx"],
    ["edit", { path: "" }, "修改文件", "Edit file", undefined],
    ["create_file", { path: "docs/new/" }, "创建 new", "Create new", "docs/new/"],
    ["create", {}, "创建文件", "Create file", undefined],
    ["bash", { command: "ls -la" }, "执行 ls -la", "Run ls -la", "ls -la"],
    ["run_command", { command: long }, "执行 npm run build && npm...", "Run npm run build && npm...", long],
    ["shell", { cmd: "12345678901234567890" }, "执行 12345678901234567890", "Run 12345678901234567890", "12345678901234567890"],
    ["execute", {}, "执行命令", "Run command", undefined],
    ["search", { query: "todo" }, '搜索 "todo"', 'Search "todo"', "todo"],
    ["grep", { pattern: longQuery }, '搜索 "how to configur..."', 'Search "how to configur..."', longQuery],
    ["search_files", { pattern: "123456789012345" }, '搜索 "123456789012345"', 'Search "123456789012345"', "123456789012345"],
    ["find", {}, "搜索", "Search", undefined],
    ["find_files", { pattern: "*.tsx" }, "查找 *.tsx", "Find *.tsx", "*.tsx"],
    ["find_files", { query: "*.tsx" }, "查找文件", "Find files", undefined],
    ["web_search", { query: longQuery }, '网页搜索 "how to configur..."', 'Web search "how to configur..."', longQuery],
    ["web_search", { pattern: "x" }, "网页搜索", "Web search", undefined],
    ["use_skill", { skill_name: "/pdf", context: "merge two files" }, "使用 /pdf 技能", "Use /pdf skill", "merge two files"],
    ["use_skill", { skill_name: "docx" }, "使用 /docx 技能", "Use /docx skill", undefined],
    ["use_skill", {}, "使用技能", "Use skill", undefined],
    ["delegate_to_agent", { agent_name: "researcher", task: "find papers" }, "委派给 researcher", "Delegate to researcher", "find papers"],
    ["delegate_to_agent", { task: "find papers" }, "委派任务", "Delegate task", "find papers"],
    ["get_system_info", {}, "获取系统信息", "Get system info", undefined],
    ["list_directory", { path: "/Users/a/projects" }, "列出 projects", "List projects", "/Users/a/projects"],
    ["list_directory", { directory: "src" }, "列出 src", "List src", "src"],
    ["list_directory", {}, "列出目录", "List directory", undefined],
    ["http_fetch", { url: "https://example.com" }, "调用 http_fetch", "Call http_fetch", undefined],
  ])("%s %j", (name, input, zh, en, detail) => {
    expect(describeExecutionStep(name, input, "zh")).toEqual({ label: zh, detail });
    expect(describeExecutionStep(name, input, "en")).toEqual({ label: en, detail });
  });

  it.each<[Record<string, unknown>, string, string]>([
    [{ action: "create", name: "日报" }, "创建定时任务「日报」", "Create scheduled task"],
    [{ action: "list" }, "查看定时任务", "List scheduled tasks"],
    [{ action: "update", name: "weekly" }, "更新定时任务「weekly」", "Update scheduled task"],
    [{ action: "delete" }, "删除定时任务", "Delete scheduled task"],
    [{ action: "pause" }, "暂停定时任务", "Pause scheduled task"],
    [{ action: "resume" }, "恢复定时任务", "Resume scheduled task"],
    [{ action: "archive", name: "x" }, "管理定时任务「x」", "Manage scheduled task"],
    [{}, "管理定时任务", "Manage scheduled task"],
    [{ action: "toString" }, "管理定时任务", "Manage scheduled task"],
  ])("manage_scheduled_task %j", (input, zh, en) => {
    expect(describeExecutionStep("manage_scheduled_task", input, "zh")).toEqual({ label: zh });
    expect(describeExecutionStep("manage_scheduled_task", input, "en")).toEqual({ label: en });
  });

  it("labels an MCP tool by server and tool in every locale, with the input as JSON", () => {
    const input = { path: "/tmp/a.txt", limit: 3 };
    for (const locale of ["zh", "en", "fr"]) {
      expect(describeExecutionStep("files__read_file", input, locale)).toEqual({
        label: "[files] read_file",
        detail: JSON.stringify(input),
      });
    }
  });

  it.each([
    ["zh", "读取 a.ts"],
    ["zh-CN", "读取 a.ts"],
    ["zh-TW", "读取 a.ts"],
    ["en-US", "Read a.ts"],
    ["ja", "Read a.ts"],
    [undefined, "读取 a.ts"],
  ])("locale %s reads %s", (locale, label) => {
    expect(describeExecutionStep("read_file", { path: "a.ts" }, locale).label).toBe(label);
  });

  it.each([[null], ["text"], [[1, 2]], [undefined]])("an input %j that is not an object gives the fallback label", (input) => {
    expect(describeExecutionStep("read_file", input, "en")).toEqual({ label: "Read file", detail: undefined });
  });
});

describe("input block", () => {
  const content1200 = "x".repeat(1200);

  it.each<[string, Record<string, unknown>, string, Record<string, unknown>]>([
    ["bash", { command: "ls -la" }, "zh", { type: "script", label: "脚本", content: "ls -la", language: "bash" }],
    ["run_command", { cmd: "pwd" }, "en", { type: "script", label: "Script", content: "pwd", language: "bash" }],
    ["write_file", { path: "a/b.ts", content: "let a = 1;" }, "zh", { type: "script", label: "内容", content: "let a = 1;", language: "typescript" }],
    ["edit_file", { path: "x.tsx", content: "<A/>" }, "en", { type: "script", label: "Content", content: "<A/>", language: "typescript" }],
    ["create_file", { path: "x.jsx", content: "c" }, "en", { language: "javascript" }],
    ["write", { path: "x.js", content: "c" }, "en", { language: "javascript" }],
    ["write", { path: "x.py", content: "c" }, "en", { language: "python" }],
    ["write", { path: "x.rs", content: "c" }, "en", { language: "rust" }],
    ["write", { path: "x.go", content: "c" }, "en", { language: "go" }],
    ["write", { path: "x.json", content: "c" }, "en", { language: "json" }],
    ["write", { path: "README.MD", content: "c" }, "en", { language: "markdown" }],
    ["write", { path: "x.css", content: "c" }, "en", { language: "css" }],
    ["write", { path: "x.html", content: "c" }, "en", { language: "html" }],
    ["create", { file_path: "run.sh", content: "c" }, "en", { language: "bash" }],
  ])("%s %j (%s)", (name, input, locale, expected) => {
    const block = buildInputBlock("s1", name, input, locale);
    expect(block).toMatchObject({ id: "s1-script", stepId: "s1", isExpanded: false, ...expected });
    expect(block?.isTruncated).toBeUndefined();
  });

  it.each([
    ["write_file", { path: "notes.txt", content: "c" }],
    ["write_file", { path: "Makefile", content: "c" }],
    ["write_file", { content: "c" }],
  ])("%s %j has no language", (name, input) => {
    const block = buildInputBlock("s1", name, input, "en");
    expect(block?.content).toBe("c");
    expect(block).not.toHaveProperty("language");
  });

  it("cuts content to 1,000 characters and records the full length", () => {
    const block = buildInputBlock("s1", "write_file", { path: "big.md", content: content1200 }, "en");
    expect(block).toMatchObject({ content: "x".repeat(1000), isTruncated: true, fullContentLength: 1200 });
  });

  it("keeps content of exactly 1,000 characters whole", () => {
    const block = buildInputBlock("s1", "write_file", { path: "big.md", content: "y".repeat(1000) }, "en");
    expect(block?.content).toBe("y".repeat(1000));
    expect(block?.isTruncated).toBeUndefined();
    expect(block?.fullContentLength).toBeUndefined();
  });

  it.each<[string, unknown]>([
    ["bash", {}],
    ["bash", { command: 5 }],
    ["write_file", { path: "a.ts" }],
    ["edit_file", { path: "a.ts", content: null }],
    ["read_file", { path: "a.ts", content: "x" }],
    ["web_search", { query: "x" }],
    ["bash", "ls"],
  ])("%s %j has none", (name, input) => {
    expect(buildInputBlock("s1", name, input, "zh")).toBeNull();
  });
});

describe("result block", () => {
  const searchJson = JSON.stringify([
    { title: "Vite", url: "https://vitejs.dev", snippet: "Next generation tooling" },
    { url: "https://example.com" },
  ]);
  const items = [
    { title: "Vite", url: "https://vitejs.dev", description: "Next generation tooling" },
    { title: "", url: "https://example.com", description: "" },
  ];

  it.each<[string, string, string, Record<string, unknown>]>([
    ["read_file", "file text", "zh", { type: "result", label: "结果", content: "file text" }],
    ["read_file", "file text", "en", { type: "result", label: "Result", content: "file text" }],
    ["read_file", "Error: no such file", "zh", { type: "error", label: "错误" }],
    ["bash", "  Error exit code 1", "en", { type: "error", label: "Error", content: "  Error exit code 1" }],
    ["bash", "error: lower case is fine", "en", { type: "result" }],
    ["web_search", `<!--SEARCH_JSON:${searchJson}-->\n1. Vite ...`, "en", { type: "list", label: "Result", parsedItems: items }],
    ["search", searchJson, "zh", { type: "list", label: "结果", parsedItems: items }],
    ["web_search", "no results", "en", { type: "result" }],
    ["grep", searchJson, "en", { type: "result" }],
    ["files__read_file", ' {"a": [1, 2]} ', "en", { type: "json", language: "json", content: ' {"a": [1, 2]} ' }],
    ["files__list", "[1, 2]", "en", { type: "json", language: "json" }],
    ["files__list", "{not json}", "en", { type: "result" }],
    ["files__list", '{"a": 1} trailing', "en", { type: "result" }],
    ["files__list", "Error: {}", "en", { type: "error" }],
    ["read_file", '{"a": 1}', "en", { type: "result" }],
  ])("%s %j (%s)", (name, text, locale, expected) => {
    const block = buildResultBlock("s1", name, text, locale);
    expect(block).toMatchObject({ id: "s1-result", stepId: "s1", isExpanded: false, ...expected });
    if (expected.type !== "json") expect(block).not.toHaveProperty("language");
    if (expected.type !== "list") expect(block).not.toHaveProperty("parsedItems");
  });

  it("cuts a long result to 1,000 characters", () => {
    const text = "r".repeat(1001);
    expect(buildResultBlock("s1", "read_file", text, "en")).toMatchObject({
      content: "r".repeat(1000),
      isTruncated: true,
      fullContentLength: 1001,
    });
  });

  it("shows a non-text result as an empty result", () => {
    expect(buildResultBlock("s1", "read_file", undefined, "en")).toMatchObject({ type: "result", content: "" });
  });
});
