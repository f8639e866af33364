import { describe, expect, it, vi } from "vitest";
import { cn, shortId } from "./utils";

describe("shortId", () => {
  it("is the time in base 36 followed by six random base-36 digits", () => {
    vi.spyOn(Date, "now").mockReturnValue(1765800000000);
    vi.spyOn(Math, "random").mockReturnValue(0.123456789);
    expect(shortId()).toBe((1765800000000).toString(36) + (0.123456789).toString(36).slice(2, 8));
    expect(shortId()).toMatch(/^[0-9a-z]{14}$/);
  });
});

describe("cn", () => {
  it.each([
    [["px-2", "py-1", "px-4"], "py-1 px-4"],
    [["text-sm", false, null, undefined, 0, "", { "font-bold": true, italic: false }], "text-sm font-bold"],
    [[["a", ["b", { c: true }]], 3], "a b c 3"],
    [["bg-red-500", { "bg-blue-500": true }], "bg-blue-500"],
  ])("cn(%j) is %j", (inputs, expected) => {
    expect(cn(...(inputs as Parameters<typeof cn>))).toBe(expected);
  });
});
