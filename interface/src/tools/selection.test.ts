import { afterEach, describe, expect, it, vi } from "vitest";
import { registerBuiltinTools, toolRegistry } from "./registry";
import {
  CORE_TOOLS,
  buildActiveSkillsSection,
  buildDeferredToolsSection,
  buildMcpCapabilitiesSection,
  markDeferredToolLoaded,
  pickContextualTools,
  scoreToolsForQuery,
  selectFromTools,
  selectTools,
  splitDeferredTools,
  type InputRoute,
  type ToolSelectionInput,
} from "./selection";
import { provideToolServices, resetToolServices, type SkillRecord } from "./services";
import { BUILTIN_TOOL_ORDER } from "./common/toolNames";
import type { ToolDefinition } from "./types";

// The host answers from memory (the logger's file reaches it).
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  const host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => host.invoke(cmd, args) };
});

function tool(name: string, description = `${name} tool`): ToolDefinition {
  return {
    name,
    description,
    inputSchema: { type: "object", properties: {} },
    execute: async () => "ok",
  };
}

const MCP_TOOLS = ["gh__create_issue", "gh__list_prs"];
const ALL_TOOLS: ToolDefinition[] = [...BUILTIN_TOOL_ORDER, ...MCP_TOOLS].map((name) => tool(name));
const ALL_NAMES = ALL_TOOLS.map((t) => t.name);

const agentRoute: InputRoute = { type: "agent", agent: { name: "tarnix" } };

function input(userInput: string, turnCount: number, extra: Partial<ToolSelectionInput> = {}): ToolSelectionInput {
  return { userInput, turnCount, computerUseEnabled: false, activeSkills: [], ...extra };
}

function names(tools: ToolDefinition[]): string[] {
  return tools.map((t) => t.name);
}

afterEach(() => {
  resetToolServices();
  toolRegistry.clear();
});

describe("selectFromTools by turn", () => {
  const TURN_TOOLS = ["report_plan", "get_system_info", "todo_write", "log_task_completion", "update_memory"];

  it.each([
    [0, ["report_plan", "get_system_info"]],
    [1, ["report_plan", "todo_write"]],
    [3, ["report_plan", "todo_write", "log_task_completion", "update_memory"]],
    [4, ["todo_write", "log_task_completion", "update_memory"]],
  ])("turn index %i of a neutral request offers %j among the turn tools", (turn, expected) => {
    const { tools, deferredTools } = selectFromTools(ALL_TOOLS, agentRoute, false, undefined, input("整理一下这个文件夹", turn));
    const offered = names(tools);
    expect(TURN_TOOLS.filter((name) => offered.includes(name))).toEqual(expected);
    expect(TURN_TOOLS.filter((name) => names(deferredTools).includes(name))).toEqual(
      TURN_TOOLS.filter((name) => !expected.includes(name)),
    );
  });

  it("on the first turn offers exactly the core tools, the turn tools and the keyword picks, in list order", () => {
    const { tools, deferredTools } = selectFromTools(ALL_TOOLS, agentRoute, false, undefined, input("帮我截图", 0));
    const offered = new Set([...CORE_TOOLS, "report_plan", "get_system_info", "computer"]);
    expect(names(tools)).toEqual(ALL_NAMES.filter((name) => offered.has(name)));
    expect(names(deferredTools)).toEqual(ALL_NAMES.filter((name) => !offered.has(name)));
    expect(names(tools)).not.toContain("todo_write");
  });

  it("defers every MCP tool until it is loaded", () => {
    const { deferredTools } = selectFromTools(ALL_TOOLS, agentRoute, false, undefined, input("mcp", 2));
    expect(names(deferredTools)).toEqual(expect.arrayContaining(MCP_TOOLS));
  });

  it.each([
    ["computer use on", { computerUseEnabled: true }, "computer"],
    ["an active skill", { activeSkills: [{ name: "pdf", content: "" }] }, "read_skill_file"],
  ])("offers the turn-dependent tool of %s", (_label, extra, expected) => {
    expect(names(selectFromTools(ALL_TOOLS, agentRoute, false, undefined, input("你好", 2)).tools)).not.toContain(expected);
    expect(names(selectFromTools(ALL_TOOLS, agentRoute, false, undefined, input("你好", 2, extra)).tools)).toContain(expected);
  });

  it("offers everything and defers nothing without a selection input", () => {
    const result = selectFromTools(ALL_TOOLS, agentRoute, false);
    expect(names(result.tools)).toEqual(ALL_NAMES);
    expect(result.deferredTools).toEqual([]);
    expect(Object.keys(result.inputValidators)).toEqual([]);
  });
});

describe("pickContextualTools", () => {
  // Turn index 1 adds report_plan and todo_write after the keyword picks.
  it.each([
    ["帮我设置一个定时任务", ["manage_scheduled_task"]],
    ["Please set up a CRON job", ["manage_scheduled_task"]],
    ["收到 webhook 就触发", ["manage_trigger"]],
    ["有新文件就告诉我", ["manage_file_watch"]],
    ["把这张图片裁剪一下", ["generate_image", "process_image"]],
    ["resize it", ["process_image"]],
    ["读一下剪贴板", ["clipboard_read", "clipboard_write"]],
    ["帮我创建技能", ["skill_manage", "save_agent", "test_skill_trigger", "improve_skill_description"]],
    ["安装一个 MCP 服务", ["manage_mcp_server"]],
    ["我们上次聊过什么", ["recall"]],
    ["remember this please", ["update_memory"]],
    ["完成后通知我", ["system_notify"]],
    ["Click the OK button", ["computer"]],
    ["每天截图并通知我", ["manage_scheduled_task", "system_notify", "computer"]],
    ["hello there", []],
  ])("%j picks %j", (text, keywordTools) => {
    expect(pickContextualTools(input(text, 1))).toEqual([...keywordTools, "report_plan", "todo_write"]);
  });

  it("lists the turn-dependent tools in their fixed order", () => {
    const picked = pickContextualTools(
      input("", 0, { computerUseEnabled: true, activeSkills: [{ name: "pdf", content: "" }] }),
    );
    expect(picked).toEqual(["computer", "read_skill_file", "report_plan", "get_system_info"]);
  });

  it("keeps the first place of a tool picked twice", () => {
    expect(pickContextualTools(input("帮我记住这个，然后截图", 3, { computerUseEnabled: true }))).toEqual([
      "update_memory",
      "computer",
      "report_plan",
      "todo_write",
      "log_task_completion",
    ]);
  });

  it.each([
    ["no input", undefined],
    ["a non-text request and no turn index", { userInput: 42, turnCount: "1" }],
  ])("picks nothing for %s", (_label, odd) => {
    expect(pickContextualTools(odd as unknown as ToolSelectionInput)).toEqual([]);
  });
});

describe("splitDeferredTools", () => {
  it("keeps core and picked tools, defers the rest, both in the given order", () => {
    const tools = ["manage_trigger", "read_file", "recall", "run_command", "computer"].map((n) => tool(n));
    const { coreTools, deferredTools } = splitDeferredTools(tools, ["computer"]);
    expect(names(coreTools)).toEqual(["read_file", "run_command", "computer"]);
    expect(names(deferredTools)).toEqual(["manage_trigger", "recall"]);
  });
});

describe("markDeferredToolLoaded", () => {
  it("makes a deferred tool core for every later selection", () => {
    const loaded = "notes__search_notes";
    const tools = [...ALL_TOOLS, tool(loaded)];
    const before = selectFromTools(tools, agentRoute, false, undefined, input("找一下笔记", 1));
    expect(names(before.deferredTools)).toContain(loaded);

    markDeferredToolLoaded(loaded);

    for (const text of ["找一下笔记", "另一段对话里的请求"]) {
      const after = selectFromTools(tools, agentRoute, false, undefined, input(text, 2));
      expect(names(after.tools)).toContain(loaded);
      expect(names(after.deferredTools)).not.toContain(loaded);
    }
  });
});

describe("selectFromTools filters", () => {
  const gitSkill: InputRoute = {
    type: "skill",
    skill: { name: "git-helper", allowedTools: ["run_command(git *)", "read_file", "gh__*", "manage_trigger"] },
  };

  it("with a skill's allowed tools offers only matching tools, defers nothing and returns the validators", () => {
    const { tools, deferredTools, inputValidators } = selectFromTools(ALL_TOOLS, gitSkill, false, undefined, input("你好", 0));
    expect(names(tools)).toEqual(["read_file", "run_command", "manage_trigger", ...MCP_TOOLS]);
    expect(deferredTools).toEqual([]);
    expect(Object.keys(inputValidators)).toEqual(["run_command"]);
    expect(inputValidators.run_command?.({ command: "git status" })).toBe(true);
    expect(inputValidators.run_command?.({ command: "npm install" })).toBe(false);
  });

  it("treats an empty allowed-tools list as no list", () => {
    const route: InputRoute = { type: "skill", skill: { name: "s", allowedTools: [] } };
    const { tools, deferredTools } = selectFromTools(ALL_TOOLS, route, false, undefined, input("你好", 1));
    expect(names(tools)).toEqual(expect.arrayContaining([...CORE_TOOLS]));
    expect(deferredTools.length).toBeGreaterThan(0);
  });

  it("removes a skill's blocked tools from both lists", () => {
    const route: InputRoute = { type: "skill", skill: { name: "s", blockedTools: ["run_command(rm *)", "gh__*", "recall"] } };
    const { tools, deferredTools } = selectFromTools(ALL_TOOLS, route, false, undefined, input("你好", 1));
    const all = [...names(tools), ...names(deferredTools)];
    for (const name of ["run_command", ...MCP_TOOLS, "recall"]) expect(all).not.toContain(name);
    expect(all).toHaveLength(ALL_TOOLS.length - 4);
  });

  it("applies blocked patterns after the allowed list", () => {
    const route: InputRoute = { type: "skill", skill: { name: "s", allowedTools: ["read_file", "gh__*"], blockedTools: ["gh__list_prs"] } };
    expect(names(selectFromTools(ALL_TOOLS, route, false).tools)).toEqual(["read_file", "gh__create_issue"]);
  });

  it("keeps only an agent's tools and removes its disallowed ones, in both lists", () => {
    const route: InputRoute = {
      type: "agent",
      agent: { name: "researcher", tools: ["read_file", "web_search", "recall", "gh__list_prs"], disallowedTools: ["web_search"] },
    };
    const { tools, deferredTools } = selectFromTools(ALL_TOOLS, route, false, undefined, input("你好", 1));
    expect(names(tools)).toEqual(["read_file"]);
    expect(names(deferredTools)).toEqual(["recall", "gh__list_prs"]);
  });

  it.each([
    ["with a selection input", input("搜索一下今天的新闻", 0)],
    ["without a selection input", undefined],
    ["with a skill that allows it", input("x", 0)],
  ])("never offers web_search with a built-in web search, %s", (label, selection) => {
    const route = label.includes("skill") ? { type: "skill", skill: { name: "s", allowedTools: ["web_*"] } } : agentRoute;
    const { tools, deferredTools } = selectFromTools(ALL_TOOLS, route, true, undefined, selection);
    expect([...names(tools), ...names(deferredTools)]).not.toContain("web_search");
    expect(names(selectFromTools(ALL_TOOLS, route, false, undefined, selection).tools)).toContain("web_search");
  });

  it("removes the caller's blocked tools from both lists", () => {
    const { tools, deferredTools } = selectFromTools(ALL_TOOLS, agentRoute, false, ["write_file", "manage_trigger"], input("你好", 1));
    const all = [...names(tools), ...names(deferredTools)];
    expect(all).not.toContain("write_file");
    expect(all).not.toContain("manage_trigger");
    expect(all).toHaveLength(ALL_TOOLS.length - 2);
  });

  it.each([
    ["no tool list", undefined, agentRoute],
    ["no route", ALL_TOOLS, undefined],
  ])("copes with %s", (_label, allTools, route) => {
    const result = selectFromTools(allTools as unknown as ToolDefinition[], route as unknown as InputRoute, false, undefined, input("你好", 0));
    expect(result.deferredTools.length + result.tools.length).toBe(allTools ? ALL_TOOLS.length : 0);
  });
});

describe("selectTools", () => {
  it("selects from the registered tools", () => {
    for (const name of ["read_file", "manage_trigger", "report_plan"]) toolRegistry.register(tool(name));
    const { tools, deferredTools } = selectTools(agentRoute, false, undefined, input("你好", 0));
    expect(names(tools)).toEqual(["read_file", "report_plan"]);
    expect(names(deferredTools)).toEqual(["manage_trigger"]);
  });

  // The built-in registration, as the frame makes it at start-up.
  const SYSTEM_TOOLS = ["get_system_info", "clipboard_read", "clipboard_write", "system_notify"];
  it.each([
    ["the first turn", "你好", 0, ["get_system_info"]],
    ["a text about the clipboard", "把剪贴板里的内容整理一下", 2, ["clipboard_read", "clipboard_write"]],
    ["an English text about the clipboard", "Summarise what is on my Clipboard", 2, ["clipboard_read", "clipboard_write"]],
    ["a text asking to be notified", "写完后通知我", 2, ["system_notify"]],
    ["a text about none of them", "整理一下这个文件夹", 2, []],
  ])("offers the built-in system tools that %s calls for and defers the rest", (_what, text, turn, offered) => {
    registerBuiltinTools();
    const { tools, deferredTools } = selectTools(agentRoute, false, undefined, input(text, turn));
    expect(names(tools).filter((name) => SYSTEM_TOOLS.includes(name))).toEqual(offered);
    expect(names(deferredTools).filter((name) => SYSTEM_TOOLS.includes(name))).toEqual(SYSTEM_TOOLS.filter((name) => !offered.includes(name)));
  });
});

describe("scoreToolsForQuery", () => {
  const tools = [
    tool("open_document", "Reading a file from disk"),
    tool("read_file", "Returns the contents"),
    tool("write_file", "Writes a file"),
    tool("recall", "Search past conversations"),
  ];

  it("ranks exact words in the name above words only in the description", () => {
    expect(names(scoreToolsForQuery("read file", tools))).toEqual(["read_file", "write_file", "open_document"]);
  });

  it("puts the tool whose name is the query first, and is case-insensitive", () => {
    const extra = [tool("recall_history", "recall things"), ...tools];
    expect(names(scoreToolsForQuery("  RECALL ", extra))[0]).toBe("recall");
  });

  it("ranks a name that starts with a query word above one that only contains it", () => {
    const pair = [tool("read_file", "x"), tool("file_reader", "x")];
    expect(names(scoreToolsForQuery("file", pair))).toEqual(["file_reader", "read_file"]);
  });

  it("keeps the input order among equal scores and drops tools that score nothing", () => {
    const same = [tool("alpha", "does a thing"), tool("beta", "does a thing"), tool("gamma", "unrelated")];
    expect(names(scoreToolsForQuery("thing", same))).toEqual(["alpha", "beta"]);
  });

  it.each([
    [undefined, 5],
    [2, 2],
    [0, 0],
    [-1, 0],
  ])("returns at most limit %s tools", (limit, expected) => {
    const many = Array.from({ length: 7 }, (_, i) => tool(`file_tool_${i}`));
    expect(scoreToolsForQuery("file", many, limit)).toHaveLength(expected);
  });

  it.each(["", "   ", undefined])("gives nothing for the query %j", (query) => {
    expect(scoreToolsForQuery(query as unknown as string, tools)).toEqual([]);
  });
});

describe("buildDeferredToolsSection", () => {
  it("lists each tool with the first sentence of its description", () => {
    const long = "x".repeat(100);
    const section = buildDeferredToolsSection([
      tool("manage_trigger", "管理事件触发器。支持创建、删除。"),
      tool("recall", "Search past work\nSecond line"),
      tool("mcp__a__b", long),
      tool("empty", ""),
    ]);
    expect(section).toBe(
      [
        "## 延迟加载工具",
        "以下工具可用，但需要先通过 tool_search 获取完整参数后才能调用：",
        "- manage_trigger — 管理事件触发器",
        "- recall — Search past work",
        `- mcp__a__b — ${"x".repeat(80)}`,
        "- empty — ",
      ].join("\n"),
    );
  });

  it("cuts a long first sentence to 80 characters", () => {
    const sentence = "很".repeat(90);
    expect(buildDeferredToolsSection([tool("t", `${sentence}。后面`)]).split("\n")[2]).toBe(`- t — ${"很".repeat(80)}`);
  });

  it.each([[[]], [undefined]])("is empty for %j", (deferred) => {
    expect(buildDeferredToolsSection(deferred as unknown as ToolDefinition[])).toBe("");
  });
});

describe("buildMcpCapabilitiesSection", () => {
  it("groups the offered MCP tools by server in order of first appearance", () => {
    const section = buildMcpCapabilitiesSection(
      ["read_file", "gh__create_issue", "fs__read", "gh__list_prs", "odd__a__b"].map((n) => tool(n)),
    );
    expect(section).toBe(["## 当前已连接的 MCP 工具", "- gh: create_issue, list_prs", "- fs: read", "- odd: a__b"].join("\n"));
  });

  it.each([[[tool("read_file")]], [[]], [undefined]])("is empty without MCP tools (%#)", (tools) => {
    expect(buildMcpCapabilitiesSection(tools as unknown as ToolDefinition[])).toBe("");
  });
});

describe("buildActiveSkillsSection", () => {
  const skills: Record<string, SkillRecord> = {
    pdf: { name: "pdf", content: "Fill $ARGUMENTS.", skillDir: "/skills/pdf" },
    notes: { name: "notes", content: "Take notes.", skillDir: "/skills/notes" },
  };
  const files: Record<string, string[]> = {
    pdf: ["reference.md", "scripts/fill.py", "scripts\\split.py"],
    notes: [],
  };

  function provideSkills(overrides: { listSupportingFiles?: (name: string) => Promise<string[]> | string[] } = {}) {
    const substitute = vi.fn((content: string, args: string) => content.replace("$ARGUMENTS", args));
    provideToolServices({
      skillLoader: {
        getSkill: (name) => skills[name],
        listSupportingFiles: overrides.listSupportingFiles ?? (async (name) => files[name] ?? []),
      },
      substituteSkillArguments: substitute,
    });
    return substitute;
  }

  it("renders known skills with their arguments and supporting files, skipping unknown ones", async () => {
    const substitute = provideSkills();
    const section = await buildActiveSkillsSection(["pdf", "missing", "notes"], { pdf: "the form" }, "conv-1");
    expect(section).toBe(
      [
        "## Active Skill Instructions",
        "",
        "### pdf",
        "Fill the form.",
        "",
        "**Available reference files** (use `read_skill_file` tool to load when needed):",
        "- reference.md",
        "- scripts/fill.py (path: /skills/pdf/scripts/fill.py)",
        "- scripts\\split.py (path: /skills/pdf/scripts/split.py)",
        "",
        "### notes",
        "Take notes.",
      ].join("\n"),
    );
    expect(substitute).toHaveBeenCalledWith("Fill $ARGUMENTS.", "the form", "/skills/pdf", "conv-1");
    expect(substitute).toHaveBeenCalledWith("Take notes.", "", "/skills/notes", "conv-1");
  });

  it("uses the content as it is without argument substitution", async () => {
    provideToolServices({ skillLoader: { getSkill: (name) => skills[name], listSupportingFiles: () => [] } });
    expect(await buildActiveSkillsSection(["pdf"], { pdf: "x" }, "c")).toBe("## Active Skill Instructions\n\n### pdf\nFill $ARGUMENTS.");
  });

  it("still renders a skill whose supporting files cannot be listed", async () => {
    provideSkills({
      listSupportingFiles: () => {
        throw new Error("disk gone");
      },
    });
    expect(await buildActiveSkillsSection(["notes"], undefined, "c")).toBe("## Active Skill Instructions\n\n### notes\nTake notes.");
  });

  it.each([
    ["no active skills", [], true],
    ["no names at all", undefined, true],
    ["only unknown skills", ["missing"], true],
    ["no skill loader", ["pdf"], false],
  ])("is empty with %s", async (_label, active, withLoader) => {
    if (withLoader) provideSkills();
    expect(await buildActiveSkillsSection(active as unknown as string[], {}, "c")).toBe("");
  });
});
