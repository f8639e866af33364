import { afterEach, describe, expect, it } from "vitest";
import { loadWebFonts, WEB_FONTS_URL } from "./webFonts";

const sheets = () => [...document.head.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')].map((l) => l.href);

afterEach(() => {
  document.head.innerHTML = "";
});

describe("web fonts", () => {
  it("adds the font host's style sheet to the head once", () => {
    loadWebFonts();
    loadWebFonts();
    expect(sheets()).toEqual([WEB_FONTS_URL]);
  });
});
