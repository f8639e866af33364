import { describe, expect, it } from "vitest";
import { splitShellArgs } from "./shellArgs";

describe("splitShellArgs", () => {
  it.each<[string, string[]]>([
    ["", []],
    ["   \t ", []],
    ["a.md b.pdf", ["a.md", "b.pdf"]],
    ["  a \t  b  ", ["a", "b"]],
    ['"two words" next', ["two words", "next"]],
    ["'two words' next", ["two words", "next"]],
    ["two\\ words", ["two words"]],
    ['""', [""]],
    ["a '' b", ["a", "", "b"]],
    ['pre"mid dle"post', ["premid dlepost"]],
    ["'it\"s'", ['it"s']],
    ['"it\'s"', ["it's"]],
    // a backslash is literal inside single quotes, escaping inside double quotes
    ["'a\\ b'", ["a\\ b"]],
    ['"a\\"b"', ['a"b']],
    ["end\\", ["end\\"]],
    ["\\\\", ["\\"]],
    // line breaks are ordinary characters
    ["line1\nline2 x", ["line1\nline2", "x"]],
    // an unclosed quote runs to the end
    ['"open quote', ["open quote"]],
  ])("%j", (text, expected) => {
    expect(splitShellArgs(text)).toEqual(expected);
  });
});
