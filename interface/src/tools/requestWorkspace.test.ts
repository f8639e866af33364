import { beforeEach, describe, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({ failFolders: false }));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  const host = createMemoryHost();
  const folders: Record<string, string> = {
    home: "/Users/alice",
    desktop: "/Users/alice/Desktop",
    document: "/Users/alice/Documents",
    download: "/Users/alice/Downloads",
  };
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:path|resolve_directory") {
        if (bridge.failFolders) throw "path service unavailable";
        return folders[args.directory as string];
      }
      return host.invoke(cmd, args);
    },
  };
});

type Modules = {
  tool: typeof import("./requestWorkspace");
  approvals: typeof import("../permissions/approvals");
  runs: typeof import("../permissions/agentRuns");
};
let m: Modules;

beforeEach(async () => {
  vi.resetModules();
  bridge.failFolders = false;
  m = {
    tool: await import("./requestWorkspace"),
    approvals: await import("../permissions/approvals"),
    runs: await import("../permissions/agentRuns"),
  };
});

/** Runs the tool and answers its request with `answer` once it is shown; gives the result and the request. */
async function ask(input: Record<string, unknown>, answer: string | null, context = {}) {
  let shown: ReturnType<typeof m.approvals.getPendingWorkspaceRequest> = null;
  const stop = m.approvals.subscribeWorkspaceRequest(() => {
    const pending = m.approvals.getPendingWorkspaceRequest();
    if (!pending) return;
    shown = pending;
    queueMicrotask(() => m.approvals.resolveWorkspaceRequest(answer));
  });
  const result = await m.tool.requestWorkspaceTool.execute(input, context);
  stop();
  return { result, shown: shown as ReturnType<typeof m.approvals.getPendingWorkspaceRequest> };
}

describe("request_workspace", () => {
  it.each([
    { hint: "下载", suggested: "/Users/alice/Downloads" },
    { hint: "Downloads", suggested: "/Users/alice/Downloads" },
    { hint: "桌面", suggested: "/Users/alice/Desktop" },
    { hint: "文档文件夹", suggested: "/Users/alice/Documents" },
    { hint: "HOME", suggested: "/Users/alice" },
    { hint: "主目录", suggested: "/Users/alice" },
    { hint: "projects", suggested: undefined },
    { hint: undefined, suggested: undefined },
  ])("hint $hint suggests $suggested", async ({ hint, suggested }) => {
    const { shown } = await ask({ reason: "to sort files", folder_hint: hint }, "/x");
    expect(shown?.reason).toBe("to sort files");
    expect(shown?.suggestedPath).toBe(suggested);
  });

  it("a failing path service leaves no suggestion", async () => {
    bridge.failFolders = true;
    const { shown, result } = await ask({ reason: "r", folder_hint: "desktop" }, "/x");
    expect(shown?.suggestedPath).toBeUndefined();
    expect(result).toBe("用户已选择工作区：/x");
  });

  it("answers with the chosen folder, or tells the model that nothing was chosen", async () => {
    await expect(ask({ reason: "r" }, "/Users/alice/Downloads").then((a) => a.result)).resolves.toBe(
      "用户已选择工作区：/Users/alice/Downloads",
    );
    await expect(ask({ reason: "r" }, null).then((a) => a.result)).resolves.toBe(
      "用户取消了工作区选择。请告知用户需要先选择工作目录才能进行文件操作。",
    );
  });

  it.each([
    { context: { conversationId: "conv-b", loopId: "loop-a" }, conversationId: "conv-b" },
    { context: { loopId: "loop-b" }, conversationId: "conv-b" },
    { context: { loopId: "loop-gone" }, conversationId: "" },
    { context: {}, conversationId: "conv-a" },
  ])("the request belongs to the call's own conversation ($context)", async ({ context, conversationId }) => {
    m.runs.registerAgentRun("loop-a", { loopId: "loop-a", conversationId: "conv-a" });
    m.runs.registerAgentRun("loop-b", { loopId: "loop-b", conversationId: "conv-b" });
    const { shown } = await ask({ reason: "r" }, null, context);
    expect(shown?.conversationId).toBe(conversationId);
  });
});
