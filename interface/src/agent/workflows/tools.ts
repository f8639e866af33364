/**
 * The two tools through which the model reaches workflows: one lists them,
 * the other runs one and answers its report. Both always answer a text.
 */

import { errorMessage } from "../../base/errors";
import { joinPath } from "../../platform/paths";
import { agentLoader } from "../../skills/agentLoader";
import { TOOL_NAMES } from "../../tools/common/toolNames";
import type { ToolContext, ToolDefinition } from "../../tools/types";
import type { SubagentCaller } from "../../permissions/agentRuns";
import { callerOf, withSignal } from "../subagents/caller";
import { runSubagent } from "../subagents/runner";
import { runWorkflow, type NodeResult, type WorkflowNodeRunner } from "./engine";
import { findWorkflow, findWorkflowsFolder, listWorkflowFiles, readWorkflowFile, workflowName } from "./folder";
import type { Workflow } from "./parse";

const LIST_DESCRIPTION =
  "列出所有可用的多 agent 工作流（builtin-graphs 中的 YAML 图）。每个工作流包含名字、描述、需要的输入字段，可直接用 run_workflow 触发。";
const RUN_DESCRIPTION =
  "运行一个预定义的多 agent 工作流（YAML 图）。图按 DAG 调度，独立节点并行，依赖节点等上游产出。先用 list_workflows 看可选项。注意：调用此工具会启动多个子 agent，每个节点都消耗 token，复杂图可能跑 1-5 分钟。";
const NAME_DESCRIPTION = '工作流名称（builtin-graphs 下 YAML 文件名，不带后缀）。例如 "weekly-report"、"red-blue"。';
const INPUTS_DESCRIPTION = "工作流的运行时输入（覆盖 YAML 里 inputs 段的默认值）。键名要跟 YAML 里 inputs 段一致。";

const FOLDER_NOT_FOUND =
  "未找到 builtin-graphs 目录。开发时在当前目录的 ../builtin-graphs 或 builtin-graphs 中查找，打包后的应用在资源目录的 builtin-graphs 中查找。";
const USAGE_LINE = '调用方式：`run_workflow({ name: "weekly-report", inputs: { range: "本周" } })`';
const NAME_REQUIRED = "Error: 必须提供 name 参数（工作流名）";

const MARKS: Record<NodeResult["status"], string> = { completed: "✓", failed: "✗", skipped: "⊘" };

function describeWorkflow(fileName: string, workflow: Workflow): string[] {
  const lines = [`### ${workflowName(fileName)}`, `- 名称：${workflow.name}`];
  if (workflow.description !== undefined) lines.push(`- 描述：${workflow.description}`);
  lines.push(`- 节点数：${workflow.nodes.length}`);
  if (workflow.inputs.size > 0) {
    const inputs = [...workflow.inputs].map(([key, value]) => `${key}=${JSON.stringify(value) ?? "null"}`);
    lines.push(`- 输入参数（默认值）：${inputs.join(", ")}`);
  }
  lines.push(`- 涉及代理：${[...new Set(workflow.nodes.map((node) => node.agent))].join(" / ")}`, "");
  return lines;
}

export async function listWorkflows(): Promise<string> {
  const folder = await findWorkflowsFolder();
  if (!folder) return FOLDER_NOT_FOUND;
  let files: string[];
  try {
    files = await listWorkflowFiles(folder);
  } catch (error) {
    return `读取 builtin-graphs 目录失败：${errorMessage(error)}`;
  }
  if (files.length === 0) return "builtin-graphs 目录为空。";
  const lines = [`找到 ${files.length} 个工作流：`, ""];
  for (const file of files) {
    const read = await readWorkflowFile(joinPath(folder, file));
    if (read.ok) lines.push(...describeWorkflow(file, read.workflow));
    else lines.push(`### ${file} ⚠️ 解析失败：${read.error}`, "");
  }
  lines.push(USAGE_LINE);
  return lines.join("\n");
}

/** Each node's task goes to its agent as a sub-agent run with the caller's rights, stopped with it. */
function nodeRunner(caller: SubagentCaller): WorkflowNodeRunner {
  return {
    findAgent: (name) => agentLoader.getAgent(name),
    run: (agent, task, signal) => runSubagent({ agent, task, caller: signal ? withSignal(caller, signal) : caller }),
  };
}

/** What a tool answers for a failure nothing else caught. */
const failureText = (error: unknown) => `Error: ${errorMessage(error)}`;

const seconds = (ms: number) => `${(ms / 1000).toFixed(1)}s`;

export async function runWorkflowTool(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const name = typeof input.name === "string" ? input.name.trim() : "";
  if (name === "") return NAME_REQUIRED;
  const folder = await findWorkflowsFolder();
  const workflow = folder ? await findWorkflow(folder, name) : null;
  if (!workflow) return `Error: 没有找到工作流 "${name}"。先调 list_workflows 看可用列表。`;
  const runInputs = input.inputs !== null && typeof input.inputs === "object" && !Array.isArray(input.inputs) ? (input.inputs as Record<string, unknown>) : {};

  const caller = callerOf(context);
  const lines = [`## 工作流：${workflow.name}`, workflow.description ?? "", `节点数：${workflow.nodes.length}，开始执行...`, ""];
  try {
    const result = await runWorkflow(workflow, runInputs, {
      runner: nodeRunner(caller),
      signal: caller.signal,
      onNodeStart: (id) => lines.push(`▶ [${id}] 开始`),
      onNodeEnd: (id, node) =>
        lines.push(`${MARKS[node.status]} [${id}] ${node.status} · ${seconds(node.durationMs)}${node.error ? ` · ${node.error}` : ""}`),
    });
    lines.push("", "---", "## 最终产出", result.finalOutput || "（无最终输出）");
    const unfinished = workflow.nodes.filter((node) => result.nodes.get(node.id)?.status !== "completed");
    if (unfinished.length > 0) {
      lines.push("", "---", `## 失败/跳过节点 (${unfinished.length})`);
      for (const node of unfinished) {
        const outcome = result.nodes.get(node.id);
        lines.push(`- ${node.id}: ${outcome?.status ?? "unknown"} — ${outcome?.error || "未知原因"}`);
      }
    }
  } catch (error) {
    lines.push("", `✗ 工作流执行失败：${errorMessage(error)}`);
  }
  return lines.join("\n");
}

export function workflowTools(): ToolDefinition[] {
  return [
    {
      name: TOOL_NAMES.LIST_WORKFLOWS,
      description: LIST_DESCRIPTION,
      inputSchema: { type: "object", properties: {} },
      isConcurrencySafe: true,
      execute: () => listWorkflows().catch(failureText),
    },
    {
      name: TOOL_NAMES.RUN_WORKFLOW,
      description: RUN_DESCRIPTION,
      inputSchema: {
        type: "object",
        properties: {
          name: { type: "string", description: NAME_DESCRIPTION },
          inputs: { type: "object", description: INPUTS_DESCRIPTION },
        },
        required: ["name"],
      },
      execute: (input, context) => runWorkflowTool(input, context).catch(failureText),
    },
  ];
}
