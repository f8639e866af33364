/** Sub-agents: the runner of one delegated run, its cancellation handles and the parent's summary. */

export {
  CALL_CANCELLED_TEXT,
  CANCELLED_TEXT,
  NO_RESULT_TEXT,
  SubagentResult,
  runSubagent,
  runSubagentText,
  subagentTools,
  type SubagentProgressEvent,
  type SubagentRunOptions,
} from "./runner";
export { callerOf, refuseApproval, withSignal, type SubagentCaller } from "./caller";
export {
  MAX_BACKGROUND_AGENTS,
  canStartBackgroundAgent,
  completeBackgroundAgent,
  escapeAgentResultMarks,
  failBackgroundAgent,
  getBackgroundAgent,
  getBackgroundAgentsVersion,
  listBackgroundAgents,
  listRunningBackgroundAgents,
  registerBackgroundAgent,
  removeBackgroundAgent,
  removeConversationBackgroundAgents,
  setConversationsProvider,
  stopBackgroundAgent,
  subscribeBackgroundAgents,
  updateBackgroundAgentActivity,
  type BackgroundAgentTask,
} from "./background";
export { delegateStepProgress } from "./progress";
export { abortSubagent, createSubagentAbort, newSubagentId, type SubagentAbort } from "./abort";
export { summarizeConversationForSubagent, summarizeForSubagent } from "./summary";
export { SUBAGENT_SAFETY_RULES, buildSubagentPrompt } from "./systemPrompt";
