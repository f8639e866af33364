import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocaleSetting } from "../i18n";
import { buttonNamed, cleanupRendered, click, pressKey, renderForTest } from "../testRender";
import { WindowCloseDialog, type WindowCloseDialogProps } from "./WindowCloseDialog";

vi.mock("../platform/bridge", async () => (await import("../platform/memoryHost")).createMemoryHost());

/** The frame's side: what was called, in order, and whether the dialog is open. */
function frame() {
  const calls: string[] = [];
  let open = false;
  let hasRunningAgent = false;
  let rendered: ReturnType<typeof renderForTest> | null = null;
  const props = (): WindowCloseDialogProps => ({
    open,
    hasRunningAgent,
    onQuit: () => {
      calls.push("quit");
      set(false);
    },
    onMinimize: () => {
      calls.push("minimize");
      set(false);
    },
    onCancel: () => {
      calls.push("cancel");
      set(false);
    },
    onCloseActionChange: (action) => calls.push(`store ${action}`),
  });
  const set = (value: boolean, running = hasRunningAgent) => {
    open = value;
    hasRunningAgent = running;
    if (rendered) rendered.rerender(<WindowCloseDialog {...props()} />);
  };
  rendered = renderForTest(<WindowCloseDialog {...props()} />);
  return { calls, open: (running = false) => set(true, running), isOpen: () => open, container: rendered.container };
}

const tick = () => document.querySelector<HTMLInputElement>("input[type=checkbox]")!;
const dialog = () => document.querySelector("[role=dialog]");

beforeEach(() => setLocaleSetting("en-US"));
afterEach(cleanupRendered);

describe("WindowCloseDialog", () => {
  it("shows the question with its texts, the warning only while an agent runs", () => {
    const f = frame();
    expect(dialog()).toBeNull();
    f.open(false);
    expect(dialog()!.textContent).toContain("Close Window");
    expect(dialog()!.textContent).toContain("Would you like to quit the app or minimize to system tray?");
    expect(dialog()!.textContent).toContain("Remember my choice");
    expect(document.querySelector("[role=note]")).toBeNull();
    click(buttonNamed("Close"));
    f.open(true);
    expect(document.querySelector("[role=note]")!.textContent).toBe(
      "An AI task is in progress. Progress will be recoverable on next launch.",
    );
  });

  it.each([
    { button: "Minimize to Tray", action: "minimize" },
    { button: "Quit", action: "quit" },
  ])("with the tick set, $button first stores $action, then acts", ({ button, action }) => {
    const f = frame();
    f.open();
    click(tick());
    click(buttonNamed(button));
    expect(f.calls).toEqual([`store ${action}`, action]);
    expect(f.isOpen()).toBe(false);
  });

  it("without the tick, a choice stores nothing", () => {
    const f = frame();
    f.open();
    click(buttonNamed("Minimize to Tray"));
    expect(f.calls).toEqual(["minimize"]);
  });

  it.each([
    { how: "Escape", cancel: () => pressKey("Escape") },
    { how: "the close button", cancel: () => click(buttonNamed("Close")) },
    { how: "a press on the dark layer", cancel: () => click(document.querySelector("[data-slot=window-close-dialog]")) },
  ])("cancelling by $how stores nothing and keeps the tick for the next opening", ({ cancel }) => {
    const f = frame();
    f.open();
    click(tick());
    cancel();
    expect(f.calls).toEqual(["cancel"]);
    expect(dialog()).toBeNull();
    f.open();
    expect(tick().checked).toBe(true);
    click(buttonNamed("Minimize to Tray"));
    expect(f.calls).toEqual(["cancel", "store minimize", "minimize"]);
  });

  it("a press inside the panel does not cancel; while closed no key is listened to", () => {
    const f = frame();
    f.open();
    click(document.querySelector("#window-close-title"));
    expect(f.calls).toEqual([]);
    click(buttonNamed("Close"));
    pressKey("Escape");
    expect(f.calls).toEqual(["cancel"]);
  });
});
