// The memory and bookkeeping tools, for the built-in registration.

import type { ToolDefinition } from "../types";
import { logTaskCompletionTool, todoWriteTool, updateSoulTool } from "./bookkeepingTools";
import { readMemoryTool, recallTool, updateMemoryTool } from "./memoryTools";

export { appendTaskLog, readTaskLog, type TaskLogEntry } from "./taskLog";
export { provideMemoryToolServices, type MemoryToolServices } from "./services";

/** update_memory, recall, read_memory, todo_write, log_task_completion and update_soul. */
export function memoryTools(): ToolDefinition[] {
  return [updateMemoryTool, recallTool, readMemoryTool, todoWriteTool, logTaskCompletionTool, updateSoulTool];
}
