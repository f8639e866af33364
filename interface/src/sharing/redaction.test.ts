import { describe, expect, it } from "vitest";
import { CHUNK_CHARS, redactText, redactValue } from "./redaction";

const alnum = (n: number) => "aB3".repeat(Math.ceil(n / 3)).slice(0, n);

describe("share redaction", () => {
  it.each([
    ["anthropic key", `key sk-ant-api03-${alnum(30)} end`, "key [REDACTED:anthropic-key] end", 1],
    ["openai key", `sk-${alnum(40)}`, "[REDACTED:openai-key]", 1],
    ["short sk- text stays", "sk-short", "sk-short", 0],
    ["google key", `AIza${alnum(35)}`, "[REDACTED:google-api-key]", 1],
    ["aws key", "id AKIAABCDEFGHIJKLMNOP.", "id [REDACTED:aws-access-key].", 1],
    ["github token", `ghp_${alnum(36)}`, "[REDACTED:github-token]", 1],
    ["slack token", "xoxb-1234567890-abc", "[REDACTED:slack-token]", 1],
    ["jwt", `eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.${alnum(12)}`, "[REDACTED:jwt]", 1],
    [
      "private key block",
      "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nb",
      "a\n[REDACTED:private-key-block]\nb",
      1,
    ],
    ["bearer header keeps its name", `authorization:  bearer ${alnum(20)}`, "authorization:  bearer [REDACTED:bearer]", 1],
    ["api key header of any shape", "x-api-key: hunter2hunter2", "x-api-key: [REDACTED:api-key-header]", 1],
    ["mac home path", "/Users/alice/Desktop/a.txt", "~/Desktop/a.txt", 1],
    ["linux home path", "see /home/bob.k/x", "see ~/x", 1],
    ["windows home path", "C:\\Users\\carol\\x.txt", "~\\x.txt", 1],
    ["key and home path together", `sk-ant-${alnum(24)} at /Users/al/f`, "[REDACTED:anthropic-key] at ~/f", 2],
    ["plain text", "nothing to see here /tmp/x", "nothing to see here /tmp/x", 0],
  ])("%s", (_name, input, expected, count) => {
    expect(redactText(input)).toEqual({ value: expected, count });
  });

  it("redacts texts far over the chunk size, a secret on each chunk boundary included", () => {
    const key = `sk-${alnum(40)}`;
    // Keys straddling plain chunk edges, overlap edges and places between them.
    const starts = [CHUNK_CHARS - 20, 2 * CHUNK_CHARS - 8_192 - 10, 2 * CHUNK_CHARS + 30_001, 3 * CHUNK_CHARS - 3, 4 * CHUNK_CHARS - 8_190];
    let text = "";
    for (const at of starts) {
      while (text.length < at) text += text.length % 2 === 0 ? "x" : " ";
      text = `${text.slice(0, at - 1)} ${key} `;
    }
    text += `\n-----BEGIN PRIVATE KEY-----\n${"QUJD\n".repeat(3000)}-----END PRIVATE KEY-----\n`;
    expect(text.length).toBeGreaterThan(3 * CHUNK_CHARS);
    const out = redactText(text);
    expect(out.value).not.toContain("sk-aB3");
    expect(out.value).not.toContain("QUJD");
    expect(out.count).toBe(6);
    const expected = text
      .split(key)
      .join("[REDACTED:openai-key]")
      .replace(/-----BEGIN PRIVATE KEY-----[\s\S]*-----END PRIVATE KEY-----/, "[REDACTED:private-key-block]");
    expect(out.value).toBe(expected);
    expect(redactValue({ result: text })).toEqual({ value: { result: expected }, count: 6 });
  });

  it("redacts every text inside a value and adds up the counts", () => {
    const value = { a: [`sk-${alnum(20)}`, 3, null], b: { c: "/home/u/x", d: true } };
    expect(redactValue(value)).toEqual({ value: { a: ["[REDACTED:openai-key]", 3, null], b: { c: "~/x", d: true } }, count: 2 });
  });
});
