/**
 * One model call outside any conversation, with the active provider, model
 * and key: the streamed text joined and the tool calls the model asked for
 * (never executed). Adapter errors reach the caller as they are.
 */

import { createLLMAdapter, type Message, type ToolDefinition } from "../../llm";
import { getActiveApiKey, getActiveProvider, getEffectiveModel } from "../../settings/helpers";
import { useSettingsStore } from "../../settings/settingsStore";

export interface OneShotRequest {
  systemPrompt?: string;
  messages: Array<{ role: "user" | "assistant"; content: string }>;
  tools?: ToolDefinition[];
  /** 4096 when absent. */
  maxTokens?: number;
  signal?: AbortSignal;
}

export interface OneShotResult {
  text: string;
  toolCalls: Array<{ name: string; input: Record<string, unknown> }>;
}

const DEFAULT_MAX_TOKENS = 4096;

export async function runOneShotModelCall(request: OneShotRequest): Promise<OneShotResult> {
  const settings = useSettingsStore.getState();
  const provider = getActiveProvider(settings);
  const now = Date.now();
  const messages: Message[] = request.messages.map((m, i) => ({ id: `llmcall-${i}`, role: m.role, content: m.content, timestamp: now }));
  const result: OneShotResult = { text: "", toolCalls: [] };
  await createLLMAdapter(provider?.apiFormat).chat(
    messages,
    {
      model: getEffectiveModel(settings),
      apiKey: getActiveApiKey(settings),
      ...(provider?.baseUrl ? { baseUrl: provider.baseUrl } : {}),
      ...(request.systemPrompt !== undefined ? { systemPrompt: request.systemPrompt } : {}),
      ...(request.tools ? { tools: request.tools } : {}),
      maxTokens: request.maxTokens ?? DEFAULT_MAX_TOKENS,
      ...(request.signal ? { signal: request.signal } : {}),
    },
    (event) => {
      if (event.type === "text") result.text += event.text;
      else if (event.type === "tool_use") result.toolCalls.push({ name: event.name, input: event.input });
    },
  );
  return result;
}
