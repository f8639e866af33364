import { describe, expect, it } from "vitest";
import { isSensitiveKey, redact, redactAddress, REDACTED, scrubArgs, scrubText } from "./redact";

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
    ["key", true],
    ["Key", true],
    ["x-api-key", true],
    ["accessKey", true],
    ["AWS_ACCESS_KEY_ID", true],
    ["encryption-key", true],
    ["passwd", true],
    ["db_pwd", true],
    ["Cookie", true],
    ["set-cookie", true],
    ["Set-Cookie", true],
    ["session", true],
    ["sessionId", true],
    ["session_id", true],
    ["X-Session-Id", true],
    ["sid", true],
    ["JSESSIONID", true],
    ["PHPSESSID", true],
    ["sessionGrants", false],
    ["session_count", false],
    ["keywords", false],
    ["turkey", false],
    ["hotkeys", false],
    ["passage", false],
    ["cookbook", false],
    ["side", false],
    ["considered", false],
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
    ["an Anthropic key", "x sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123 y", `x ${REDACTED} y`],
    ["a Slack bot token", "SLACK xoxb-1234567890-0987654321-AbCdEfGhIjKl done", `SLACK ${REDACTED} done`],
    ["a Slack user token", "xoxp-1234567890-0987654321-abcdef", REDACTED],
    ["a Slack app token", "t=xoxa-2-1234567890-abcdefabcdef", `t=${REDACTED}`],
    ["a Slack refresh token", "xoxr-1234567890-abcdefabcdef.", `${REDACTED}.`],
    ["a GitHub OAuth token", `use gho_${"a1B2".repeat(9)}`, `use ${REDACTED}`],
    ["a GitHub server token", `ghs_${"Z9y8".repeat(9)} and ghu_${"q".repeat(36)} and ghr_${"7".repeat(36)}`, `${REDACTED} and ${REDACTED} and ${REDACTED}`],
    [
      "an AWS key pair on one line",
      "aws configure AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY --region eu-west-1",
      `aws configure ${REDACTED} ${REDACTED} --region eu-west-1`,
    ],
    ["a temporary AWS key id", "id ASIAY34FZKBOKMUTVV7A.", `id ${REDACTED}.`],
    [
      "an AWS secret only after its id",
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY AKIAIOSFODNN7EXAMPLE\nwJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY [REDACTED]\nwJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
    ],
    ["a Basic credential", "curl -H 'Authorisation-X: Basic dXNlcjpwYXNzd29yZA==' h", `curl -H 'Authorisation-X: ${REDACTED}' h`],
    ["a Basic credential unpadded", "basic YWxpY2U6czNjcmV0", REDACTED],
    [
      "a private key block",
      "id_rsa:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAKC==\n-----END RSA PRIVATE KEY-----\nnext",
      `id_rsa:\n-----BEGIN RSA PRIVATE KEY-----${REDACTED}-----END RSA PRIVATE KEY-----\nnext`,
    ],
    [
      "an OpenSSH key block in JSON",
      '{"k":"-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1rZXk\\n-----END OPENSSH PRIVATE KEY-----\\n"}',
      `{"k":"-----BEGIN OPENSSH PRIVATE KEY-----${REDACTED}-----END OPENSSH PRIVATE KEY-----\\n"}`,
    ],
    [
      "a PGP key block",
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----",
      `-----BEGIN PGP PRIVATE KEY BLOCK-----${REDACTED}-----END PGP PRIVATE KEY BLOCK-----`,
    ],
    ["a key block cut off", "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE", `-----BEGIN EC PRIVATE KEY-----${REDACTED}`],
    ["a cookie header", "Cookie: sid=Zx81Ab; theme=dark\nAccept: */*", `Cookie: ${REDACTED}\nAccept: */*`],
    ["a cookie header in a command", `curl -H "cookie: a=1; b=2" https://h.example/`, `curl -H "cookie: ${REDACTED}" https://h.example/`],
    ["a set-cookie header", "Set-Cookie: session=9f8e7d; Path=/; HttpOnly", `Set-Cookie: ${REDACTED}`],
    ["a cookie member in JSON", '{"Cookie": "sid=abc; x=y", "n": 1}', `{"Cookie": "${REDACTED}", "n": 1}`],
    ["a key in a query", "GET https://h.example/v1/data?key=QKEY0123456789&q=cats", `GET https://h.example/v1/data?key=${REDACTED}&q=cats`],
    ["a session id in a query", "https://h.example/?sid=abcdef&sessionId=zyxwvu", `https://h.example/?sid=${REDACTED}&sessionId=${REDACTED}`],
    ["passwords under short names", "DB_PASSWD=hunter22 pwd=swordfish1", `DB_PASSWD=${REDACTED} pwd=${REDACTED}`],
    ["an access key assignment", "accessKey: AbCdEf0123", `accessKey: ${REDACTED}`],
    [
      "the service's echo of a key",
      "Incorrect API key provided: sk-proj-****abcd. You can find your API key at https://platform.openai.com/account/api-keys.",
      `Incorrect API key provided: ${REDACTED}. You can find your API key at https://platform.openai.com/account/api-keys.`,
    ],
    ["the echo of a short key", "401: incorrect API key provided: abc12", `401: incorrect API key provided: ${REDACTED}`],
    ["a database address", "psql postgres://app:PASS123@db.internal:5432/main", `psql postgres://${REDACTED}@db.internal:5432/main`],
    ["an address with a user only", "clone https://deploy@git.example.com/r.git", `clone https://${REDACTED}@git.example.com/r.git`],
    ["a password holding @", "mysql://root:p@ss@10.0.0.2/db", `mysql://${REDACTED}@10.0.0.2/db`],
    ["an address in a log line", "[mcp] connect redis://:topsecret@cache:6379/0 failed", `[mcp] connect redis://${REDACTED}@cache:6379/0 failed`],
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
    ["basic words", "the basic idea is basic test usage"],
    ["a Basic value that is no credential", "Basic dGVzdA=="],
    ["grants and keyboards", "sessionGrants: 3, keyboard: us, monkey: george, keywords: a,b"],
    ["a mail address and an @ in a path", "mail bob@example.com or see https://h.example/u/@bob"],
    ["a 40-character value without an AWS id", "commit 0123456789abcdef0123456789abcdef01234567"],
    ["a cookie in prose", "a cookie jar and cookies: none"],
    ["a certificate block", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"],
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

describe("an address reduced to where it leads", () => {
  it.each([
    ["https://api.example.com", "https://api.example.com"],
    ["https://api.example.com/", "https://api.example.com/"],
    ["http://127.0.0.1:11434", "http://127.0.0.1:11434"],
    ["https://gw.example.com:8443/v1?key=QKEY0123", `https://gw.example.com:8443/${REDACTED}`],
    ["https://api.example.com/v1", `https://api.example.com/${REDACTED}`],
    ["https://api.example.com?key=QKEY0123", `https://api.example.com/${REDACTED}`],
    ["https://api.example.com#token=abc", `https://api.example.com/${REDACTED}`],
    ["https://mcp.example.com/u/Tok3nInPath/sse", `https://mcp.example.com/${REDACTED}`],
    ["https://alice:s3cret@mcp.example.com/mcp", `https://mcp.example.com/${REDACTED}`],
    ["http://token@10.0.0.2:8080", "http://10.0.0.2:8080"],
    ["https://mcp.example.com/a@b", `https://mcp.example.com/${REDACTED}`],
    ["http://[::1]:8080/x", `http://[::1]:8080/${REDACTED}`],
    ["HTTPS://API.EXAMPLE.COM:443", "HTTPS://API.EXAMPLE.COM:443"],
    ["", ""],
    ["not an address ?key=QKEY0123", `not an address ?key=${REDACTED}`],
  ])("%s → %s", (address, expected) => {
    expect(redactAddress(address)).toBe(expected);
  });
});
