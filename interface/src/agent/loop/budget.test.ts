import { describe, expect, it } from "vitest";
import type { InputRoute } from "../../prompt/assembly";
import { maxTurnsOf } from "./budget";

function route(skillTurns?: unknown, agentTurns?: unknown): InputRoute {
  return {
    type: "general",
    name: "default",
    cleanInput: "hi",
    ...(skillTurns !== undefined ? { skill: { name: "s", maxTurns: skillTurns } } : {}),
    ...(agentTurns !== undefined ? { definition: { name: "a", maxTurns: agentTurns } } : {}),
  } as unknown as InputRoute;
}

describe("the turn limit of a run", () => {
  it.each([
    ["the skill's limit wins over the agent's and the settings'", route(4, 6), 8, 4],
    ["the agent's limit wins over the settings'", route(undefined, 6), 8, 6],
    ["the settings' limit when the route sets none", route(), 8, 8],
    ["no limit when nobody sets one", route(), undefined, undefined],
    ["a fractional limit is rounded down", route(2.9), undefined, 2],
    ["a zero skill limit falls through to the agent's", route(0, 5), undefined, 5],
    ["a negative agent limit falls through to the settings'", route(undefined, -3), 7, 7],
    ["a limit that is not a number is ignored", route("9", Number.NaN), Number.POSITIVE_INFINITY, undefined],
  ])("%s", (_name, r, settingsTurns, expected) => {
    expect(maxTurnsOf(r, { agentMaxTurns: settingsTurns as number | undefined })).toBe(expected);
  });
});
