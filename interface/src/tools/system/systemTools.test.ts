import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The system tools as the agent loop calls them: registered with the other
// built-in tools, run through the dispatcher, with the loop's own command
// approval queue, in the desktop window against a host whose clipboard,
// notification and path plugins answer as the real ones do.
const host = vi.hoisted(() => ({
  /** The clipboard's text; null when it holds none. */
  clipboard: null as string | null,
  granted: false,
  /** What the permission request answers. */
  permissionAnswer: "granted",
  shown: [] as unknown[],
  calls: [] as string[],
  /** Commands that fail, with the host's error text. */
  failing: new Map<string, string>(),
}));

const FOLDERS: Record<string, string> = {
  home: "/Users/alice",
  desktop: "/Users/alice/Desktop",
  document: "/Users/alice/Documents",
  download: "/Users/alice/Downloads",
};

vi.mock("../../platform/bridge", () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    host.calls.push(cmd);
    const failure = host.failing.get(cmd);
    if (failure !== undefined) throw failure;
    switch (cmd) {
      case "plugin:path|resolve_directory":
        return FOLDERS[args.directory as string];
      case "plugin:clipboard-manager|read_text":
        if (host.clipboard === null) throw "the clipboard holds no text";
        return host.clipboard;
      case "plugin:clipboard-manager|write_text":
        host.clipboard = args.text as string;
        return null;
      case "plugin:notification|is_permission_granted":
        return host.granted;
      case "plugin:notification|request_permission":
        host.granted = host.permissionAnswer === "granted";
        return host.permissionAnswer;
      case "plugin:notification|notify":
        host.shown.push(args.options);
        return null;
    }
    throw `Command ${cmd} not found`;
  },
}));

type Modules = {
  registry: typeof import("../registry");
  dispatch: typeof import("../dispatch");
  approvals: typeof import("../../permissions/approvals");
  runs: typeof import("../../permissions/agentRuns");
  settings: typeof import("../../settings/settingsStore");
};
let m: Modules;

const importModules = async (): Promise<Modules> => ({
  registry: await import("../registry"),
  dispatch: await import("../dispatch"),
  approvals: await import("../../permissions/approvals"),
  runs: await import("../../permissions/agentRuns"),
  settings: await import("../../settings/settingsStore"),
});

// The first import of these modules transforms them, which on a loaded
// machine takes longer than a hook may: done once while the file is collected,
// the hooks' imports only evaluate them again.
await Promise.all([importModules(), import("../../i18n")]);

beforeEach(async () => {
  vi.resetModules();
  window.localStorage.clear();
  window.__TARNIX_INTERNALS__ = { transport: "desktop", label: "main", os: { platform: "macos" } };
  Object.assign(host, { clipboard: null, granted: false, permissionAnswer: "granted", shown: [], calls: [] });
  host.failing.clear();
  m = await importModules();
  (await import("../../i18n")).initLocaleSetting("en-US");
  m.registry.registerBuiltinTools();
  m.runs.registerAgentRun("loop-1", { loopId: "loop-1", conversationId: "conv-1" });
});

afterEach(() => {
  delete window.__TARNIX_INTERNALS__;
});

/** A call as the agent loop makes it, with its default command confirmation. */
function call(name: string, input: Record<string, unknown> = {}, confirm: "default" | "none" = "default") {
  const ask = confirm === "none" ? undefined : (request: Parameters<typeof m.approvals.requestCommandApproval>[0]) =>
    m.approvals.requestCommandApproval(request, "loop-1");
  return m.dispatch.executeToolWithPolicy(name, input, ask, undefined, { conversationId: "conv-1", loopId: "loop-1" });
}

/** Answers every command approval shown with `approved`; gives back what was shown. */
function answerApprovals(approved: boolean) {
  const shown: unknown[] = [];
  m.approvals.subscribeCommandApproval(() => {
    const pending = m.approvals.getPendingCommandApproval();
    if (!pending) return;
    shown.push({ info: pending.info, conversationId: pending.conversationId });
    queueMicrotask(() => m.approvals.resolveCommandApproval(approved));
  });
  return shown;
}

const READ_TEXT = "plugin:clipboard-manager|read_text";

describe("registration", () => {
  it("offers the four tools with their inputs and whether they may run side by side", () => {
    const tools = ["get_system_info", "clipboard_read", "clipboard_write", "system_notify"].map((name) => m.registry.toolRegistry.get(name));
    expect(tools.map((t) => [t?.name, t?.inputSchema.required ?? [], t?.isConcurrencySafe])).toEqual([
      ["get_system_info", [], true],
      ["clipboard_read", [], true],
      ["clipboard_write", ["text"], false],
      ["system_notify", ["title", "body"], true],
    ]);
  });
});

describe("get_system_info", () => {
  it("answers the platform, the user name and the usual folders on seven lines", async () => {
    await expect(call("get_system_info")).resolves.toBe(
      [
        "System Information:",
        "- Platform: macos",
        "- Username: alice",
        "- Home Directory: /Users/alice",
        "- Desktop: /Users/alice/Desktop",
        "- Documents: /Users/alice/Documents",
        "- Downloads: /Users/alice/Downloads",
      ].join("\n"),
    );
  });

  it("answers the host's refusal as an error text", async () => {
    host.failing.set("plugin:path|resolve_directory", "the desktop folder is unknown");
    await expect(call("get_system_info")).resolves.toBe("Error getting system info: the desktop folder is unknown");
  });
});

describe("clipboard_read", () => {
  it("asks the user like a command that needs confirmation, and reads only once allowed", async () => {
    host.clipboard = "copied text";
    const shown = answerApprovals(true);
    await expect(call("clipboard_read")).resolves.toBe("copied text");
    expect(shown).toEqual([
      {
        info: {
          command: "Read the text on the clipboard",
          level: "warn",
          reason: "The clipboard may hold passwords or other secrets; what is read goes to the model.",
        },
        conversationId: "conv-1",
      },
    ]);
  });

  it("refused by the user: a clear answer, and the clipboard is not read", async () => {
    host.clipboard = "hunter2";
    const shown = answerApprovals(false);
    const answer = await call("clipboard_read");
    expect(answer).toBe("Error reading clipboard: the user did not allow reading the clipboard.");
    expect(shown).toHaveLength(1);
    expect(host.calls).not.toContain(READ_TEXT);
  });

  it("in a run with nobody to ask: refused, the clipboard is not read", async () => {
    host.clipboard = "hunter2";
    await expect(call("clipboard_read", {}, "none")).resolves.toBe(
      "Error reading clipboard: the user did not allow reading the clipboard.",
    );
    expect(host.calls).not.toContain(READ_TEXT);
  });

  it.each(["default", "auto", "strict"] as const)("asks in the permission mode %s", async (mode) => {
    m.settings.useSettingsStore.setState({ permissionMode: mode });
    host.clipboard = "x";
    const shown = answerApprovals(true);
    await expect(call("clipboard_read")).resolves.toBe("x");
    expect(shown).toHaveLength(1);
  });

  it.each([
    ["holds no text", null, undefined, "[clipboard is empty]"],
    ["holds an empty text", "", undefined, "[clipboard is empty]"],
    ["refuses the read", "x", "clipboard is locked", "Error reading clipboard: clipboard is locked"],
  ])("when the clipboard %s", async (_what, text, failure, answer) => {
    host.clipboard = text;
    if (failure) host.failing.set(READ_TEXT, failure);
    answerApprovals(true);
    await expect(call("clipboard_read")).resolves.toBe(answer);
  });
});

describe("clipboard_write", () => {
  it("puts the text on the clipboard without asking", async () => {
    const shown = answerApprovals(true);
    await expect(call("clipboard_write", { text: "line 1\nline 2 ✓" })).resolves.toBe("Text copied to clipboard.");
    expect(host.clipboard).toBe("line 1\nline 2 ✓");
    expect(shown).toEqual([]);
  });

  it.each([
    [{ text: 42 }, undefined, "Error writing to clipboard: text must be a string"],
    [{ text: "x" }, "the clipboard refused", "Error writing to clipboard: the clipboard refused"],
  ])("with %j answers an error text", async (input, failure, answer) => {
    if (failure) host.failing.set("plugin:clipboard-manager|write_text", failure);
    await expect(call("clipboard_write", input)).resolves.toBe(answer);
    expect(host.clipboard).toBeNull();
  });

  it("without a text is told which input is missing", async () => {
    await expect(call("clipboard_write", {})).resolves.toMatch(/^Error: tool "clipboard_write" is missing required parameter\(s\): text\./);
  });
});

describe("system_notify", () => {
  it.each([
    ["already granted", true, "granted", "Notification sent.", [{ title: "Done", body: "3 files written" }], 0],
    ["granted when asked", false, "granted", "Notification sent.", [{ title: "Done", body: "3 files written" }], 1],
    ["refused by the user", false, "denied", "Notification permission denied by the user.", [], 1],
  ] as const)("permission %s", async (_what, granted, permissionAnswer, answer, shown, asked) => {
    Object.assign(host, { granted, permissionAnswer });
    await expect(call("system_notify", { title: "Done", body: "3 files written" })).resolves.toBe(answer);
    expect(host.shown).toEqual(shown);
    expect(host.calls.filter((c) => c === "plugin:notification|request_permission")).toHaveLength(asked);
  });

  it.each([
    [{ title: "Done", body: 3 }, undefined, "Error sending notification: title and body must be strings"],
    [{ title: "Done", body: "x" }, "no notification daemon", "Error sending notification: no notification daemon"],
  ])("with %j answers an error text and shows nothing", async (input, failure, answer) => {
    host.granted = true;
    if (failure) host.failing.set("plugin:notification|notify", failure);
    await expect(call("system_notify", input)).resolves.toBe(answer);
    expect(host.shown).toEqual([]);
  });
});
