import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/bridge", async () => (await import("../platform/memoryHost")).createMemoryHost());

type Modules = {
  toasts: typeof import("./toastStore");
  i18n: typeof import("../i18n");
};
let m: Modules;

beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  m = {
    toasts: await import("./toastStore"),
    i18n: await import("../i18n"),
  };
  m.i18n.setLocaleSetting("en-US");
});

afterEach(() => {
  vi.useRealTimers();
});

const state = () => m.toasts.useToastStore.getState();
const titles = () => state().toasts.map((t) => t.title);
const noop = () => {};

describe("toast lifetimes", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it.each([
    { what: "no duration, no actions", toast: {}, lifetime: 3_000 },
    { what: "actions, no duration", toast: { actions: [{ label: "Undo", onClick: noop }] }, lifetime: 10_000 },
    { what: "duration 20,000", toast: { duration: 20_000 }, lifetime: 20_000 },
    { what: "duration 20,000 with actions", toast: { duration: 20_000, actions: [{ label: "Go", onClick: noop }] }, lifetime: 20_000 },
  ])("$what: on screen for $lifetime ms", ({ toast, lifetime }) => {
    state().addToast({ type: "info", title: "T", ...toast });
    vi.advanceTimersByTime(lifetime - 1);
    expect(titles()).toEqual(["T"]);
    vi.advanceTimersByTime(1);
    expect(titles()).toEqual([]);
  });

  it("a lifetime of zero or less keeps the toast until it is closed", () => {
    state().addToast({ type: "error", title: "zero", duration: 0 });
    state().addToast({ type: "error", title: "negative", duration: -5 });
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(60 * 60_000);
    expect(titles()).toEqual(["zero", "negative"]);
    state().removeToast(state().toasts[0]!.id);
    expect(titles()).toEqual(["negative"]);
  });

  it("closing a toast leaves no timer behind; a later timer removes only its own toast", () => {
    state().addToast({ type: "info", title: "first" });
    state().addToast({ type: "info", title: "second", duration: 5_000 });
    const [first] = state().toasts;
    expect(vi.getTimerCount()).toBe(2);
    state().removeToast(first!.id);
    expect(vi.getTimerCount()).toBe(1);
    expect(titles()).toEqual(["second"]);
    vi.advanceTimersByTime(5_000);
    expect(titles()).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keeps the order of adding, gives every toast its own id and ignores an unknown id", () => {
    for (const title of ["a", "b", "c"]) state().addToast({ type: "success", title });
    const ids = state().toasts.map((t) => t.id);
    expect(titles()).toEqual(["a", "b", "c"]);
    expect(new Set(ids).size).toBe(3);
    for (const id of ids) expect(id).toMatch(/^[0-9a-z]{5,}$/);
    const before = state().toasts;
    state().removeToast("no-such-toast");
    expect(state().toasts).toBe(before);
  });
});
