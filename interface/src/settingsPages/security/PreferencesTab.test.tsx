import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";

// Whether computer use (which brings the desktop's window commands) is in the build, and what the desktop answers.
const desk = vi.hoisted(() => ({
  computerUse: false,
  activeWindow: (): unknown => ({ app_name: "Editor" }),
  capture: (): unknown => ({ width: 1, height: 1 }),
  host: null as import("../../platform/memoryHost").MemoryHost | null,
}));
vi.mock("../../base/unbuilt", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../base/unbuilt")>();
  return { ...real, isUnbuilt: (name: string) => !(name === "computerUse" && desk.computerUse) && real.isUnbuilt(name) };
});
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  desk.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return "/Users/alice";
      if (cmd === "get_active_window") return desk.activeWindow();
      if (cmd === "capture_screen") return desk.capture();
      return desk.host!.invoke(cmd, args);
    },
  };
});

const refuse = () => {
  throw "not permitted";
};

type Modules = {
  tab: typeof import("./PreferencesTab");
  settings: typeof import("../../settings/settingsStore");
  toasts: typeof import("../../toasts/toastStore");
  i18n: typeof import("../../i18n");
};
let m: Modules;

beforeEach(async () => {
  localStorage.clear();
  vi.resetModules();
  desk.computerUse = false;
  desk.activeWindow = () => ({ app_name: "Editor" });
  desk.capture = () => ({ width: 1, height: 1 });
  m = {
    tab: await import("./PreferencesTab"),
    settings: await import("../../settings/settingsStore"),
    toasts: await import("../../toasts/toastStore"),
    i18n: await import("../../i18n"),
  };
  m.i18n.setLocaleSetting("en-US");
  act(() => m.settings.useSettingsStore.getState().setLanguage("en-US"));
});

afterEach(cleanupRendered);

const settings = () => m.settings.useSettingsStore.getState();
const select = (slot: string) => document.querySelector<HTMLSelectElement>(`[data-slot="${slot}"]`)!;
const card = (slot: string) => document.querySelector(`[data-card="${slot}"]`);
const switchOf = (slot: string) => card(slot)!.querySelector<HTMLButtonElement>("[role=switch]")!;
const toasts = () => m.toasts.useToastStore.getState().toasts.map((t) => ({ type: t.type, title: t.title, message: t.message }));

function choose(element: HTMLSelectElement, value: string): void {
  act(() => {
    element.value = value;
    element.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

/** Lets the host's answers arrive. */
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
}

describe("the preferences tab", () => {
  it("switches the language at once and keeps the choice", () => {
    renderForTest(<m.tab.PreferencesTab />);
    expect(document.body.textContent).toContain("Language");
    expect([...select("language").options].map((o) => [o.value, o.text])).toEqual([
      ["system", "Follow System"],
      ["zh-CN", "简体中文"],
      ["en-US", "English"],
    ]);
    choose(select("language"), "zh-CN");
    expect(settings().language).toBe("zh-CN");
    expect(document.body.textContent).toContain("语言");
    expect(document.body.textContent).not.toContain("Language");
    expect(JSON.parse(localStorage.getItem("tarnix-settings")!).state.language).toBe("zh-CN");
  });

  it("sets what closing the window does", () => {
    renderForTest(<m.tab.PreferencesTab />);
    expect(select("close-action").value).toBe("ask");
    choose(select("close-action"), "quit");
    expect(settings().closeAction).toBe("quit");
    choose(select("close-action"), "minimize");
    expect(settings().closeAction).toBe("minimize");
  });

  it("leaves out the behaviour-sensor and computer-use cards while computer use is not in the build", () => {
    renderForTest(<m.tab.PreferencesTab />);
    expect(card("behavior-sensor")).toBeNull();
    expect(card("computer-use")).toBeNull();
  });

  describe("with computer use in the build", () => {
    beforeEach(() => {
      desk.computerUse = true;
    });

    it("turns the behaviour sensor on only once the host answers, and off at once", async () => {
      renderForTest(<m.tab.PreferencesTab />);
      click(switchOf("behavior-sensor"));
      expect(switchOf("behavior-sensor").disabled).toBe(true);
      await settle();
      expect(settings().behaviorSensorEnabled).toBe(true);
      expect(switchOf("behavior-sensor").disabled).toBe(false);
      click(switchOf("behavior-sensor"));
      expect(settings().behaviorSensorEnabled).toBe(false);
    });

    it.each([
      {
        slot: "behavior-sensor",
        refuseProbe: () => (desk.activeWindow = refuse),
        toast: {
          title: "Cannot access window info. Please grant automation permission.",
          message: 'Go to System Settings → Privacy & Security → Automation, and allow Tarnix to control "System Events"',
        },
        setting: () => settings().behaviorSensorEnabled,
      },
      {
        slot: "computer-use",
        refuseProbe: () => (desk.capture = refuse),
        toast: {
          title: "Cannot capture screen. Please grant Screen Recording permission.",
          message: expect.stringContaining("Screen Recording, and allow Tarnix"),
        },
        setting: () => settings().computerUseEnabled,
      },
    ])("keeps $slot off when the probe is refused and says what to grant", async ({ slot, refuseProbe, toast, setting }) => {
      refuseProbe();
      renderForTest(<m.tab.PreferencesTab />);
      click(switchOf(slot));
      await settle();
      expect(setting()).toBe(false);
      expect(switchOf(slot).disabled).toBe(false);
      expect(toasts()).toEqual([{ type: "error", ...toast }]);
    });

    it("turns computer use on once the screen can be captured", async () => {
      renderForTest(<m.tab.PreferencesTab />);
      click(switchOf("computer-use"));
      await settle();
      expect(settings().computerUseEnabled).toBe(true);
    });

    it("clears the behaviour log from the button under the card", async () => {
      const log = "/Users/alice/.tarnix/behavior-log.json";
      desk.host!.writeText(log, JSON.stringify([{ appName: "Editor", timestamp: Date.now(), hour: 9 }]));
      act(() => settings().setBehaviorSensorEnabled(true));
      renderForTest(<m.tab.PreferencesTab />);
      click(buttonNamed("Clear behavior data"));
      await settle();
      expect(desk.host!.readText(log)).toBe("[]");
      expect(toasts()).toEqual([{ type: "success", title: "All behavior data cleared", message: undefined }]);
    });
  });
});
