/**
 * What the tool pipeline asks of other parts of Tarnix: the path rules and
 * grants, MCP servers, skills, computer use, output snapshots and skill
 * arguments. The start-up wiring hands in the services of the parts this build
 * includes (`provideToolServices`). While a part is absent: no MCP server is
 * connected, no skill is known, computer use is idle, and a path check refuses
 * (a file tool never runs unchecked).
 */

import { builtIn, createServiceSlots, unbuilt } from "../base/serviceSlots";
import type { PathCheckResult } from "../permissions/pathSafety";
import type { PathCheckKind, ToolDefinition, ToolResult } from "./types";

export type { PathCheckResult } from "../permissions/pathSafety";

export interface SkillRecord {
  name: string;
  description?: string;
  content: string;
  skillDir?: string;
  /** The SKILL.md file the skill was read from. */
  filePath?: string;
  allowedTools?: string[];
  blockedTools?: string[];
  requiredTools?: string[];
  maxTurns?: number;
  /** "fork" runs the skill as its own task with a short identity. */
  context?: string;
  preloadSkills?: string[];
  /** The agent whose system prompt a fork skill takes as identity. */
  agent?: string;
  trigger?: string;
  doNotTrigger?: string;
  userInvocable?: boolean;
  disableAutoInvoke?: boolean;
  [field: string]: unknown;
}

export interface ToolServices {
  /** Path rules: whether a tool may read, write or list a path. */
  checkPath(kind: PathCheckKind, path: string): Promise<PathCheckResult>;
  /** Grants a path for the given capabilities (never throws). */
  allowFsPath(path: string, capabilities: Array<"read" | "write">): void;
  /** The granted folders that carry write access, in the order they were granted. */
  listWritableGrantedPaths(): string[];
  /** Readers of the files read_file does not read as text; each answers its own text (or picture). */
  documentReaders: {
    /** The picture as content blocks for the model, or an error text. */
    readImageFile(path: string, extension: string): Promise<ToolResult>;
    readPdfText(path: string): Promise<string>;
    readOfficeFile(path: string, extension: string): Promise<string>;
    listArchive(path: string, extension: string): Promise<string>;
  };
  /** MCP connection manager. */
  mcpManager: {
    listTools(): ToolDefinition[];
    isConnected(server: string): boolean;
    callTool(server: string, tool: string, input: Record<string, unknown>): Promise<ToolResult>;
  };
  /** Skill loader. */
  skillLoader: {
    getSkill(name: string): SkillRecord | undefined;
    listSupportingFiles(name: string): Promise<string[]> | string[];
    /** The skill read again from its file, or nothing. */
    refreshSkill?(name: string): Promise<SkillRecord | undefined> | SkillRecord | undefined;
    /** Every skill, in the loader's order. */
    getAvailableSkills?(): SkillRecord[];
    /** Resolves once the skills known are those discovery found for the workspace (null: none). */
    discoveredFor?(workspace: string | null): Promise<void>;
  };
  /** Fills a skill's argument placeholders. */
  substituteSkillArguments(content: string, args: string, skillDir: string, conversationId: string): string;
  /** Copies the files a successful call created or wrote into the conversation's outputs. */
  snapshotToolOutputs(
    conversationId: string,
    call: { id: string; name: string; input: Record<string, unknown>; result: string },
    workspacePath: string | null,
  ): Promise<unknown>;
  /** Computer use. */
  computerUse: {
    isSessionWindowHidden(): boolean;
    setSessionWindowHidden(hidden: boolean): void;
    setComputerUseActive(active: boolean, conversationId?: string): void;
    pauseComputerUseStatus(): void;
    setCurrentAction(label: string): void;
    incrementComputerUseStep(action: string): void;
    setBatchWindowManaged(managed: boolean): void;
    setSkipAutoScreenshot(skip: boolean): void;
  };
}

const pathRules = builtIn("permissions/pathSafety");

const slots = createServiceSlots<ToolServices>("toolServices", {
  checkPath: pathRules,
  allowFsPath: pathRules,
  listWritableGrantedPaths: pathRules,
  documentReaders: builtIn("tools/documents"),
  mcpManager: builtIn("mcp/manager"),
  skillLoader: builtIn("skills/skillLoader"),
  substituteSkillArguments: builtIn("prompt/skillContent"),
  snapshotToolOutputs: builtIn("sharing/outputSnapshots"),
  computerUse: unbuilt("computerUse"),
});

export const provideToolServices = slots.provide;
export const toolService = slots.service;
export const peekToolService = slots.peek;
export const callToolService = slots.callService;
/** Forgets every service handed in (tests). */
export const resetToolServices = slots.reset;

