import { useState } from "react";
import { ENTITY_NAME_PATTERN } from "../../skills/definitionFiles";
import { isSinglePathSegment } from "../../skills/names";

export interface EntityName {
  /** The text in the field: white space turned into "-", lower-cased. */
  name: string;
  setName: (typed: string) => void;
  nameValid: boolean;
  /** An existing entity whose trimmed name differs from the one it was opened with. */
  nameChanged: boolean;
}

/** How a typed name is kept: every run of white space becomes "-", letters go lower-case. */
export function normalizeTypedName(typed: string): string {
  return typed.replace(/\s+/g, "-").toLowerCase();
}

/**
 * Whether a name can be saved: a new or renamed entity needs the name
 * pattern; an existing one may keep the name it has, whatever it holds, as
 * long as it can still be a folder name.
 */
export function isEntityNameValid(trimmed: string, initial: string | undefined): boolean {
  if (trimmed === "" || !isSinglePathSegment(trimmed)) return false;
  if (initial !== undefined && trimmed === initial) return true;
  return ENTITY_NAME_PATTERN.test(trimmed);
}

/** The name field of the skill and agent editors. */
export function useEntityName(initial?: string): EntityName {
  const [name, setTyped] = useState(initial ?? "");
  const trimmed = name.trim();
  return {
    name,
    setName: (typed) => setTyped(normalizeTypedName(typed)),
    nameValid: isEntityNameValid(trimmed, initial),
    nameChanged: initial !== undefined && trimmed !== initial,
  };
}
