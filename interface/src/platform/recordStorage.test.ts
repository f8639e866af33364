import { describe, expect, it } from "vitest";
import { hostKeptStorage, utf8Length } from "./recordStorage";

/** A host that answers each write a moment later (or never), and remembers what it kept. */
function slowHost(answers = true) {
  const kept = new Map<string, string>();
  const sent: string[] = [];
  const later = (apply: () => void) =>
    new Promise<void>((resolve) => {
      if (!answers) return;
      setTimeout(() => {
        apply();
        resolve();
      }, 0);
    });
  return {
    kept,
    sent,
    send: {
      set: (name: string, value: string) => {
        sent.push(`set ${name}=${value}`);
        return later(() => kept.set(name, value));
      },
      remove: (name: string) => {
        sent.push(`remove ${name}`);
        return later(() => kept.delete(name));
      },
    },
  };
}

describe("records kept by the host", () => {
  it("reads the records the page came with and sends changes one at a time, the last value of each", async () => {
    const host = slowHost();
    const errors: string[] = [];
    const storage = hostKeptStorage({ "tarnix-settings": '{"state":{"language":"zh-CN"}}' }, host.send, (name) =>
      errors.push(name),
    );
    expect(storage.getItem("tarnix-settings")).toBe('{"state":{"language":"zh-CN"}}');
    expect(storage.getItem("tarnix-chat")).toBeNull();

    storage.setItem("tarnix-chat", "1");
    storage.setItem("tarnix-chat", "2");
    storage.setItem("tarnix-settings", "a");
    storage.removeItem("tarnix-settings");
    storage.setItem("tarnix-chat", "3");
    // Reads see every change at once, before the host has it.
    expect(storage.getItem("tarnix-chat")).toBe("3");
    expect(storage.getItem("tarnix-settings")).toBeNull();

    await storage.settled();
    // The first write was under way; the rest went once each, with their last values.
    expect(host.sent).toEqual(["set tarnix-chat=1", "set tarnix-chat=3", "remove tarnix-settings"]);
    expect(Object.fromEntries(host.kept)).toEqual({ "tarnix-chat": "3" });
    expect(errors).toEqual([]);
  });

  it("refuses at once what the host would refuse, and keeps what it had", () => {
    const host = slowHost(false);
    const storage = hostKeptStorage({}, host.send, () => {});
    const cases: Array<[string, string]> = [
      ["../settings", "{}"],
      ["a/b", "{}"],
      ["", "{}"],
      ["n".repeat(129), "{}"],
      ["big", "x".repeat(5 * 1024 * 1024 + 1)],
      ["big-wide", "é".repeat(2.5 * 1024 * 1024 + 1)],
    ];
    for (const [name, value] of cases) {
      expect(() => storage.setItem(name, value), name.slice(0, 20)).toThrow();
      expect(storage.getItem(name)).toBeNull();
    }
    storage.setItem("fits", "é".repeat(2.5 * 1024 * 1024));
    storage.setItem("second", "x".repeat(5 * 1024 * 1024 - 100));
    expect(() => storage.setItem("third", "x".repeat(100))).toThrow(/no room/);
    expect(host.sent.map((s) => s.slice(0, 12))).toEqual(["set fits=ééé"]);
  });

  it("counts bytes as UTF-8 does", () => {
    for (const [text, bytes] of [
      ["abc", 3],
      ["é", 2],
      ["中", 3],
      ["😀", 4],
      ["\ud800", 3],
    ] as const) {
      expect(utf8Length(text), text).toBe(bytes);
    }
  });
});
