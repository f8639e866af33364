import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "./platform/memoryHost";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "./testRender";

// The host: the in-memory file system, the window commands, and events the
// test delivers itself.
const host = vi.hoisted(() => ({
  files: null as MemoryHost | null,
  commands: [] as Array<{ cmd: string; args: Record<string, unknown> }>,
  handlers: new Map<string, Set<(e: { event: string; payload: unknown }) => void>>(),
}));
vi.mock("./platform/bridge", async () => {
  const { createMemoryHost } = await import("./platform/memoryHost");
  host.files = createMemoryHost();
  const answered = new Set(["greet", "app_exit", "window_hide", "close_request_handled", "plugin:window|set_title"]);
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      host.commands.push({ cmd, args });
      return answered.has(cmd) ? null : host.files!.invoke(cmd, args);
    },
    listen: async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      if (!host.handlers.has(event)) host.handlers.set(event, new Set());
      host.handlers.get(event)!.add(handler);
      return () => host.handlers.get(event)?.delete(handler);
    },
    emit: async () => {},
    emitTo: async () => {},
  };
});

// Loading the whole frame takes a while on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

type Modules = {
  App: typeof import("./App").App;
  services: typeof import("./app/services");
  startup: typeof import("./app/startup");
  settings: typeof import("./settings/settingsStore");
  chat: typeof import("./chat/store/chatStore");
  toasts: typeof import("./toasts/toastStore");
  approvals: typeof import("./permissions/approvals");
  platform: typeof import("./platform");
  i18n: typeof import("./i18n");
};
let m: Modules;

/** What the fake services were asked, in order. */
let called: string[];

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

type FakeServices = Partial<import("./app/services").AppServices>;

function fakeServices(overrides: FakeServices = {}): FakeServices & { imPlugins: ReturnType<typeof deferred<void>> } {
  const imPlugins = deferred<void>();
  const rec =
    <R,>(name: string, result?: R) =>
    (...args: unknown[]): R => {
      called.push(args.length > 0 && typeof args[0] !== "function" ? `${name} ${JSON.stringify(args[0])}` : name);
      return result as R;
    };
  const engine = (name: string) => ({ start: rec(`${name}.start`), stop: rec(`${name}.stop`) });
  const context = { now: 0, mainWindowFocused: false, currentConversationId: null, petState: "off", fullscreenApp: null, recentL2Count: { windowStart: 0, count: 0 }, userFeedbackHistory: [] };
  const services: FakeServices = {
    ensureUserDirs: rec("ensureUserDirs", Promise.resolve()),
    installWriteFileGuard: rec("installWriteFileGuard", () => {}),
    useDiscoveryStore: { getState: () => ({ refresh: rec("discovery.refresh") }) },
    connectEnabledMcpServers: rec("connectEnabledMcpServers"),
    disconnectAllMcpServers: rec("disconnectAllMcpServers"),
    loadSkillDrafts: async () => {
      called.push("loadSkillDrafts");
      return {
        useSkillDraftsStore: {
          getState: () => ({ refresh: rec("drafts.refresh"), cleanExpired: rec("drafts.cleanExpired"), cleanTrash: rec("drafts.cleanTrash") }),
        },
        startDraftsSweeper: rec("startDraftsSweeper"),
        stopDraftsSweeper: rec("stopDraftsSweeper"),
      };
    },
    migrateMemdirIfNeeded: rec("migrateMemdirIfNeeded", Promise.resolve()),
    recordMainWindowFocus: rec("recordMainWindowFocus"),
    clearDockBadge: rec("clearDockBadge"),
    useMenubarNoticeStore: { getState: () => ({ dismissAll: rec("menubar.dismissAll") }) },
    getNoticeContextSync: () => ({ ...context }),
    getNoticeContext: async () => ({ ...context }),
    drainNoticeInbox: async (c) => {
      called.push(`drainNoticeInbox ${JSON.stringify({ focused: c.mainWindowFocused, fullscreenApp: c.fullscreenApp })}`);
      return 0;
    },
    setNoticeContextProvider: (provider) => void called.push(`setNoticeContextProvider ${typeof provider}`),
    refreshFocusProbes: rec("refreshFocusProbes", Promise.resolve()),
    initNotifications: rec("initNotifications", Promise.resolve(true)),
    initSidebarBadgeChannel: rec("initSidebarBadgeChannel"),
    installMenubarNoticeChannel: rec("installMenubarNoticeChannel"),
    installSystemNoticeChannels: rec("installSystemNoticeChannels"),
    startPetStatusBridge: rec("startPetStatusBridge"),
    resyncPetStatus: rec("resyncPetStatus"),
    startFileWatchRules: rec("startFileWatchRules", Promise.resolve()),
    stopAllFileWatchRules: rec("stopAllFileWatchRules"),
    loadIMPlugins: () => {
      called.push("loadIMPlugins");
      return imPlugins.promise;
    },
    schedulerEngine: engine("scheduler"),
    triggerEngine: engine("triggers"),
    imRouter: engine("imRouter"),
    pruneOrphanedImSessions: rec("pruneOrphanedImSessions"),
    startInboundDispatcher: rec("startInboundDispatcher"),
    stopInboundImDispatcher: rec("stopInboundImDispatcher"),
    startTrayImSync: rec("startTrayImSync"),
    stopTrayImSync: rec("stopTrayImSync"),
    startFeishuWsManager: rec("startFeishuWsManager"),
    stopFeishuListeners: rec("stopFeishuListeners"),
    stopAllImHeartbeats: rec("stopAllImHeartbeats"),
    startBehaviorSensor: rec("startBehaviorSensor"),
    stopBehaviorSensor: rec("stopBehaviorSensor"),
    runUpdateCheck: rec("runUpdateCheck", Promise.resolve(null)),
    updateApi: { checkForUpdate: async () => null, openDownloadPage: rec("openDownloadPage") },
    ...overrides,
  };
  return Object.assign(services, { imPlugins });
}

const loadModules = (platform?: string) => load(platform);

async function load(platform = "macos"): Promise<Modules> {
  vi.resetModules();
  window.__TARNIX_INTERNALS__ = { transport: "serve", label: "main", os: { platform } };
  m = {
    App: (await import("./App")).App,
    services: await import("./app/services"),
    startup: await import("./app/startup"),
    settings: await import("./settings/settingsStore"),
    chat: await import("./chat/store/chatStore"),
    toasts: await import("./toasts/toastStore"),
    approvals: await import("./permissions/approvals"),
    platform: await import("./platform"),
    i18n: await import("./i18n"),
  };
  await m.platform.initPlatform();
  m.i18n.setLocaleSetting("en-US");
  m.settings.useSettingsStore.getState().setGuideShown(true);
  return m;
}

function mount() {
  return renderForTest(<m.App />);
}

/** Waits until the frame has marked the page ready (the start-up sets begin then). */
async function whenReady() {
  await act(async () => {
    await vi.waitFor(() => expect(document.documentElement.dataset.ready).toBe("true"));
  });
}

/** Lets pending promise callbacks run. */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

function fire(event: string, payload: unknown = null) {
  act(() => {
    for (const handler of host.handlers.get(event) ?? []) handler({ event, payload });
  });
}

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  called = [];
  host.commands.length = 0;
  host.handlers.clear();
  localStorage.clear();
  delete document.documentElement.dataset.ready;
});

afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
  delete window.__TARNIX_INTERNALS__;
});

const FIRST_SET = [
  "installWriteFileGuard",
  "discovery.refresh",
  "connectEnabledMcpServers",
  "initNotifications",
  "setNoticeContextProvider function",
  "initSidebarBadgeChannel",
  "installMenubarNoticeChannel",
  "installSystemNoticeChannels",
  "refreshFocusProbes",
  "startPetStatusBridge",
  "startFileWatchRules",
  "loadSkillDrafts",
];

describe("start-up", () => {
  it("runs the first set in its order, then the IM plugins, and only after them the engines and the rest", async () => {
    await load();
    const services = fakeServices();
    m.services.provideAppServices(services);
    mount();
    // While mounting, only what the first screen needs; the sets wait until the page is ready.
    expect(called).toEqual(["stopBehaviorSensor"]);
    await whenReady();
    expect(called.slice(0, FIRST_SET.length + 2)).toEqual(["stopBehaviorSensor", ...FIRST_SET, "loadIMPlugins"]);

    await settle();
    expect(called).not.toContain("scheduler.start");
    // After the focus probes, the first inbox drain (not focused); the drafts store once loaded.
    expect(called).toContain('drainNoticeInbox {"focused":false,"fullscreenApp":null}');
    const drafts = called.filter((c) => c.startsWith("drafts.") || c === "startDraftsSweeper");
    expect(drafts).toEqual(["drafts.refresh", "drafts.cleanExpired", "drafts.cleanTrash", "startDraftsSweeper"]);

    const before = called.length;
    services.imPlugins.resolve();
    await settle();
    expect(called.slice(before)).toEqual([
      "scheduler.start",
      "triggers.start",
      "imRouter.start",
      "pruneOrphanedImSessions",
      "migrateMemdirIfNeeded",
      "startInboundDispatcher",
      "startTrayImSync",
      "startFeishuWsManager",
    ]);
  });

  it("a step that fails is reported with its words and the next steps still run", async () => {
    await load();
    const warn = vi.spyOn(console, "warn");
    m.services.provideAppServices(
      fakeServices({
        connectEnabledMcpServers: () => {
          called.push("connectEnabledMcpServers");
          throw new Error("no MCP");
        },
        startFileWatchRules: () => {
          called.push("startFileWatchRules");
          return Promise.reject(new Error("watch failed"));
        },
        loadIMPlugins: () => {
          called.push("loadIMPlugins");
          return Promise.reject(new Error("plugins broken"));
        },
      }),
    );
    mount();
    await whenReady();
    await settle();
    expect(called.slice(1, FIRST_SET.length + 1)).toEqual(FIRST_SET);
    expect(called).toContain("scheduler.start");
    expect(called).toContain("startFeishuWsManager");
    const warned = warn.mock.calls.map((c) => `${String(c[0])} ${String(c[1])}`);
    expect(warned).toContain("[App] File watcher init error:");
    expect(warned).toContain("[App] IM plugin loading failed:");
  });

  it("without the other parts the frame still comes up and skips their steps", async () => {
    await load();
    const { container } = mount();
    await settle();
    expect(container.querySelector("[data-frame-area=sidebar]")).not.toBeNull();
    expect(container.querySelector("[data-frame-area=main]")).not.toBeNull();
    expect(called).toEqual([]);
  });

  it("removing the frame stops what it started", async () => {
    await load();
    const services = fakeServices();
    m.services.provideAppServices(services);
    const { unmount } = mount();
    await whenReady();
    services.imPlugins.resolve();
    await settle();
    called = [];
    unmount();
    await settle();
    expect(called).toEqual(
      expect.arrayContaining([
        "disconnectAllMcpServers",
        "stopAllFileWatchRules",
        "stopDraftsSweeper",
        "stopBehaviorSensor",
      ]),
    );
    const ims = called.filter((c) => /^(scheduler|triggers|imRouter)\.stop$|^stop(Inbound|TrayIm|Feishu|AllImHeart)/.test(c));
    expect(ims).toEqual([
      "scheduler.stop",
      "triggers.stop",
      "imRouter.stop",
      "stopInboundImDispatcher",
      "stopTrayImSync",
      "stopFeishuListeners",
      "stopAllImHeartbeats",
    ]);
  });

  it("a frame removed while the IM plugins load starts no engine afterwards", async () => {
    await load();
    const services = fakeServices();
    m.services.provideAppServices(services);
    const { unmount } = mount();
    await whenReady();
    unmount();
    services.imPlugins.resolve();
    await settle();
    expect(called).not.toContain("scheduler.start");
  });

  it("a frame removed before the page is ready starts neither set", async () => {
    await load();
    m.services.provideAppServices(fakeServices());
    const { unmount } = mount();
    unmount();
    await whenReady();
    await settle();
    expect(called.filter((c) => FIRST_SET.includes(c) || c === "loadIMPlugins")).toEqual([]);
  });
});

describe("events of the frame", () => {
  it("focus: records it, clears the dock badge and the menu-bar notices and drains as focused; blur only records", async () => {
    await load();
    m.services.provideAppServices(fakeServices());
    mount();
    await whenReady();
    await settle();
    called = [];
    act(() => {
      window.dispatchEvent(new Event("blur"));
    });
    expect(called).toEqual(["recordMainWindowFocus false"]);
    called = [];
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(called).toEqual([
      "recordMainWindowFocus true",
      "clearDockBadge",
      "menubar.dismissAll",
      'drainNoticeInbox {"focused":true,"fullscreenApp":null}',
    ]);
  });

  it("an unfocused drain waits while a full-screen application is in front", async () => {
    await load();
    const context = { now: 0, mainWindowFocused: false, currentConversationId: null, petState: "off", fullscreenApp: "Keynote", recentL2Count: { windowStart: 0, count: 0 }, userFeedbackHistory: [] };
    m.services.provideAppServices(
      fakeServices({ getNoticeContext: async () => context, getNoticeContextSync: () => context }),
    );
    await m.startup.drainPendingNotices(false);
    expect(called.filter((c) => c.startsWith("drainNoticeInbox"))).toEqual([]);
    await m.startup.drainPendingNotices(true);
    expect(called).toEqual(['drainNoticeInbox {"focused":true,"fullscreenApp":null}']);
  });

  it("the pet window's resync request is answered", async () => {
    await load();
    m.services.provideAppServices(fakeServices());
    mount();
    await settle();
    called = [];
    fire("pet-resync-request");
    expect(called).toEqual(["resyncPetStatus"]);
  });

  it("a close request opens the dialog; tick and minimise store the choice and hide the window", async () => {
    await load();
    mount();
    await settle();
    fire("close-requested");
    await settle();
    expect(document.querySelector("[role=dialog]")!.textContent).toContain("Close Window");
    click(document.querySelector("input[type=checkbox]"));
    click(buttonNamed("Minimize to Tray"));
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(m.settings.useSettingsStore.getState().closeAction).toBe("minimize");
    expect(host.commands.map((c) => c.cmd)).toContain("window_hide");
  });

  it("a pending folder question of another conversation is answered with nothing", async () => {
    await load();
    act(() => m.chat.useChatStore.setState({ activeConversationId: "conv-a" }));
    mount();
    let answerA: string | null | undefined;
    act(() => void m.approvals.requestWorkspaceChoice("pick a folder", "conv-a").then((a) => (answerA = a)));
    await settle();
    expect(m.approvals.getPendingWorkspaceRequest()?.conversationId).toBe("conv-a");
    act(() => m.chat.useChatStore.setState({ activeConversationId: "conv-b" }));
    await settle();
    expect(answerA).toBeNull();
    expect(m.approvals.getPendingWorkspaceRequest()).toBeNull();

    let answerC: string | null | undefined;
    act(() => void m.approvals.requestWorkspaceChoice("pick a folder", "conv-c").then((a) => (answerC = a)));
    await settle();
    expect(answerC).toBeNull();
  });

  it.each([
    { reason: new Error("resource id 42 is invalid"), suppressed: true },
    { reason: "the resource id 7 is invalid", suppressed: true },
    { reason: new Error("resource id missing"), suppressed: false },
    { reason: new Error("network down"), suppressed: false },
  ])("a rejection with $reason is suppressed: $suppressed", async ({ reason, suppressed }) => {
    await load();
    mount();
    const warn = vi.spyOn(console, "warn");
    const event = new Event("unhandledrejection", { cancelable: true });
    Object.defineProperty(event, "reason", { value: reason });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(suppressed);
    const warned = warn.mock.calls.filter((c) => c[1] === "Suppressed Quenor resource cleanup error:");
    expect(warned).toHaveLength(suppressed ? 1 : 0);
  });
});

describe("layout", () => {
  const q = (selector: string) => document.querySelector(selector);
  /** The frame with a right panel to toggle. */
  const load = async (platform?: string) => {
    const loaded = await loadModules(platform);
    loaded.services.provideAppServices({ RightPanel: () => null });
    return loaded;
  };

  it.each([
    { platform: "macos", title: "", dragStrip: true, top: "top-2" },
    { platform: "windows", title: "Tarnix", dragStrip: false, top: "top-1" },
  ])("on $platform: window title $title, drag strip $dragStrip", async ({ platform, title, dragStrip, top }) => {
    await load(platform);
    mount();
    await settle();
    expect(host.commands.filter((c) => c.cmd === "plugin:window|set_title").map((c) => c.args.value)).toEqual([title]);
    expect(q("[data-quenor-drag-region]") !== null).toBe(dragStrip);
    expect(buttonNamed("Hide sidebar").className).toContain(top);
  });

  it("the sidebar column is 260 px with the toggle at 232; collapsed it is 0 with the toggle at 96", async () => {
    await load();
    mount();
    expect(q("[data-frame-area=sidebar]")!.className).toContain("w-[260px]");
    expect(buttonNamed("Hide sidebar").className).toContain("left-[232px]");
    click(buttonNamed("Hide sidebar"));
    expect(m.settings.useSettingsStore.getState().sidebarCollapsed).toBe(true);
    expect(q("[data-frame-area=sidebar]")!.className).toContain("w-0");
    expect(buttonNamed("Show sidebar").className).toContain("left-[96px]");
  });

  it("the sidebar's footer opens the settings (on About while an update is known) and the guide", async () => {
    await load();
    m.services.provideAppServices({ Sidebar: (await import("./sidebar/Sidebar")).Sidebar });
    mount();
    const column = q("[data-frame-area=sidebar]")!;
    const store = m.settings.useSettingsStore;
    expect(column.querySelector("[data-slot=update-dot]")).toBeNull();
    click(buttonNamed("System Settings", column));
    expect(store.getState().viewMode).toBe("settings");
    expect(store.getState().activeSystemTab).toBe("usage");

    act(() => store.setState({ viewMode: "chat", updateInfo: { version: "9.0.0", releaseNotes: "", releaseUrl: "", publishedAt: "" } }));
    expect(column.querySelector("[data-slot=update-dot]")).not.toBeNull();
    click(buttonNamed("System Settings", column));
    expect(store.getState().activeSystemTab).toBe("about");

    act(() => store.setState({ viewMode: "chat" }));
    click(buttonNamed("Help", column));
    expect(document.querySelector("[role=dialog]")).not.toBeNull();
  });

  it("shows exactly one view; the full-page views hide the sidebar and go back through their own action", async () => {
    await load();
    const screen = (name: string) => () => <p data-screen={name}>{name}</p>;
    m.services.provideAppServices({
      ChatView: screen("chat"),
      SystemSettingsView: screen("settings"),
      AutomationPage: screen("automation"),
      ToolboxPage: screen("toolbox"),
    });
    mount();
    const shown = () => [...document.querySelectorAll("[data-screen]")].map((e) => e.textContent);
    expect(shown()).toEqual(["chat"]);

    const views = [
      { open: () => m.settings.useSettingsStore.getState().openSystemSettings(), name: "settings", back: "System Settings" },
      { open: () => m.settings.useSettingsStore.getState().openAutomation(), name: "automation", back: "Automation" },
      { open: () => m.settings.useSettingsStore.getState().openToolbox(), name: "toolbox", back: "Toolbox" },
    ];
    for (const view of views) {
      act(view.open);
      expect(shown()).toEqual([view.name]);
      expect(q("[data-frame-area=sidebar]")!.className).toContain("w-0");
      expect(() => buttonNamed("Hide sidebar")).toThrow();
      click(buttonNamed(view.back));
      expect(m.settings.useSettingsStore.getState().viewMode).toBe("chat");
      expect(shown()).toEqual(["chat"]);
      expect(q("[data-frame-area=sidebar]")!.className).toContain("w-[260px]");
    }
  });

  it("the right-panel toggle appears with the first message of the active conversation", async () => {
    await load();
    mount();
    expect(() => buttonNamed("Hide panel")).toThrow();
    const chat = m.chat.useChatStore.getState();
    let id = "";
    act(() => {
      id = chat.createConversation();
    });
    expect(() => buttonNamed("Hide panel")).toThrow();
    act(() => m.chat.useChatStore.getState().addMessage(id, { id: "u1", role: "user", content: "hi", timestamp: 1 }));
    click(buttonNamed("Hide panel"));
    expect(m.settings.useSettingsStore.getState().rightPanelCollapsed).toBe(true);
    expect(buttonNamed("Show panel")).toBeTruthy();
  });

  it("marks the page ready once the frame is painted and the host answered", async () => {
    await load();
    delete document.documentElement.dataset.ready;
    mount();
    await vi.waitFor(() => expect(document.documentElement.dataset.ready).toBe("true"));
    expect(host.commands.map((c) => c.cmd)).toContain("greet");
  });
});

describe("update checks", () => {
  it("a newer release is announced 3 s after mount; the throttled check runs at 30 s and every six hours", async () => {
    await load();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    m.services.provideAppServices(
      fakeServices({
        updateApi: {
          checkForUpdate: async () => ({ current: "2.0.1", latest: "2.1.0", updateAvailable: true, released: "", notes: "\nsecond line", downloadUrl: "https://example.invalid/download" }),
          openDownloadPage: (url) => void called.push(`openDownloadPage ${url}`),
        },
      }),
    );
    mount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3_000);
    });
    const [toast] = m.toasts.useToastStore.getState().toasts;
    expect(toast).toMatchObject({ type: "info", title: "Version 2.1.0 is out", message: "Click to see what's new", duration: 20_000 });
    toast!.actions![0]!.onClick();
    expect(called).toContain("openDownloadPage https://example.invalid/download");

    const checks = () => called.filter((c) => c.startsWith("runUpdateCheck")).length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(26_999);
    });
    expect(checks()).toBe(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(called.filter((c) => c.startsWith("runUpdateCheck"))).toEqual(["runUpdateCheck false"]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(21_600_000);
    });
    expect(checks()).toBe(2);
  });

  it.each([
    ["zh-CN", "新版本 2.1.0 已发布", "点击查看更新内容", "立即更新"],
    ["en-US", "Version 2.1.0 is out", "Click to see what's new", "Update now"],
  ])("the notice speaks the interface's language (%s); a first line of notes is its message", async (locale, title, empty, action) => {
    await load();
    m.i18n.setLocaleSetting(locale as "zh-CN" | "en-US");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const notes = ["\nsecond line", `${"x".repeat(100)}\nrest`];
    m.services.provideAppServices(
      fakeServices({
        updateApi: {
          checkForUpdate: async () => ({ current: "2.0.1", latest: "2.1.0", updateAvailable: true, released: "", notes: notes.shift()!, downloadUrl: "https://example.invalid/d" }),
          openDownloadPage: () => {},
        },
      }),
    );
    mount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3_000);
    });
    cleanupRendered();
    mount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3_000);
    });
    const toasts = m.toasts.useToastStore.getState().toasts;
    expect(toasts.map((t) => [t.title, t.message, t.actions!.map((a) => a.label)])).toEqual([
      [title, empty, [action]],
      [title, "x".repeat(80), [action]],
    ]);
  });
});
