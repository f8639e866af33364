import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  const host = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return "/Users/alice";
      if (cmd === "allow_fs_path") return null;
      return host.invoke(cmd, args);
    },
  };
});

type Modules = { workspace: typeof import("./workspaceStore"); paths: typeof import("../permissions/pathSafety") };
let m: Modules;

async function start(): Promise<void> {
  vi.resetModules();
  m = { workspace: await import("./workspaceStore"), paths: await import("../permissions/pathSafety") };
}

const state = () => m.workspace.useWorkspaceStore.getState();
const canWrite = async (path: string) => (await m.paths.checkWritePath(path)).allowed;

beforeEach(async () => {
  window.localStorage.clear();
  await start();
});

describe("the current workspace", () => {
  it("is granted for reading and writing while current; the next one takes its grant away", async () => {
    state().setWorkspace("/work/a");
    expect(state().currentPath).toBe("/work/a");
    expect(await canWrite("/work/a/x.txt")).toBe(true);
    expect(m.paths.listWritableGrantedPaths()).toEqual(["/work/a"]);
    state().setWorkspace("/work/b");
    expect(await canWrite("/work/a/x.txt")).toBe(false);
    expect(await canWrite("/work/b/x.txt")).toBe(true);
    expect(state().recentPaths).toEqual(["/work/b", "/work/a"]);
  });

  it.each([
    { name: "clearWorkspace()", clear: () => state().clearWorkspace() },
    { name: "setWorkspace(null)", clear: () => state().setWorkspace(null) },
    { name: 'setWorkspace("")', clear: () => state().setWorkspace("") },
  ])("$name leaves no workspace and no grant, and keeps the recent list", async ({ clear }) => {
    state().setWorkspace("/work/a");
    clear();
    expect(state().currentPath).toBeNull();
    expect(await canWrite("/work/a/x.txt")).toBe(false);
    expect(state().recentPaths).toEqual(["/work/a"]);
  });

  it("the recent list is newest first, without repeats, at most five", () => {
    for (const p of ["/1", "/2", "/3", "/2", "/4", "/5", "/6"]) state().setWorkspace(p);
    expect(state().recentPaths).toEqual(["/6", "/5", "/4", "/2", "/3"]);
  });
});

describe("what survives a restart", () => {
  it("only the recent list is saved; a start begins without a workspace or its grant", async () => {
    state().setWorkspace("/work/a");
    state().setWorkspace("/work/b");
    expect(JSON.parse(window.localStorage.getItem("tarnix-workspace")!)).toEqual({
      version: 1,
      state: { recentPaths: ["/work/b", "/work/a"] },
    });
    await start();
    expect(state().currentPath).toBeNull();
    expect(state().recentPaths).toEqual(["/work/b", "/work/a"]);
    expect(await canWrite("/work/b/x.txt")).toBe(false);
  });

  it("a damaged recent list is repaired", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    window.localStorage.setItem(
      "tarnix-workspace",
      JSON.stringify({ version: 1, state: { recentPaths: ["/a", 7, "/a", "", "/b", "/c", "/d", "/e", "/f"] } }),
    );
    await start();
    expect(state().recentPaths).toEqual(["/a", "/b", "/c", "/d", "/e"]);
    window.localStorage.setItem("tarnix-workspace", JSON.stringify({ version: 1, state: { recentPaths: "/a" } }));
    await start();
    expect(state().recentPaths).toEqual([]);
    expect(warn).toHaveBeenCalled();
  });
});
