import { describe, expect, it } from "vitest";
import { stampForkMetadata } from "./skillFork";

const ORIGIN = { name: "tidy", source: "user" as const };
const AT = 1_736_510_400_000;
const STAMP = ['  tarnix-origin-source: "user"', '  tarnix-origin-name: "tidy"', `  tarnix-forked-at: "${AT}"`];

describe("stampForkMetadata", () => {
  it.each([
    [
      "no metadata: a map is added at the end",
      "---\nname: tidy\ndescription: d\n---\n\nbody\n",
      ["---", "name: tidy", "description: d", "metadata:", ...STAMP, "---", "", "body", ""].join("\n"),
    ],
    [
      "a block map keeps its keys, comments and the order of the other keys",
      "---\n# about\nname: tidy\nmetadata:\n  a: 1 # why\ndescription: d\n---\nbody",
      ["---", "# about", "name: tidy", "metadata:", "  a: 1 # why", ...STAMP, "description: d", "---", "", "body"].join("\n"),
    ],
    [
      "an earlier origin is replaced, not repeated",
      '---\nname: tidy\nmetadata:\n  tarnix-origin-source: "project"\n---\n\nbody',
      ["---", "name: tidy", "metadata:", ...STAMP, "---", "", "body"].join("\n"),
    ],
  ])("%s", (_label, text, expected) => {
    expect(stampForkMetadata(text, ORIGIN, AT)).toBe(expected);
  });

  it("adds to a flow map and stays valid YAML", () => {
    const out = stampForkMetadata("---\nname: tidy\nmetadata: {a: 1}\n---\n\nbody", ORIGIN, AT);
    expect(out).toBe(
      `---\nname: tidy\nmetadata: { a: 1, tarnix-origin-source: "user", tarnix-origin-name: "tidy", tarnix-forked-at: "${AT}" }\n---\n\nbody`,
    );
  });

  it.each([
    ["no front matter", "# just a body\n"],
    ["metadata that is not a map", "---\nname: tidy\nmetadata: plain\n---\n\nbody"],
    ["metadata that is a list", "---\nname: tidy\nmetadata:\n  - a\n---\n\nbody"],
    ["a front matter that is not YAML", "---\nname: [tidy\n---\n\nbody"],
  ])("leaves a text with %s unchanged", (_label, text) => {
    expect(stampForkMetadata(text, ORIGIN, AT)).toBe(text);
  });

  it('names the source "unknown" when the skill has none', () => {
    expect(stampForkMetadata("---\nname: tidy\n---\n\nbody", { name: "tidy" }, AT)).toContain('tarnix-origin-source: "unknown"');
  });
});
