import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocaleSetting } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { act, buttonNamed, cleanupRendered, click, renderForTest, type Rendered } from "../../testRender";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { fakeHeader, memoryLibrary, resetMemoryLibrary, setFakeMemories, type FakeMemory } from "./memoryLibraryFake";
import { SensitiveMemoryAuditDialog } from "./SensitiveMemoryAuditDialog";

// The host answers from memory (the settings and the logger's file reach it).
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  const host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => host.invoke(cmd, args) };
});
vi.mock("../../memory", async () => (await import("./memoryLibraryFake")).memoryLibrary);

const MEMORIES: FakeMemory[] = [
  { filename: "phone.md", name: "联系方式", content: "手机 13812345678" },
  { filename: "hidden.md", name: "私密", private: true, content: "手机 13912345678" },
  { filename: "plain.md", name: "偏好", content: "喜欢简洁的回答" },
  { filename: "pay.md", name: "收入", workspacePath: "/work/alpha", content: "工资 15000元，卡号 6222 0212 3456 7890" },
];

beforeEach(() => {
  window.localStorage.clear();
  setLocaleSetting("en-US");
  resetMemoryLibrary();
  setFakeMemories(MEMORIES);
  act(() => {
    useSettingsStore.setState({ hasRunSensitiveAudit_v015: false, shouldRunMemoryAudit: false });
    useWorkspaceStore.setState({ recentPaths: ["/work/broken", "/work/alpha"] });
  });
  const scan = memoryLibrary.scanMemoryFiles.getMockImplementation()!;
  memoryLibrary.scanMemoryFiles.mockImplementation(async (path) => {
    if (path === "/work/broken") throw new Error("unreadable");
    return scan(path);
  });
});

afterEach(cleanupRendered);

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

async function runAudit(): Promise<Rendered> {
  const rendered = renderForTest(<SensitiveMemoryAuditDialog />);
  act(() => useSettingsStore.getState().setShouldRunMemoryAudit(true));
  await settle();
  return rendered;
}

const dialog = () => document.querySelector("[data-slot=sensitive-memory-audit]");
const findings = () =>
  Object.fromEntries(
    [...document.querySelectorAll("[data-audit-finding]")].map((row) => [
      row.getAttribute("data-audit-finding"),
      [...row.querySelectorAll("[data-pattern]")].map((badge) => badge.textContent),
    ]),
  );
const flags = () => {
  const { hasRunSensitiveAudit_v015, shouldRunMemoryAudit } = useSettingsStore.getState();
  return { hasRun: hasRunSensitiveAudit_v015, shouldRun: shouldRunMemoryAudit };
};
const checkbox = (key: string) =>
  document.querySelector<HTMLInputElement>(`[data-audit-finding="${CSS.escape(key)}"] input[type=checkbox]`)!;

describe("the sensitive-memory audit", () => {
  it("lists the memories that are not private and hold personal data, all checked", async () => {
    await runAudit();
    expect(dialog()?.querySelector("h2")?.textContent).toBe("Memory safety check");
    expect(dialog()?.textContent).toContain("2 memories appear to contain sensitive information.");
    expect(findings()).toEqual({
      "g:phone.md": ["Mobile number"],
      "/work/alpha:pay.md": ["Bank card", "Salary / financial"],
    });
    expect(checkbox("g:phone.md").checked).toBe(true);
    expect(checkbox("/work/alpha:pay.md").checked).toBe(true);
    expect(document.querySelector("[data-slot=audit-checked]")?.textContent).toBe("2 selected");
    expect(flags()).toEqual({ hasRun: false, shouldRun: false });
  });

  it("marks the checked findings private, past a failure, and never runs again", async () => {
    setFakeMemories([...MEMORIES, { filename: "mail.md", content: "me@corp.cn password: hunter22" }]);
    await runAudit();
    click(checkbox("g:phone.md"));
    expect(document.querySelector("[data-slot=audit-checked]")?.textContent).toBe("2 selected");
    memoryLibrary.setMemoryPrivate.mockRejectedValueOnce(new Error("read-only"));
    click(buttonNamed("Mark all as private"));
    await settle();
    expect(memoryLibrary.setMemoryPrivate.mock.calls).toEqual([
      ["mail.md", true, null],
      ["pay.md", true, "/work/alpha"],
    ]);
    expect(fakeHeader("pay.md", "/work/alpha")!.private).toBe(true);
    expect(fakeHeader("phone.md")!.private).toBe(false);
    expect(dialog()).toBeNull();
    expect(flags()).toEqual({ hasRun: true, shouldRun: false });

    act(() => useSettingsStore.getState().setShouldRunMemoryAudit(true));
    await settle();
    expect(dialog()).toBeNull();
  });

  it("closes on Skip for now without marking anything, for good", async () => {
    await runAudit();
    click(buttonNamed("Skip for now"));
    expect(dialog()).toBeNull();
    expect(memoryLibrary.setMemoryPrivate).not.toHaveBeenCalled();
    expect(flags()).toEqual({ hasRun: true, shouldRun: false });
  });

  it("cannot mark with nothing checked", async () => {
    await runAudit();
    click(checkbox("g:phone.md"));
    click(checkbox("/work/alpha:pay.md"));
    expect(buttonNamed("Mark all as private").disabled).toBe(true);
  });

  it("shows nothing and ends for good when nothing is found", async () => {
    setFakeMemories([{ filename: "plain.md", content: "喜欢简洁" }]);
    await runAudit();
    expect(dialog()).toBeNull();
    expect(flags()).toEqual({ hasRun: true, shouldRun: false });
  });

  it.each([
    { name: "not asked", shouldRun: false, hasRun: false },
    { name: "asked after it has run", shouldRun: true, hasRun: true },
  ])("does not scan when $name", async ({ shouldRun, hasRun }) => {
    renderForTest(<SensitiveMemoryAuditDialog />);
    act(() => useSettingsStore.setState({ shouldRunMemoryAudit: shouldRun, hasRunSensitiveAudit_v015: hasRun }));
    await settle();
    expect(memoryLibrary.scanMemoryFiles).not.toHaveBeenCalled();
    expect(dialog()).toBeNull();
  });

  it.each([
    { name: "the dialog unmounts", interrupt: (rendered: Rendered) => rendered.unmount() },
    {
      name: "the recent workspaces change",
      interrupt: () => act(() => useWorkspaceStore.setState({ recentPaths: ["/work/alpha"] })),
    },
  ])("gives up a scan when $name, to run again next time", async ({ interrupt }) => {
    let release = () => {};
    const read = memoryLibrary.readMemoryFile.getMockImplementation()!;
    memoryLibrary.readMemoryFile.mockImplementationOnce(async (path) => {
      await new Promise<void>((resolve) => (release = resolve));
      return read(path);
    });
    const rendered = await runAudit();
    expect(flags()).toEqual({ hasRun: false, shouldRun: true });
    interrupt(rendered);
    release();
    await settle();
    expect(dialog()).toBeNull();
    expect(flags()).toEqual({ hasRun: false, shouldRun: false });
  });
});
