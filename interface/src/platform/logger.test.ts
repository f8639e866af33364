import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

/** The host's file and path plugins over an in-memory file system. */
const host = vi.hoisted(() => {
  const APP_DATA = "/Users/alice/Library/Application Support/com.tarnix.app";
  const state = {
    files: new Map<string, string>(),
    folders: new Set<string>(),
    calls: [] as Array<{ cmd: string; args: Record<string, unknown> }>,
    failing: new Set<string>(),
  };
  const parent = (p: string) => p.slice(0, p.lastIndexOf("/")) || "/";
  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    const path = args.path as string;
    switch (cmd) {
      case "plugin:path|resolve_directory":
        return APP_DATA;
      case "plugin:fs|exists":
        return state.folders.has(path) || state.files.has(path);
      case "plugin:fs|mkdir":
        for (let p = path; p !== "/"; p = parent(p)) state.folders.add(p);
        return null;
      case "plugin:fs|read_dir":
        return [...state.files.keys()]
          .filter((f) => parent(f) === path)
          .map((f) => ({ name: f.slice(path.length + 1), isFile: true, isDirectory: false, isSymlink: false }));
      case "plugin:fs|remove":
        if (!state.files.delete(path)) throw `remove ${path}: No such file or directory (os error 2)`;
        return null;
      case "plugin:fs|write_text_file": {
        if (!state.folders.has(parent(path))) throw `write_text_file ${path}: No such file or directory (os error 2)`;
        const append = (args.options as { append?: boolean } | undefined)?.append === true;
        state.files.set(path, (append ? (state.files.get(path) ?? "") : "") + (args.data as string));
        return null;
      }
    }
    throw `Command ${cmd} not found`;
  };
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    state.calls.push({ cmd, args });
    if (state.failing.has(cmd)) throw `${cmd} failed`;
    return answer(cmd, args);
  };
  return { APP_DATA, LOGS: `${APP_DATA}/logs`, state, invoke };
});
vi.mock("./bridge", () => ({ invoke: host.invoke }));

type LoggerModule = typeof import("./logger");

/** A fresh logger module, as on page load at `now` (local time), after its clean-up has run. */
async function loadLogger(now: Date): Promise<LoggerModule> {
  vi.setSystemTime(now);
  vi.resetModules();
  const logger = await import("./logger");
  await vi.advanceTimersByTimeAsync(0);
  return logger;
}

function writes() {
  return host.state.calls.filter((c) => c.cmd === "plugin:fs|write_text_file");
}

function silenceConsole() {
  return {
    debug: vi.spyOn(console, "debug").mockImplementation(() => {}),
    info: vi.spyOn(console, "info").mockImplementation(() => {}),
    warn: vi.spyOn(console, "warn").mockImplementation(() => {}),
    error: vi.spyOn(console, "error").mockImplementation(() => {}),
  };
}

const savedTz = process.env.TZ;

beforeEach(() => {
  // Local time ahead of UTC, so that local and UTC dates differ in the evening.
  process.env.TZ = "Asia/Shanghai";
  vi.useFakeTimers();
  host.state.files.clear();
  host.state.folders.clear();
  host.state.calls.length = 0;
  host.state.failing.clear();
});

afterEach(() => {
  vi.useRealTimers();
  process.env.TZ = savedTz;
});

describe("createLogger", () => {
  it("a warning and an error within 500 ms become one append of two lines", async () => {
    const console_ = silenceConsole();
    const { createLogger } = await loadLogger(new Date(2026, 11, 14, 15, 0, 0, 0));
    const log = createLogger("chatStore");

    log.warn("slow answer");
    const first = Date.now();
    await vi.advanceTimersByTimeAsync(200);
    log.error("send failed", { status: 529, retry: [1, 2] });
    const second = Date.now();
    await vi.advanceTimersByTimeAsync(299);
    expect(writes()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);

    expect(writes()).toEqual([
      {
        cmd: "plugin:fs|write_text_file",
        args: {
          path: `${host.LOGS}/2026-12-14.log`,
          data:
            `${new Date(first).toISOString()} [WARN] [chatStore] slow answer\n` +
            `${new Date(second).toISOString()} [ERROR] [chatStore] send failed {"status":529,"retry":[1,2]}\n`,
          options: { append: true },
        },
      },
    ]);
    expect(console_.warn).toHaveBeenCalledExactlyOnceWith("[chatStore]", "slow answer");
    expect(console_.error).toHaveBeenCalledExactlyOnceWith("[chatStore]", "send failed", {
      status: 529,
      retry: [1, 2],
    });

    // The next batch is a second append to the same file.
    log.warn("again");
    await vi.advanceTimersByTimeAsync(500);
    expect(writes()).toHaveLength(2);
    expect(host.state.files.get(`${host.LOGS}/2026-12-14.log`)!.split("\n")).toHaveLength(4);
  });

  it("info and debug only reach the console", async () => {
    const console_ = silenceConsole();
    const { createLogger } = await loadLogger(new Date(2026, 11, 14, 15, 0, 0, 0));
    host.state.calls.length = 0;
    const log = createLogger("agentLoop");

    log.info("turn started", { turn: 3 });
    log.debug("tokens", 42);
    await vi.advanceTimersByTimeAsync(2000);

    expect(host.state.calls).toEqual([]);
    expect(console_.info).toHaveBeenCalledExactlyOnceWith("[agentLoop]", "turn started", { turn: 3 });
    expect(console_.debug).toHaveBeenCalledExactlyOnceWith("[agentLoop]", "tokens", 42);
  });

  it.each([0, "", false, null])("a data value of %j is neither printed nor written", async (data) => {
    const console_ = silenceConsole();
    const { createLogger } = await loadLogger(new Date(2026, 11, 14, 15, 0, 0, 0));
    createLogger("toolExecutor").warn("empty result", data);
    await vi.advanceTimersByTimeAsync(500);

    expect(console_.warn).toHaveBeenCalledExactlyOnceWith("[toolExecutor]", "empty result");
    expect(writes()[0]!.args.data).toBe(`${new Date(2026, 11, 14, 15).toISOString()} [WARN] [toolExecutor] empty result\n`);
  });

  it("files lines by the local date at flush time", async () => {
    silenceConsole();
    // 23:59:59.800 local time is still the 14th in UTC as well as locally ...
    const { createLogger } = await loadLogger(new Date(2026, 11, 14, 23, 59, 59, 800));
    createLogger("contextManager").error("late");
    await vi.advanceTimersByTimeAsync(500);
    // ... but the flush runs after midnight, so the line goes to the new day's file.
    expect(writes().map((w) => w.args.path)).toEqual([`${host.LOGS}/2026-12-15.log`]);
    expect(writes()[0]!.args.data).toBe("2026-12-14T15:59:59.800Z [ERROR] [contextManager] late\n");

    // At 07:00 local time the UTC date is still the day before; the local one counts.
    vi.setSystemTime(new Date(2026, 11, 16, 7, 0, 0));
    createLogger("contextManager").error("morning");
    await vi.advanceTimersByTimeAsync(500);
    expect(writes().map((w) => w.args.path)).toEqual([
      `${host.LOGS}/2026-12-15.log`,
      `${host.LOGS}/2026-12-16.log`,
    ]);
  });

  it("creates the log folder when it is missing", async () => {
    silenceConsole();
    const { createLogger } = await loadLogger(new Date(2026, 11, 14, 15, 0, 0));
    host.state.folders.clear();
    createLogger("chatStore").warn("x");
    await vi.advanceTimersByTimeAsync(500);
    expect(host.state.files.has(`${host.LOGS}/2026-12-14.log`)).toBe(true);
  });

  it("swallows failures and drops only the affected lines", async () => {
    silenceConsole();
    host.state.failing.add("plugin:path|resolve_directory");
    const { createLogger } = await loadLogger(new Date(2026, 11, 14, 15, 0, 0));
    const log = createLogger("chatStore");

    log.error("lost: no folder");
    await vi.advanceTimersByTimeAsync(500);
    expect(writes()).toHaveLength(0);

    // The failed lookup was not cached.
    host.state.failing.clear();
    host.state.failing.add("plugin:fs|write_text_file");
    log.error("lost: write fails");
    await vi.advanceTimersByTimeAsync(500);

    host.state.failing.clear();
    log.error("kept");
    await vi.advanceTimersByTimeAsync(500);
    expect(host.state.files.get(`${host.LOGS}/2026-12-14.log`)).toMatch(/\[ERROR\] \[chatStore\] kept\n$/);
    expect(host.state.files.get(`${host.LOGS}/2026-12-14.log`)).not.toContain("lost");
  });
});

describe("clean-up at load", () => {
  it("deletes files whose local date lies more than seven days back and leaves other names", async () => {
    silenceConsole();
    host.state.folders.add(host.LOGS);
    const names: string[] = [];
    for (let day = 5; day <= 14; day++) names.push(`2026-12-${String(day).padStart(2, "0")}.log`);
    names.push("app.log", "notes.txt", "2026-12-01.log.bak", "2026-1-02.log");
    for (const name of names) host.state.files.set(`${host.LOGS}/${name}`, "x\n");

    // Evening of the 14th: the cut-off is the 7th at 20:00, so the 7th's midnight lies before it.
    await loadLogger(new Date(2026, 11, 14, 20, 0, 0));

    const left = [...host.state.files.keys()].map((p) => p.slice(host.LOGS.length + 1)).sort();
    expect(left).toEqual([
      "2026-1-02.log",
      "2026-12-01.log.bak",
      "2026-12-08.log",
      "2026-12-09.log",
      "2026-12-10.log",
      "2026-12-11.log",
      "2026-12-12.log",
      "2026-12-13.log",
      "2026-12-14.log",
      "app.log",
      "notes.txt",
    ]);
  });
});

describe("redaction", () => {
  it("keeps secrets out of the file and the console", async () => {
    const console_ = silenceConsole();
    const { createLogger } = await loadLogger(new Date(2026, 11, 14, 15, 0, 0));
    const secrets = [
      "abc.DEF-123_tok",
      "sk-ant-api03-AAAAAAAAAAAAAAAAAAAAAAAA",
      "sk-proj-abcdefghijklmnopqrstuvwx",
      "hunter2",
      "cookie-value",
      "app-secret-1",
      "rt-1",
      "key-in-header",
      "AIzaSyA1234567890abcdefghijklmnopqrstu",
      "ghp_abcdefghijklmnopqrstuvwxyz0123",
    ];
    createLogger("openai-compatible").error("request with Bearer abc.DEF-123_tok failed for sk-ant-api03-AAAAAAAAAAAAAAAAAAAAAAAA", {
      headers: { Authorization: "Bearer whatever", "X-Api-Key": "key-in-header", accept: "application/json" },
      password: "hunter2",
      Cookie: "cookie-value",
      nested: { appSecret: "app-secret-1", list: [{ refresh_token: "rt-1", maxTokens: 4096 }] },
      url: "https://generativelanguage.googleapis.com/v1/models?key=AIzaSyA1234567890abcdefghijklmnopqrstu&alt=sse",
      note: "configured sk-proj-abcdefghijklmnopqrstuvwx and ghp_abcdefghijklmnopqrstuvwxyz0123",
    });
    await vi.advanceTimersByTimeAsync(500);

    const line = writes()[0]!.args.data as string;
    const printed = JSON.stringify(console_.error.mock.calls);
    for (const secret of secrets) {
      expect(line).not.toContain(secret);
      expect(printed).not.toContain(secret);
    }
    expect(line).toContain("request with Bearer [redacted] failed for [redacted]");
    const data = JSON.parse(line.slice(line.indexOf(" {") + 1));
    expect(data).toEqual({
      headers: { Authorization: "[redacted]", "X-Api-Key": "[redacted]", accept: "application/json" },
      password: "[redacted]",
      Cookie: "[redacted]",
      nested: { appSecret: "[redacted]", list: [{ refresh_token: "[redacted]", maxTokens: 4096 }] },
      url: "https://generativelanguage.googleapis.com/v1/models?key=[redacted]&alt=sse",
      note: "configured [redacted] and [redacted]",
    });
  });

  it.each([
    ["a bearer token", "auth BEARER abc.DEF-123_tok refused", "abc.DEF-123_tok"],
    ["an sk- key", "key sk-live-0123456789abcdefXYZ", "sk-live-0123456789abcdefXYZ"],
    ["a GitHub token", "pushed with gho_abcdefghijklmnopqrstuvwxyz0123", "gho_abcdefghijklmnopqrstuvwxyz0123"],
    ["a Slack token", "posted with xoxb-1234567890-abcdef", "xoxb-1234567890-abcdef"],
    ["a Google key", "AIzaSyA1234567890abcdefghijklmnopqrstu in use", "AIzaSyA1234567890abcdefghijklmnopqrstu"],
    ["a secret in an address", "GET https://h.example/x?access_token=tok-secret-9", "tok-secret-9"],
  ])("keeps %s out of a message and a data text, at every level", async (_, text, secret) => {
    const console_ = silenceConsole();
    const { createLogger } = await loadLogger(new Date(2026, 11, 14, 15, 0, 0));
    const log = createLogger("toolExecutor");
    for (const level of ["debug", "info", "warn", "error"] as const) log[level](text, { note: text });
    await vi.advanceTimersByTimeAsync(500);
    const written = writes().map((w) => w.args.data as string).join("");
    expect(written.split("\n").filter(Boolean)).toHaveLength(2);
    const printed = JSON.stringify([console_.debug, console_.info, console_.warn, console_.error].map((spy) => spy.mock.calls));
    expect(printed).toContain("[redacted]");
    expect(written).toContain("[redacted]");
    expect(printed).not.toContain(secret);
    expect(written).not.toContain(secret);
  });

  it("bounds cyclic, deep and huge values", async () => {
    silenceConsole();
    const { createLogger } = await loadLogger(new Date(2026, 11, 14, 15, 0, 0));
    const cyclic: Record<string, unknown> = { name: "a" };
    cyclic.self = cyclic;
    let deep: Record<string, unknown> = { leaf: true };
    for (let i = 0; i < 50; i++) deep = { next: deep };
    const huge = Array.from({ length: 200_000 }, (_, i) => ({ i, text: "x".repeat(100) }));
    const log = createLogger("chatStore");

    log.warn("cyclic", cyclic);
    log.warn("deep", deep);
    log.warn("huge", { huge, long: "y".repeat(1_000_000) });
    log.warn("error object", new Error("disk full"));
    await vi.advanceTimersByTimeAsync(500);

    const lines = (writes()[0]!.args.data as string).trimEnd().split("\n");
    expect(lines).toHaveLength(4);
    expect(lines[0]).toMatch(/ \[WARN\] \[chatStore\] cyclic \{"name":"a","self":"\[circular\]"\}$/);
    expect(lines[1]).toContain('"[too deep]"');
    expect(lines[2]!.length).toBeLessThan(20_000);
    expect(lines[3]).toMatch(/ error object \{"name":"Error","message":"disk full"\}$/);
  });
});
