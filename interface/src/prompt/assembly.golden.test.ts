import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

// The whole system prompt of three typical runs, compared byte for byte with
// the files in __golden__. Everything a run reads is fixed here: the clock,
// the home folder and workspace with their files, the skills, agents and
// memories, and the answer of the one inline skill command.
const HOME = "/Users/alice";
const box = vi.hoisted(() => ({ host: null as MemoryHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  box.host = createMemoryHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "plugin:path|resolve_directory" && args?.directory === "home") return Promise.resolve(HOME);
      if (cmd === "run_shell_command") {
        return Promise.resolve(
          args?.command === "pandoc --version | head -1"
            ? { stdout: "pandoc 3.1.9\n", stderr: "", code: 0 }
            : { stdout: "", stderr: `unexpected command ${String(args?.command)}`, code: 127 },
        );
      }
      return box.host!.invoke(cmd, args);
    },
  };
});

import { provideAgentServices, resetAgentServices, type AgentDefinition } from "../services/agentServices";
import { useChatStore, type Conversation, type Message } from "../chat/store/chatStore";
import { useSettingsStore } from "../settings/settingsStore";
import { provideToolServices, resetToolServices, type SkillRecord } from "../tools/services";
import defaultRunGolden from "./__golden__/default-run.txt?raw";
import forkRunGolden from "./__golden__/fork-run.txt?raw";
import skillRunGolden from "./__golden__/skill-run.txt?raw";
import { buildPromptSections, joinPromptSections, routeInput } from "./assembly";
import { promptText } from "./texts";

const WS = "/Users/alice/projects/site";
const CONVERSATION = "golden-conv";
const NOW = new Date(2026, 2, 5, 9, 7);

const SKILLS: SkillRecord[] = [
  {
    name: "docx",
    description: "生成和转换 Word 文档",
    trigger: "用户要求生成或转换 Word 文档",
    doNotTrigger: "用户只是询问 Word 的用法",
    content: "把 $0 转换为 $1。\n脚本目录：${CLAUDE_SKILL_DIR}/scripts\n工具版本：!`pandoc --version | head -1`",
    skillDir: `${HOME}/.tarnix/skills/docx`,
    source: "user",
  },
  { name: "weekly-report", description: "生成周报", content: "周报模板", skillDir: `${HOME}/.tarnix/skills/weekly-report` },
  { name: "pdf", description: "处理 PDF 文件", content: "PDF 指令", skillDir: `${HOME}/.tarnix/skills/pdf` },
  {
    name: "deep-research",
    description: "深度调研一个主题",
    context: "fork",
    agent: "researcher",
    preloadSkills: ["web-notes", "missing-skill"],
    content: "调研主题：$ARGUMENTS\n1. 搜索资料\n2. 整理要点\n会话：${CLAUDE_SESSION_ID}",
    skillDir: `${HOME}/.tarnix/skills/deep-research`,
  },
  {
    name: "web-notes",
    description: "记录网页来源",
    userInvocable: false,
    content: "每条结论都附上来源链接。",
    skillDir: `${HOME}/.tarnix/skills/web-notes`,
  },
];

const AGENTS: AgentDefinition[] = [
  { name: "tarnix", description: "默认助手", systemPrompt: "你是岚朵奇的总指挥，负责理解需求并调度。" },
  { name: "researcher", description: "资料调研", systemPrompt: "你是一名严谨的研究员。" },
  { name: "writer", description: "写作与润色" },
  { name: "editor", description: "校对" },
];

function provide(workspace: string | null, connected: string[]) {
  provideToolServices({
    skillLoader: {
      getSkill: (name) => SKILLS.find((s) => s.name === name),
      listSupportingFiles: () => [],
      getAvailableSkills: () => SKILLS,
    },
    mcpManager: { listTools: () => [], isConnected: (server) => connected.includes(server), callTool: async () => "" },
  });
  provideAgentServices({
    getWorkspacePath: () => workspace,
    loadMemoryIndex: async (ws) => (ws === null ? "- [user] 用户是数据团队的 PM\n" : "- [project] Q3 公众号目标 4 篇\n"),
    hasEmbeddedPython: () => true,
    agentLoader: { getAgent: (name) => AGENTS.find((a) => a.name === name), getAvailableAgents: () => AGENTS },
    renderProposalSignalSection: () => "",
  });
}

function writeFiles(files: Record<string, string>) {
  for (const [path, text] of Object.entries(files)) box.host!.writeText(path, text);
}

const RULE_FILES = {
  [`${HOME}/.tarnix/TARNIX.md`]: "回答尽量简短。\n",
  [`${WS}/.tarnix/TARNIX.md`]: "本项目使用 pnpm。\n",
  [`${WS}/.tarnix/rules/style.md`]: "缩进使用两个空格。",
};

function loadConversationWithUserMessages(count: number) {
  const messages: Message[] = Array.from({ length: count }, (_, i) => ({ id: `m${i}`, role: "user", content: `问题 ${i}`, timestamp: i }));
  const conversation = {
    id: CONVERSATION,
    title: "整理",
    createdAt: 0,
    updatedAt: 0,
    messageCount: count,
    workspacePath: null,
    messages,
    status: "idle",
  } as Conversation;
  useChatStore.setState({ conversations: { [CONVERSATION]: conversation } });
}

async function systemPrompt(text: string) {
  const sections = await buildPromptSections(routeInput(text), promptText("persona"), CONVERSATION);
  return { names: sections.map((s) => `${s.name}${s.cacheable ? "" : " (N)"}`), text: joinPromptSections(sections) };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  box.host!.files.clear();
  useSettingsStore.setState({
    disabledSkills: ["pdf"],
    disabledAgents: ["editor"],
    soulInitialized: true,
    allowSkillCommands: true,
    contextWindowSize: 200000,
    soul: { proactivity: "companion", draftsOnboardingShown: false },
  });
  useChatStore.setState({ conversations: {} });
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetAgentServices();
  resetToolServices();
});

describe("assembled system prompt", () => {
  it("of an ordinary run", async () => {
    provide(WS, []);
    writeFiles(RULE_FILES);
    useSettingsStore.setState({ soulInitialized: false });
    loadConversationWithUserMessages(3);
    const prompt = await systemPrompt("帮我整理桌面发票");
    expect(prompt.names).toEqual([
      "persona",
      "soul",
      "planning",
      "soul-bootstrap (N)",
      "current-time (N)",
      "workspace",
      "python-runtime",
      "project-rules",
      "memory-index",
      "memory-mgmt",
      "computer-use",
      "browser-guide",
      "agent-role",
      "skills-guidance",
      "available-skills",
      "available-agents",
      "safety-anchor",
    ]);
    expect(prompt.text).toBe(defaultRunGolden);
  });

  it("of a skill picked by its name", async () => {
    provide(null, ["playwright"]);
    writeFiles({ [`${HOME}/.tarnix/SOUL.md`]: "你说话简洁直接。\n" });
    const prompt = await systemPrompt("/docx 报告.md 报告.docx");
    expect(prompt.names).toEqual([
      "persona",
      "soul",
      "skill-content",
      "current-time (N)",
      "workspace-hint",
      "python-runtime",
      "memory-index",
      "memory-mgmt",
      "computer-use",
      "browser-guide",
      "skills-guidance",
      "available-skills",
      "available-agents",
      "safety-anchor",
    ]);
    expect(prompt.text).toBe(skillRunGolden);
  });

  it("of a fork skill that runs as its agent", async () => {
    provide(WS, []);
    writeFiles(RULE_FILES);
    const prompt = await systemPrompt("/deep-research 量子计算");
    expect(prompt.names).toEqual([
      "fork-task",
      "preload-skills",
      "identity",
      "current-time (N)",
      "workspace",
      "python-runtime",
      "available-skills",
      "available-agents",
      "safety-anchor",
    ]);
    expect(prompt.text).toBe(forkRunGolden);
  });
});
