// @vitest-environment node
// generate_image against a loopback image service (real sockets; node's
// fetch stands in for the host's HTTP client and records every request the
// tool makes): both routes and every shape of answer, which key goes where,
// where the picture is saved, and that a save path is checked like
// write_file's before the service is asked.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../../platform/memoryHost";

const HOME = "/Users/alice";
const DOWNLOADS = `${HOME}/Downloads`;

const world = vi.hoisted(() => ({
  host: null as MemoryHost | null,
  fetched: [] as Array<{ url: string; headers: Record<string, string> }>,
}));
vi.mock("../../platform/nativeFetch", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../platform/nativeFetch")>()),
  getNativeFetch: async () => (input: RequestInfo | URL, init?: RequestInit) => {
    world.fetched.push({ url: String(input), headers: Object.fromEntries(new Headers(init?.headers).entries()) });
    return globalThis.fetch(input, init);
  },
}));
// The host: its file and path plugins over an in-memory file system.
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  world.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:path|resolve_directory") return args.directory === "download" ? DOWNLOADS : HOME;
      return world.host!.invoke(cmd, args);
    },
  };
});

import { startModelServer, type ModelServer, type RecordedRequest } from "../../llm/testing/modelServer";
import type { FilePermissionCallback } from "../../permissions/agentRuns";
import { allowFsPath, checkPath } from "../../permissions/pathSafety";
import { useSettingsStore } from "../../settings/settingsStore";
import type { ImageGenSettings, ModelProvider } from "../../settings/types";
import { executeToolWithPolicy } from "../dispatch";
import { toolRegistry } from "../registry";
import { provideToolServices, resetToolServices } from "../services";
import { generateImageTool, imageBaseUrl, MAX_IMAGE_DOWNLOAD_BYTES, usesChatRoute } from "./generateImage";

// The eight bytes every PNG file begins with, and a few more.
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 250]);
const PNG_BASE64 = Buffer.from(PNG).toString("base64");
const IMAGE_KEY = "img-key-1";
const CHAT_KEY = "chat-key-2";

let peer: ModelServer;
beforeAll(async () => {
  peer = await startModelServer();
});
afterAll(() => peer.close());

const host = () => world.host!;

beforeEach(() => {
  host().files.clear();
  for (const folder of [...host().folders]) if (folder !== "/") host().folders.delete(folder);
  for (const folder of ["/Users", HOME, DOWNLOADS, `${HOME}/work`]) host().folders.add(folder);
  world.fetched.length = 0;
});
afterEach(() => {
  peer.reset();
  resetToolServices();
  toolRegistry.clear();
  useSettingsStore.setState({ auxiliaryServices: {} });
});

function configure(image: Partial<ImageGenSettings> | undefined, provider?: Partial<ModelProvider>) {
  const imageGen = image === undefined ? undefined : { baseUrl: peer.url, apiKey: IMAGE_KEY, model: "dall-e-3", ...image };
  useSettingsStore.setState((s) => {
    const active: ModelProvider = {
      ...(s.providers[0] as ModelProvider),
      id: "active-provider",
      apiFormat: "openai-compatible",
      baseUrl: `${peer.url}/v1`,
      apiKey: CHAT_KEY,
      ...provider,
    };
    return {
      auxiliaryServices: imageGen ? { imageGen } : {},
      providers: [active, ...s.providers.filter((p) => p.id !== "active-provider")],
      activeModel: { providerId: "active-provider", modelId: "some-model" },
    };
  });
}

const generate = (input: Record<string, unknown>, workspacePath?: string) =>
  generateImageTool.execute(input, workspacePath ? { workspacePath } : {}) as Promise<string>;

const saved = (path: string) => host().files.get(path);
const json = (body: unknown) => ({ headers: { "content-type": "application/json" }, body });
const authorization = (request: RecordedRequest | undefined) => request?.headers.authorization;

describe("the images route", () => {
  it("asks a DALL-E 3 model for Base64 data in the given style and saves the picture with the revised prompt", async () => {
    configure({ model: "dall-e-3" });
    peer.enqueue("POST /v1/images/generations", json({ data: [{ b64_json: PNG_BASE64, revised_prompt: "a calm red fox" }] }));
    const path = `${HOME}/work/art/fox.png`;
    const answer = await generate({ prompt: "a fox", style: "natural", save_path: path });

    expect(answer).toBe(`图片已保存到: ${path}\n优化后的提示词: a calm red fox`);
    expect(saved(path)).toEqual(PNG);
    const [request] = await peer.waitForRequests(1);
    expect(request!.body).toEqual({ model: "dall-e-3", prompt: "a fox", n: 1, size: "1024x1024", response_format: "b64_json", style: "natural" });
    expect(authorization(request)).toBe(`Bearer ${IMAGE_KEY}`);
    expect(request!.headers["content-type"]).toBe("application/json");
  });

  it.each([
    ["dall-e-2", { response_format: "b64_json" }],
    ["gpt-image-1", {}],
  ])("%s: asks with the size and without a style", async (model, extra) => {
    configure({ model });
    peer.enqueue("POST /v1/images/generations", json({ data: [{ b64_json: PNG_BASE64 }] }));
    await generate({ prompt: "p", size: "1792x1024", save_path: `${HOME}/work/p.png` });
    const [request] = await peer.waitForRequests(1);
    expect(request!.body).toEqual({ model, prompt: "p", n: 1, size: "1792x1024", ...extra });
  });

  it("downloads a picture given by address, without the key", async () => {
    configure({ model: "gpt-image-1" });
    peer.enqueue("POST /v1/images/generations", json({ data: [{ url: `${peer.url}/files/out.png` }] }));
    peer.enqueue("GET /files/out.png", { headers: { "content-type": "image/png" }, body: PNG });
    const answer = await generate({ prompt: "p", save_path: `${HOME}/work/out.png` });

    expect(answer).toBe(`图片已保存到: ${HOME}/work/out.png`);
    expect(saved(`${HOME}/work/out.png`)).toEqual(PNG);
    const requests = await peer.waitForRequests(2);
    expect(authorization(requests[1])).toBeUndefined();
  });

  it("refuses a download that grows past the bound while it is read, and saves nothing", async () => {
    configure({ model: "gpt-image-1" });
    peer.enqueue("POST /v1/images/generations", json({ data: [{ url: `${peer.url}/files/huge.png` }] }));
    // The bound holds while the bytes arrive; nothing past it is kept.
    peer.enqueue("GET /files/huge.png", { headers: { "content-type": "image/png" }, body: new Uint8Array(MAX_IMAGE_DOWNLOAD_BYTES + 1) });
    const answer = await generate({ prompt: "p", save_path: `${HOME}/work/huge.png` });

    expect(answer).toBe(`Error generating image: the downloaded image is larger than ${MAX_IMAGE_DOWNLOAD_BYTES} bytes`);
    expect(saved(`${HOME}/work/huge.png`)).toBeUndefined();
  });

  it.each([
    ["a failed download", json({ data: [{ url: "/files/gone.png" }] }), "Error downloading image: 404"],
    ["an answer without a picture", json({ data: [{ revised_prompt: "x" }] }), "Error: API 未返回图片数据"],
    ["an answer without data", json({}), "Error: API 未返回图片数据"],
    ["a refusal of the service", { status: 400, body: "bad prompt" }, "Error generating image: 400 bad prompt"],
  ])("%s is answered and nothing is saved", async (_, reply, expected) => {
    configure({ model: "gpt-image-1" });
    const answerOf = (r: { body?: unknown }) =>
      typeof r.body === "object" && r.body !== null && "data" in r.body
        ? json({ data: (r.body as { data: Array<Record<string, string>> }).data.map((d) => (d.url ? { url: `${peer.url}${d.url}` } : d)) })
        : r;
    peer.enqueue("POST /v1/images/generations", answerOf(reply));
    peer.enqueue("GET /files/gone.png", { status: 404, body: "gone" });
    expect(await generate({ prompt: "p", save_path: `${HOME}/work/none.png` })).toBe(expected);
    expect(saved(`${HOME}/work/none.png`)).toBeUndefined();
  });
});

describe("the chat route of a Gemini image model", () => {
  const message = (m: Record<string, unknown>) => json({ choices: [{ message: { role: "assistant", ...m } }] });
  const dataUrl = `data:image/png;base64,${PNG_BASE64}`;
  const fileUrl = () => `${peer.url}/files/g.png`;

  it.each<[string, () => Record<string, unknown>]>([
    ["a data URL in the text", () => ({ content: `Here it is: ![img](${dataUrl}) enjoy` })],
    ["a Markdown link target", () => ({ content: `Done. [download](${fileUrl()}) or ![x](https://other.example/y.png)` })],
    ["a bare address of a picture with a query", () => ({ content: `See ${fileUrl()}?sig=abc for the result.` })],
    ["an image part of a content list", () => ({ content: [{ type: "text", text: "hi" }, { type: "image_url", image_url: { url: dataUrl } }] })],
    ["the images list's image_url", () => ({ content: "", images: [{ type: "image_url", image_url: { url: fileUrl() } }] })],
    ["the images list's url", () => ({ content: null, images: [{ url: dataUrl }] })],
  ])("takes the picture from %s", async (_, shape) => {
    configure({ model: "Gemini-2.5-Flash-Image" });
    peer.enqueue("POST /v1/chat/completions", message(shape()));
    peer.handle("GET /files/g.png", () => ({ headers: { "content-type": "image/png" }, body: PNG }));
    const path = `${HOME}/work/g.png`;
    expect(await generate({ prompt: "a gemstone", size: "1024x1792", save_path: path })).toBe(`图片已保存到: ${path}`);
    expect(saved(path)).toEqual(PNG);
    const [request] = await peer.waitForRequests(1);
    expect(request!.path).toBe("/v1/chat/completions");
    expect(request!.body).toEqual({ model: "Gemini-2.5-Flash-Image", messages: [{ role: "user", content: "a gemstone" }] });
    expect(authorization(request)).toBe(`Bearer ${IMAGE_KEY}`);
  });

  it("answers a message without a picture", async () => {
    configure({ model: "gemini-image-preview" });
    peer.enqueue("POST /v1/chat/completions", message({ content: "I cannot draw that. https://x.example/page.html" }));
    expect(await generate({ prompt: "p", save_path: `${HOME}/work/n.png` })).toBe("Error: API 未返回图片数据");
  });

  it.each([
    ["Gemini-2.0-Flash-Image", true],
    ["gemini-IMAGE", true],
    ["gemini-2.5-pro", false],
    ["imagen-3", false],
    ["dall-e-3", false],
  ])("%s uses the chat route: %s", (model, chat) => {
    expect(usesChatRoute(model)).toBe(chat);
  });
});

describe("which key goes where", () => {
  it.each<[string, Partial<ModelProvider>, string | null]>([
    ["the chat service of the same address", {}, CHAT_KEY],
    ["the chat service at another port", { baseUrl: "http://127.0.0.1:9/v1" }, null],
    ["the chat service on another host", { baseUrl: "https://api.openai.com/v1" }, null],
    ["a chat service of the Anthropic format", { apiFormat: "anthropic" }, null],
    ["a chat service without a key", { apiKey: "" }, null],
  ])("without an image key, %s", async (_, provider, expected) => {
    configure({ apiKey: "", model: "gpt-image-1" }, provider);
    peer.enqueue("POST /v1/images/generations", json({ data: [{ b64_json: PNG_BASE64 }] }));
    const answer = await generate({ prompt: "p", save_path: `${HOME}/work/k.png` });
    if (expected === null) {
      expect(answer).toBe(
        "Error: No API key configured for image generation. Please set an OpenAI API key in Settings → Image Generation, or configure an OpenAI provider.",
      );
      expect(world.fetched).toHaveLength(0);
    } else {
      const [request] = await peer.waitForRequests(1);
      expect(authorization(request)).toBe(`Bearer ${expected}`);
    }
  });

  it("the image key is used at any address", async () => {
    configure({ apiKey: IMAGE_KEY, baseUrl: `${peer.url}/` }, { baseUrl: "https://api.openai.com/v1" });
    peer.enqueue("POST /v1/images/generations", json({ data: [{ b64_json: PNG_BASE64 }] }));
    await generate({ prompt: "p", save_path: `${HOME}/work/k.png` });
    const [request] = await peer.waitForRequests(1);
    expect(authorization(request)).toBe(`Bearer ${IMAGE_KEY}`);
  });

  it("without image settings, the default service is asked with the chat key of that service", async () => {
    configure(undefined, { baseUrl: "https://api.openai.com/v1" });
    await generate({ prompt: "p", save_path: `${HOME}/work/k.png` });
    expect(world.fetched.map((f) => [f.url, f.headers.authorization])).toEqual([
      ["https://api.openai.com/v1/images/generations", `Bearer ${CHAT_KEY}`],
    ]);
  });
});

describe("the address", () => {
  it.each([
    ["", "https://api.openai.com"],
    ["http://images.example/", "https://images.example"],
    ["http://images.example:8080/api//", "https://images.example:8080/api"],
    ["HTTP://images.example", "https://images.example"],
    ["https://images.example/", "https://images.example"],
    ["http://127.0.0.1:8080/", "http://127.0.0.1:8080"],
    ["http://localhost:3000", "http://localhost:3000"],
    ["http://0.0.0.0:5000", "http://0.0.0.0:5000"],
    ["http://[::1]:5000/", "http://[::1]:5000"],
    ["http://127.0.0.1.example/", "https://127.0.0.1.example"],
  ])("%j is asked at %j", (configured, expected) => {
    expect(imageBaseUrl(configured)).toBe(expected);
  });

  it("sends a plain-http remote address over https, and keeps http on the local machine", async () => {
    configure({ baseUrl: "http://images.example" });
    await generate({ prompt: "p", save_path: `${HOME}/work/r.png` });
    expect(world.fetched.map((f) => f.url)).toEqual(["https://images.example/v1/images/generations"]);

    configure({ baseUrl: peer.url });
    peer.enqueue("POST /v1/images/generations", json({ data: [{ b64_json: PNG_BASE64 }] }));
    expect(peer.url.startsWith("http://127.0.0.1:")).toBe(true);
    expect(await generate({ prompt: "p", save_path: `${HOME}/work/r.png` })).toBe(`图片已保存到: ${HOME}/work/r.png`);
  });
});

describe("where the picture is saved", () => {
  it.each([
    ["the workspace folder", `${HOME}/work`],
    ["the downloads folder without a workspace", undefined],
  ])("without a save path: %s", async (_, workspace) => {
    configure({});
    peer.enqueue("POST /v1/images/generations", json({ data: [{ b64_json: PNG_BASE64 }] }));
    const before = Date.now();
    const answer = await generate({ prompt: "p" }, workspace);
    const path = /^图片已保存到: (.*)$/.exec(answer)?.[1] ?? "";
    const folder = workspace ?? DOWNLOADS;
    expect(path).toMatch(new RegExp(`^${folder}/tarnix-image-\\d+\\.png$`));
    expect(Number(/(\d+)\.png$/.exec(path)![1])).toBeGreaterThanOrEqual(before);
    expect(saved(path)).toEqual(PNG);
  });

  it("creates the missing folders of a save path", async () => {
    configure({});
    peer.enqueue("POST /v1/images/generations", json({ data: [{ b64_json: PNG_BASE64 }] }));
    await generate({ prompt: "p", save_path: `${HOME}/work/a/b/c.png` });
    expect(host().folders.has(`${HOME}/work/a/b`)).toBe(true);
    expect(saved(`${HOME}/work/a/b/c.png`)).toEqual(PNG);
  });
});

describe("the save path passes the write checks first", () => {
  beforeEach(() => {
    toolRegistry.register(generateImageTool);
    provideToolServices({ checkPath, allowFsPath: () => {} });
    configure({});
    peer.handle("POST /v1/images/generations", () => json({ data: [{ b64_json: PNG_BASE64 }] }));
  });

  const run = (input: Record<string, unknown>, askFile?: FilePermissionCallback) =>
    executeToolWithPolicy("generate_image", input, undefined, askFile, {}) as Promise<string>;

  it.each([
    ["a system folder", "/etc/cron.d/x.png"],
    ["a folder of keys", `${HOME}/.ssh/authorized_keys`],
    ["a relative path", "pictures/x.png"],
    ["a folder no one granted, with no one to ask", `${HOME}/Pictures/x.png`],
  ])("%s is refused before the service is asked", async (_, path) => {
    const answer = await run({ prompt: "p", save_path: path });
    expect(answer).toMatch(/^Error: /);
    expect(world.fetched).toHaveLength(0);
    expect([...host().files.keys()]).toEqual([]);
  });

  it("a folder the user refuses stays unwritten", async () => {
    const answer = await run({ prompt: "p", save_path: `${HOME}/Pictures/x.png` }, async () => false);
    expect(answer).toContain(`${HOME}/Pictures`);
    expect(world.fetched).toHaveLength(0);
    expect(saved(`${HOME}/Pictures/x.png`)).toBeUndefined();
  });

  it("a folder the user grants is written", async () => {
    host().folders.add(`${HOME}/Pictures`);
    // The user's yes grants the folder, as the approval card does.
    const grant: FilePermissionCallback = async ({ path, capability }) => {
      allowFsPath(path, [capability === "write" ? "write" : "read"]);
      return true;
    };
    const answer = await run({ prompt: "p", save_path: `${HOME}/Pictures/./x.png` }, grant);
    expect(answer).toBe(`图片已保存到: ${HOME}/Pictures/x.png`);
    expect(saved(`${HOME}/Pictures/x.png`)).toEqual(PNG);
  });
});
