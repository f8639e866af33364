// The memories a sub-agent's prompt quotes, read from memory folders of the in-memory host.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LinkingHost } from "../../memory/testHost";

const bridge = vi.hoisted(() => ({ host: null as LinkingHost | null }));
vi.mock("../../platform/bridge", async () => {
  const { createLinkingHost } = await import("../../memory/testHost");
  bridge.host = createLinkingHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { resetMemoryCaches } from "../../memory";
import { GLOBAL_DIR, HOME, createLinkingHost } from "../../memory/testHost";
import { SUBAGENT_SAFETY_RULES, buildSubagentPrompt } from "./systemPrompt";

const WORKSPACE = "/Users/alice/site";
const WORKSPACE_DIR = `${HOME}/.tarnix/projects/-Users-alice-site/memory`;

function seed(folder: string, name: string, type: string, updated: number): void {
  const text = `---\nname: ${name}\ndescription: about ${name}\ntype: ${type}\nupdated: ${updated}\ncreated: 1\naccessCount: 0\n---\n\nbody\n`;
  bridge.host!.writeText(`${folder}/${type}_${name}.md`, text);
}

const NOW = new Date(2025, 0, 6, 9, 5);
const prompt = (workspacePath: string | null = WORKSPACE) => buildSubagentPrompt({ agentPrompt: "Agent.", workspacePath, now: NOW });

beforeEach(() => {
  bridge.host = createLinkingHost();
  resetMemoryCaches();
});

describe("the sub-agent's system prompt", () => {
  it("without memories is the agent's prompt, the time, the workspace and the safety rules", async () => {
    expect(await prompt()).toBe(`Agent.\n\n## 当前时间\n2025年1月6日星期一 09:05\n\n## 当前工作区\n路径: ${WORKSPACE}\n\n${SUBAGENT_SAFETY_RULES}`);
  });

  it("lists the ten most recently updated memories of the user and the workspace", async () => {
    for (let i = 1; i <= 6; i++) seed(GLOBAL_DIR, `g${i}`, "user", i * 10);
    for (let i = 1; i <= 6; i++) seed(WORKSPACE_DIR, `w${i}`, "project", i * 10 + 5);
    bridge.host!.writeText(`${GLOBAL_DIR}/MEMORY.md`, "- the index");
    const text = await prompt();
    const section = text.slice(text.indexOf("\n\n## 你的记忆\n"), text.indexOf(`\n\n${SUBAGENT_SAFETY_RULES}`));
    const names = ["w6", "g6", "w5", "g5", "w4", "g4", "w3", "g3", "w2", "g2"];
    const line = (n: string) => `- [${n.startsWith("w") ? "project" : "user"}] ${n}: about ${n}`;
    expect(section).toBe(`\n\n## 你的记忆\n以下是跨会话积累的记忆，可参考使用：\n${names.map(line).join("\n")}`);
  });

  it("leaves the workspace's memories out without a workspace", async () => {
    seed(WORKSPACE_DIR, "w1", "project", 10);
    expect(await prompt(null)).not.toContain("## 你的记忆");
  });

  it.each([
    { name: "quotes the user's index when there are no memory files", index: "- [a](a.md) — a note", section: "\n\n## 你的记忆\n- [a](a.md) — a note" },
    { name: "has no memories section for an empty index", index: "  \n", section: null },
  ])("$name", async ({ index, section }) => {
    bridge.host!.writeText(`${GLOBAL_DIR}/MEMORY.md`, index);
    const text = await prompt();
    if (section === null) expect(text).not.toContain("## 你的记忆");
    else expect(text.endsWith(`${section}\n\n${SUBAGENT_SAFETY_RULES}`)).toBe(true);
  });
});
