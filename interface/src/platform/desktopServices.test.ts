// The framework's services as the interface reaches them: in the desktop
// window through the host's plugins (the commands sent, the host's answers
// and refusals passed on), in serve mode through the browser's own clipboard
// and notifications, without a host command.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Transport } from "./internals";

type Handler = (e: { event: string; payload: unknown }) => void;
const host = vi.hoisted(() => ({
  calls: [] as Array<[string, Record<string, unknown> | undefined]>,
  answers: new Map<string, unknown>(),
  listeners: new Map<string, Set<Handler>>(),
}));
vi.mock("./bridge", () => ({
  invoke: async (cmd: string, args?: Record<string, unknown>) => {
    host.calls.push([cmd, args]);
    const answer = host.answers.get(cmd);
    if (answer instanceof Error) throw answer.message;
    return answer ?? null;
  },
  listen: async (event: string, handler: Handler) => {
    const set = host.listeners.get(event) ?? new Set<Handler>();
    host.listeners.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  },
}));

const { readClipboardText, writeClipboardText } = await import("./clipboard");
const notification = await import("./notification");
const shortcuts = await import("./globalShortcut");
const { exitProcess, relaunch } = await import("./process");
const { allowChosenPath } = await import("./dialog");

function inTransport(transport: Transport): void {
  window.__TARNIX_INTERNALS__ = { transport, label: "main", os: { platform: "macos" } };
}

function deliver(event: string, payload: unknown): void {
  for (const handler of host.listeners.get(event) ?? []) handler({ event, payload });
}

beforeEach(() => {
  host.calls.length = 0;
  host.answers.clear();
});
afterEach(() => {
  delete window.__TARNIX_INTERNALS__;
});

describe("the clipboard", () => {
  it("in the desktop window goes through the clipboard plugin and passes its refusal on", async () => {
    inTransport("desktop");
    const browser = { writeText: vi.fn(), readText: vi.fn() };
    vi.stubGlobal("navigator", { ...navigator, clipboard: browser });
    await writeClipboardText("copied ✓");
    host.answers.set("plugin:clipboard-manager|read_text", "from the system");
    expect(await readClipboardText()).toBe("from the system");
    host.answers.set("plugin:clipboard-manager|read_text", new Error("the clipboard holds no text"));
    await expect(readClipboardText()).rejects.toBe("the clipboard holds no text");
    expect(host.calls).toEqual([
      ["plugin:clipboard-manager|write_text", { text: "copied ✓" }],
      ["plugin:clipboard-manager|read_text", undefined],
      ["plugin:clipboard-manager|read_text", undefined],
    ]);
    expect(browser.writeText).not.toHaveBeenCalled();
  });

  it("in serve mode is the browser's clipboard, and no host command is sent", async () => {
    inTransport("serve");
    const browser = { writeText: vi.fn(async () => {}), readText: vi.fn(async () => "browser text") };
    vi.stubGlobal("navigator", { ...navigator, clipboard: browser });
    await writeClipboardText("abc");
    expect(await readClipboardText()).toBe("browser text");
    expect(browser.writeText).toHaveBeenCalledWith("abc");
    expect(host.calls).toEqual([]);
  });

  it("in serve mode without a browser clipboard rejects", async () => {
    inTransport("serve");
    vi.stubGlobal("navigator", { ...navigator, clipboard: undefined });
    await expect(writeClipboardText("abc")).rejects.toThrow("clipboard not available");
    await expect(readClipboardText()).rejects.toThrow("clipboard not available");
  });
});

describe("notifications", () => {
  it("in the desktop window ask the notification plugin", async () => {
    inTransport("desktop");
    host.answers.set("plugin:notification|is_permission_granted", true);
    host.answers.set("plugin:notification|request_permission", "denied");
    expect(await notification.isPermissionGranted()).toBe(true);
    expect(await notification.requestPermission()).toBe("denied");
    await notification.sendNotification({ title: "Task done", body: "3 files written" });
    await notification.sendNotification({ title: "Only a title" });
    expect(host.calls).toEqual([
      ["plugin:notification|is_permission_granted", undefined],
      ["plugin:notification|request_permission", undefined],
      ["plugin:notification|notify", { options: { title: "Task done", body: "3 files written" } }],
      ["plugin:notification|notify", { options: { title: "Only a title" } }],
    ]);
  });

  it("in the desktop window reject with the host's text when a notification cannot be shown", async () => {
    inTransport("desktop");
    host.answers.set("plugin:notification|notify", new Error("the notification service is not running"));
    await expect(notification.sendNotification({ title: "x" })).rejects.toBe("the notification service is not running");
  });

  it("in serve mode are the browser's: its permission, its request and its Notification", async () => {
    inTransport("serve");
    const shown: Array<[string, NotificationOptions | undefined]> = [];
    class BrowserNotification {
      static permission: NotificationPermission = "default";
      static requestPermission = vi.fn(async () => {
        BrowserNotification.permission = "granted";
        return "granted" as const;
      });
      constructor(title: string, options?: NotificationOptions) {
        shown.push([title, options]);
      }
    }
    vi.stubGlobal("Notification", BrowserNotification);
    expect(await notification.isPermissionGranted()).toBe(false);
    expect(await notification.requestPermission()).toBe("granted");
    expect(await notification.isPermissionGranted()).toBe(true);
    await notification.sendNotification({ title: "Task done", body: "3 files written" });
    expect(shown).toEqual([["Task done", { body: "3 files written" }]]);
    expect(host.calls).toEqual([]);
  });

  it("in serve mode without the browser's Notification are not granted, denied, and sending rejects", async () => {
    inTransport("serve");
    vi.stubGlobal("Notification", undefined);
    expect(await notification.isPermissionGranted()).toBe(false);
    expect(await notification.requestPermission()).toBe("denied");
    await expect(notification.sendNotification({ title: "x" })).rejects.toThrow("this browser shows no notifications");
    expect(host.calls).toEqual([]);
  });
});

describe("global shortcuts", () => {
  const EVENT = "tarnix://global-shortcut";

  it("a registered shortcut's presses and releases reach its handler, no other shortcut's do", async () => {
    inTransport("desktop");
    const seen: unknown[] = [];
    await shortcuts.register("CommandOrControl+.", (e) => seen.push(e));
    deliver(EVENT, { shortcut: "CommandOrControl+.", state: "Pressed" });
    deliver(EVENT, { shortcut: "CommandOrControl+Shift+K", state: "Pressed" });
    deliver(EVENT, { shortcut: "CommandOrControl+.", state: "Released" });
    // Malformed payloads are dropped.
    for (const payload of [null, "CommandOrControl+.", { shortcut: "CommandOrControl+." }, { shortcut: 7, state: "Pressed" }]) deliver(EVENT, payload);
    expect(seen).toEqual([
      { shortcut: "CommandOrControl+.", state: "Pressed" },
      { shortcut: "CommandOrControl+.", state: "Released" },
    ]);

    await shortcuts.unregister("CommandOrControl+.");
    deliver(EVENT, { shortcut: "CommandOrControl+.", state: "Pressed" });
    expect(seen).toHaveLength(2);
    expect(host.calls).toEqual([
      ["plugin:global-shortcut|register", { shortcuts: ["CommandOrControl+."] }],
      ["plugin:global-shortcut|unregister", { shortcuts: ["CommandOrControl+."] }],
    ]);
    expect(host.listeners.get(EVENT)?.size).toBe(1);
  });

  it("a shortcut the host cannot take rejects with its reason and its handler never runs", async () => {
    inTransport("desktop");
    host.answers.set("plugin:global-shortcut|register", new Error("the shortcut Alt+F4 is taken by another program"));
    const handler = vi.fn();
    await expect(shortcuts.register("Alt+F4", handler)).rejects.toBe("the shortcut Alt+F4 is taken by another program");
    deliver(EVENT, { shortcut: "Alt+F4", state: "Pressed" });
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("the process", () => {
  it("exits with 0 unless told otherwise, and restarts", async () => {
    await exitProcess();
    await exitProcess(3);
    await relaunch();
    expect(host.calls).toEqual([
      ["plugin:process|exit", { code: 0 }],
      ["plugin:process|exit", { code: 3 }],
      ["plugin:process|restart", undefined],
    ]);
  });
});

describe("a typed path in place of a dialog's answer", () => {
  it("is opened in the host's file scope as the dialog's would be: a folder with all below it, a file alone", async () => {
    await allowChosenPath("/home/ann/Projects", true);
    await allowChosenPath("/home/ann/out.py", false);
    expect(host.calls).toEqual([
      ["allow_fs_path", { path: "/home/ann/Projects", recursive: true }],
      ["allow_fs_path", { path: "/home/ann/out.py", recursive: false }],
    ]);
  });
});
