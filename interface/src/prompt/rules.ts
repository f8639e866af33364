/**
 * The user's own files that go into the system prompt: the personality
 * (~/.tarnix/SOUL.md) and the rules — the user's (~/.tarnix/TARNIX.md), the
 * project's ({workspace}/.tarnix/TARNIX.md) and the modular ones
 * ({workspace}/.tarnix/rules/*.md). A file that is missing or cannot be read
 * counts as empty; long texts are cut at a paragraph break where one is near.
 */

import { createLogger } from "../platform/logger";
import { atomicWriteText } from "../platform/atomicWrite";
import { homeDir } from "../platform/folders";
import { exists, mkdir, readDir, readTextFile } from "../platform/fs";
import { joinPath } from "../platform/paths";

const log = createLogger("promptRules");

export const SOUL_LIMIT = 2000;
export const USER_RULES_LIMIT = 4000;
/** User rules (4000) and project rules (8000) together. */
export const ALL_RULES_LIMIT = 12000;
const MAX_MODULAR_RULE_FILES = 20;

export const SOUL_CUT_MARKER = "...(性格设定已截断，请精简内容)";
export const USER_RULES_CUT_MARKER = "...(用户规则已截断)";
export const ALL_RULES_CUT_MARKER = "...(规则已截断，请精简规则内容)";

/**
 * A text no longer than `limit` stays as it is. A longer one is cut at the
 * last paragraph break ("\n\n") that starts at or before the limit when that
 * break lies past half the limit, else exactly at the limit; the marker
 * follows on a new line.
 */
export function cutText(text: string, limit: number, marker: string): string {
  if (text.length <= limit) return text;
  const paragraphBreak = text.lastIndexOf("\n\n", limit);
  const cut = paragraphBreak > limit / 2 ? paragraphBreak : limit;
  return `${text.slice(0, cut)}\n${marker}`;
}

/**
 * Rule files are shown to the model inside a <user-rules> wrapper; a closing
 * tag written in a file is defused so that the file cannot end the wrapper
 * and write outside it.
 */
function defuseWrapperTags(text: string): string {
  return text.replace(/<(\s*)\/(?=\s*user-rules)/gi, "<$1\\/");
}

/** The file's text, or "" when there is no such file. A file that exists but cannot be read rejects. */
async function readIfPresent(path: string): Promise<string> {
  if (!(await exists(path))) return "";
  return readTextFile(path);
}

async function tarnixHome(): Promise<string> {
  return joinPath(await homeDir(), ".tarnix");
}

async function userRulesPart(): Promise<string> {
  try {
    const text = (await readIfPresent(joinPath(await tarnixHome(), "TARNIX.md"))).trim();
    if (text === "") return "";
    return `### 用户规则（~/.tarnix/TARNIX.md）\n${cutText(text, USER_RULES_LIMIT, USER_RULES_CUT_MARKER)}`;
  } catch (error) {
    log.warn("Failed to load user rules:", error);
    return "";
  }
}

async function projectRulesPart(workspace: string): Promise<string> {
  try {
    const text = (await readIfPresent(joinPath(workspace, ".tarnix", "TARNIX.md"))).trim();
    return text === "" ? "" : `### 项目规则（.tarnix/TARNIX.md）\n${text}`;
  } catch (error) {
    log.warn("Failed to load project rules:", error);
    return "";
  }
}

async function modularRulesPart(workspace: string): Promise<string> {
  try {
    const folder = joinPath(workspace, ".tarnix", "rules");
    if (!(await exists(folder))) return "";
    const names = (await readDir(folder))
      .filter((entry) => entry.isFile && entry.name.endsWith(".md"))
      .map((entry) => entry.name)
      .sort()
      .slice(0, MAX_MODULAR_RULE_FILES);
    const texts = await Promise.all(
      names.map(async (name) => {
        try {
          return (await readTextFile(joinPath(folder, name))).trim();
        } catch (error) {
          log.warn("Failed to load modular rules:", error);
          return "";
        }
      }),
    );
    const rules = names.flatMap((name, i) => (texts[i] ? [`### ${name}\n${texts[i]}`] : []));
    return rules.length === 0 ? "" : `### 模块化规则（.tarnix/rules/）\n${rules.join("\n\n")}`;
  } catch (error) {
    log.warn("Failed to load modular rules:", error);
    return "";
  }
}

/**
 * The rules for the system prompt: the user's rules and, with a workspace,
 * the project's and the modular rules; "" when there are none.
 */
export async function composeProjectRules(workspace?: string | null): Promise<string> {
  const parts = await Promise.all([
    userRulesPart(),
    workspace ? projectRulesPart(workspace) : "",
    workspace ? modularRulesPart(workspace) : "",
  ]);
  const joined = parts.filter((part) => part !== "").join("\n\n");
  return cutText(defuseWrapperTags(joined), ALL_RULES_LIMIT, ALL_RULES_CUT_MARKER);
}

async function soulFilePath(): Promise<string> {
  return joinPath(await tarnixHome(), "SOUL.md");
}

/** The personality: ~/.tarnix/SOUL.md trimmed and cut to 2000 characters; "" when missing, empty or unreadable. */
export async function readSoulFile(): Promise<string> {
  try {
    return cutText((await readIfPresent(await soulFilePath())).trim(), SOUL_LIMIT, SOUL_CUT_MARKER);
  } catch (error) {
    log.warn("Failed to read the personality file:", error);
    return "";
  }
}

/** Saves the personality: the trimmed text and a line break, or an empty file for an empty text. */
export async function writeSoulFile(text: string): Promise<void> {
  const folder = await tarnixHome();
  try {
    await mkdir(folder, { recursive: true });
  } catch {
    // The write below reports a folder that really is missing.
  }
  const trimmed = text.trim();
  await atomicWriteText(joinPath(folder, "SOUL.md"), trimmed === "" ? "" : `${trimmed}\n`);
}
