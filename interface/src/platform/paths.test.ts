import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.hoisted(() => vi.fn(async (_cmd: string, _args?: Record<string, unknown>): Promise<unknown> => null));
vi.mock("./bridge", () => ({ invoke }));

import {
  basename,
  dirname,
  ensureParentDir,
  isAbsolutePath,
  joinPath,
  lastPathSegment,
  normalizePath,
} from "./paths";

describe("path functions", () => {
  it.each([
    // normalizePath: backslashes only, nothing else
    ["normalizePath", ["C:\\Users\\a\\\\b\\"], "C:/Users/a//b/"],
    ["normalizePath", ["/a/./b/../c//"], "/a/./b/../c//"],
    // basename
    ["basename", ["/a/b/"], "b"],
    ["basename", ["/"], "/"],
    ["basename", ["///"], "///"],
    ["basename", [""], ""],
    ["basename", ["C:\\x\\y.txt"], "y.txt"],
    ["basename", ["file.md"], "file.md"],
    // dirname
    ["dirname", ["/a"], "/"],
    ["dirname", ["file.md"], "/"],
    ["dirname", ["/a/b/"], "/a/b"],
    ["dirname", ["C:\\x\\y"], "C:/x"],
    ["dirname", ["a/b"], "a"],
    // joinPath
    ["joinPath", ["/a/", "/b", "c"], "/a/b/c"],
    ["joinPath", ["", "x"], "/x"],
    ["joinPath", ["a", ""], "a/"],
    ["joinPath", ["\\\\server\\share", "f"], "/server/share/f"],
    ["joinPath", ["C:\\Users", "alice", "notes.md"], "C:/Users/alice/notes.md"],
    // lastPathSegment
    ["lastPathSegment", [""], "user"],
    ["lastPathSegment", ["/"], "user"],
    ["lastPathSegment", ["/Users/alice/"], "alice"],
    ["lastPathSegment", ["C:\\Users\\bob"], "bob"],
    // isAbsolutePath: a test on the raw text
    ["isAbsolutePath", ["C:\\x"], true],
    ["isAbsolutePath", ["c:/x"], true],
    ["isAbsolutePath", ["/x"], true],
    ["isAbsolutePath", ["~/x"], false],
    ["isAbsolutePath", ["C:x"], false],
    ["isAbsolutePath", ["\\x"], false],
    ["isAbsolutePath", ["x/y"], false],
  ] as const)("%s(%j) is %j", (name, args, expected) => {
    const fns = { normalizePath, basename, dirname, joinPath, lastPathSegment, isAbsolutePath } as Record<
      string,
      (...a: string[]) => unknown
    >;
    expect(fns[name]!(...args)).toBe(expected);
  });
});

describe("ensureParentDir", () => {
  beforeEach(() => invoke.mockClear());

  it("creates the parent folder with its ancestors", async () => {
    await ensureParentDir("/Users/a/.tarnix/notes/today.md");
    expect(invoke).toHaveBeenCalledExactlyOnceWith("plugin:fs|mkdir", {
      path: "/Users/a/.tarnix/notes",
      options: { recursive: true },
    });
  });

  it.each(["today.md", "/today.md"])("creates nothing for %s", async (path) => {
    await ensureParentDir(path);
    expect(invoke).not.toHaveBeenCalled();
  });

  it("passes the plugin's rejection through", async () => {
    invoke.mockRejectedValueOnce("forbidden path: /etc/x");
    await expect(ensureParentDir("/etc/x/y")).rejects.toBe("forbidden path: /etc/x");
  });
});
