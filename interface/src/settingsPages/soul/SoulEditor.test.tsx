import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocaleSetting } from "../../i18n";
import { defaultSoulText } from "../../prompt/texts";
import { useSettingsStore } from "../../settings/settingsStore";
import { act, buttonNamed, cleanupRendered, click, renderForTest, type Rendered } from "../../testRender";
import { SoulEditor } from "./SoulEditor";

// The host answers from memory (the settings and the logger's file reach it).
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  const host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => host.invoke(cmd, args) };
});

// The personality file, as the page reads and writes it.
const soulFile = vi.hoisted(() => ({ text: "", writes: [] as string[], failWrites: false }));
vi.mock("../../prompt/rules", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../prompt/rules")>()),
  readSoulFile: async () => soulFile.text,
  writeSoulFile: async (text: string) => {
    if (soulFile.failWrites) throw new Error("disk full");
    soulFile.writes.push(text);
    soulFile.text = text;
  },
}));

beforeEach(() => {
  vi.useFakeTimers();
  soulFile.text = "";
  soulFile.writes = [];
  soulFile.failWrites = false;
  window.localStorage.clear();
  setLocaleSetting("en-US");
});

afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
});

async function open(fileText: string): Promise<Rendered> {
  soulFile.text = fileText;
  const page = renderForTest(<SoulEditor />);
  await act(async () => {});
  return page;
}

const editor = () => document.querySelector<HTMLTextAreaElement>("[data-slot=soul-editor] textarea")!;
const status = () => document.querySelector("[data-slot=soul-status]")?.textContent ?? null;
const restoreLink = () => document.querySelector("[data-slot=soul-restore]");
const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;

function type(text: string): void {
  act(() => {
    setValue.call(editor(), text);
    editor().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function wait(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe("the personality editor", () => {
  it("offers the default text for an empty file, without a restore link, and writes nothing until the user types", async () => {
    const page = await open("");
    expect(editor().value).toBe(defaultSoulText());
    expect(restoreLink()).toBeNull();
    await wait(5000);
    page.unmount();
    expect(soulFile.writes).toEqual([]);
  });

  it("saves 800 ms after the last change, then shows Saved for two seconds", async () => {
    await open("Be brief.");
    expect(editor().value).toBe("Be brief.");
    type("Be brief");
    await wait(500);
    type("Be brief!");
    await wait(799);
    expect(soulFile.writes).toEqual([]);
    await wait(1);
    expect(soulFile.writes).toEqual(["Be brief!"]);
    expect(status()).toBe("Saved");
    await wait(1999);
    expect(status()).toBe("Saved");
    await wait(1);
    expect(status()).toBeNull();
  });

  it("writes nothing when the text is back to what the file holds", async () => {
    await open("Be brief.");
    type("Be brief!");
    type("Be brief.");
    await wait(1000);
    expect(soulFile.writes).toEqual([]);
  });

  it("saves a change typed just before leaving the page", async () => {
    const page = await open("Be brief.");
    type("Be kind.");
    await wait(300);
    page.unmount();
    await act(async () => {});
    expect(soulFile.writes).toEqual(["Be kind."]);
  });

  it("writes nothing more on leaving once the change is saved", async () => {
    const page = await open("Be brief.");
    type("Be kind.");
    await wait(800);
    page.unmount();
    await act(async () => {});
    expect(soulFile.writes).toEqual(["Be kind."]);
  });

  it("clears the status when a write fails", async () => {
    await open("Be brief.");
    soulFile.failWrites = true;
    type("Be kind.");
    await wait(800);
    expect(status()).toBeNull();
  });

  it.each([
    { length: 2000, over: false },
    { length: 2001, over: true },
  ])("counts $length characters against the limit (over: $over) and keeps them all", async ({ length, over }) => {
    await open("x");
    type("y".repeat(length));
    const counter = document.querySelector("[data-slot=soul-counter]")!;
    expect(counter.textContent).toBe(`${length} / 2000`);
    expect(counter.hasAttribute("data-over")).toBe(over);
    await wait(800);
    expect(soulFile.writes).toEqual(["y".repeat(length)]);
  });

  it("restores the default: cancels the pending save, shows the default text and empties the file", async () => {
    await open("Be brief.");
    type("Be kind.");
    click(restoreLink());
    click(buttonNamed("Confirm"));
    await act(async () => {});
    expect(editor().value).toBe(defaultSoulText());
    expect(restoreLink()).toBeNull();
    await wait(1000);
    expect(soulFile.writes).toEqual([""]);
  });

  it("keeps the text when the restore question is cancelled", async () => {
    await open("Be brief.");
    click(restoreLink());
    click(buttonNamed("Cancel"));
    expect(editor().value).toBe("Be brief.");
    expect(soulFile.writes).toEqual([]);
  });
});

describe("the proactivity picker", () => {
  it("sets the chosen proactivity and tints it", async () => {
    await open("");
    const chosen = () => [...document.querySelectorAll("[data-proactivity][aria-pressed=true]")].map((b) => b.getAttribute("data-proactivity"));
    expect([...document.querySelectorAll("[data-proactivity]")].map((b) => b.textContent)).toEqual([
      "🌱 ShyOnly when you explicitly ask",
      "🌿 CompanionPropose when clearly helpful (recommended)",
      "🌳 ButlerCapture every successful workflow",
    ]);
    expect(chosen()).toEqual(["companion"]);
    click(document.querySelector("[data-proactivity=butler]"));
    expect(useSettingsStore.getState().soul.proactivity).toBe("butler");
    expect(chosen()).toEqual(["butler"]);
  });
});
