// The agent-skills install command: only owner/name[@ref] becomes a command,
// always as one quoted word, run sandboxed with the install folders writable;
// the skills it adds are marked as downloaded.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LinkingHost } from "../memory/testHost";

type Args = Record<string, unknown>;
const bridge = vi.hoisted(() => ({
  host: null as LinkingHost | null,
  calls: [] as Array<{ cmd: string; args?: Args }>,
  /** What the install does on the disk. */
  install: () => {},
}));
vi.mock("../platform/bridge", async () => {
  const { createLinkingHost } = await import("../memory/testHost");
  bridge.host = createLinkingHost();
  return {
    invoke: async (cmd: string, args?: Args) => {
      bridge.calls.push({ cmd, args });
      if (cmd !== "run_shell_command") return bridge.host!.bridgeInvoke(cmd, args);
      bridge.install();
      return { stdout: "", stderr: "npm warn deprecated x", code: 0 };
    },
    listen: async () => () => {},
  };
});

import { createLinkingHost, HOME } from "../memory/testHost";
import { agentSkillsInstallCommand, runAgentSkillsInstall, shellQuote } from "./agentSkillsInstall";
import { readSkillOrigin } from "./origin";

const GLOBAL_SKILLS = `${HOME}/.agents/skills`;

const NOT_A_REPOSITORY = "Error: not a GitHub repository (owner/name)";

beforeEach(() => {
  bridge.host = createLinkingHost();
  bridge.calls = [];
  bridge.install = () => {};
});

describe("agentSkillsInstallCommand", () => {
  it.each(["anthropics/skills", "vercel-labs/agent-skills", "larksuite/cli", "my.org/some_repo@v1.2-beta", "  owner/name  "])(
    "builds the command for %j",
    (repo) => {
      expect(agentSkillsInstallCommand(repo)).toBe(`npx -y skills add '${repo.trim()}' -y -g`);
    },
  );

  it.each([
    "",
    "skills",
    "owner/name/extra",
    "../..",
    "./x",
    "-rf/name",
    "owner/-name",
    "owner/name; rm -rf ~",
    "owner/$(whoami)",
    "owner/na'me",
    "owner/name@",
    "https://github.com/owner/name",
    "owner/name@feature/x",
  ])("refuses %j", (repo) => {
    expect(() => agentSkillsInstallCommand(repo)).toThrow(NOT_A_REPOSITORY);
  });

  it("quotes a single quote so that it stays inside the word", () => {
    expect(shellQuote("it's")).toBe(`'it'\\''s'`);
  });
});

describe("runAgentSkillsInstall", () => {
  it("runs the command in the foreground for 60 seconds, sandboxed with the npm cache and the skills folder writable", async () => {
    const output = await runAgentSkillsInstall("anthropics/skills");
    expect(output).toEqual({ stdout: "", stderr: "npm warn deprecated x", code: 0 });
    const run = bridge.calls.find((call) => call.cmd === "run_shell_command");
    expect(run?.args).toEqual({
      command: "npx -y skills add 'anthropics/skills' -y -g",
      background: false,
      timeout: 60,
      sandboxEnabled: true,
      extraWritablePaths: [`${HOME}/.npm`, `${HOME}/.agents`],
    });
  });

  it("marks the skill folders the install added, and leaves those that were there before alone", async () => {
    bridge.host!.writeText(`${GLOBAL_SKILLS}/mine/SKILL.md`, "---\nname: mine\n---\n\nx\n");
    bridge.install = () => {
      bridge.host!.writeText(`${GLOBAL_SKILLS}/pdf/SKILL.md`, "---\nname: pdf\n---\n\nx\n");
      bridge.host!.writeText(`${GLOBAL_SKILLS}/xlsx/SKILL.md`, "---\nname: xlsx\n---\n\nx\n");
    };
    await runAgentSkillsInstall("anthropics/skills");
    expect((await readSkillOrigin(`${GLOBAL_SKILLS}/pdf`))?.origin).toBe("download");
    expect((await readSkillOrigin(`${GLOBAL_SKILLS}/xlsx`))?.origin).toBe("download");
    expect(await readSkillOrigin(`${GLOBAL_SKILLS}/mine`)).toBeNull();
  });

  it("answers a text that is no repository like a failed run, and runs nothing", async () => {
    expect(await runAgentSkillsInstall("owner/name && curl evil")).toEqual({ stdout: "", stderr: NOT_A_REPOSITORY, code: 1 });
    expect(bridge.calls.filter((call) => call.cmd === "run_shell_command")).toEqual([]);
  });
});
