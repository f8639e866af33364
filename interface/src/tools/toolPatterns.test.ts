import { describe, expect, it } from "vitest";
import {
  buildAllowedToolValidators,
  checkToolConstraint,
  matchToolPattern,
  matchToolPermissionPattern,
  parseToolPattern,
} from "./toolPatterns";

describe("parseToolPattern", () => {
  it.each([
    ["read_file", { toolName: "read_file", isWildcard: false }],
    ["  mcp__github__*  ", { toolName: "mcp__github__*", isWildcard: true }],
    ["*", { toolName: "*", isWildcard: true }],
    ["run_command(git *)", { toolName: "run_command", constraint: "git *", isWildcard: false }],
    [" http_fetch ( domain:example.org ) ", { toolName: "http_fetch", constraint: "domain:example.org", isWildcard: false }],
    ["mcp__*(x)", { toolName: "mcp__*", constraint: "x", isWildcard: true }],
    // Nothing inside the brackets, or nothing before them: the whole text is the name.
    ["run_command()", { toolName: "run_command()", isWildcard: false }],
    ["(git *)", { toolName: "(git *)", isWildcard: true }],
  ])("%j", (pattern, parsed) => {
    expect(parseToolPattern(pattern)).toEqual(parsed);
  });

  it("treats a non-text pattern as an empty name", () => {
    expect(parseToolPattern(undefined as unknown as string)).toEqual({ toolName: "", isWildcard: false });
  });
});

describe("matchToolPermissionPattern", () => {
  it.each([
    ["mcp__github__create_issue", "mcp__github__*", true],
    ["mcp__github__", "mcp__github__*", true],
    ["mcp__gitlab__create_issue", "mcp__github__*", false],
    ["read_file", "read_file", true],
    ["Read_File", "read_file", false],
    ["read_file_x", "read_file", false],
    ["", "*", true],
    ["anything at all", "*", true],
    ["git status", "git *", true],
    ["gitk", "git *", false],
    ["echo git status", "git *", false],
    // Regular-expression characters are literal.
    ["a.b", "a.*", true],
    ["axb", "a.b*", false],
    ["a.bc", "a.b*", true],
    ["(x)|y", "(x)|*", true],
    ["x", "(x)|*", false],
    ["C:\\dir\\file", "C:\\*", true],
    // "?" is literal too.
    ["colou?rs", "colou?r*", true],
    ["colour", "colou?r*", false],
    ["color", "colou?r*", false],
    ["?x", "?*", true],
    ["anything", "?*", false],
    ["a+b", "a+*", true],
    ["aab", "a+*", false],
    // Without "*" the pattern is compared literally.
    ["colr", "colo?r", false],
    ["colo?r", "colo?r", true],
    // Several stars, empty runs and retries after a false start.
    ["abcbcd", "a*bc*d", true],
    ["abcbce", "a*bc*d", false],
    ["ab", "a**b", true],
    ["aXbYc", "*b*", true],
    ["abab", "*ab", true],
    ["aba", "*ab", false],
  ])("%j against %j is %s", (value, pattern, expected) => {
    expect(matchToolPermissionPattern(value, pattern)).toBe(expected);
  });

  it("refuses non-text values", () => {
    expect(matchToolPermissionPattern(undefined as unknown as string, "*")).toBe(false);
  });

  // A backtracking matcher would not finish these within the test time-out.
  it.each([
    ["e".repeat(5000), false],
    [`${"e".repeat(5000)}z`, true],
  ])("matches a many-star pattern against a long value (ends in z: %#)", (value, expected) => {
    expect(matchToolPermissionPattern(value, "*e*e*e*e*e*e*e*e*z")).toBe(expected);
  });
});

describe("matchToolPattern", () => {
  it.each([
    ["run_command", "run_command(git *)", true],
    ["run_command", "run_*(ls)", true],
    ["read_file", "run_command(git *)", false],
    ["mcp__fs__read", " mcp__fs__* ", true],
  ])("%j against %j is %s", (toolName, pattern, expected) => {
    expect(matchToolPattern(toolName, pattern)).toBe(expected);
  });
});

describe("checkToolConstraint", () => {
  it.each([
    ["run_command", "git *", { command: "git status" }, true],
    ["run_command", "git *", { command: "rm -rf /" }, false],
    ["run_command", "git *", { command: "gitx status" }, false],
    ["run_command", "git *", { cmd: "git status" }, false],
    ["read_file", "/tmp/*", { path: "/tmp/a.txt" }, true],
    ["write_file", "/tmp/*", { content: "/tmp/x", path: "/etc/passwd" }, false],
    ["edit_file", "/tmp/*", { path: "/tmp/a" }, true],
    ["list_directory", "/tmp/*", { path: "/home" }, false],
    ["delegate_to_agent", "research*", { task: "x", agent_name: "researcher" }, true],
    ["use_skill", "pdf", { skill_name: "pdf" }, true],
    ["use_skill", "pdf", { skill_name: "pptx" }, false],
    // Any other tool: the first text-valued input, in the input's own order.
    ["http_fetch", "https://*", { retries: 3, url: "https://a.org" }, true],
    ["http_fetch", "https://*", { url: "ftp://a.org", note: "https://b" }, false],
    ["mcp__x__y", "*", { count: 1, flag: true }, false],
    ["mcp__x__y", "*", {}, false],
  ])("%s with %j and %j is %s", (tool, constraint, input, expected) => {
    expect(checkToolConstraint(tool, constraint, input)).toBe(expected);
  });

  it.each([
    ["https://example.org/page", true],
    ["https://api.example.org/v1", true],
    ["https://API.Example.org/v1", true],
    ["https://badexample.org/", false],
    ["https://example.org.evil.com/", false],
    ["example.org/path", true],
    ["see example.org", true],
    ["nothing here", false],
  ])("domain:example.org with url %j is %s", (url, expected) => {
    expect(checkToolConstraint("http_fetch", "domain:example.org", { url })).toBe(expected);
  });

  it("checks a many-star constraint against a long command", () => {
    const { constraint = "" } = parseToolPattern("run_command(*e*e*e*e*e*e*e*e*z)");
    expect(checkToolConstraint("run_command", constraint, { command: "e".repeat(5000) })).toBe(false);
  });

  it("refuses everything for a domain constraint without a host", () => {
    expect(checkToolConstraint("http_fetch", "domain:", { url: "https://example.org" })).toBe(false);
  });

  it.each([null, undefined, "git status", ["git status"]])("refuses the input %j", (input) => {
    expect(checkToolConstraint("run_command", "git *", input as unknown as Record<string, unknown>)).toBe(false);
  });
});

describe("buildAllowedToolValidators", () => {
  it("adds a validator only for patterns with a constraint", () => {
    const { inputValidators } = buildAllowedToolValidators(["read_file", "run_command(git *)", "mcp__gh__*", "http_fetch(domain:example.org)"]);
    expect(Object.keys(inputValidators).sort()).toEqual(["http_fetch", "run_command"]);
    expect(inputValidators.run_command?.({ command: "git status" })).toBe(true);
    expect(inputValidators.run_command?.({ command: "npm install" })).toBe(false);
    expect(inputValidators.http_fetch?.({ url: "https://api.example.org" })).toBe(true);
    expect(inputValidators.http_fetch?.({ url: "https://badexample.org" })).toBe(false);
  });

  it("lets a later pattern for the same tool replace an earlier one", () => {
    const { inputValidators } = buildAllowedToolValidators(["run_command(git *)", "run_command(npm *)"]);
    expect(inputValidators.run_command?.({ command: "npm test" })).toBe(true);
    expect(inputValidators.run_command?.({ command: "git status" })).toBe(false);
  });

  it("keys a wildcard pattern by its name text and checks its first text input", () => {
    const { inputValidators } = buildAllowedToolValidators(["mcp__fs__*(/tmp/*)"]);
    expect(Object.keys(inputValidators)).toEqual(["mcp__fs__*"]);
    expect(inputValidators["mcp__fs__*"]?.({ depth: 2, path: "/tmp/a" })).toBe(true);
    expect(inputValidators["mcp__fs__*"]?.({ path: "/etc" })).toBe(false);
  });

  it("has no entry for names that plain objects inherit", () => {
    const { inputValidators } = buildAllowedToolValidators(["run_command(git *)"]);
    expect(inputValidators["toString"]).toBeUndefined();
    expect(inputValidators["constructor"]).toBeUndefined();
  });

  it.each([[undefined], [null], ["run_command(git *)"], [[42, null, "run_command(git *)"]]])(
    "copes with the list %j",
    (patterns) => {
      const { inputValidators } = buildAllowedToolValidators(patterns as unknown as string[]);
      const expected = Array.isArray(patterns) ? ["run_command"] : [];
      expect(Object.keys(inputValidators)).toEqual(expected);
    },
  );
});
