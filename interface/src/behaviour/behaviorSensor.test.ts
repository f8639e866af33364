import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

// The in-memory host, with a home folder and a desktop whose frontmost window a test sets.
const bridge = vi.hoisted(() => ({
  host: null as MemoryHost | null,
  activeWindow: (): unknown => ({ app_name: "Editor" }),
}));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  bridge.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return "/Users/alice";
      if (cmd === "get_active_window") return bridge.activeWindow();
      return bridge.host!.invoke(cmd, args);
    },
  };
});

const LOG = "/Users/alice/.tarnix/behavior-log.json";
const DAY = 24 * 60 * 60 * 1000;
const MINUTE = 60 * 1000;
const START = new Date(2026, 5, 10, 14, 30).getTime();

let sensor: typeof import("./behaviorSensor");

beforeEach(async () => {
  vi.useFakeTimers({ now: START });
  vi.resetModules();
  sensor = await import("./behaviorSensor");
  bridge.host!.files.clear();
  for (const folder of [...bridge.host!.folders]) if (folder !== "/") bridge.host!.folders.delete(folder);
  bridge.activeWindow = () => ({ app_name: "Editor" });
});

afterEach(() => {
  sensor.stopBehaviorSensor();
  vi.useRealTimers();
});

function logged(): Array<{ appName: string; timestamp: number; hour: number }> {
  const text = bridge.host!.readText(LOG);
  return text === undefined ? [] : JSON.parse(text);
}

/** Lets the sample under way finish. */
const settle = () => vi.advanceTimersByTimeAsync(0);

describe("the behaviour sensor", () => {
  it("samples at once, then every five minutes, with the app, the time and the local hour", async () => {
    sensor.startBehaviorSensor();
    await settle();
    expect(logged()).toEqual([{ appName: "Editor", timestamp: START, hour: 14 }]);

    bridge.activeWindow = () => ({ app_name: "Browser", window_title: "News" });
    await vi.advanceTimersByTimeAsync(5 * MINUTE - 1);
    expect(logged()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(5 * MINUTE);
    expect(logged()).toEqual([
      { appName: "Editor", timestamp: START, hour: 14 },
      { appName: "Browser", timestamp: START + 5 * MINUTE, hour: 14 },
      { appName: "Browser", timestamp: START + 10 * MINUTE, hour: 14 },
    ]);
  });

  it("runs once per interface: a second start takes no sample and adds no interval", async () => {
    sensor.startBehaviorSensor();
    sensor.startBehaviorSensor();
    await settle();
    expect(logged()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5 * MINUTE);
    expect(logged()).toHaveLength(2);
  });

  it("stops sampling when stopped, and samples at once when started again", async () => {
    sensor.startBehaviorSensor();
    await settle();
    sensor.stopBehaviorSensor();
    await vi.advanceTimersByTimeAsync(30 * MINUTE);
    expect(logged()).toHaveLength(1);

    sensor.startBehaviorSensor();
    await settle();
    sensor.stopBehaviorSensor();
    await vi.advanceTimersByTimeAsync(30 * 1000);
    sensor.startBehaviorSensor();
    await settle();
    expect(logged().map((s) => s.timestamp)).toEqual([START, START + 30 * MINUTE, START + 30 * MINUTE + 30 * 1000]);
  });

  it("keeps the last seven days only", async () => {
    const old = { appName: "Old", timestamp: START - 8 * DAY, hour: 9 };
    const edge = { appName: "Edge", timestamp: START - 7 * DAY, hour: 9 };
    const recent = { appName: "Recent", timestamp: START - 6 * DAY, hour: 9 };
    bridge.host!.writeText(LOG, JSON.stringify([old, edge, recent]));
    await sensor.sampleActiveWindow();
    expect(logged().map((s) => s.appName)).toEqual(["Recent", "Editor"]);
  });

  it.each([
    ["invalid JSON", "{not json"],
    ["not a list", '{"appName":"x"}'],
    ["an empty file", ""],
  ])("replaces a log holding %s with a list of the new sample", async (_what, text) => {
    bridge.host!.writeText(LOG, text);
    await sensor.sampleActiveWindow();
    expect(logged()).toEqual([{ appName: "Editor", timestamp: START, hour: 14 }]);
  });

  it("creates the log and its folder when they are missing", async () => {
    expect(bridge.host!.folders.has("/Users/alice/.tarnix")).toBe(false);
    await sensor.sampleActiveWindow();
    expect(logged()).toHaveLength(1);
  });

  it.each([
    ["no answer", () => null],
    ["no app name", () => ({ window_title: "Untitled" })],
    ["an app name that is not text", () => ({ app_name: 42 })],
    [
      "a refusal",
      () => {
        throw "Command get_active_window not found";
      },
    ],
  ])("writes nothing for %s and goes on", async (_what, answer) => {
    bridge.host!.writeText(LOG, "[]");
    bridge.activeWindow = answer;
    await expect(sensor.sampleActiveWindow()).resolves.toBeUndefined();
    expect(bridge.host!.readText(LOG)).toBe("[]");
  });

  it("keeps an oversized app name short", async () => {
    bridge.activeWindow = () => ({ app_name: "A".repeat(100_000) });
    await sensor.sampleActiveWindow();
    expect(logged()[0]!.appName.length).toBeLessThanOrEqual(256);
  });

  it("survives a log it cannot write, and samples again at the next tick", async () => {
    bridge.host!.fail("atomic_write_text", (path) => path === LOG);
    sensor.startBehaviorSensor();
    await settle();
    expect(logged()).toEqual([]);
    await vi.advanceTimersByTimeAsync(5 * MINUTE);
    expect(logged()).toHaveLength(1);
  });

  it("clears the log, and a sample under way does not bring the old samples back", async () => {
    bridge.host!.writeText(LOG, JSON.stringify([{ appName: "Old", timestamp: START - DAY, hour: 9 }]));
    const sampling = sensor.sampleActiveWindow();
    const clearing = sensor.clearBehaviorLog();
    await Promise.all([sampling, clearing]);
    expect(logged().map((s) => s.appName)).not.toContain("Old");
  });

  it("probes the frontmost window: true when the host answers, false when it refuses", async () => {
    expect(await sensor.probeActiveWindow()).toBe(true);
    bridge.activeWindow = () => {
      throw "Command get_active_window not found";
    };
    expect(await sensor.probeActiveWindow()).toBe(false);
  });
});
