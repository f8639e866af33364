import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/bridge", async () => (await import("../platform/memoryHost")).createMemoryHost());

// The grant of the path rules, unless a test makes it fail.
const grant = vi.hoisted(() => ({ failWith: null as unknown }));
vi.mock("./pathSafety", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./pathSafety")>();
  return {
    ...actual,
    grantPathAccess: (path: string, capabilities?: Array<"read" | "write">) => {
      if (grant.failWith !== null) throw grant.failWith;
      actual.grantPathAccess(path, capabilities);
    },
  };
});

type Modules = {
  toasts: typeof import("../toasts/toastStore");
  notice: typeof import("./sandboxNotice");
  paths: typeof import("./pathSafety");
  settings: typeof import("../settings/settingsStore");
  i18n: typeof import("../i18n");
};
let m: Modules;

beforeEach(async () => {
  vi.resetModules();
  grant.failWith = null;
  localStorage.clear();
  m = {
    toasts: await import("../toasts/toastStore"),
    notice: await import("./sandboxNotice"),
    paths: await import("./pathSafety"),
    settings: await import("../settings/settingsStore"),
    i18n: await import("../i18n"),
  };
  m.i18n.setLocaleSetting("en-US");
});

afterEach(() => {
  vi.useRealTimers();
});

const state = () => m.toasts.useToastStore.getState();
const titles = () => state().toasts.map((t) => t.title);

describe("the folder a blocked command tried to write", () => {
  it.each([
    ["cp report.pdf /Volumes/Share/out/", "/Volumes/Share/out"],
    ["mv -f -v 'my file.txt' /Users/ada/Documents/archive.txt", "/Users/ada/Documents"],
    ["cp \"a b.txt\" \"/Users/ada/My Files/x.txt\"", "/Users/ada"],
    ["cp notes.md backup.md", "backup.md"],
    ["echo 1 > /etc/hosts", "/etc"],
    ["echo x | tee ~/Desktop/log.txt", "~/Desktop"],
    ['python -c "img.save(\'/Users/ada/Pictures/out.png\')"', "/Users/ada/Pictures"],
    ["node -e \"fs.writeFileSync('C:\\Users\\ada\\out.txt', 'x')\"", "C:/Users/ada"],
    ["echo hi > /hosts", null],
    ["ls -la /Users/ada", null],
  ])("%s → %s", (command, folder) => {
    expect(m.notice.guessBlockedWriteDir(command)).toBe(folder);
  });
});

describe("the sandbox notice", () => {
  const actionsOf = (toast: { actions?: Array<{ label: string }> }) => toast.actions?.map((a) => a.label);
  const press = async (label: string) => {
    const toast = state().toasts.find((t) => t.actions?.some((a) => a.label === label));
    toast!.actions!.find((a) => a.label === label)!.onClick();
    state().removeToast(toast!.id);
    await vi.waitFor(() => expect(state().toasts.length).toBeGreaterThan(0));
  };

  it("offers the folder; granting it shows the success toast and lists the folder as writable", async () => {
    m.notice.showSandboxBlockedToast("cp report.pdf /Volumes/Share/out/");
    const [warning] = state().toasts;
    expect(warning).toMatchObject({
      type: "warning",
      title: "Sandbox blocked a write operation",
      message: "Blocked directory: /Volumes/Share/out",
    });
    expect(actionsOf(warning!)).toEqual(["Authorize directory", "Go to settings"]);

    await press("Authorize directory");
    expect(state().toasts).toMatchObject([
      { type: "success", title: "Directory authorized", message: "Please ask Tarnix to retry the operation" },
    ]);
    expect(m.paths.listWritableGrantedPaths()).toContain("/Volumes/Share/out");
  });

  it("a grant that fails shows the failure and never the success toast", async () => {
    grant.failWith = new Error("the host refused the folder");
    m.notice.showSandboxBlockedToast("echo 1 > /opt/data/out.txt");
    await press("Authorize directory");
    expect(state().toasts).toMatchObject([
      { type: "error", title: "Could not authorize the directory", message: "/opt/data: the host refused the folder" },
    ]);
    expect(titles()).not.toContain("Directory authorized");
    expect(m.paths.listWritableGrantedPaths()).not.toContain("/opt/data");
  });

  it("without a folder only offers the settings, which open on the sandbox tab", () => {
    m.notice.showSandboxBlockedToast("make install");
    const [warning] = state().toasts;
    expect(warning).toMatchObject({ type: "warning", message: m.i18n.getStrings().sandbox.writeBlockedGeneric });
    expect(actionsOf(warning!)).toEqual(["Go to settings"]);
    warning!.actions![0]!.onClick();
    expect(m.settings.useSettingsStore.getState()).toMatchObject({ viewMode: "settings", activeSystemTab: "sandbox" });
  });

  it("stays 10 s", () => {
    vi.useFakeTimers();
    m.notice.showSandboxBlockedToast("make install");
    vi.advanceTimersByTime(9_999);
    expect(state().toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(state().toasts).toHaveLength(0);
  });
});
