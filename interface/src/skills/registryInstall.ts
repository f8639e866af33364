// Registry install: a skill published as an npm package is looked up, its
// tarball downloaded (refused beyond the size limit while it streams in),
// unpacked in memory with bounded gunzip, checked whole, and only then
// written into ~/.tarnix/skills/<name>.

import { errorMessage } from "../base/errors";
import { exists, mkdir } from "../platform/fs";
import { pluginFetch } from "../platform/httpPlugin";
import { joinPath } from "../platform/paths";
import { duplicatePathIndex, MAX_ARCHIVE_BYTES, MAX_ARCHIVE_ENTRIES, MAX_FILE_BYTES, MAX_UNPACKED_BYTES } from "./archive";
import { readFrontMatterName } from "./frontMatter";
import { guardBlockMessage, isUnsafeEntryPath, writeInside } from "./installFiles";
import { isSinglePathSegment } from "./names";
import { markSkillOrigin, ORIGIN_FILE_NAME } from "./origin";
import { userSkillsDir } from "./paths";
import { ExtractError, gunzipBounded, parseTar, type TarEntry } from "./tar";

export const DEFAULT_NPM_REGISTRY = "https://registry.npmjs.org";

export type InstallProgressStep = "fetching_metadata" | "downloading" | "extracting" | "installing" | "done";

export interface PackageMetadata {
  name: string;
  version: string;
  description: string;
  tarballUrl: string;
}

export interface RegistryInstallResult {
  packageName: string;
  version: string;
  skillName: string;
  files: string[];
  targetDir: string;
}

export interface RegistryInstallOptions {
  overwrite?: boolean;
  onProgress?: (step: InstallProgressStep, detail?: string) => void;
}

export class NpmInstallError extends Error {
  override readonly name = "NpmInstallError";
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

/** An edit history never comes with a package. */
const HISTORY_SEGMENT = ".history";

/** The registry's address without trailing slashes; the public registry when empty. */
export function registryBase(registry: string): string {
  return (registry.trim() === "" ? DEFAULT_NPM_REGISTRY : registry.trim()).replace(/\/+$/, "");
}

/** The package name as a URL path segment; a scope's slash travels encoded ("@scope%2Fname"). */
export function encodePackageName(name: string): string {
  return name.startsWith("@") ? `@${encodeURIComponent(name.slice(1))}` : encodeURIComponent(name);
}

type JsonObject = Record<string, unknown>;
const field = (value: unknown, key: string): unknown =>
  typeof value === "object" && value !== null ? (value as JsonObject)[key] : undefined;

export async function fetchPackageMetadata(packageName: string, registry: string): Promise<PackageMetadata> {
  const url = `${registryBase(registry)}/${encodePackageName(packageName)}`;
  let response: Response;
  try {
    response = await pluginFetch(url, { headers: { Accept: "application/json" } });
  } catch (error) {
    throw new NpmInstallError("NETWORK_ERROR", `Failed to reach registry: ${errorMessage(error)}`);
  }
  if (response.status === 404) {
    throw new NpmInstallError("PACKAGE_NOT_FOUND", `Package "${packageName}" not found in registry`);
  }
  if (!response.ok) {
    throw new NpmInstallError("NETWORK_ERROR", `Registry returned ${response.status}: ${response.statusText}`);
  }
  const body: unknown = JSON.parse(await response.text());
  const version = field(field(body, "dist-tags"), "latest");
  if (typeof version !== "string" || version === "") {
    throw new NpmInstallError("PACKAGE_NOT_FOUND", `Package "${packageName}" has no published versions`);
  }
  const manifest = field(field(body, "versions"), version);
  if (manifest === undefined || manifest === null) {
    throw new NpmInstallError("PACKAGE_NOT_FOUND", `Version "${version}" metadata not found`);
  }
  const tarballUrl = field(field(manifest, "dist"), "tarball");
  if (typeof tarballUrl !== "string" || !/^https?:\/\//i.test(tarballUrl)) {
    throw new NpmInstallError("PACKAGE_NOT_FOUND", `No tarball URL found for "${packageName}@${version}"`);
  }
  const description = field(body, "description");
  return { name: packageName, version, description: typeof description === "string" ? description : "", tarballUrl };
}

const tooLarge = () => new NpmInstallError("TARBALL_TOO_LARGE", "Tarball exceeds 50MB limit");

/** The body, refused as soon as it is known or seen to pass `limit` bytes. */
async function readBodyBounded(response: Response, limit: number): Promise<Uint8Array> {
  const declared = Number(response.headers.get("content-length") ?? "");
  if (Number.isFinite(declared) && declared > limit) {
    await response.body?.cancel().catch(() => {});
    throw tooLarge();
  }
  if (response.body === null) {
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.length > limit) throw tooLarge();
    return bytes;
  }
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      await reader.cancel().catch(() => {});
      throw tooLarge();
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.length;
  }
  return bytes;
}

async function downloadTarball(url: string): Promise<Uint8Array> {
  let response: Response;
  try {
    response = await pluginFetch(url);
  } catch (error) {
    throw new NpmInstallError("NETWORK_ERROR", `Failed to download tarball: ${errorMessage(error)}`);
  }
  if (!response.ok) throw new NpmInstallError("NETWORK_ERROR", `Tarball download failed: ${response.status}`);
  return readBodyBounded(response, MAX_ARCHIVE_BYTES);
}

function unpack(tarball: Uint8Array): TarEntry[] {
  try {
    return parseTar(gunzipBounded(tarball, MAX_UNPACKED_BYTES), { maxEntries: MAX_ARCHIVE_ENTRIES });
  } catch (error) {
    if (error instanceof ExtractError) throw new NpmInstallError(error.code, error.message);
    throw new NpmInstallError("EXTRACT_FAILED", "Failed to decompress .tgz file");
  }
}

interface Manifest {
  entry: TarEntry;
  prefix: string;
}

/** Every SKILL.md, shallowest folder first (ties in archive order). */
function findManifests(entries: TarEntry[]): Manifest[] {
  const depth = (prefix: string) => prefix.split("/").length;
  return entries
    .filter((entry) => entry.path === "SKILL.md" || entry.path.endsWith("/SKILL.md"))
    .map((entry) => ({ entry, prefix: entry.path.slice(0, -"SKILL.md".length) }))
    .sort((a, b) => depth(a.prefix) - depth(b.prefix));
}

/** The files to write, checked whole before the first write. */
function planFiles(entries: TarEntry[], prefix: string): Array<{ path: string; data: Uint8Array; mode: number }> {
  const files: Array<{ path: string; data: Uint8Array; mode: number; entryPath: string }> = [];
  for (const entry of entries) {
    const rel = entry.path.startsWith(prefix) ? entry.path.slice(prefix.length) : entry.path;
    if (rel === "" || rel.endsWith("/")) continue;
    if (isUnsafeEntryPath(rel)) throw new NpmInstallError("PATH_TRAVERSAL", `Unsafe path: ${entry.path}`);
    if (entry.data.length > MAX_FILE_BYTES) {
      throw new NpmInstallError("FILE_TOO_LARGE", `File "${rel}" exceeds 10MB limit`);
    }
    if (rel.split("/").includes(HISTORY_SEGMENT) || rel.toLowerCase() === ORIGIN_FILE_NAME) continue;
    files.push({ path: rel, data: entry.data, mode: entry.mode, entryPath: entry.path });
  }
  const duplicate = files[duplicatePathIndex(files.map((file) => file.path))];
  if (duplicate !== undefined) throw new NpmInstallError("EXTRACT_FAILED", `Duplicate entry: ${duplicate.entryPath}`);
  return files;
}

/**
 * Throws NpmInstallError with the step's code; a failure before the writes
 * writes nothing, one during them leaves what was written and the origin
 * marker, which goes in before the first file.
 */
export async function installSkillFromRegistry(
  packageName: string,
  registry: string,
  options: RegistryInstallOptions = {},
): Promise<RegistryInstallResult> {
  const progress = options.onProgress ?? (() => {});
  progress("fetching_metadata", packageName);
  const metadata = await fetchPackageMetadata(packageName, registry);

  progress("downloading", metadata.version);
  const tarball = await downloadTarball(metadata.tarballUrl);

  progress("extracting");
  const entries = unpack(tarball);
  const manifest = findManifests(entries)[0];
  if (manifest === undefined) {
    throw new NpmInstallError("NO_SKILL_MD", `Package "${packageName}" does not contain a SKILL.md file`);
  }
  const text = new TextDecoder().decode(manifest.entry.data);
  const skillName = readFrontMatterName(text);
  if (skillName == null || !isSinglePathSegment(skillName)) {
    throw new NpmInstallError("NO_NAME", 'SKILL.md is missing a valid "name" field in frontmatter');
  }
  const blocked = guardBlockMessage("SKILL.md", text);
  if (blocked !== null) throw new NpmInstallError("BLOCKED", blocked);

  progress("installing", skillName);
  const targetDir = joinPath(await userSkillsDir(), skillName);
  if ((await exists(targetDir)) && options.overwrite !== true) {
    throw new NpmInstallError("ALREADY_EXISTS", `Skill "${skillName}" already exists at ${targetDir}`);
  }
  const files = planFiles(entries, manifest.prefix);
  // Marked before the first file, so a half-finished install still asks before its commands run.
  await mkdir(targetDir, { recursive: true });
  await markSkillOrigin(targetDir, "download");
  for (const file of files) await writeInside(targetDir, file.path, file.data, file.mode);
  await markSkillOrigin(targetDir, "download");

  progress("done", skillName);
  return { packageName, version: metadata.version, skillName, files: files.map((f) => f.path), targetDir };
}
