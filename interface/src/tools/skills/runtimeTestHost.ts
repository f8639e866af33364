// For the skill runtime tests: the discovery test host (home, resources and
// links as on a real disk) whose shell commands are recorded and answered by
// the test, and skill folders written for a test. It imports nothing that
// reaches the bridge, so a test's bridge mock can load it.

import type { CommandOutput } from "../../platform/shellCommand";
import { createDiscoveryHost, HOME, type DiscoveryHost } from "../../skills/discoveryTestHost";

export { HOME } from "../../skills/discoveryTestHost";
export const WS = `${HOME}/site`;
export const USER_SKILLS = `${HOME}/.tarnix/skills`;
export const PROJECT_SKILLS = `${WS}/.tarnix/skills`;
export const AGENTS_DIR = `${HOME}/.tarnix/agents`;

type Args = Record<string, unknown>;

export interface RuntimeHost extends DiscoveryHost {
  /** Every run_shell_command, with its arguments. */
  shellCalls: Args[];
  /** Answers run_shell_command; by default every command exits 0 without output. */
  shellAnswer: (args: Args) => CommandOutput | Promise<CommandOutput>;
  /** The bridge's invoke. */
  invokeAll(cmd: string, args?: Args): Promise<unknown>;
  /** Writes {folder}/{name}/SKILL.md and answers the skill folder. */
  writeSkill(folder: string, name: string, frontMatter: string, body?: string): string;
}

export function createRuntimeHost(): RuntimeHost {
  const host = createDiscoveryHost();
  const runtime = Object.assign(host, {
    shellCalls: [] as Args[],
    shellAnswer: (_args: Args): CommandOutput | Promise<CommandOutput> => ({ stdout: "", stderr: "", code: 0 }),
    invokeAll: async (cmd: string, args: Args = {}): Promise<unknown> => {
      if (cmd !== "run_shell_command") return host.bridgeInvoke(cmd, args);
      runtime.shellCalls.push(args);
      return runtime.shellAnswer(args);
    },
    writeSkill: (folder: string, name: string, frontMatter: string, body = "Do the thing."): string => {
      const dir = `${folder}/${name}`;
      host.writeText(`${dir}/SKILL.md`, `---\nname: ${name}\n${frontMatter}\n---\n\n${body}\n`);
      return dir;
    },
  });
  return runtime;
}

/** A hooks block of a front matter: one entry per [event, matcher, commands]. */
export function hooksYaml(entries: Array<[event: "PreToolUse" | "PostToolUse", matcher: string, commands: string[]]>): string {
  const lines = ["hooks:"];
  for (const event of ["PreToolUse", "PostToolUse"] as const) {
    const mine = entries.filter((entry) => entry[0] === event);
    if (mine.length === 0) continue;
    lines.push(`  ${event}:`);
    for (const [, matcher, commands] of mine) {
      lines.push(`    - matcher: ${JSON.stringify(matcher)}`, "      hooks:");
      for (const command of commands) lines.push("        - type: command", `          command: ${JSON.stringify(command)}`);
    }
  }
  return lines.join("\n");
}
