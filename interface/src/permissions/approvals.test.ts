import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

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

type Modules = {
  approvals: typeof import("./approvals");
  runs: typeof import("./agentRuns");
  store: typeof import("./permissionStore");
  paths: typeof import("./pathSafety");
  toasts: typeof import("../toasts/toastStore");
};
let m: Modules;

const HOME = "/Users/alice";
const command = (text: string) => ({ command: text, level: "warn" as const, reason: "removes files" });
const fileRequest = (path: string, capability: "read" | "write" = "write") => ({ path, capability, toolName: "write_file" });

/** Settles what is already settled, then tells whether each promise has an answer yet. */
async function answers<T>(...promises: Array<Promise<T>>): Promise<Array<T | "pending">> {
  const seen = promises.map(() => "pending" as T | "pending");
  promises.forEach((p, i) => p.then((v) => (seen[i] = v)));
  await vi.advanceTimersByTimeAsync(0);
  return seen;
}

beforeEach(async () => {
  vi.resetModules();
  window.localStorage.clear();
  vi.useFakeTimers();
  m = {
    approvals: await import("./approvals"),
    runs: await import("./agentRuns"),
    store: await import("./permissionStore"),
    paths: await import("./pathSafety"),
    toasts: await import("../toasts/toastStore"),
  };
  (await import("../i18n")).initLocaleSetting("en-US");
  m.runs.registerAgentRun("loop-a", { loopId: "loop-a", conversationId: "conv-a", agentName: "tarnix" });
  m.runs.registerAgentRun("loop-b", { loopId: "loop-b", conversationId: "conv-b", agentName: "writer" });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("command approvals", () => {
  it("show one request at a time, first in first out, and tell the listeners of each change", async () => {
    const { approvals } = m;
    const seen: Array<string | null> = [];
    approvals.subscribeCommandApproval(() => seen.push(approvals.getPendingCommandApproval()?.info.command ?? null));
    const first = approvals.requestCommandApproval(command("rm a"), "loop-a");
    const second = approvals.requestCommandApproval(command("rm b"), "loop-a");
    const third = approvals.requestCommandApproval(command("rm c"), "loop-a");
    expect(approvals.getPendingCommandApproval()?.info.command).toBe("rm a");
    approvals.resolveCommandApproval(true);
    expect(approvals.getPendingCommandApproval()?.info.command).toBe("rm b");
    approvals.resolveCommandApproval(false);
    approvals.resolveCommandApproval(true);
    expect(await answers(first, second, third)).toEqual([true, false, true]);
    expect(approvals.getPendingCommandApproval()).toBeNull();
    expect(seen).toEqual(["rm a", "rm b", "rm c", null]);
  });

  it.each([
    { loopId: "loop-b", conversationId: "conv-b", agentName: "writer" },
    { loopId: "loop-gone", conversationId: "", agentName: undefined },
    { loopId: undefined, conversationId: "conv-a", agentName: "tarnix" },
  ])("a request from loop $loopId names conversation '$conversationId'", ({ loopId, conversationId, agentName }) => {
    void m.approvals.requestCommandApproval(command("rm x"), loopId);
    void m.approvals.requestFileAccess(fileRequest("/data"), loopId);
    for (const shown of [m.approvals.getPendingCommandApproval(), m.approvals.getPendingFileAccessRequest()]) {
      expect(shown?.conversationId).toBe(conversationId);
      expect(shown?.agentName).toBe(agentName);
    }
  });

  it("rejecting all answers the shown and every waiting request with false", async () => {
    const waiting = [1, 2, 3].map((n) => m.approvals.requestCommandApproval(command(`rm ${n}`)));
    m.approvals.rejectAllCommandApprovals();
    expect(await answers(...waiting)).toEqual([false, false, false]);
    expect(m.approvals.getPendingCommandApproval()).toBeNull();
  });

  it("a request waiting behind another for a minute is refused though never shown, with a notice", async () => {
    const shown = m.approvals.requestCommandApproval(command("rm a"));
    await vi.advanceTimersByTimeAsync(30_000);
    const queued = m.approvals.requestCommandApproval(command("rm b"));
    const last = m.approvals.requestCommandApproval(command("rm c"));
    await vi.advanceTimersByTimeAsync(29_999);
    expect(await answers(shown, queued)).toEqual(["pending", "pending"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await answers(shown)).toEqual([false]);
    const notice = ["info", "Permission request timed out", "No response within 1 minute. The request was denied."];
    const notices = () => m.toasts.useToastStore.getState().toasts.map((t) => [t.type, t.title, t.message]);
    expect(notices()).toEqual([notice]);
    expect(m.approvals.getPendingCommandApproval()?.info.command).toBe("rm b");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await answers(queued, last)).toEqual([false, false]);
    expect(m.approvals.getPendingCommandApproval()).toBeNull();
    // The first notice has gone after its ten seconds.
    expect(notices()).toEqual([notice, notice]);
  });
});

describe("file-access requests", () => {
  it("a folder a lasting grant covers is approved at once and opened in the path rules", async () => {
    m.store.usePermissionStore.getState().grantPermission(`${HOME}/Documents`, ["read"], "always");
    m.paths.revokePathAccess(`${HOME}/Documents`);
    await expect(m.approvals.requestFileAccess(fileRequest(`${HOME}/Documents/notes`, "read"))).resolves.toBe(true);
    expect(m.approvals.getPendingFileAccessRequest()).toBeNull();
    await expect(m.paths.checkReadPath(`${HOME}/Documents/notes/a.md`)).resolves.toEqual({ allowed: true });
  });

  it("an approval for the session also answers a waiting request for the same folder without showing it", async () => {
    const { approvals } = m;
    const shownPaths: Array<string | null> = [];
    approvals.subscribeFileAccessRequest(() => shownPaths.push(approvals.getPendingFileAccessRequest()?.path ?? null));
    const first = approvals.requestFileAccess(fileRequest("/data"));
    const second = approvals.requestFileAccess(fileRequest("/data"));
    const other = approvals.requestFileAccess(fileRequest("/other"));
    approvals.resolveFileAccessRequest(true, "/data", ["read", "write", "execute"], "session");
    expect(await answers(first, second, other)).toEqual([true, true, "pending"]);
    expect(shownPaths).toEqual(["/data", "/other"]);
  });

  it("a one-use approval answers only its own request; the next one is shown", async () => {
    const first = m.approvals.requestFileAccess(fileRequest("/data"));
    const second = m.approvals.requestFileAccess(fileRequest("/data"));
    m.approvals.resolveFileAccessRequest(true, "/data", ["read", "write", "execute"], "once");
    expect(await answers(first, second)).toEqual([true, "pending"]);
    expect(m.approvals.getPendingFileAccessRequest()?.path).toBe("/data");
  });

  it.each([
    { asked: "write", given: { path: "/data", caps: ["read", "write", "execute"] }, grant: { path: "/data", caps: ["write"] } },
    { asked: "read", given: { path: "/data", caps: ["read"] }, grant: { path: "/data", caps: ["read"] } },
    { asked: "write", given: { path: "/", caps: ["write"] }, grant: { path: "/data", caps: ["write"] } },
    { asked: "write", given: { path: "/data/in", caps: ["write"] }, grant: { path: "/data/in", caps: ["write"] } },
    { asked: "write", given: { path: "/data", caps: ["read"] }, grant: null },
  ] as const)("an approval of $asked with $given.caps on $given.path grants $grant", ({ asked, given, grant }) => {
    void m.approvals.requestFileAccess(fileRequest("/data", asked));
    m.approvals.resolveFileAccessRequest(true, given.path, [...given.caps], "always");
    const grants = Object.values(m.store.usePermissionStore.getState().persistedGrants);
    expect(grants.map((g) => ({ path: g.path, caps: g.capabilities }))).toEqual(grant ? [grant] : []);
  });

  it("a refusal, a time-out and rejecting all record no grant", async () => {
    const refused = m.approvals.requestFileAccess(fileRequest("/a"));
    m.approvals.resolveFileAccessRequest(false, "/a", ["write"], "always");
    const timedOut = m.approvals.requestFileAccess(fileRequest("/b"));
    await vi.advanceTimersByTimeAsync(60_000);
    const rejected = [m.approvals.requestFileAccess(fileRequest("/c")), m.approvals.requestFileAccess(fileRequest("/d"))];
    m.approvals.rejectAllFileAccessRequests();
    expect(await answers(refused, timedOut, ...rejected)).toEqual([false, false, false, false]);
    expect(m.store.usePermissionStore.getState().persistedGrants).toEqual({});
    expect(m.paths.listWritableGrantedPaths()).toEqual([]);
  });
});

describe("the workspace request", () => {
  it("holds the newest request; a displaced one is answered null; the answer is the chosen path", async () => {
    const seen: Array<string | null> = [];
    m.approvals.subscribeWorkspaceRequest(() => seen.push(m.approvals.getPendingWorkspaceRequest()?.reason ?? null));
    const first = m.approvals.requestWorkspaceChoice("sort files");
    expect(m.approvals.getPendingWorkspaceRequest()).toMatchObject({ reason: "sort files", conversationId: "conv-a" });
    const second = m.approvals.requestWorkspaceChoice("tidy downloads", "conv-b", `${HOME}/Downloads`);
    expect(m.approvals.getPendingWorkspaceRequest()).toMatchObject({ conversationId: "conv-b", suggestedPath: `${HOME}/Downloads` });
    m.approvals.resolveWorkspaceRequest(`${HOME}/Downloads`);
    const third = m.approvals.requestWorkspaceChoice("again");
    m.approvals.cancelWorkspaceRequest();
    expect(await answers(first, second, third)).toEqual([null, `${HOME}/Downloads`, null]);
    expect(seen).toEqual(["sort files", "tidy downloads", null, "again", null]);
  });

  it("is cancelled after a minute without an answer, with a console line", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const request = m.approvals.requestWorkspaceChoice("sort files");
    await vi.advanceTimersByTimeAsync(59_999);
    expect(await answers(request)).toEqual(["pending"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await answers(request)).toEqual([null]);
    expect(m.approvals.getPendingWorkspaceRequest()).toBeNull();
    expect(warn).toHaveBeenCalledWith("[AgentLoop]", "Workspace request timed out, auto-cancelling");
  });
});
