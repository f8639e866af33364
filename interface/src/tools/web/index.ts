// The tools that reach outside the machine or report to the user.

import type { ToolDefinition } from "../types";
import { generateImageTool } from "./generateImage";
import { httpFetchTool } from "./httpFetch";
import { reportPlanTool } from "./reportPlan";
import { webSearchTool } from "./webSearch";

export function builtinWebTools(): ToolDefinition[] {
  return [reportPlanTool, generateImageTool, httpFetchTool, webSearchTool];
}
