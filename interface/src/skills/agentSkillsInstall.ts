// Agent-skills install: a GitHub repository of skills installed by the
// external `skills` command-line tool through npx. The repository text is
// checked against the owner/name form and travels as one quoted argument, so
// nothing typed into the field can change what the command does.

import { homeDir } from "../platform/folders";
import { readDir } from "../platform/fs";
import { joinPath } from "../platform/paths";
import { runShellCommand, type CommandOutput } from "../platform/shellCommand";
import { markSkillOrigin } from "./origin";

export const NOT_A_REPOSITORY = "Error: not a GitHub repository (owner/name)";

/** Seconds the install may take. */
const INSTALL_TIMEOUT = 60;

// Each part starts with a letter or digit, so it can be neither an option ("-x") nor a relative path ("..").
const PART = "[A-Za-z0-9][A-Za-z0-9._-]*";
const REPOSITORY = new RegExp(`^${PART}/${PART}(?:@${PART})?$`);

/** True for "owner/name" or "owner/name@ref". */
export function isGitHubRepository(repo: string): boolean {
  return REPOSITORY.test(repo);
}

/** The text as one single-quoted shell word. */
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

/** The install command line; throws for anything but owner/name[@ref]. */
export function agentSkillsInstallCommand(repo: string): string {
  const trimmed = repo.trim();
  if (!isGitHubRepository(trimmed)) throw new Error(NOT_A_REPOSITORY);
  return `npx -y skills add ${shellQuote(trimmed)} -y -g`;
}

/** The global skills folder the tool installs into. */
const GLOBAL_SKILLS = ".agents/skills";

async function folderNames(folder: string): Promise<Set<string>> {
  try {
    return new Set((await readDir(folder)).filter((e) => e.isDirectory || e.isSymlink).map((e) => e.name));
  } catch {
    return new Set(); // not there yet
  }
}

/**
 * Runs the install. A text that is no repository is answered like a failed
 * run (code 1, the reason as stderr) without starting anything. The command
 * runs sandboxed, with the npm cache and the global skills folder writable.
 * Every skill folder that appears in the global skills folder is marked as
 * downloaded, so its commands ask before they first run.
 */
export async function runAgentSkillsInstall(repo: string): Promise<CommandOutput> {
  let command: string;
  try {
    command = agentSkillsInstallCommand(repo);
  } catch {
    return { stdout: "", stderr: NOT_A_REPOSITORY, code: 1 };
  }
  const home = await homeDir();
  const skillsFolder = joinPath(home, GLOBAL_SKILLS);
  const before = await folderNames(skillsFolder);
  const output = await runShellCommand({
    command,
    background: false,
    timeout: INSTALL_TIMEOUT,
    sandboxEnabled: true,
    extraWritablePaths: [joinPath(home, ".npm"), joinPath(home, ".agents")],
  });
  for (const name of await folderNames(skillsFolder)) {
    if (!before.has(name)) await markSkillOrigin(joinPath(skillsFolder, name), "download");
  }
  return output;
}
