import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.hoisted(() => vi.fn(async (_cmd: string, _args?: Record<string, unknown>): Promise<unknown> => null));
vi.mock("./bridge", () => ({ invoke }));

import { readFile, stat, writeFile } from "./fs";

describe("file service", () => {
  beforeEach(() => invoke.mockReset());

  it.each([
    ["bytes", new Uint8Array([0, 255, 7])],
    ["a list of numbers", [0, 255, 7]],
    ["the JSON form of bytes", { bytes: [0, 255, 7], subtype: null }],
    ["an array buffer", new Uint8Array([0, 255, 7]).buffer],
  ])("readFile accepts %s", async (_, answer) => {
    invoke.mockResolvedValueOnce(answer);
    const bytes = await readFile("/Users/a/x.bin");
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect([...bytes]).toEqual([0, 255, 7]);
  });

  it("readFile rejects an answer that is no bytes", async () => {
    invoke.mockResolvedValueOnce("AAE=");
    await expect(readFile("/Users/a/x.bin")).rejects.toBe("the host sent file content in an unknown form");
  });

  it("stat gives dates, and null where the system knows no time", async () => {
    invoke.mockResolvedValueOnce({
      size: 5,
      mtime: 1700000001123,
      atime: 1700000000250,
      birthtime: null,
      isFile: true,
      isDirectory: false,
      isSymlink: false,
      readonly: true,
      mode: 0o100444,
    });
    const info = await stat("/Users/a/report.pdf");
    expect(info.mtime).toEqual(new Date(1700000001123));
    expect(info.atime).toEqual(new Date(1700000000250));
    expect(info.birthtime).toBeNull();
    expect(info).toMatchObject({ size: 5, isFile: true, readonly: true, mode: 0o100444 });
  });

  it.each([
    { kind: "an array buffer", data: () => new Uint8Array([0, 128, 255]).buffer },
    { kind: "a byte array", data: () => new Uint8Array([0, 128, 255]) },
    { kind: "a list of numbers", data: () => [0, 128, 255] },
  ])("writeFile sends $kind as bytes (the bridge's byte body)", async ({ data }) => {
    await writeFile("/Users/a/x.bin", data());
    expect(invoke).toHaveBeenCalledExactlyOnceWith("plugin:fs|write_file", {
      path: "/Users/a/x.bin",
      data: new Uint8Array([0, 128, 255]),
    });
  });

  it("passes the host's error text through", async () => {
    invoke.mockRejectedValueOnce("read_file /Users/a/x.bin: No such file or directory (os error 2)");
    await expect(readFile("/Users/a/x.bin")).rejects.toBe(
      "read_file /Users/a/x.bin: No such file or directory (os error 2)",
    );
  });
});
