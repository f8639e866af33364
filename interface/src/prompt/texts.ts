// The fixed texts the system prompt is assembled from, word for word.
//
// Each longer text is a resource file in ./texts holding exactly its bytes,
// leading and trailing line breaks included (the files are excluded from
// line-ending conversion). The files hold the macOS form; the few lines that
// differ on Windows are listed in ./texts/windows-lines.json as
// [macOS line, Windows replacement] pairs and swapped in by whole-line
// replacement (a replacement may span several lines).
//
// Placeholders are ASCII names in braces from PROMPT_PLACEHOLDERS, filled by
// fillPromptText; every other brace ({技能名}, JSON in the skill guidance, the
// {workspace} path in the memory text) is part of the text.

import type { Proactivity } from "../settings/types";

import agentCategoriesIntro from "./texts/agent-categories-intro.txt?raw";
import availableAgentsHeader from "./texts/available-agents-header.txt?raw";
import browserGuide from "./texts/browser-guide.txt?raw";
import browserGuidePlaywright from "./texts/browser-guide-playwright.txt?raw";
import computerUse from "./texts/computer-use.txt?raw";
import defaultPersonality from "./texts/default-personality.txt?raw";
import disabledSkills from "./texts/disabled-skills.txt?raw";
import executionExamples from "./texts/execution-examples.txt?raw";
import executionRules from "./texts/execution-rules.txt?raw";
import imCapabilityChatOnly from "./texts/im-capability-chat-only.txt?raw";
import imCapabilityFull from "./texts/im-capability-full.txt?raw";
import imCapabilityReadTools from "./texts/im-capability-read-tools.txt?raw";
import imCapabilitySafeTools from "./texts/im-capability-safe-tools.txt?raw";
import imStyle from "./texts/im-style.txt?raw";
import memoryIndex from "./texts/memory-index.txt?raw";
import memoryMgmt from "./texts/memory-mgmt.txt?raw";
import persona from "./texts/persona.txt?raw";
import projectRules from "./texts/project-rules.txt?raw";
import pythonRuntime from "./texts/python-runtime.txt?raw";
import safetyAnchor from "./texts/safety-anchor.txt?raw";
import skillDecisionRules from "./texts/skill-decision-rules.txt?raw";
import skillsGuidanceButler from "./texts/skills-guidance-butler.txt?raw";
import skillsGuidanceCompanion from "./texts/skills-guidance-companion.txt?raw";
import skillsGuidanceShy from "./texts/skills-guidance-shy.txt?raw";
import soulBootstrap from "./texts/soul-bootstrap.txt?raw";
import soulTemplate from "./texts/soul-template.txt?raw";
import windowsGuide from "./texts/windows-guide.txt?raw";
import windowsLinesSource from "./texts/windows-lines.json?raw";
import workspace from "./texts/workspace.txt?raw";
import workspaceHint from "./texts/workspace-hint.txt?raw";
import workspaceIm from "./texts/workspace-im.txt?raw";
import workspaceImNoDir from "./texts/workspace-im-no-dir.txt?raw";

const TEXTS = {
  persona,
  "default-personality": defaultPersonality,
  "soul-template": soulTemplate,
  "execution-rules": executionRules,
  "execution-examples": executionExamples,
  "soul-bootstrap": soulBootstrap,
  "workspace-im": workspaceIm,
  "workspace-im-no-dir": workspaceImNoDir,
  "im-capability-chat-only": imCapabilityChatOnly,
  "im-capability-read-tools": imCapabilityReadTools,
  "im-capability-safe-tools": imCapabilitySafeTools,
  "im-capability-full": imCapabilityFull,
  "im-style": imStyle,
  workspace,
  "workspace-hint": workspaceHint,
  "python-runtime": pythonRuntime,
  "windows-guide": windowsGuide,
  "project-rules": projectRules,
  "memory-index": memoryIndex,
  "memory-mgmt": memoryMgmt,
  "computer-use": computerUse,
  "browser-guide": browserGuide,
  "browser-guide-playwright": browserGuidePlaywright,
  "skills-guidance-shy": skillsGuidanceShy,
  "skills-guidance-companion": skillsGuidanceCompanion,
  "skills-guidance-butler": skillsGuidanceButler,
  "skill-decision-rules": skillDecisionRules,
  "disabled-skills": disabledSkills,
  "available-agents-header": availableAgentsHeader,
  "agent-categories-intro": agentCategoriesIntro,
  "safety-anchor": safetyAnchor,
} as const;

export type PromptTextKey = keyof typeof TEXTS;

/** Every fixed text by key, in its macOS form. */
export const PROMPT_TEXTS: Readonly<Record<PromptTextKey, string>> = Object.freeze({ ...TEXTS });

function isPromptTextKey(key: string): key is PromptTextKey {
  return Object.hasOwn(TEXTS, key);
}

function windowsForms(source: string): Partial<Record<PromptTextKey, string>> {
  const table: unknown = JSON.parse(source);
  if (typeof table !== "object" || table === null || Array.isArray(table)) {
    throw new Error("windows-lines.json must map text keys to line pairs");
  }
  const forms: Partial<Record<PromptTextKey, string>> = {};
  for (const [key, pairs] of Object.entries(table)) {
    if (!isPromptTextKey(key)) throw new Error(`windows-lines.json names an unknown text: ${key}`);
    if (!Array.isArray(pairs)) throw new Error(`windows-lines.json: the entry of ${key} must be a list of pairs`);
    const lines = TEXTS[key].split("\n");
    for (const pair of pairs as unknown[]) {
      if (!Array.isArray(pair) || pair.length !== 2 || pair.some((s) => typeof s !== "string")) {
        throw new Error(`windows-lines.json: every entry of ${key} must be a [macOS line, Windows line] pair`);
      }
      const [mac, win] = pair as [string, string];
      const at = lines.indexOf(mac);
      if (at < 0 || lines.indexOf(mac, at + 1) >= 0) {
        throw new Error(`windows-lines.json: the line is not exactly once in ${key}: ${mac}`);
      }
      lines[at] = win;
    }
    forms[key] = lines.join("\n");
  }
  return forms;
}

const WINDOWS_TEXTS = windowsForms(windowsLinesSource);

/** The text for `key`, in its Windows form when `windows` is set (texts without Windows lines are the same on both). */
export function promptText(key: PromptTextKey, options: { windows?: boolean } = {}): string {
  if (options.windows) return WINDOWS_TEXTS[key] ?? TEXTS[key];
  return TEXTS[key];
}

/** The names that are placeholders in the texts and markers; any other brace is literal. */
export const PROMPT_PLACEHOLDERS = Object.freeze([
  "workspacePath",
  "platform",
  "outputDir",
  "rules",
  "memoryIndex",
  "names",
  "n",
] as const);

export type PromptPlaceholder = (typeof PROMPT_PLACEHOLDERS)[number];

const PLACEHOLDER_PATTERN = /\{([A-Za-z]+)\}/g;

/**
 * Replaces `{name}` by `values[name]` for every name given, in one pass: a value
 * is never searched for placeholders itself. Placeholders not given, and all
 * other braces, stay as they are. A name that is not a placeholder is refused,
 * so that a literal brace of a text cannot be overwritten by mistake.
 */
export function fillPromptText(text: string, values: Readonly<Record<string, string>>): string {
  for (const name of Object.keys(values)) {
    if (!(PROMPT_PLACEHOLDERS as readonly string[]).includes(name)) {
      throw new Error(`Not a prompt placeholder: {${name}}`);
    }
  }
  return text.replace(PLACEHOLDER_PATTERN, (whole, name: string) =>
    Object.hasOwn(values, name) ? (values[name] ?? whole) : whole,
  );
}

/** The personality used when the personality file is missing, empty or unreadable. */
export const DEFAULT_PERSONALITY: string = TEXTS["default-personality"];

/** The starting content the personality page offers for an empty personality file. */
export function defaultSoulText(): string {
  return TEXTS["soul-template"];
}

export type ImCapability = "chat_only" | "read_tools" | "safe_tools" | "full";

/** The `im-capability` section text for each capability level of an IM channel. */
export const IM_CAPABILITY_TEXTS: Readonly<Record<ImCapability, string>> = Object.freeze({
  chat_only: TEXTS["im-capability-chat-only"],
  read_tools: TEXTS["im-capability-read-tools"],
  safe_tools: TEXTS["im-capability-safe-tools"],
  full: TEXTS["im-capability-full"],
});

/** The skill guidance for each proactivity level; the section puts a line break before it. */
export const SKILLS_GUIDANCE_TEXTS: Readonly<Record<Proactivity, string>> = Object.freeze({
  shy: TEXTS["skills-guidance-shy"],
  companion: TEXTS["skills-guidance-companion"],
  butler: TEXTS["skills-guidance-butler"],
});

// One-line texts and headings.

/** `soul` heading of an ordinary loop; the personality follows. */
export const SOUL_HEADING = "\n## 你的性格\n以下是你的性格特质和沟通风格，请自然地体现在所有交互中。\n\n";
/** `soul` heading of a skill loop; the personality follows. */
export const SOUL_HEADING_SKILL = "\n## 你的性格\n";
/** `fork-task` heading; the skill's prepared content follows. */
export const FORK_TASK_HEADING = "## 当前任务 — 严格按以下步骤执行\n";
/** `preload-skills` heading; the skills follow as "### " + name + "\n" + content, joined with "\n\n". */
export const PRELOAD_SKILLS_HEADING = "\n## 预加载技能知识\n";
/** `identity` heading; the agent's system prompt or SHORT_IDENTITY follows. */
export const IDENTITY_HEADING = "\n## 身份\n";
export const SHORT_IDENTITY = "你叫岚朵奇，是一个专业靠谱的桌面助手。回复友好简洁。";
/** `skill-content` heading; the skill's prepared content follows. */
export const SKILL_CONTENT_HEADING = "\n## 当前技能指令\n";
/** `agent-role` heading; the routed agent's system prompt follows. */
export const AGENT_ROLE_HEADING = "\n## Role\n";
/** `current-time` heading; the local date and time follow. */
export const CURRENT_TIME_HEADING = "\n## 当前时间\n";
/** `available-skills` heading, then one of the two intros, the decision rules and the skill lines. */
export const AVAILABLE_SKILLS_HEADING = "\n## 可用技能\n";
export const AVAILABLE_SKILLS_INTRO = "以下技能可通过 use_skill 工具主动使用。\n";
export const AVAILABLE_SKILLS_INTRO_PARTIAL = "以下技能可通过 use_skill 工具主动使用（部分列表）。\n";
/** Put after "- " + name + ": " + description, before the trigger text. */
export const SKILL_TRIGGER_LABEL = "\n    TRIGGER when: ";
/** Put after the trigger text, before the do-not-trigger text. */
export const SKILL_DO_NOT_TRIGGER_LABEL = "\n    DO NOT TRIGGER when: ";
/** Replaces the first skill line past the budget; {n} is the number of enabled skills left out. */
export const SKILL_CUT_MARKER = "（还有 {n} 个技能可通过 use_skill 调用）";
/** Ends a category list cut at its budget; {n} is the number of agents. */
export const AGENT_CUT_MARKER = "…（其余分类省略，共 {n} 个代理）";
