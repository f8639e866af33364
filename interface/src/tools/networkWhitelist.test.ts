import { describe, expect, it } from "vitest";
import { addWhitelistEntry, checkWhitelistEntry } from "./networkWhitelist";

describe("a network-whitelist entry", () => {
  it.each([
    // host names, trimmed and lower-cased
    ["example.com", "example.com"],
    ["  Example.COM \t", "example.com"],
    ["localhost", "localhost"],
    ["my-host.corp-1.test", "my-host.corp-1.test"],
    ["xn--bcher-kva.de", "xn--bcher-kva.de"],
    ["3com.com", "3com.com"],
    [`${"a".repeat(63)}.test`, `${"a".repeat(63)}.test`],
    // a leading wildcard
    ["*.github.com", "*.github.com"],
    ["*.Corp.TEST", "*.corp.test"],
    // IPv4 ranges, and a single address as its one-address range
    ["10.0.0.0/8", "10.0.0.0/8"],
    ["203.0.113.7/24", "203.0.113.7/24"],
    ["0.0.0.0/0", "0.0.0.0/0"],
    ["198.51.100.1/32", "198.51.100.1/32"],
    ["198.51.100.1", "198.51.100.1/32"],
  ])("%j is stored as %j", (typed, stored) => {
    expect(checkWhitelistEntry(typed)).toEqual({ ok: true, entry: stored });
  });

  it.each([
    ["", "empty"],
    ["   ", "empty"],
    ["exa mple.com", "space"],
    ["example.com other.com", "space"],
    ["https://example.com", "url"],
    ["http://example.com/", "url"],
    ["ftp://files.test", "url"],
    ["example.com/path", "url"],
    ["//example.com", "url"],
    ["example.com:443", "port"],
    ["10.0.0.1:8080", "port"],
    ["*", "wildcard"],
    ["*.", "wildcard"],
    ["*foo.com", "wildcard"],
    ["foo.*.com", "wildcard"],
    ["*.*.com", "wildcard"],
    ["a.*", "wildcard"],
    ["256.1.1.1", "ipv4"],
    ["01.2.3.4", "ipv4"],
    ["1.2.3", "ipv4"],
    ["1.2.3.4.5", "ipv4"],
    ["1.2.3.999/24", "ipv4"],
    ["10.0.0.0/33", "prefix"],
    ["10.0.0.0/", "prefix"],
    ["10.0.0.0/-1", "prefix"],
    ["10.0.0.0/024", "prefix"],
    ["10.0.0.0/8/8", "prefix"],
    ["::1", "ipv6"],
    ["2001:db8::1", "ipv6"],
    ["[2001:db8::1]", "ipv6"],
    ["2001:db8::/32", "ipv6"],
    ["bücher.de", "unicode"],
    ["例子.测试", "unicode"],
    ["a..b", "host"],
    [".example.com", "host"],
    ["example.com.", "host"],
    ["-example.com", "host"],
    ["example-.com", "host"],
    ["exa_mple.com", "host"],
    ["#example.com", "host"],
    ["ex\u0000ample.com", "host"],
    ["example.123", "host"],
    [`${"a".repeat(64)}.test`, "tooLong"],
    [`${"abcdefgh.".repeat(30)}test`, "tooLong"],
    ["x".repeat(100_000), "tooLong"],
  ])("%j is refused: %s", (typed, error) => {
    expect(checkWhitelistEntry(typed)).toEqual({ ok: false, error });
  });

  it("is added once: a second time, in another spelling, leaves the list as it was", () => {
    const first = addWhitelistEntry(["pypi.org"], " Example.com ");
    expect(first).toEqual({ ok: true, list: ["pypi.org", "example.com"], added: true });
    const again = addWhitelistEntry(["pypi.org", "example.com"], "EXAMPLE.COM");
    expect(again).toEqual({ ok: true, list: ["pypi.org", "example.com"], added: false });
    expect(addWhitelistEntry(["198.51.100.1/32"], "198.51.100.1")).toMatchObject({ added: false });
    expect(addWhitelistEntry(["pypi.org"], "pypi.org:443")).toEqual({ ok: false, error: "port" });
  });
});
