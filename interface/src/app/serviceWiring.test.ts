import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

// A file tool call as the agent loop makes it: through the dispatcher, with
// the path rules, the approval queue and the workspace wired in.
const bridge = vi.hoisted(() => ({ host: null as MemoryHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  bridge.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return "/Users/alice";
      if (cmd === "allow_fs_path") return null;
      return bridge.host!.invoke(cmd, args);
    },
  };
});

const HOME = "/Users/alice";

type Modules = {
  dispatch: typeof import("../tools/dispatch");
  registry: typeof import("../tools/registry");
  approvals: typeof import("../permissions/approvals");
  runs: typeof import("../permissions/agentRuns");
  agent: typeof import("../services/agentServices");
  chat: typeof import("../chat/store/services");
  tools: typeof import("../tools/services");
  app: typeof import("./services");
};
let m: Modules;
let written: string[];

// The wiring reaches every screen (the chat view alone is most of it), and
// the first import transforms all of them: several seconds, over ten on a
// busy machine. It is paid once here, under its own bound; each test then
// imports fresh instances of the already transformed modules.
beforeAll(async () => {
  await import("./serviceWiring");
}, 60_000);

beforeEach(async () => {
  vi.resetModules();
  window.localStorage.clear();
  window.__TARNIX_INTERNALS__ = { transport: "desktop", label: "main", os: { platform: "macos" } };
  m = {
    dispatch: await import("../tools/dispatch"),
    registry: await import("../tools/registry"),
    approvals: await import("../permissions/approvals"),
    runs: await import("../permissions/agentRuns"),
    agent: await import("../services/agentServices"),
    chat: await import("../chat/store/services"),
    tools: await import("../tools/services"),
    app: await import("./services"),
  };
  bridge.host!.links.clear();
  (await import("./serviceWiring")).wireServices();
  await (await import("../platform")).initPlatform();
  (await import("../i18n")).initLocaleSetting("zh-CN");
  written = [];
  for (const name of ["write_file", "read_file"]) {
    m.registry.toolRegistry.register({
      name,
      description: name,
      inputSchema: { type: "object", properties: {} },
      execute: async (input) => {
        written.push(input.path as string);
        return "ok";
      },
    });
  }
  m.runs.registerAgentRun("loop-1", { loopId: "loop-1", conversationId: "conv-1" });
});

afterEach(() => {
  delete window.__TARNIX_INTERNALS__;
});

/** A call with the loop's default file-access callback; `answer` answers each request shown. */
function call(name: string, path: string) {
  const ask = m.agent.agentService("requestFileAccess", "test")!;
  return m.dispatch.executeToolWithPolicy(name, { path }, undefined, (request) => ask(request, "loop-1"), {
    conversationId: "conv-1",
    loopId: "loop-1",
  });
}

function answerEach(approved: boolean, duration: "once" | "session") {
  const asked: Array<{ path: string; capability: string; conversationId: string }> = [];
  m.approvals.subscribeFileAccessRequest(() => {
    const shown = m.approvals.getPendingFileAccessRequest();
    if (!shown) return;
    asked.push({ path: shown.path, capability: shown.capability, conversationId: shown.conversationId });
    queueMicrotask(() => m.approvals.resolveFileAccessRequest(approved, shown.path, ["read", "write", "execute"], duration));
  });
  return asked;
}

describe("a file tool call through the wired rules", () => {
  it("an approval for once lets one call run; the next call is asked again", async () => {
    const asked = answerEach(true, "once");
    await expect(call("write_file", `${HOME}/Documents/a.txt`)).resolves.toBe("ok");
    await expect(call("write_file", `${HOME}/Documents/b.txt`)).resolves.toBe("ok");
    expect(asked).toEqual([
      { path: `${HOME}/Documents`, capability: "write", conversationId: "conv-1" },
      { path: `${HOME}/Documents`, capability: "write", conversationId: "conv-1" },
    ]);
    expect(written).toEqual([`${HOME}/Documents/a.txt`, `${HOME}/Documents/b.txt`]);
  });

  it("an approval to write for the session opens writing, not reading", async () => {
    const asked = answerEach(true, "session");
    await expect(call("write_file", `${HOME}/Documents/a.txt`)).resolves.toBe("ok");
    await expect(call("write_file", `${HOME}/Documents/x/b.txt`)).resolves.toBe("ok");
    expect(asked.map((a) => a.capability)).toEqual(["write"]);
    await expect(call("read_file", `${HOME}/Documents/a.txt`)).resolves.toBe("ok");
    expect(asked.map((a) => a.capability)).toEqual(["write", "read"]);
    expect(m.tools.peekToolService("listWritableGrantedPaths")!()).toEqual([`${HOME}/Documents`]);
  });

  it("a refusal names the folder and the tool does not run", async () => {
    answerEach(false, "session");
    await expect(call("write_file", `${HOME}/notes/a.md`)).resolves.toBe(`[用户拒绝了访问 ${HOME}/notes]`);
    expect(written).toEqual([]);
  });

  it("the workspace is open to the tools, except through a link inside it", async () => {
    const asked = answerEach(true, "session");
    bridge.host!.writeText("/work/proj/a.txt", "a");
    bridge.host!.links.set("/work/proj/keys", `${HOME}/.ssh`);
    m.chat.service("useWorkspaceStore", "test")!.getState().setWorkspace("/work/proj");
    expect(m.agent.agentService("getWorkspacePath", "test")!()).toBe("/work/proj");
    await expect(call("write_file", "/work/proj/a.txt")).resolves.toBe("ok");
    await expect(call("read_file", "/work/proj/keys/id_rsa")).resolves.toBe("Error: 访问敏感配置文件被禁止: ~/.ssh");
    await expect(call("read_file", "/work/proj/keys")).resolves.toBe(
      "Error: 检测到符号链接，出于安全原因拒绝访问。请使用实际路径。",
    );
    expect(asked).toEqual([]);
    expect(written).toEqual(["/work/proj/a.txt"]);
  });
});

describe("the sandbox notice", () => {
  it("is what the run-command tool raises", async () => {
    const notice = await import("../permissions/sandboxNotice");
    expect(m.agent.peekAgentService("showSandboxBlockedToast")).toBe(notice.showSandboxBlockedToast);
  });
});

describe("the start-up wiring", () => {
  it.each([
    [
      "the substitution slot that active skills use",
      () => m.tools.peekToolService("substituteSkillArguments"),
      async () => (await import("../prompt/skillContent")).substituteSkillArguments,
    ],
    [
      "the embedded Python check of prompt assembly",
      () => m.agent.peekAgentService("hasEmbeddedPython"),
      async () => (await import("../tools/runCommand")).hasEmbeddedPython,
    ],
    [
      "the execution trace a deleted conversation clears",
      () => m.chat.service("useExecutionStore", "test"),
      async () => (await import("../execution/executionStore")).useExecutionStore,
    ],
    [
      "the queued input a deleted conversation drops",
      () => m.chat.service("clearQueuedInputs", "test"),
      async () => (await import("../tools/queuedInput")).clearQueuedInputs,
    ],
    [
      "the chat area of the frame",
      () => m.app.peekAppService("ChatView"),
      async () => (await import("../chat/screens/ChatView")).ChatView,
    ],
  ])("fills %s with its module's own", async (_, filled, own) => {
    expect(filled()).toBe(await own());
  });

  it("hands in every service of an included module", async () => {
    const { assertServicesWired, unwiredServices } = await import("../base/serviceSlots");
    expect(unwiredServices()).toEqual([]);
    expect(() => assertServicesWired()).not.toThrow();
  });

  it("registers every built-in tool of the fixed order or owes it to a part not built yet, never both", async () => {
    const { BUILTIN_TOOL_ORDER } = await import("../tools/common/toolNames");
    const { OWED_TOOLS } = await import("../tools/common/owedTools");
    const { UNBUILT_SUBSYSTEMS } = await import("../base/unbuilt");
    m.registry.toolRegistry.clear();
    m.registry.registerBuiltinTools(await (await import("./startup")).builtinTools());
    const registered = m.registry.toolRegistry.getAll().map((tool) => tool.name);
    const owed = new Map(Object.entries(OWED_TOOLS));

    const missing = BUILTIN_TOOL_ORDER.filter((name) => !registered.includes(name) && !owed.has(name));
    expect(missing, `neither registered nor owed: ${missing.join(", ")}`).toEqual([]);
    const landed = registered.filter((name) => owed.has(name));
    expect(landed, `registered now, take them off the owed list: ${landed.join(", ")}`).toEqual([]);
    const strays = [...owed]
      .filter(([name, owner]) => !(BUILTIN_TOOL_ORDER as readonly string[]).includes(name) || !Object.hasOwn(UNBUILT_SUBSYSTEMS, owner))
      .map(([name, owner]) => `${name} (owner "${owner}")`);
    expect(strays, `owed outside the fixed order or by a part that is built: ${strays.join(", ")}`).toEqual([]);
  });

  it("is checked: a slot left empty is named with every service it misses", async () => {
    const { assertServicesWired } = await import("../base/serviceSlots");
    m.tools.resetToolServices();
    m.chat.provideChatServices({ useExecutionStore: undefined });
    expect(() => assertServicesWired()).toThrow(
      new Error(
        "Services not wired at start-up: toolServices.checkPath (from permissions/pathSafety), " +
          "toolServices.allowFsPath (from permissions/pathSafety), " +
          "toolServices.listWritableGrantedPaths (from permissions/pathSafety), " +
          "toolServices.documentReaders (from tools/documents), " +
          "toolServices.mcpManager (from mcp/manager), " +
          "toolServices.skillLoader (from skills/skillLoader), " +
          "toolServices.substituteSkillArguments (from prompt/skillContent), " +
          "toolServices.snapshotToolOutputs (from sharing/outputSnapshots), " +
          "chatStore.useExecutionStore (from execution/executionStore)",
      ),
    );
  });
});
