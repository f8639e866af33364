// The generate_image tool: asks the image service of the settings for one
// picture (an images-generation endpoint, or the chat route of a Gemini image
// model) and saves it. The chat service's key stands in for a missing image
// key only when the image address is that same service's own address, so a
// key is never sent to a host it was not given for.

import { fromBase64 } from "../../platform/base64";
import { downloadDir } from "../../platform/folders";
import { writeFile } from "../../platform/fs";
import { getNativeFetch, readBoundedBytes } from "../../platform/nativeFetch";
import { ensureParentDir, joinPath } from "../../platform/paths";
import { getActiveProvider } from "../../settings/helpers";
import { useSettingsStore } from "../../settings/settingsStore";
import { TOOL_NAMES } from "../common/toolNames";
import { readAnswerText } from "./body";
import { toolPath } from "../fileTools";
import type { ToolContext, ToolDefinition } from "../types";
import { errorMessage } from "../../base/errors";

/** The OpenAI API, whose paths "/v1/..." the requests below append. */
export const DEFAULT_IMAGE_BASE_URL = "https://api.openai.com";
const DEFAULT_MODEL = "dall-e-3";
const DEFAULT_SIZE = "1024x1024";
const DEFAULT_STYLE = "vivid";

const NO_KEY =
  "Error: No API key configured for image generation. Please set an OpenAI API key in Settings → Image Generation, or configure an OpenAI provider.";
const NO_IMAGE = "Error: API 未返回图片数据";
/** A picture downloaded by address larger than this is refused while it is read. */
export const MAX_IMAGE_DOWNLOAD_BYTES = 64 * 1024 * 1024;
/** The service's own answer, which may carry the picture in Base64. */
const MAX_ANSWER_BYTES = 96 * 1024 * 1024;

const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1", "0.0.0.0", "[::1]"]);

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** The base address with trailing slashes gone and plain http raised to https, except on the local machine. */
export function imageBaseUrl(configured: string): string {
  const base = (configured.trim() || DEFAULT_IMAGE_BASE_URL).replace(/\/+$/, "");
  if (!/^http:\/\//i.test(base)) return base;
  let host = "";
  try {
    host = new URL(base).hostname.toLowerCase();
  } catch {
    // not an address; the request will say so
  }
  return LOCAL_HOSTS.has(host) ? base : `https://${base.slice("http://".length)}`;
}

function originOf(address: string): string | null {
  try {
    const origin = new URL(address).origin;
    return origin === "null" ? null : origin;
  } catch {
    return null;
  }
}

/**
 * The key for a request to `base`: the image service's own, else the active
 * chat service's when that service speaks the OpenAI format and `base` has
 * its scheme, host and port; "" when there is none.
 */
export function imageApiKey(base: string): string {
  const state = useSettingsStore.getState();
  const own = state.auxiliaryServices.imageGen?.apiKey.trim() ?? "";
  if (own !== "") return own;
  const provider = getActiveProvider(state);
  if (provider?.apiFormat !== "openai-compatible" || provider.apiKey.trim() === "") return "";
  const target = originOf(base);
  return target !== null && target === originOf(provider.baseUrl) ? provider.apiKey.trim() : "";
}

/** A Gemini image model answers on the chat route. */
export const usesChatRoute = (model: string): boolean => /gemini/i.test(model) && /image/i.test(model);

const DATA_URL = /data:image\/[\w.+-]+;base64,[A-Za-z0-9+/=]+/;
const MARKDOWN_TARGET = /\]\((https?:\/\/[^)\s]+)\)/i;
const BARE_IMAGE_URL = /https?:\/\/[^\s"'<>()[\]]+?\.(?:png|jpe?g|webp|gif)(?:\?[^\s"'<>()[\]]*)?(?![\w.])/i;

/** Where the picture is in a chat answer's message: a data URL or an address; null when there is none. */
export function pictureOfMessage(messageValue: unknown): string | null {
  if (!isRecord(messageValue)) return null;
  const content = messageValue.content;
  if (typeof content === "string") {
    const found = DATA_URL.exec(content)?.[0] ?? MARKDOWN_TARGET.exec(content)?.[1] ?? BARE_IMAGE_URL.exec(content)?.[0];
    if (found) return found;
  } else if (Array.isArray(content)) {
    const part = content.find((p) => isRecord(p) && p.type === "image_url");
    if (isRecord(part)) {
      const url = isRecord(part.image_url) ? text(part.image_url.url) : text(part.image_url);
      if (url) return url;
    }
  }
  const images = messageValue.images;
  if (Array.isArray(images) && isRecord(images[0])) {
    const first = images[0];
    const url = (isRecord(first.image_url) ? text(first.image_url.url) : "") || text(first.url);
    if (url) return url;
  }
  return null;
}

interface Picture {
  /** Base64 PNG data, a data URL or an address to download. */
  data?: string;
  url?: string;
  revisedPrompt?: string;
}

async function post(url: string, key: string, body: unknown): Promise<{ ok: true; json: unknown } | { ok: false; error: string }> {
  const fetchFunction = await getNativeFetch();
  const response = await fetchFunction(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${key}` },
    body: JSON.stringify(body),
  });
  const answer = await readAnswerText(response, MAX_ANSWER_BYTES, "the image service's answer");
  if (!response.ok) return { ok: false, error: `Error generating image: ${response.status} ${answer}` };
  try {
    return { ok: true, json: JSON.parse(answer) as unknown };
  } catch {
    return { ok: false, error: "Error generating image: the service did not answer JSON" };
  }
}

async function askChatRoute(base: string, key: string, model: string, prompt: string): Promise<Picture | string> {
  const answer = await post(`${base}/v1/chat/completions`, key, { model, messages: [{ role: "user", content: prompt }] });
  if (!answer.ok) return answer.error;
  const choices = isRecord(answer.json) ? answer.json.choices : undefined;
  const first = Array.isArray(choices) && isRecord(choices[0]) ? choices[0].message : undefined;
  const url = pictureOfMessage(first);
  return url === null ? NO_IMAGE : { url };
}

async function askImagesRoute(base: string, key: string, model: string, prompt: string, size: string, style: string): Promise<Picture | string> {
  const request: Record<string, unknown> = { model, prompt, n: 1, size };
  if (model.startsWith("dall-e")) request.response_format = "b64_json";
  if (model.startsWith("dall-e-3")) request.style = style;
  const answer = await post(`${base}/v1/images/generations`, key, request);
  if (!answer.ok) return answer.error;
  const data = isRecord(answer.json) ? answer.json.data : undefined;
  const first = Array.isArray(data) && isRecord(data[0]) ? data[0] : {};
  const revisedPrompt = text(first.revised_prompt) || undefined;
  const withPrompt = (picture: Picture): Picture => (revisedPrompt ? { ...picture, revisedPrompt } : picture);
  if (text(first.b64_json)) return withPrompt({ data: text(first.b64_json) });
  if (text(first.url)) return withPrompt({ url: text(first.url) });
  return NO_IMAGE;
}

/** The picture's bytes: Base64 or a data URL decoded in place, an address downloaded (without any key). */
async function pictureBytes(picture: Picture): Promise<Uint8Array | string> {
  if (picture.data !== undefined) return fromBase64(picture.data);
  const url = picture.url ?? "";
  if (/^data:/i.test(url)) return fromBase64(url.slice(url.indexOf(",") + 1));
  const fetchFunction = await getNativeFetch();
  const response = await fetchFunction(url, { method: "GET" });
  if (!response.ok) {
    response.body?.cancel().catch(() => {});
    return `Error downloading image: ${response.status}`;
  }
  return readBoundedBytes(response, MAX_IMAGE_DOWNLOAD_BYTES, "the downloaded image");
}

async function targetPath(savePath: unknown, context: ToolContext): Promise<{ path: string } | { error: string }> {
  if (typeof savePath === "string" && savePath !== "") return toolPath(savePath);
  const name = `tarnix-image-${Date.now()}.png`;
  const folder = typeof context.workspacePath === "string" && context.workspacePath !== "" ? context.workspacePath : await downloadDir();
  return { path: joinPath(folder, name) };
}

async function generateImage(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  try {
    const prompt = typeof input.prompt === "string" ? input.prompt : String(input.prompt ?? "");
    const size = typeof input.size === "string" && input.size !== "" ? input.size : DEFAULT_SIZE;
    const style = typeof input.style === "string" && input.style !== "" ? input.style : DEFAULT_STYLE;
    const settings = useSettingsStore.getState().auxiliaryServices.imageGen;
    const base = imageBaseUrl(settings?.baseUrl ?? "");
    const key = imageApiKey(base);
    if (key === "") return NO_KEY;
    const model = settings?.model.trim() || DEFAULT_MODEL;
    // The path is settled (and a bad one refused) before the service is asked.
    const target = await targetPath(input.save_path, context);
    if ("error" in target) return target.error;

    const picture = usesChatRoute(model)
      ? await askChatRoute(base, key, model, prompt)
      : await askImagesRoute(base, key, model, prompt, size, style);
    if (typeof picture === "string") return picture;
    const bytes = await pictureBytes(picture);
    if (typeof bytes === "string") return bytes;

    await ensureParentDir(target.path);
    await writeFile(target.path, bytes);
    const lines = [`图片已保存到: ${target.path}`];
    if (picture.revisedPrompt) lines.push(`优化后的提示词: ${picture.revisedPrompt}`);
    return lines.join("\n");
  } catch (error) {
    return `Error generating image: ${errorMessage(error)}`;
  }
}

export const generateImageTool: ToolDefinition = {
  name: TOOL_NAMES.GENERATE_IMAGE,
  description:
    "根据文字描述生成图片（使用 DALL-E）。当用户要求生成真实感图片、插图、logo 等时使用。图表和数据可视化请直接输出 HTML 代码块。返回保存的图片文件路径。",
  inputSchema: {
    type: "object",
    properties: {
      prompt: { type: "string", description: "Text description of the image to generate" },
      size: { type: "string", description: "Image size: 1024x1024, 1792x1024, or 1024x1792 (default: 1024x1024)" },
      style: { type: "string", description: "Image style: vivid or natural (default: vivid)" },
      save_path: {
        type: "string",
        description: "Optional absolute path to save the image. If not provided, saves to Downloads folder.",
      },
    },
    required: ["prompt"],
  },
  isConcurrencySafe: false,
  // Checked like write_file's path, before the service is asked.
  pathInputs: [{ key: "save_path", check: "write" }],
  execute: generateImage,
};
