/** The short account of the parent conversation a sub-agent gets as its background. */

import { useChatStore } from "../../chat/store/chatStore";
import { messageText, type Message } from "../../llm";

const MAX_MESSAGES = 10;
const MAX_CHARS = 300;

function line(message: Message, text: string): string {
  const speaker = message.role === "user" ? "用户" : "助手";
  const cut = text.length > MAX_CHARS ? `${text.slice(0, MAX_CHARS)}...` : text;
  const tools = message.toolCalls ?? [];
  const used = tools.length > 0 ? ` [使用工具: ${tools.map((call) => call.name).join(", ")}]` : "";
  return `${speaker}: ${cut}${used}`;
}

/** The last ten messages that have text, one line each; empty when there are none. */
export function summarizeForSubagent(messages: readonly Message[]): string {
  return messages
    .map((message) => ({ message, text: messageText(message) }))
    .filter(({ text }) => text !== "")
    .slice(-MAX_MESSAGES)
    .map(({ message, text }) => line(message, text))
    .join("\n");
}

/** The summary of a conversation loaded in the store; empty when it is not loaded. */
export function summarizeConversationForSubagent(conversationId: string): string {
  const conversation = useChatStore.getState().conversations[conversationId];
  return conversation ? summarizeForSubagent(conversation.messages) : "";
}
