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
export { abortSubagent, createSubagentAbort, newSubagentId, type SubagentAbort } from "./abort";
export { summarizeConversationForSubagent, summarizeForSubagent } from "./summary";
export { SUBAGENT_SAFETY_RULES, buildSubagentPrompt } from "./systemPrompt";
