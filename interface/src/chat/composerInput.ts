/**
 * The composer's rules that need no screen: the text it hands over, the
 * "/" and "@" pickers, which paths are images, the model button's label and
 * a model's capability list.
 */

import { basename, fileExtension, imageMediaTypeOf } from "../platform";
import { getActiveProvider, getEffectiveModel, type ModelProvider, type ProviderModel, type ProviderSnapshot } from "../settings/settingsStore";
import type { DiscoveredAgent, DiscoveredSkill } from "./composerServices";

export interface ComposerImage {
  id: string;
  /** Base64 without the "data:" prefix. */
  data: string;
  mediaType: string;
}

export interface ComposerFile {
  id: string;
  path: string;
  name: string;
}

export interface SelectedSkill {
  name: string;
  description: string;
  trigger?: string;
}

export interface SelectedAgent {
  name: string;
  description: string;
}

/** The current time in base 36 followed by 4 random base-36 characters. */
export function attachmentId(now: number = Date.now()): string {
  let random = "";
  for (let i = 0; i < 4; i++) random += Math.floor(Math.random() * 36).toString(36);
  return now.toString(36) + random;
}

export function fileAttachment(path: string): ComposerFile {
  return { id: attachmentId(), path, name: basename(path) };
}

// ------------------------------------------------------------ images

export const IMAGE_EXTENSIONS: readonly string[] = ["png", "jpg", "jpeg", "gif", "webp", "bmp"];
export const PASTEABLE_IMAGE_TYPES: readonly string[] = ["image/png", "image/jpeg", "image/gif", "image/webp"];

export function isImagePath(path: string): boolean {
  return IMAGE_EXTENSIONS.includes(fileExtension(path));
}

/** The image type of a path's extension; "image/jpeg" for an extension the table lacks. */
export function imageMediaType(path: string): string {
  return imageMediaTypeOf(path) ?? "image/jpeg";
}

/** The Base64 part of a data address (after its first comma). */
export function dataUrlPayload(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma < 0 ? "" : dataUrl.slice(comma + 1);
}

/** Whether a drop repeats the previous one (same paths, under 300 ms later). */
export const DUPLICATE_DROP_MS = 300;
export function isRepeatedDrop(previous: { key: string; at: number } | null, paths: readonly string[], now: number): boolean {
  return previous !== null && previous.key === paths.join("|") && now - previous.at < DUPLICATE_DROP_MS;
}

// ------------------------------------------------------------ the sent text

export function attachmentLine(path: string): string {
  return `[Attachment: \`${path}\`]`;
}

export interface ComposedInput {
  text: string;
  files: readonly ComposerFile[];
  skill: SelectedSkill | null;
  agent: SelectedAgent | null;
}

/** The text handed over: "@agent" or "/skill", then the attachment lines and the trimmed text. */
export function composeInputText({ text, files, skill, agent }: ComposedInput): string {
  const body = [files.map((f) => attachmentLine(f.path)).join("\n"), text.trim()].filter((part) => part !== "").join("\n");
  const lead = agent ? `@${agent.name}` : skill ? `/${skill.name}` : null;
  if (lead === null) return body;
  return body === "" ? lead : `${lead} ${body}`;
}

/** Whether there is anything to hand over. */
export function hasInput(input: ComposedInput & { images: readonly unknown[] }): boolean {
  return input.text.trim() !== "" || input.skill !== null || input.agent !== null || input.images.length > 0 || input.files.length > 0;
}

// ------------------------------------------------------------ pickers

export type PickerMode = "skill" | "agent";

export interface PickerCandidate {
  name: string;
  description: string;
  trigger?: string;
}

const DEFAULT_AGENT = "tarnix";

/** "agent" for a leading "@", "skill" for a leading "/", only while nothing is selected. */
export function pickerMode(text: string, hasSelection: boolean): PickerMode | null {
  if (hasSelection) return null;
  const trimmed = text.trim();
  if (trimmed.startsWith("@")) return "agent";
  if (trimmed.startsWith("/")) return "skill";
  return null;
}

/** The first word after the leading sign, in lower case (may be empty). */
export function pickerQuery(text: string): string {
  return (text.trim().slice(1).split(/\s+/)[0] ?? "").toLowerCase();
}

export function agentCandidates(agents: readonly DiscoveredAgent[], disabled: readonly string[], query: string): PickerCandidate[] {
  return agents
    .filter((a) => a.name !== DEFAULT_AGENT && !disabled.includes(a.name))
    .filter((a) => query === "" || a.name.toLowerCase().includes(query) || (a.description ?? "").toLowerCase().includes(query))
    .map((a) => ({ name: a.name, description: a.description ?? "" }));
}

export function skillCandidates(skills: readonly DiscoveredSkill[], disabled: readonly string[], query: string): PickerCandidate[] {
  return skills
    .filter((s) => s.userInvocable !== false && !disabled.includes(s.name))
    .filter(
      (s) =>
        query === "" ||
        s.name.toLowerCase().includes(query) ||
        (s.description ?? "").toLowerCase().includes(query) ||
        (s.tags ?? []).join(" ").toLowerCase().includes(query),
    )
    .map((s) => {
      const candidate: PickerCandidate = { name: s.name, description: s.description ?? "" };
      if (s.trigger) candidate.trigger = s.trigger;
      return candidate;
    });
}

const AUTO_PICK: Record<PickerMode, RegExp> = {
  skill: /^\/([a-z0-9-]+)(?:\s+(.*))?$/s,
  agent: /^@([a-z0-9-]+)(?:\s+(.*))?$/s,
};

/**
 * The candidate the text names exactly when it is the only one, and the
 * text left after its name; null otherwise.
 */
export function autoPick(
  text: string,
  mode: PickerMode,
  candidates: readonly PickerCandidate[],
): { candidate: PickerCandidate; rest: string } | null {
  const match = AUTO_PICK[mode].exec(text.trim());
  if (!match || candidates.length !== 1 || candidates[0]!.name !== match[1]) return null;
  return { candidate: candidates[0]!, rest: match[2] ?? "" };
}

// ------------------------------------------------------------ models

/**
 * The model button's text: the active model's label when its provider lists
 * it; else the id's last "/" part, its first two "-" pieces joined by a
 * blank; "Claude" without a model id.
 */
export function modelButtonLabel(state: ProviderSnapshot): string {
  const id = getEffectiveModel(state);
  const listed = getActiveProvider(state)?.models.find((m) => m.id === id);
  if (listed) return listed.label || listed.id;
  if (!id) return "Claude";
  const tail = id.slice(id.lastIndexOf("/") + 1);
  return tail.split("-").slice(0, 2).join(" ");
}

export type ModelCapabilityName = "thinking" | "vision" | "long_context" | "web_search" | "tool_use" | "image_gen" | (string & {});

/** The model's own capabilities, then web search and image generation of its provider, without repeats. */
export function modelCapabilities(model: ProviderModel, provider: ModelProvider | undefined): ModelCapabilityName[] {
  const names: string[] = [...(model.capabilities ?? [])];
  if (provider?.capabilities?.webSearch) names.push("web_search");
  if (provider?.capabilities?.imageGen) names.push("image_gen");
  return [...new Set(names)];
}
