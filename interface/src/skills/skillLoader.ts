// The skill registry: every skill the seven sources hold, by name, in scan
// order. A discovery fills a registry of its own and installs it when done,
// so readers always see the complete result of one discovery (the one that
// finished last), even while another is still under way.

import { homeDir, resolve, resolveResource } from "../platform/folders";
import { exists, readDir, readDirFiles, readTextFile, stat, type DirEntry, type SubFolderFiles } from "../platform/fs";
import { createLogger } from "../platform/logger";
import { basename, joinPath } from "../platform/paths";
import type { parseSkillFile } from "./frontMatter";
import { draftsRootDir, resolveInsideFolder, userSkillsDir, workspaceSkillsDir } from "./paths";
import type { SkillDefinition, SkillSource, SkillSummary } from "./types";

const log = createLogger("SkillLoader");

const SKILL_FILES = ["SKILL.md", "skill.md"] as const;
const SKILL_FILE = "SKILL.md";

/** 1 MiB: a SKILL.md, skill.md or AGENT.md. */
export const DEFINITION_FILE_MAX_BYTES = 1024 * 1024;
/** 10 MiB: a supporting file. */
export const SUPPORTING_FILE_MAX_BYTES = 10 * 1024 * 1024;

type Registry = Map<string, SkillDefinition>;

/**
 * The front-matter reader and the YAML parser under it are the largest part
 * of this code, and nothing on the first screen needs them: they are fetched
 * with the first discovery, beside its folder reads.
 */
export const loadFrontMatter = () => import("./frontMatter");

/**
 * The text of a regular file (links followed) of at most `maxBytes`. A cloned
 * folder may hold a link to a device or a huge file; those are refused before
 * anything is read.
 */
export async function readBoundedTextFile(path: string, maxBytes: number): Promise<string> {
  const info = await stat(path);
  if (!info.isFile) throw new Error(`${path} is not a regular file`);
  if (info.size > maxBytes) throw new Error(`${path} is larger than ${maxBytes} bytes`);
  return readTextFile(path);
}

/** A skill without its large fields, as the lists show it. */
export function skillSummary(def: SkillDefinition): SkillSummary {
  const { content: _content, filePath: _filePath, skillDir: _skillDir, ...summary } = def;
  return summary;
}

async function existsQuietly(path: string): Promise<boolean> {
  try {
    return await exists(path);
  } catch {
    return false;
  }
}

/**
 * The definition of one sub-folder read by readDirFiles: the first of its
 * files that was read and parses. A file that could not be read (missing,
 * not a regular file, too big, not text, outside the file scope) is passed
 * over.
 */
export function firstDefinition<T>(
  folder: string,
  entry: SubFolderFiles,
  names: readonly string[],
  parse: (text: string, path: string) => T | undefined,
): T | undefined {
  for (const [i, file] of entry.files.entries()) {
    if (!("text" in file)) continue;
    const def = parse(file.text, joinPath(folder, entry.name, names[i]!));
    if (def) return def;
  }
  return undefined;
}

/**
 * The sub-folders of a source folder with their definition files; none when
 * the folder is not there or cannot be listed. The existence check and the
 * listing go out together.
 */
export async function readSourceFolder(folder: string, names: readonly string[]): Promise<SubFolderFiles[]> {
  const [there, entries] = await Promise.all([
    existsQuietly(folder),
    readDirFiles(folder, names, DEFINITION_FILE_MAX_BYTES).catch((): SubFolderFiles[] => []),
  ]);
  return there ? entries : [];
}

/** Registers the skills of a source folder's sub-folders; a name already registered keeps its first skill. */
function registerSkills(
  parse: typeof parseSkillFile,
  folder: string,
  source: SkillSource,
  entries: SubFolderFiles[],
  registry: Registry,
): void {
  for (const entry of entries) {
    // SKILL.md, or failing that skill.md (users may link their own skill folders in).
    const def = firstDefinition(folder, entry, SKILL_FILES, parse);
    if (def && !registry.has(def.name)) registry.set(def.name, { ...def, source });
  }
}

/** The first of the paths (asked all at once) that exists, in the order given. */
async function firstExisting(lookups: Array<() => Promise<string>>): Promise<string | undefined> {
  const found = await Promise.all(
    lookups.map(async (lookup) => {
      try {
        const path = await lookup();
        return (await existsQuietly(path)) ? path : undefined;
      } catch {
        return undefined; // cannot be resolved here
      }
    }),
  );
  return found.find((path) => path !== undefined);
}

/** The shipped skills: the resource folder, else (in development) a folder beside or in the current one. */
async function builtinSkillsDir(): Promise<string | undefined> {
  const [shipped, dev] = await Promise.all([
    firstExisting([() => resolveResource("builtin-skills")]),
    firstExisting([() => resolve("../builtin-skills"), () => resolve("builtin-skills")]),
  ]);
  if (shipped !== undefined) return shipped;
  if (dev !== undefined) log.info("dev fallback found:", dev);
  return dev;
}

/** The source folders in scan order: the workspace's four, the user's two, then the shipped one. */
async function skillSources(workspace: string | null): Promise<Array<[string, SkillSource]>> {
  const [home, user, auto, drafts, builtin] = await Promise.all([
    homeDir(),
    userSkillsDir(),
    workspace === null ? undefined : workspaceSkillsDir(workspace),
    workspace === null ? undefined : draftsRootDir(workspace),
    builtinSkillsDir(),
  ]);
  const sources: Array<[string, SkillSource]> = [];
  if (workspace !== null) {
    sources.push(
      [joinPath(workspace, ".tarnix/skills"), "project"],
      [joinPath(workspace, ".agents/skills"), "project-standard"],
      [auto!, "workspace-auto"],
      [drafts!, "draft"],
    );
  }
  sources.push([user, "user"], [joinPath(home, ".agents/skills"), "standard"]);
  if (builtin !== undefined) sources.push([builtin, "builtin"]);
  return sources;
}

/**
 * The relative paths of the files below `dir` (depth first, listing order),
 * leaving out hidden entries, symbolic links and every file named `leaveOut`.
 * A folder that cannot be listed adds nothing; the others still count.
 */
async function listFiles(dir: string, relPath: string, leaveOut: Set<string>): Promise<string[]> {
  let entries: DirEntry[];
  try {
    entries = await readDir(relPath === "" ? dir : joinPath(dir, relPath));
  } catch {
    return [];
  }
  const found: string[] = [];
  for (const entry of entries) {
    if (entry.name.startsWith(".") || entry.isSymlink) continue;
    const path = relPath === "" ? entry.name : `${relPath}/${entry.name}`;
    if (entry.isDirectory) found.push(...(await listFiles(dir, path, new Set([SKILL_FILE]))));
    else if (entry.isFile && !leaveOut.has(entry.name)) found.push(path);
  }
  return found;
}

function matchText(def: SkillDefinition): string {
  return [def.name, def.description, (def.tags ?? []).join(" "), def.trigger ?? ""].join(" ").toLowerCase();
}

class SkillLoader {
  private skills: Registry = new Map();
  private currentWorkspace: string | null = null;

  /** Rescans every source for the workspace (none: only the user's and the shipped skills); drafts are left out of the answer. */
  async discoverSkills(workspace?: string | null): Promise<SkillSummary[]> {
    const scanned = workspace === undefined || workspace === null || workspace === "" ? null : workspace;
    const registry: Registry = new Map();
    const [sources, { parseSkillFile }] = await Promise.all([skillSources(scanned), loadFrontMatter()]);
    // Read all at once, registered in scan order.
    const read = await Promise.all(sources.map(([folder]) => readSourceFolder(folder, SKILL_FILES)));
    sources.forEach(([folder, source], i) => registerSkills(parseSkillFile, folder, source, read[i]!, registry));
    this.skills = registry;
    this.currentWorkspace = scanned;
    return summariesOf(registry, false);
  }

  /** The workspace of the last discovery that finished, or null. */
  getCurrentWorkspace(): string | null {
    return this.currentWorkspace;
  }

  /** Scans one source folder into the registry; names already registered keep their skill. */
  async scanDirectory(folder: string, source: SkillSource): Promise<void> {
    const [{ parseSkillFile }, entries] = await Promise.all([loadFrontMatter(), readSourceFolder(folder, SKILL_FILES)]);
    registerSkills(parseSkillFile, folder, source, entries, this.skills);
  }

  async loadSkill(name: string): Promise<SkillDefinition | undefined> {
    return this.skills.get(name);
  }

  /** The registered skill, drafts included. */
  getSkill(name: string): SkillDefinition | undefined {
    return this.skills.get(name);
  }

  has(name: string): boolean {
    return this.skills.has(name);
  }

  getAvailableSkills(options: { includeDrafts?: boolean } = {}): SkillSummary[] {
    return summariesOf(this.skills, options.includeDrafts === true);
  }

  /** The full definitions, in registry order; drafts only on request. */
  getAvailableDefinitions(options: { includeDrafts?: boolean } = {}): SkillDefinition[] {
    return [...this.skills.values()].filter((def) => options.includeDrafts === true || def.source !== "draft");
  }

  getDraftSkills(): SkillDefinition[] {
    return [...this.skills.values()].filter((def) => def.source === "draft");
  }

  /**
   * Reads the skill's file again. A definition that parses keeps the old
   * source and replaces the stored one (under its new name when it was
   * renamed); otherwise the stored definition is answered unchanged.
   */
  async refreshSkill(name: string): Promise<SkillDefinition | undefined> {
    const stored = this.skills.get(name);
    if (!stored?.filePath) return stored;
    let fresh: SkillDefinition | undefined;
    try {
      const [{ parseSkillFile }, text] = await Promise.all([
        loadFrontMatter(),
        readBoundedTextFile(stored.filePath, DEFINITION_FILE_MAX_BYTES),
      ]);
      fresh = parseSkillFile(text, stored.filePath);
    } catch {
      return stored;
    }
    if (!fresh) return stored;
    const def: SkillDefinition = { ...fresh, source: stored.source };
    if (def.name !== name) this.skills.delete(name);
    this.skills.set(def.name, def);
    return def;
  }

  /** Skills one of whose words occurs in the query's words, those with a trigger first. */
  findMatchingSkills(query: string): SkillDefinition[] {
    const words = query.toLowerCase().split(/\s+/).filter((word) => word !== "");
    if (words.length === 0) return [];
    const matches = [...this.skills.values()].filter((def) => {
      if (def.disableAutoInvoke) return false;
      const text = matchText(def);
      return words.some((word) => text.includes(word));
    });
    return [...matches.filter((def) => def.trigger), ...matches.filter((def) => !def.trigger)];
  }

  /** The skill's supporting files as relative paths; [] for an unknown skill. Links are never followed. */
  async listSupportingFiles(name: string): Promise<string[]> {
    const def = this.skills.get(name);
    if (!def) return [];
    return listFiles(def.skillDir, "", new Set([SKILL_FILE, basename(def.filePath)]));
  }

  /** A supporting file's text; undefined for an unknown skill, a path leaving the folder (".." or a link), anything but a file of at most 10 MiB, or a read error. */
  async loadSupportingFile(name: string, relPath: string): Promise<string | undefined> {
    const def = this.skills.get(name);
    if (!def) return undefined;
    const path = await resolveInsideFolder(def.skillDir, relPath);
    if (path === null) return undefined;
    try {
      return await readBoundedTextFile(path, SUPPORTING_FILE_MAX_BYTES);
    } catch {
      return undefined;
    }
  }
}

function summariesOf(registry: Registry, includeDrafts: boolean): SkillSummary[] {
  return [...registry.values()].filter((def) => includeDrafts || def.source !== "draft").map(skillSummary);
}

export const skillLoader = new SkillLoader();
