import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "./memoryHost";

// The command runs wait until a test settles them; the cancel answers as
// scripted; everything else (the logger's files) goes to the in-memory host.
type Args = Record<string, unknown>;
const bridge = vi.hoisted(() => ({
  host: null as MemoryHost | null,
  runs: [] as Array<{ cmd: string; args: Args; settle: (output: unknown) => void }>,
  cancels: [] as Args[],
  cancelAnswer: (): Promise<unknown> => Promise.resolve(true),
}));
vi.mock("./bridge", async () => {
  const { createMemoryHost } = await import("./memoryHost");
  bridge.host = createMemoryHost();
  return {
    invoke: (cmd: string, args: Args = {}) => {
      if (cmd.startsWith("run_")) {
        return new Promise((resolve) => bridge.runs.push({ cmd, args, settle: resolve }));
      }
      if (cmd === "cancel_shell_command") {
        bridge.cancels.push(args);
        return bridge.cancelAnswer();
      }
      return bridge.host!.invoke(cmd, args);
    },
  };
});

import { runArgvCommand, runShellCommand, runShellCommandStreaming, type CommandOutput } from "./shellCommand";

const killed: CommandOutput = { stdout: "partial", stderr: "", code: -1 };
const finished: CommandOutput = { stdout: "done", stderr: "", code: 0 };

const runs = [
  [
    "runShellCommand",
    "run_shell_command",
    { command: "sleep 30", cwd: "/Users/a/p", timeout: 120, sandboxEnabled: true },
    (signal?: AbortSignal) =>
      runShellCommand({ command: "sleep 30", cwd: "/Users/a/p", timeout: 120, sandboxEnabled: true }, { signal }),
  ],
  [
    "runArgvCommand",
    "run_argv_command",
    { program: "git", args: ["status"], extraWritablePaths: ["/Users/a/p"] },
    (signal?: AbortSignal) =>
      runArgvCommand({ program: "git", args: ["status"], extraWritablePaths: ["/Users/a/p"] }, { signal }),
  ],
  [
    "runShellCommandStreaming",
    "run_shell_command_streaming",
    { command: "npm test", eventId: "tool-7", networkIsolation: true },
    (signal?: AbortSignal) =>
      runShellCommandStreaming({ command: "npm test", eventId: "tool-7", networkIsolation: true }, { signal }),
  ],
] as const;

/** Lets pending promise callbacks run. */
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("cancellable shell commands", () => {
  beforeEach(() => {
    bridge.runs.length = 0;
    bridge.cancels.length = 0;
    bridge.cancelAnswer = () => Promise.resolve(true);
  });
  afterEach(() => vi.restoreAllMocks());

  it.each(runs)("%s: an abort asks the host once to end the run, under the run's id", async (_, cmd, args, start) => {
    const controller = new AbortController();
    const answer = start(controller.signal);
    expect(bridge.runs).toHaveLength(1);
    const run = bridge.runs[0]!;
    expect(run.cmd).toBe(cmd);
    expect(run.args).toEqual({ ...args, cancelId: expect.stringMatching(/^[0-9a-f]{32}$/) });
    expect(bridge.cancels).toEqual([]);

    controller.abort();
    controller.abort();
    expect(bridge.cancels).toEqual([{ cancelId: run.args.cancelId }]);
    run.settle(killed);
    await expect(answer).resolves.toEqual(killed);
    expect(bridge.cancels).toHaveLength(1);
  });

  it("a run that settles first sends no cancel", async () => {
    const controller = new AbortController();
    const answer = runShellCommand({ command: "echo done" }, { signal: controller.signal });
    bridge.runs[0]!.settle(finished);
    await expect(answer).resolves.toEqual(finished);
    controller.abort();
    expect(bridge.cancels).toEqual([]);
  });

  it("a signal aborted already cancels at once", async () => {
    const controller = new AbortController();
    controller.abort();
    const answer = runArgvCommand({ program: "make", args: [] }, { signal: controller.signal });
    expect(bridge.cancels).toEqual([{ cancelId: bridge.runs[0]!.args.cancelId }]);
    bridge.runs[0]!.settle({ stdout: "", stderr: "", code: -1 });
    await expect(answer).resolves.toEqual({ stdout: "", stderr: "", code: -1 });
    expect(bridge.cancels).toHaveLength(1);
  });

  it("each run has its own id, and an abort ends only the run it belongs to", async () => {
    const first = new AbortController();
    const second = new AbortController();
    void runShellCommand({ command: "a" }, { signal: first.signal });
    void runShellCommand({ command: "b" }, { signal: second.signal });
    const [a, b] = bridge.runs;
    expect(a!.args.cancelId).not.toBe(b!.args.cancelId);
    second.abort();
    expect(bridge.cancels).toEqual([{ cancelId: b!.args.cancelId }]);
  });

  it("a cancel the host refuses is logged, and the run still answers", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bridge.cancelAnswer = () => Promise.reject("the host bridge is gone");
    const controller = new AbortController();
    const answer = runShellCommand({ command: "sleep 30" }, { signal: controller.signal });
    controller.abort();
    await settled();
    expect(warn).toHaveBeenCalledWith("[shellCommand]", expect.stringContaining("the host bridge is gone"));
    bridge.runs[0]!.settle(killed);
    await expect(answer).resolves.toEqual(killed);
  });

  it.each([
    [
      "a background start",
      (signal: AbortSignal) => runShellCommand({ command: "npm run dev", background: true }, { signal }),
    ],
    ["a run without a signal", () => runShellCommand({ command: "ls" })],
  ])("%s is sent without a cancel id and never cancelled", async (_, start) => {
    const controller = new AbortController();
    void start(controller.signal);
    controller.abort();
    expect(bridge.runs[0]!.args).not.toHaveProperty("cancelId");
    expect(bridge.cancels).toEqual([]);
  });
});
