import { describe, expect, it } from "vitest";
import { withEntry, withoutEntries } from "./versionedRecord";

type Op = ["set", string, number] | ["remove", ...string[]];

/** Applies the operations one by one, keeping every version beside a plain copy of what it should hold. */
function run(start: Record<string, number>, ops: Op[]) {
  let record: Readonly<Record<string, number>> = start;
  let model: Record<string, number> = { ...start };
  const kept = [{ record, model: { ...model } }];
  for (const op of ops) {
    if (op[0] === "set") {
      record = withEntry(record, op[1], op[2]);
      model = { ...model, [op[1]]: op[2] };
    } else {
      const keys = op.slice(1) as string[];
      record = withoutEntries(record, keys);
      model = { ...model };
      for (const key of keys) delete model[key];
    }
    kept.push({ record, model: { ...model } });
  }
  return kept;
}

const cases: [string, Record<string, number>, Op[]][] = [
  ["sets on an empty record", {}, [["set", "a", 1], ["set", "b", 2], ["set", "a", 3]]],
  ["changes and removals on a plain record", { a: 1, b: 2, c: 3 }, [["set", "b", 20], ["remove", "a", "zz"], ["set", "a", 10], ["remove", "b", "c"]]],
  ["keys that mean something to plain objects", {}, [["set", "__proto__", 1], ["set", "toString", 2], ["set", "constructor", 3], ["remove", "toString"]]],
  ["many changes of one entry among many", Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`k${i}`, i])), Array.from({ length: 30 }, (_, i): Op => ["set", `k${i % 3}`, 100 + i])],
];

describe("versioned records", () => {
  it.each(cases)("every version reads as it was made, old ones read last first (%s)", (_, start, ops) => {
    const kept = run(start, ops);
    const newest = kept.at(-1)!;
    expect(Object.keys(newest.record)).toEqual(Object.keys(newest.model));
    for (const { record, model } of [...kept].reverse()) {
      expect(Object.keys(record).sort()).toEqual(Object.keys(model).sort());
      expect({ ...record }).toEqual(model);
      for (const key of [...Object.keys(model), "missing", "__proto__", "toString"]) {
        expect([key, Object.hasOwn(record, key), key in record]).toEqual([key, Object.hasOwn(model, key), key in model]);
        if (Object.hasOwn(model, key)) expect(record[key]).toBe(model[key]);
      }
    }
  });

  it.each(cases)("every version reads as it was made, old ones read first (%s)", (_, start, ops) => {
    for (const { record, model } of run(start, ops)) expect({ ...record }).toEqual(model);
  });

  it("refuses writes as a frozen object does, and stays readable once frozen", () => {
    const first = withEntry({}, "a", 1);
    expect(() => {
      (first as Record<string, number>).a = 2;
    }).toThrow(TypeError);
    expect(() => {
      delete (first as Record<string, number>).a;
    }).toThrow(TypeError);
    Object.freeze(first);
    expect(Object.isFrozen(first)).toBe(true);
    const second = withEntry(first, "b", 2);
    const third = withEntry(second, "a", 3);
    expect([{ ...first }, { ...second }, { ...third }]).toEqual([{ a: 1 }, { a: 1, b: 2 }, { a: 3, b: 2 }]);
  });

  it("answers the same record when nothing is removed", () => {
    const record = withEntry({}, "a", 1);
    expect(withoutEntries(record, ["b"])).toBe(record);
  });

  it("leaves a plain record it starts from untouched", () => {
    const plain = { a: 1 };
    withoutEntries(withEntry(plain, "b", 2), ["a"]);
    expect(plain).toEqual({ a: 1 });
  });
});
