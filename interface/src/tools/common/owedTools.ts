/**
 * The built-in tools this build does not register yet, each with the part
 * that brings it (a key of UNBUILT_SUBSYSTEMS in base/unbuilt.ts). It is the
 * one list of them: every other tool of BUILTIN_TOOL_ORDER is registered at
 * start-up. The contract test holds the two together: a tool that is neither
 * registered nor owed, a registered tool still listed here, or an owner that
 * is no longer unbuilt fails it. When a part lands, its tools leave this list.
 */

import type { UnbuiltSubsystem } from "../../base/unbuilt";
import { TOOL_NAMES, type ToolName } from "./toolNames";

export const OWED_TOOLS: Readonly<Partial<Record<ToolName, UnbuiltSubsystem>>> = {
  [TOOL_NAMES.MANAGE_SCHEDULED_TASK]: "automation",
  [TOOL_NAMES.MANAGE_TRIGGER]: "automation",
  [TOOL_NAMES.MANAGE_FILE_WATCH]: "automation",
  [TOOL_NAMES.COMPUTER]: "computerUse",
};
