/**
 * The start of every agent loop: the user's text is routed (to a skill by
 * "/name", to an agent by "@name", else to the default agent), and the
 * system prompt is built once as an ordered list of sections. Sections that
 * stay the same for the whole loop are cacheable; the loop appends its
 * per-turn sections, merges neighbours of equal cacheability and joins them.
 */

import { agentService, type AgentDefinition } from "../services/agentServices";
import { useChatStore } from "../chat/store/chatStore";
import type { PromptSection } from "../llm/types";
import { createLogger } from "../platform/logger";
import { isWindows } from "../platform/platform";
import { getSessionOutputDir } from "../chat/store/sessionDir";
import { useSettingsStore } from "../settings/settingsStore";
import { peekToolService, toolService, type SkillRecord } from "../tools/services";
import { skillCommandGate } from "../tools/skills/skillHooks";
import type { SkillHooks } from "../skills/types";
import { composeProjectRules, readSoulFile } from "./rules";
import { prepareSkillContent } from "./skillContent";
import {
  AGENT_CUT_MARKER,
  AGENT_ROLE_HEADING,
  AVAILABLE_SKILLS_HEADING,
  AVAILABLE_SKILLS_INTRO,
  AVAILABLE_SKILLS_INTRO_PARTIAL,
  CURRENT_TIME_HEADING,
  DEFAULT_PERSONALITY,
  FORK_TASK_HEADING,
  IDENTITY_HEADING,
  IM_CAPABILITY_TEXTS,
  PRELOAD_SKILLS_HEADING,
  PROMPT_TEXTS,
  SHORT_IDENTITY,
  SKILL_CONTENT_HEADING,
  SKILL_CUT_MARKER,
  SKILL_DO_NOT_TRIGGER_LABEL,
  SKILL_TRIGGER_LABEL,
  SKILLS_GUIDANCE_TEXTS,
  SOUL_HEADING,
  SOUL_HEADING_SKILL,
  fillPromptText,
  promptText,
  type ImCapability,
} from "./texts";

const log = createLogger("promptAssembly");

/** The default agent, which serves every input not routed elsewhere. */
export const DEFAULT_AGENT_NAME = "tarnix";

/** Browser-bridge MCP server: while connected, the browser guide is left out. */
const BROWSER_BRIDGE_SERVER = "tarnix-browser-bridge";
const PLAYWRIGHT_SERVER = "playwright";

/** Loaded conversations with this many user messages make the personality bootstrap due. */
const SOUL_BOOTSTRAP_USER_MESSAGES = 3;

const MIN_SKILL_LIST_BUDGET = 16000;
const DEFAULT_CONTEXT_WINDOW = 200000;
/** Agents listed one per line up to this many; more are grouped by category. */
const MAX_LISTED_AGENTS = 24;
const AGENT_CATEGORIES_BUDGET = 8000;
const CORE_AGENT_CATEGORY = "core";

export type { ImCapability };

/** What the IM router hands to a run that serves an IM channel. */
export interface ImContext {
  workspacePath?: string | null;
  platform: string;
  capability?: ImCapability;
}

/** Where the user's text goes. */
export interface InputRoute {
  type: "general" | "skill" | "delegate";
  /** The skill or agent name; the default agent's for a general route. */
  name: string;
  /** The default agent's definition (general routes). */
  definition?: AgentDefinition;
  /** Skill routes: the skill, its content and the text after its name. */
  skill?: SkillRecord;
  skillContent?: string;
  args?: string;
  /** Delegate routes: the agent the task goes to. */
  delegateAgent?: AgentDefinition;
  /** The text stored and sent as the user's message. */
  cleanInput: string;
}

export interface RouteOptions {
  /**
   * The text came from an IM channel or a trigger, not from the user at the
   * keyboard: a skill the user disabled stays disabled and its "/name" is
   * sent as ordinary text.
   */
  untrusted?: boolean;
}

// ------------------------------------------------------------- routing

/** The first word (up to white space) and the remaining words joined with single blanks. */
function splitCommand(text: string): { name: string; rest: string } {
  const name = /^\S*/.exec(text)![0];
  const rest = text
    .slice(name.length)
    .split(/\s+/)
    .filter((word) => word !== "")
    .join(" ");
  return { name, rest };
}

function generalRoute(text: string): InputRoute {
  const definition = agentService("agentLoader", "the default agent's role")?.getAgent(DEFAULT_AGENT_NAME);
  const route: InputRoute = { type: "general", name: DEFAULT_AGENT_NAME, cleanInput: text };
  if (definition) route.definition = definition;
  return route;
}

function delegateRoute(name: string, rest: string): InputRoute | null {
  if (name === "" || name === DEFAULT_AGENT_NAME) return null;
  const agent = agentService("agentLoader", "routing to agents")?.getAgent(name);
  if (!agent || useSettingsStore.getState().disabledAgents.includes(agent.name)) return null;
  return { type: "delegate", name: agent.name, delegateAgent: agent, cleanInput: rest || `@${agent.name}` };
}

function skillRoute(name: string, rest: string, options: RouteOptions): InputRoute | null {
  if (name === "") return null;
  const skill = toolService("skillLoader", "routing to skills")?.getSkill(name);
  if (!skill) return null;
  const settings = useSettingsStore.getState();
  if (settings.disabledSkills.includes(skill.name)) {
    if (options.untrusted) {
      log.info(`"/${skill.name}" names a disabled skill; input from an IM channel or a trigger cannot enable it, so it goes on as ordinary text`);
      return null;
    }
    settings.toggleSkillEnabled(skill.name);
  }
  return {
    type: "skill",
    name: skill.name,
    skill,
    skillContent: skill.content,
    args: rest,
    cleanInput: rest || `执行 ${skill.name} 技能`,
  };
}

/**
 * Routes the user's text: "@name task" to an enabled agent other than the
 * default one, "/name args" to a skill (enabling it again when the user had
 * disabled it, unless the text is untrusted), anything else — including an
 * "@" or "/" that names nothing known — to the default agent.
 */
export function routeInput(text: string, options: RouteOptions = {}): InputRoute {
  const trimmed = text.trim();
  if (trimmed.startsWith("@")) {
    const { name, rest } = splitCommand(trimmed.slice(1));
    return delegateRoute(name, rest) ?? generalRoute(trimmed);
  }
  if (trimmed.startsWith("/") && trimmed !== "/") {
    const { name, rest } = splitCommand(trimmed.slice(1));
    return skillRoute(name, rest, options) ?? generalRoute(trimmed);
  }
  return generalRoute(trimmed);
}

// ---------------------------------------------------------- small texts

const WEEKDAYS = ["星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"];

const twoDigits = (n: number) => String(n).padStart(2, "0");

/** The local date and time, e.g. "2026年3月5日星期四 09:07". */
export function currentTimeText(date: Date): string {
  const day = `${date.getFullYear()}年${date.getMonth() + 1}月${date.getDate()}日${WEEKDAYS[date.getDay()]}`;
  return `${day} ${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
}

/** Characters the skill list may take: 2% of the context window in characters, at least 16000. */
export function skillListBudget(contextWindowSize?: number | null): number {
  const window = contextWindowSize && contextWindowSize > 0 ? contextWindowSize : DEFAULT_CONTEXT_WINDOW;
  return Math.max(MIN_SKILL_LIST_BUDGET, Math.floor(window * 4 * 0.02));
}

function skillLine(skill: SkillRecord): string {
  const description = skill.description ?? "";
  if (!skill.trigger) return `- /${skill.name} — ${description}`;
  const doNot = skill.doNotTrigger ? `${SKILL_DO_NOT_TRIGGER_LABEL}${skill.doNotTrigger}` : "";
  return `- ${skill.name}: ${description}${SKILL_TRIGGER_LABEL}${skill.trigger}${doNot}`;
}

/**
 * The available-skills section: the enabled skills one line each while their
 * lengths add up to no more than `budget` (the first line past it becomes the
 * cut marker and the heading says the list is partial), then the names of the
 * disabled skills when there are any.
 */
export function buildAvailableSkillsText(enabled: readonly SkillRecord[], disabledNames: readonly string[], budget: number): string {
  const lines: string[] = [];
  let used = 0;
  let partial = false;
  for (const [i, skill] of enabled.entries()) {
    const line = skillLine(skill);
    if (used + line.length > budget) {
      lines.push(fillPromptText(SKILL_CUT_MARKER, { n: String(enabled.length - i) }));
      partial = true;
      break;
    }
    used += line.length;
    lines.push(line);
  }
  const disabled =
    disabledNames.length > 0 ? fillPromptText(PROMPT_TEXTS["disabled-skills"], { names: disabledNames.join("、") }) : "";
  const intro = partial ? AVAILABLE_SKILLS_INTRO_PARTIAL : AVAILABLE_SKILLS_INTRO;
  return `${AVAILABLE_SKILLS_HEADING}${intro}${PROMPT_TEXTS["skill-decision-rules"]}${lines.join("\n")}${disabled}`;
}

/** The part of an agent's name before its first "-"; "core" for a name without one or starting with it. */
export function agentCategory(name: string): string {
  const dash = name.indexOf("-");
  return dash > 0 ? name.slice(0, dash) : CORE_AGENT_CATEGORY;
}

/**
 * The available-agents section: up to 24 agents one per line; more are
 * listed by category (in code-unit order of the category names) while the
 * category lines stay within 8000 characters.
 */
export function buildAvailableAgentsText(agents: readonly AgentDefinition[]): string {
  const header = PROMPT_TEXTS["available-agents-header"];
  if (agents.length <= MAX_LISTED_AGENTS) {
    return header + agents.map((agent) => `- ${agent.name}: ${agent.description ?? ""}`).join("\n");
  }
  const byCategory = new Map<string, string[]>();
  for (const agent of agents) {
    const category = agentCategory(agent.name);
    byCategory.set(category, [...(byCategory.get(category) ?? []), agent.name]);
  }
  const lines: string[] = [];
  let used = 0;
  for (const category of [...byCategory.keys()].sort()) {
    const names = byCategory.get(category)!;
    const line = `**${category}** (${names.length}): ${names.join("、")}`;
    if (used + line.length > AGENT_CATEGORIES_BUDGET) {
      lines.push(fillPromptText(AGENT_CUT_MARKER, { n: String(agents.length) }));
      break;
    }
    used += line.length;
    lines.push(line);
  }
  return `${header}${PROMPT_TEXTS["agent-categories-intro"]}\n\n${lines.join("\n")}`;
}

// ------------------------------------------------------------- loading

async function embeddedPythonPresent(): Promise<boolean> {
  const present = agentService("hasEmbeddedPython", "the embedded Python section");
  if (!present) return false;
  try {
    return (await present()) === true;
  } catch (error) {
    log.warn("Could not tell whether the embedded Python runtime is present:", error);
    return false;
  }
}

/** The global and the workspace memory index joined; null when the memories cannot be loaded. */
async function memoryIndexText(workspace: string | null): Promise<string | null> {
  const load = agentService("loadMemoryIndex", "the memory sections");
  if (!load) return null;
  try {
    const indexes = await Promise.all([load(null), workspace ? load(workspace) : Promise.resolve("")]);
    return indexes.filter((index) => index !== "").join("\n");
  } catch (error) {
    log.warn("Failed to load memories:", error);
    return null;
  }
}

async function projectRulesText(workspace: string | null): Promise<string> {
  try {
    return await composeProjectRules(workspace);
  } catch (error) {
    log.warn("Failed to load project rules:", error);
    return "";
  }
}

async function outputFolder(conversationId: string): Promise<string | null> {
  try {
    return await getSessionOutputDir(conversationId);
  } catch (error) {
    log.warn("Failed to prepare the conversation's output folder:", error);
    return null;
  }
}

function isConnected(server: string): boolean {
  // Without the MCP manager no server is connected.
  const manager = peekToolService("mcpManager");
  try {
    return manager?.isConnected(server) === true;
  } catch (error) {
    log.warn(`Could not tell whether the MCP server ${server} is connected:`, error);
    return false;
  }
}

/** `questionId`: the user message the prompt is built for, which is not counted yet. */
function soulBootstrapDue(questionId: string | undefined): boolean {
  if (useSettingsStore.getState().soulInitialized) return false;
  return Object.values(useChatStore.getState().conversations).some(
    (conversation) =>
      conversation.messages.filter((message) => message.role === "user" && message.id !== questionId).length >=
      SOUL_BOOTSTRAP_USER_MESSAGES,
  );
}

// ------------------------------------------------------------ sections

type Add = (name: string, text: string, cacheable: boolean) => void;

function addForkSections(add: Add, skill: SkillRecord, content: string): void {
  add("fork-task", FORK_TASK_HEADING + content, true);
  const loader = toolService("skillLoader", "the preloaded skills");
  const preloaded = (skill.preloadSkills ?? []).flatMap((name) => {
    const found = loader?.getSkill(name);
    return found ? [found] : [];
  });
  if (preloaded.length > 0) {
    add("preload-skills", PRELOAD_SKILLS_HEADING + preloaded.map((s) => `### ${s.name}\n${s.content}`).join("\n\n"), true);
  }
  const agent = skill.agent ? agentService("agentLoader", "the fork skill's agent identity")?.getAgent(skill.agent) : undefined;
  add("identity", IDENTITY_HEADING + (agent?.systemPrompt || SHORT_IDENTITY), true);
}

function addSkillSections(add: Add, conversationId: string, fork: boolean): void {
  const loader = toolService("skillLoader", "the skill list of the system prompt");
  if (!loader) return;
  const settings = useSettingsStore.getState();
  let enabled: SkillRecord[];
  let disabled: string[];
  try {
    if (!loader.getAvailableSkills) throw new Error("the skill loader cannot list its skills");
    const offered = loader.getAvailableSkills().filter((skill) => skill.userInvocable !== false && !skill.disableAutoInvoke);
    const off = new Set(settings.disabledSkills);
    enabled = offered.filter((skill) => !off.has(skill.name));
    disabled = offered.filter((skill) => off.has(skill.name)).map((skill) => skill.name);
  } catch (error) {
    log.warn("Failed to load available skills for system prompt:", error);
    return;
  }
  if (enabled.length === 0 && disabled.length === 0) return;

  if (!fork) {
    const guidance = SKILLS_GUIDANCE_TEXTS[settings.soul?.proactivity] ?? SKILLS_GUIDANCE_TEXTS.companion;
    add("skills-guidance", `\n${guidance}`, true);
    addProposalSignal(add, conversationId);
  }
  add("available-skills", buildAvailableSkillsText(enabled, disabled, skillListBudget(settings.contextWindowSize)), true);
}

function addProposalSignal(add: Add, conversationId: string): void {
  const signal = useChatStore.getState().conversations[conversationId]?.pendingProposalSignal;
  if (!signal) return;
  const render = agentService("renderProposalSignalSection", "the skill proposal section");
  if (!render) return;
  try {
    add("proposal-signal", `\n${render(signal)}`, false);
  } catch (error) {
    log.warn("Failed to render the skill proposal signal:", error);
    return;
  }
  useChatStore.getState().setPendingProposalSignal(conversationId, null);
}

function addAgentSection(add: Add): void {
  const loader = agentService("agentLoader", "the agent list of the system prompt");
  if (!loader) return;
  try {
    const off = new Set(useSettingsStore.getState().disabledAgents);
    const agents = loader.getAvailableAgents().filter((agent) => agent.name !== DEFAULT_AGENT_NAME && !off.has(agent.name));
    if (agents.length > 0) add("available-agents", buildAvailableAgentsText(agents), true);
  } catch (error) {
    log.warn("Failed to load available agents for system prompt:", error);
  }
}

/** The content guard, then the user where the skill's origin asks for it, decide on the commands of this content. */
function slashSkillGate(skill: SkillRecord, content: string, conversationId: string) {
  const { name, source, skillDir, filePath } = skill;
  return skillCommandGate({ name, source, skillDir, filePath, content, hooks: skill.hooks as SkillHooks | undefined }, { conversationId });
}

export interface PromptSectionOptions {
  /**
   * The user message the prompt answers when it is already in the
   * conversation (the loop shows it before the prompt is built); the
   * sections are those of the conversation before it.
   */
  questionId?: string;
}

/**
 * The loop's system prompt sections, in order. `persona` is the persona text
 * (in its Windows form on Windows). Reads the personality and rules files and
 * the memory index, runs a slash-picked skill's inline commands, and never
 * fails because one of them is missing or broken.
 */
export async function buildPromptSections(
  route: InputRoute,
  persona: string,
  conversationId: string,
  imContext?: ImContext | null,
  options: PromptSectionOptions = {},
): Promise<PromptSection[]> {
  const windows = isWindows();
  const skill = route.type === "skill" && route.skill && route.skillContent ? route.skill : undefined;
  const fork = skill?.context === "fork";

  // The workspace of an IM run is its channel's; otherwise the open one (unknown without the workspace store).
  const workspaceStore = imContext ? undefined : agentService("getWorkspacePath", "the workspace section");
  const workspace = imContext ? imContext.workspacePath || null : (workspaceStore?.() ?? null);
  const needsOutputFolder = imContext ? !workspace : workspaceStore !== undefined && !workspace;

  const [personality, skillContent, outputDir, python, rules, memoryIndex] = await Promise.all([
    fork ? Promise.resolve("") : readSoulFile(),
    skill
      ? prepareSkillContent(
          route.skillContent!,
          route.args ?? "",
          skill.skillDir ?? "",
          conversationId,
          slashSkillGate(skill, route.skillContent!, conversationId),
        )
      : Promise.resolve(""),
    needsOutputFolder ? outputFolder(conversationId) : Promise.resolve(null),
    embeddedPythonPresent(),
    fork ? Promise.resolve("") : projectRulesText(workspace),
    fork ? Promise.resolve(null) : memoryIndexText(workspace),
  ]);

  const sections: PromptSection[] = [];
  const add: Add = (name, text, cacheable) => void sections.push({ name, text, cacheable });
  const soul = personality || DEFAULT_PERSONALITY;

  // 1. Identity and task.
  if (skill && fork) {
    addForkSections(add, skill, skillContent);
  } else if (skill) {
    add("persona", persona, true);
    add("soul", SOUL_HEADING_SKILL + soul, true);
    add("skill-content", SKILL_CONTENT_HEADING + skillContent, true);
  } else {
    add("persona", persona, true);
    add("soul", SOUL_HEADING + soul, true);
    add("planning", promptText("execution-rules", { windows }) + promptText("execution-examples", { windows }), true);
  }

  // 2. The one-time personality bootstrap; checked and marked at once, so one loop shows it.
  if (!skill && soulBootstrapDue(options.questionId)) {
    add("soul-bootstrap", PROMPT_TEXTS["soul-bootstrap"], false);
    useSettingsStore.getState().setSoulInitialized(true);
  }

  // 3. Time.
  add("current-time", CURRENT_TIME_HEADING + currentTimeText(new Date()), false);

  // 4. Where files go.
  if (imContext) {
    if (workspace) {
      add("workspace-im", fillPromptText(PROMPT_TEXTS["workspace-im"], { workspacePath: workspace, platform: imContext.platform }), true);
    } else if (outputDir !== null) {
      add("workspace-im-no-dir", fillPromptText(PROMPT_TEXTS["workspace-im-no-dir"], { platform: imContext.platform, outputDir }), true);
    }
    const capability = imContext.capability ? IM_CAPABILITY_TEXTS[imContext.capability] : undefined;
    if (capability) add("im-capability", capability, true);
    add("im-style", PROMPT_TEXTS["im-style"], true);
  } else if (workspace) {
    add("workspace", fillPromptText(PROMPT_TEXTS.workspace, { workspacePath: workspace }), true);
  } else if (outputDir !== null) {
    add("workspace-hint", fillPromptText(PROMPT_TEXTS["workspace-hint"], { outputDir }), true);
  }

  // 5-6. The machine.
  if (python) add("python-runtime", PROMPT_TEXTS["python-runtime"], true);
  if (windows) add("windows-guide", PROMPT_TEXTS["windows-guide"], true);

  if (!fork) {
    // 7. Rules.
    if (rules !== "") add("project-rules", fillPromptText(PROMPT_TEXTS["project-rules"], { rules }), true);

    // 8. Memories, computer use and the browser.
    if (memoryIndex !== null) {
      if (memoryIndex.trim() !== "") add("memory-index", fillPromptText(PROMPT_TEXTS["memory-index"], { memoryIndex }), true);
      add("memory-mgmt", PROMPT_TEXTS["memory-mgmt"], true);
    }
    add("computer-use", promptText("computer-use", { windows }), true);
    if (!isConnected(BROWSER_BRIDGE_SERVER)) {
      const playwright = isConnected(PLAYWRIGHT_SERVER) ? PROMPT_TEXTS["browser-guide-playwright"] : "";
      add("browser-guide", PROMPT_TEXTS["browser-guide"] + playwright, true);
    }

    // 9. The routed agent's role.
    if (route.definition?.systemPrompt) add("agent-role", AGENT_ROLE_HEADING + route.definition.systemPrompt, true);
  }

  // 10-11. What can be used or delegated to.
  addSkillSections(add, conversationId, fork);
  addAgentSection(add);

  // 12.
  add("safety-anchor", PROMPT_TEXTS["safety-anchor"], true);
  return sections;
}

// ---------------------------------------------------- merging, joining

/**
 * Neighbouring sections of equal cacheability become one: texts joined with
 * "\n\n", names with "+". The result alternates cacheable and not cacheable.
 */
export function mergePromptSections(sections: readonly PromptSection[]): PromptSection[] {
  const merged: PromptSection[] = [];
  for (const section of sections) {
    const current = merged.at(-1);
    if (current && current.cacheable === section.cacheable) {
      current.text = `${current.text}\n\n${section.text}`;
      current.name = `${current.name}+${section.name}`;
    } else {
      merged.push({ name: section.name, text: section.text, cacheable: section.cacheable });
    }
  }
  return merged;
}

/** The system prompt text: the sections' texts joined with "\n\n". */
export function joinPromptSections(sections: readonly PromptSection[]): string {
  return sections.map((section) => section.text).join("\n\n");
}
