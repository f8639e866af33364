// The SKILL.md and AGENT.md formats: the file shape, the field rules, tool
// lists and hooks, the writers, and front matters that must be refused.

import { describe, expect, it } from "vitest";
import {
  parseAgentFile,
  parseSkillFile,
  parseSkillHooks,
  parseToolList,
  readFrontMatterName,
  serializeAgentFrontMatter,
  serializeSkillFrontMatter,
  splitFrontMatter,
  type SkillFrontMatterFields,
} from "./frontMatter";
import type { SkillDefinition } from "./types";

const PATH = "/Users/alice/.tarnix/skills/demo/SKILL.md";
const skillWith = (yaml: string) => parseSkillFile(`---\nname: demo\n${yaml}\n---\n\nBody\n`, PATH);

// Nine levels of nine aliases: far beyond any real front matter once expanded.
const ALIAS_BOMB = [
  'a: &a ["x","x","x","x","x","x","x","x","x"]',
  ..."bcdefghi".split("").map((name, i) => {
    const previous = "abcdefghi"[i]!;
    return `${name}: &${name} [${Array(9).fill(`*${previous}`).join(",")}]`;
  }),
  "name: boom",
].join("\n");

describe("the front-matter shape", () => {
  it.each([
    { name: "a plain file", text: "---\nname: a\n---\nBody", parts: { yamlText: "name: a", body: "Body" } },
    { name: "blanks after the dashes and CRLF", text: "---  \r\nname: a\r\n---\t\r\n\r\nBody", parts: { yamlText: "name: a", body: "\r\nBody" } },
    { name: "the shortest YAML run", text: "---\nname: a\n---\nx\n---\ny", parts: { yamlText: "name: a", body: "x\n---\ny" } },
    { name: "a closing line without a line break", text: "---\nname: a\n---", parts: null },
    { name: "text before the opening line", text: "intro\n---\nname: a\n---\nBody", parts: null },
    { name: "no closing line", text: "---\nname: a\nBody", parts: null },
  ])("splits $name", ({ text, parts }) => {
    expect(splitFrontMatter(text)).toEqual(parts);
  });
});

describe("reading a skill file", () => {
  it("fills every field from its key and trims the body", () => {
    const def = parseSkillFile(
      [
        "---",
        "name: deploy",
        "description: Ship the site",
        "trigger: when the user says ship",
        "do-not-trigger: drafts",
        "argument-hint: <env>",
        "allowed-tools: [read_file, 7, run_command(npm run *)]",
        "required-tools: web_fetch",
        "model: fast",
        "max-turns: 12",
        "context: fork",
        "tags: [web, ops]",
        "chain: [verify]",
        "agent: zorv",
        "skills: [lint]",
        "license: MIT",
        "compatibility: {os: mac}",
        "metadata: {owner: me}",
        "---",
        "",
        "  Deploy $0.  ",
        "",
      ].join("\n"),
      "C:\\skills\\deploy\\SKILL.md",
    );
    expect(def).toEqual({
      name: "deploy",
      description: "Ship the site",
      trigger: "when the user says ship",
      doNotTrigger: "drafts",
      userInvocable: true,
      disableAutoInvoke: false,
      argumentHint: "<env>",
      allowedTools: ["read_file", "run_command(npm run *)"],
      requiredTools: ["web_fetch"],
      model: "fast",
      maxTurns: 12,
      context: "fork",
      tags: ["web", "ops"],
      chain: ["verify"],
      agent: "zorv",
      preloadSkills: ["lint"],
      license: "MIT",
      compatibility: { os: "mac" },
      metadata: { owner: "me" },
      content: "Deploy $0.",
      filePath: "C:\\skills\\deploy\\SKILL.md",
      skillDir: "C:/skills/deploy",
    });
  });

  it.each([
    { yaml: "user-invocable: no", field: "userInvocable", value: true },
    { yaml: "user-invocable: false", field: "userInvocable", value: false },
    { yaml: 'disable-auto-invoke: "true"', field: "disableAutoInvoke", value: false },
    { yaml: "disable-auto-invoke: true", field: "disableAutoInvoke", value: true },
    { yaml: 'max-turns: "5"', field: "maxTurns", value: undefined },
    { yaml: "allowed-tools: []", field: "allowedTools", value: [] },
    { yaml: "blocked-tools: 42", field: "blockedTools", value: undefined },
    { yaml: "context: other", field: "context", value: "inline" },
    { yaml: "doNotTrigger: tests", field: "doNotTrigger", value: "tests" },
    { yaml: "skills: lint\npreload-skills: [fmt]", field: "preloadSkills", value: ["fmt"] },
    { yaml: "trigger: 3", field: "trigger", value: undefined },
    { yaml: "description: [a]", field: "description", value: "" },
  ])("reads $yaml as $field = $value", ({ yaml, field, value }) => {
    expect(skillWith(yaml)?.[field as keyof SkillDefinition]).toEqual(value);
  });

  it.each([
    { name: "no name", text: "---\ndescription: x\n---\nBody" },
    { name: "a name that is not text", text: "---\nname: 12\n---\nBody" },
    { name: "an empty name", text: '---\nname: ""\n---\nBody' },
    { name: "a YAML error", text: "---\nname: [a\n---\nBody" },
    { name: "a list front matter", text: "---\n- name: a\n---\nBody" },
    { name: "an empty front matter", text: "---\n\n---\nBody" },
    { name: "an alias bomb", text: `---\n${ALIAS_BOMB}\n---\nBody` },
    { name: "a huge front matter", text: `---\nname: big\nnote: ${"a".repeat(300 * 1024)}\n---\nBody` },
  ])("is not a skill with $name", ({ text }) => {
    expect(parseSkillFile(text, PATH)).toBeUndefined();
  });
});

describe("tool lists", () => {
  it.each([
    { value: "read_file run_command(git log --oneline)", list: ["read_file", "run_command(git log --oneline)"] },
    { value: "  a   b\tc\n", list: ["a", "b", "c"] },
    { value: "f(x (y z)) g", list: ["f(x (y z))", "g"] },
    { value: "a) b", list: ["a)", "b"] },
    { value: "   ", list: undefined },
    { value: ["a", null, "b c", { x: 1 }], list: ["a", "b c"] },
    { value: [], list: [] },
    { value: 3, list: undefined },
    { value: undefined, list: undefined },
  ])("reads $value", ({ value, list }) => {
    expect(parseToolList(value)).toEqual(list);
  });
});

describe("hooks", () => {
  it.each([
    { name: "absent", value: undefined, hooks: undefined },
    { name: "an empty map", value: {}, hooks: undefined },
    { name: "neither list", value: { PreToolUse: "echo", Other: [] }, hooks: undefined },
    {
      name: "defaults and dropped entries",
      value: {
        PreToolUse: [{ hooks: [{ type: "prompt" }, "echo", { command: "lint" }] }, "stray"],
        PostToolUse: [{ matcher: 5, hooks: "echo" }],
      },
      hooks: {
        PreToolUse: [{ matcher: "*", hooks: [{ type: "command", command: "" }, { type: "command", command: "lint" }] }],
        PostToolUse: [{ matcher: "5", hooks: [] }],
      },
    },
  ])("reads $name", ({ value, hooks }) => {
    expect(parseSkillHooks(value)).toEqual(hooks);
  });
});

describe("reading an agent file", () => {
  it("applies the defaults and the field rules", () => {
    const text = "---\nname: scout\ntools: read_file grep\nbackground: yes\nmax-turns: 3\n---\n\n  Look around.\n";
    expect(parseAgentFile(text, "/a/scout/AGENT.md")).toEqual({
      name: "scout",
      description: "",
      tools: ["read_file", "grep"],
      maxTurns: 3,
      memory: "session",
      background: false,
      systemPrompt: "Look around.",
      filePath: "/a/scout/AGENT.md",
    });
  });
});

describe("writing front matter", () => {
  it("writes the keys in order, leaving out what is absent or empty", () => {
    const text = serializeSkillFrontMatter(
      { name: "x", description: "", userInvocable: false, disableAutoInvoke: false, tags: [], context: "inline", maxTurns: 4, chain: ["y"] },
      "Body",
    );
    expect(text).toBe("---\nname: x\nuser-invocable: false\ncontext: inline\nmax-turns: 4\n---\n\nBody");
  });

  it("keeps an empty allowed-tools list, which means no tools", () => {
    const text = serializeSkillFrontMatter({ name: "x", allowedTools: [] }, "Body");
    expect(parseSkillFile(text, PATH)?.allowedTools).toEqual([]);
  });

  it("reads back what it wrote, long lines unfolded", () => {
    const description = `${"a long description ".repeat(10)}ends here`;
    const fields: SkillFrontMatterFields = {
      name: "release",
      description,
      trigger: "true",
      userInvocable: true,
      disableAutoInvoke: true,
      argumentHint: "#tag: value",
      context: "fork",
      allowedTools: ["run_command(git tag *)"],
      blockedTools: ["write_file"],
      tags: ["ops"],
      preloadSkills: ["notes"],
      hooks: { PostToolUse: [{ matcher: "write_file", hooks: [{ type: "command", command: "npm run lint" }] }] },
      metadata: { version: 2 },
    };
    const text = serializeSkillFrontMatter(fields, "Release it.\n");
    expect(text).toContain(`\ndescription: ${description}\n`);
    expect(parseSkillFile(text, PATH)).toMatchObject({ ...fields, content: "Release it." });
  });

  it("writes an agent's keys in order, background only when true", () => {
    const fields = { name: "scout", avatar: "🔭", tools: ["grep"], disallowedTools: [], memory: "session" };
    expect(serializeAgentFrontMatter({ ...fields, background: false }, "Look.")).toBe(
      "---\nname: scout\navatar: 🔭\ntools:\n  - grep\nmemory: session\n---\n\nLook.",
    );
    expect(parseAgentFile(serializeAgentFrontMatter({ ...fields, background: true }, "Look."), "/a/AGENT.md")).toEqual({
      name: "scout",
      description: "",
      avatar: "🔭",
      tools: ["grep"],
      memory: "session",
      background: true,
      systemPrompt: "Look.",
      filePath: "/a/AGENT.md",
    });
  });
});

describe("the front-matter name", () => {
  it.each([
    { text: "---\nname: my-skill\n---", name: "my-skill" },
    { text: "---   \nname: 笔记\n---\nBody", name: "笔记" },
    { text: "---\nname: ../escape\n---\n", name: undefined },
    { text: "---\nname: a/b\n---\n", name: undefined },
    { text: "---\nname: .hidden\n---\n", name: undefined },
    { text: '---\nname: ""\n---\n', name: undefined },
    { text: "---\nname: 7\n---\n", name: undefined },
    { text: "---\nname: [a\n---\n", name: undefined },
    { text: "---\nname: a\n", name: undefined },
    { text: " ---\nname: a\n---\n", name: undefined },
    { text: `---\n${ALIAS_BOMB}\n---\n`, name: undefined },
  ])("reads $text as $name", ({ text, name }) => {
    expect(readFrontMatterName(text)).toBe(name);
  });
});
