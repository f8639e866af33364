/**
 * Preparing a skill's content before it reaches the model: its argument,
 * session and folder placeholders are filled, and the inline commands it
 * carries (an exclamation mark and a command in backquotes) are run in the
 * sandbox and replaced by their output.
 *
 * Only commands the skill's author wrote run: they are picked out of the
 * content before anything is filled in, and the content is then rewritten in
 * a single pass, so neither an argument value nor a command's output is ever
 * run or filled in again. A marker inside a fenced code block is an example,
 * not a command, and stays as written. No command runs before the caller's
 * gate (the content guard and, where needed, the user's approval) says so.
 */

import { useSettingsStore } from "../settings/settingsStore";
import { findCommandMarkers, type CommandMarker, type SkillCommandDecision } from "../skills/commandTrust";
import { splitShellArgs } from "../skills/shellArgs";
import { runSkillCommand } from "../tools/skills/skillHooks";
import { errorMessage } from "../base/errors";

/** Decides, once per content, whether its commands may run. */
export type SkillCommandGate = () => Promise<SkillCommandDecision>;

/** What a marker becomes when its commands may not run. */
export const COMMAND_REFUSED_TEXT: Record<Exclude<SkillCommandDecision, "allowed">, string> = {
  blocked: "[Command blocked: the skill did not pass the safety scan]",
  declined: "[Command not run: not approved]",
};

/**
 * Every placeholder, alternatives tried in this order at each position:
 * $ARGUMENTS[n], $n (not followed by a letter, digit or underscore),
 * $ARGUMENTS, the session id and the skill folder.
 */
const PLACEHOLDER =
  /\$ARGUMENTS\[(\d+)\]|\$(\d+)(?![A-Za-z0-9_])|\$ARGUMENTS|\$\{(?:JUX|CLAUDE)_SESSION_ID\}|\$\{(?:JUX|CLAUDE)_SKILL_DIR\}/g;

interface PlaceholderValues {
  argList: string[];
  args: string;
  skillDir: string;
  conversationId: string;
}

function placeholderValues(args: string, skillDir: string, conversationId: string): PlaceholderValues {
  return { argList: splitShellArgs(args), args, skillDir, conversationId };
}

/** One pass over the text; the values put in are not looked at again. */
function fillPlaceholders(text: string, values: PlaceholderValues): string {
  return text.replace(PLACEHOLDER, (match: string, indexed?: string, positional?: string) => {
    const index = indexed ?? positional;
    if (index !== undefined) return values.argList[Number(index)] ?? "";
    if (match === "$ARGUMENTS") return values.args;
    if (match.endsWith("_SESSION_ID}")) return values.conversationId;
    return values.skillDir;
  });
}

/** The line that hands the arguments to a content that has no place for them. */
function argumentsLine(content: string, args: string): string {
  return args !== "" && !content.includes("$ARGUMENTS") ? `\nARGUMENTS: ${args}` : "";
}

/**
 * Fills the placeholders of a skill's content: $ARGUMENTS[n] and $n with the
 * n-th argument (from 0; empty when there is none), $ARGUMENTS with the whole
 * argument text, ${JUX_SESSION_ID} / ${CLAUDE_SESSION_ID} with the
 * conversation id and ${JUX_SKILL_DIR} / ${CLAUDE_SKILL_DIR} with the skill's
 * folder. A content without "$ARGUMENTS" gets the arguments on a last line.
 */
export function substituteSkillArguments(
  content: string,
  args: string,
  skillDir: string,
  conversationId: string,
): string {
  return fillPlaceholders(content, placeholderValues(args, skillDir, conversationId)) + argumentsLine(content, args);
}

/** Runs one inline command in the sandbox, inside the skill's folder; answers its replacement text. */
async function inlineReplacement(command: string, skillDir: string): Promise<string> {
  try {
    const output = await runSkillCommand(command, skillDir);
    if (output.code === 0) return (output.stdout ?? "").trim();
    return `[Command failed: ${(output.stderr ?? "").trim()}]`;
  } catch (error) {
    return `[Command error: ${errorMessage(error)}]`;
  }
}

function commandsAllowed(): boolean {
  return useSettingsStore.getState().allowSkillCommands !== false;
}

async function decide(gate: SkillCommandGate): Promise<SkillCommandDecision> {
  try {
    return await gate();
  } catch {
    return "declined";
  }
}

/**
 * The markers' replacement texts in marker order: once the gate allows, the
 * commands' outcomes, all run at the same time; otherwise the refusal text.
 */
async function runMarkers(markers: CommandMarker[], skillDir: string, gate: SkillCommandGate): Promise<string[]> {
  if (markers.length === 0) return [];
  const decision = await decide(gate);
  if (decision !== "allowed") return markers.map(() => COMMAND_REFUSED_TEXT[decision]);
  return Promise.all(markers.map((marker) => inlineReplacement(marker.command, skillDir)));
}

/** The content with each marker replaced by its text and every other part passed through `fill`. */
function rewrite(content: string, markers: CommandMarker[], outputs: string[], fill: (part: string) => string): string {
  let result = "";
  let position = 0;
  markers.forEach((marker, i) => {
    result += fill(content.slice(position, marker.start)) + outputs[i];
    position = marker.end;
  });
  return result + fill(content.slice(position));
}

/**
 * Runs the inline commands of a content (only while the setting
 * `allowSkillCommands` is on, and only once the gate allows) and replaces
 * each marker by the command's trimmed output, "[Command failed: <trimmed
 * error output>]" or "[Command error: <message>]" when it could not be
 * started; a refused gate leaves its refusal text in every marker.
 */
export async function runSkillCommands(content: string, skillDir: string, gate: SkillCommandGate): Promise<string> {
  if (!commandsAllowed()) return content;
  const markers = findCommandMarkers(content);
  if (markers.length === 0) return content;
  const outputs = await runMarkers(markers, skillDir, gate);
  return rewrite(content, markers, outputs, (part) => part);
}

/**
 * A skill's content as the model gets it: the commands written in the
 * content are run (when the setting and the gate allow) with their text as
 * written, then markers and placeholders are replaced in one pass.
 */
export async function prepareSkillContent(
  content: string,
  args: string,
  skillDir: string,
  conversationId: string,
  gate: SkillCommandGate,
): Promise<string> {
  const values = placeholderValues(args, skillDir, conversationId);
  const markers = commandsAllowed() ? findCommandMarkers(content) : [];
  const outputs = await runMarkers(markers, skillDir, gate);
  return rewrite(content, markers, outputs, (part) => fillPlaceholders(part, values)) + argumentsLine(content, args);
}
