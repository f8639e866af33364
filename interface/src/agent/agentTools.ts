/** The built-in tools that run agents; they live with the agent, so start-up hands them to the tool registry. */

import type { ToolDefinition } from "../tools/types";
import { delegateToAgentTool } from "./subagents/delegateTool";
import { workflowTools } from "./workflows";

export function agentToolDefinitions(): ToolDefinition[] {
  return [delegateToAgentTool, ...workflowTools()];
}
