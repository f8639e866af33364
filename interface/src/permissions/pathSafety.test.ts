import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

// The in-memory file system (its symbolic links included), with the home
// folder and the host's grant command on top.
const bridge = vi.hoisted(() => ({
  host: null as MemoryHost | null,
  brokenStatus: new Set<string>(),
  granted: [] as Array<Record<string, unknown>>,
  refuseGrants: false,
}));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  bridge.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      const path = args.path as string;
      if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return "/Users/alice/";
      if (cmd === "allow_fs_path") {
        bridge.granted.push(args);
        if (bridge.refuseGrants) throw "allow_directory failed: outside the scope";
        return null;
      }
      if (cmd === "plugin:fs|lstat" && bridge.brokenStatus.has(path)) {
        throw `lstat ${path}: Input/output error (os error 5)`;
      }
      return bridge.host!.invoke(cmd, args);
    },
  };
});

const HOME = "/Users/alice";
let ps: typeof import("./pathSafety");

beforeEach(async () => {
  vi.resetModules();
  bridge.brokenStatus.clear();
  bridge.granted = [];
  bridge.refuseGrants = false;
  ps = await import("./pathSafety");
  bridge.host!.links.clear();
  bridge.host!.writeText(`${HOME}/proj/a.txt`, "a");
  bridge.host!.writeText(`${HOME}/proj/sub/b.txt`, "b");
});

afterEach(() => {
  vi.useRealTimers();
});

const check = (kind: "read" | "write" | "list", path: string) => ps.checkPath(kind, path);

describe("refusals", () => {
  it.each([
    { kind: "read", path: `${HOME}/proj/.env`, reason: "访问敏感文件被禁止: .env" },
    { kind: "write", path: "/tmp/x/.env.local", reason: "访问敏感文件被禁止: .env.local" },
    { kind: "read", path: `${HOME}/.ssh/id_rsa`, reason: "访问敏感配置文件被禁止: ~/.ssh" },
    { kind: "read", path: `${HOME}/.ssh/`, reason: "访问敏感配置文件被禁止: ~/.ssh" },
    { kind: "read", path: `${HOME}//.ssh//id_rsa`, reason: "访问敏感配置文件被禁止: ~/.ssh" },
    { kind: "read", path: `${HOME}/.SSH/id_rsa`, reason: "访问敏感配置文件被禁止: ~/.ssh" },
    { kind: "read", path: `${HOME}/Documents/../.ssh/id_rsa`, reason: "访问敏感配置文件被禁止: ~/.ssh" },
    { kind: "write", path: `/tmp/../Users/alice/.aws/credentials`, reason: "访问敏感配置文件被禁止: ~/.aws" },
    { kind: "read", path: `//?/Users/alice/.docker/config.json`, reason: "访问敏感配置文件被禁止: ~/.docker/config.json" },
    { kind: "list", path: `${HOME}/Library/Keychains`, reason: "访问敏感配置文件被禁止: ~/Library/Keychains" },
    { kind: "read", path: "/etc/shadow", reason: "访问系统敏感文件被禁止: /etc/shadow" },
    { kind: "read", path: "/private/etc/master.passwd", reason: "访问系统敏感文件被禁止: /private/etc/master.passwd" },
    { kind: "read", path: "//fileserver/share/report.txt", reason: "UNC network paths are not supported" },
    { kind: "write", path: "/usr/local/bin/tool", reason: "禁止写入系统目录: /usr" },
    { kind: "write", path: "/USR/local/bin/tool", reason: "禁止写入系统目录: /usr" },
    { kind: "write", path: "/var/tmp/out.txt", reason: "禁止写入系统目录: /var" },
    { kind: "write", path: "/System/Library/x", reason: "禁止写入系统目录: /System" },
    { kind: "list", path: `${HOME}/Library/Caches`, reason: "禁止列出目录: ~/Library" },
    { kind: "list", path: `${HOME}/.Trash`, reason: "禁止列出目录: ~/.Trash" },
  ] as const)("$kind $path: $reason", async ({ kind, path, reason }) => {
    await expect(check(kind, path)).resolves.toEqual({ allowed: false, reason });
  });

  it("a grant does not open a sensitive file or a system folder", async () => {
    ps.allowFsPath(HOME, ["read", "write"]);
    ps.allowFsPath("/usr/local", ["read", "write"]);
    await expect(check("read", `${HOME}/.gnupg/key`)).resolves.toMatchObject({ allowed: false });
    await expect(check("write", "/usr/local/x")).resolves.toMatchObject({ allowed: false });
    await expect(check("read", "/usr/local/x")).resolves.toEqual({ allowed: true });
  });
});

describe("what passes and what is asked for", () => {
  it.each([
    { kind: "write", path: "/tmp/out.txt", expected: { allowed: true } },
    { kind: "read", path: "/tmpdata/x", permissionPath: "/tmpdata/x" },
    { kind: "read", path: "/Applications/Tool.app/Contents/Info.plist", expected: { allowed: true } },
    { kind: "list", path: "/private/tmp", expected: { allowed: true } },
    { kind: "write", path: `${HOME}/.tarnix/memory/MEMORY.md`, expected: { allowed: true } },
    { kind: "read", path: `${HOME}/.tarnix/projects/p1/memory/note.md`, expected: { allowed: true } },
    { kind: "read", path: `${HOME}/Documents/a/b.txt`, permissionPath: `${HOME}/Documents` },
    { kind: "write", path: `${HOME}/notes/todo.md`, permissionPath: `${HOME}/notes` },
    { kind: "read", path: `${HOME}/.cache/x/y`, permissionPath: `${HOME}/.cache/x/y` },
    { kind: "read", path: `${HOME}/Library/Caches/x`, permissionPath: `${HOME}/Library/Caches/x` },
    { kind: "read", path: `${HOME}/.tarnix/memoryx/a.md`, permissionPath: `${HOME}/.tarnix/memoryx/a.md` },
    { kind: "read", path: `${HOME}/.tarnix/projects/p1/notes.md`, permissionPath: `${HOME}/.tarnix/projects/p1/notes.md` },
    { kind: "read", path: "/opt/tool/config", permissionPath: "/opt/tool/config" },
    { kind: "read", path: HOME, permissionPath: HOME },
    { kind: "list", path: HOME, permissionPath: HOME },
    { kind: "list", path: `${HOME}/notes/sub`, permissionPath: `${HOME}/notes` },
    { kind: "list", path: `${HOME}/.tarnix/memory`, permissionPath: `${HOME}/.tarnix` },
    { kind: "list", path: "/opt/tool", permissionPath: "/opt/tool" },
  ] as const)("$kind $path", async (row) => {
    const capability = row.kind === "write" ? "write" : "read";
    const expected =
      "expected" in row ? row.expected : { allowed: false, needsPermission: true, permissionPath: row.permissionPath, capability };
    await expect(check(row.kind, row.path)).resolves.toEqual(expected);
  });
});

describe("the folder rules take whole folders, not text prefixes", () => {
  // What each check answers for a path as the model would send it: "pass",
  // "ask" (the folder to grant is the path itself, or the first level under
  // home), or the refusal's reason.
  const SYSTEM = (folder: string) => `禁止写入系统目录: ${folder}`;
  const UNLISTED = (name: string) => `禁止列出目录: ~/${name}`;
  it.each([
    { path: "/tmp/x", read: "pass", write: "pass", list: "pass" },
    { path: "/tmp", read: "pass", write: "pass", list: "pass" },
    { path: "/tmpevil/x", read: "ask", write: "ask", list: "ask" },
    { path: "/tmp../x", read: "ask", write: "ask", list: "ask" },
    { path: "/tmp/../x", read: "ask", write: "ask", list: "ask" },
    { path: "/tmpdata/x", read: "ask", write: "ask", list: "ask" },
    { path: "/private/tmp/y", read: "pass", write: "pass", list: "pass" },
    { path: "/private/tmpx/y", read: "ask", write: "ask", list: "ask" },
    { path: "/Applications/Tool.app/x", read: "pass", write: "pass", list: "pass" },
    { path: "/ApplicationsBackup/z", read: "ask", write: "ask", list: "ask" },
    // Allowances compare exactly; refusals whatever the case.
    { path: "/TMP/x", read: "ask", write: "ask", list: "ask" },
    { path: "/var/tmp/x", read: "pass", write: SYSTEM("/var"), list: "pass" },
    { path: "/VAR/x", read: "ask", write: SYSTEM("/var"), list: "ask" },
    { path: "/variable/x", read: "ask", write: "ask", list: "ask" },
    { path: "/usr/local/x", read: "ask", write: SYSTEM("/usr"), list: "ask" },
    { path: "/usrdata/x", read: "ask", write: "ask", list: "ask" },
    { path: "/private/var/db/x", read: "ask", write: SYSTEM("/private/var"), list: "ask" },
    { path: "/private/variable/x", read: "ask", write: "ask", list: "ask" },
    { path: "/Library/x", read: "ask", write: SYSTEM("/Library"), list: "ask" },
    { path: "/LibraryBackup/x", read: "ask", write: "ask", list: "ask" },
    { path: `${HOME}/Library/Caches`, read: "ask", write: "ask", list: UNLISTED("Library") },
    { path: `${HOME}/library`, read: "ask", write: "ask", list: UNLISTED("Library") },
    { path: `${HOME}/LibraryBackup/x`, read: "ask", write: "ask", list: "ask" },
    { path: `${HOME}/.Trash/old`, read: "ask", write: "ask", list: UNLISTED(".Trash") },
    { path: `${HOME}/.Trashcan/x`, read: "ask", write: "ask", list: "ask" },
  ] as const)("$path: read $read, write $write, list $list", async (row) => {
    // A ".." is followed only out of a folder that is there to look at.
    bridge.host!.folders.add("/tmp");
    for (const kind of ["read", "write", "list"] as const) {
      const outcome = row[kind];
      const result = await check(kind, row.path);
      const what = `${kind} ${row.path}: ${JSON.stringify(result)}`;
      if (outcome === "pass") expect(result, what).toEqual({ allowed: true });
      else if (outcome === "ask") expect(result, what).toMatchObject({ allowed: false, needsPermission: true });
      else expect(result, what).toEqual({ allowed: false, reason: outcome });
    }
  });
});

describe("the grant table", () => {
  it("a grant covers its folder and what is below it, with a '/' boundary and in normal form", async () => {
    bridge.host!.folders.add("/a").add("/a/b");
    ps.allowFsPath("/a/b/", ["read"]);
    expect(bridge.granted).toEqual([{ path: "/a/b", recursive: true }]);
    await expect(check("read", "/a/b")).resolves.toEqual({ allowed: true });
    await expect(check("read", "/a//b/c/d.txt")).resolves.toEqual({ allowed: true });
    await expect(check("read", "/a/./b/c/")).resolves.toEqual({ allowed: true });
    await expect(check("read", "/a/bc/d.txt")).resolves.toMatchObject({ allowed: false, permissionPath: "/a/bc/d.txt" });
    await expect(check("read", "/a/b/../c/d.txt")).resolves.toMatchObject({ allowed: false, permissionPath: "/a/c/d.txt" });
  });

  it("a read grant does not allow writing below it; the folder to grant is asked for", async () => {
    ps.allowFsPath(`${HOME}/Documents`, ["read"]);
    await expect(check("read", `${HOME}/Documents/x/y.txt`)).resolves.toEqual({ allowed: true });
    await expect(check("write", `${HOME}/Documents/x/y.txt`)).resolves.toEqual({
      allowed: false,
      needsPermission: true,
      permissionPath: `${HOME}/Documents`,
      capability: "write",
    });
  });

  it.each([
    { order: ["/a", "/a/b"] },
    { order: ["/a/b", "/a"] },
  ])("the longest matching grant decides, whatever the order ($order)", async ({ order }) => {
    const caps: Record<string, Array<"read" | "write">> = { "/a": ["read"], "/a/b": ["read", "write"] };
    for (const path of order) ps.allowFsPath(path, caps[path]!);
    await expect(check("write", "/a/b/c.txt")).resolves.toEqual({ allowed: true });
    await expect(check("write", "/a/c.txt")).resolves.toMatchObject({ allowed: false, needsPermission: true });
    await expect(check("read", "/a/c.txt")).resolves.toEqual({ allowed: true });
  });

  it("capabilities of one path add up; revoking forgets the path; writable paths come in grant order", async () => {
    ps.allowFsPath("/w2", ["write"]);
    ps.allowFsPath("/r", ["read"]);
    ps.allowFsPath("/w1", ["read"]);
    ps.allowFsPath("/w1/", ["write"]);
    expect(ps.listWritableGrantedPaths()).toEqual(["/w2", "/w1"]);
    await expect(check("read", "/w1/x")).resolves.toEqual({ allowed: true });
    ps.revokePathAccess("/w1//");
    expect(ps.listWritableGrantedPaths()).toEqual(["/w2"]);
    await expect(check("read", "/w1/x")).resolves.toMatchObject({ allowed: false });
  });

  it("a one-use grant allows one access and is then gone", async () => {
    const used = vi.fn();
    ps.onOnceGrantUsed(used);
    ps.allowFsPath("/data/in", ["write"], { once: true });
    expect(ps.listWritableGrantedPaths()).toEqual([]);
    await expect(check("write", "/data/in/a.csv")).resolves.toEqual({ allowed: true });
    expect(used).toHaveBeenCalledExactlyOnceWith("/data/in", "write");
    await expect(check("write", "/data/in/a.csv")).resolves.toMatchObject({ allowed: false, needsPermission: true });
  });

  it("a one-use grant is not spent on a path that passes anyway", async () => {
    ps.allowFsPath("/tmp", ["read"], { once: true });
    await expect(check("read", "/tmp/a")).resolves.toEqual({ allowed: true });
    await expect(check("read", "/tmp/b")).resolves.toEqual({ allowed: true });
    ps.allowFsPath("/tmpx", ["read"], { once: true });
    ps.allowFsPath("/data", ["read"], { once: true });
    ps.allowFsPath("/data", ["read"]);
    await expect(check("read", "/data/a")).resolves.toEqual({ allowed: true });
    await expect(check("read", "/data/b")).resolves.toEqual({ allowed: true });
  });

  it("a grant with an end stops allowing at its end", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2025-06-01T10:00:00Z"));
    ps.allowFsPath("/data", ["read", "write"], { expiresAt: Date.now() + 60_000 });
    await expect(check("write", "/data/x")).resolves.toEqual({ allowed: true });
    expect(ps.listWritableGrantedPaths()).toEqual(["/data"]);
    vi.setSystemTime(new Date("2025-06-01T10:01:00Z"));
    await expect(check("write", "/data/x")).resolves.toMatchObject({ allowed: false });
    expect(ps.listWritableGrantedPaths()).toEqual([]);
  });

  it("a refusal of the host is only logged", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bridge.refuseGrants = true;
    ps.grantPathAccess("/data\\share");
    await vi.waitFor(() => expect(warn).toHaveBeenCalled());
    expect(warn).toHaveBeenCalledWith("[pathSafety]", "allow_fs_path failed:", "allow_directory failed: outside the scope");
    expect(ps.listWritableGrantedPaths()).toEqual(["/data/share"]);
  });
});

describe("symbolic links", () => {
  const project = `${HOME}/proj`;
  const links = () => bridge.host!.links;
  const LINK_READ = "检测到符号链接，出于安全原因拒绝访问。请使用实际路径。";
  const LINK_WRITE = "检测到符号链接，出于安全原因拒绝写入。请使用实际路径。";

  beforeEach(() => {
    ps.allowFsPath(project, ["read", "write"]);
    bridge.host!.writeText(`${HOME}/.ssh/id_rsa`, "key");
    bridge.host!.writeText(`${HOME}/real/ws/a.txt`, "a");
    links().set(`${project}/keys`, `${HOME}/.ssh`);
    links().set(`${project}/a-link.txt`, `${project}/a.txt`);
    links().set(`${project}/cloud`, "../.aws");
    links().set(`${project}/sys`, "/usr/local");
    links().set(`${project}/out`, "/opt/data");
    links().set(`${HOME}/linked`, "real");
  });

  it.each([
    // Where a linked folder really leads is judged.
    { kind: "read", path: `${project}/keys/id_rsa`, reason: "访问敏感配置文件被禁止: ~/.ssh" },
    { kind: "write", path: `${project}/keys/new/authorized_keys`, reason: "访问敏感配置文件被禁止: ~/.ssh" },
    { kind: "list", path: `${project}/keys/sub`, reason: "访问敏感配置文件被禁止: ~/.ssh" },
    { kind: "read", path: `${project}/cloud/credentials`, reason: "访问敏感配置文件被禁止: ~/.aws" },
    { kind: "write", path: `${project}/sys/bin/tool`, reason: "禁止写入系统目录: /usr" },
    // A path that is a link itself is refused, wherever it leads.
    { kind: "read", path: `${project}/keys`, reason: LINK_READ },
    { kind: "list", path: `${project}/keys/`, reason: LINK_READ },
    { kind: "read", path: `${project}/a-link.txt`, reason: LINK_READ },
    { kind: "write", path: `${project}/a-link.txt`, reason: LINK_WRITE },
    { kind: "read", path: `${HOME}/linked/ws/../../proj/a-link.txt`, reason: LINK_READ },
    // The system climbs out of where the link leads, not out of the project.
    { kind: "read", path: `${project}/keys/../a.txt`, reason: LINK_READ },
    // Nothing is known of a missing folder a ".." would climb out of.
    { kind: "write", path: `${project}/missing/../a.txt`, reason: LINK_WRITE },
  ] as const)("$kind $path is refused", async ({ kind, path, reason }) => {
    await expect(check(kind, path)).resolves.toEqual({ allowed: false, reason });
  });

  it.each([
    { kind: "read", path: `${project}/a.txt` },
    { kind: "write", path: `${project}/sub/new.txt` },
    { kind: "write", path: `${project}/new-folder/deeper/new.txt` },
    { kind: "read", path: `${project}/sub/../a.txt` },
  ] as const)("$kind $path through real folders passes", async ({ kind, path }) => {
    await expect(check(kind, path)).resolves.toEqual({ allowed: true });
  });

  it("a folder granted through a linked parent is open under both of its names", async () => {
    ps.allowFsPath(`${HOME}/linked/ws`, ["read", "write"]);
    await expect(check("read", `${HOME}/linked/ws/a.txt`)).resolves.toEqual({ allowed: true });
    await expect(check("write", `${HOME}/linked/ws/new/b.txt`)).resolves.toEqual({ allowed: true });
    await expect(check("list", `${HOME}/linked/ws`)).resolves.toEqual({ allowed: true });
    await expect(check("write", `${HOME}/real/ws/c.txt`)).resolves.toEqual({ allowed: true });
    // The host's scope is opened under the real name too.
    expect(bridge.granted).toContainEqual({ path: `${HOME}/real/ws`, recursive: true });
    // Its neighbour behind the same link is not.
    await expect(check("read", `${HOME}/linked/other.txt`)).resolves.toMatchObject({
      allowed: false,
      permissionPath: `${HOME}/linked`,
    });
  });

  it("a link inside a granted folder that leads out of it asks for the place it leads to", async () => {
    await expect(check("read", `${project}/out/x.csv`)).resolves.toEqual({
      allowed: false,
      needsPermission: true,
      permissionPath: "/opt/data/x.csv",
      capability: "read",
    });
    ps.allowFsPath("/opt/data", ["read"]);
    await expect(check("read", `${project}/out/x.csv`)).resolves.toEqual({ allowed: true });
    await expect(check("write", `${project}/out/x.csv`)).resolves.toMatchObject({
      allowed: false,
      permissionPath: "/opt/data/x.csv",
      capability: "write",
    });
  });

  it("a one-use grant is used up only when every place passes", async () => {
    ps.allowFsPath("/opt/data", ["read"], { once: true });
    bridge.host!.folders.add(`${HOME}/elsewhere`);
    links().set(`${HOME}/elsewhere/in`, "/opt/data");
    await expect(check("read", `${HOME}/elsewhere/in/x.csv`)).resolves.toMatchObject({
      allowed: false,
      permissionPath: `${HOME}/elsewhere`,
    });
    await expect(check("read", `${project}/out/x.csv`)).resolves.toEqual({ allowed: true });
    await expect(check("read", `${project}/out/x.csv`)).resolves.toMatchObject({ allowed: false });
  });

  it("top-level links and the way to the home folder are the system's own; links below them are not", async () => {
    links().set("/tmp", "/private/tmp");
    links().set(HOME, "/Volumes/Home/alice");
    await expect(check("write", "/tmp/out.txt")).resolves.toEqual({ allowed: true });
    await expect(check("read", `${project}/a.txt`)).resolves.toEqual({ allowed: true });
    await expect(check("write", `${HOME}/.tarnix/memory/MEMORY.md`)).resolves.toEqual({ allowed: true });
    bridge.host!.folders.add("/private").add("/private/tmp");
    links().set("/private/tmp/stash", `${HOME}/.ssh`);
    await expect(check("read", "/tmp/stash/id_rsa")).resolves.toMatchObject({ allowed: false });
    await expect(check("read", "/tmp/stash/id_rsa")).resolves.toEqual({
      allowed: false,
      reason: "访问敏感配置文件被禁止: ~/.ssh",
    });
  });

  it("a failing status query counts as no link", async () => {
    bridge.brokenStatus.add(`${project}/a.txt`);
    await expect(check("read", `${project}/a.txt`)).resolves.toEqual({ allowed: true });
  });
});
