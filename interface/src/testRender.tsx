/**
 * For component tests: renders into a fresh element of the document with
 * React's act(), so effects and updates have run when a call returns.
 */

import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { onTestFinished } from "vitest";
import type { Transport } from "./platform";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Rendered {
  container: HTMLElement;
  root: Root;
  rerender(ui: ReactNode): void;
  unmount(): void;
}

const mounted = new Set<Rendered>();

export function renderForTest(ui: ReactNode): Rendered {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  act(() => root.render(ui));
  const rendered: Rendered = {
    container,
    root,
    rerender: (next) => act(() => root.render(next)),
    unmount: () => {
      if (!mounted.delete(rendered)) return;
      act(() => root.unmount());
      container.remove();
    },
  };
  mounted.add(rendered);
  return rendered;
}

/** Unmounts everything rendered so far (for afterEach). */
export function cleanupRendered(): void {
  for (const rendered of [...mounted]) rendered.unmount();
}

export function click(element: Element | null | undefined): void {
  if (!element) throw new Error("nothing to click");
  act(() => {
    element.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    element.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    element.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  });
}

export function pressKey(key: string, target: EventTarget = window): void {
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });
}

/** The button whose text (or accessible label) is `text`. */
export function buttonNamed(text: string, within: ParentNode = document): HTMLButtonElement {
  const found = [...within.querySelectorAll("button")].find(
    (b) => b.textContent?.trim() === text || b.getAttribute("aria-label") === text,
  );
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

const inputValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;

/** The open in-page path field (serve mode's stand-in for the file dialogs), or null. */
export function pathFieldInput(): HTMLInputElement | null {
  return document.querySelector<HTMLInputElement>("[data-slot=path-field-dialog] input");
}

/** Types `text` into the open path field and confirms it. */
export function confirmPathField(text: string): void {
  const input = pathFieldInput();
  if (!input) throw new Error("no path field is open");
  act(() => {
    inputValue.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  act(() => input.form!.requestSubmit());
}

/**
 * Makes the page, for the rest of the test, one of the desktop window
 * ("desktop") or a browser's page of serve mode ("serve"), as the host's
 * injected internals say.
 */
export function asTransport(transport: Transport): void {
  window.__TARNIX_INTERNALS__ = { transport, label: "main", os: { platform: "macos" } };
  onTestFinished(() => {
    delete window.__TARNIX_INTERNALS__;
  });
}

export { act };
