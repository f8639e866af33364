// The texts the agent loop itself writes into a conversation, word for word.

export const MISSING_KEY_TEXT = "请先在设置中配置你的 API Key。";
export const MISSING_KEY_ERROR = "API Key not configured";

export const missingToolsText = (names: string) =>
  `这个技能需要一些工具但当前不可用哦：${names}。检查一下相关 MCP 服务器是否已连接～`;
export const missingToolsError = (names: string) => `Missing required tools: ${names}`;

export const COMPRESSION_HINT =
  "\n[本轮对话历史经过压缩，较早的细节已摘要化。如果用户提到你不确定的早期细节，坦诚告知并请用户确认，不要编造。]";

export const CONTEXT_TOO_LONG_NOTICE = "\n*上下文过长，正在优化上下文...*";

export const MAX_TOKENS_RESUME =
  "Output token limit reached. Resume directly — no apology, no recap of what you were doing. Pick up mid-thought if that is where the cut happened. Break remaining work into smaller pieces.";

export const maxTokensExhaustedText = (n: number) =>
  [
    `**Error:** 模型连续 ${n} 次输出达到 token 上限仍未完成。建议：`,
    "1. 缩短当前对话或开启新会话",
    "2. 把任务拆分成更小的步骤",
    "3. 切换到上下文更大的模型",
    "4. 写入大文件时让模型用 `run_command` + heredoc 追加（`>>`）而非单次 `write_file`",
  ].join("\n");
export const MAX_TOKENS_EXHAUSTED_ERROR = "Max output tokens recovery exhausted";

export const toolsUpdatedText = (added: string[], removed: string[]) =>
  [
    "[系统通知] 可用工具已更新。",
    ...(added.length > 0 ? [`新增: ${added.join(", ")}`] : []),
    ...(removed.length > 0 ? [`移除: ${removed.join(", ")}`] : []),
    "请根据最新的工具列表继续执行任务。",
  ].join("\n");

export const TIMEOUT_ERROR_NAME = "TimeoutError";
export const WATCHDOG_REASON = "Turn watchdog deadline exceeded (30min)";
export const timeoutText = (reason: string) => `**网络/模型超时**：${reason}\n请重试，或更换更快的模型 / 调高 TURN_TIMEOUT_MS。`;

export const INTERRUPTED_BY_TIMEOUT = "[Tool execution interrupted by timeout]";
export const INTERRUPTED_BY_USER = "[Tool execution interrupted by user]";

export const VISION_HINT =
  "当前模型可能不支持图片/视觉输入，请尝试移除图片或切换到支持视觉的模型（如 Claude、GPT-4o）。";

/** The notice title of a conversation without one. */
export const UNTITLED_TASK = "任务";
