import { describe, expect, it } from "vitest";
import { activityOf, clippedContent, toolDisplayName } from "./activity";

const call = (name: string, input: Record<string, unknown>, result?: string) => ({ name, input, result });

describe("tool display names", () => {
  it.each([
    ["read_file", "Read"],
    ["write_file", "Write"],
    ["run_command", "Run"],
    ["get_system_info", "System Info"],
    ["list_directory", "List Dir"],
    ["web_search", "Web Search"],
    ["github__create_issue", "Github  Create Issue"],
  ])("%s is shown as %s", (name, shown) => {
    expect(toolDisplayName(name)).toBe(shown);
  });
});

describe("activity of a conversation", () => {
  it("counts tools, names the servers used and lists each path once with its first operation and latest good read", () => {
    const activity = activityOf([
      call("write_file", { path: "/w/a.md" }, "ok"),
      call("read_file", { path: "/w/a.md" }, "first text"),
      call("read_file", { file_path: "/w/a.md" }, "Error: gone"),
      call("run_command", { command: "ls", path: "/w" }, "a.md"),
      call("get_file_contents", { filePath: "/w/b.txt" }, "b text"),
      call("github__search", { q: "x" }),
      call("__odd", {}),
      call("github__search", { q: "y" }),
    ]);
    expect(activity.callCount).toBe(8);
    expect(activity.toolCounts).toEqual([
      { name: "write_file", count: 1 },
      { name: "read_file", count: 2 },
      { name: "run_command", count: 1 },
      { name: "get_file_contents", count: 1 },
      { name: "github__search", count: 2 },
      { name: "__odd", count: 1 },
    ]);
    expect(activity.servers).toEqual(["github"]);
    expect(activity.files).toEqual([
      { path: "/w/a.md", operation: "write", content: "first text" },
      { path: "/w", operation: "execute" },
      { path: "/w/b.txt", operation: "read", content: "b text" },
    ]);
  });

  it("clips a long file text and says how much is left out", () => {
    expect(clippedContent("short")).toBe("short");
    const long = "x".repeat(2500);
    expect(clippedContent(long)).toBe(`${"x".repeat(2000)}\n\n... (500 more characters)`);
  });
});
