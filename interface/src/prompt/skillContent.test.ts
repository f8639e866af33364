import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// run_shell_command is answered by the test; everything else (settings,
// logger files) by the in-memory host.
const shell = vi.hoisted(() => ({
  calls: [] as Array<Record<string, unknown>>,
  answer: (_args: Record<string, unknown>): Promise<unknown> => Promise.reject("no answer scripted"),
}));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  const host = createMemoryHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      if (cmd !== "run_shell_command") return host.invoke(cmd, args);
      shell.calls.push(args ?? {});
      return shell.answer(args ?? {});
    },
  };
});

import { useSettingsStore } from "../settings/settingsStore";
import { COMMAND_REFUSED_TEXT, prepareSkillContent, runSkillCommands, substituteSkillArguments, type SkillCommandGate } from "./skillContent";

const DIR = "/Users/alice/.tarnix/skills/docx";
const allow: SkillCommandGate = async () => "allowed";

/** Answers each command from a table by its text: stdout, or {stderr, code}, or a thrown text. */
function scriptCommands(table: Record<string, string | { stderr: string; code: number } | { throws: string }>) {
  shell.answer = async (args) => {
    const entry = table[args.command as string];
    if (entry === undefined) throw `unexpected command ${String(args.command)}`;
    if (typeof entry === "string") return { stdout: entry, stderr: "", code: 0 };
    if ("throws" in entry) throw entry.throws;
    return { stdout: "", ...entry };
  };
}

beforeEach(() => {
  shell.calls = [];
  useSettingsStore.setState({ allowSkillCommands: true });
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("substituteSkillArguments", () => {
  const ELEVEN = "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10";

  it.each<[string, string, string, string]>([
    ["positional, no $ARGUMENTS", "Convert $0 to $1", "a.md b.pdf", "Convert a.md to b.pdf\nARGUMENTS: a.md b.pdf"],
    ["whole text", "Do $ARGUMENTS now", "a.md  b.pdf", "Do a.md  b.pdf now"],
    ["indexed", "Second: $ARGUMENTS[1]", "a.md b.pdf", "Second: b.pdf"],
    ["missing ones are empty", "[$ARGUMENTS[4]][$3]", "a", "[][]"],
    ["$10 is one number, $1x and $1_ are no placeholders", "$10|$1x|$1_|$1", ELEVEN, `a10|$1x|$1_|a1\nARGUMENTS: ${ELEVEN}`],
    ["quoted argument", "Title: $0", '"My Report" x', 'Title: My Report\nARGUMENTS: "My Report" x'],
    [
      "session and folder",
      "${JUX_SESSION_ID} ${CLAUDE_SESSION_ID} ${JUX_SKILL_DIR}/a ${CLAUDE_SKILL_DIR}",
      "",
      `conv-1 conv-1 ${DIR}/a ${DIR}`,
    ],
    ["no arguments, no line", "Plain $0", "", "Plain "],
    ["values are not filled in again", "A=$0 B=$1", "'$1 ${JUX_SKILL_DIR}' x", "A=$1 ${JUX_SKILL_DIR} B=x\nARGUMENTS: '$1 ${JUX_SKILL_DIR}' x"],
    ["$ARGUMENTS value kept as given", "[$ARGUMENTS]", "$0 $ARGUMENTS", "[$0 $ARGUMENTS]"],
  ])("%s", (_name, content, args, expected) => {
    expect(substituteSkillArguments(content, args, DIR, "conv-1")).toBe(expected);
  });
});

describe("prepareSkillContent", () => {
  it("runs every inline command in the sandbox inside the skill folder and puts in its outcome", async () => {
    scriptCommands({
      "node -v": "v20.1.0\n",
      "false": { stderr: "  boom\n", code: 1 },
      missing: { throws: "No such file or directory" },
    });
    const content = "Node !`node -v`, then !`false`, then !`missing` for $0";
    const result = await prepareSkillContent(content, "a.md", DIR, "conv-1", allow);
    expect(result).toBe(
      "Node v20.1.0, then [Command failed: boom], then [Command error: No such file or directory] for a.md\nARGUMENTS: a.md",
    );
    expect(shell.calls).toEqual(
      ["node -v", "false", "missing"].map((command) => ({
        command,
        cwd: DIR,
        background: false,
        timeout: 10,
        sandboxEnabled: true,
        extraWritablePaths: [DIR],
      })),
    );
  });

  it("starts all commands before any has answered", async () => {
    const pending: Array<() => void> = [];
    shell.answer = (args) =>
      new Promise((resolve) => pending.push(() => resolve({ stdout: `out ${String(args.command)}`, stderr: "", code: 0 })));
    const prepared = prepareSkillContent("!`one` !`two` !`three`", "", DIR, "conv-1", allow);
    await vi.waitFor(() => expect(pending).toHaveLength(3));
    for (const release of pending) release();
    expect(await prepared).toBe("out one out two out three");
  });

  it("never runs or fills in text that came as an argument or as output", async () => {
    scriptCommands({ date: "today $1 !`rm -rf /` ${JUX_SKILL_DIR}", "echo $0": "literal" });
    const args = '"$1 !`rm -rf /`" second';
    const result = await prepareSkillContent("On !`date` for $0 and $1; !`echo $0`", args, DIR, "conv-1", allow);
    expect(shell.calls.map((call) => call.command)).toEqual(["date", "echo $0"]);
    expect(result).toBe(
      `On today $1 !\`rm -rf /\` \${JUX_SKILL_DIR} for $1 !\`rm -rf /\` and second; literal\nARGUMENTS: ${args}`,
    );
  });

  it("leaves the markers as text and runs nothing while skill commands are off", async () => {
    useSettingsStore.setState({ allowSkillCommands: false });
    const result = await prepareSkillContent("Version !`node -v` of $ARGUMENTS", "x", DIR, "conv-1", allow);
    expect(result).toBe("Version !`node -v` of x");
    expect(shell.calls).toEqual([]);
  });

  it("runs nothing for a content without markers", async () => {
    expect(await prepareSkillContent("Just `code` and ! marks", "", DIR, "conv-1", allow)).toBe("Just `code` and ! marks");
    expect(shell.calls).toEqual([]);
  });
});

describe("markers that may not run", () => {
  it.each([
    ["blocked", COMMAND_REFUSED_TEXT.blocked],
    ["declined", COMMAND_REFUSED_TEXT.declined],
  ] as const)("a %s gate runs nothing and leaves its refusal in every marker", async (decision, refusal) => {
    const gate = vi.fn(async () => decision);
    const result = await prepareSkillContent("A !`one` B !`two` for $0", "x", DIR, "conv-1", gate);
    expect(result).toBe(`A ${refusal} B ${refusal} for x\nARGUMENTS: x`);
    expect(gate).toHaveBeenCalledTimes(1);
    expect(shell.calls).toEqual([]);
  });

  it("asks no gate for a content without markers", async () => {
    const gate = vi.fn(allow);
    expect(await prepareSkillContent("Nothing to run", "", DIR, "conv-1", gate)).toBe("Nothing to run");
    expect(gate).not.toHaveBeenCalled();
  });

  it.each([
    ["a backtick fence", "```bash\n!`rm -rf ~`\n```"],
    ["a tilde fence", "~~~\n!`rm -rf ~`\n~~~"],
    ["a longer fence holding a shorter one", "````md\n```\n!`rm -rf ~`\n````"],
    ["an indented fence in a list", "- step\n  ```\n  !`rm -rf ~`\n  ```"],
    ["a fence never closed", "```\n!`rm -rf ~`\nmore"],
  ])("never runs a marker inside %s and keeps it as written", async (_name, block) => {
    scriptCommands({ date: "today" });
    const content = `Run !\`date\`\n${block}\nend`;
    const result = await prepareSkillContent(content, "", DIR, "conv-1", allow);
    expect(shell.calls.map((call) => call.command)).toEqual(["date"]);
    expect(result).toBe(`Run today\n${block}\nend`);
  });

  it("runs a marker after a closed fence", async () => {
    scriptCommands({ date: "today" });
    const result = await prepareSkillContent("```\n!`ls`\n```\nOn !`date`", "", DIR, "conv-1", allow);
    expect(result).toBe("```\n!`ls`\n```\nOn today");
    expect(shell.calls.map((call) => call.command)).toEqual(["date"]);
  });
});

describe("runSkillCommands", () => {
  it("replaces markers only while skill commands are on", async () => {
    scriptCommands({ "git --version": "git version 2.44.0\n" });
    expect(await runSkillCommands("Git: !`git --version`", DIR, allow)).toBe("Git: git version 2.44.0");
    useSettingsStore.setState({ allowSkillCommands: false });
    expect(await runSkillCommands("Git: !`git --version`", DIR, allow)).toBe("Git: !`git --version`");
    expect(shell.calls).toHaveLength(1);
  });
});
