// Which skills must ask before their commands run, and what a yes covers.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DiscoveryHost } from "./discoveryTestHost";

const world = vi.hoisted(() => ({ host: null as DiscoveryHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createDiscoveryHost } = await import("./discoveryTestHost");
  world.host = createDiscoveryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => world.host!.bridgeInvoke(cmd, args), listen: async () => () => {} };
});

import { removeStoredRecord } from "../storage/storedRecords";
import {
  APPROVALS_RECORD,
  ensureSkillCommandsApproved,
  skillCommandList,
  skillNeedsCommandApproval,
  type CommandSkill,
} from "./commandTrust";
import { HOME } from "./discoveryTestHost";
import { markSkillOrigin } from "./origin";

const DIR = `${HOME}/.tarnix/skills/tool`;
const skill = (extra: Partial<CommandSkill> = {}): CommandSkill => ({ name: "tool", source: "user", skillDir: DIR, ...extra });

beforeEach(() => {
  world.host!.files.clear();
  world.host!.writeText(`${DIR}/SKILL.md`, "---\nname: tool\n---\n\nbody\n");
  removeStoredRecord(APPROVALS_RECORD);
});

describe("skillNeedsCommandApproval", () => {
  it.each([
    ["project", true],
    ["project-standard", true],
    ["workspace-auto", true],
    ["draft", true],
    ["standard", true],
    ["builtin", false],
    ["user", false],
    [undefined, true],
  ])("source %s asks: %s", async (source, asks) => {
    expect(await skillNeedsCommandApproval(skill({ source }))).toBe(asks);
  });

  it.each(["import", "download"] as const)("a user skill brought in by %s asks", async (origin) => {
    await markSkillOrigin(DIR, origin);
    expect(await skillNeedsCommandApproval(skill())).toBe(true);
  });

  it("a marker that cannot be read still counts", async () => {
    world.host!.writeText(`${DIR}/.tarnix-origin.json`, "not json");
    expect(await skillNeedsCommandApproval(skill())).toBe(true);
  });
});

describe("ensureSkillCommandsApproved", () => {
  it("asks once for the same commands, remembers only a yes, and asks again for changed ones", async () => {
    const ask = vi.fn(async () => false);
    expect(await ensureSkillCommandsApproved(skill(), ["a", "b"], ask)).toBe(false);
    ask.mockResolvedValue(true);
    expect(await ensureSkillCommandsApproved(skill(), ["a", "b"], ask)).toBe(true);
    expect(await ensureSkillCommandsApproved(skill(), ["a", "b"], ask)).toBe(true);
    expect(ask).toHaveBeenCalledTimes(2);
    ask.mockResolvedValue(false);
    expect(await ensureSkillCommandsApproved(skill(), ["a", "b -x"], ask)).toBe(false);
    expect(await ensureSkillCommandsApproved(skill({ skillDir: `${HOME}/.tarnix/skills/other` }), ["a", "b"], ask)).toBe(false);
    expect(ask).toHaveBeenCalledTimes(4);
  });

  it("a question that fails counts as no", async () => {
    expect(await ensureSkillCommandsApproved(skill(), ["a"], () => Promise.reject(new Error("gone")))).toBe(false);
  });
});

it("lists hook commands, then the body's markers outside code fences, each once", () => {
  const hooks = { PreToolUse: [{ matcher: "*", hooks: [{ type: "command" as const, command: "check" }, { type: "command" as const, command: "" }] }] };
  const content = "Run !`date` and !`check`\n```\n!`rm -rf ~`\n```";
  expect(skillCommandList(skill({ hooks, content }))).toEqual(["check", "date"]);
});
