// The workflows the application ships: each reads, and each node names an
// agent every installation has.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { BUILTIN_AGENTS } from "../../skills/agentLoader";
import { parseWorkflow } from "./parse";

const FOLDER = join(__dirname, "../../../../builtin-graphs");
const files = readdirSync(FOLDER).filter((name) => /\.ya?ml$/i.test(name));

describe("the shipped workflows", () => {
  it("are the weekly report and the red-blue review", () => {
    expect(files.sort()).toEqual(["red-blue.yaml", "weekly-report.yaml"]);
  });

  it.each(files)("%s reads and runs on built-in agents only", (file) => {
    const read = parseWorkflow(readFileSync(join(FOLDER, file), "utf8"));
    if (!read.ok) throw new Error(read.error);
    const builtins = new Set(BUILTIN_AGENTS.map((agent) => agent.name));
    expect(read.workflow.nodes.filter((node) => !builtins.has(node.agent))).toEqual([]);
  });
});
