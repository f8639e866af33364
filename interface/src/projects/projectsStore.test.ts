import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Module = typeof import("./projectsStore");
let m: Module;

async function start(): Promise<void> {
  vi.resetModules();
  m = await import("./projectsStore");
}

const store = () => m.useProjectsStore.getState();
const saved = () => JSON.parse(window.localStorage.getItem("tarnix-projects")!);

let clock = 1_000;
beforeEach(async () => {
  window.localStorage.clear();
  clock = 1_000;
  vi.spyOn(Date, "now").mockImplementation(() => clock);
  await start();
});
afterEach(() => {
  vi.restoreAllMocks();
});

/** Creates a project at a later moment than the one before. */
function make(name: string, workspacePath = `/p/${name}`, extra: Partial<import("./projectsStore").NewProjectFields> = {}) {
  clock += 10;
  return store().createProject({ name, workspacePath, ...extra });
}

describe("creating a project", () => {
  it("adds it unpinned, active and unfolded, with its three times set to now", () => {
    const id = make("alpha", "/p/alpha", { description: "d", icon: "🚀" });
    expect(store().projects[id]).toEqual({
      id,
      name: "alpha",
      workspacePath: "/p/alpha",
      description: "d",
      icon: "🚀",
      pinned: false,
      archived: false,
      createdAt: 1_010,
      updatedAt: 1_010,
      lastActiveAt: 1_010,
    });
    expect(store().expandedProjectIds).toEqual([id]);
  });

  it("for a folder a project already owns returns that project and changes nothing", () => {
    const first = make("alpha", "/p/shared");
    store().toggleExpanded(first);
    const before = store().projects;
    const again = make("beta", "/p/shared", { description: "other" });
    expect(again).toBe(first);
    expect(store().projects).toBe(before);
    expect(Object.keys(store().projects)).toHaveLength(1);
    expect(store().expandedProjectIds).toEqual([]);
  });

  it("compares folders as exact text", () => {
    const a = make("a", "/p/x");
    const b = make("b", "/p/x/");
    expect(b).not.toBe(a);
    expect(store().getProjectByWorkspace("/p/x/")?.id).toBe(b);
    expect(store().getProjectByWorkspace("/P/x")).toBeUndefined();
  });

  it("keeps no empty default lists", () => {
    const id = make("a", "/p/a", { defaultSkills: [], defaultMCPServers: ["fs"] });
    expect(store().projects[id]).not.toHaveProperty("defaultSkills");
    expect(store().projects[id]!.defaultMCPServers).toEqual(["fs"]);
  });
});

describe("changing a project", () => {
  it.each([
    { name: "updateProject", act: (id: string) => store().updateProject(id, { name: "renamed" }), check: { name: "renamed" } },
    { name: "archiveProject", act: (id: string) => store().archiveProject(id), check: { archived: true } },
    { name: "togglePin", act: (id: string) => store().togglePin(id), check: { pinned: true } },
  ])("$name sets updatedAt and leaves lastActiveAt", ({ act, check }) => {
    const id = make("a");
    clock = 5_000;
    act(id);
    expect(store().projects[id]).toMatchObject({ ...check, updatedAt: 5_000, lastActiveAt: 1_010 });
  });

  it("touchProject moves only lastActiveAt", () => {
    const id = make("a");
    clock = 7_000;
    store().touchProject(id);
    expect(store().projects[id]).toMatchObject({ updatedAt: 1_010, lastActiveAt: 7_000 });
  });

  it("an update clears optional fields given as empty and drops empty lists", () => {
    const id = make("a", "/p/a", { description: "d", icon: "🚀", defaultSkills: ["s"] });
    store().updateProject(id, { description: undefined, icon: "", defaultSkills: [] });
    const p = store().projects[id]!;
    expect(p).not.toHaveProperty("description");
    expect(p).not.toHaveProperty("icon");
    expect(p).not.toHaveProperty("defaultSkills");
  });

  it("restoring brings an archived project back to the active list", () => {
    const id = make("a");
    store().archiveProject(id);
    expect(store().getActiveProjects()).toEqual([]);
    expect(store().getArchivedProjects().map((p) => p.id)).toEqual([id]);
    store().restoreProject(id);
    expect(store().getActiveProjects().map((p) => p.id)).toEqual([id]);
    expect(store().getArchivedProjects()).toEqual([]);
  });

  it("deleting removes the project and its unfolded mark", () => {
    const id = make("a");
    const other = make("b");
    store().deleteProject(id);
    expect(Object.keys(store().projects)).toEqual([other]);
    expect(store().expandedProjectIds).toEqual([other]);
    expect(store().getProjectByWorkspace("/p/a")).toBeUndefined();
  });

  it("unknown ids change nothing", () => {
    make("a");
    const before = { projects: store().projects, expanded: store().expandedProjectIds };
    for (const act of [
      () => store().updateProject("nope", { name: "x" }),
      () => store().deleteProject("nope"),
      () => store().archiveProject("nope"),
      () => store().restoreProject("nope"),
      () => store().togglePin("nope"),
      () => store().touchProject("nope"),
      () => store().toggleExpanded("nope"),
    ]) {
      act();
      expect(store().projects).toBe(before.projects);
      expect(store().expandedProjectIds).toBe(before.expanded);
    }
  });
});

describe("the lists", () => {
  it("active: pinned before unpinned regardless of activity, then the most recently active first", () => {
    const old = make("old");
    const mid = make("mid");
    make("recent");
    const gone = make("gone");
    store().archiveProject(gone);
    store().togglePin(old);
    clock = 9_000;
    store().touchProject(mid);
    expect(store().getActiveProjects().map((p) => p.name)).toEqual(["old", "mid", "recent"]);
  });

  it("archived: the most recently changed first", () => {
    const a = make("a");
    const b = make("b");
    clock = 2_000;
    store().archiveProject(b);
    clock = 3_000;
    store().archiveProject(a);
    expect(store().getArchivedProjects().map((p) => p.name)).toEqual(["a", "b"]);
    clock = 4_000;
    store().updateProject(b, { description: "x" });
    expect(store().getArchivedProjects().map((p) => p.name)).toEqual(["b", "a"]);
  });
});

describe("what survives a restart", () => {
  it("the projects are saved under version 1 without the unfolded marks; every project starts folded", async () => {
    const id = make("a", "/p/a", { icon: "🚀" });
    expect(store().expandedProjectIds).toEqual([id]);
    expect(saved()).toEqual({ version: 1, state: { projects: { [id]: store().projects[id] } } });
    await start();
    expect(store().projects[id]).toMatchObject({ name: "a", workspacePath: "/p/a", icon: "🚀" });
    expect(store().expandedProjectIds).toEqual([]);
    expect(store().getProjectByWorkspace("/p/a")?.id).toBe(id);
  });

  it("damaged saved projects are left out and the sound ones kept", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    window.localStorage.setItem(
      "tarnix-projects",
      JSON.stringify({
        version: 1,
        state: {
          projects: {
            good: { id: "good", name: "Good", workspacePath: "/w", pinned: "yes", defaultSkills: [], createdAt: 5 },
            dup: { id: "dup", name: "Dup", workspacePath: "/w", createdAt: 6 },
            nofolder: { id: "nofolder", name: "No folder" },
            mislabelled: { id: "other", name: "X", workspacePath: "/x" },
            junk: 42,
          },
        },
      }),
    );
    await start();
    expect(Object.keys(store().projects)).toEqual(["good"]);
    expect(store().projects.good).toEqual({
      id: "good",
      name: "Good",
      workspacePath: "/w",
      pinned: false,
      archived: false,
      createdAt: 5,
      updatedAt: 5,
      lastActiveAt: 5,
    });
    expect(warn).toHaveBeenCalled();
  });

  it.each([
    { name: "not JSON", text: "{oops" },
    { name: "no state", text: JSON.stringify({ version: 1 }) },
    { name: "projects not an object", text: JSON.stringify({ version: 1, state: { projects: [1, 2] } }) },
  ])("a record that is $name starts empty and still takes new projects", async ({ text }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    window.localStorage.setItem("tarnix-projects", text);
    await start();
    expect(store().projects).toEqual({});
    const id = make("a");
    expect(saved().state.projects[id].name).toBe("a");
  });
});
