/**
 * Tuning a skill's description: test_skill_trigger asks the model, once per
 * query, whether it would pick the skill from a list of all skills, and
 * improve_skill_description asks it for a better description from the
 * failures of such a test. Both make single model calls outside the
 * conversation; the calls of one test run one after another.
 */

import { errorMessage } from "../../base/errors";
import type { ToolDefinition as ModelTool } from "../../llm";
import { callSignalOf } from "../../permissions/agentRuns";
import { skillLoader } from "../../skills/skillLoader";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolContext, ToolDefinition } from "../types";
import { runOneShotModelCall } from "./oneShot";

/** At most this many queries are sent in one test. */
export const TRIGGER_TEST_QUERY_LIMIT = 20;
const TRIGGER_MAX_TOKENS = 256;
const IMPROVE_MAX_TOKENS = 1024;
const DESCRIPTION_LIMIT = 1024;
const SKILL_CONTENT_CHARS = 2000;

interface TriggerQuery {
  query: string;
  should_trigger: boolean;
}

interface TriggerRow extends TriggerQuery {
  did_trigger: boolean;
  pass: boolean;
}

const skillLine = (name: string, description: string) => `- **${name}**: ${description || "(no description)"}`;

/** One line per registered non-draft skill, the tested one with the given description (appended when unknown). */
export function buildTriggerTestSkillList(skillName: string, description: string): string {
  const skills = skillLoader.getAvailableSkills();
  const lines = skills.map((s) => skillLine(s.name, s.name === skillName ? description : s.description));
  if (!skills.some((s) => s.name === skillName)) lines.push(skillLine(skillName, description));
  return lines.join("\n");
}

function triggerSystemPrompt(skillList: string): string {
  return [
    "你是一个AI助手。你有以下可用技能：",
    "",
    skillList,
    "",
    "当用户给你一个任务时，如果某个技能匹配这个任务，你应该使用 use_skill 工具来激活它。",
    "如果没有技能匹配，直接回答用户即可，不要使用任何工具。",
    "",
    "重要：只在任务真正需要该技能时才使用 use_skill。不要对简单的、不需要专门技能的任务使用技能。",
  ].join("\n");
}

/** Offered to the model so it can show its pick; never run. */
const DUMMY_USE_SKILL: ModelTool = {
  name: "use_skill",
  description: "激活一个技能",
  inputSchema: {
    type: "object",
    properties: { skill_name: { type: "string", description: "Name of skill to activate" } },
    required: ["skill_name"],
  },
};

function normalizeQueries(value: unknown): TriggerQuery[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is { query: string; should_trigger?: unknown } => typeof (item as { query?: unknown } | null)?.query === "string")
    .map((item) => ({ query: item.query, should_trigger: item.should_trigger === true || item.should_trigger === "true" }));
}

async function runQuery(query: TriggerQuery, skillName: string, systemPrompt: string, signal: AbortSignal | undefined): Promise<TriggerRow> {
  try {
    const answer = await runOneShotModelCall({
      systemPrompt,
      messages: [{ role: "user", content: query.query }],
      tools: [DUMMY_USE_SKILL],
      maxTokens: TRIGGER_MAX_TOKENS,
      signal,
    });
    const didTrigger = answer.toolCalls.some((call) => call.name === "use_skill" && call.input.skill_name === skillName);
    return { ...query, did_trigger: didTrigger, pass: didTrigger === query.should_trigger };
  } catch {
    return { ...query, did_trigger: false, pass: false };
  }
}

function rowLine(row: TriggerRow): string {
  return [
    row.pass ? "✅ PASS" : "❌ FAIL",
    row.should_trigger ? "should trigger" : "should NOT trigger",
    row.did_trigger ? "triggered" : "not triggered",
    `"${row.query}"`,
  ].join(" | ");
}

function triggerReport(skillName: string, description: string, rows: TriggerRow[], capped: boolean): string {
  const passed = rows.filter((row) => row.pass).length;
  const summary = { total: rows.length, passed, failed: rows.length - passed, pass_rate: `${Math.round((passed / rows.length) * 100)}%` };
  const json = JSON.stringify({ skill_name: skillName, description, summary, results: rows }, null, 2);
  const parts = [json, `概览: ${passed}/${rows.length} 通过 (${summary.pass_rate})`, rows.map(rowLine).join("\n")];
  if (capped) parts.push(`仅测试了前 ${TRIGGER_TEST_QUERY_LIMIT} 条查询（上限 ${TRIGGER_TEST_QUERY_LIMIT}）`);
  return parts.join("\n\n");
}

async function testSkillTrigger(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const skillName = typeof input.skill_name === "string" ? input.skill_name : "";
  const description = typeof input.skill_description === "string" ? input.skill_description : "";
  const queries = normalizeQueries(input.queries);
  if (queries.length === 0) return "Error: 至少需要一条测试查询。";
  const tested = queries.slice(0, TRIGGER_TEST_QUERY_LIMIT);
  const systemPrompt = triggerSystemPrompt(buildTriggerTestSkillList(skillName, description));
  const signal = callSignalOf(context);
  const rows: TriggerRow[] = [];
  for (const query of tested) rows.push(await runQuery(query, skillName, systemPrompt, signal));
  return triggerReport(skillName, description, rows, queries.length > tested.length);
}

export const testSkillTriggerTool: ToolDefinition = {
  name: TOOL_NAMES.TEST_SKILL_TRIGGER,
  description:
    "测试一个技能的 description 是否能被特定查询正确触发。输入技能名称、描述和测试查询，返回每条查询的触发结果和总体通过率。",
  inputSchema: {
    type: "object",
    properties: {
      skill_name: { type: "string", description: "Name of the skill to test" },
      skill_description: { type: "string", description: "Description text to test (the triggering text)" },
      queries: {
        type: "array",
        description: "Test queries, each with expected trigger behavior",
        items: {
          type: "object",
          properties: {
            query: { type: "string", description: "User query to test" },
            should_trigger: { type: "string", description: '"true" or "false" — whether this query should trigger the skill' },
          },
          required: ["query", "should_trigger"],
        },
      },
    },
    required: ["skill_name", "skill_description", "queries"],
  },
  isConcurrencySafe: false,
  execute: testSkillTrigger,
};

// ------------------------------------------------------------ improve_skill_description

interface EvalRow {
  query?: unknown;
  should_trigger?: unknown;
  pass?: unknown;
}

const isTrue = (value: unknown) => value === true || value === "true";

function failureText(rows: EvalRow[]): string {
  const misses = rows.filter((r) => isTrue(r.should_trigger) && !isTrue(r.pass));
  const falseTriggers = rows.filter((r) => !isTrue(r.should_trigger) && !isTrue(r.pass));
  const block = (title: string, found: EvalRow[]) =>
    found.length === 0 ? "" : `${title}\n${found.map((r) => `  - "${String(r.query ?? "")}"`).join("\n")}\n\n`;
  return block("未触发（应该触发但没触发）：", misses) + block("误触发（不应该触发但触发了）：", falseTriggers);
}

function improvePrompt(name: string, current: string, failures: string, skillContent: string): string {
  const reference = skillContent !== "" ? `技能内容（供参考）：\n${Array.from(skillContent).slice(0, SKILL_CONTENT_CHARS).join("")}\n\n` : "";
  return [
    "你在优化一个技能（skill）的 description。这个 description 会出现在 AI 助手的可用技能列表中，AI 根据这个描述决定是否使用该技能。",
    "",
    `技能名称："${name}"`,
    `当前描述："${current}"`,
    "",
    `${failures}${reference}请写出改进后的 description，要求：`,
    "1. 不超过 200 词 / 1024 字符",
    "2. 用祈使句（\"Use this skill when...\"）",
    "3. 聚焦用户意图，而非实现细节",
    "4. 从失败案例中泛化，不要针对具体 query 做特殊处理",
    "5. 让该技能在众多技能中脱颖而出",
    "",
    "只返回新的描述文本，不要加任何解释或标记。",
  ].join("\n");
}

/** Trimmed, without one leading and one trailing quote (double or single). */
export function stripDescriptionQuotes(answer: string): string {
  return answer.trim().replace(/^["']/, "").replace(/["']$/, "");
}

function evalRows(evalResults: unknown): EvalRow[] | null {
  if (typeof evalResults !== "string") return null;
  try {
    const parsed: unknown = JSON.parse(evalResults);
    const results = (parsed as { results?: unknown } | null)?.results;
    return Array.isArray(results) ? results.filter((r): r is EvalRow => typeof r === "object" && r !== null) : [];
  } catch {
    return null;
  }
}

async function improveSkillDescription(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const rows = evalRows(input.eval_results);
  if (rows === null) return "Error: eval_results 不是有效的 JSON。请传入 test_skill_trigger 的返回结果。";
  const current = typeof input.current_description === "string" ? input.current_description : "";
  const failures = failureText(rows);
  if (failures === "") return `当前描述已经 100% 通过测试，无需优化。\n\n当前描述：${current}`;
  const name = typeof input.skill_name === "string" ? input.skill_name : "";
  const skillContent = typeof input.skill_content === "string" ? input.skill_content : "";
  let answer: string;
  try {
    const result = await runOneShotModelCall({
      messages: [{ role: "user", content: improvePrompt(name, current, failures, skillContent) }],
      maxTokens: IMPROVE_MAX_TOKENS,
      signal: callSignalOf(context),
    });
    answer = result.text;
  } catch (error) {
    return `Error: LLM 调用失败 — ${errorMessage(error)}`;
  }
  const improved = stripDescriptionQuotes(answer);
  const charCount = Array.from(improved).length;
  return JSON.stringify(
    { original_description: current, improved_description: improved, char_count: charCount, over_limit: charCount > DESCRIPTION_LIMIT },
    null,
    2,
  );
}

export const improveSkillDescriptionTool: ToolDefinition = {
  name: TOOL_NAMES.IMPROVE_SKILL_DESCRIPTION,
  description:
    "根据触发测试结果，使用 LLM 优化技能的 description 以提升触发准确率。传入当前描述、测试结果、技能内容，返回改进版描述。",
  inputSchema: {
    type: "object",
    properties: {
      skill_name: { type: "string", description: "Skill name" },
      current_description: { type: "string", description: "Current skill description to improve" },
      skill_content: { type: "string", description: "Full SKILL.md content (for context)" },
      eval_results: { type: "string", description: "JSON string of test_skill_trigger results" },
    },
    required: ["skill_name", "current_description", "eval_results"],
  },
  isConcurrencySafe: false,
  execute: improveSkillDescription,
};
