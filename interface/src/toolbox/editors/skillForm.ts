// The skill editor's fields and how they become the definition written to
// SKILL.md: the form's values over everything else the skill already had.

import { stringify } from "yaml";
import { joinPath } from "../../platform/paths";
import { skillNeedsCommandApproval } from "../../skills/commandTrust";
import { serializeSkillFrontMatter, type SkillFrontMatterFields } from "../../skills/frontMatter";
import { markSkillOrigin, readSkillOrigin } from "../../skills/origin";
import { userSkillsDir } from "../../skills/paths";
import type { SkillDefinition } from "../../skills/types";
import { listFromText, turnsFromText } from "./fieldText";

export interface SkillForm {
  description: string;
  license: string;
  trigger: string;
  doNotTrigger: string;
  tags: string;
  context: "inline" | "fork";
  userInvocable: boolean;
  maxTurns: string;
  allowedTools: string;
  argumentHint: string;
  body: string;
}

/** The definition fields the form owns; the others are carried over unchanged. */
const FORM_FIELDS = [
  "name",
  "description",
  "license",
  "trigger",
  "doNotTrigger",
  "tags",
  "context",
  "userInvocable",
  "maxTurns",
  "allowedTools",
  "argumentHint",
] as const;

/** What a definition holds beyond its front matter. */
const FILE_FIELDS = ["content", "filePath", "skillDir", "source"] as const;

function carried(skill: SkillDefinition | undefined): Partial<SkillFrontMatterFields> {
  if (!skill) return {};
  const rest: Record<string, unknown> = { ...skill };
  for (const key of [...FORM_FIELDS, ...FILE_FIELDS]) delete rest[key];
  return rest as Partial<SkillFrontMatterFields>;
}

const trimmedOrNone = (text: string) => (text.trim() === "" ? undefined : text.trim());

/**
 * The definition to serialize: the skill's keys the form does not show (model,
 * tool lists, hooks, agent, preloaded skills, metadata...) as they were, then
 * the form's fields; an emptied optional field is left out.
 */
export function skillDefinitionFromForm(name: string, form: SkillForm, skill?: SkillDefinition): SkillFrontMatterFields {
  const definition: SkillFrontMatterFields = {
    ...carried(skill),
    name,
    description: form.description.trim(),
    userInvocable: form.userInvocable,
    context: form.context,
  };
  const optional: Partial<SkillFrontMatterFields> = {
    license: trimmedOrNone(form.license),
    trigger: trimmedOrNone(form.trigger),
    doNotTrigger: trimmedOrNone(form.doNotTrigger),
    argumentHint: trimmedOrNone(form.argumentHint),
    maxTurns: turnsFromText(form.maxTurns),
    allowedTools: listFromText(form.allowedTools),
    tags: listFromText(form.tags),
  };
  for (const [key, value] of Object.entries(optional)) {
    if (value !== undefined) (definition as Record<string, unknown>)[key] = value;
  }
  return definition;
}

/**
 * The SKILL.md text of the definition. The writer leaves `chain` out, so a
 * chain the skill had is added after the other keys rather than lost.
 */
export function skillFileText(definition: SkillFrontMatterFields, body: string): string {
  const text = serializeSkillFrontMatter(definition, body);
  const chain = definition.chain;
  if (!chain || chain.length === 0) return text;
  const close = text.indexOf("\n---\n", 3);
  if (close === -1 || /^chain:/m.test(text.slice(0, close))) return text;
  const extra = stringify({ chain }, { lineWidth: 0, minContentWidth: 0 }).replace(/[ \t]+$/gm, "").replace(/\n$/, "");
  return `${text.slice(0, close + 1)}${extra}${text.slice(close)}`;
}

/**
 * Saving writes into the user's skills folder, whose skills run their commands
 * without asking. A skill that had to ask (a project, standard or imported one)
 * must keep asking, so its saved folder gets the import marker (one it already
 * has is kept). The answered function, run after the save, writes it.
 */
export async function approvalKeeper(original: SkillDefinition | undefined): Promise<(name: string) => Promise<void>> {
  const needsApproval = original !== undefined && (await skillNeedsCommandApproval(original));
  return async (name) => {
    if (!needsApproval) return;
    const folder = joinPath(await userSkillsDir(), name);
    if ((await readSkillOrigin(folder)) === null) await markSkillOrigin(folder, "import");
  };
}

export interface FileRow {
  key: string;
  text: string;
  depth: number;
}

/**
 * The read-only file list: "SKILL.md", then each top folder followed by the
 * rest of each of its paths, then the files without a folder.
 */
export function supportingFileRows(paths: readonly string[]): FileRow[] {
  const rows: FileRow[] = [{ key: "SKILL.md", text: "SKILL.md", depth: 0 }];
  const folders = new Map<string, string[]>();
  const loose: string[] = [];
  for (const path of paths) {
    const slash = path.indexOf("/");
    if (slash === -1) {
      loose.push(path);
      continue;
    }
    const folder = path.slice(0, slash);
    folders.set(folder, [...(folders.get(folder) ?? []), path.slice(slash + 1)]);
  }
  for (const [folder, rests] of folders) {
    rows.push({ key: `${folder}/`, text: `${folder}/`, depth: 0 });
    for (const rest of rests) rows.push({ key: `${folder}/${rest}`, text: rest, depth: 1 });
  }
  for (const path of loose) rows.push({ key: path, text: path, depth: 0 });
  return rows;
}
