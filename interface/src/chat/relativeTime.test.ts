import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLocaleSetting } from "../i18n";
import { formatRelativeTime } from "./relativeTime";

const at = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();

beforeEach(() => setLocaleSetting("en-US"));
afterEach(() => setLocaleSetting("system"));

describe("formatRelativeTime", () => {
  const now = at(2025, 3, 15, 12, 0);
  const cases: Array<[string, number, number, string]> = [
    ["59 s ago", now - 59_000, now, "Just now"],
    ["60 s ago", now - 60_000, now, "1 min ago"],
    ["59 min 59 s ago", now - 3_599_000, now, "59 min ago"],
    ["earlier the same day", at(2025, 3, 15, 9, 5), now, "09:05"],
    ["the day before", at(2025, 3, 14, 23, 30), now, "Yesterday 23:30"],
    ["across the turn of the year", at(2024, 12, 31, 10, 0), at(2025, 1, 1, 12, 0), "Yesterday 10:00"],
    ["two days ago", at(2025, 3, 13, 8, 0), now, "03-13 08:00"],
    ["the previous year, more than a day ago", at(2024, 11, 2, 7, 4), now, "2024-11-02 07:04"],
    ["the first of the month seen on the second", at(2025, 3, 1, 18, 0), at(2025, 3, 2, 1, 30), "Yesterday 18:00"],
  ];
  it.each(cases)("%s", (_name, t, reference, expected) => {
    expect(formatRelativeTime(t, reference)).toBe(expected);
  });

  it("speaks the active language", () => {
    setLocaleSetting("zh-CN");
    expect(formatRelativeTime(now - 5 * 60_000, now)).not.toBe("5 min ago");
  });
});
