import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

// The host: close requests arrive through `listen`; the window commands are
// answered by the test's script, everything else by the in-memory host.
const bridge = vi.hoisted(() => ({
  handlers: new Map<string, Set<(e: { event: string; payload: unknown }) => unknown>>(),
  scripted: new Map<string, () => unknown>(),
  calls: [] as string[],
  unlistened: [] as string[],
  host: null as MemoryHost | null,
}));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  bridge.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      const scripted = bridge.scripted.get(cmd);
      if (scripted) {
        bridge.calls.push(cmd);
        return scripted();
      }
      return bridge.host!.invoke(cmd, args);
    },
    listen: async (event: string, handler: (e: { event: string; payload: unknown }) => unknown) => {
      let set = bridge.handlers.get(event);
      if (!set) bridge.handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        bridge.unlistened.push(event);
        set.delete(handler);
      };
    },
  };
});

type Modules = {
  close: typeof import("./closeRequests");
  settings: typeof import("../settings/settingsStore");
  chat: typeof import("../chat/store/chatStore");
};
let m: Modules;

const WINDOW_COMMANDS = ["app_exit", "window_hide", "close_request_handled"];

/** The host sends a close request; resolves when every handler has finished. */
async function closeRequest(): Promise<void> {
  const handlers = [...(bridge.handlers.get("close-requested") ?? [])];
  await Promise.all(handlers.map((h) => h({ event: "close-requested", payload: null })));
}

const listening = () => bridge.handlers.get("close-requested")?.size ?? 0;

beforeEach(async () => {
  vi.resetModules();
  bridge.handlers.clear();
  bridge.calls.length = 0;
  bridge.unlistened.length = 0;
  bridge.scripted.clear();
  for (const cmd of WINDOW_COMMANDS) bridge.scripted.set(cmd, () => null);
  window.localStorage.clear();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "debug").mockImplementation(() => {});
  m = {
    close: await import("./closeRequests"),
    settings: await import("../settings/settingsStore"),
    chat: await import("../chat/store/chatStore"),
  };
  await m.chat.whenIndexMerged();
});

afterEach(() => {
  bridge.handlers.clear();
});

describe("a close request", () => {
  it.each([
    { closeAction: "quit", commands: ["app_exit", "close_request_handled"], dialog: [] },
    { closeAction: "minimize", commands: ["window_hide", "close_request_handled"], dialog: [] },
    { closeAction: "ask", commands: ["close_request_handled"], dialog: [[false]] },
    { closeAction: "something else", commands: ["close_request_handled"], dialog: [[false]] },
  ])("with closeAction $closeAction is handled, then acknowledged", async ({ closeAction, commands, dialog }) => {
    const openDialog = vi.fn();
    m.close.installCloseRequestListener(openDialog);
    await vi.waitFor(() => expect(listening()).toBe(1));
    m.settings.useSettingsStore.setState({ closeAction: closeAction as "ask" });

    await closeRequest();
    expect(bridge.calls).toEqual(commands);
    expect(openDialog.mock.calls).toEqual(dialog);
  });

  it("reads closeAction when it comes, not when the listener was installed", async () => {
    const openDialog = vi.fn();
    m.close.installCloseRequestListener(openDialog);
    await vi.waitFor(() => expect(listening()).toBe(1));

    await closeRequest();
    m.settings.useSettingsStore.getState().setCloseAction("minimize");
    await closeRequest();
    expect(openDialog).toHaveBeenCalledTimes(1);
    expect(bridge.calls).toEqual(["close_request_handled", "window_hide", "close_request_handled"]);
  });

  it("opens the dialog with the warning while a conversation is running", async () => {
    const openDialog = vi.fn();
    m.close.installCloseRequestListener(openDialog);
    await vi.waitFor(() => expect(listening()).toBe(1));
    const chat = m.chat.useChatStore.getState();
    const running = chat.createConversation(null);
    chat.createConversation(null);
    chat.setConversationStatus(running, "running");

    await closeRequest();
    m.chat.useChatStore.getState().setConversationStatus(running, "completed");
    await closeRequest();
    expect(openDialog.mock.calls).toEqual([[true], [false]]);
  });

  it("is not acknowledged when its command fails, and the failure is not caught", async () => {
    bridge.scripted.set("window_hide", () => Promise.reject("the window is gone"));
    m.close.installCloseRequestListener(vi.fn());
    await vi.waitFor(() => expect(listening()).toBe(1));
    m.settings.useSettingsStore.getState().setCloseAction("minimize");

    await expect(closeRequest()).rejects.toBe("the window is gone");
    expect(bridge.calls).toEqual(["window_hide"]);
  });

  it("survives an acknowledgement the host refuses: the next request is handled", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bridge.scripted.set("close_request_handled", () => Promise.reject("Command close_request_handled not found"));
    const openDialog = vi.fn();
    m.close.installCloseRequestListener(openDialog);
    await vi.waitFor(() => expect(listening()).toBe(1));

    await closeRequest();
    await closeRequest();
    expect(openDialog).toHaveBeenCalledTimes(2);
    expect(warn).toHaveBeenCalledWith(
      "[closeRequests]",
      "could not tell the host that the close request was handled:",
      "Command close_request_handled not found",
    );
  });
});

describe("the listener", () => {
  it("stops listening when removed", async () => {
    const openDialog = vi.fn();
    const remove = m.close.installCloseRequestListener(openDialog);
    await vi.waitFor(() => expect(listening()).toBe(1));
    remove();
    expect(listening()).toBe(0);
    expect(bridge.unlistened).toEqual(["close-requested"]);
  });

  it("removed before the listening has started, stops as soon as it starts", async () => {
    const remove = m.close.installCloseRequestListener(vi.fn());
    remove();
    await vi.waitFor(() => expect(bridge.unlistened).toEqual(["close-requested"]));
    expect(listening()).toBe(0);
  });
});
