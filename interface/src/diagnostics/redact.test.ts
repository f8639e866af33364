import { describe, expect, it } from "vitest";
import { isSensitiveKey, redact, REDACTED, scrubArgs, scrubText } from "./redact";

const OPENAI = "sk-proj_AbCdEfGhIjKlMnOpQrStUv12";
const JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const BEARER_VALUE = "abc.DEF_ghi-JKL+mno/PQR=";
const GITHUB = "ghp_0123456789abcdefghijABCDEFGHIJ0123";
const GOOGLE = "AIzaSyA-0123456789_abcdefghijABCDEFGHIJ";

describe("which keys are sensitive", () => {
  it.each([
    ["apiKey", true],
    ["api_key", true],
    ["api-key", true],
    ["x-api-key", true],
    ["API Key", true],
    ["X-Auth-Token", true],
    ["Proxy-Authorization", true],
    ["Authorization", true],
    ["auth", true],
    ["authToken", true],
    ["oauth", true],
    ["oauth_client", true],
    ["OAuthToken", true],
    ["authn", true],
    ["authentication", true],
    ["accessToken", true],
    ["refresh_token", true],
    ["client_secret", true],
    ["password", true],
    ["DB_PASSWORD", true],
    ["credentials", true],
    ["private_key", true],
    ["privateKey", true],
    ["maxOutputTokens", true],
    ["author", false],
    ["authority", false],
    ["authorName", false],
    ["authored", false],
    ["name", false],
    ["baseUrl", false],
    ["keyboard", false],
    ["monkey", false],
  ])("%s → %s", (key, sensitive) => {
    expect(isSensitiveKey(key)).toBe(sensitive);
  });
});

describe("scrubbing text", () => {
  it.each([
    ["an OpenAI-style key", `use ${OPENAI} now`, `use ${REDACTED} now`],
    ["a JSON web token", `jwt ${JWT}.`, `jwt ${REDACTED}.`],
    ["a bearer credential", `Bearer ${BEARER_VALUE} end`, `${REDACTED} end`],
    ["a bearer credential in lower case", `bearer\t${BEARER_VALUE}`, REDACTED],
    ["a bearer credential in a header", `Authorization: Bearer ${BEARER_VALUE}`, `Authorization: ${REDACTED}`],
    ["a GitHub token", `token is ${GITHUB}!`, `token is ${REDACTED}!`],
    ["a Google key", `key=${GOOGLE}`, `key=${REDACTED}`],
    ["a header line", "x-api-key: supersecret42", `x-api-key: ${REDACTED}`],
    ["a spaced header name", "Api-Key : supersecret42 more", `Api-Key : ${REDACTED} more`],
    ["an auth token header", "X-Auth-Token: abcd-efgh", `X-Auth-Token: ${REDACTED}`],
    ["a proxy header with its scheme", "Proxy-Authorization: Basic dXNlcjpwYXNz", `Proxy-Authorization: ${REDACTED}`],
    ["a JSON member", '{"apiKey": "zzzzzzzz", "n": 1}', `{"apiKey": "${REDACTED}", "n": 1}`],
    ["a query value", "GET https://h.example/v1?q=cats&api_key=S3CRETVALUE&x=1", `GET https://h.example/v1?q=cats&api_key=${REDACTED}&x=1`],
    ["an address starting the text", "https://h.example/?access_token=abcdefgh", `https://h.example/?access_token=${REDACTED}`],
    ["a flag with =", "tool --token=abcd1234 --v", `tool --token=${REDACTED} --v`],
    ["a flag and its value", "tool --api-key VALUE123 --verbose", `tool --api-key ${REDACTED} --verbose`],
  ])("%s", (_name, text, expected) => {
    expect(scrubText(text)).toBe(expected);
  });

  it.each([
    ["plain prose", "The author of the report wrote about authority."],
    ["an author field", "author: Jane Doe"],
    ["a token count", "max_tokens: 4096"],
    ["a short prefix", "sk-short and ghp_short and AIzaShort"],
    ["a bearer word alone", "the bearer of bad news"],
    ["an address without secrets", "https://api.example.com/v1/models?limit=5"],
    ["a flag that is not sensitive", "ls --color auto"],
    ["a switch set to true", "--auth=true"],
  ])("%s stays", (_name, text) => {
    expect(scrubText(text)).toBe(text);
  });
});

describe("redaction", () => {
  it("replaces sensitive keys at any depth and scrubs every text", () => {
    const value = {
      theme: "dark",
      nested: { deeper: { AccessTOKEN: "x", list: [{ "x-api-key": "y", note: `k ${OPENAI}` }] } },
      headers: { Authorization: "Bearer zzz", Accept: "json" },
      author: "Jane",
      count: 3,
      none: null,
    };
    expect(redact(value)).toEqual({
      theme: "dark",
      nested: { deeper: { AccessTOKEN: REDACTED, list: [{ "x-api-key": REDACTED, note: `k ${REDACTED}` }] } },
      headers: { Authorization: REDACTED, Accept: "json" },
      author: "Jane",
      count: 3,
      none: null,
    });
  });

  it("marks an object met again on its own path as circular, and keeps shared ones", () => {
    const shared = { a: 1 };
    const loop: Record<string, unknown> = { name: "loop", shared, again: shared };
    loop.self = loop;
    loop.list = [loop, shared];
    expect(redact(loop)).toEqual({
      name: "loop",
      shared: { a: 1 },
      again: { a: 1 },
      self: "[circular]",
      list: ["[circular]", { a: 1 }],
    });
  });

  it("redacts lists element by element and leaves non-objects as they are", () => {
    expect(redact([GITHUB, 1, true, undefined, [{ password: "p" }]])).toEqual([REDACTED, 1, true, undefined, [{ password: REDACTED }]]);
    expect(redact(undefined)).toBeUndefined();
    expect(redact(42)).toBe(42);
  });
});

describe("scrubbing command-line arguments", () => {
  it("hides the argument after a sensitive flag and scrubs the rest", () => {
    expect(scrubArgs(["--api-key", "V1abc", "-x", "--token=abcd1234", `--url=https://h/?token=qwerty12`, "--port", "80"])).toEqual([
      "--api-key",
      REDACTED,
      "-x",
      `--token=${REDACTED}`,
      `--url=https://h/?token=${REDACTED}`,
      "--port",
      "80",
    ]);
  });
});
