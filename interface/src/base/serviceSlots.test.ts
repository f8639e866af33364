import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ServiceOwners } from "./serviceSlots";

// Warnings and errors are also written to the log folder: an in-memory host takes them.
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  const host = createMemoryHost();
  return { invoke: (cmd: string, args: Record<string, unknown> = {}) => host.invoke(cmd, args) };
});

// A small slot of its own: two services of included modules, one of a part
// not built yet.
interface Services {
  greet(name: string): string;
  count(): number;
  recall(text: string): string[];
}

// Checked when the sources are type-checked: a service without an owner does not compile.
// @ts-expect-error: `count` and `recall` have no owner.
export const ownerless: ServiceOwners<Services> = { greet: { module: "demo/greeter" } };

type SlotsModule = typeof import("./serviceSlots");
let slotsModule: SlotsModule;

async function freshSlot() {
  // A fresh module graph: only this test's slot is declared.
  vi.resetModules();
  slotsModule = await import("./serviceSlots");
  const { builtIn, createServiceSlots, unbuilt } = slotsModule;
  return createServiceSlots<Services>("demo", {
    greet: builtIn("demo/greeter"),
    count: builtIn("demo/counter"),
    recall: unbuilt("notices"),
  });
}

/** The lines a console method was given, each joined as the console shows it. */
const linesOf = (spy: { mock: { calls: unknown[][] } }) => spy.mock.calls.map((args) => args.join(" "));

beforeEach(() => {
  vi.restoreAllMocks();
});

describe("the start-up check", () => {
  it.each([
    { provided: [], missing: ["demo.greet (from demo/greeter)", "demo.count (from demo/counter)"] },
    { provided: ["greet"], missing: ["demo.count (from demo/counter)"] },
    { provided: ["count"], missing: ["demo.greet (from demo/greeter)"] },
  ] as const)("with $provided handed in, names $missing", async ({ provided, missing }) => {
    const slots = await freshSlot();
    const all: Partial<Services> = { greet: (name) => `hi ${name}`, count: () => 1 };
    slots.provide(Object.fromEntries(provided.map((name) => [name, all[name]])));
    expect(() => slotsModule.assertServicesWired()).toThrow(new Error(`Services not wired at start-up: ${missing.join(", ")}`));
  });

  it("passes once every service of an included module is there, the unbuilt one absent", async () => {
    const slots = await freshSlot();
    slots.provide({ greet: (name) => `hi ${name}`, count: () => 1 });
    expect(() => slotsModule.assertServicesWired()).not.toThrow();
    expect(slotsModule.unwiredServices()).toEqual([]);
  });

  it("fails again after the services were forgotten", async () => {
    const slots = await freshSlot();
    slots.provide({ greet: (name) => `hi ${name}`, count: () => 1 });
    slots.reset();
    expect(() => slotsModule.assertServicesWired()).toThrow(/demo\.greet .*demo\.count/);
  });

  it("never names a service of a part not built yet", async () => {
    await freshSlot();
    expect(slotsModule.unwiredServices().map((s) => s.service)).not.toContain("recall");
  });
});

describe("a call to an absent service", () => {
  it("of a part not built yet is skipped and said once in the console", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const slots = await freshSlot();
    const ran = vi.fn();
    expect(slots.service("recall", "recalling memories")).toBeUndefined();
    for (let i = 0; i < 3; i++) slots.callService("recall", "recalling memories", ran);
    expect(ran).not.toHaveBeenCalled();
    expect(linesOf(info)).toEqual(["[demo] recall is not available yet; recalling memories is skipped"]);
    expect(error).not.toHaveBeenCalled();
  });

  it("of an included module is skipped and reported as an error once", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const slots = await freshSlot();
    const ran = vi.fn();
    for (let i = 0; i < 3; i++) slots.callService("greet", "greeting", ran);
    expect(ran).not.toHaveBeenCalled();
    expect(linesOf(error)).toEqual(["[demo] greet was not wired at start-up (demo/greeter provides it); greeting is skipped"]);
    expect(info).not.toHaveBeenCalled();
  });

  it("is found once handed in, and a failing call goes no further", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const slots = await freshSlot();
    slots.provide({
      greet: (name) => `hi ${name}`,
      recall: () => {
        throw new Error("no memory");
      },
    });
    expect(slots.service("greet", "greeting")?.("Ada")).toBe("hi Ada");
    expect(() => slots.callService("recall", "recalling", (recall) => recall("x"))).not.toThrow();
    expect(warn.mock.calls.map((args) => [args[0], args[1]])).toEqual([["[demo]", "recall failed:"]]);
  });
});
