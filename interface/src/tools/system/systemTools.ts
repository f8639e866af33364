/**
 * The desktop as the model reaches it: the platform and the usual folders,
 * the clipboard's text, and system notifications. Reading the clipboard asks
 * the user first (it often holds passwords, and other tools can send what the
 * model has read out of the machine). Every tool answers a text and never
 * throws.
 */

import { getStrings } from "../../i18n";
import { readClipboardTextOrEmpty, writeClipboardText } from "../../platform/clipboard";
import { isPermissionGranted, requestPermission, sendNotification } from "../../platform/notification";
import { getSystemPaths } from "../registry";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolDefinition } from "../types";
import { errorMessage } from "../../base/errors";

export const getSystemInfoTool: ToolDefinition = {
  name: TOOL_NAMES.GET_SYSTEM_INFO,
  description: "获取系统环境信息（主目录、桌面、文档、下载等路径）。首次需要定位文件时使用。返回平台类型和常用目录的绝对路径。",
  inputSchema: { type: "object", properties: {} },
  isConcurrencySafe: true,
  async execute() {
    try {
      const paths = await getSystemPaths();
      return [
        "System Information:",
        `- Platform: ${paths.platform}`,
        `- Username: ${paths.username}`,
        `- Home Directory: ${paths.home}`,
        `- Desktop: ${paths.desktop}`,
        `- Documents: ${paths.documents}`,
        `- Downloads: ${paths.downloads}`,
      ].join("\n");
    } catch (error) {
      return `Error getting system info: ${errorMessage(error)}`;
    }
  },
};

export const CLIPBOARD_EMPTY = "[clipboard is empty]";
export const CLIPBOARD_READ_REFUSED = "Error reading clipboard: the user did not allow reading the clipboard.";

export const clipboardReadTool: ToolDefinition = {
  name: TOOL_NAMES.CLIPBOARD_READ,
  description: '读取系统剪贴板中的文本内容。当用户提到"剪贴板"、"粘贴板"、"我复制的内容"时使用。返回剪贴板文本或空提示。',
  inputSchema: { type: "object", properties: {} },
  isConcurrencySafe: true,
  confirmation: {
    request: () => {
      const texts = getStrings().commandConfirm;
      return { command: texts.clipboardRead, reason: texts.clipboardReadReason };
    },
    refused: CLIPBOARD_READ_REFUSED,
  },
  async execute() {
    try {
      const text = await readClipboardTextOrEmpty();
      return text === "" ? CLIPBOARD_EMPTY : text;
    } catch (error) {
      return `Error reading clipboard: ${errorMessage(error)}`;
    }
  },
};

export const clipboardWriteTool: ToolDefinition = {
  name: TOOL_NAMES.CLIPBOARD_WRITE,
  description: "将文本内容写入系统剪贴板。",
  inputSchema: {
    type: "object",
    properties: { text: { type: "string", description: "Text content to write to clipboard" } },
    required: ["text"],
  },
  isConcurrencySafe: false,
  async execute(input) {
    try {
      if (typeof input.text !== "string") throw new Error("text must be a string");
      await writeClipboardText(input.text);
      return "Text copied to clipboard.";
    } catch (error) {
      return `Error writing to clipboard: ${errorMessage(error)}`;
    }
  },
};

export const systemNotifyTool: ToolDefinition = {
  name: TOOL_NAMES.SYSTEM_NOTIFY,
  description: '发送系统桌面通知。当用户要求"完成后通知我"或需要重要提醒时使用。',
  inputSchema: {
    type: "object",
    properties: {
      title: { type: "string", description: "Notification title" },
      body: { type: "string", description: "Notification body text" },
    },
    required: ["title", "body"],
  },
  isConcurrencySafe: true,
  async execute(input) {
    try {
      const { title, body } = input;
      if (typeof title !== "string" || typeof body !== "string") throw new Error("title and body must be strings");
      let granted = await isPermissionGranted();
      if (!granted) granted = (await requestPermission()) === "granted";
      if (!granted) return "Notification permission denied by the user.";
      await sendNotification({ title, body });
      return "Notification sent.";
    } catch (error) {
      return `Error sending notification: ${errorMessage(error)}`;
    }
  },
};

/** The four system tools, for the built-in registration. */
export function systemTools(): ToolDefinition[] {
  return [getSystemInfoTool, clipboardReadTool, clipboardWriteTool, systemNotifyTool];
}
