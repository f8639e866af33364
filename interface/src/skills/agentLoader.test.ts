// Agent discovery over the in-memory host: the built-in agents, the folders
// that replace them in order, and re-reading one agent.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentServices } from "../services/agentServices";
import type { DiscoveryHost } from "./discoveryTestHost";

const bridge = vi.hoisted(() => ({ host: null as DiscoveryHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createDiscoveryHost } = await import("./discoveryTestHost");
  bridge.host = createDiscoveryHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { agentLoader, BUILTIN_AGENTS } from "./agentLoader";
import { createDiscoveryHost, CWD, HOME, RESOURCES } from "./discoveryTestHost";

const USER_AGENTS = `${HOME}/.tarnix/agents`;
const CWD_AGENTS = `${CWD}/.tarnix/agents`;
const SHIPPED_AGENTS = `${RESOURCES}/builtin-agents`;

const host = () => bridge.host!;

function writeAgent(folder: string, dir: string, name: string, prompt: string): string {
  const path = `${folder}/${dir}/AGENT.md`;
  host().writeText(path, `---\nname: ${name}\ndescription: ${prompt}\n---\n\n${prompt}\n`);
  return path;
}

beforeEach(() => {
  bridge.host = createDiscoveryHost();
});

describe("the built-in agents", () => {
  it("are the commander, the executor and the single-agent mode, each prompt opening with its identity", async () => {
    const agents = await agentLoader.discoverAgents();
    expect(agents.map((a) => [a.avatar, a.name, a.description])).toEqual([
      ["🦸", "岚朵奇", "主指挥官。你说 Why，岚朵奇出 How，再派 岚朵珂 干活。复杂任务的默认入口。"],
      ["🛠️", "zorv", "工程执行者。从岚朵奇接 Task Card，专注实现细节：读代码、写代码、跑测试。不规划全局。"],
      ["🍮", "tarnix", "单 Agent 简化模式（不走 Commander+Executor 双层）。适合一次性小任务。"],
    ]);
    expect(BUILTIN_AGENTS.map((a) => a.systemPrompt.split("\n")[0])).toEqual([
      "你是 Tarnix 主指挥官「岚朵奇」。",
      "你是 Tarnix 工程执行体「岚朵珂」。",
      "你是 Tarnix，本地 AI 桌面办公助手。",
    ]);
    expect(agentLoader.getAgent("tarnix")).toMatchObject({ filePath: "__builtin__", memory: "session", background: false });
  });
});

describe("agent folders", () => {
  it("replace earlier agents of the same name: the user's, then the current folder's, then the shipped ones", async () => {
    writeAgent(USER_AGENTS, "boss", "岚朵奇", "user commander");
    writeAgent(USER_AGENTS, "helper", "helper", "user helper");
    writeAgent(USER_AGENTS, "runner", "runner", "user runner");
    writeAgent(CWD_AGENTS, "helper", "helper", "local helper");
    writeAgent(SHIPPED_AGENTS, "boss", "岚朵奇", "shipped commander");
    host().writeText(`${USER_AGENTS}/loose/agent.md`, "---\nname: lower\n---\nNot read");

    const agents = await agentLoader.discoverAgents();

    expect(agents.map((a) => [a.name, a.description])).toEqual([
      ["岚朵奇", "shipped commander"],
      ["zorv", BUILTIN_AGENTS[1]!.description],
      ["tarnix", BUILTIN_AGENTS[2]!.description],
      ["helper", "local helper"],
      ["runner", "user runner"],
    ]);
    expect(agents[0]).not.toHaveProperty("systemPrompt");
    expect(agentLoader.getAgent("岚朵奇")?.systemPrompt).toBe("shipped commander");
  });

  it("fit the agent services' records", async () => {
    const services: AgentServices["agentLoader"] = agentLoader;
    writeAgent(USER_AGENTS, "scout", "scout", "look");
    await agentLoader.discoverAgents();
    expect(services.getAgent("scout")?.systemPrompt).toBe("look");
  });
});

describe("agent files that are not small regular files", () => {
  it("skips an AGENT.md bigger than 1 MiB or that is a device", async () => {
    const text = (name: string) => `---\nname: ${name}\ndescription: d\n---\n\nprompt\n`;
    const padded = (name: string, size: number) => text(name) + "x".repeat(size - text(name).length);
    host().writeText(`${USER_AGENTS}/exact/AGENT.md`, padded("exact", 1024 * 1024));
    host().writeText(`${USER_AGENTS}/huge/AGENT.md`, padded("huge", 1024 * 1024 + 1));
    const device = `${USER_AGENTS}/dev/AGENT.md`;
    host().writeText(device, text("dev"));
    const invoke = host().bridgeInvoke;
    host().bridgeInvoke = async (cmd, args) => {
      const answer = await invoke(cmd, args);
      return cmd === "plugin:fs|stat" && args?.path === device ? { ...(answer as object), isFile: false, size: 0 } : answer;
    };

    const names = (await agentLoader.discoverAgents()).map((a) => a.name);

    expect(names).toContain("exact");
    expect(names).not.toContain("huge");
    expect(names).not.toContain("dev");
  });
});

describe("re-reading one agent", () => {
  it("takes the edited file, keeps the stored agent when it breaks, and leaves built-ins alone", async () => {
    const file = writeAgent(USER_AGENTS, "scout", "scout", "v1");
    await agentLoader.discoverAgents();

    writeAgent(USER_AGENTS, "scout", "scout", "v2");
    expect((await agentLoader.refreshAgent("scout"))?.systemPrompt).toBe("v2");
    host().writeText(file, "no front matter");
    expect((await agentLoader.refreshAgent("scout"))?.systemPrompt).toBe("v2");
    expect(await agentLoader.refreshAgent("岚朵奇")).toBe(agentLoader.getAgent("岚朵奇"));
    expect(await agentLoader.refreshAgent("unknown")).toBeUndefined();
  });
});
