import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.hoisted(() => vi.fn(async (_cmd: string, _args?: Record<string, unknown>): Promise<unknown> => null));
vi.mock("./bridge", () => ({ invoke }));

import { atomicWriteWithBackup } from "./atomicWrite";

describe("atomic writes", () => {
  beforeEach(() => invoke.mockReset());

  it.each([
    [{ wrote: true, backup_path: "/Users/a/.SKILL.md.backup.1765800000000" }, "/Users/a/.SKILL.md.backup.1765800000000"],
    [{ wrote: true, backup_path: null }, null],
  ])("atomicWriteWithBackup hands on backup_path as backupPath", async (answer, backupPath) => {
    invoke.mockResolvedValueOnce(answer);
    await expect(atomicWriteWithBackup("/Users/a/SKILL.md", "text")).resolves.toEqual({ wrote: true, backupPath });
    expect(invoke).toHaveBeenCalledExactlyOnceWith("atomic_write_with_backup", {
      path: "/Users/a/SKILL.md",
      content: "text",
    });
  });

  it("passes the command's error text through", async () => {
    invoke.mockRejectedValueOnce("path has no parent: /");
    await expect(atomicWriteWithBackup("/", "x")).rejects.toBe("path has no parent: /");
  });
});
