import { describe, expect, it } from "vitest";
import { parseCsv } from "./csv";

describe("CSV parsing", () => {
  it.each<[string, string, string[], string[][]]>([
    ["a quoted comma, doubled quote and line break stay one field", 'h1,h2\n"a,b ""c""\nd",e', ["h1", "h2"], [['a,b "c"\nd', "e"]]],
    ["CR LF ends a row once", "a,b\r\n1,2\r\n3,4\r\n", ["a", "b"], [["1", "2"], ["3", "4"]]],
    ["a lone CR ends a row", "a,b\r1,2", ["a", "b"], [["1", "2"]]],
    ["blank lines and rows of empty fields are dropped", "\n\na,b\n\n,\n1,2\n\r\n", ["a", "b"], [["1", "2"]]],
    ["a short row is padded and a long one cut", "a,b,c\n1\n1,2,3,4", ["a", "b", "c"], [["1", "", ""], ["1", "2", "3"]]],
    ["an empty quoted field and a trailing comma", 'a,"",c,\n1,2,3,4', ["a", "", "c", ""], [["1", "2", "3", "4"]]],
    ["a quote opens quotes in the middle of a field", 'a\nx"y,z"w', ["a"], [["xy,zw"]]],
    ["an unclosed quote runs to the end of the text", 'a,b\n"1,\n2', ["a", "b"], [["1,\n2", ""]]],
  ])("%s", (_, text, headers, rows) => {
    expect(parseCsv(text)).toEqual({ headers, rows });
  });

  it.each(["", "\n\n\r\n", ",,\n,"])("no rows at all gives no headers and no rows (%j)", (text) => {
    expect(parseCsv(text)).toEqual({ headers: [], rows: [] });
  });
});
