import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

const bridge = vi.hoisted(() => ({ host: null as MemoryHost | null, granted: [] as string[] }));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  bridge.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return "/Users/alice";
      if (cmd === "allow_fs_path") {
        bridge.granted.push(args.path as string);
        return null;
      }
      return bridge.host!.invoke(cmd, args);
    },
  };
});

const HOME = "/Users/alice";
const DAY = 24 * 60 * 60 * 1000;

type Modules = {
  store: typeof import("./permissionStore");
  paths: typeof import("./pathSafety");
  toasts: typeof import("../toasts/toastStore");
};
let m: Modules;

/** A fresh interface start: new modules, the saved record read again. */
async function start(): Promise<void> {
  vi.resetModules();
  bridge.granted = [];
  m = {
    store: await import("./permissionStore"),
    paths: await import("./pathSafety"),
    toasts: await import("../toasts/toastStore"),
  };
  (await import("../i18n")).initLocaleSetting("zh-CN");
}

const state = () => m.store.usePermissionStore.getState();
const saved = () => JSON.parse(window.localStorage.getItem("tarnix-permissions") ?? "null");

beforeEach(async () => {
  window.localStorage.clear();
  vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
  vi.setSystemTime(new Date("2025-06-01T08:00:00Z"));
  await start();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("grants and their durations", () => {
  it("a grant is kept under its normal path and covers what is below it, not a sibling sharing the prefix", () => {
    state().grantPermission(`${HOME}//Documents/`, ["read"], "session");
    expect(Object.keys(state().sessionGrants)).toEqual([`${HOME}/Documents`]);
    expect(state().hasPermission(`${HOME}/Documents/a/b.txt`, "read")).toBe(true);
    expect(state().hasPermission(`${HOME}/Documents`, "read")).toBe(true);
    expect(state().hasPermission(`${HOME}/Documents2/b.txt`, "read")).toBe(false);
    expect(state().hasPermission(`${HOME}/Documents/../Desktop/x`, "read")).toBe(false);
    expect(state().hasPermission(`${HOME}/Documents/a`, "write")).toBe(false);
    expect(bridge.granted).toEqual([`${HOME}/Documents`]);
  });

  it("'once' opens the folder for one access only, then the grant is gone", async () => {
    state().grantPermission(`${HOME}/Documents`, ["write"], "once");
    expect(state().sessionGrants[`${HOME}/Documents`]).toMatchObject({ duration: "once", expiresAt: null });
    // It is the answer to one request and covers no other.
    expect(state().hasPermission(`${HOME}/Documents/a.txt`, "write")).toBe(false);
    await expect(m.paths.checkWritePath(`${HOME}/Documents/a.txt`)).resolves.toEqual({ allowed: true });
    expect(state().sessionGrants).toEqual({});
    await expect(m.paths.checkWritePath(`${HOME}/Documents/a.txt`)).resolves.toMatchObject({
      allowed: false,
      permissionPath: `${HOME}/Documents`,
    });
  });

  it("'session' lasts for the running interface and is not saved", async () => {
    state().grantPermission("/data", ["read", "write"], "session");
    await expect(m.paths.checkWritePath("/data/a")).resolves.toEqual({ allowed: true });
    await expect(m.paths.checkWritePath("/data/b")).resolves.toEqual({ allowed: true });
    expect(saved()?.state.persistedGrants ?? {}).toEqual({});
    await start();
    expect(state().hasPermission("/data/a", "read")).toBe(false);
    await expect(m.paths.checkReadPath("/data/a")).resolves.toMatchObject({ allowed: false });
  });

  it("'24h' ends after a day, in the grant store and in the path rules, and is dropped at the next start", async () => {
    state().grantPermission("/data", ["read"], "24h");
    const grant = state().persistedGrants["/data"]!;
    expect(grant.expiresAt).toBe(grant.grantedAt + DAY);
    vi.setSystemTime(Date.now() + DAY - 1);
    expect(state().hasPermission("/data/x", "read")).toBe(true);
    await expect(m.paths.checkReadPath("/data/x")).resolves.toEqual({ allowed: true });
    vi.setSystemTime(Date.now() + 1);
    expect(state().hasPermission("/data/x", "read")).toBe(false);
    await expect(m.paths.checkReadPath("/data/x")).resolves.toMatchObject({ allowed: false });
    await start();
    expect(state().persistedGrants).toEqual({});
    expect(bridge.granted).toEqual([]);
  });

  it("'always' is saved (version 1) and registered again at the next start", async () => {
    state().grantPermission(`${HOME}/Projects`, ["read", "write"], "always");
    expect(saved()).toEqual({
      version: 1,
      state: {
        persistedGrants: {
          [`${HOME}/Projects`]: {
            path: `${HOME}/Projects`,
            grantedAt: Date.now(),
            expiresAt: null,
            capabilities: ["read", "write"],
            duration: "always",
          },
        },
      },
    });
    await start();
    expect(state().hasPermission(`${HOME}/Projects/x`, "write")).toBe(true);
    expect(bridge.granted).toEqual([`${HOME}/Projects`]);
    await expect(m.paths.checkWritePath(`${HOME}/Projects/x/y.ts`)).resolves.toEqual({ allowed: true });
  });

  it("unusable saved entries are left out and the rest restored", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const good = { path: "/data", grantedAt: Date.now(), expiresAt: null, capabilities: ["read"], duration: "always" };
    window.localStorage.setItem(
      "tarnix-permissions",
      JSON.stringify({
        version: 1,
        state: {
          persistedGrants: {
            "/data": good,
            "/x": { path: "/x", grantedAt: "yesterday", capabilities: ["read"], duration: "always" },
            "/y": { ...good, path: "/y", duration: "session" },
            "/z": { ...good, path: "/z", capabilities: ["fly"] },
          },
        },
      }),
    );
    await start();
    expect(Object.keys(state().persistedGrants)).toEqual(["/data"]);
    expect(warn).toHaveBeenCalledWith("[permissions] 3 saved grant(s) are unusable; left out");
  });

  it("the longest matching grant decides in the path rules, whatever order the grants came in", async () => {
    state().grantPermission("/a/b", ["read", "write"], "session");
    state().grantPermission("/a", ["read"], "always");
    await expect(m.paths.checkWritePath("/a/b/c")).resolves.toEqual({ allowed: true });
    await expect(m.paths.checkWritePath("/a/c")).resolves.toMatchObject({ allowed: false, needsPermission: true });
  });

  it("revoking removes the grant from both lists and from the path rules", async () => {
    state().grantPermission("/data", ["read"], "always");
    state().grantPermission("/data/", ["read"], "session");
    state().revokePermission("/data");
    expect(state().persistedGrants).toEqual({});
    expect(state().sessionGrants).toEqual({});
    await expect(m.paths.checkReadPath("/data/x")).resolves.toMatchObject({ allowed: false });
  });
});

describe("the one-slot request", () => {
  it("is answered at once when covered, refused with a notice after a minute, and displaced by a newer one", async () => {
    state().grantPermission("/data", ["write"], "session");
    await expect(state().requestPermission("file-write", "/data/x")).resolves.toBe(true);

    const first = state().requestPermission("workspace", "/other");
    const second = state().requestPermission("shell", "/other");
    await expect(first).resolves.toBe(false);
    expect(state().pendingRequest).toMatchObject({ type: "shell", path: "/other" });
    vi.advanceTimersByTime(59_999);
    expect(state().pendingRequest).not.toBeNull();
    vi.advanceTimersByTime(1);
    await expect(second).resolves.toBe(false);
    expect(state().pendingRequest).toBeNull();
    expect(m.toasts.useToastStore.getState().toasts).toMatchObject([
      { type: "info", title: "权限请求超时", message: "1 分钟内未收到回应，请求已自动拒绝", duration: 10_000 },
    ]);

    const third = state().requestPermission("workspace", "/other");
    state().resolvePending(true);
    await expect(third).resolves.toBe(true);
  });
});
