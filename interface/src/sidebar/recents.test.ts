import { describe, expect, it } from "vitest";
import { submenuPlacement } from "./recents";

describe("where the project submenu opens", () => {
  // A window 800 px high; the item's top and bottom, the submenu's content height.
  const cases: Array<[string, { top: number; bottom: number }, number, { direction: "down" | "up"; maxHeight: number }]> = [
    ["downward when it fits below", { top: 100, bottom: 130 }, 300, { direction: "down", maxHeight: 692 }],
    ["upward when too tall for below and there is more room above", { top: 700, bottom: 730 }, 300, { direction: "up", maxHeight: 722 }],
    ["downward when too tall for both but below has more room", { top: 300, bottom: 330 }, 900, { direction: "down", maxHeight: 492 }],
    ["never lower than 120 px", { top: 700, bottom: 730 }, 50, { direction: "down", maxHeight: 120 }],
  ];
  it.each(cases)("%s", (_name, item, height, expected) => {
    expect(submenuPlacement(item, height, 800)).toEqual(expected);
  });
});
