import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installOverlayScrollIndicator } from "./overlayScroll";

let remove: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  remove = installOverlayScrollIndicator();
});

afterEach(() => {
  remove();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

function element(className: string): HTMLElement {
  const el = document.createElement("div");
  el.className = className;
  document.body.append(el);
  return el;
}

const scroll = (el: Element) => el.dispatchEvent(new Event("scroll"));

it("an overlay-scroll element shows scrolling until one second after its last scroll event", () => {
  const list = element("overlay-scroll");
  const other = element("overlay-scroll");
  scroll(list);
  expect(list.classList.contains("is-scrolling")).toBe(true);
  vi.advanceTimersByTime(600);
  scroll(list);
  scroll(other);
  vi.advanceTimersByTime(999);
  expect(list.classList.contains("is-scrolling")).toBe(true);
  vi.advanceTimersByTime(1);
  expect(list.classList.contains("is-scrolling")).toBe(false);
  expect(other.classList.contains("is-scrolling")).toBe(false);
});

it("other elements are left alone, and after removal nothing is marked", () => {
  const plain = element("list");
  scroll(plain);
  expect(plain.className).toBe("list");
  remove();
  const list = element("overlay-scroll");
  scroll(list);
  expect(list.classList.contains("is-scrolling")).toBe(false);
});
