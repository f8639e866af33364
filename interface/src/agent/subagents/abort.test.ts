import { describe, expect, it } from "vitest";
import { abortSubagent, createSubagentAbort } from "./abort";

describe("sub-agent cancellation handles", () => {
  it("names each run sub-<time>-<four characters>", () => {
    const a = createSubagentAbort("helper");
    const b = createSubagentAbort("helper");
    expect(a.subagentId).toMatch(/^sub-[0-9a-z]+-[0-9a-z]{4}$/);
    expect(a.subagentId).not.toBe(b.subagentId);
    a.cleanup();
    b.cleanup();
  });

  it("follows the parent's cancellation until cleaned up", () => {
    const parent = new AbortController();
    const followed = createSubagentAbort("helper", parent.signal);
    const detached = createSubagentAbort("helper", parent.signal);
    detached.release();
    parent.abort();
    expect(followed.signal.aborted).toBe(true);
    expect(detached.signal.aborted).toBe(false);
    followed.cleanup();
  });

  it("is cancelled at once when the parent already is", () => {
    const parent = new AbortController();
    parent.abort();
    const handle = createSubagentAbort("helper", parent.signal);
    expect(handle.signal.aborted).toBe(true);
    handle.cleanup();
  });

  it("abortSubagent cancels a known run once and leaves the parent alone", () => {
    const parent = new AbortController();
    const handle = createSubagentAbort("helper", parent.signal);
    expect(abortSubagent(handle.subagentId)).toBe(true);
    expect(handle.signal.aborted).toBe(true);
    expect(parent.signal.aborted).toBe(false);
    expect(abortSubagent(handle.subagentId)).toBe(false);
  });

  it("abortSubagent knows nothing of a cleaned-up run", () => {
    const handle = createSubagentAbort("helper");
    handle.cleanup();
    expect(abortSubagent(handle.subagentId)).toBe(false);
    expect(handle.signal.aborted).toBe(false);
  });
});
