import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocaleSetting, type Locale } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { fakeFilenames, fakeHeader, fakeScan, memoryLibrary, resetMemoryLibrary, setFakeMemories, type FakeMemory } from "./memoryLibraryFake";
import { PersonalMemoryPage } from "./PersonalMemoryPage";

// The host answers from memory (the settings and the logger's file reach it).
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  const host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => host.invoke(cmd, args) };
});
vi.mock("../../memory", async () => (await import("./memoryLibraryFake")).memoryLibrary);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(2025, 5, 15, 12, 0));
  window.localStorage.clear();
  setLocaleSetting("en-US");
  act(() => {
    useSettingsStore.setState({ hasRunSensitiveAudit_v015: true, shouldRunMemoryAudit: false });
    useWorkspaceStore.setState({ recentPaths: [] });
  });
  resetMemoryLibrary();
});

afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
});

/** Lets the page's reads and writes of the memory library finish. */
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

async function open(memories: FakeMemory[], recentPaths: string[] = []): Promise<void> {
  setFakeMemories(memories);
  act(() => useWorkspaceStore.setState({ recentPaths }));
  renderForTest(<PersonalMemoryPage />);
  await settle();
}

const row = (key: string) => document.querySelector(`[data-memory-entry="${CSS.escape(key)}"]`);
const rowText = (key: string, slot: string) => row(key)?.querySelector(`[data-slot=${slot}]`)?.textContent ?? null;
const shownKeys = () => [...document.querySelectorAll("[data-memory-entry]")].map((r) => r.getAttribute("data-memory-entry"));
const count = () => document.querySelector("[data-slot=memory-count]")?.textContent;
const selectedKeys = () => [...document.querySelectorAll("[data-memory-entry][data-selected]")].map((r) => r.getAttribute("data-memory-entry"));

async function press(key: string): Promise<void> {
  click(row(key)!.querySelector("[data-slot=memory-row]"));
  await settle();
}

async function pressButton(text: string, within: ParentNode = document): Promise<void> {
  click(buttonNamed(text, within));
  await settle();
}

/** Answers the open question with `text`. */
const answer = (text: string) => pressButton(text, document.querySelector("[role=alertdialog]")!);

describe("the memory page", () => {
  it("groups the global memories and those of each recent workspace, skipping empty and failing ones", async () => {
    memoryLibrary.scanMemoryFiles.mockImplementation(async (path) => {
      if (path === "/work/broken") throw new Error("unreadable");
      return fakeScan(path);
    });
    await open(
      [
        { filename: "old.md", ageDays: 9 },
        { filename: "new.md", ageDays: 2 },
        { filename: "ws.md", workspacePath: "/work/alpha" },
      ],
      ["/work/broken", "/work/empty", "/work/alpha"],
    );
    const groups = [...document.querySelectorAll("[data-memory-group]")].map((g) => g.querySelector("button")!.textContent);
    expect(groups).toEqual(["Global Memories(2)", "alpha(1)"]);
    expect(shownKeys()).toEqual(["g:new.md", "g:old.md", "/work/alpha:ws.md"]);
    expect(count()).toBe("3 memories");

    click(document.querySelector("[data-memory-group=g] button"));
    expect(shownKeys()).toEqual(["/work/alpha:ws.md"]);
  });

  it.each([
    { name: "no memory at all", fail: false },
    { name: "a failing global scan", fail: true },
  ])("shows the empty state for $name", async ({ fail }) => {
    if (fail) memoryLibrary.scanMemoryFiles.mockRejectedValue(new Error("no home"));
    await open(fail ? [{ filename: "ws.md", workspacePath: "/work/alpha" }] : [], ["/work/alpha"]);
    expect(document.querySelector("[data-slot=memory-empty]")?.textContent).toBe(
      "Project Memory · NoneAI will automatically accumulate memories during conversations",
    );
    expect(document.querySelector("[data-slot=memory-toolbar]")).toBeNull();
  });

  const AGES: Array<{ days: number; locale: Locale; age: string; stale: boolean }> = [
    { days: 0, locale: "en-US", age: "Updated today", stale: false },
    { days: 1, locale: "en-US", age: "Updated yesterday", stale: false },
    { days: 29, locale: "en-US", age: "Updated 29 days ago", stale: false },
    { days: 45, locale: "en-US", age: "Updated 1 month ago", stale: false },
    { days: 60, locale: "en-US", age: "Updated 2 months ago", stale: false },
    { days: 61, locale: "en-US", age: "Updated 2 months ago", stale: true },
    { days: 364, locale: "en-US", age: "Updated 1 year ago", stale: true },
    { days: 400, locale: "en-US", age: "Updated 1 year ago", stale: true },
    { days: 800, locale: "en-US", age: "Updated 2 years ago", stale: true },
    { days: 0, locale: "zh-CN", age: "更新于 今天", stale: false },
    { days: 1, locale: "zh-CN", age: "更新于 昨天", stale: false },
    { days: 45, locale: "zh-CN", age: "更新于 1 个月前", stale: false },
    { days: 61, locale: "zh-CN", age: "更新于 2 个月前", stale: true },
    { days: 400, locale: "zh-CN", age: "更新于 1 年前", stale: true },
  ];
  it.each(AGES)("shows $days days in $locale as '$age' (stale: $stale)", async ({ days, locale, age, stale }) => {
    setLocaleSetting(locale);
    await open([{ filename: "m.md", ageDays: days }]);
    expect(rowText("g:m.md", "memory-age")).toBe(age);
    expect(rowText("g:m.md", "memory-stale")).toBe(stale ? (locale === "en-US" ? "Stale" : "陈旧") : null);
  });

  it.each([
    { type: "user", label: "Preference" },
    { type: "project", label: "Scenario" },
    { type: "feedback", label: "Feedback" },
    { type: "reference", label: "Fact" },
  ] as const)("labels the type $type as $label", async ({ type, label }) => {
    await open([{ filename: "m.md", type }]);
    expect(rowText("g:m.md", "memory-type")).toBe(label);
  });

  it("expands one row at a time and reads each file once, keeping same-named files of two folders apart", async () => {
    await open(
      [
        { filename: "same.md", content: "global text", description: "global description" },
        { filename: "same.md", workspacePath: "/work/alpha", content: "workspace text" },
      ],
      ["/work/alpha"],
    );
    const details = () => shownKeys().filter((key) => row(key!)!.querySelector("[data-slot=memory-details]"));

    await press("g:same.md");
    expect(details()).toEqual(["g:same.md"]);
    expect(rowText("g:same.md", "memory-content")).toBe("global text");

    await press("/work/alpha:same.md");
    expect(details()).toEqual(["/work/alpha:same.md"]);
    expect(rowText("/work/alpha:same.md", "memory-content")).toBe("workspace text");

    await press("g:same.md");
    await press("g:same.md");
    expect(details()).toEqual([]);
    expect(memoryLibrary.readMemoryFile).toHaveBeenCalledTimes(2);
  });

  it("shows the description while the content cannot be read, and the source", async () => {
    await open([{ filename: "m.md", description: "the gist", unreadable: true, source: "auto_flush" }]);
    await press("g:m.md");
    expect(rowText("g:m.md", "memory-content")).toBe("the gist");
    expect(rowText("g:m.md", "memory-source")).toBe("Auto-extracted");
  });

  it("deletes a memory after asking, and keeps it when the question is cancelled", async () => {
    await open([{ filename: "a.md", name: "Alpha" }, { filename: "b.md" }]);
    click(row("g:a.md")!.querySelector("[data-slot=memory-delete]"));
    expect(document.querySelector("[role=alertdialog]")?.textContent).toContain("Alpha");
    await answer("Cancel");
    expect(shownKeys()).toEqual(["g:a.md", "g:b.md"]);

    click(row("g:a.md")!.querySelector("[data-slot=memory-delete]"));
    await answer("Delete");
    expect(memoryLibrary.deleteMemory).toHaveBeenCalledWith("a.md", null);
    expect(shownKeys()).toEqual(["g:b.md"]);
  });

  it("asks for the personal-data audit on opening until it has run", async () => {
    act(() => useSettingsStore.setState({ hasRunSensitiveAudit_v015: false }));
    await open([]);
    expect(useSettingsStore.getState().shouldRunMemoryAudit).toBe(true);

    cleanupRendered();
    act(() => useSettingsStore.setState({ hasRunSensitiveAudit_v015: true, shouldRunMemoryAudit: false }));
    await open([]);
    expect(useSettingsStore.getState().shouldRunMemoryAudit).toBe(false);
  });

  it("opens the guide on the help button and closes it on a press outside", async () => {
    await open([{ filename: "m.md" }]);
    click(buttonNamed("Tarnix's Three Layers of Memory"));
    expect(document.querySelector("[data-slot=memory-guide]")?.textContent).toContain("Project Instructions (right panel)");
    click(document.querySelector("[data-slot=memory-guide]"));
    expect(document.querySelector("[data-slot=memory-guide]")).not.toBeNull();
    click(document.querySelector("[data-slot=memory-count]"));
    expect(document.querySelector("[data-slot=memory-guide]")).toBeNull();
  });
});

describe("bulk cleanup", () => {
  const MEMORIES: FakeMemory[] = [
    { filename: "auto-stale.md", source: "auto_flush", ageDays: 70 },
    { filename: "auto-fresh.md", source: "auto_flush", ageDays: 10 },
    { filename: "manual-stale.md", source: "user_manual", ageDays: 90 },
    { filename: "ws-auto-stale.md", source: "auto_flush", ageDays: 61, workspacePath: "/work/alpha" },
    { filename: "ws-agent.md", source: "agent_explicit", ageDays: 100, workspacePath: "/work/alpha" },
  ];

  it.each([
    { button: "Select auto-extracted & stale", selected: ["g:auto-stale.md", "/work/alpha:ws-auto-stale.md"] },
    {
      button: "Select all stale",
      selected: ["g:auto-stale.md", "g:manual-stale.md", "/work/alpha:ws-agent.md", "/work/alpha:ws-auto-stale.md"],
    },
    {
      button: "Select all",
      selected: ["g:auto-fresh.md", "g:auto-stale.md", "g:manual-stale.md", "/work/alpha:ws-agent.md", "/work/alpha:ws-auto-stale.md"],
    },
    { button: "Clear selection", selected: [] },
  ])("'$button' replaces the selection", async ({ button, selected }) => {
    await open(MEMORIES, ["/work/alpha"]);
    await pressButton("Bulk cleanup");
    await press("g:auto-fresh.md");
    expect(selectedKeys()).toEqual(["g:auto-fresh.md"]);
    await pressButton(button);
    expect(selectedKeys().sort()).toEqual([...selected].sort());
    expect(count()).toBe(`${selected.length} selected`);
    expect(buttonNamed("Delete selected").disabled).toBe(selected.length === 0);
  });

  it("toggles a row's selection by pressing it, without expanding it", async () => {
    await open(MEMORIES, ["/work/alpha"]);
    await pressButton("Bulk cleanup");
    await press("g:auto-stale.md");
    await press("g:manual-stale.md");
    await press("g:auto-stale.md");
    expect(selectedKeys()).toEqual(["g:manual-stale.md"]);
    expect(document.querySelector("[data-slot=memory-details]")).toBeNull();
    expect(memoryLibrary.readMemoryFile).not.toHaveBeenCalled();
  });

  it("deletes the selection one by one past a failure, then leaves bulk mode", async () => {
    await open(MEMORIES, ["/work/alpha"]);
    await pressButton("Bulk cleanup");
    await pressButton("Select all stale");
    memoryLibrary.deleteMemory.mockImplementationOnce(async () => {
      throw new Error("busy");
    });
    await pressButton("Delete selected");
    expect(document.querySelector("[role=alertdialog]")?.textContent).toContain(
      "4 memories will be permanently deleted. This cannot be undone.",
    );
    await answer("Delete");
    expect(memoryLibrary.deleteMemory.mock.calls).toEqual([
      ["auto-stale.md", null],
      ["manual-stale.md", null],
      ["ws-auto-stale.md", "/work/alpha"],
      ["ws-agent.md", "/work/alpha"],
    ]);
    expect(fakeFilenames(null)).toEqual(["auto-stale.md", "auto-fresh.md"]);
    expect(fakeFilenames("/work/alpha")).toEqual([]);
    expect(shownKeys()).toEqual(["g:auto-fresh.md", "g:auto-stale.md"]);
    expect(count()).toBe("2 memories");
    expect(() => buttonNamed("Bulk cleanup")).not.toThrow();
  });

  it("leaves bulk mode with an empty selection on exit", async () => {
    await open(MEMORIES, ["/work/alpha"]);
    await pressButton("Bulk cleanup");
    await pressButton("Select all");
    await pressButton("Exit cleanup");
    await pressButton("Bulk cleanup");
    expect(count()).toBe("0 selected");
  });
});

describe("private memories", () => {
  const hint = () => document.querySelector("[data-slot=private-desc-hint]");
  const hintInput = () => hint()!.querySelector("input")!;
  const toggle = async (key: string) => {
    click(row(key)!.querySelector("[role=switch]"));
    await settle();
  };

  it.each([
    { name: "个人证件", type: "user", description: "身份证号 110105199003071234", draft: "个人证件" },
    { name: "卡号 6222", type: "reference", description: "工商银行卡号 6222 0212 3456", draft: "外部资源" },
    { name: "Home", type: "user", description: "Lives at 5 Elm Street, Springfield", draft: "Home" },
    { name: "证件", type: "user", description: "证件", draft: null },
  ] as const)("making '$description' private opens the hint with the draft $draft", async ({ name, type, description, draft }) => {
    await open([{ filename: "m.md", name, type, description }]);
    await press("g:m.md");
    await toggle("g:m.md");
    expect(memoryLibrary.setMemoryPrivate).toHaveBeenCalledWith("m.md", true, null);
    expect(row("g:m.md")!.querySelector("[data-slot=memory-private]")).not.toBeNull();
    if (draft === null) {
      expect(hint()).toBeNull();
      return;
    }
    expect(hint()!.querySelector("[data-slot=private-desc-current]")!.textContent).toBe(description);
    expect(hintInput().value).toBe(draft);
  });

  it("saves the trimmed new description, and cannot save an empty one", async () => {
    await open([{ filename: "m.md", name: "个人证件", description: "身份证号 110105199003071234" }]);
    await press("g:m.md");
    await toggle("g:m.md");
    const setInput = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    const typeDraft = (text: string) =>
      act(() => {
        setInput.call(hintInput(), text);
        hintInput().dispatchEvent(new Event("input", { bubbles: true }));
      });
    typeDraft("   ");
    expect(buttonNamed("Save", hint()!).disabled).toBe(true);
    typeDraft("  证件  ");
    await pressButton("Save");
    expect(memoryLibrary.setMemoryDescription).toHaveBeenCalledWith("m.md", "证件", null);
    expect(fakeHeader("m.md")!.description).toBe("证件");
    expect(hint()).toBeNull();
  });

  it("closes the hint on skipping it, and on making the memory public again", async () => {
    await open([{ filename: "m.md", description: "卡号 6222 0212 3456" }]);
    await press("g:m.md");
    await toggle("g:m.md");
    await pressButton("Keep current");
    expect(hint()).toBeNull();
    expect(memoryLibrary.setMemoryDescription).not.toHaveBeenCalled();

    await toggle("g:m.md");
    await toggle("g:m.md");
    expect(hint()).not.toBeNull();
    await toggle("g:m.md");
    expect(fakeHeader("m.md")!.private).toBe(false);
    expect(hint()).toBeNull();
  });

  it("keeps the memory as it was when the change fails", async () => {
    await open([{ filename: "m.md", description: "卡号 6222 0212 3456" }]);
    await press("g:m.md");
    memoryLibrary.setMemoryPrivate.mockRejectedValueOnce(new Error("read-only"));
    await toggle("g:m.md");
    expect(hint()).toBeNull();
    expect(row("g:m.md")!.querySelector("[data-slot=memory-private]")).toBeNull();
    expect(row("g:m.md")!.querySelector("[role=switch]")!.getAttribute("aria-checked")).toBe("false");
  });
});
