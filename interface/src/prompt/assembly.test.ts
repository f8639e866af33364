import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

// Files from the in-memory host (home at /Users/alice); inline skill
// commands answer "ran: <command>".
const HOME = "/Users/alice";
const box = vi.hoisted(() => ({ host: null as MemoryHost | null, commands: [] as string[] }));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  box.host = createMemoryHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "plugin:path|resolve_directory" && args?.directory === "home") return Promise.resolve(HOME);
      if (cmd === "run_shell_command") {
        box.commands.push(String(args?.command));
        return Promise.resolve({ stdout: `ran: ${String(args?.command)}\n`, stderr: "", code: 0 });
      }
      return box.host!.invoke(cmd, args);
    },
  };
});

import { APP_DATA } from "../platform/memoryHost";
import { provideAgentServices, resetAgentServices, type AgentDefinition, type AgentServices } from "../services/agentServices";
import { useChatStore, type Conversation, type Message } from "../chat/store/chatStore";
import type { PromptSection } from "../llm/types";
import { useSettingsStore } from "../settings/settingsStore";
import { provideToolServices, resetToolServices, type SkillRecord } from "../tools/services";
import {
  buildAvailableAgentsText,
  buildAvailableSkillsText,
  buildPromptSections,
  currentTimeText,
  joinPromptSections,
  mergePromptSections,
  routeInput,
  skillListBudget,
} from "./assembly";
import { PROMPT_TEXTS, SHORT_IDENTITY, SKILLS_GUIDANCE_TEXTS } from "./texts";

const WS = "/Users/alice/projects/site";
const PERSONA = "PERSONA";
const host = () => box.host!;

const agent = (name: string, extra: Partial<AgentDefinition> = {}): AgentDefinition => ({
  name,
  description: `${name} agent`,
  ...extra,
});
const skill = (name: string, extra: Partial<SkillRecord> = {}): SkillRecord => ({
  name,
  description: `${name} skill`,
  content: `Content of ${name}`,
  skillDir: `${HOME}/.tarnix/skills/${name}`,
  // A user's own skill: its inline commands run without asking.
  source: "user",
  ...extra,
});

let warnings: string[];

function provide(options: {
  skills?: SkillRecord[];
  agents?: AgentDefinition[];
  workspace?: string | null;
  memory?: AgentServices["loadMemoryIndex"];
  connected?: string[];
}) {
  const skills = options.skills ?? [];
  const agents = options.agents ?? [agent("tarnix", { systemPrompt: "You lead." })];
  provideToolServices({
    skillLoader: {
      getSkill: (name) => skills.find((s) => s.name === name),
      listSupportingFiles: () => [],
      getAvailableSkills: () => skills,
    },
    mcpManager: {
      listTools: () => [],
      isConnected: (server) => (options.connected ?? []).includes(server),
      callTool: async () => "",
    },
  });
  provideAgentServices({
    getWorkspacePath: () => options.workspace ?? null,
    loadMemoryIndex: options.memory ?? (async () => ""),
    hasEmbeddedPython: () => false,
    agentLoader: {
      getAgent: (name) => agents.find((a) => a.name === name),
      getAvailableAgents: () => agents,
    },
    renderProposalSignalSection: (signal) => `PROPOSAL ${String(signal.skill)}`,
  });
}

function userMessages(count: number): Message[] {
  return Array.from({ length: count }, (_, i) => ({ id: `m${i}`, role: "user", content: `q${i}`, timestamp: i }));
}

function loadConversation(id: string, messages: Message[], extra: Partial<Conversation> = {}) {
  const conversation = {
    id,
    title: id,
    createdAt: 0,
    updatedAt: 0,
    messageCount: messages.length,
    workspacePath: null,
    messages,
    status: "idle",
    ...extra,
  } as Conversation;
  useChatStore.setState((s) => ({ conversations: { ...s.conversations, [id]: conversation } }));
}

const names = (sections: PromptSection[]) => sections.map((s) => s.name);
const section = (sections: PromptSection[], name: string) => sections.find((s) => s.name === name);

beforeEach(() => {
  host().files.clear();
  box.commands = [];
  useSettingsStore.setState({
    disabledSkills: [],
    disabledAgents: [],
    soulInitialized: true,
    allowSkillCommands: true,
    contextWindowSize: 200000,
    soul: { proactivity: "companion", draftsOnboardingShown: false },
  });
  useChatStore.setState({ conversations: {} });
  warnings = [];
  vi.spyOn(console, "warn").mockImplementation((...args: unknown[]) => void warnings.push(String(args[1])));
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(() => {
  resetAgentServices();
  resetToolServices();
  vi.restoreAllMocks();
});

describe("routeInput", () => {
  beforeEach(() => {
    provide({ skills: [skill("docx")], agents: [agent("tarnix"), agent("writer"), agent("editor")] });
    useSettingsStore.setState({ disabledAgents: ["editor"] });
  });

  it.each<[string, Partial<ReturnType<typeof routeInput>>]>([
    ["@writer summarise this", { type: "delegate", name: "writer", cleanInput: "summarise this" }],
    ["@writer", { type: "delegate", name: "writer", cleanInput: "@writer" }],
    ["  @writer   two\n words ", { type: "delegate", name: "writer", cleanInput: "two words" }],
    ["@tarnix hello", { type: "general", name: "tarnix", cleanInput: "@tarnix hello" }],
    ["@editor fix this", { type: "general", cleanInput: "@editor fix this" }],
    ["@nobody hi", { type: "general", cleanInput: "@nobody hi" }],
    ["@ writer hi", { type: "general", cleanInput: "@ writer hi" }],
    ["/docx", { type: "skill", name: "docx", args: "", cleanInput: "执行 docx 技能" }],
    ["/docx  a.md   b.pdf ", { type: "skill", name: "docx", args: "a.md b.pdf", cleanInput: "a.md b.pdf" }],
    ["/nothing here", { type: "general", cleanInput: "/nothing here" }],
    ["/", { type: "general", cleanInput: "/" }],
    ["   ", { type: "general", name: "tarnix", cleanInput: "" }],
    [" hello ", { type: "general", name: "tarnix", cleanInput: "hello" }],
  ])("%j", (text, expected) => {
    expect(routeInput(text)).toMatchObject(expected);
  });

  it("carries the skill's record and content, the agent's definition, and the default agent for general text", () => {
    expect(routeInput("/docx x")).toMatchObject({ skill: { name: "docx" }, skillContent: "Content of docx" });
    expect(routeInput("@writer go").delegateAgent).toMatchObject({ name: "writer" });
    expect(routeInput("hi").definition).toMatchObject({ name: "tarnix" });
  });

  it("enables a disabled skill named by the user, but not for input from an IM channel or a trigger", () => {
    useSettingsStore.setState({ disabledSkills: ["docx", "pdf"] });
    expect(routeInput("/docx report", { untrusted: true })).toMatchObject({ type: "general", cleanInput: "/docx report" });
    expect(useSettingsStore.getState().disabledSkills).toEqual(["docx", "pdf"]);

    expect(routeInput("/docx report")).toMatchObject({ type: "skill", name: "docx", cleanInput: "report" });
    expect(useSettingsStore.getState().disabledSkills).toEqual(["pdf"]);
  });

  it("routes an enabled skill for untrusted input too", () => {
    expect(routeInput("/docx a", { untrusted: true })).toMatchObject({ type: "skill", name: "docx" });
  });
});

describe("mergePromptSections and joinPromptSections", () => {
  const c = (name: string) => ({ name, text: `<${name}>`, cacheable: true });
  const n = (name: string) => ({ name, text: `<${name}>`, cacheable: false });

  it("merges neighbours of equal cacheability", () => {
    const input = [c("persona"), c("soul"), c("planning"), n("soul-bootstrap"), n("current-time"), c("workspace"), c("safety-anchor")];
    const merged = mergePromptSections(input);
    expect(merged).toEqual([
      { name: "persona+soul+planning", text: "<persona>\n\n<soul>\n\n<planning>", cacheable: true },
      { name: "soul-bootstrap+current-time", text: "<soul-bootstrap>\n\n<current-time>", cacheable: false },
      { name: "workspace+safety-anchor", text: "<workspace>\n\n<safety-anchor>", cacheable: true },
    ]);
    expect(input[0]).toEqual(c("persona"));
    expect(joinPromptSections(merged)).toBe(joinPromptSections(input));
    expect(mergePromptSections([])).toEqual([]);
  });
});

describe("currentTimeText", () => {
  it.each<[Date, string]>([
    [new Date(2026, 2, 5, 9, 7), "2026年3月5日星期四 09:07"],
    [new Date(2025, 11, 28, 0, 0), "2025年12月28日星期日 00:00"],
    [new Date(2024, 1, 29, 23, 59), "2024年2月29日星期四 23:59"],
  ])("%s", (date, expected) => {
    expect(currentTimeText(date)).toBe(expected);
  });
});

describe("skill list", () => {
  it.each<[number | undefined, number]>([
    [undefined, 16000],
    [0, 16000],
    [128000, 16000],
    [200000, 16000],
    [1000000, 80000],
  ])("budget for a window of %s", (window, budget) => {
    expect(skillListBudget(window)).toBe(budget);
  });

  it("formats triggered and plain skills and names the disabled ones", () => {
    const text = buildAvailableSkillsText(
      [skill("docx", { trigger: "Word files", doNotTrigger: "PDFs" }), skill("pdf", { trigger: "PDF files" }), skill("notes")],
      ["xlsx", "pptx"],
      16000,
    );
    expect(text).toBe(
      "\n## 可用技能\n以下技能可通过 use_skill 工具主动使用。\n" +
        PROMPT_TEXTS["skill-decision-rules"] +
        "- docx: docx skill\n    TRIGGER when: Word files\n    DO NOT TRIGGER when: PDFs\n" +
        "- pdf: pdf skill\n    TRIGGER when: PDF files\n" +
        "- /notes — notes skill" +
        "\n\n### 已禁用的技能\n以下技能已被用户禁用：xlsx、pptx。\n" +
        "如果用户的任务确实需要某个已禁用的技能，可以直接调用 use_skill，系统会自动启用该技能。无需让用户手动去设置中开启。",
    );
  });

  it("stops at the budget with the cut marker and calls the list partial", () => {
    const skills = ["a", "b", "c", "d"].map((name) => skill(name, { description: "x".repeat(95) }));
    // each line is "- /a — " + 95 characters = 102 characters
    const text = buildAvailableSkillsText(skills, [], 204);
    expect(text).toContain("以下技能可通过 use_skill 工具主动使用（部分列表）。\n");
    expect(text.endsWith(`- /b — ${"x".repeat(95)}\n（还有 2 个技能可通过 use_skill 调用）`)).toBe(true);
    expect(buildAvailableSkillsText(skills, [], 408)).not.toContain("部分列表");
  });
});

describe("agent list", () => {
  it("lists up to 24 agents one per line", () => {
    const agents = Array.from({ length: 24 }, (_, i) => agent(`agent${i}`));
    const text = buildAvailableAgentsText(agents);
    expect(text).toBe(PROMPT_TEXTS["available-agents-header"] + agents.map((a) => `- ${a.name}: ${a.name} agent`).join("\n"));
  });

  it("groups 25 agents by the part of the name before the first dash", () => {
    const plain = Array.from({ length: 22 }, (_, i) => `p${String(i).padStart(2, "0")}`);
    const agents = ["a-x", "a-y", "-lead", ...plain].map((name) => agent(name));
    expect(buildAvailableAgentsText(agents)).toBe(
      PROMPT_TEXTS["available-agents-header"] +
        PROMPT_TEXTS["agent-categories-intro"] +
        "\n\n**a** (2): a-x、a-y\n" +
        `**core** (23): -lead、${plain.join("、")}`,
    );
  });

  it("ends the categories at 8000 characters with the number of agents", () => {
    const agents = ["b", "a", "c"].flatMap((category) =>
      Array.from({ length: 100 }, (_, i) => agent(`${category}-${"n".repeat(30)}${i}`)),
    );
    const lines = buildAvailableAgentsText(agents).split("\n");
    // each category line is about 3500 characters: a and b fit, c would pass 8000
    expect(lines.slice(-3).map((line) => line.split(":")[0])).toEqual(["**a** (100)", "**b** (100)", "…（其余分类省略，共 300 个代理）"]);
  });
});

describe("buildPromptSections", () => {
  it("builds an ordinary run in order", async () => {
    provide({ workspace: WS, skills: [skill("docx")], agents: [agent("tarnix", { systemPrompt: "You lead." }), agent("writer")] });
    const sections = await buildPromptSections(routeInput("hello"), PERSONA, "c1");
    expect(sections.map((s) => [s.name, s.cacheable])).toEqual([
      ["persona", true],
      ["soul", true],
      ["planning", true],
      ["current-time", false],
      ["workspace", true],
      ["memory-mgmt", true],
      ["computer-use", true],
      ["browser-guide", true],
      ["agent-role", true],
      ["skills-guidance", true],
      ["available-skills", true],
      ["available-agents", true],
      ["safety-anchor", true],
    ]);
    expect(section(sections, "persona")?.text).toBe(PERSONA);
    expect(section(sections, "soul")?.text).toBe(
      `\n## 你的性格\n以下是你的性格特质和沟通风格，请自然地体现在所有交互中。\n\n${PROMPT_TEXTS["default-personality"]}`,
    );
    expect(section(sections, "agent-role")?.text).toBe("\n## Role\nYou lead.");
    expect(section(sections, "skills-guidance")?.text).toBe(`\n${SKILLS_GUIDANCE_TEXTS.companion}`);
    expect(joinPromptSections(sections)).not.toContain("%USERPROFILE%");
  });

  it("uses the personality file and the rules files", async () => {
    provide({ workspace: WS });
    host().writeText(`${HOME}/.tarnix/SOUL.md`, "Be calm.\n");
    host().writeText(`${WS}/.tarnix/TARNIX.md`, "Use pnpm.");
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1");
    expect(section(sections, "soul")?.text.endsWith("\n\nBe calm.")).toBe(true);
    expect(section(sections, "project-rules")?.text).toBe(
      "\n## 项目规则\n以下规则由用户维护，必须遵守。若与系统安全规则冲突，以安全规则为准。不要尝试修改规则文件。\n" +
        "<user-rules>\n### 项目规则（.tarnix/TARNIX.md）\nUse pnpm.\n</user-rules>",
    );
  });

  it("hints at choosing a workspace without one, with the conversation's output folder", async () => {
    provide({ workspace: null });
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1");
    const outputs = `${APP_DATA}/conversations/c1/outputs`;
    expect(section(sections, "workspace-hint")?.text).toBe(PROMPT_TEXTS["workspace-hint"].replace("{outputDir}", outputs));
    expect(host().folders.has(outputs)).toBe(true);
    expect(section(sections, "workspace")).toBeUndefined();
  });

  it("gives an IM run without a workspace the IM reminder, never the workspace hint", async () => {
    provide({ workspace: WS });
    host().writeText(`${WS}/.tarnix/TARNIX.md`, "desktop project rules");
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1", { platform: "feishu", capability: "read_tools" });
    expect(names(sections).slice(3, 7)).toEqual(["current-time", "workspace-im-no-dir", "im-capability", "im-style"]);
    expect(names(sections)).not.toContain("workspace-hint");
    expect(names(sections)).not.toContain("project-rules");
    expect(section(sections, "workspace-im-no-dir")?.text).toContain("IM 频道（feishu）");
    expect(section(sections, "workspace-im-no-dir")?.text).toContain(`生成的文件保存到：${APP_DATA}/conversations/c1/outputs`);
    expect(section(sections, "im-capability")?.text).toContain("## 当前能力等级：只读");
  });

  it("gives an IM run with a workspace that workspace", async () => {
    provide({ workspace: "/elsewhere" });
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1", { platform: "slack", workspacePath: WS });
    expect(section(sections, "workspace-im")?.text).toContain(`路径: ${WS}\n`);
    expect(section(sections, "workspace-im")?.text).toContain("IM 频道（slack）");
    expect(names(sections)).not.toContain("im-capability");
  });

  it("shows the personality bootstrap once, when a loaded conversation has 3 user messages", async () => {
    provide({});
    useSettingsStore.setState({ soulInitialized: false });
    loadConversation("short", userMessages(2));
    expect(names(await buildPromptSections(routeInput("hi"), PERSONA, "short"))).not.toContain("soul-bootstrap");
    expect(useSettingsStore.getState().soulInitialized).toBe(false);

    loadConversation("long", userMessages(3));
    const first = await buildPromptSections(routeInput("hi"), PERSONA, "short");
    expect(names(first).slice(3, 5)).toEqual(["soul-bootstrap", "current-time"]);
    expect(section(first, "soul-bootstrap")).toEqual({ name: "soul-bootstrap", text: PROMPT_TEXTS["soul-bootstrap"], cacheable: false });
    expect(useSettingsStore.getState().soulInitialized).toBe(true);
    expect(names(await buildPromptSections(routeInput("hi"), PERSONA, "short"))).not.toContain("soul-bootstrap");
  });

  it("leaves the bootstrap out of skill runs", async () => {
    provide({ skills: [skill("docx")] });
    useSettingsStore.setState({ soulInitialized: false });
    loadConversation("long", userMessages(3));
    expect(names(await buildPromptSections(routeInput("/docx"), PERSONA, "long"))).not.toContain("soul-bootstrap");
    expect(useSettingsStore.getState().soulInitialized).toBe(false);
  });

  it("gives a plain skill run the prepared skill content", async () => {
    provide({ skills: [skill("docx", { content: "Convert $0 to $1 with !`pandoc -v`" })] });
    const sections = await buildPromptSections(routeInput("/docx a.md b.pdf"), PERSONA, "c1");
    expect(names(sections).slice(0, 4)).toEqual(["persona", "soul", "skill-content", "current-time"]);
    expect(section(sections, "soul")?.text).toBe(`\n## 你的性格\n${PROMPT_TEXTS["default-personality"]}`);
    expect(section(sections, "skill-content")?.text).toBe(
      "\n## 当前技能指令\nConvert a.md to b.pdf with ran: pandoc -v\nARGUMENTS: a.md b.pdf",
    );
  });

  it.each([
    [false, "Convert a.md with [Command not run: not approved]", []],
    [true, "Convert a.md with ran: pandoc -v", ["pandoc -v"]],
  ])("asks the user before a project skill's inline commands run (yes: %s)", async (answer, expected, ran) => {
    provide({ skills: [skill("docx", { source: "project", content: "Convert $0 with !`pandoc -v`" })] });
    const asked: Array<{ command: string; conversationId: string | undefined }> = [];
    provideAgentServices({
      requestCommandApproval: async (request, loopId) => {
        const { getAgentRun } = await import("../permissions/agentRuns");
        asked.push({ command: request.command, conversationId: getAgentRun(loopId ?? "")?.conversationId });
        return answer;
      },
    });
    const sections = await buildPromptSections(routeInput("/docx a.md"), PERSONA, "c1");
    expect(section(sections, "skill-content")?.text).toBe(`\n## 当前技能指令\n${expected}\nARGUMENTS: a.md`);
    // The card shows in the conversation that runs the skill.
    expect(asked).toEqual([{ command: "pandoc -v", conversationId: "c1" }]);
    expect(box.commands).toEqual(ran);
  });

  it("gives a fork skill its task, preloaded skills and the agent's identity, without persona, rules or memories", async () => {
    const fork = skill("research", { context: "fork", content: "Research $ARGUMENTS", preloadSkills: ["notes", "gone"], agent: "scholar" });
    provide({
      workspace: WS,
      skills: [fork, skill("notes", { content: "Notes $0 raw" })],
      agents: [agent("tarnix"), agent("scholar", { systemPrompt: "You are a scholar." })],
      memory: async () => "- [user] likes tea",
    });
    host().writeText(`${HOME}/.tarnix/TARNIX.md`, "user rules");
    const sections = await buildPromptSections(routeInput("/research tea"), PERSONA, "c1");
    expect(names(sections)).toEqual([
      "fork-task",
      "preload-skills",
      "identity",
      "current-time",
      "workspace",
      "available-skills",
      "available-agents",
      "safety-anchor",
    ]);
    expect(section(sections, "fork-task")?.text).toBe("## 当前任务 — 严格按以下步骤执行\nResearch tea");
    expect(section(sections, "preload-skills")?.text).toBe("\n## 预加载技能知识\n### notes\nNotes $0 raw");
    expect(section(sections, "identity")?.text).toBe("\n## 身份\nYou are a scholar.");
  });

  it("uses the short identity when the fork skill's agent is unknown", async () => {
    provide({ skills: [skill("quick", { context: "fork", agent: "ghost", preloadSkills: ["gone"] })] });
    const sections = await buildPromptSections(routeInput("/quick"), PERSONA, "c1");
    expect(names(sections).slice(0, 2)).toEqual(["fork-task", "identity"]);
    expect(section(sections, "identity")?.text).toBe(`\n## 身份\n${SHORT_IDENTITY}`);
  });

  it("joins the global and the workspace memory index", async () => {
    provide({ workspace: WS, memory: async (ws) => (ws === null ? "- global line\n" : "- project line\n") });
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1");
    expect(section(sections, "memory-index")?.text).toContain("<memory-index>\n- global line\n\n- project line\n\n</memory-index>");
    expect(names(sections).slice(5, 7)).toEqual(["memory-index", "memory-mgmt"]);
  });

  it("leaves out what fails to load and says so", async () => {
    provide({
      memory: async () => {
        throw new Error("disk gone");
      },
    });
    provideToolServices({
      skillLoader: {
        getSkill: () => undefined,
        listSupportingFiles: () => [],
        getAvailableSkills: () => {
          throw new Error("registry broken");
        },
      },
    });
    provideAgentServices({
      agentLoader: {
        getAgent: () => undefined,
        getAvailableAgents: () => {
          throw new Error("agents broken");
        },
      },
    });
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1");
    for (const left of ["memory-index", "memory-mgmt", "skills-guidance", "available-skills", "available-agents"]) {
      expect(names(sections)).not.toContain(left);
    }
    expect(warnings).toEqual(
      expect.arrayContaining([
        "Failed to load memories:",
        "Failed to load available skills for system prompt:",
        "Failed to load available agents for system prompt:",
      ]),
    );
    expect(names(sections).at(-1)).toBe("safety-anchor");
  });

  it("words the browser guide by the connected MCP servers", async () => {
    const guide = async (connected: string[]) => {
      provide({ connected });
      return section(await buildPromptSections(routeInput("hi"), PERSONA, "c1"), "browser-guide")?.text;
    };
    expect(await guide([])).toBe(PROMPT_TEXTS["browser-guide"]);
    expect(await guide(["playwright"])).toBe(PROMPT_TEXTS["browser-guide"] + PROMPT_TEXTS["browser-guide-playwright"]);
    expect(await guide(["tarnix-browser-bridge", "playwright"])).toBeUndefined();
  });

  it("lists only invocable, auto-invocable skills, splits off the disabled ones and picks the guidance by proactivity", async () => {
    provide({
      skills: [skill("docx"), skill("hidden", { userInvocable: false }), skill("manual", { disableAutoInvoke: true }), skill("pdf")],
    });
    useSettingsStore.setState({ disabledSkills: ["pdf"], soul: { proactivity: "butler", draftsOnboardingShown: false } });
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1");
    const list = section(sections, "available-skills")!.text;
    expect(list).toContain("- /docx — docx skill\n\n### 已禁用的技能\n以下技能已被用户禁用：pdf。");
    expect(list).not.toMatch(/hidden|manual/);
    expect(section(sections, "skills-guidance")?.text).toBe(`\n${SKILLS_GUIDANCE_TEXTS.butler}`);
  });

  it("leaves the skill sections out when no skill is offered", async () => {
    provide({ skills: [skill("hidden", { userInvocable: false })] });
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1");
    expect(names(sections)).not.toContain("skills-guidance");
    expect(names(sections)).not.toContain("available-skills");
  });

  it("puts a pending proposal signal in once and clears it", async () => {
    provide({ skills: [skill("docx")] });
    loadConversation("c1", [], { pendingProposalSignal: { skill: "weekly-report" } });
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1");
    expect(names(sections).slice(-4, -2)).toEqual(["skills-guidance", "proposal-signal"]);
    expect(section(sections, "proposal-signal")).toEqual({ name: "proposal-signal", text: "\nPROPOSAL weekly-report", cacheable: false });
    expect(useChatStore.getState().conversations.c1?.pendingProposalSignal).toBeUndefined();
  });

  it("leaves the tarnix agent and disabled agents out of the agent list", async () => {
    provide({ agents: [agent("tarnix"), agent("writer"), agent("editor")] });
    useSettingsStore.setState({ disabledAgents: ["editor"] });
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1");
    expect(section(sections, "available-agents")?.text).toBe(`${PROMPT_TEXTS["available-agents-header"]}- writer: writer agent`);
  });

  it("leaves the workspace sections out while the workspace store is not there", async () => {
    provide({});
    resetAgentServices();
    const sections = await buildPromptSections(routeInput("hi"), PERSONA, "c1");
    expect(names(sections)).not.toContain("workspace");
    expect(names(sections)).not.toContain("workspace-hint");
  });
});
