import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.hoisted(() => vi.fn(async (_cmd: string, _args?: Record<string, unknown>): Promise<unknown> => null));
vi.mock("./bridge", () => ({ invoke }));

import { openerApi } from "./opener";

describe("opener", () => {
  beforeEach(() => invoke.mockReset());

  it("revealItemInDir sends a single path as a one-element list", async () => {
    await openerApi.revealItemInDir("/Users/a/report.pdf");
    await openerApi.revealItemInDir(["/Users/a/a.md", "/Users/a/b.md"]);
    expect(invoke.mock.calls).toEqual([
      ["plugin:opener|reveal_item_in_dir", { paths: ["/Users/a/report.pdf"] }],
      ["plugin:opener|reveal_item_in_dir", { paths: ["/Users/a/a.md", "/Users/a/b.md"] }],
    ]);
  });

  it("openUrl passes the host's refusal through unchanged", async () => {
    invoke.mockRejectedValueOnce("url not allowed on the configured scope: file:///etc/passwd");
    await expect(openerApi.openUrl("file:///etc/passwd")).rejects.toBe(
      "url not allowed on the configured scope: file:///etc/passwd",
    );
  });
});
