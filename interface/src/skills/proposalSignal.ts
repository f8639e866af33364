// After a finished run: whether the assistant should be nudged to save what
// it just did as a skill draft, and the prompt section that nudges it.

import type { Message, ToolCall } from "../chat/store/types";

/** A type alias (not an interface) so it can be stored as a plain record on the conversation. */
export type ProposalSignal = {
  computedAt: number;
  toolCallCount: number;
  /** Always false: a run with errors gives no signal. */
  hadErrors: false;
  usedSkill: boolean;
  triggerLevel: string;
};

/** Visible tool calls a run needs before a proposal is suggested; "shy" never suggests one. */
export const PROPOSAL_THRESHOLDS: Readonly<Record<string, number>> = { companion: 5, butler: 3 };

const thresholdFor = (proactivity: string): number | null =>
  proactivity === "shy" ? null : (PROPOSAL_THRESHOLDS[proactivity] ?? PROPOSAL_THRESHOLDS.companion!);

const isProposingCreate = (call: ToolCall): boolean =>
  call.name === "skill_manage" && call.input?.action === "create" && call.input?.agent_proposed === true;

/** The signal for the messages of one finished run, or null when the assistant should not be nudged. */
export function computeProposalSignal(messages: readonly Message[], proactivity: string): ProposalSignal | null {
  const threshold = thresholdFor(proactivity);
  if (threshold === null) return null;
  const calls = messages.flatMap((m) => m.toolCalls ?? []);
  const visible = calls.filter((call) => call.hidden !== true);
  if (visible.length < threshold) return null;
  if (visible.some((call) => call.isError === true)) return null;
  const usedSkill = calls.some((call) => call.name === "use_skill") || messages.some((m) => m.skill !== undefined && m.skill !== null);
  if (calls.some(isProposingCreate)) return null;
  return { computedAt: Date.now(), toolCallCount: visible.length, hadErrors: false, usedSkill, triggerLevel: proactivity };
}

const USED_SKILL_NOTE = "（本轮用过已有 skill — 如果要沉淀的是新模式而非重复调用同一 skill，才考虑 create）";

/**
 * The system-prompt section for a signal. It also takes the signal as stored
 * on the conversation record, so the fields are read leniently.
 */
export function renderProposalSignalSection(signal: ProposalSignal | Readonly<Record<string, unknown>>): string {
  const count = typeof signal.toolCallCount === "number" ? signal.toolCallCount : 0;
  const note = signal.usedSkill === true ? USED_SKILL_NOTE : "";
  return [
    "## 上一轮动作回顾",
    `刚完成了 ${count} 步工具调用，无错误${note}。`,
    "",
    "如果这次流程**值得复用**（以后可能再做同类任务），考虑调用",
    "`skill_manage(action='create', agent_proposed=true, trigger_reason='一句话说明')`",
    "把经验沉淀成 skill 草稿——用户会在对话里看到提议卡片审核，采纳后下次自动可用。",
    "",
    "**不要调**的情况：",
    '- 一次性操作（"帮我找一下这个文件"这种随手问的）',
    "- 流程高度依赖本次具体参数，不能泛化",
    "- 已有相近 skill 覆盖该场景",
    "",
    '只有明确判断"值得"才调；不确定就别调，让用户主动提出。',
  ].join("\n");
}
